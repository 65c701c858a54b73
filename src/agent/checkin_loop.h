// The running agent: one check-in cycle after another, and one task per
// command that the server lists. The loop never waits for a task.
//
// State shared with the tasks is exactly the inventory-due flag and the set
// of command identifiers in flight; the configuration is read-only.
//
// Tasks run on a pool of task threads, as many as the descriptors and the
// address space of the process allow, so that no command waits behind
// another while there are descriptors to spare; commands beyond that wait in
// order, in flight like a running one. The loop owns its tasks: it ends only
// when they have.
//
// Given a ledger (agent/command_ledger.h), the loop writes its commands down
// so that none runs twice across the agent's restarts: it takes back the
// entries of the agent before it at once, and delivers each of their results
// (for a command that was still running, interruptedResult) without running
// anything, the identifiers in flight from before the first check-in. Without
// one, everything lives in memory alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "agent/command_ledger.h"
#include "agent/config.h"
#include "base/result.h"
#include "base/task_pool.h"
#include "commands/command.h"
#include "commands/command_result.h"
#include "commands/dispatcher.h"
#include "host/inventory.h"
#include "host/metrics.h"
#include "server/identity.h"
#include "server/server_url.h"

namespace zanto {

// What a cycle and a task need from the rest of the agent; the production
// hooks collect from the host, run the real handlers and sleep for real.
struct LoopHooks {
  std::function<Metrics()> collectMetrics;
  std::function<Inventory()> collectInventory;
  std::function<Dispatched(const Command&)> execute;  // the result and its effects
  // The pause between delivery attempts of a result.
  std::function<void(std::chrono::nanoseconds)> pause;
};

LoopHooks productionHooks();

// How many command tasks may run at once under a soft descriptor limit of
// `softDescriptorLimit`; taskThreadsForProcess() reads the process's own.
std::size_t taskThreadsFor(std::uint64_t softDescriptorLimit);
std::size_t taskThreadsForProcess();

class CheckinLoop {
 public:
  static constexpr std::chrono::nanoseconds initialInterval = std::chrono::seconds(60);
  static constexpr std::chrono::nanoseconds retryAfterFailure = std::chrono::seconds(30);
  static constexpr std::chrono::nanoseconds deliveryPause = std::chrono::seconds(20);
  static constexpr int deliveryAttempts = 5;
  static constexpr std::int32_t minimumInterval = 15;

  // For the configuration `run` loaded, its server URL parsed. A ledger,
  // when given, must outlive the loop.
  CheckinLoop(const RunConfig& config, LoopHooks hooks, CommandLedger* ledger = nullptr,
              std::size_t taskThreads = taskThreadsForProcess());
  // Waits for the command tasks still running or queued.
  ~CheckinLoop() = default;
  CheckinLoop(const CheckinLoop&) = delete;
  CheckinLoop& operator=(const CheckinLoop&) = delete;

  // One check-in: collect, post, adopt the reply, start the new commands.
  // Returns how long to pause before the next one.
  std::chrono::nanoseconds cycle();

  // Blocks until no command task is running or queued (tests).
  void waitForTasks();

 private:
  void beginCheckin();
  std::vector<Command> claimNew(std::vector<Command>& listed);
  void startTask(Command command);
  // Delivers what the agent before this one left undelivered.
  void resumeTask(CommandLedger::Entry entry);
  // Whether the result was delivered.
  bool runTask(const Command& command);
  bool deliver(const CommandResult& result);
  void finishTask(std::int32_t id, bool delivered);
  void release(std::int32_t id, bool delivered);

  const Config config_;
  const Identity identity_;
  // Where the loop posts, joined once.
  const ServerUrl checkinUrl_;
  const ServerUrl resultUrl_;
  LoopHooks hooks_;
  CommandLedger* const ledger_;

  std::atomic<bool> inventoryDue_{true};
  std::chrono::nanoseconds interval_ = initialInterval;

  std::mutex inFlightMutex_;
  std::unordered_set<std::int32_t> inFlight_;
  // Commands whose results were delivered while the latest check-in was
  // under way. The server may have built that check-in's reply before a
  // result arrived, so the reply can still list a command that has run:
  // it is not started again. A check-in that begins later finds the result
  // at the server, so the set is emptied when one begins.
  std::unordered_set<std::int32_t> deliveredDuringCheckin_;

  // Last, so that it is destroyed first: the tasks use everything above.
  TaskPool tasks_;
};

}  // namespace zanto
