// The agent as a real systemd runs it: each test boots a systemd of its own
// (support/systemd_instance.h), installs the built agent in it against the
// stand-in server on the machine's loopback, and looks at what the manager,
// the server and the instance's files then say. Needs root and a systemd
// that can boot here; a test that cannot have one says why and is skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "support/dev_server.h"
#include "support/read_back.h"
#include "support/systemd_instance.h"

namespace zanto::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string agent = ZANTO_AGENT_BINARY;
const std::string installed = "Zanto Agent installato e avviato.\n";
// What the agent reports for a command that was running when it stopped.
const std::string interrupted = "Esecuzione interrotta: l'agent si è fermato mentre il comando era in corso";

// Polls `done` until it holds or `limit` has passed; whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = SystemdInstance::unavailableReason()) GTEST_SKIP() << *why;
    // Check-ins come at the agent's shortest interval, so a test waits for the next one 15 s at most.
    server.emplace(std::vector<std::string>{"--interval", "15"});
    ASSERT_TRUE(server->started()) << server->error();
    box.emplace();
    ASSERT_TRUE(box->started()) << box->error();
  }

  // Runs `argv` inside the instance; a ThreadSanitizer build of the agent needs the test's options.
  ProgramRun inside(const std::vector<std::string>& argv) const {
    std::vector<std::string> environment = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    return box->exec(argv, {.environment = environment, .deadline = 90s});
  }

  // One systemd property of the agent's unit (or `unit`), as systemctl shows it.
  std::string property(const std::string& name, const std::string& unit = "zanto-agent") const {
    return std::string(trimSpace(inside({"systemctl", "show", "-p", name, "--value", unit}).out));
  }

  ProgramRun install() const {
    return inside({agent, "install", "--server", server->agentUrl(), "--token", "t"});
  }

  // The identity the agent was installed with.
  std::string agentId() const {
    return json::parse(readText(box->hostPath("/etc/zanto/agent.json")))["agent_id"].get<std::string>();
  }

  std::size_t checkins(const std::string& id) const {
    return json::parse(server->client("checkins", {"--agent", id}).out).size();
  }

  // The results the server received for command `command` of agent `id`, refused ones included.
  std::vector<json> resultsOf(const std::string& id, const std::string& command) const {
    std::vector<json> found;
    for (const json& result : json::parse(server->client("results", {"--agent", id}).out)) {
      if (result["id"].dump() == command) found.push_back(result);
    }
    return found;
  }

  // Queues a script for agent `id` whose every run first leaves a line in the instance's
  // runsFile, then does `rest`; gives the command's identifier.
  std::string queueCountedScript(const std::string& id, const std::string& rest) const {
    const auto run = server->client("queue", {"--agent", id, "--kind", "script", "--shell", "sh", "--body",
                                              "echo run >> " + runsFile + "; " + rest});
    EXPECT_EQ(run.status, 0) << run.err;
    return std::string(trimSpace(run.out));
  }
  std::size_t runs() const {
    const std::string text = readText(box->hostPath(runsFile));
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // Waits until the agent has checked in twice more: the reply to the first has then been acted on.
  void twoMoreCheckins(const std::string& id) const {
    const std::size_t seen = checkins(id);
    EXPECT_TRUE(eventually([&] { return checkins(id) >= seen + 2; }, 60s)) << "the agent stopped checking in";
  }

  // Installs the agent and has it run a script that ends with `ending`, which stops the agent
  // and, systemd having restarted it `restarts` times, the next one reports the run cut short.
  void runsOnceAndIsReportedCutShort(const std::string& ending, const std::string& restarts) const {
    ASSERT_EQ(install().status, 0);
    const std::string id = agentId();
    const std::string command = queueCountedScript(id, ending);
    // Restarted, the agent checks in at once and is given the script.
    ASSERT_EQ(inside({"systemctl", "restart", "zanto-agent"}).status, 0);

    ASSERT_TRUE(eventually([&] { return !resultsOf(id, command).empty(); }, 60s))
        << "no result; the script ran " << runs() << " times";
    EXPECT_EQ(property("NRestarts"), restarts);
    twoMoreCheckins(id);
    EXPECT_EQ(runs(), 1u);
    const auto results = resultsOf(id, command);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["exit_code"], -1);
    EXPECT_EQ(results[0]["output"], interrupted);
    EXPECT_EQ(results[0]["status"], 200);
    EXPECT_EQ(property("ActiveState"), "active");
  }

  static inline const std::string runsFile = "/tmp/zanto-runs";
  std::optional<DevServer> server;
  std::optional<SystemdInstance> box;
};

TEST_F(ServiceTest, InstallLeavesARunningServiceThatChecksInAndComesBackAfterItDies) {
  const auto run = install();
  ASSERT_EQ(run.out, installed) << run.err;
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(property("UnitFileState"), "enabled");
  EXPECT_EQ(property("ActiveState"), "active");
  EXPECT_EQ(property("FragmentPath"), "/etc/systemd/system/zanto-agent.service");
  EXPECT_EQ(inside({"readlink", "/etc/systemd/system/multi-user.target.wants/zanto-agent.service"}).out,
            "/etc/systemd/system/zanto-agent.service\n");
  // The main process runs the installed program. Under user-mode emulation
  // (the armhf run) the kernel's program is the emulator, and the installed
  // program is the file it was given to run.
  const std::string mainProcess = "/proc/" + property("MainPID");
  const std::string program = inside({"readlink", mainProcess + "/exe"}).out;
  if (program.find("/qemu-") == std::string::npos) {
    EXPECT_EQ(program, "/usr/local/bin/zanto-agent\n");
  } else {
    std::string commandLine = inside({"cat", mainProcess + "/cmdline"}).out;
    std::replace(commandLine.begin(), commandLine.end(), '\0', '\n');
    EXPECT_THAT(splitLines(commandLine), Contains("/usr/local/bin/zanto-agent")) << program;
  }

  const std::string id = agentId();
  ASSERT_TRUE(eventually([&] { return checkins(id) >= 1; }, 30s)) << "the service never checked in";
  const json first = json::parse(server->client("checkins", {"--agent", id}).out).at(0);
  EXPECT_THAT(first["headers"], Contains("X-Agent-Id: " + id));

  // Killed, it waits out RestartSec=10 in "auto-restart", then runs again and checks in anew.
  const std::string killed = property("MainPID");
  ASSERT_NE(killed, "0");
  const std::size_t before = checkins(id);
  ASSERT_EQ(inside({"kill", "-KILL", killed}).status, 0);
  ASSERT_TRUE(eventually([&] { return property("SubState") == "auto-restart"; }, 5s)) << property("SubState");
  ASSERT_TRUE(
      eventually([&] { return property("ActiveState") == "active" && property("MainPID") != "0"; }, 30s))
      << "not started again: " << property("ActiveState") << "/" << property("SubState");
  const std::string restarted = property("MainPID");
  EXPECT_NE(restarted, killed);
  EXPECT_EQ(property("NRestarts"), "1");
  EXPECT_TRUE(eventually([&] { return checkins(id) > before; }, 30s)) << "no check-in after the restart";

  // A second installation, from another path, while the service runs: it enrolls anew and
  // replaces the program under the running process; the service is not restarted and goes on
  // checking in with the identity it started with.
  const auto again = install();
  ASSERT_EQ(again.out, installed) << again.err;
  EXPECT_NE(agentId(), id);
  EXPECT_EQ(property("MainPID"), restarted);
  EXPECT_EQ(readText(box->hostPath("/usr/local/bin/zanto-agent")), readText(agent));
  const std::size_t afterSecond = checkins(id);
  EXPECT_TRUE(eventually([&] { return checkins(id) > afterSecond; }, 40s))
      << "the service stopped checking in";
  EXPECT_EQ(property("ActiveState"), "active");
}

TEST_F(ServiceTest, ServiceCommandsGiveSystemdsOwnTextAndExitCode) {
  // A unit of the test's own to restart, running before the agent is asked to.
  {
    std::ofstream unit(box->hostPath("/etc/systemd/system/zanto-probe.service"));
    unit << "[Unit]\nDescription=Probe\n\n[Service]\nExecStart=/bin/sleep infinity\n";
  }
  ASSERT_EQ(inside({"systemctl", "daemon-reload"}).status, 0);
  ASSERT_EQ(inside({"systemctl", "start", "zanto-probe"}).status, 0);
  const std::string probe = property("MainPID", "zanto-probe");

  ASSERT_EQ(install().status, 0);
  const std::string id = agentId();
  struct Queued {
    std::string body;
    std::string id;
  };
  std::vector<Queued> queued = {{R"({"Action":"status","Name":"systemd-journald"})", ""},
                                {R"({"Action":"restart","Name":"zanto-probe"})", ""},
                                {R"({"Action":"status","Name":"zanto-nothing"})", ""}};
  for (Queued& command : queued) {
    const auto run = server->client("queue", {"--agent", id, "--kind", "service", "--body", command.body});
    ASSERT_EQ(run.status, 0) << run.err;
    command.id = std::string(trimSpace(run.out));
  }
  // A restarted service checks in at once and gets the queue, instead of at its next interval.
  ASSERT_EQ(inside({"systemctl", "restart", "zanto-agent"}).status, 0);
  const auto waited = server->client("wait", {"--results", "3", "--timeout", "60"});
  ASSERT_EQ(waited.status, 0) << waited.err;

  std::map<std::string, json> results;
  for (const json& result : json::parse(server->client("results", {"--agent", id}).out)) {
    results[result["id"].dump()] = result;
  }
  ASSERT_EQ(results.size(), 3u);

  // What systemctl itself says of the journal, with the state after it.
  const json& status = results[queued[0].id];
  EXPECT_EQ(status["exit_code"], inside({"systemctl", "status", "systemd-journald"}).status);
  EXPECT_EQ(status["exit_code"], 0);
  EXPECT_THAT(status["output"].get<std::string>(),
              StartsWith("● systemd-journald.service - Journal Service"));
  EXPECT_THAT(status["output"].get<std::string>(), EndsWith("\nStato: active"));

  const json& restart = results[queued[1].id];
  EXPECT_EQ(restart["exit_code"], 0);
  EXPECT_EQ(restart["output"], "Stato: active");
  EXPECT_NE(property("MainPID", "zanto-probe"), probe) << "the probe was not restarted";
  EXPECT_EQ(property("ActiveState", "zanto-probe"), "active");

  // A unit that does not exist: systemctl's own words and its exit code for "no such unit".
  const json& missing = results[queued[2].id];
  EXPECT_EQ(missing["exit_code"], 4);
  EXPECT_EQ(missing["output"], "Unit zanto-nothing.service could not be found.\n\nStato: inactive");
}

TEST_F(ServiceTest, UninstallLeavesNothingOfTheAgentBehind) {
  ASSERT_EQ(install().status, 0);
  ASSERT_EQ(property("ActiveState"), "active");
  const std::string pid = property("MainPID");
  ASSERT_TRUE(eventually([&] { return fs::exists(box->hostPath("/var/lib/zanto-agent")); }, 30s))
      << "the service made no state directory";

  const auto run = inside({agent, "uninstall"});
  EXPECT_EQ(run.out, "Zanto Agent rimosso.\n") << run.err;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(property("LoadState"), "not-found");
  EXPECT_EQ(property("ActiveState"), "inactive");
  for (const char* path : {"/etc/systemd/system/zanto-agent.service",
                           "/etc/systemd/system/multi-user.target.wants/zanto-agent.service",
                           "/usr/local/bin/zanto-agent", "/etc/zanto", "/var/lib/zanto-agent"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(box->hostPath(path)))) << path;
  }
  // Nothing inside runs the installed program any more, the old main process included.
  EXPECT_FALSE(fs::exists(box->hostPath("/proc/" + pid)));
  for (const auto& entry : fs::directory_iterator(box->hostPath("/proc"))) {
    std::error_code error;
    const fs::path program = fs::read_symlink(entry.path() / "exe", error);
    EXPECT_THAT(program.string(), ::testing::Not(HasSubstr("zanto-agent"))) << entry.path();
  }
}

TEST_F(ServiceTest, InventoryListsTheInstancesRealServicesAndTarget) {
  const auto run = inside({agent, "inventory"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto split = run.out.rfind("\nmetriche: ");
  ASSERT_NE(split, std::string::npos) << run.out;
  const json inventory = json::parse(run.out.substr(0, split));

  EXPECT_EQ(inventory["device_type"], "Server");  // the instance boots to multi-user.target
  ASSERT_TRUE(inventory["services"].is_array()) << inventory["services"];
  std::map<std::string, json> services;
  for (const json& service : inventory["services"]) services[service["name"].get<std::string>()] = service;

  // Exactly the units systemd lists, each with its own load state and whether it runs: nothing
  // made of an error text, nothing left out.
  const auto listing =
      inside({"systemctl", "list-units", "--type=service", "--all", "--no-legend", "--plain", "--no-pager"});
  ASSERT_EQ(listing.status, 0) << listing.err;
  std::map<std::string, std::vector<std::string>> units;
  for (const auto line : splitLines(listing.out)) {
    const auto columns = fields(line);
    if (columns.size() < 4) continue;
    std::string name(columns[0]);
    ASSERT_TRUE(name.ends_with(".service")) << line;
    name.resize(name.size() - std::string_view(".service").size());
    units[name] = {std::string(columns[1]), std::string(columns[3])};
  }
  ASSERT_GT(units.size(), 5u) << listing.out;
  ASSERT_EQ(services.size(), units.size()) << inventory["services"] << "\n" << listing.out;
  for (const auto& [name, columns] : units) {
    ASSERT_TRUE(services.contains(name)) << name;
    EXPECT_EQ(services[name]["start"], columns[0]) << name;
    EXPECT_EQ(services[name]["status"], columns[1] == "running" ? "In esecuzione" : "Fermo") << name;
  }
  EXPECT_EQ(services["systemd-journald"], json({{"display", "Journal Service"},
                                                {"name", "systemd-journald"},
                                                {"start", "loaded"},
                                                {"status", "In esecuzione"}}));
}

// The commonest maintenance script restarts the agent itself, which ends the script with it. The
// agent that comes back does not run the command again: it reports that the run was cut short.
TEST_F(ServiceTest, AScriptThatRestartsTheAgentRunsOnceAndItsInterruptedResultArrivesOnce) {
  runsOnceAndIsReportedCutShort("systemctl restart zanto-agent", "0");
}

// A script that kills the agent: systemd brings it back 10 s later, and that agent reports the
// run as cut short instead of running it again (and again, for ever).
TEST_F(ServiceTest, AScriptThatKillsTheAgentRunsOnceAndItsInterruptedResultArrivesOnce) {
  runsOnceAndIsReportedCutShort("kill -KILL $PPID", "1");
}

// A result the server refused until the agent was restarted is delivered by the next agent, the
// same as it was, and the command is not run a second time.
TEST_F(ServiceTest, AResultNotDeliveredBeforeARestartIsDeliveredAfterItWithoutASecondRun) {
  ASSERT_EQ(install().status, 0);
  const std::string id = agentId();
  ASSERT_EQ(server->client("set", {"--endpoint", "result", "--status", "503", "--count", "0"}).status, 0);
  const std::string command = queueCountedScript(id, "echo fatto");
  ASSERT_EQ(inside({"systemctl", "restart", "zanto-agent"}).status, 0);
  ASSERT_TRUE(eventually([&] { return !resultsOf(id, command).empty(); }, 60s)) << "the script never ran";

  // Restarted while it waits to try again; the server goes on refusing until the new agent has
  // checked in, and has been asked to run the command again.
  ASSERT_EQ(inside({"systemctl", "restart", "zanto-agent"}).status, 0);
  const std::size_t before = checkins(id);
  ASSERT_TRUE(eventually([&] { return checkins(id) > before; }, 30s)) << "no check-in after the restart";
  ASSERT_EQ(server->client("clear").status, 0);

  ASSERT_TRUE(eventually([&] { return resultsOf(id, command).back()["status"] == 200; }, 60s))
      << "the stored result was never delivered";
  twoMoreCheckins(id);
  EXPECT_EQ(runs(), 1u);
  const auto results = resultsOf(id, command);
  for (const json& result : results) {
    EXPECT_EQ(result["output"], "fatto\n");
    EXPECT_EQ(result["exit_code"], 0);
  }
  EXPECT_EQ(results.back()["status"], 200);
  EXPECT_EQ(std::count_if(results.begin(), results.end(), [](const json& r) { return r["status"] == 200; }),
            1);
}

}  // namespace
}  // namespace zanto::testing
