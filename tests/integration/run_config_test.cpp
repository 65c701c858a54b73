// The built program's `run` when what lies at the configuration path is no
// configuration file at all, or one naming a server no request could reach:
// it must end at once with the fatal start line, as for a missing or broken
// file, never hang on a FIFO or read /dev/zero until memory runs out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace zanto {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

const std::string agent = ZANTO_AGENT_BINARY;
const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(RunConfig, WhatIsNotASmallRegularFileEndsTheStartWithStatusOne) {
  if (!testing::Sandbox::usable()) GTEST_SKIP() << "needs root for a private mount namespace";
  const std::string document = R"({"server":"http://127.0.0.1:1","agent_id":"a","secret":"s"})";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;  // given the file's place in the sandbox
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "read /etc/zanto/agent.json: non è un file regolare"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "read /etc/zanto/agent.json: non è un file regolare"},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); },
       "read /etc/zanto/agent.json: Is a directory"},
      {"a valid document padded past the bound",
       [&](const fs::path& p) {
         std::ofstream(p, std::ios::binary) << document << std::string(1'048'576, ' ');
       },
       "read /etc/zanto/agent.json: file più grande di 1048576 byte"},
      // Found at start, not at every check-in; the password stays hidden.
      {"a server URL no request could go to",
       [](const fs::path& p) {
         std::ofstream(p, std::ios::binary)
             << R"({"server":"https://admin:s3cr3t@exa mple","agent_id":"a","secret":"s"})";
       },
       "read /etc/zanto/agent.json: URL non valido \"https://admin:xxxxx@exa mple\": [^\n]+"},
      {"a server URL with a query, where every endpoint would land",
       [](const fs::path& p) {
         std::ofstream(p, std::ios::binary)
             << R"({"server":"http://127.0.0.1:1?x=1","agent_id":"a","secret":"s"})";
       },
       "read /etc/zanto/agent.json: l'URL del server \"http://127\\.0\\.0\\.1:1\\?x=1\" non può contenere "
       "una "
       "query \\(\\?\\) o un frammento \\(#\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Sandbox box;
    box.seedDirectory("/etc/zanto", 0700);
    c.make(box.upper("/etc/zanto/agent.json"));
    const auto run = box.run({agent, "run"}, {.environment = {}, .deadline = std::chrono::seconds(20)});
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, MatchesRegex(stamp + "configurazione non trovata in /etc/zanto/agent.json: " +
                                      c.reason + " \\(esegui prima 'install'\\)\n"));
  }
}

}  // namespace
}  // namespace zanto
