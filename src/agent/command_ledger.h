// The check-in loop's commands written down, so that a command runs at most
// once across the agent's restarts: one file per command identifier in a
// directory of the agent's own, each written whole or not at all
// (base/files.h). An entry is "started" while its command runs (the
// identifier and the kind, never the body, which may hold secrets) and
// "ended" once the command has a result to deliver (the whole result
// record); it goes when the loop is done with the identifier.
//
// The ledger only stores; the loop decides what an entry means. A directory
// that cannot be written leaves every command running as it would without a
// ledger, with one log line when the writing begins to fail; entries and
// other files that cannot be read back are removed with a log line each.
// Safe to use from many tasks at once, each on its own identifier.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "commands/command.h"
#include "commands/command_result.h"

namespace zanto {

// The agent's state directory; nothing else of the agent writes there.
inline constexpr std::string_view stateDirectory = "/var/lib/zanto-agent";

class CommandLedger {
 public:
  // A command taken back at start: its id and kind, and its result once it had one.
  struct Entry {
    Command command;
    std::optional<CommandResult> result;
  };

  explicit CommandLedger(std::filesystem::path directory = stateDirectory);

  // Makes the directory, mode 0700, when it is missing (its missing parents
  // 0755), tightens a wider mode (it holds the commands' output), and gives
  // every entry in it, in no particular order.
  std::vector<Entry> takeBack();

  // The command's id and kind, just before it runs.
  void started(const Command& command);
  // Its result, once it has one.
  void ended(const Command& command, const CommandResult& result);
  // Its entry goes.
  void forget(std::int32_t id);

 private:
  [[nodiscard]] std::filesystem::path pathOf(std::int32_t id) const;
  void write(std::int32_t id, const Result<std::string>& entry);
  void noteWrite(const Status& written);

  const std::filesystem::path directory_;
  // Entries are written one at a time: a hundred tasks flushing the one
  // directory at once spin in the file system's journal for many times the
  // CPU that the same flushes take one after another.
  std::mutex writing_;
  // Whether the last write failed: one log line for a run of failures.
  std::atomic<bool> failing_{false};
};

}  // namespace zanto
