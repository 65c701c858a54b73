// The built program's `run` at its start and its end, as root in a private
// mount namespace against the stand-in server: one agent per configuration,
// a start with the standard descriptors closed, and a stop by SIGTERM or
// SIGINT while log lines wait for their reader.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/unique_fd.h"
#include "integration/sandboxed_agent.h"
#include "support/dev_server.h"
#include "support/read_back.h"
#include "support/sandbox.h"

namespace zanto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::string agent = ZANTO_AGENT_BINARY;
const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Whether `condition` came true within `limit`, asked every 50 ms.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool present(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// A shell loop that waits for the file `path` to appear.
std::string awaitFile(const fs::path& path) {
  return "until [ -e " + path.string() + " ]; do sleep 0.05; done; ";
}

// The port every check-in the server has received came from: one agent keeps one connection.
std::set<std::string> checkinPeers(const testing::DevServer& server) {
  std::set<std::string> peers;
  const json checkins = json::parse(server.client("checkins").out, nullptr, false);
  if (!checkins.is_array()) return {"(unreadable)"};
  for (const json& checkin : checkins) peers.insert(checkin["peer"].get<std::string>());
  return peers;
}

class RunLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::Sandbox::usable()) GTEST_SKIP() << "needs root for a private mount namespace";
    ASSERT_EQ(server_.error(), "");
    const auto enrolled = box_.run({agent, "enroll", "--server", server_.agentUrl(), "--token", "t"});
    ASSERT_EQ(enrolled.status, 0) << enrolled.out << enrolled.err;
  }

  // Queues a script for every agent; its id.
  std::string queueScript(const std::string& body) {
    const auto queued =
        server_.client("queue", {"--all", "--kind", "script", "--shell", "sh", "--body", body});
    EXPECT_EQ(queued.status, 0) << queued.err;
    return std::string(trimSpace(queued.out));
  }

  // Runs `script` in the sandbox in the background: the agents it starts share one mount
  // namespace, and so one lock file, as the service and an administrator's `run` do.
  std::future<testing::ProgramRun> start(const std::string& script) {
    return std::async(std::launch::async, [this, script] {
      return box_.run({"/bin/sh", "-c", script}, {.environment = {}, .deadline = std::chrono::seconds(150)});
    });
  }

  fs::path file(const std::string& name) const { return box_.root() / name; }

  testing::DevServer server_{{"--interval", "15"}};
  testing::Sandbox box_;
};

// While an agent runs (and after one of its scripts has run and closed every
// descriptor it had), a second `run` ends at once, names the first and posts
// nothing; once the first has been killed, the next `run` starts at once.
TEST_F(RunLifecycle, ASecondRunIsRefusedWhileTheFirstRunsAndStartsOnceTheFirstIsKilled) {
  queueScript("echo ciao");
  auto driver = start(agent + " run 2>" + file("first.log").string() + " & first=$!; echo $first >" +
                      file("first.pid").string() + "; " + awaitFile(file("go")) + "timeout 30 " + agent +
                      " run >" + file("second.out").string() + " 2>" + file("second.log").string() +
                      "; echo $? >" + file("second.status").string() + "; kill -KILL $first; wait $first; " +
                      testing::untilStopped(agent + " run 2>" + file("third.log").string(), file("stop")));
  const auto waited =
      server_.client("wait", {"--results", "1", "--timeout", "90"}, std::chrono::seconds(100));
  ASSERT_EQ(waited.status, 0) << waited.err;
  const std::set<std::string> firstPeers = checkinPeers(server_);
  ASSERT_EQ(firstPeers.size(), 1u);

  fs::create_directories(file("go"));
  const bool refused = eventually([&] { return present(file("second.status")); });
  const std::string first(trimSpace(testing::readText(file("first.pid"))));
  EXPECT_TRUE(refused) << "the second run did not end";
  EXPECT_EQ(testing::readText(file("second.status")), "1\n");
  EXPECT_EQ(testing::readText(file("second.out")), "");
  EXPECT_THAT(
      testing::readText(file("second.log")),
      MatchesRegex(stamp + "un altro Zanto Agent è già in esecuzione con questa configurazione \\(PID " +
                   first + "\\)\n"));
  EXPECT_EQ(checkinPeers(server_), firstPeers) << "the second agent checked in";

  const bool third =
      eventually([&] { return testing::readText(file("third.log")).find("avviato") != std::string::npos; });
  EXPECT_TRUE(third) << testing::readText(file("third.log"));
  EXPECT_TRUE(eventually([&] { return checkinPeers(server_).size() == 2; }))
      << "the third agent never checked in";
  fs::create_directories(file("stop"));
  const auto run = driver.get();
  EXPECT_FALSE(run.timedOut);
  const std::string log = testing::readText(file("third.log"));
  const auto lines = splitLines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(std::string(lines[0]), MatchesRegex(stamp + "Zanto Agent 0.1.0 avviato, server .*"));
}

// The lock is the agent's alone: a script it started still running when it
// is killed holds nothing, and the next `run` starts while the script sleeps.
TEST_F(RunLifecycle, AScriptThatOutlivesItsKilledAgentDoesNotHoldTheNextRunOff) {
  const fs::path scripts = file("scripts");
  queueScript("echo $$ >>" + scripts.string() + "; exec sleep 20");
  auto driver = start(agent + " run 2>" + file("first.log").string() + " & first=$!; echo $first >" +
                      file("first.pid").string() + "; " + awaitFile(scripts) + "timeout 30 " + agent +
                      " run 2>" + file("second.log").string() + "; echo $? >" +
                      file("second.status").string() + "; kill -KILL $first; wait $first; " +
                      testing::untilStopped(agent + " run 2>" + file("third.log").string(), file("stop")) +
                      "; sleep 0.2; kill $(cat " + scripts.string() + ") 2>/dev/null; true");
  ASSERT_TRUE(eventually([&] { return present(file("second.status")); }))
      << "no script ran, or no second run ended";
  EXPECT_EQ(testing::readText(file("second.status")), "1\n") << "refused while the script ran";
  EXPECT_THAT(testing::readText(file("second.log")),
              HasSubstr("(PID " + std::string(trimSpace(testing::readText(file("first.pid")))) + ")"));

  const std::string started = testing::readText(scripts);
  const std::string sleeper(splitLines(started).at(0));
  const bool third =
      eventually([&] { return testing::readText(file("third.log")).find("avviato") != std::string::npos; });
  EXPECT_TRUE(present("/proc/" + sleeper)) << "the script ended before the third run started";
  EXPECT_TRUE(third) << testing::readText(file("third.log"));
  fs::create_directories(file("stop"));
  EXPECT_FALSE(driver.get().timedOut);
  EXPECT_THAT(testing::readText(file("third.log")), ::testing::Not(HasSubstr("un altro Zanto Agent")));
}

// A lock file that cannot be opened (a link planted there, a read-only
// /etc) costs the lock, not the agent's work: one line, and the check-ins go on.
TEST_F(RunLifecycle, WhenTheLockCannotBeHadItSaysSoAndChecksInAllTheSame) {
  const fs::path elsewhere = file("elsewhere");
  fs::create_symlink(elsewhere, box_.upper("/etc/zanto/agent.lock"));
  auto driver = start(testing::untilStopped(agent + " run 2>" + file("log").string(), file("stop")));
  const auto waited =
      server_.client("wait", {"--checkins", "1", "--timeout", "60"}, std::chrono::seconds(70));
  fs::create_directories(file("stop"));
  EXPECT_FALSE(driver.get().timedOut);
  ASSERT_EQ(waited.status, 0) << waited.err;
  const std::string log = testing::readText(file("log"));
  const auto lines = splitLines(log);
  ASSERT_GE(lines.size(), 2u) << log;
  EXPECT_THAT(std::string(lines[0]),
              MatchesRegex(stamp + "impossibile prendere il blocco dell'agent: open /etc/zanto/agent.lock: " +
                           "Too many levels of symbolic links \\(si prosegue senza\\)"));
  EXPECT_THAT(std::string(lines[1]), MatchesRegex(stamp + "Zanto Agent 0.1.0 avviato, server .*"));
  EXPECT_FALSE(present(elsewhere));
}

// Started with descriptors 0, 1 and 2 closed, the agent finds /dev/null
// there: its log never lands in the sockets or the descriptors its
// transport opens later, and it checks in and delivers as ever.
TEST_F(RunLifecycle, StartedWithItsStandardDescriptorsClosedItLogsIntoDevNull) {
  const std::string id = queueScript("echo ciao");
  auto driver = start(agent + " run 0<&- 1>&- 2>&- & pid=$!; echo $pid >" + file("pid").string() + "; " +
                      awaitFile(file("stop")) + "kill $pid; wait $pid");
  const auto waited = server_.client("wait", {"--results", "1", "--timeout", "60"}, std::chrono::seconds(70));
  const std::string pid(trimSpace(testing::readText(file("pid"))));
  std::vector<std::string> standard;
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code error;
    standard.push_back(fs::read_symlink("/proc/" + pid + "/fd/" + std::to_string(fd), error).string());
  }
  fs::create_directories(file("stop"));
  EXPECT_FALSE(driver.get().timedOut);
  ASSERT_EQ(waited.status, 0) << waited.err;
  EXPECT_EQ(standard, (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));

  const json results = json::parse(server_.client("results").out);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["id"].dump(), id);
  EXPECT_EQ(results[0]["output"], "ciao\n");
  const json checkins = json::parse(server_.client("checkins").out);
  ASSERT_FALSE(checkins.empty());
  for (const json& checkin : checkins) {
    const json body = json::parse(checkin["body"].get<std::string>(), nullptr, false);
    EXPECT_TRUE(body.is_object() && body.contains("metrics")) << checkin.dump();
  }
}

// A log reader that takes nothing until the stop (a full pipe, drained only
// after the signal): the lines already logged are written before the
// process ends, and it ends killed by that very signal, as systemd and a
// shell expect. A reader that never drains holds the end up 2 seconds at
// most.
TEST_F(RunLifecycle, AtSigtermOrSigintTheQueuedLogLinesAreWrittenAndTheSignalEndsIt) {
  struct Case {
    const char* name;
    int signal;
    bool drained;
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, true},
      {"SIGINT", SIGINT, true},
      {"SIGTERM with a reader that never reads", SIGTERM, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(++round);
    const fs::path fifo = file("log" + tag);
    const fs::path ran = file("ran" + tag);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened for reading and writing, the FIFO needs no partner, and filled
    // until a write would block: nothing the agent writes fits.
    const UniqueFd log(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(log);
    const std::string filler(4096, '\n');
    while (::write(log.get(), filler.data(), filler.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    const std::string id = queueScript("touch " + ran.string());
    auto driver =
        start("echo $$ >" + file("pid" + tag).string() + "; exec " + agent + " run 2>" + fifo.string());

    // The script runs after its command's line was logged.
    ASSERT_TRUE(eventually([&] { return present(ran); }));
    const pid_t pid = std::stoi(testing::readText(file("pid" + tag)));
    ASSERT_EQ(::kill(pid, c.signal), 0);
    std::string text;
    const auto drain = [&] {
      char buffer[65536];
      for (ssize_t n; (n = ::read(log.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    };
    while (driver.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      if (c.drained) drain();
    }
    const auto run = driver.get();
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.signal, c.signal) << "status " << run.status << ": " << run.err;
    if (!c.drained) continue;
    drain();
    std::vector<std::string> lines;
    for (const auto line : splitLines(text)) {
      if (!line.empty()) lines.emplace_back(line);
    }
    EXPECT_THAT(lines, ::testing::Contains(MatchesRegex(stamp + "Zanto Agent 0.1.0 avviato, server .*")));
    EXPECT_THAT(lines, ::testing::Contains(MatchesRegex(stamp + "comando " + id + ": script")));
  }
}

}  // namespace
}  // namespace zanto
