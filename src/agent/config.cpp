#include "agent/config.h"

#include <string>
#include <string_view>

#include "base/files.h"

namespace zanto {
namespace {

// What a load asks of the file besides a complete record, in one place so
// that a save asks the same of the file it is about to write: enrollment
// then never stores an identity that `run` refuses at its start, or one that
// every check-in would fail to send. Errors read "OPERATION PATH: text", as
// the system's do.
Status checkConfigFile(const Config& config, std::size_t textBytes, std::string_view operation,
                       const std::filesystem::path& path) {
  if (textBytes > maxConfigBytes) return fileTooLarge(operation, path, maxConfigBytes);
  if (!fitsInHeader(config.agentId) || !fitsInHeader(config.secret)) {
    return Error{std::string(operation) + " " + path.string() + ": " + std::string(unsendableIdentity)};
  }
  return {};
}

}  // namespace

Result<Config> loadConfig(const std::filesystem::path& path) {
  auto text = readWholeFile(path, maxConfigBytes);
  if (!text) return text.error();
  Config config;
  if (Status decoded = json::decode(text.value(), config); !decoded) return decoded.error();
  if (Status usable = checkConfigFile(config, text.value().size(), "read", path); !usable)
    return usable.error();
  if (!config.complete()) return Error{"configurazione incompleta"};
  return config;
}

Status checkIssuedIdentity(const Config& config) {
  if (!config.complete()) {
    return Error{"il server non ha fornito l'identità dell'agente (agent_id o secret vuoto)",
                 ErrorKind::protocol};
  }
  const auto tooLong = [](std::string_view text) { return text.size() > maxIdentityBytes; };
  if (tooLong(config.agentId) || tooLong(config.secret)) {
    return Error{"l'identità fornita dal server supera i " + std::to_string(maxIdentityBytes) + " byte",
                 ErrorKind::protocol};
  }
  // Blanks and tabs are what HTTP takes away around a header's value.
  const auto padded = [](std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    return !text.empty() && (blank(text.front()) || blank(text.back()));
  };
  if (padded(config.agentId) || padded(config.secret)) {
    return Error{"l'identità fornita dal server ha spazi all'inizio o alla fine", ErrorKind::protocol};
  }
  return {};
}

Result<RunConfig> loadRunConfig(const std::filesystem::path& path) {
  Result<Config> config = loadConfig(path);
  if (!config) return config.error();
  Result<ServerUrl> server = ServerUrl::parseBase(config.value().server);
  if (!server) return Error{"read " + path.string() + ": " + server.error().message, server.error().kind};
  return RunConfig{std::move(config).value(), std::move(server).value()};
}

Status saveConfig(const Config& config, const std::filesystem::path& path) {
  auto text = json::encode(config, json::Layout::indented);
  if (!text) return text.error();
  if (Status usable = checkConfigFile(config, text.value().size(), "write", path); !usable) return usable;
  if (Status made = makeDirectories(path.parent_path(), 0700); !made) return made;
  // Forced rather than kept: the file holds the secret, so a copy left
  // readable by others by hand or by an older install is closed again.
  return replaceFile(path, text.value(), ReplaceMode{0600, ExistingFile::forceModeAndRoot});
}

}  // namespace zanto
