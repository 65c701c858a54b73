#include "agent/checkin_loop.h"

#include <sys/resource.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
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
  std::optional<Inventory> inventory;
  Metrics metrics;

  static constexpr auto jsonFields() {
    return std::tuple{json::optionalField("inventory", &CheckinDocument::inventory),
                      json::field("metrics", &CheckinDocument::metrics)};
  }
};

// A command task mostly waits, for its program or for the server, and needs
// little stack; the default 8 MiB each would let a few hundred tasks fill
// the address space of a 32-bit machine.
constexpr std::size_t taskStackSize = std::size_t{512} * 1024;

// How long a task thread with nothing to do stays for the next command: long
// enough to serve the commands of the next check-in at the usual pace.
constexpr std::chrono::seconds taskLinger(90);

}  // namespace

// Descriptors: a task holds at most a few at a time (a script's file, a
// program's pipe, its /dev/null and its process descriptor while it runs, a
// connection and a name lookup while it delivers), counted as 8 for a
// margin; 128 stay for the rest of the process: the 100 connections the transport may keep idle, the
// standard streams, the transport's own, and the loop's collecting. `run`
// raises its soft limit to the hard one, 524288 for a systemd service, so
// the descriptors seldom decide; a soft limit of 1024 would give
// (1024 - 128) / 8 = 112.
// Address space: each task thread reserves a 512 KiB stack, so the ceiling
// reserves 512 MiB on a 32-bit machine, which can spare it beside the
// programs' output it buffers, and 2 GiB of a 64-bit one's vast space. The
// floor keeps commands moving under a limit too small for the formula; a
// limit that small is already short for the rest of the agent.
std::size_t taskThreadsFor(std::uint64_t softDescriptorLimit) {
  constexpr std::uint64_t reserved = 128;
  constexpr std::uint64_t perTask = 8;
  constexpr std::uint64_t floor = 4;
  constexpr std::uint64_t ceiling = sizeof(void*) >= 8 ? 4096 : 1024;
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
      .execute = [](const Command& command) { return zanto::dispatch(command); },
      .pause = [](std::chrono::nanoseconds pause) { std::this_thread::sleep_for(pause); },
  };
}

CheckinLoop::CheckinLoop(const RunConfig& config, LoopHooks hooks, CommandLedger* ledger,
                         std::size_t taskThreads)
    : config_(config.config),
      identity_(config_.identity()),
      checkinUrl_(config.server.join(checkinPath)),
      resultUrl_(config.server.join(resultPath)),
      hooks_(std::move(hooks)),
      ledger_(ledger),
      tasks_(taskThreads, taskStackSize, taskLinger) {
  if (ledger_ == nullptr) return;
  for (CommandLedger::Entry& entry : ledger_->takeBack()) resumeTask(std::move(entry));
}

std::chrono::nanoseconds CheckinLoop::cycle() {
  CheckinDocument document{.inventory = std::nullopt, .metrics = hooks_.collectMetrics()};
  if (inventoryDue_.load()) document.inventory = hooks_.collectInventory();

  CheckinResp reply;
  beginCheckin();
  if (const Status posted = postJSON(checkinUrl_, &identity_, document, reply); !posted) {
    logLine("checkin: " + posted.error().message);
    return retryAfterFailure;
  }

  // A task may have raised the flag since it was read above: only a
  // delivered inventory lowers it.
  if (reply.inventoryDue) {
    inventoryDue_.store(true);
  } else if (document.inventory) {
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
  const std::int32_t id = command.id;
  const Status started =
      tasks_.post([this, command = std::move(command)] { finishTask(command.id, runTask(command)); });
  if (started) return;
  // No thread to be had at all: the command is forgotten, so that the next
  // check-in that lists it starts it again. It has not begun, so it has no entry.
  logLine("comando " + std::to_string(id) + " non avviato: " + systemText(started.error().errorNumber));
  release(id, false);
}

// In flight before the first check-in, so that no reply starts it again.
void CheckinLoop::resumeTask(CommandLedger::Entry entry) {
  const std::int32_t id = entry.command.id;
  {
    const std::lock_guard lock(inFlightMutex_);
    inFlight_.insert(id);
  }
  const Status started = tasks_.post([this, entry = std::move(entry)] {
    if (entry.result) {
      finishTask(entry.command.id, deliver(*entry.result));
      return;
    }
    // Written down first: should this agent stop too, the next one delivers the same.
    const CommandResult result = interruptedResult(entry.command);
    ledger_->ended(entry.command, result);
    finishTask(entry.command.id, deliver(result));
  });
  if (started) return;
  // Its entry stays, and so does its identifier: the next start delivers it,
  // and until then nothing runs the command again.
  logLine("comando " + std::to_string(id) + " non consegnato: " + systemText(started.error().errorNumber));
}

void CheckinLoop::finishTask(std::int32_t id, bool delivered) {
  // Before the identifier is free: a task that then starts for it writes an entry of its own.
  if (ledger_ != nullptr) ledger_->forget(id);
  release(id, delivered);
}

void CheckinLoop::release(std::int32_t id, bool delivered) {
  const std::lock_guard lock(inFlightMutex_);
  inFlight_.erase(id);
  if (delivered) deliveredDuringCheckin_.insert(id);
}

// The entry is written in the task, just before the command runs: a command
// still waiting for a thread has none, so the server lists it again after a
// restart and it starts as it would have.
bool CheckinLoop::runTask(const Command& command) {
  if (ledger_ != nullptr) ledger_->started(command);
  const Dispatched done = hooks_.execute(command);
  if (done.effects.inventoryDue) inventoryDue_.store(true);
  if (ledger_ != nullptr) ledger_->ended(command, done.result);
  return deliver(done.result);
}

bool CheckinLoop::deliver(const CommandResult& result) {
  for (int attempt = 0; attempt < deliveryAttempts; ++attempt) {
    if (postJSON(resultUrl_, &identity_, result)) return true;
    hooks_.pause(deliveryPause);
  }
  return false;
}

void CheckinLoop::waitForTasks() { tasks_.waitIdle(); }

}  // namespace zanto
