// The roots the agent trusts for TLS: where they are (SSL_CERT_FILE and
// SSL_CERT_DIR when given, else the distribution's bundle, found among the
// places the common families keep it), and the certificate store that every
// TLS connection of a client verifies against, which parses a root only when
// a verification first asks for its subject.
#pragma once

#include <openssl/x509_vfy.h>
#include <sys/types.h>

#include <array>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// A store of the roots, found on demand. The bundle is read through once
// now, to check it and to keep of each certificate only its subject's hash
// and where its PEM block lies (16 bytes a root); the file stays open, and a
// verification that asks for a subject parses the blocks of that hash, keeps
// those whose subject really matches in the store, and so parses each root
// once. Every certificate of a subject is offered, as a store loaded whole
// would (cross-signed roots share one). The directory is a lookup that reads
// one file by subject hash when a chain needs it. Chains that end at any
// certificate of the store are accepted, as curl's own store does. The error
// names the place that could not be read. The store may be used from any
// thread: the index never changes once made, and the store's own lock guards
// what it keeps.
Result<CertificateStore> loadTrustedRoots(const TrustedRoots& roots);

// The store for each new connection of a client. While the bundle is the
// file that was loaded (same device, inode, size and times) it is the same
// store; once the file has changed (appended to, or replaced by a rename),
// the next connection gets a store loaded from it anew, and connections
// already made keep the one they verified with (and a TLS session resumed on
// a new connection is not verified again). A changed bundle that cannot be
// read, or one that has gone, leaves the last good store in use: after a
// rename the file it holds open still reads as it was. Thread-safe.
class TrustedStore {
 public:
  // The error names the place that could not be read.
  static Result<std::unique_ptr<TrustedStore>> load(const TrustedRoots& roots);

  // Never null but when OpenSSL is out of memory; the caller holds a reference of its own.
  CertificateStore current();

  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{}, changed{};
    bool operator==(const FileIdentity& other) const;
  };

 private:
  TrustedStore(TrustedRoots roots, CertificateStore store, FileIdentity identity);

  const TrustedRoots roots_;
  std::mutex mutex_;  // guards what follows
  CertificateStore store_;
  FileIdentity loaded_;                  // of the bundle that store_ was loaded from
  std::optional<FileIdentity> refused_;  // a changed bundle that could not be read, not tried again
};

}  // namespace zanto
