#include "agent/checkin_loop.h"

#include <pthread.h>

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

LoopHooks productionHooks() {
  return LoopHooks{
      .collectMetrics = [] { return zanto::collectMetrics(); },
      .collectInventory = [] { return zanto::collectInventory(); },
      .execute = [](const Command& command) { return zanto::execute(command); },
      .pause = [](std::chrono::nanoseconds pause) { std::this_thread::sleep_for(pause); },
  };
}

CheckinLoop::CheckinLoop(Config config, LoopHooks hooks)
    : config_(std::move(config)),
      identity_(config_.identity()),
      checkinUrl_(config_.server + std::string(checkinPath)),
      resultUrl_(config_.server + std::string(resultPath)),
      hooks_(std::move(hooks)) {}

CheckinLoop::~CheckinLoop() { waitForTasks(); }

std::chrono::nanoseconds CheckinLoop::cycle() {
  const Metrics metrics = hooks_.collectMetrics();
  std::optional<Inventory> inventory;
  if (inventoryDue_.load()) inventory = hooks_.collectInventory();

  CheckinResp reply;
  const CheckinDocument document{metrics, inventory ? &*inventory : nullptr};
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

  for (Command& command : reply.commands) {
    if (claim(command.id)) startTask(std::move(command));
  }
  return interval_;
}

bool CheckinLoop::claim(std::int32_t id) {
  const std::lock_guard lock(inFlightMutex_);
  return inFlight_.insert(id).second;
}

void CheckinLoop::release(std::int32_t id) {
  const std::lock_guard lock(inFlightMutex_);
  inFlight_.erase(id);
}

void CheckinLoop::startTask(Command command) {
  {
    const std::lock_guard lock(tasksMutex_);
    ++runningTasks_;
  }
  const std::int32_t id = command.id;
  const int error = startDetached([this, command = std::move(command)] {
    runTask(command);
    finishTask(command.id);
  });
  if (error != 0) {
    // No thread to be had: forget the command, so that the next check-in
    // that lists it starts it again.
    logLine("comando " + std::to_string(id) + " non avviato: " + std::generic_category().message(error));
    finishTask(id);
  }
}

void CheckinLoop::finishTask(std::int32_t id) {
  release(id);
  const std::lock_guard lock(tasksMutex_);
  if (--runningTasks_ == 0) tasksIdle_.notify_all();
}

void CheckinLoop::runTask(const Command& command) {
  const CommandResult result = hooks_.execute(command);
  if (command.kind == "inventory") inventoryDue_.store(true);
  for (int attempt = 0; attempt < deliveryAttempts; ++attempt) {
    if (postJSON(resultUrl_, &identity_, result)) return;
    hooks_.pause(deliveryPause);
  }
}

void CheckinLoop::waitForTasks() {
  std::unique_lock lock(tasksMutex_);
  tasksIdle_.wait(lock, [this] { return runningTasks_ == 0; });
}

}  // namespace zanto
