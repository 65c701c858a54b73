// A certificate authority of the test's own and server certificates signed
// by it, made with the openssl program in a scratch directory.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zanto::testing {

struct ServerCertificate {
  std::filesystem::path certificate, key;
};

class TestPki {
 public:
  explicit TestPki(std::filesystem::path directory);  // makes the CA
  const std::filesystem::path& caCertificate() const { return caCertificate_; }
  // A certificate for the subject alternative names given ("DNS:localhost", "IP:127.0.0.1"),
  // valid from now for `days`; -1 makes one whose end lies a day before its start, expired.
  ServerCertificate issue(const std::string& name, const std::vector<std::string>& altNames,
                          int days = 2) const;

 private:
  std::filesystem::path directory_, caCertificate_, caKey_;
};

}  // namespace zanto::testing
