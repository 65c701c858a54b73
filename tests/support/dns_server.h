// A name server of the test's own, for a program that resolves a host name
// through /etc/resolv.conf: UDP on port 53 of a loopback address of its own
// (127.53.x.y, since resolv.conf names no port), answering A queries for the
// names it is given with their IPv4 address, other types of those names with
// no answer (NOERROR, nothing), and every other name with NXDOMAIN. It keeps
// the questions it was asked, so a test sees that a name went through DNS.
//
//   DnsServer dns({{"zanto-server.test", "127.0.0.1"}});
//   ASSERT_EQ(dns.error(), "");
//   root.writeFile("/etc/resolv.conf", "nameserver " + dns.address() + "\n");
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zanto::testing {

class DnsServer {
 public:
  struct Question {
    std::string name;  // as asked, without the final dot
    std::uint16_t type = 0;
    bool operator==(const Question&) const = default;
  };
  static constexpr std::uint16_t typeA = 1;
  static constexpr std::uint16_t typeAAAA = 28;

  // `addresses` maps names (any letter case) to dotted IPv4 addresses.
  explicit DnsServer(const std::map<std::string, std::string>& addresses);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  // Empty once it listens; otherwise why it does not.
  [[nodiscard]] const std::string& error() const { return error_; }
  // The loopback address it listens on, port 53.
  [[nodiscard]] const std::string& address() const { return address_; }
  // Every question asked so far, in the order they came.
  [[nodiscard]] std::vector<Question> questions() const;

 private:
  void serve();
  [[nodiscard]] std::string answer(const std::string& query);

  std::map<std::string, std::uint32_t> addresses_;  // lower-case name, address in network order
  std::string error_, address_;
  int socket_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Question> questions_;
  std::thread thread_;
};

}  // namespace zanto::testing
