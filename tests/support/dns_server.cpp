#include "support/dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "base/text.h"

namespace zanto::testing {
namespace {

constexpr std::size_t headerSize = 12;
constexpr std::uint8_t responseBit = 0x80;
constexpr std::uint8_t authoritativeBit = 0x04;
constexpr std::uint8_t recursionDesiredBit = 0x01;
constexpr std::uint8_t recursionAvailableBit = 0x80;
constexpr std::uint8_t formatError = 1, nameError = 3, notImplemented = 4;
constexpr std::uint16_t classIN = 1;

std::uint16_t word(const std::string& message, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(message[at]) << 8U) |
                                    static_cast<unsigned char>(message[at + 1]));
}

void putWord(std::string& message, std::uint16_t value) {
  message.push_back(static_cast<char>(value >> 8U));
  message.push_back(static_cast<char>(value & 0xFFU));
}

std::string systemText(const std::string& call) {
  return call + ": " + std::generic_category().message(errno);
}

}  // namespace

DnsServer::DnsServer(const std::map<std::string, std::string>& addresses) {
  for (const auto& [name, dotted] : addresses) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, dotted.c_str(), &parsed) != 1) {
      error_ = "not an IPv4 address for ";
      error_.append(name).append(": ").append(dotted);
      return;
    }
    addresses_[asciiLower(name)] = parsed.s_addr;
  }
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) {
    error_ = systemText("socket");
    return;
  }
  // Tests run in parallel, each with a server of its own: the address comes from the process id,
  // and the next one is tried while another test holds it.
  const auto seed = static_cast<unsigned>(::getpid());
  for (unsigned attempt = 0; attempt < 256; ++attempt) {
    const unsigned host = (seed * 7U + attempt * 257U) % (254U * 256U);
    const std::string candidate =
        "127.53." + std::to_string(host / 254U) + "." + std::to_string(host % 254U + 1U);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(53);
    (void)::inet_pton(AF_INET, candidate.c_str(), &where.sin_addr);
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket interface's own cast
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0) {
      address_ = candidate;
      break;
    }
    if (errno != EADDRINUSE) {
      error_ = systemText("bind " + candidate + ":53");
      return;
    }
  }
  if (address_.empty()) {
    error_ = "no free loopback address 127.53.x.y for port 53";
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

DnsServer::~DnsServer() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (socket_ >= 0) ::close(socket_);
}

std::vector<DnsServer::Question> DnsServer::questions() const {
  const std::lock_guard lock(mutex_);
  return questions_;
}

void DnsServer::serve() {
  std::array<char, 4096> buffer{};
  while (!stopping_) {
    pollfd ready{.fd = socket_, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    sockaddr_in peer{};
    socklen_t peerSize = sizeof peer;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket interface's own cast
    const ssize_t got =
        ::recvfrom(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peerSize);
    if (got <= 0) continue;
    const std::string reply = answer(std::string(buffer.data(), static_cast<std::size_t>(got)));
    if (reply.empty()) continue;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket interface's own cast
    (void)::sendto(socket_, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
                   peerSize);
  }
}

// The reply to one query message, or nothing for what is no query at all.
std::string DnsServer::answer(const std::string& query) {
  if (query.size() < headerSize || (static_cast<unsigned char>(query[2]) & responseBit) != 0) return {};
  const auto flags = static_cast<unsigned char>(query[2]);
  const auto reply = [&](std::uint8_t code, std::string_view question, std::uint16_t answers) {
    std::string message = query.substr(0, 2);
    message.push_back(
        static_cast<char>(responseBit | (flags & 0x78U) | authoritativeBit | (flags & recursionDesiredBit)));
    message.push_back(static_cast<char>(recursionAvailableBit | code));
    putWord(message, question.empty() ? 0 : 1);
    putWord(message, answers);
    putWord(message, 0);
    putWord(message, 0);
    message.append(question);
    return message;
  };

  // One question, its name as plain labels: what every resolver sends.
  std::string name;
  std::size_t at = headerSize;
  while (at < query.size() && query[at] != 0) {
    const auto length = static_cast<unsigned char>(query[at]);
    if ((length & 0xC0U) != 0 || at + 1 + length >= query.size()) return reply(formatError, {}, 0);
    if (!name.empty()) name += '.';
    name.append(query, at + 1, length);
    at += 1 + length;
  }
  if (word(query, 4) != 1 || at + 5 > query.size()) return reply(formatError, {}, 0);
  const std::uint16_t type = word(query, at + 1);
  const std::uint16_t queryClass = word(query, at + 3);
  const std::string_view question = std::string_view(query).substr(headerSize, at + 5 - headerSize);
  {
    const std::lock_guard lock(mutex_);
    questions_.push_back({name, type});
  }

  if (((flags >> 3U) & 0x0FU) != 0) return reply(notImplemented, question, 0);
  const auto found = addresses_.find(asciiLower(name));
  if (found == addresses_.end()) return reply(nameError, question, 0);
  if (type != typeA || queryClass != classIN) return reply(0, question, 0);
  std::string message = reply(0, question, 1);
  putWord(message, 0xC000U | headerSize);  // the name, as the question spells it
  putWord(message, typeA);
  putWord(message, classIN);
  putWord(message, 0);
  putWord(message, 60);  // seconds to keep it
  putWord(message, 4);
  std::array<char, 4> address{};
  std::memcpy(address.data(), &found->second, address.size());
  message.append(address.data(), address.size());
  return message;
}

}  // namespace zanto::testing
