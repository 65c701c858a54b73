#include "server/trusted_roots.h"

#include <openssl/err.h>

namespace zanto {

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

Result<CertificateStore> loadTrustedRoots(const TrustedRoots& roots) {
  CertificateStore store(X509_STORE_new());
  if (!store) return Error{"certificati attendibili: memoria esaurita"};
  const auto failed = [](const std::string& what) {
    // OpenSSL's queue is per thread: leave nothing behind for another caller to misread.
    ERR_clear_error();
    return Error{"impossibile leggere i certificati attendibili " + what};
  };
  if (!roots.file.empty() && X509_STORE_load_file(store.get(), roots.file.c_str()) != 1) {
    return failed("del file " + roots.file);
  }
  if (!roots.directory.empty() && X509_STORE_load_path(store.get(), roots.directory.c_str()) != 1) {
    return failed("della directory " + roots.directory);
  }
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

}  // namespace zanto
