// The running agent: one check-in cycle after another, and one task per
// command that the server lists. The loop never waits for a task.
//
// State shared with the tasks is exactly the inventory-due flag and the set
// of command identifiers in flight; the configuration is read-only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

#include "agent/config.h"
#include "commands/command.h"
#include "commands/command_result.h"
#include "host/inventory.h"
#include "host/metrics.h"
#include "server/identity.h"

namespace zanto {

// What a cycle and a task need from the rest of the agent; the production
// hooks collect from the host, run the real handlers and sleep for real.
struct LoopHooks {
  std::function<Metrics()> collectMetrics;
  std::function<Inventory()> collectInventory;
  std::function<CommandResult(const Command&)> execute;
  // The pause between delivery attempts of a result.
  std::function<void(std::chrono::nanoseconds)> pause;
};

LoopHooks productionHooks();

class CheckinLoop {
 public:
  static constexpr std::chrono::nanoseconds initialInterval = std::chrono::seconds(60);
  static constexpr std::chrono::nanoseconds retryAfterFailure = std::chrono::seconds(30);
  static constexpr std::chrono::nanoseconds deliveryPause = std::chrono::seconds(20);
  static constexpr int deliveryAttempts = 5;
  static constexpr std::int32_t minimumInterval = 15;

  CheckinLoop(Config config, LoopHooks hooks);
  // Waits for the command tasks still running.
  ~CheckinLoop();
  CheckinLoop(const CheckinLoop&) = delete;
  CheckinLoop& operator=(const CheckinLoop&) = delete;

  // One check-in: collect, post, adopt the reply, start the new commands.
  // Returns how long to pause before the next one.
  std::chrono::nanoseconds cycle();

  // Blocks until no command task is running (tests).
  void waitForTasks();

 private:
  bool claim(std::int32_t id);
  void release(std::int32_t id);
  void startTask(Command command);
  void runTask(const Command& command);
  void finishTask(std::int32_t id);

  const Config config_;
  const Identity identity_;
  const std::string checkinUrl_;
  const std::string resultUrl_;
  LoopHooks hooks_;

  std::atomic<bool> inventoryDue_{true};
  std::chrono::nanoseconds interval_ = initialInterval;

  std::mutex inFlightMutex_;
  std::unordered_set<std::int32_t> inFlight_;

  std::mutex tasksMutex_;
  std::condition_variable tasksIdle_;
  int runningTasks_ = 0;
};

}  // namespace zanto
