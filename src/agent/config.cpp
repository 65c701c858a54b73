#include "agent/config.h"

#include "base/files.h"

namespace zanto {

Result<Config> loadConfig(const std::filesystem::path& path) {
  auto text = readWholeFile(path, maxConfigBytes);
  if (!text) return text.error();
  Config config;
  if (Status decoded = json::decode(text.value(), config); !decoded) return decoded.error();
  if (config.server.empty() || config.agentId.empty() || config.secret.empty()) {
    return Error{"configurazione incompleta"};
  }
  return config;
}

Status saveConfig(const Config& config, const std::filesystem::path& path) {
  if (Status made = makeDirectories(path.parent_path(), 0700); !made) return made;
  auto text = json::encode(config, json::Layout::indented);
  if (!text) return text.error();
  // Forced rather than kept: the file holds the secret, so a copy left
  // readable by others by hand or by an older install is closed again.
  return replaceFile(path, text.value(), ReplaceMode{0600, ExistingFile::forceModeAndRoot});
}

}  // namespace zanto
