/*
 * Accepts connections on one thread and hands each to a worker thread that runs the owner's Serve
 * function. stop() has to wake everything that may be blocked: it shuts the sockets down for
 * workers in a read or write, notifies stopped_ for those in pause(), and writes to wakeFd_ for
 * the acceptor in poll(), then joins them all. mutex_ guards the stopping flag and the descriptor
 * list. PeerStream and the header parsers are tools for a Serve function to use on its descriptor.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/objects.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "base/text.h"

namespace zanto::testing {

LoopbackServer::LoopbackServer(std::string_view owner, Serve serve, int port) : serve_(std::move(serve)) {
  ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the test
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;  // a fixed port can be listened on again at once
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof address;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listenFd_ >= 0) ::close(listenFd_);
    throw std::runtime_error(std::string(owner) + ": cannot listen on port " + std::to_string(port));
  }
  // For port 0 the system chose one; getsockname() above has put it into `address`.
  port_ = ntohs(address.sin_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, since acceptLoop() uses both descriptors at once.
  acceptor_ = std::thread(&LoopbackServer::acceptLoop, this);
}

LoopbackServer::~LoopbackServer() {
  // The acceptor polls both descriptors, so they are closed only after it has been joined.
  stop();
  ::close(listenFd_);
  ::close(wakeFd_);
}

void LoopbackServer::stop() {
  {
    const std::lock_guard lock(mutex_);
    // Lets the destructor call stop() again after the owner already has.
    if (stopping_) return;
    stopping_ = true;
    // shutdown() wakes a worker blocked on the socket but leaves the descriptor open; the worker
    // closes it itself.
    for (const int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  acceptor_.join();
  // No thread is added once the acceptor has ended.
  for (std::thread& worker : workers_) worker.join();
}

bool LoopbackServer::pause(std::chrono::milliseconds length) const {
  std::unique_lock lock(mutex_);
  // wait_for() returns the predicate's value: a full wait leaves stopping_ false and gives true,
  // while a stop before or during the wait gives false. The predicate also absorbs spurious
  // wakeups.
  return !stopped_.wait_for(lock, length, [&] { return stopping_; });
}

void LoopbackServer::dropConnections() {
  const std::lock_guard lock(mutex_);
  for (const int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
}

void LoopbackServer::track(int fd) {
  const std::lock_guard lock(mutex_);
  openFds_.push_back(fd);
}

void LoopbackServer::untrack(int fd) {
  const std::lock_guard lock(mutex_);
  std::erase(openFds_, fd);
}

void LoopbackServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // A signal can interrupt poll(); it is simply called again.
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listener, so a stop wins over a client that is waiting to be accepted.
    if ((fds[1].revents & POLLIN) != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int noDelay = 1;  // replies go out at once, not after the client's delayed ACK
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    const int number = ++accepts_;
    const std::lock_guard lock(mutex_);
    // stop() may have run since poll() returned. It has then already gone through openFds_ and
    // would miss this connection, so its worker could block and never be joined.
    if (stopping_) {
      ::close(fd);
      return;
    }
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd, number] {
      serve_(fd, number);
      // Untracked before it is closed: a closed number can be reused at once, and stop() or
      // dropConnections() would then shut down somebody else's descriptor.
      untrack(fd);
      ::close(fd);
    });
  }
}

SSL_CTX* serverContext(std::string_view owner, const std::string& certificateFile,
                       const std::string& keyFile) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  // Level 0 lifts OpenSSL's minimum strengths; it is set before loading, because a higher level
  // can refuse a weak certificate.
  if (context != nullptr) SSL_CTX_set_security_level(context, 0);
  if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, certificateFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    if (context != nullptr) SSL_CTX_free(context);
    throw std::runtime_error(std::string(owner) + ": cannot load the certificate or key " + certificateFile);
  }
  return context;
}

PeerStream::PeerStream(int fd, SSL_CTX* tls) : fd_(fd) {
  if (tls == nullptr) return;
  ssl_ = SSL_new(tls);
  // SSL_accept() blocks until the handshake ends. After a failure ssl_ is kept for the destructor
  // to free.
  failed_ = ssl_ == nullptr || SSL_set_fd(ssl_, fd) != 1 || SSL_accept(ssl_) != 1;
}

PeerStream::~PeerStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

std::string PeerStream::version() const { return ssl_ != nullptr ? SSL_get_version(ssl_) : ""; }

std::string PeerStream::group() const {
  const int nid = ssl_ != nullptr ? SSL_get_negotiated_group(ssl_) : NID_undef;
  const char* name = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
  return name != nullptr ? name : "";
}

long PeerStream::read(char* buffer, std::size_t size) {
  if (ssl_ == nullptr) return ::recv(fd_, buffer, size, 0);
  const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
  if (n > 0) return n;
  // Only the client's TLS close alert counts as end of stream; a connection that breaks off
  // without it gives -1.
  return SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

bool PeerStream::write(std::string_view data) {
  // One call may take only part of the data, so the rest is sent again from where it stopped.
  // Empty data gives true without a call.
  while (!data.empty()) {
    const long n = ssl_ == nullptr ? ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL)
                                   : SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> headerIn(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringAsciiCase(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t contentLength(const HeaderList& headers) {
  std::size_t length = 0;
  if (auto text = headerIn(headers, "Content-Length")) {
    // Reads the leading digits. When there are none, or the number does not fit, `length` keeps
    // its 0.
    std::from_chars(text->data(), text->data() + text->size(), length);
  }
  return length;
}

bool parseHeaders(std::string_view head, HeaderList& headers) {
  const std::size_t lineEnd = head.find("\r\n");
  // Skips the request or status line; a head of that line alone has no headers and is valid.
  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view{} : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    const std::size_t colon = line.find(':');
    // Headers parsed before the bad line stay in `headers`.
    if (colon == std::string_view::npos) return false;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return true;
}

bool parseRequestHead(std::string_view head, std::string& method, std::string& target, HeaderList& headers) {
  const std::string_view requestLine = head.substr(0, head.find("\r\n"));
  const std::size_t first = requestLine.find(' ');
  // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4. With
  // no space at all, `first` + 1 wraps to 0, this search fails too, and the check below catches
  // both.
  const std::size_t second = requestLine.find(' ', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return false;
  method = std::string(requestLine.substr(0, first));
  target = std::string(requestLine.substr(first + 1, second - first - 1));
  return parseHeaders(head, headers);
}

}  // namespace zanto::testing
