// The roots the agent trusts for TLS: where they are (SSL_CERT_FILE and
// SSL_CERT_DIR when given, else the distribution's bundle, found among the
// places the common families keep it), and one certificate store loaded from
// there once, which every TLS connection of a client verifies against.
#pragma once

#include <openssl/x509_vfy.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zanto {

struct TrustedRoots {
  std::string file;       // a PEM bundle; empty: none
  std::string directory;  // a hashed directory (c_rehash); empty: none
  bool operator==(const TrustedRoots&) const = default;
  // None was named and none of the system's places exists.
  [[nodiscard]] bool none() const { return file.empty() && directory.empty(); }
};

// Where the distributions keep their bundle, looked for in this order: Debian
// and Ubuntu, the Red Hat family (old and new place), SUSE, Alpine and others.
inline constexpr std::array<std::string_view, 5> systemCaBundles{
    "/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};
// Used when none of the bundles exists.
inline constexpr std::string_view systemCaDirectory = "/etc/ssl/certs";

// The file and directory named (SSL_CERT_FILE, SSL_CERT_DIR) when either is;
// else the first of systemCaBundles that `exists`, else systemCaDirectory
// when it `exists`, else nothing (every certificate is then refused). A
// statically linked OpenSSL knows no place of its own, so the agent looks.
TrustedRoots chooseTrustedRoots(const std::string& caFile, const std::string& caDirectory,
                                const std::function<bool(const std::string&)>& exists);

// Why a TLS connection cannot be verified when there are no roots: the
// places looked in, and the variables that name others. A machine without
// a CA bundle (a minbase) is told where one was expected, not only that the
// server's certificate has no known issuer.
std::string noTrustedRootsMessage();

struct ReleaseStore {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using CertificateStore = std::unique_ptr<X509_STORE, ReleaseStore>;

// A store holding the roots, parsed now: the whole bundle, and the directory
// as a lookup that reads one file by subject hash when a chain needs it.
// Chains that end at any certificate of the store are accepted, as curl's own
// store does. The error names the place that could not be read.
Result<CertificateStore> loadTrustedRoots(const TrustedRoots& roots);

}  // namespace zanto
