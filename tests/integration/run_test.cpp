// The built program's `run` as root in a private mount namespace against the
// stand-in server: the fatal start, the first check-in on the wire, a queued
// script's result and the log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "integration/sandboxed_agent.h"
#include "support/dev_server.h"
#include "support/file_setup.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace zanto {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

const std::string agent = ZANTO_AGENT_BINARY;
const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::Sandbox::usable()) GTEST_SKIP() << "needs root for a private mount namespace";
  }
};

TEST_F(RunTest, WithoutAUsableConfigurationItLogsWhyAndEndsWithStatusOne) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "open /etc/zanto/agent.json: No such file or directory"},
      {"incomplete", R"({"server":"http://127.0.0.1:1","agent_id":"a"})", "configurazione incompleta"},
      {"not JSON", "{", "json: fine inattesa del documento"},
      {"an identity no header can carry", R"({"server":"http://127.0.0.1:1","agent_id":"a","secret":"s\n"})",
       "read /etc/zanto/agent.json: l'identità dell'agente contiene un carattere che non può stare in "
       "un'intestazione HTTP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Sandbox box;
    if (c.file) box.seedFile("/etc/zanto/agent.json", *c.file, 0600);
    const auto run = box.run({agent, "run"}, {.environment = {}, .deadline = std::chrono::seconds(20)});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, MatchesRegex(stamp + "configurazione non trovata in /etc/zanto/agent.json: " +
                                      c.reason + " \\(esegui prima 'install'\\)\n"));
  }
}

TEST_F(RunTest, APasswordInTheServerUrlIsNeverLogged) {
  testing::Sandbox box;
  box.seedFile("/etc/zanto/agent.json",
               R"({"server":"http://agent:s3cr3t@127.0.0.1:1","agent_id":"a","secret":"s"})", 0600);
  const auto log = box.root() / "log";
  const auto run =
      box.run({"/bin/sh", "-c",
               agent + " run 2>" + log.string() + " & pid=$!; until grep -q checkin: " + log.string() +
                   "; do sleep 0.05; done; kill $pid"},
              {.environment = {}, .deadline = std::chrono::seconds(60)});
  ASSERT_FALSE(run.timedOut);
  const std::string text = testing::readText(log);
  const auto lines = splitLines(text);
  ASSERT_GE(lines.size(), 2u) << text;
  EXPECT_THAT(std::string(lines[0]),
              MatchesRegex(stamp + "Zanto Agent 0.1.0 avviato, server http://agent:xxxxx@127.0.0.1:1"));
  EXPECT_THAT(std::string(lines[1]),
              MatchesRegex(stamp + "checkin: http://agent:xxxxx@127.0.0.1:1/api/agent/checkin: .+"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("s3cr3t")));
}

// An agent stopped while a script ran left its file in the temporary
// directory; the next start removes it, and nothing else.
TEST_F(RunTest, AtStartItRemovesTheScriptFileAStoppedAgentLeft) {
  testing::Sandbox box;
  box.seedFile("/etc/zanto/agent.json", R"({"server":"http://127.0.0.1:1","agent_id":"a","secret":"s"})",
               0600);
  const testing::TempDir temporary;
  const auto leftover = temporary.path() / "zanto-42.sh";
  const auto another = temporary.path() / "zanto-42.sh.bak";
  for (const auto& path : {leftover, another}) {
    std::ofstream(path) << "sleep 1000\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  const auto log = box.root() / "log";
  const auto run =
      box.run({"/bin/sh", "-c",
               agent + " run 2>" + log.string() + " & pid=$!; until grep -q checkin: " + log.string() +
                   "; do sleep 0.05; done; kill $pid"},
              {.environment = std::vector<std::string>{"TMPDIR=" + temporary.path().string()},
               .deadline = std::chrono::seconds(60)});
  ASSERT_FALSE(run.timedOut);
  const std::string text = testing::readText(log);
  const auto lines = splitLines(text);
  ASSERT_GE(lines.size(), 3u) << text;
  EXPECT_THAT(std::string(lines[0]), MatchesRegex(stamp + "Zanto Agent 0.1.0 avviato, .*"));
  EXPECT_THAT(
      std::string(lines[1]),
      MatchesRegex(stamp + "rimosso lo script rimasto da un'esecuzione interrotta: " + leftover.string()));
  EXPECT_THAT(std::string(lines[2]), MatchesRegex(stamp + "checkin: .+"));
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(std::filesystem::exists(another));
}

TEST_F(RunTest, ChecksInWithTheInventoryAndDeliversAQueuedScript) {
  testing::DevServer server({"--interval", "15"});
  ASSERT_EQ(server.error(), "");
  testing::Sandbox box;
  const auto enrolled = box.run({agent, "enroll", "--server", server.agentUrl(), "--token", "t"});
  ASSERT_EQ(enrolled.status, 0) << enrolled.out << enrolled.err;
  const auto queued =
      server.client("queue", {"--all", "--kind", "script", "--shell", "sh", "--body", "echo ciao"});
  ASSERT_EQ(queued.status, 0) << queued.err;
  const std::string id(trimSpace(queued.out));

  // The agent runs until the test has seen its result, then the shell stops it.
  const auto stop = box.root() / "stop";
  std::thread running([&] {
    const auto run = box.run({"/bin/sh", "-c", testing::untilStopped(agent + " run", stop)},
                             {.environment = {}, .deadline = std::chrono::seconds(120)});
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.out, "");
    const auto lines = splitLines(run.err);
    ASSERT_GE(lines.size(), 3u) << run.err;
    EXPECT_THAT(std::string(lines[0]),
                MatchesRegex(stamp + "Zanto Agent 0.1.0 avviato, server " + server.agentUrl()));
    EXPECT_THAT(std::string(lines[1]), MatchesRegex(stamp + "comando " + id + ": script"));
  });
  const auto waited = server.client("wait", {"--results", "1", "--timeout", "90"});
  std::filesystem::create_directories(stop);
  running.join();
  ASSERT_EQ(waited.status, 0) << waited.err;

  const json results = json::parse(server.client("results").out);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["id"].dump(), id);
  EXPECT_EQ(results[0]["exit_code"], 0);
  EXPECT_EQ(results[0]["output"], "ciao\n");
  EXPECT_FALSE(results[0].contains("patches"));

  const json checkins = json::parse(server.client("checkins").out);
  ASSERT_GE(checkins.size(), 1u);
  const auto headers = checkins[0]["headers"].get<std::vector<std::string>>();
  const json config = json::parse(testing::readText(box.upper("/etc/zanto/agent.json")));
  EXPECT_THAT(headers, Contains("Content-Type: application/json"));
  EXPECT_THAT(headers, Contains("User-Agent: ZantoAgent/0.1.0"));
  EXPECT_THAT(headers, Contains("X-Agent-Id: " + config["agent_id"].get<std::string>()));
  EXPECT_THAT(headers, Contains("X-Agent-Secret: " + config["secret"].get<std::string>()));
  const json body = json::parse(checkins[0]["body"].get<std::string>());
  std::vector<std::string> keys, metrics, inventory;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  for (const auto& [key, value] : body["metrics"].items()) metrics.push_back(key);
  for (const auto& [key, value] : body["inventory"].items()) inventory.push_back(key);
  EXPECT_THAT(keys, ElementsAre("inventory", "metrics"));
  EXPECT_THAT(metrics, ElementsAre("cpu", "disk", "ram"));
  EXPECT_THAT(inventory,
              ElementsAre("agent_version", "arch", "cpu_cores", "cpu_model", "device_type", "disks", "distro",
                          "hostname", "ip_local", "last_user", "mac", "manufacturer", "model", "os",
                          "os_version", "ram_total", "serial", "services", "software", "uptime_s"));
}

// The stand-in server keeps an idle connection past the check-in interval,
// and the agent keeps its own: two check-ins 15 seconds apart come over one
// TLS connection, from one port.
TEST_F(RunTest, ChecksInOverHttpsOnOneKeptConnection) {
  testing::TempDir scratch;
  const testing::TestPki pki(scratch.path());
  const auto issued = pki.issue("local", {"IP:127.0.0.1"});
  testing::DevServer server(
      {"--cert", issued.certificate.string(), "--key", issued.key.string(), "--interval", "15"});
  ASSERT_EQ(server.error(), "");
  const testing::RunOptions trusting{
      .environment = testing::environmentWith({"SSL_CERT_FILE=" + pki.caCertificate().string()}),
      .deadline = std::chrono::seconds(120)};
  testing::Sandbox box;
  const auto enrolled = box.run({agent, "enroll", "--server", server.agentUrl(), "--token", "t"}, trusting);
  ASSERT_EQ(enrolled.status, 0) << enrolled.out << enrolled.err;

  const auto stop = box.root() / "stop";
  std::thread running([&] {
    const auto run = box.run({"/bin/sh", "-c", testing::untilStopped(agent + " run", stop)}, trusting);
    EXPECT_FALSE(run.timedOut);
    EXPECT_THAT(run.err, ::testing::Not(::testing::HasSubstr("checkin:"))) << "a check-in failed";
  });
  json checkins = json::array();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (checkins.size() < 2 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    checkins = json::parse(server.client("checkins").out, nullptr, false);
    if (!checkins.is_array()) checkins = json::array();
  }
  std::filesystem::create_directories(stop);
  running.join();
  ASSERT_GE(checkins.size(), 2u);
  EXPECT_THAT(checkins[0]["peer"].get<std::string>(), MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
  EXPECT_EQ(checkins[1]["peer"], checkins[0]["peer"]) << "the second check-in came over a new connection";
  EXPECT_GE(checkins[1]["ms"].get<std::int64_t>() - checkins[0]["ms"].get<std::int64_t>(), 15'000);
}

// Whoever reads the log may go away (a pipe into a pager or `head` that
// ended): that costs the log lines, never the agent or a command's result.
// The script also shows that the programs the agent starts get SIGPIPE, and
// every other signal, at its default action, whatever the agent ignores.
TEST_F(RunTest, OutlivesALogReaderThatHasGone) {
  testing::DevServer server({"--interval", "15"});
  ASSERT_EQ(server.error(), "");
  testing::Sandbox box;
  const auto enrolled = box.run({agent, "enroll", "--server", server.agentUrl(), "--token", "t"});
  ASSERT_EQ(enrolled.status, 0) << enrolled.out << enrolled.err;
  const auto queued = server.client("queue", {"--all", "--kind", "script", "--shell", "sh", "--body",
                                              "exec grep '^SigIgn:' /proc/self/status"});
  ASSERT_EQ(queued.status, 0) << queued.err;

  // A FIFO opened for reading and writing at once needs no partner; once
  // that descriptor is closed, descriptor 4 is a pipe's write end whose
  // reader has gone, and every write to it fails. The status the agent ends
  // with goes to a file: 143 is the test's own SIGTERM, 141 SIGPIPE.
  const auto stop = box.root() / "stop";
  const auto fifo = box.root() / "log.fifo";
  const auto status = box.root() / "status";
  std::thread running([&] {
    const auto run =
        box.run({"/bin/sh", "-c",
                 "mkfifo " + fifo.string() + " && exec 3<>" + fifo.string() + " 4>" + fifo.string() +
                     " && exec 3<&- && { " + agent + " run 2>&4 4>&- & pid=$!; exec 4>&-; while [ ! -e " +
                     stop.string() +
                     " ] && kill -0 $pid 2>/dev/null; do sleep 0.05; done; kill $pid; wait $pid; echo $? >" +
                     status.string() + "; }"},
                {.environment = {}, .deadline = std::chrono::seconds(120)});
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.out, "");
  });
  const auto waited = server.client("wait", {"--results", "1", "--timeout", "60"});
  std::filesystem::create_directories(stop);
  running.join();
  EXPECT_EQ(testing::readText(status), "143\n") << "the agent ran until it was stopped";
  ASSERT_EQ(waited.status, 0) << waited.err;

  const json results = json::parse(server.client("results").out);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["id"].dump(), std::string(trimSpace(queued.out)));
  EXPECT_EQ(results[0]["exit_code"], 0);
  EXPECT_EQ(results[0]["output"], "SigIgn:\t0000000000000000\n");
}

// A log reader that stops reading (a journal that hangs) holds up no
// command: every command logs a line, and these lines together are far more
// than the pipe holds, yet every result is delivered while nobody reads.
TEST_F(RunTest, DeliversEveryResultWhileTheLogReaderIsStuck) {
  constexpr int commands = 150;
  testing::DevServer server({"--interval", "15"});
  ASSERT_EQ(server.error(), "");
  testing::Sandbox box;
  const auto enrolled = box.run({agent, "enroll", "--server", server.agentUrl(), "--token", "t"});
  ASSERT_EQ(enrolled.status, 0) << enrolled.out << enrolled.err;
  // A kind of 1500 letters: each command's line takes 1.5 kB, some 230 kB in all.
  const std::string request = json{{"all", true}, {"kind", std::string(1500, 'k')}}.dump();
  for (int queued = 0; queued < commands; ++queued) {
    const auto reply = server.adminPost("/api/queue", request);
    ASSERT_TRUE(reply) << reply.error().message;
  }

  // A FIFO opened for reading and writing at once and never read: the
  // agent's standard error fills and stays full.
  const auto stop = box.root() / "stop";
  const auto fifo = box.root() / "log.fifo";
  std::thread running([&] {
    const auto run = box.run({"/bin/sh", "-c",
                              "mkfifo " + fifo.string() + " && exec 3<>" + fifo.string() + " && " +
                                  testing::untilStopped(agent + " run 2>&3 3>&-", stop)},
                             {.environment = {}, .deadline = std::chrono::seconds(120)});
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.out, "");
  });
  const auto waited = server.client("wait", {"--results", std::to_string(commands), "--timeout", "60"},
                                    std::chrono::seconds(70));
  std::filesystem::create_directories(stop);
  running.join();
  ASSERT_EQ(waited.status, 0) << waited.err;

  const json results = json::parse(server.client("results").out);
  ASSERT_EQ(results.size(), static_cast<std::size_t>(commands));
  for (const json& result : results) {
    EXPECT_EQ(result["output"], "Comando non supportato");
    EXPECT_EQ(result["exit_code"], 1);
  }
}

// A service starts with a soft limit of 1024 descriptors and a hard one of
// 524288, and a reply may list more long commands than the soft limit has
// room for: none waits behind another (a reboot listed after a thousand
// half-minute scripts reports long before them), every one runs and reports
// once, and every program the agent starts sees the soft limit it was given.
TEST_F(RunTest, AThousandLongCommandsAndThenARebootInOneReplyAllRunAtOnceUnderTheLimitsOfAService) {
  constexpr int scripts = 1000;
  // Raising a hard limit needs CAP_SYS_RESOURCE, which a container may lack:
  // any hard limit with room for the commands does.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 524288) {
    rlimit raised{limit.rlim_cur, 524288};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max < 8 * scripts) {
      GTEST_SKIP() << "a hard descriptor limit of " << limit.rlim_max << " leaves no room for the commands";
    }
  }
  testing::DevServer server({"--interval", "15", "--history", "5000"});
  ASSERT_EQ(server.error(), "");
  testing::Sandbox box;
  const auto enrolled = box.run({agent, "enroll", "--server", server.agentUrl(), "--token", "t"});
  ASSERT_EQ(enrolled.status, 0) << enrolled.out << enrolled.err;
  const std::string script =
      json{{"all", true}, {"kind", "script"}, {"shell", "sh"}, {"body", "ulimit -n; sleep 30"}}.dump();
  for (int queued = 0; queued < scripts; ++queued) {
    const auto reply = server.adminPost("/api/queue", script);
    ASSERT_TRUE(reply) << reply.error().message;
  }
  const auto reboot = server.adminPost("/api/queue", json{{"all", true}, {"kind", "reboot"}}.dump());
  ASSERT_TRUE(reboot) << reboot.error().message;
  const json rebootId = json::parse(reboot.value())["ids"].at(0);

  // The stand-in shutdown tells the limit it was given.
  const auto tools = box.root() / "tools";
  std::filesystem::create_directories(tools);
  testing::writeFile(tools / "shutdown", "#!/bin/sh\nulimit -n\n", 0755);
  const auto stop = box.root() / "stop";
  std::thread running([&] {
    const auto run = box.run(
        {"/bin/sh", "-c",
         testing::untilStopped(
             "ulimit -Sn 1024 && PATH=" + tools.string() + ":$PATH " + agent + " run 2>/dev/null", stop)},
        {.environment = {}, .deadline = std::chrono::seconds(400)});
    EXPECT_FALSE(run.timedOut);
  });
  const auto waited = server.client("wait", {"--results", std::to_string(scripts + 1), "--timeout", "300"},
                                    std::chrono::seconds(310));
  std::filesystem::create_directories(stop);
  running.join();
  ASSERT_EQ(waited.status, 0) << waited.err;

  const json results = json::parse(server.client("results").out);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results[0]["id"], rebootId) << "the reboot waited behind the scripts";
  EXPECT_EQ(results[0]["output"], "1024\n");
  std::map<std::int64_t, int> delivered;
  std::vector<std::string> failed;
  for (const json& result : results) {
    ++delivered[result["id"].get<std::int64_t>()];
    if (result["id"] != rebootId && (result["exit_code"] != 0 || result["output"] != "1024\n")) {
      failed.push_back(result.dump());
    }
  }
  EXPECT_EQ(delivered.size(), static_cast<std::size_t>(scripts + 1));
  for (const auto& [id, times] : delivered) EXPECT_EQ(times, 1) << "command " << id;
  failed.resize(std::min<std::size_t>(failed.size(), 5));
  EXPECT_THAT(failed, ::testing::IsEmpty()) << "and maybe more";
}

}  // namespace
}  // namespace zanto
