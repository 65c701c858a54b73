// The agent's identity as it survives between runs: the server it belongs to
// and the identifier and secret the server gave it, in one small JSON file
// readable by root alone.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "server/identity.h"
#include "server/server_url.h"

namespace zanto {

struct Config {
  std::string server;  // base URL, without a trailing "/"
  std::string agentId;
  std::string secret;

  // What the server knows this agent by, for the identity headers.
  [[nodiscard]] Identity identity() const { return Identity{agentId, secret}; }
  // Whether every text is there, as `run` needs them.
  [[nodiscard]] bool complete() const { return !server.empty() && !agentId.empty() && !secret.empty(); }

  // Written in this order, always all three.
  static constexpr auto jsonFields() {
    return std::tuple{json::field("server", &Config::server), json::field("agent_id", &Config::agentId),
                      json::field("secret", &Config::secret)};
  }
};

// The directory belongs to the agent: made for the file, removed whole on uninstall.
inline constexpr std::string_view configDirectory = "/etc/zanto";
inline constexpr std::string_view configPath = "/etc/zanto/agent.json";

// The lock that keeps to one the agents running with this configuration
// (base/file_lock.h), taken by `run` alone and held for its whole life.
// Beside the file rather than on it: enrollment replaces the file by a
// rename, and a lock on the old one would not hold a later `run` off.
inline constexpr std::string_view instanceLockPath = "/etc/zanto/agent.lock";

// Longest file loadConfig reads. A real one holds three short texts, well
// under a kilobyte; a thousand times that leaves room for any hand-written
// extra member, while whatever else is put at the path (a log, a disk image,
// a link to /dev/zero) is refused without being read whole.
inline constexpr std::size_t maxConfigBytes = 1'048'576;

// Reads (a regular file only, at most maxConfigBytes) and decodes the file. It
// refuses an identity that cannot go in the identity headers (a control
// character) as "read PATH: l'identità dell'agente contiene un carattere che
// non può stare in un'intestazione HTTP", and a record with an empty text as
// "configurazione incompleta". System and decoder errors come back unchanged.
Result<Config> loadConfig(const std::filesystem::path& path = configPath);

// What `run` works from: the file's record and its server URL, parsed once.
struct RunConfig {
  Config config;
  ServerUrl server;
};

// loadConfig, then the server URL parsed, so that a URL no request could go
// to is refused at start like any other unusable file, as "read PATH: " and
// the URL's error (see ServerUrl::parse), rather than at every check-in.
Result<RunConfig> loadRunConfig(const std::filesystem::path& path = configPath);

// Longest agent id or secret taken from a server. Each goes in a header of
// every request, and servers bound a header line (Apache at 8190 bytes,
// nginx at 8 KiB) and all headers together (Node at 16 KiB): two of 4096
// bytes with the rest of a request's headers fit every one of them.
inline constexpr std::size_t maxIdentityBytes = 4096;

// Refuses an identity a server issued that `run` could not use as it came,
// before anything is written: an empty agent id or secret, which the next
// load would refuse as incomplete ("il server non ha fornito l'identità
// dell'agente …"); one longer than maxIdentityBytes ("… supera i 4096
// byte"); one with a blank or tab at either end, which HTTP strips from a
// header, so that the server would be sent another identity than the one it
// issued ("… ha spazi all'inizio o alla fine").
Status checkIssuedIdentity(const Config& config);

// Writes the file whole, creating its missing directories with mode 0700; it
// then has mode 0600 and, when run as root, owner root, whatever it had
// before. A failed save leaves the old file as it was. What a load would
// refuse but for completeness is not written at all: a text over
// maxConfigBytes ("write PATH: file più grande di N byte") and an identity
// that cannot go in a header ("write PATH: l'identità dell'agente …"); an
// empty text is written, and the next load refuses it.
Status saveConfig(const Config& config, const std::filesystem::path& path = configPath);

}  // namespace zanto
