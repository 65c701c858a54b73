// Threads that run tasks handed to them, at most a given number at once;
// tasks beyond that wait in order in a queue. A thread that has finished a
// task takes the next one, and one that finds nothing to do stays for a
// while (`linger`) before it ends, so that a burst of tasks does not pay for
// making and tearing down a thread each, and an idle process holds none.
//
// Every thread is joined by the pool: its destructor waits for the tasks
// queued and running, then for the threads. Safe to use from many threads
// at once; a task may post further tasks.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>

#include "base/result.h"

namespace zanto {

class TaskPool {
 public:
  // `stackBytes` is each thread's stack: the tasks of a process that runs
  // many at once mostly wait, and the default 8 MiB would fill the address
  // space of a 32-bit machine long before the thread count did.
  TaskPool(std::size_t maxThreads, std::size_t stackBytes, std::chrono::nanoseconds linger);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task`, starting a thread for it when none is free and fewer than
  // the maximum are alive. Fails with the thread start's error when the
  // pool has no thread at all to run it: the task is then not queued.
  Status post(std::function<void()> task);

  // Blocks until no task is queued or running.
  void waitIdle();

 private:
  struct Worker {
    TaskPool* pool = nullptr;
    pthread_t thread{};
    std::list<Worker>::iterator self;  // where it stands in workers_, then in ended_
  };
  static void* serve(void* worker);
  void work(Worker& worker);
  void joinEnded(std::unique_lock<std::mutex>& lock);

  const std::size_t maxThreads_;
  const std::size_t stackBytes_;
  const std::chrono::nanoseconds linger_;

  std::mutex mutex_;
  std::condition_variable wake_;  // a task was queued, or the pool is closing
  std::condition_variable idle_;  // the last task has finished
  std::deque<std::function<void()>> queue_;
  std::list<Worker> workers_;  // threads alive
  std::list<Worker> ended_;    // threads that have left work(), to be joined
  std::size_t waiting_ = 0;    // threads waiting for a task
  std::size_t running_ = 0;    // tasks running now
  bool closing_ = false;
};

}  // namespace zanto
