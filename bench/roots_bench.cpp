// What a client's trusted roots cost at start: heap in use after a store is
// made from a bundle, and the time taken, for the store that indexes the
// bundle and finds roots on demand beside one that parses the whole bundle
// (as X509_STORE_load_file does); then the time of a first verification's
// lookup against each.
//   roots_bench [bundle]   (default: the first system bundle)
#include <malloc.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "server/trusted_roots.h"

namespace {

std::size_t heapInUse() {
  const struct mallinfo2 heap = ::mallinfo2();
  return heap.uordblks + heap.hblkhd;
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The time of asking `store` for the certificates of `subject`, as a chain's lookup does.
double lookupMilliseconds(X509_STORE* store, X509* subject) {
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  const auto start = std::chrono::steady_clock::now();
  STACK_OF(X509)* found = nullptr;
  if (context != nullptr && X509_STORE_CTX_init(context, store, nullptr, nullptr) == 1) {
    found = X509_STORE_CTX_get1_certs(context, X509_get_subject_name(subject));
  }
  const double took = millisecondsSince(start);
  if (found == nullptr) std::fprintf(stderr, "the subject was not found\n");
  sk_X509_pop_free(found, X509_free);
  X509_STORE_CTX_free(context);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string bundle = argc > 1 ? argv[1] : std::string(zanto::systemCaBundles.front());
  // The last certificate of the bundle: the index is searched through to its end.
  X509* last = nullptr;
  int roots = 0;
  if (FILE* file = std::fopen(bundle.c_str(), "r")) {
    while (X509* read = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
      X509_free(last);
      last = read;
      ++roots;
    }
    std::fclose(file);
  }
  if (last == nullptr) {
    std::fprintf(stderr, "%s: no certificate\n", bundle.c_str());
    return 1;
  }
  (void)zanto::loadTrustedRoots({bundle, ""});  // OpenSSL's own first-use set-up is not counted

  std::printf("%s: %d roots\n%-22s %14s %12s %18s\n", bundle.c_str(), roots, "store", "heap at start",
              "ms to make", "ms, first lookup");
  {
    const std::size_t before = heapInUse();
    const auto start = std::chrono::steady_clock::now();
    auto store = zanto::loadTrustedRoots({bundle, ""});
    const double took = millisecondsSince(start);
    const std::size_t heap = heapInUse() - before;
    if (!store) return 1;
    std::printf("%-22s %14zu %12.2f %18.3f\n", "indexed, on demand", heap, took,
                lookupMilliseconds(store.value().get(), last));
  }
  {
    const std::size_t before = heapInUse();
    const auto start = std::chrono::steady_clock::now();
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr || X509_STORE_load_file(store, bundle.c_str()) != 1) return 1;
    const double took = millisecondsSince(start);
    const std::size_t heap = heapInUse() - before;
    std::printf("%-22s %14zu %12.2f %18.3f\n", "parsed whole", heap, took, lookupMilliseconds(store, last));
    X509_STORE_free(store);
  }
  X509_free(last);
  return 0;
}
