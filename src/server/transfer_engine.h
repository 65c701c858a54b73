// The one connection pool of an HTTP client: a libcurl multi handle driven by
// a thread of its own. Any thread hands it a fully configured easy handle and
// blocks until the transfer has ended, as with curl_easy_perform, but every
// transfer draws on the same cache of connections (HTTP/2 streams multiplexed).
// The engine also enforces what curl has no option for: a limit on the TLS
// handshake, closing idle connections when the pool has been idle too long,
// and the client's certificate store for every TLS connection instead of one
// parsed bundle each.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "server/curl_handles.h"
#include "server/trusted_roots.h"

namespace zanto {

class TransferEngine {
 public:
  struct Limits {
    std::size_t maxIdleConnections = 100;
    std::chrono::milliseconds idleClose{90'000};  // every connection closed after this long with no transfer
    std::chrono::milliseconds tlsHandshake{10'000};  // from the first TLS message to the finished handshake
  };

  struct Outcome {
    CURLcode code = CURLE_OK;
    bool tlsHandshakeTimedOut = false;  // code is then CURLE_OPERATION_TIMEDOUT
  };

  // With `roots`, every TLS context curl makes verifies against the store
  // `roots` gives at that moment (the context keeps a reference), and curl
  // must be told to load no roots of its own; without, curl loads them for
  // each connection. `roots` must outlive the engine.
  explicit TransferEngine(Limits limits, TrustedStore* roots = nullptr);
  ~TransferEngine();
  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  // Runs the transfer to its end. `easy` must not be in use elsewhere; it is
  // the caller's again when this returns. Safe to call from any thread.
  Outcome perform(CURL* easy);

 private:
  struct Job;
  struct Active;
  using ActiveList = std::list<Active>;

  void run();
  void adoptQueued(ActiveList& active);
  void finish(ActiveList& active, ActiveList::iterator transfer, Outcome outcome);
  void checkHandshakes(ActiveList& active, std::chrono::steady_clock::time_point now);
  [[nodiscard]] std::chrono::milliseconds nextWait(const ActiveList& active,
                                                   std::chrono::steady_clock::time_point now) const;
  void resetPool();

  static CURLcode onTlsContext(CURL* easy, void* context, void* transfer);
  static void onTlsProgress(const void* ssl, int where, int value);

  Limits limits_;
  TrustedStore* roots_;    // gives every new TLS context its store; may be null
  UniqueFd wakeFd_;        // eventfd: written by perform() and the destructor, polled with the multi
  curl::Multi multi_;      // transport thread only, recreated when the pool is emptied
  bool poolUsed_ = false;  // connections may be cached (transport thread only)
  std::chrono::steady_clock::time_point idleSince_;
  // The TLS contexts curl made for each running transfer, so that OpenSSL's
  // progress reports find their transfer (transport thread only).
  std::map<const void*, Active*> tlsOwners_;

  std::mutex mutex_;  // guards queue_ and stopping_
  std::vector<Job*> queue_;
  bool stopping_ = false;

  std::thread thread_;  // last: started once everything above exists
};

}  // namespace zanto
