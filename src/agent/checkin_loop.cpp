#include "agent/checkin_loop.h"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/endpoints.h"
#include "agent/server_records.h"
#include "base/build_info.h"
#include "base/log.h"
#include "commands/dispatcher.h"
#include "server/http_client.h"
#include "server/post_json.h"

namespace zanto {
namespace {

// The check-in document: "inventory" only when one is due, keys sorted.
struct CheckinDocument {
  const Metrics& metrics;
  const Inventory* inventory;

  void writeJson(json::Writer& w) const {
    w.beginObject();
    if (inventory != nullptr) json::member(w, "inventory", *inventory);
    json::member(w, "metrics", metrics);
    w.endObject();
  }
};

// A command task mostly waits, for its program or for the server, and needs
// little stack; the default 8 MiB each would let a few hundred tasks fill
// the address space of a 32-bit machine.
constexpr std::size_t taskStackSize = std::size_t{512} * 1024;

// Runs `work` on a detached thread of its own; 0, or the error number.
int startDetached(std::function<void()> work) {
  pthread_attr_t attributes;
  if (const int error = ::pthread_attr_init(&attributes); error != 0) return error;
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attributes, taskStackSize);
  auto owned = std::make_unique<std::function<void()>>(std::move(work));
  pthread_t thread{};
  const int error = ::pthread_create(
      &thread, &attributes,
      [](void* argument) -> void* {
        const std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(argument));
        (*task)();
        return nullptr;
      },
      owned.get());
  ::pthread_attr_destroy(&attributes);
  if (error == 0) (void)owned.release();  // The thread owns it now.
  return error;
}

}  // namespace

// Descriptors: a task holds at most a few at a time (a program's pipe, its
// /dev/null and its process descriptor while it starts, a connection and a
// name lookup while it delivers), counted as 8 for a margin; 128 stay for the
// rest of the process: the 100 connections the transport may keep idle, the
// standard streams, the transport's own, and the loop's collecting. Under the
// usual soft limit of a service, 1024, that gives (1024 - 128) / 8 = 112.
// Address space: each task thread reserves a 512 KiB stack, so the ceiling of
// 256 reserves 128 MiB, which a 32-bit process can spare beside the programs'
// output it buffers (at most 60000 bytes a task). The floor keeps commands
// moving under a limit too small for the formula; a limit that small is
// already short for the rest of the agent.
std::size_t taskThreadsFor(std::uint64_t softDescriptorLimit) {
  constexpr std::uint64_t reserved = 128;
  constexpr std::uint64_t perTask = 8;
  constexpr std::uint64_t floor = 4;
  constexpr std::uint64_t ceiling = 256;
  const std::uint64_t spare = softDescriptorLimit > reserved ? softDescriptorLimit - reserved : 0;
  return static_cast<std::size_t>(std::clamp(spare / perTask, floor, ceiling));
}

std::size_t taskThreadsForProcess() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return taskThreadsFor(1024);
  // RLIM_INFINITY is the largest value and lands on the ceiling.
  return taskThreadsFor(static_cast<std::uint64_t>(limit.rlim_cur));
}

LoopHooks productionHooks() {
  return LoopHooks{
      .collectMetrics = [] { return zanto::collectMetrics(); },
      .collectInventory = [] { return zanto::collectInventory(); },
      .execute = [](const Command& command) { return zanto::execute(command); },
      .pause = [](std::chrono::nanoseconds pause) { std::this_thread::sleep_for(pause); },
  };
}

CheckinLoop::CheckinLoop(Config config, LoopHooks hooks, std::size_t taskThreads)
    : config_(std::move(config)),
      identity_(config_.identity()),
      checkinUrl_(config_.server + std::string(checkinPath)),
      resultUrl_(config_.server + std::string(resultPath)),
      hooks_(std::move(hooks)),
      maxTaskThreads_(std::max<std::size_t>(taskThreads, 1)) {}

CheckinLoop::~CheckinLoop() { waitForTasks(); }

std::chrono::nanoseconds CheckinLoop::cycle() {
  const Metrics metrics = hooks_.collectMetrics();
  std::optional<Inventory> inventory;
  if (inventoryDue_.load()) inventory = hooks_.collectInventory();

  CheckinResp reply;
  const CheckinDocument document{metrics, inventory ? &*inventory : nullptr};
  beginCheckin();
  if (const Status posted = postJSON(checkinUrl_, &identity_, document, reply); !posted) {
    logLine("checkin: " + posted.error().message);
    return retryAfterFailure;
  }

  // A task may have raised the flag since it was read above: only a
  // delivered inventory lowers it.
  if (reply.inventoryDue) {
    inventoryDue_.store(true);
  } else if (inventory) {
    inventoryDue_.store(false);
  }
  if (reply.interval >= minimumInterval) interval_ = std::chrono::seconds(reply.interval);

  for (Command& command : claimNew(reply.commands)) startTask(std::move(command));
  return interval_;
}

void CheckinLoop::beginCheckin() {
  const std::lock_guard lock(inFlightMutex_);
  deliveredDuringCheckin_.clear();
}

std::vector<Command> CheckinLoop::claimNew(std::vector<Command>& listed) {
  std::vector<Command> claimed;
  const std::lock_guard lock(inFlightMutex_);
  for (Command& command : listed) {
    if (deliveredDuringCheckin_.contains(command.id)) continue;
    if (inFlight_.insert(command.id).second) claimed.push_back(std::move(command));
  }
  return claimed;
}

void CheckinLoop::startTask(Command command) {
  std::unique_lock lock(tasksMutex_);
  queued_.push_back(std::move(command));
  if (taskThreads_ >= maxTaskThreads_) return;  // a running task thread takes it next
  ++taskThreads_;
  lock.unlock();
  const int error = startDetached([this] { serveQueue(); });
  if (error == 0) return;
  lock.lock();
  --taskThreads_;
  if (taskThreads_ > 0) return;  // the threads there are serve the queue
  // No thread to be had at all: forget the queued commands, so that the next
  // check-in that lists them starts them again.
  std::deque<Command> dropped;
  dropped.swap(queued_);
  lock.unlock();
  for (const Command& forgotten : dropped) {
    logLine("comando " + std::to_string(forgotten.id) +
            " non avviato: " + std::generic_category().message(error));
    finishTask(forgotten.id, false);
  }
  lock.lock();
  tasksIdle_.notify_all();
}

// A task thread: runs queued commands in the order they were claimed, and
// ends when it finds the queue empty, so that an idle agent holds no threads.
void CheckinLoop::serveQueue() {
  std::unique_lock lock(tasksMutex_);
  while (!queued_.empty()) {
    const Command command = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    finishTask(command.id, runTask(command));
    lock.lock();
  }
  if (--taskThreads_ == 0) tasksIdle_.notify_all();
}

void CheckinLoop::finishTask(std::int32_t id, bool delivered) {
  const std::lock_guard lock(inFlightMutex_);
  inFlight_.erase(id);
  if (delivered) deliveredDuringCheckin_.insert(id);
}

bool CheckinLoop::runTask(const Command& command) {
  const CommandResult result = hooks_.execute(command);
  if (command.kind == "inventory") inventoryDue_.store(true);
  for (int attempt = 0; attempt < deliveryAttempts; ++attempt) {
    if (postJSON(resultUrl_, &identity_, result)) return true;
    hooks_.pause(deliveryPause);
  }
  return false;
}

void CheckinLoop::waitForTasks() {
  std::unique_lock lock(tasksMutex_);
  tasksIdle_.wait(lock, [this] { return taskThreads_ == 0 && queued_.empty(); });
}

}  // namespace zanto
