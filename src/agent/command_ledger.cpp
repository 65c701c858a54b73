#include "agent/command_ledger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"

namespace zanto {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view startedState = "started";
constexpr std::string_view endedState = "ended";
constexpr std::string_view entrySuffix = ".json";

// A result's output is at most 60000 bytes and its updates come from a
// listing of 8 MiB at most; nothing the agent writes comes near, and
// nothing larger is read back.
constexpr std::size_t maxEntryBytes = std::size_t{64} << 20;

// One entry as it lies on disk.
struct StoredEntry {
  std::int32_t id = 0;
  std::string kind;
  std::optional<CommandResult> result;  // "ended" only
  std::string state;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("id", &StoredEntry::id), json::field("kind", &StoredEntry::kind),
                      json::optionalField("result", &StoredEntry::result),
                      json::field("state", &StoredEntry::state)};
  }
};

// The identifier that the file name `name` stands for: "<id>.json", the id
// written as the ledger writes it ("-3", never "+3" or "03").
std::optional<std::int32_t> idOfName(std::string_view name) {
  if (!name.ends_with(entrySuffix)) return std::nullopt;
  name.remove_suffix(entrySuffix.size());
  std::int32_t id = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), id);
  if (error != std::errc() || end != name.data() + name.size() || std::to_string(id) != name) {
    return std::nullopt;
  }
  return id;
}

// The directory as the ledger needs it: there, a directory and not a link
// to one, and open to root alone.
Status prepare(const fs::path& directory) {
  if (Status made = makeDirectories(directory.parent_path(), 0755); !made) return made;
  if (Status made = makeDirectories(directory, 0700); !made) return made;
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) return systemError("stat", directory.string(), errno);
  if (!S_ISDIR(info.st_mode)) return systemError("mkdir", directory.string(), ENOTDIR);
  if ((info.st_mode & 07777) != 0700 && ::chmod(directory.c_str(), 0700) != 0) {
    return systemError("chmod", directory.string(), errno);
  }
  return {};
}

// Removes what cannot be taken back, saying why.
void discard(const fs::path& path, std::string_view why) {
  std::error_code error;
  fs::remove_all(path, error);
  if (error) {
    logLine("stato dei comandi: impossibile rimuovere " + path.string() + " (" + std::string(why) +
            "): " + systemText(error.value()));
  } else {
    logLine("stato dei comandi: rimosso " + path.string() + " (" + std::string(why) + ")");
  }
}

// The entry at `path`, named for `id`; what cannot be taken back is removed.
std::optional<CommandLedger::Entry> readEntry(const fs::path& path, std::int32_t id) {
  const Result<std::string> text = readWholeFile(path, maxEntryBytes);
  if (!text) {
    discard(path, text.error().message);
    return std::nullopt;
  }
  StoredEntry stored;
  if (const Status decoded = json::decode(text.value(), stored); !decoded) {
    discard(path, decoded.error().message);
    return std::nullopt;
  }
  const bool started = stored.state == startedState && !stored.result;
  const bool ended = stored.state == endedState && stored.result && stored.result->id == id;
  if (stored.id != id || !(started || ended)) {
    discard(path, "voce non valida");
    return std::nullopt;
  }
  return CommandLedger::Entry{Command{id, std::move(stored.kind), "", ""}, std::move(stored.result)};
}

}  // namespace

CommandLedger::CommandLedger(fs::path directory) : directory_(std::move(directory)) {}

fs::path CommandLedger::pathOf(std::int32_t id) const {
  return directory_ / (std::to_string(id) + std::string(entrySuffix));
}

std::vector<CommandLedger::Entry> CommandLedger::takeBack() {
  std::vector<Entry> entries;
  const Status ready = prepare(directory_);
  noteWrite(ready);
  if (!ready) return entries;

  // Listed whole before anything is removed from it.
  std::vector<fs::path> paths;
  std::error_code error;
  for (fs::directory_iterator it(directory_, error), end; !error && it != end; it.increment(error)) {
    paths.push_back(it->path());
  }
  if (error) {
    noteWrite(systemError("opendir", directory_.string(), error.value()));
    return entries;
  }
  std::sort(paths.begin(), paths.end());
  for (const fs::path& path : paths) {
    const std::optional<std::int32_t> id = idOfName(path.filename().string());
    if (!id) {
      // A temporary file of a write cut short, or nothing of the agent's.
      discard(path, "non è una voce");
      continue;
    }
    if (std::optional<Entry> entry = readEntry(path, *id)) entries.push_back(std::move(*entry));
  }
  return entries;
}

void CommandLedger::started(const Command& command) {
  write(command.id,
        json::encode(StoredEntry{command.id, command.kind, std::nullopt, std::string(startedState)}));
}

void CommandLedger::ended(const Command& command, const CommandResult& result) {
  write(command.id, json::encode(StoredEntry{command.id, command.kind, result, std::string(endedState)}));
}

void CommandLedger::forget(std::int32_t id) {
  const fs::path path = pathOf(id);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    noteWrite(systemError("unlink", path.string(), errno));
  }
}

void CommandLedger::write(std::int32_t id, const Result<std::string>& entry) {
  const fs::path path = pathOf(id);
  if (!entry) {
    noteWrite(Error{path.string() + ": " + entry.error().message});
  } else if (entry.value().size() > maxEntryBytes) {
    // Written, it would be refused when read back.
    noteWrite(fileTooLarge("write", path, maxEntryBytes));
  } else {
    const std::lock_guard lock(writing_);
    noteWrite(replaceFile(path, entry.value(), ReplaceMode{0600, ExistingFile::forceModeAndRoot}));
  }
}

void CommandLedger::noteWrite(const Status& written) {
  if (written) {
    failing_.store(false);
  } else if (!failing_.exchange(true)) {
    logLine("stato dei comandi non salvato: " + written.error().message +
            "; i comandi proseguono, ma dopo un riavvio dell'agent possono essere eseguiti di nuovo");
  }
}

}  // namespace zanto
