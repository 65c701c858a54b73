#include "server/transfer_engine.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace zanto {
namespace {

using Clock = std::chrono::steady_clock;

// curl_global_init must run once, before any other thread touches libcurl.
void initCurlOnce() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)code;  // a failure shows up as CURLE_FAILED_INIT on the first transfer
}

CURLM* makeMulti(std::size_t maxIdleConnections) {
  CURLM* multi = curl_multi_init();
  if (multi != nullptr) {
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(maxIdleConnections));
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  }
  return multi;
}

// The OpenSSL session of the connection a transfer is using, once curl has made one.
SSL* opensslSession(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL) {
    return nullptr;
  }
  return static_cast<SSL*>(info->internals);
}

}  // namespace

struct TransferEngine::Job {
  CURL* easy = nullptr;
  Outcome outcome;
  bool done = false;
  std::condition_variable finished;
};

struct TransferEngine::Active {
  Job* job = nullptr;
  SSL* inHandshake = nullptr;  // the session last seen still handshaking
  Clock::time_point handshakeSeen;
};

TransferEngine::TransferEngine(Limits limits) : limits_(limits) {
  initCurlOnce();
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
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
  (void)!write(wakeFd_, &one, sizeof one);
  thread_.join();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

TransferEngine::Outcome TransferEngine::perform(CURL* easy) {
  Job job;
  job.easy = easy;
  std::unique_lock lock(mutex_);
  if (stopping_ || wakeFd_ < 0) return {CURLE_FAILED_INIT, false};
  queue_.push_back(&job);
  const std::uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  job.finished.wait(lock, [&] { return job.done; });
  return job.outcome;
}

void TransferEngine::run() {
  // A write to a socket the peer has closed must never kill the process.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

  std::vector<Active> active;
  for (;;) {
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      stopping = stopping_;
    }
    adoptQueued(active);
    if (stopping) {
      for (Active& transfer : active) finish(transfer, {CURLE_ABORTED_BY_CALLBACK, false});
      return;
    }

    const bool wasBusy = !active.empty();
    int running = 0;
    if (multi_ != nullptr) curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* message = multi_ != nullptr ? curl_multi_info_read(multi_, &left) : nullptr) {
      if (message->msg != CURLMSG_DONE) continue;
      auto it = std::find_if(active.begin(), active.end(),
                             [&](const Active& a) { return a.job->easy == message->easy_handle; });
      if (it == active.end()) continue;
      const CURLcode code = message->data.result;  // `message` dies with the removal in finish()
      finish(*it, {code, false});
      active.erase(it);
    }

    const Clock::time_point now = Clock::now();
    checkHandshakes(active, now);
    if (active.empty()) {
      if (wasBusy) idleSince_ = now;
      if (poolUsed_ && now - idleSince_ >= limits_.idleClose) resetPool();
    }

    curl_waitfd wake{wakeFd_, CURL_WAIT_POLLIN, 0};
    const auto wait = nextWait(active, now);
    if (multi_ != nullptr) {
      curl_multi_poll(multi_, &wake, 1, static_cast<int>(wait.count()), nullptr);
    } else {
      pollfd fd{wakeFd_, POLLIN, 0};
      poll(&fd, 1, static_cast<int>(wait.count()));
    }
    std::uint64_t count = 0;
    (void)!read(wakeFd_, &count, sizeof count);
  }
}

void TransferEngine::adoptQueued(std::vector<Active>& active) {
  std::vector<Job*> jobs;
  {
    std::lock_guard lock(mutex_);
    jobs.swap(queue_);
  }
  if (multi_ == nullptr) multi_ = makeMulti(limits_.maxIdleConnections);
  for (Job* job : jobs) {
    if (multi_ == nullptr || curl_multi_add_handle(multi_, job->easy) != CURLM_OK) {
      std::lock_guard lock(mutex_);
      job->outcome = {CURLE_OUT_OF_MEMORY, false};
      job->done = true;
      job->finished.notify_one();
      continue;
    }
    poolUsed_ = true;
    active.push_back(Active{job, nullptr, {}});
  }
}

void TransferEngine::finish(Active& transfer, Outcome outcome) {
  curl_multi_remove_handle(multi_, transfer.job->easy);
  // Notify under the lock: the waiter owns the Job and may destroy it as soon as it sees `done`.
  std::lock_guard lock(mutex_);
  transfer.job->outcome = outcome;
  transfer.job->done = true;
  transfer.job->finished.notify_one();
}

// A TLS handshake in progress is stamped when first seen and cut off once it
// has lasted the limit. A reused connection has finished its handshake and
// never gets a stamp.
void TransferEngine::checkHandshakes(std::vector<Active>& active, Clock::time_point now) {
  for (auto it = active.begin(); it != active.end();) {
    SSL* ssl = opensslSession(it->job->easy);
    if (ssl == nullptr || SSL_in_init(ssl) == 0) {
      it->inHandshake = nullptr;
    } else if (it->inHandshake != ssl) {
      it->inHandshake = ssl;
      it->handshakeSeen = now;
    } else if (now - it->handshakeSeen >= limits_.tlsHandshake) {
      finish(*it, {CURLE_OPERATION_TIMEDOUT, true});
      it = active.erase(it);
      continue;
    }
    ++it;
  }
}

std::chrono::milliseconds TransferEngine::nextWait(const std::vector<Active>& active,
                                                   Clock::time_point now) const {
  // curl_multi_poll shortens this further to curl's own next timer.
  auto deadline = now + std::chrono::hours(1);
  for (const Active& transfer : active) {
    if (transfer.inHandshake != nullptr)
      deadline = std::min(deadline, transfer.handshakeSeen + limits_.tlsHandshake);
  }
  if (active.empty() && poolUsed_) deadline = std::min(deadline, idleSince_ + limits_.idleClose);
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  return std::max(wait, std::chrono::milliseconds(1));
}

// Once the pool has had no transfer for the idle limit, every cached
// connection has been idle at least that long: closing them all is exact.
void TransferEngine::resetPool() {
  curl_multi_cleanup(multi_);
  multi_ = makeMulti(limits_.maxIdleConnections);
  poolUsed_ = false;
}

}  // namespace zanto
