// Certificates made in memory through OpenSSL, for tests that need many
// roots (a distribution's bundle holds some 150) or chains of their own: the
// openssl program would cost a process or more for each.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>

namespace zanto::testing {

class MadeCertificate {
 public:
  // A CA's certificate for `commonName`, valid from an hour ago for a day:
  // self-signed without an issuer, else signed by it. Each has a key of its
  // own, so two of one name are two different roots, as cross-signed ones are.
  static MadeCertificate authority(const std::string& commonName, const MadeCertificate* issuer = nullptr);
  // A server's certificate for 127.0.0.1 and localhost, signed by `issuer`,
  // with a P-256 key, or an RSA key of `rsaBits` when given.
  static MadeCertificate server(const MadeCertificate& issuer, unsigned rsaBits = 0);

  [[nodiscard]] X509* certificate() const { return certificate_.get(); }
  [[nodiscard]] std::string pem() const;
  [[nodiscard]] std::string keyPem() const;

 private:
  std::shared_ptr<X509> certificate_;
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace zanto::testing
