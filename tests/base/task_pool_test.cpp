// The task pool: no task waits while fewer than the maximum of threads are
// busy, tasks beyond it run in order as threads come free, an idle thread is
// reused and then ends, and the pool ends only after its tasks.
#include "base/task_pool.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace zanto {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t stack = std::size_t{256} * 1024;

// A gate that tasks wait at until the test opens it, counting who is there.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  // Whether `count` tasks are at the gate within a generous time.
  bool reached(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return waiting_ >= count; });
  }
  int waiting() {
    const std::lock_guard lock(mutex_);
    return waiting_;
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

int threadsOfProcess() {
  int count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return count;
}

// The threads of the process before a test, once the sanitizers' own, which
// start with the first thread made, are there.
int threadsBefore() {
  std::thread([] {}).join();
  return threadsOfProcess();
}

// Whether the process is back to at most `count` threads within a generous
// time: a joined thread can still be listed for a moment while the kernel
// ends it, and an emulator's own threads come and go.
bool threadsSettleTo(int count) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (threadsOfProcess() > count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(TaskPool, EveryTaskRunsAtOnceWhileThreadsAreToSpare) {
  Gate gate;
  TaskPool pool(64, stack, 1min);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(pool.post([&] { gate.pass(); }).ok());
  EXPECT_TRUE(gate.reached(64)) << gate.waiting() << " of 64 running";
  gate.open();
  pool.waitIdle();
}

TEST(TaskPool, TasksBeyondTheMaximumWaitAndRunInOrder) {
  Gate gate;
  std::mutex mutex;
  std::vector<int> order;
  // One thread, so that the order of the runs is the order of the queue.
  TaskPool pool(1, stack, 1min);
  ASSERT_TRUE(pool.post([&] { gate.pass(); }).ok());
  ASSERT_TRUE(gate.reached(1));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.post([&, i] {
                      const std::lock_guard lock(mutex);
                      order.push_back(i);
                    })
                    .ok());
  }
  std::this_thread::sleep_for(50ms);
  {
    const std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty()) << "a task ran beside the one busy thread of one";
  }
  gate.open();
  pool.waitIdle();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(TaskPool, AnIdleThreadServesTheNextTask) {
  std::thread::id first;
  std::thread::id second;
  TaskPool pool(8, stack, 1h);
  ASSERT_TRUE(pool.post([&] { first = std::this_thread::get_id(); }).ok());
  pool.waitIdle();
  ASSERT_TRUE(pool.post([&] { second = std::this_thread::get_id(); }).ok());
  pool.waitIdle();
  EXPECT_EQ(first, second);
}

TEST(TaskPool, AnIdleThreadEndsAfterItsLingerAndANewOneServesTheNextTask) {
  const int before = threadsBefore();
  {
    TaskPool pool(8, stack, 20ms);
    ASSERT_TRUE(pool.post([] {}).ok());
    pool.waitIdle();
    EXPECT_TRUE(threadsSettleTo(before)) << "an idle thread stayed past its linger";
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.post([&] { ran = true; }).ok());
    pool.waitIdle();
    EXPECT_TRUE(ran);
  }
  EXPECT_TRUE(threadsSettleTo(before));
}

TEST(TaskPool, ItsEndWaitsForTheQueuedAndRunningTasksAndJoinsItsThreads) {
  const int before = threadsBefore();
  std::atomic<int> done{0};
  {
    TaskPool pool(3, stack, 1h);
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(pool.post([&] {
                        std::this_thread::sleep_for(2ms);
                        ++done;
                      })
                      .ok());
    }
    // A task may hand the pool more work.
    ASSERT_TRUE(pool.post([&] { (void)pool.post([&] { ++done; }); }).ok());
  }
  EXPECT_EQ(done, 21);
  EXPECT_TRUE(threadsSettleTo(before));
}

TEST(TaskPool, AThreadThatCannotStartFailsThePostWithItsErrnoAndDropsTheTask) {
  // Seven eighths of the address space: no process has that much free in one piece, so every
  // thread start fails. (Half of it did not do: qemu-user finds 2 GiB for a 32-bit program.)
  TaskPool pool(2, std::numeric_limits<std::size_t>::max() / 8 * 7, 1h);
  bool ran = false;
  const Status posted = pool.post([&] { ran = true; });
  ASSERT_FALSE(posted.ok());
  EXPECT_NE(posted.error().errorNumber, 0);
  EXPECT_EQ(posted.error().kind, errnoKind(posted.error().errorNumber));
  pool.waitIdle();  // returns at once: nothing was queued
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace zanto
