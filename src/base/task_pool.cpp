#include "base/task_pool.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace zanto {

TaskPool::TaskPool(std::size_t maxThreads, std::size_t stackBytes, std::chrono::nanoseconds linger)
    : maxThreads_(std::max<std::size_t>(maxThreads, 1)), stackBytes_(stackBytes), linger_(linger) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
  closing_ = true;
  wake_.notify_all();
  // Each thread moves itself to ended_ on its way out.
  while (!workers_.empty() || !ended_.empty()) {
    joinEnded(lock);
    if (!workers_.empty()) idle_.wait(lock, [this] { return !ended_.empty(); });
  }
}

Status TaskPool::post(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  joinEnded(lock);
  queue_.push_back(std::move(task));
  if (waiting_ >= queue_.size()) {
    wake_.notify_one();
    return {};
  }
  if (workers_.size() >= maxThreads_) return {};  // a busy thread takes it next

  Worker& worker = workers_.emplace_back();
  worker.pool = this;
  worker.self = std::prev(workers_.end());
  pthread_attr_t attributes;
  int error = ::pthread_attr_init(&attributes);
  if (error == 0) {
    ::pthread_attr_setstacksize(&attributes, stackBytes_);
    error = ::pthread_create(&worker.thread, &attributes, &TaskPool::serve, &worker);
    ::pthread_attr_destroy(&attributes);
  }
  if (error == 0) return {};
  workers_.pop_back();
  if (!workers_.empty()) return {};  // the threads there are serve the queue
  queue_.pop_back();
  return systemError("pthread_create", error);
}

void TaskPool::waitIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void* TaskPool::serve(void* worker) {
  auto& self = *static_cast<Worker*>(worker);
  self.pool->work(self);
  return nullptr;
}

void TaskPool::work(Worker& worker) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (closing_) break;
      ++waiting_;
      const bool woken = wake_.wait_for(lock, linger_, [this] { return !queue_.empty() || closing_; });
      --waiting_;
      if (!woken) break;
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    task();
    task = nullptr;  // what the task holds goes before the pool counts it done
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
  ended_.splice(ended_.end(), workers_, worker.self);
  idle_.notify_all();
}

// Joins the threads that have returned; each is at its very end, so the
// join is at once. The lock is let go meanwhile.
void TaskPool::joinEnded(std::unique_lock<std::mutex>& lock) {
  if (ended_.empty()) return;
  std::list<Worker> ended;
  ended.swap(ended_);
  lock.unlock();
  for (const Worker& worker : ended) ::pthread_join(worker.thread, nullptr);
  lock.lock();
}

}  // namespace zanto
