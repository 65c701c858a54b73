// What the end-to-end tests of the commands that write the fixed places
// share: a peer that answers enrollment with one fixed identity, the
// environment the built agent runs with in a sandbox, the list of everything
// it left there, and the configuration file's text.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_peer.h"
#include "support/sandbox.h"

namespace zanto::testing {

inline const std::string identityBody = R"({"agent_id":"a-1","secret":"s-1"})";

inline PeerReply reply(int status, std::string reason, std::string body) {
  PeerReply answer;
  answer.status = status;
  answer.reason = std::move(reason);
  answer.body = std::move(body);
  return answer;
}

// A peer that gives every request the same reply.
inline HttpPeer answering(const PeerReply& answer = reply(200, "OK", identityBody)) {
  return HttpPeer([answer](const PeerRequest&) { return answer; });
}

// The test's environment without the variables that would change where and how the agent
// connects (proxies, certificate locations), plus `extra`. A ThreadSanitizer build would wait a
// second at every exit while the transport thread still lives; the many short runs here skip it.
inline std::vector<std::string> agentEnvironment(const std::vector<std::string>& extra = {}) {
  static const std::set<std::string_view> dropped = {
      "http_proxy", "HTTP_PROXY", "https_proxy",    "HTTPS_PROXY",   "no_proxy",     "NO_PROXY",
      "all_proxy",  "ALL_PROXY",  "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR",
  };
  std::vector<std::string> environment;
  std::string tsanOptions = "TSAN_OPTIONS=";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string_view name = text.substr(0, text.find('='));
    if (name == "TSAN_OPTIONS") {
      tsanOptions = text;
    } else if (!dropped.contains(name)) {
      environment.emplace_back(text);
    }
  }
  environment.push_back(tsanOptions + ":atexit_sleep_ms=0");
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

// A shell script that runs `command` in the background until the file `stop` appears, then ends
// it with `ending` (a shell command on its process id, $pid) and waits for it: for `run`, which
// checks in until it is stopped, beside a test that watches the server.
inline std::string untilStopped(const std::string& command, const std::filesystem::path& stop,
                                const std::string& ending = "kill $pid") {
  return command + " & pid=$!; while [ ! -e " + stop.string() + " ]; do sleep 0.05; done; " + ending +
         "; wait $pid";
}

// A console's text as a terminal gets it: whole lines with no control code
// in them but the line feed that ends each, and none of the invisible
// characters that reorder a line on the screen (U+202A to U+202E, U+2066 to
// U+2069).
inline void expectOnlyPlainLines(const std::string& text) {
  const auto at = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = at(i);
    const bool c1 = byte == 0xC2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9F;
    const bool direction = byte == 0xE2 && ((at(i + 1) == 0x80 && at(i + 2) >= 0xAA && at(i + 2) <= 0xAE) ||
                                            (at(i + 1) == 0x81 && at(i + 2) >= 0xA6 && at(i + 2) <= 0xA9));
    EXPECT_FALSE((byte < 0x20 && byte != '\n') || byte == 0x7F || c1 || direction)
        << "control byte " << static_cast<int>(byte) << " at " << i << " in " << text;
  }
  EXPECT_TRUE(text.empty() || text.ends_with('\n')) << text;
}

// Whether a line of `text` begins with `words`.
inline bool hasLineStartingWith(std::string_view text, std::string_view words) {
  for (std::size_t start = 0; start <= text.size();) {
    if (text.substr(start).starts_with(words)) return true;
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
  return false;
}

// `text` with each `placeholder` in it ("{url}") replaced by `value`.
inline std::string replaced(std::string text, std::string_view placeholder, std::string_view value) {
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

// Everything the program left in the covered places, as sorted paths inside the sandbox.
inline std::vector<std::string> written(const Sandbox& box) {
  namespace fs = std::filesystem;
  std::vector<std::string> paths;
  for (const std::string_view place : Sandbox::places) {
    const fs::path top = box.upper(place);
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
      paths.push_back((fs::path(place) / entry.path().lexically_relative(top)).string());
    }
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The configuration file holding texts that need no escaping.
inline std::string configText(const std::string& server, const std::string& agentId,
                              const std::string& secret) {
  return "{\n  \"server\": \"" + server + "\",\n  \"agent_id\": \"" + agentId + "\",\n  \"secret\": \"" +
         secret + "\"\n}";
}

}  // namespace zanto::testing
