#include "server/transfer_engine.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <optional>

#include "server/tls_policy.h"

namespace zanto {
namespace {

using Clock = std::chrono::steady_clock;

// curl_global_init must run once, before any other thread touches libcurl.
// Its request that OpenSSL load the host's configuration file does nothing:
// the client has started OpenSSL without one by then.
void initCurlOnce() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)code;  // a failure shows up as CURLE_FAILED_INIT on the first transfer
}

constexpr long maxConnectionsPerHost = 32;

curl::Multi makeMulti(std::size_t maxIdleConnections) {
  curl::Multi multi(curl_multi_init());
  if (multi) {
    curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(maxIdleConnections));
    curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // A reply of a thousand short commands sends a thousand results within a
    // few milliseconds. Over HTTP/1.1 each would open a connection of its own,
    // with a TLS handshake that costs the agent more than the command, and the
    // server a thousand connections from one machine; past this many,
    // transfers wait for a connection to come free.
    curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, maxConnectionsPerHost);
  }
  return multi;
}

// The slot of an SSL_CTX that points back to its engine.
int engineSlot() {
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

}  // namespace

struct TransferEngine::Job {
  CURL* easy = nullptr;
  Outcome outcome;
  bool done = false;
  std::condition_variable finished;
};

struct TransferEngine::Active {
  TransferEngine* engine = nullptr;
  Job* job = nullptr;
  std::vector<const void*> tlsContexts;             // made by curl for this transfer
  std::optional<Clock::time_point> handshakeStart;  // a TLS handshake is under way since then
};

TransferEngine::TransferEngine(Limits limits, TrustedStore* roots) : limits_(limits), roots_(roots) {
  initCurlOnce();
  wakeFd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  multi_ = makeMulti(limits_.maxIdleConnections);
  idleSince_ = Clock::now();
  thread_ = std::thread(&TransferEngine::run, this);
}

TransferEngine::~TransferEngine() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  (void)!write(wakeFd_.get(), &one, sizeof one);
  thread_.join();
}

TransferEngine::Outcome TransferEngine::perform(CURL* easy) {
  Job job;
  job.easy = easy;
  std::unique_lock lock(mutex_);
  if (stopping_ || !wakeFd_) return {CURLE_FAILED_INIT, false};
  queue_.push_back(&job);
  const std::uint64_t one = 1;
  (void)!write(wakeFd_.get(), &one, sizeof one);
  job.finished.wait(lock, [&] { return job.done; });
  return job.outcome;
}

void TransferEngine::run() {
  // A write to a socket the peer has closed must never kill the process.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

  ActiveList active;
  for (;;) {
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      stopping = stopping_;
    }
    adoptQueued(active);
    if (stopping) {
      while (!active.empty()) finish(active, active.begin(), {CURLE_ABORTED_BY_CALLBACK, false});
      return;
    }

    const bool wasBusy = !active.empty();
    int running = 0;
    if (multi_) curl_multi_perform(multi_.get(), &running);
    int left = 0;
    while (CURLMsg* message = multi_ ? curl_multi_info_read(multi_.get(), &left) : nullptr) {
      if (message->msg != CURLMSG_DONE) continue;
      auto it = std::find_if(active.begin(), active.end(),
                             [&](const Active& a) { return a.job->easy == message->easy_handle; });
      if (it == active.end()) continue;
      const CURLcode code = message->data.result;  // `message` dies with the removal in finish()
      finish(active, it, {code, false});
    }

    const Clock::time_point now = Clock::now();
    checkHandshakes(active, now);
    if (active.empty()) {
      if (wasBusy) idleSince_ = now;
      if (poolUsed_ && now - idleSince_ >= limits_.idleClose) resetPool();
    }

    curl_waitfd wake{wakeFd_.get(), CURL_WAIT_POLLIN, 0};
    const auto wait = nextWait(active, now);
    if (multi_) {
      curl_multi_poll(multi_.get(), &wake, 1, static_cast<int>(wait.count()), nullptr);
    } else {
      pollfd fd{wakeFd_.get(), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(wait.count()));
    }
    std::uint64_t count = 0;
    (void)!read(wakeFd_.get(), &count, sizeof count);
  }
}

void TransferEngine::adoptQueued(ActiveList& active) {
  std::vector<Job*> jobs;
  {
    std::lock_guard lock(mutex_);
    jobs.swap(queue_);
  }
  if (!multi_) multi_ = makeMulti(limits_.maxIdleConnections);
  for (Job* job : jobs) {
    Active& transfer = active.emplace_back();
    transfer.engine = this;
    transfer.job = job;
    // Every TLS handshake of the transfer (to the server or to an https proxy) reports to it.
    curl_easy_setopt(job->easy, CURLOPT_SSL_CTX_FUNCTION, &TransferEngine::onTlsContext);
    curl_easy_setopt(job->easy, CURLOPT_SSL_CTX_DATA, &transfer);
    // curl would keep the store of the first handshake for a day and put it
    // into every later context over the one given here, so a changed bundle
    // would never be seen.
    if (roots_ != nullptr) curl_easy_setopt(job->easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    if (!multi_ || curl_multi_add_handle(multi_.get(), job->easy) != CURLM_OK) {
      active.pop_back();
      std::lock_guard lock(mutex_);
      job->outcome = {CURLE_OUT_OF_MEMORY, false};
      job->done = true;
      job->finished.notify_one();
      continue;
    }
    poolUsed_ = true;
  }
}

void TransferEngine::finish(ActiveList& active, ActiveList::iterator transfer, Outcome outcome) {
  curl_multi_remove_handle(multi_.get(), transfer->job->easy);
  for (const void* context : transfer->tlsContexts) {
    if (auto owner = tlsOwners_.find(context); owner != tlsOwners_.end() && owner->second == &*transfer) {
      tlsOwners_.erase(owner);
    }
  }
  {
    // Notify under the lock: the waiter owns the Job and may destroy it as soon as it sees `done`.
    std::lock_guard lock(mutex_);
    transfer->job->outcome = outcome;
    transfer->job->done = true;
    transfer->job->finished.notify_one();
  }
  active.erase(transfer);
}

// curl makes an SSL_CTX for each new TLS connection and hands it here first.
// The context may outlive the transfer (it stays with a pooled connection), so
// it points only to the engine, which outlives every connection, and the
// engine's map says which running transfer, if any, owns it.
CURLcode TransferEngine::onTlsContext(CURL* /*easy*/, void* context, void* transfer) {
  auto* active = static_cast<Active*>(transfer);
  auto* ctx = static_cast<SSL_CTX*>(context);
  // Last word on the context: curl has set what it sets by now.
  if (!applyTlsPolicy(ctx)) return CURLE_SSL_CONNECT_ERROR;
  // The context takes a reference of its own: a pooled connection keeps the
  // store it verified with after a changed bundle has brought another.
  if (active->engine->roots_ != nullptr) {
    const CertificateStore store = active->engine->roots_->current();
    if (store) SSL_CTX_set1_cert_store(ctx, store.get());
  }
  SSL_CTX_set_ex_data(ctx, engineSlot(), active->engine);
  SSL_CTX_set_info_callback(ctx,
                            [](const SSL* ssl, int where, int value) { onTlsProgress(ssl, where, value); });
  active->engine->tlsOwners_[ctx] = active;
  active->tlsContexts.push_back(ctx);
  return CURLE_OK;
}

void TransferEngine::onTlsProgress(const void* ssl, int where, int /*value*/) {
  const SSL_CTX* ctx = SSL_get_SSL_CTX(static_cast<const SSL*>(ssl));
  auto* engine = static_cast<TransferEngine*>(SSL_CTX_get_ex_data(ctx, engineSlot()));
  if (engine == nullptr) return;
  const auto owner = engine->tlsOwners_.find(ctx);
  if (owner == engine->tlsOwners_.end()) return;  // a pooled connection: its transfer is gone
  if ((where & SSL_CB_HANDSHAKE_START) != 0 && !owner->second->handshakeStart) {
    owner->second->handshakeStart = Clock::now();
  }
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0) owner->second->handshakeStart.reset();
}

void TransferEngine::checkHandshakes(ActiveList& active, Clock::time_point now) {
  for (auto it = active.begin(); it != active.end();) {
    const auto next = std::next(it);
    if (it->handshakeStart && now - *it->handshakeStart >= limits_.tlsHandshake) {
      finish(active, it, {CURLE_OPERATION_TIMEDOUT, true});
    }
    it = next;
  }
}

std::chrono::milliseconds TransferEngine::nextWait(const ActiveList& active, Clock::time_point now) const {
  // curl_multi_poll shortens this further to curl's own next timer.
  auto deadline = now + std::chrono::hours(1);
  for (const Active& transfer : active) {
    if (transfer.handshakeStart)
      deadline = std::min(deadline, *transfer.handshakeStart + limits_.tlsHandshake);
  }
  if (active.empty() && poolUsed_) deadline = std::min(deadline, idleSince_ + limits_.idleClose);
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  return std::max(wait, std::chrono::milliseconds(1));
}

// Once the pool has had no transfer for the idle limit, every cached
// connection has been idle at least that long: closing them all is exact.
void TransferEngine::resetPool() {
  multi_.reset();
  multi_ = makeMulti(limits_.maxIdleConnections);
  poolUsed_ = false;
}

}  // namespace zanto
