#include "server/trusted_roots.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "base/unique_fd.h"

namespace zanto {
namespace {

using FileIdentity = TrustedStore::FileIdentity;

struct ReleaseCertificate {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Certificate = std::unique_ptr<X509, ReleaseCertificate>;
struct ReleaseBio {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using Bio = std::unique_ptr<BIO, ReleaseBio>;

FileIdentity identityOf(const struct stat& status) {
  return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

// Where one certificate of the bundle lies: the bytes from the end of the
// one before (text between blocks, and blocks of other kinds, which the
// reader skips again) to the end of its own block.
struct IndexEntry {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t subjectHash = 0;  // as c_rehash names files: equal subjects, equal hashes
};
static_assert(sizeof(IndexEntry) == 16);

// A bundle as it was when indexed: the descriptor keeps those bytes readable
// even after a rename has put another file in its place. Never changed once
// made, so lookups on any thread need no lock of their own.
struct Bundle {
  UniqueFd file;
  FileIdentity identity;
  std::vector<IndexEntry> entries;
};

// The subject's hash, truncated to the 32 bits c_rehash uses.
std::optional<std::uint32_t> subjectHash(const X509_NAME* name) {
  int ok = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  if (ok != 1) return std::nullopt;
  return static_cast<std::uint32_t>(hash & 0xffffffffUL);
}

// One pass through the bundle, parsing each certificate as a whole load
// would (so a malformed one is refused now, not at a connection) and
// keeping only where it lies.
Result<std::unique_ptr<Bundle>> indexBundle(const std::string& path) {
  const Error unreadable{"impossibile leggere i certificati attendibili del file " + path};
  auto bundle = std::make_unique<Bundle>();
  // Not blocking: a FIFO named as the bundle must not hang the agent; it is refused below.
  bundle->file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat status {};
  if (!bundle->file || ::fstat(bundle->file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return unreadable;
  }
  bundle->identity = identityOf(status);

  // A stream of its own over the same file, read ahead by stdio and closed with the BIO.
  const int reading = ::fcntl(bundle->file.get(), F_DUPFD_CLOEXEC, 0);
  FILE* stream = reading < 0 ? nullptr : ::fdopen(reading, "r");
  if (stream == nullptr) {
    if (reading >= 0) ::close(reading);
    return unreadable;
  }
  const Bio bio(BIO_new_fp(stream, BIO_CLOSE));
  if (!bio) {
    (void)std::fclose(stream);  // read only: nothing to lose
    return unreadable;
  }
  for (;;) {
    const off_t start = ::ftello(stream);
    ERR_set_mark();
    const Certificate certificate(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
    const unsigned long error = ERR_peek_last_error();
    ERR_pop_to_mark();
    if (!certificate) {
      // The reader's way of saying that no block is left.
      if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) break;
      return unreadable;
    }
    const off_t end = ::ftello(stream);
    const auto hash = subjectHash(X509_get_subject_name(certificate.get()));
    // A block is read again whole into one buffer at lookup, through a length that is an int.
    if (start < 0 || end <= start || end - start > std::numeric_limits<int>::max() || !hash) {
      return unreadable;
    }
    bundle->entries.push_back(
        {static_cast<std::uint64_t>(start), static_cast<std::uint32_t>(end - start), *hash});
  }
  if (std::ferror(stream) != 0 || bundle->entries.empty()) return unreadable;
  bundle->entries.shrink_to_fit();
  return bundle;
}

// The certificate of `entry`, read again from where the index found it.
Certificate readCertificate(const Bundle& bundle, const IndexEntry& entry) {
  std::string block(entry.length, '\0');
  for (std::size_t got = 0; got < block.size();) {
    const ssize_t read = ::pread(bundle.file.get(), block.data() + got, block.size() - got,
                                 static_cast<off_t>(entry.offset + got));
    if (read < 0 && errno == EINTR) continue;
    if (read <= 0) return nullptr;
    got += static_cast<std::size_t>(read);
  }
  const Bio bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
  return Certificate(bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// The lookup OpenSSL asks when its store holds no certificate of a subject.
// Every match goes into the store, which OpenSSL then searches for all the
// certificates of that subject; the result points at the store's own copy.
int findBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* result) {
  const auto* bundle = static_cast<const Bundle*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* const store = X509_LOOKUP_get_store(lookup);
  if (type != X509_LU_X509 || name == nullptr || bundle == nullptr || store == nullptr) return 0;
  // What fails here leaves nothing in OpenSSL's error queue for the handshake to misread.
  ERR_set_mark();
  const auto hash = subjectHash(name);
  bool added = false;
  for (const IndexEntry& entry : bundle->entries) {
    if (!hash || entry.subjectHash != *hash) continue;
    const Certificate certificate = readCertificate(*bundle, entry);
    if (!certificate || X509_NAME_cmp(X509_get_subject_name(certificate.get()), name) != 0) continue;
    // OpenSSL fills a certificate's cache of its extensions on first use,
    // without a lock for those that read it: fill it now, while this thread
    // alone holds the certificate, as a store loaded whole does when it adds one.
    if (X509_check_purpose(certificate.get(), -1, 0) != 1) continue;
    if (X509_STORE_add_cert(store, certificate.get()) == 1) added = true;
  }
  int found = 0;
  if (added && X509_STORE_lock(store) == 1) {
    X509_OBJECT* const kept =
        X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    X509* const certificate = kept == nullptr ? nullptr : X509_OBJECT_get0_X509(kept);
    // The caller takes a reference of its own from the result: this one is the store's, lent.
    if (certificate != nullptr && X509_OBJECT_set1_X509(result, certificate) == 1) {
      X509_free(certificate);
      found = 1;
    }
    X509_STORE_unlock(store);
  }
  ERR_pop_to_mark();
  return found;
}

X509_LOOKUP_METHOD* bundleLookup() {
  // Made once and kept for the life of the process, as OpenSSL's own methods are.
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("zanto bundle index");
    if (made != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(made, &findBySubject);
      X509_LOOKUP_meth_set_free(made, [](X509_LOOKUP* lookup) {
        delete static_cast<Bundle*>(X509_LOOKUP_get_method_data(lookup));
        X509_LOOKUP_set_method_data(lookup, nullptr);
      });
    }
    return made;
  }();
  return method;
}

Result<CertificateStore> loadStore(const TrustedRoots& roots, FileIdentity* identity) {
  CertificateStore store(X509_STORE_new());
  if (!store) return Error{"certificati attendibili: memoria esaurita"};
  const auto failed = [](const std::string& what) {
    // OpenSSL's queue is per thread: leave nothing behind for another caller to misread.
    ERR_clear_error();
    return Error{"impossibile leggere i certificati attendibili " + what};
  };
  // The bundle's lookup comes first, as a loaded bundle came before the directory.
  if (!roots.file.empty()) {
    Result<std::unique_ptr<Bundle>> bundle = indexBundle(roots.file);
    if (!bundle) return failed("del file " + roots.file);
    X509_LOOKUP_METHOD* const method = bundleLookup();
    X509_LOOKUP* const lookup = method == nullptr ? nullptr : X509_STORE_add_lookup(store.get(), method);
    if (lookup == nullptr) return failed("del file " + roots.file);
    if (identity != nullptr) *identity = bundle.value()->identity;
    X509_LOOKUP_set_method_data(lookup, bundle.value().release());
  }
  if (!roots.directory.empty() && X509_STORE_load_path(store.get(), roots.directory.c_str()) != 1) {
    return failed("della directory " + roots.directory);
  }
  // What curl sets on the store of each handshake too, so that its setting them changes nothing.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  return store;
}

}  // namespace

TrustedRoots chooseTrustedRoots(const std::string& caFile, const std::string& caDirectory,
                                const std::function<bool(const std::string&)>& exists) {
  if (!caFile.empty() || !caDirectory.empty()) return {caFile, caDirectory};
  for (const std::string_view bundle : systemCaBundles) {
    if (std::string path(bundle); exists(path)) return {std::move(path), {}};
  }
  if (std::string directory(systemCaDirectory); exists(directory)) return {{}, std::move(directory)};
  return {};
}

std::string noTrustedRootsMessage() {
  std::string text = "nessun certificato attendibile: non esiste nessuno dei file";
  for (const std::string_view bundle : systemCaBundles) text.append(" ").append(bundle).append(",");
  text.append(" né la directory ").append(systemCaDirectory);
  text.append(" (SSL_CERT_FILE o SSL_CERT_DIR ne indicano altri)");
  return text;
}

Result<CertificateStore> loadTrustedRoots(const TrustedRoots& roots) { return loadStore(roots, nullptr); }

bool TrustedStore::FileIdentity::operator==(const FileIdentity& other) const {
  const auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return device == other.device && inode == other.inode && size == other.size &&
         same(modified, other.modified) && same(changed, other.changed);
}

TrustedStore::TrustedStore(TrustedRoots roots, CertificateStore store, FileIdentity identity)
    : roots_(std::move(roots)), store_(std::move(store)), loaded_(identity) {}

Result<std::unique_ptr<TrustedStore>> TrustedStore::load(const TrustedRoots& roots) {
  FileIdentity identity;
  Result<CertificateStore> store = loadStore(roots, &identity);
  if (!store) return store.error();
  return std::unique_ptr<TrustedStore>(new TrustedStore(roots, std::move(store).value(), identity));
}

CertificateStore TrustedStore::current() {
  std::lock_guard lock(mutex_);
  struct stat status {};
  // A bundle that has gone keeps the last good store: nothing to load in its place.
  if (!roots_.file.empty() && ::stat(roots_.file.c_str(), &status) == 0) {
    const FileIdentity seen = identityOf(status);
    if (!(seen == loaded_) && !(refused_ && seen == *refused_)) {
      FileIdentity identity;
      if (Result<CertificateStore> fresh = loadStore(roots_, &identity)) {
        store_ = std::move(fresh).value();
        loaded_ = identity;
        refused_.reset();
      } else {
        refused_ = seen;
      }
    }
  }
  if (!store_ || X509_STORE_up_ref(store_.get()) != 1) return nullptr;
  return CertificateStore(store_.get());
}

}  // namespace zanto
