#include "agent/checkin_loop.h"

#include <system_error>
#include <thread>
#include <utility>

#include "base/build_info.h"
#include "base/log.h"
#include "commands/dispatcher.h"
#include "server/endpoints.h"
#include "server/post_json.h"
#include "server/records.h"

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
  try {
    std::thread([this, command = std::move(command)] {
      runTask(command);
      release(command.id);
      const std::lock_guard lock(tasksMutex_);
      if (--runningTasks_ == 0) tasksIdle_.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    // No thread to be had: forget the command, so that the next check-in
    // that lists it starts it again.
    logLine("comando " + std::to_string(id) + ": " + error.what());
    release(id);
    const std::lock_guard lock(tasksMutex_);
    if (--runningTasks_ == 0) tasksIdle_.notify_all();
  }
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

int runCommand() {
  Result<Config> config = loadConfig();
  if (!config) {
    logLine("configurazione non trovata in " + std::string(configPath) + ": " + config.error().message +
            " (esegui prima 'install')");
    return 1;
  }
  logLine("Zanto Agent " + std::string(agentVersion) + " avviato, server " + config.value().server);
  LoopHooks hooks = productionHooks();
  auto pause = hooks.pause;
  CheckinLoop loop(std::move(config).value(), std::move(hooks));
  for (;;) pause(loop.cycle());
}

}  // namespace zanto
