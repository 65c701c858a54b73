// The check-in loop in-process against the stand-in server: every cycle is a
// real exchange, while collecting, executing and pausing are the test's own,
// so many cycles take milliseconds and every pause asked for is seen.
#include "agent/checkin_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/server_records.h"
#include "commands/dispatcher.h"
#include "server/post_json.h"
#include "support/dev_server.h"
#include "support/file_setup.h"
#include "support/log_capture.h"
#include "support/read_back.h"
#include "support/temp_dir.h"

namespace zanto {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Holds the tasks of chosen commands until the test lets them go.
class Gate {
 public:
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

class CheckinLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server_.error(), "");
    const std::map<std::string, std::string> request = {{"hostname", "h"}, {"os", "linux"}, {"token", "t"}};
    EnrollReply reply;
    ASSERT_TRUE(postJSON(server_.agentUrl() + "/api/agent/enroll", nullptr, request, reply));
    config_ = Config{server_.agentUrl(), reply.agentId, reply.secret};
  }

  // The record as `run` would have loaded it, its URL parsed.
  [[nodiscard]] RunConfig runConfig() const { return {config_, ServerUrl::parse(config_.server).value()}; }

  LoopHooks hooks() {
    return LoopHooks{
        .collectMetrics = [] { return Metrics{.cpu = 20, .ram = 73.7, .disk = 0.5}; },
        .collectInventory =
            [] {
              Inventory inventory;
              inventory.hostname = "fixture";
              return inventory;
            },
        .execute =
            [this](const Command& command) {
              {
                const std::lock_guard lock(mutex_);
                executed_.push_back(command.kind + ":" + std::to_string(command.id));
                executedChanged_.notify_all();
              }
              if (command.kind == "held") gate_.pass();
              return CommandResult{.id = command.id, .output = "fatto", .exitCode = 0, .patches = {}};
            },
        .pause =
            [this](std::chrono::nanoseconds pause) {
              const std::lock_guard lock(mutex_);
              taskPauses_.push_back(pause);
            },
    };
  }

  // Shapes the next check-in reply.
  void nextReply(const std::vector<std::string>& rule) {
    std::vector<std::string> arguments = {"--endpoint", "checkin"};
    arguments.insert(arguments.end(), rule.begin(), rule.end());
    const auto run = server_.client("set", arguments);
    ASSERT_EQ(run.status, 0) << run.err;
  }
  void nextBody(const std::string& body) { nextReply({"--body", body}); }

  // Five check-ins: a first one, one listing a command of kind `first`, one
  // after it has run, and the same for `second`.
  void runTwoCommands(const LoopHooks& hooks, const std::string& first, const std::string& second) {
    CheckinLoop loop(runConfig(), hooks);
    loop.cycle();
    for (const auto& [id, kind] : {std::pair{1, first}, std::pair{2, second}}) {
      nextBody(R"({"commands":[{"id":)" + std::to_string(id) + R"(,"kind":")" + kind + R"("}]})");
      loop.cycle();
      loop.waitForTasks();
      loop.cycle();
    }
  }

  json admin(const std::string& command) {
    const auto run = server_.client(command, {"--agent", config_.agentId});
    EXPECT_EQ(run.status, 0) << run.err;
    return json::parse(run.out);
  }

  // The top-level keys of every check-in body the server received, in order.
  std::vector<std::vector<std::string>> checkinKeys() {
    std::vector<std::vector<std::string>> keys;
    for (const json& checkin : admin("checkins")) {
      std::vector<std::string> names;
      const json body = json::parse(checkin["body"].get<std::string>());
      for (const auto& [name, value] : body.items()) names.push_back(name);
      keys.push_back(names);
    }
    return keys;
  }

  std::vector<std::string> executed() {
    const std::lock_guard lock(mutex_);
    return executed_;
  }

  // Waits until `count` commands have begun executing.
  void waitForExecuted(std::size_t count) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(executedChanged_.wait_for(lock, seconds(30), [&] { return executed_.size() >= count; }))
        << executed_.size() << " of " << count << " commands began";
  }

  // The ledger's entry for command `id`, as JSON; null when there is none.
  json entry(std::int32_t id) const {
    const std::string text = testing::readText(ledgerDirectory_.path() / (std::to_string(id) + ".json"));
    return text.empty() ? json() : json::parse(text);
  }
  void seedEntry(std::int32_t id, const std::string& text) const {
    testing::writeFile(ledgerDirectory_.path() / (std::to_string(id) + ".json"), text, 0600);
  }
  // The results the server accepted, by command id.
  std::map<int, json> accepted() {
    std::map<int, json> found;
    for (const json& result : admin("results")) {
      if (result["status"] == 200) found[result["id"].get<int>()] = result;
    }
    return found;
  }
  void refuseResults() {
    ASSERT_EQ(server_.client("set", {"--endpoint", "result", "--status", "503", "--count", "0"}).status, 0);
  }

  testing::DevServer server_;
  Config config_;
  testing::TempDir ledgerDirectory_;
  Gate gate_;
  std::mutex mutex_;
  std::condition_variable executedChanged_;
  std::vector<std::string> executed_;
  std::vector<std::chrono::nanoseconds> taskPauses_;
};

TEST_F(CheckinLoopTest, FirstCheckinCarriesTheInventoryAndTheIdentity) {
  CheckinLoop loop(runConfig(), hooks());
  EXPECT_EQ(loop.cycle(), seconds(60));
  EXPECT_EQ(loop.cycle(), seconds(60));

  const json checkins = admin("checkins");
  ASSERT_EQ(checkins.size(), 2u);
  const json first = json::parse(checkins[0]["body"].get<std::string>());
  EXPECT_EQ(first["inventory"]["hostname"], "fixture");
  EXPECT_THAT(checkins[0]["body"].get<std::string>(),
              ::testing::StartsWith(R"({"inventory":{"agent_version")"));
  EXPECT_THAT(checkins[0]["body"].get<std::string>(),
              ::testing::EndsWith(R"(,"metrics":{"cpu":20,"disk":0.5,"ram":73.7}})"));
  const auto headers = checkins[0]["headers"].get<std::vector<std::string>>();
  EXPECT_THAT(headers, ::testing::Contains("X-Agent-Id: " + config_.agentId));
  EXPECT_THAT(headers, ::testing::Contains("X-Agent-Secret: " + config_.secret));
  EXPECT_THAT(checkinKeys(), ElementsAre(ElementsAre("inventory", "metrics"), ElementsAre("metrics")));
}

// The whole compact body: an inventory of nothing but defaults shows every
// key, its null lists, and "inventory" left out once none is due.
TEST_F(CheckinLoopTest, TheCheckinBodyIsCompactAndCarriesTheInventoryOnlyWhenDue) {
  CheckinLoop loop(runConfig(), hooks());
  loop.cycle();
  loop.cycle();

  const json checkins = admin("checkins");
  ASSERT_EQ(checkins.size(), 2u);
  EXPECT_EQ(checkins[0]["body"].get<std::string>(),
            R"({"inventory":{"agent_version":"","arch":"","cpu_cores":0,"cpu_model":"","device_type":"",)"
            R"("disks":null,"distro":"","hostname":"fixture","ip_local":"","last_user":"","mac":"",)"
            R"("manufacturer":"","model":"","os":"","os_version":"","ram_total":0,"serial":"",)"
            R"("services":null,"software":null,"uptime_s":0},"metrics":{"cpu":20,"disk":0.5,"ram":73.7}})");
  EXPECT_EQ(checkins[1]["body"].get<std::string>(), R"({"metrics":{"cpu":20,"disk":0.5,"ram":73.7}})");
}

TEST_F(CheckinLoopTest, AnEmptyOrNullReplyKeepsThePaceAndClearsTheInventory) {
  for (const std::string body : {"{}", "null"}) {
    SCOPED_TRACE(body);
    CheckinLoop loop(runConfig(), hooks());
    nextBody(body);
    EXPECT_EQ(loop.cycle(), seconds(60));
    EXPECT_EQ(loop.cycle(), seconds(60));
  }
  EXPECT_THAT(checkinKeys(), ElementsAre(ElementsAre("inventory", "metrics"), ElementsAre("metrics"),
                                         ElementsAre("inventory", "metrics"), ElementsAre("metrics")));
}

TEST_F(CheckinLoopTest, OnlyAnIntervalOfFifteenOrMoreChangesThePace) {
  struct Step {
    std::string body;
    seconds pause;
  };
  const std::vector<Step> steps = {
      {R"({"interval":10})", seconds(60)},
      {R"({"interval":15})", seconds(15)},
      {R"({"interval":0})", seconds(15)},
      {R"({"interval":-30})", seconds(15)},
      {R"({})", seconds(15)},
      {R"({"interval":2147483647})", seconds(2147483647)},
      {R"({"interval":14})", seconds(2147483647)},
  };
  CheckinLoop loop(runConfig(), hooks());
  for (const Step& step : steps) {
    nextBody(step.body);
    EXPECT_EQ(loop.cycle(), step.pause) << step.body;
  }
}

TEST_F(CheckinLoopTest, InventoryDueAsksForTheInventoryAgain) {
  CheckinLoop loop(runConfig(), hooks());
  nextBody(R"({"inventory_due":true})");
  loop.cycle();
  loop.cycle();
  loop.cycle();
  EXPECT_THAT(checkinKeys(), ElementsAre(ElementsAre("inventory", "metrics"),
                                         ElementsAre("inventory", "metrics"), ElementsAre("metrics")));
}

TEST_F(CheckinLoopTest, AFailedCheckinIsLoggedRetriedAfterThirtySecondsAndKeepsEverything) {
  testing::LogCapture log;
  CheckinLoop loop(runConfig(), hooks());
  nextBody(R"({"interval":20,"inventory_due":true})");
  EXPECT_EQ(loop.cycle(), seconds(20));
  nextReply({"--status", "500", "--body", " non va \n"});
  EXPECT_EQ(loop.cycle(), seconds(30));
  nextBody("{}");
  EXPECT_EQ(loop.cycle(), seconds(20));
  nextBody("{}");
  EXPECT_EQ(loop.cycle(), seconds(20));

  EXPECT_THAT(checkinKeys(),
              ElementsAre(ElementsAre("inventory", "metrics"), ElementsAre("inventory", "metrics"),
                          ElementsAre("inventory", "metrics"), ElementsAre("metrics")));
  const std::string text = log.finish();
  EXPECT_THAT(text, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                            "checkin: server: 500 Internal Server Error non va\n"));
}

TEST_F(CheckinLoopTest, ARefusedOrUndecodableReplyStartsNoneOfItsCommands) {
  const std::string commands = R"({"commands":[{"id":1,"kind":"a"}],"interval":20)";
  const std::vector<std::vector<std::string>> replies = {
      {"--status", "201", "--body", commands + "}"},
      {"--body", commands + ",}"},
      {"--body", R"({"commands":[{"id":2147483648,"kind":"a"}]})"},
      {"--body", R"({"commands":[{"id":1.5,"kind":"a"}]})"},
      {"--body", R"({"commands":[{"id":1,"kind":"a"}],"interval":"20"})"},
      {"--body", ""},
  };
  testing::LogCapture log;
  CheckinLoop loop(runConfig(), hooks());
  for (const auto& reply : replies) {
    nextReply(reply);
    EXPECT_EQ(loop.cycle(), seconds(30)) << reply.back();
  }
  loop.waitForTasks();
  EXPECT_THAT(executed(), ::testing::IsEmpty());
  const std::string text = log.finish();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(replies.size())) << text;
  EXPECT_THAT(text, HasSubstr("checkin: server: 201 Created {\"commands\""));
  // Every failure left the inventory due.
  for (const auto& keys : checkinKeys()) EXPECT_THAT(keys, ElementsAre("inventory", "metrics"));
}

TEST_F(CheckinLoopTest, ACommandStillInFlightIsNotStartedAgainButIsOnceItHasEnded) {
  const std::string listed =
      R"({"commands":[{"id":7,"kind":"held"},{"id":7,"kind":"twin"},{"id":8,"kind":"held"}]})";
  CheckinLoop loop(runConfig(), hooks());
  nextBody(listed);
  loop.cycle();
  nextBody(listed);
  loop.cycle();
  gate_.open();
  loop.waitForTasks();
  nextBody(listed);
  loop.cycle();
  loop.waitForTasks();

  auto runs = executed();
  std::sort(runs.begin(), runs.end());
  EXPECT_THAT(runs, ElementsAre("held:7", "held:7", "held:8", "held:8"));
}

// The server builds a check-in reply from what it has not seen a result of;
// a reply that is held back can thus list a command whose result has arrived
// since. The reply is held long enough for the held task to deliver first.
TEST_F(CheckinLoopTest, AReplyBuiltBeforeAResultArrivedDoesNotStartTheCommandAgain) {
  const auto queued = server_.client("queue", {"--agent", config_.agentId, "--kind", "held", "--id", "7"});
  ASSERT_EQ(queued.status, 0) << queued.err;
  CheckinLoop loop(runConfig(), hooks());
  loop.cycle();
  waitForExecuted(1);

  constexpr auto heldFor = std::chrono::seconds(3);
  nextReply({"--delay-ms", std::to_string(std::chrono::milliseconds(heldFor).count())});
  const auto sent = std::chrono::steady_clock::now();
  std::thread checkin([&] { loop.cycle(); });
  const auto arrived = server_.client("wait", {"--checkins", "2", "--timeout", "20"});
  gate_.open();
  loop.waitForTasks();
  const auto delivered = std::chrono::steady_clock::now();
  checkin.join();
  ASSERT_EQ(arrived.status, 0) << arrived.err;
  ASSERT_LT(delivered - sent, heldFor) << "the result was not delivered while the reply was held";
  loop.waitForTasks();
  EXPECT_THAT(executed(), ElementsAre("held:7"));

  // A check-in that goes out after the delivery and is still asked to run it runs it again.
  nextBody(R"({"commands":[{"id":7,"kind":"again"}]})");
  loop.cycle();
  loop.waitForTasks();
  EXPECT_THAT(executed(), ElementsAre("held:7", "again:7"));
}

// A command that waits for a task thread is in flight: a reply that lists it
// again does not queue it twice, and every queued command runs once.
TEST_F(CheckinLoopTest, CommandsBeyondTheTaskThreadsWaitInFlightAndEachRunsOnce) {
  const std::string listed =
      R"({"commands":[{"id":1,"kind":"held"},{"id":2,"kind":"held"},{"id":3,"kind":"x"},)"
      R"({"id":4,"kind":"x"},{"id":5,"kind":"x"}]})";
  {
    CheckinLoop loop(runConfig(), hooks(), nullptr, 2);
    nextBody(listed);
    loop.cycle();
    waitForExecuted(2);
    nextBody(listed);
    loop.cycle();
    EXPECT_THAT(executed(), ::testing::UnorderedElementsAre("held:1", "held:2"));
    gate_.open();
    // The loop goes only once every queued command has run and reported.
  }
  auto runs = executed();
  std::sort(runs.begin(), runs.end());
  EXPECT_THAT(runs, ElementsAre("held:1", "held:2", "x:3", "x:4", "x:5"));
  std::multiset<int> delivered;
  for (const json& result : admin("results")) delivered.insert(result["id"].get<int>());
  EXPECT_THAT(delivered, ElementsAre(1, 2, 3, 4, 5));
}

TEST_F(CheckinLoopTest, OnlyAnInventoryCommandMakesTheNextCheckinCarryTheInventory) {
  LoopHooks realExecute = hooks();
  realExecute.execute = [](const Command& command) { return zanto::dispatch(command); };
  runTwoCommands(realExecute, "Inventory", "inventory");

  EXPECT_THAT(checkinKeys(),
              ElementsAre(ElementsAre("inventory", "metrics"), ElementsAre("metrics"), ElementsAre("metrics"),
                          ElementsAre("metrics"), ElementsAre("inventory", "metrics")));
  const json results = admin("results");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["output"], "Comando non supportato");
  EXPECT_EQ(results[1]["output"], "Inventario aggiornato");
}

// The loop knows no kinds: the inventory is due when the dispatcher says so,
// whatever the command was called.
TEST_F(CheckinLoopTest, TheInventoryIsDueWhenTheDispatcherSaysSoWhateverTheKind) {
  LoopHooks effects = hooks();
  effects.execute = [](const Command& command) {
    return Dispatched(CommandResult{.id = command.id, .output = "fatto", .exitCode = 0, .patches = {}},
                      CommandEffects{.inventoryDue = command.kind == "asks"});
  };
  runTwoCommands(effects, "inventory", "asks");

  EXPECT_THAT(checkinKeys(),
              ElementsAre(ElementsAre("inventory", "metrics"), ElementsAre("metrics"), ElementsAre("metrics"),
                          ElementsAre("metrics"), ElementsAre("inventory", "metrics")));
  EXPECT_EQ(admin("results").size(), 2u);
}

TEST_F(CheckinLoopTest, AResultIsPostedFiveTimesTwentySecondsApartThenItsIdIsFreed) {
  ASSERT_EQ(server_.client("set", {"--endpoint", "result", "--status", "503", "--count", "0"}).status, 0);
  const std::string listed = R"({"commands":[{"id":9,"kind":"x"}]})";
  CheckinLoop loop(runConfig(), hooks());
  nextBody(listed);
  loop.cycle();
  loop.waitForTasks();

  EXPECT_EQ(admin("results").size(), 5u);
  EXPECT_EQ(taskPauses_, std::vector<std::chrono::nanoseconds>(5, seconds(20)));
  nextBody(listed);
  loop.cycle();
  loop.waitForTasks();
  EXPECT_THAT(executed(), ElementsAre("x:9", "x:9"));
}

TEST_F(CheckinLoopTest, ManyCommandsInOneReplyAreEachDeliveredOnce) {
  json reply;
  for (int id = 1; id <= 200; ++id) reply["commands"].push_back({{"id", id}, {"kind", "x"}});
  CheckinLoop loop(runConfig(), hooks());
  nextBody(reply.dump());
  loop.cycle();
  loop.waitForTasks();

  std::multiset<int> delivered;
  for (const json& result : admin("results")) delivered.insert(result["id"].get<int>());
  EXPECT_EQ(delivered.size(), 200u);
  EXPECT_EQ(std::set<int>(delivered.begin(), delivered.end()).size(), 200u);
  EXPECT_TRUE(taskPauses_.empty());
}

// What the agent before this one left: a result it could not deliver, and two
// commands it was running when it stopped. Each is delivered, the interrupted
// ones written down as ended first, and none runs, listed or not.
TEST_F(CheckinLoopTest, WhatAnEarlierAgentLeftIsDeliveredAndNeverRun) {
  seedEntry(7, R"({"id":7,"kind":"script","result":{"exit_code":3,"id":7,"output":"fatto prima"},)"
               R"("state":"ended"})");
  seedEntry(8, R"({"id":8,"kind":"patch_scan","state":"started"})");
  seedEntry(9, R"({"id":9,"kind":"script","state":"started"})");
  refuseResults();
  LoopHooks held = hooks();
  held.pause = [&](std::chrono::nanoseconds) { gate_.pass(); };

  CommandLedger ledger(ledgerDirectory_.path());
  CheckinLoop loop(runConfig(), held, &ledger);
  // Each has been refused once and waits to try again: still in flight.
  ASSERT_EQ(server_.client("wait", {"--results", "3", "--timeout", "30"}).status, 0);
  for (const std::int32_t id : {8, 9}) {
    const json stored = entry(id);
    EXPECT_EQ(stored["state"], "ended") << id;
    EXPECT_EQ(stored["result"]["exit_code"], -1) << id;
    EXPECT_EQ(stored["result"]["output"], interruptedText) << id;
  }
  nextBody(R"({"commands":[{"id":7,"kind":"script"},{"id":8,"kind":"patch_scan"},{"id":9,"kind":"script"},)"
           R"({"id":10,"kind":"x"}]})");
  loop.cycle();
  ASSERT_EQ(server_.client("clear").status, 0);
  gate_.open();
  loop.waitForTasks();

  EXPECT_THAT(executed(), ElementsAre("x:10"));
  const auto results = accepted();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results.at(7)["output"], "fatto prima");
  EXPECT_EQ(results.at(7)["exit_code"], 3);
  EXPECT_EQ(results.at(8)["output"], interruptedText);
  EXPECT_EQ(results.at(8)["exit_code"], -1);
  EXPECT_EQ(results.at(8)["patches"], json::array());
  EXPECT_EQ(results.at(9)["exit_code"], -1);
  EXPECT_FALSE(results.at(9).contains("patches"));
  EXPECT_THAT(testing::entryNames(ledgerDirectory_.path()), ::testing::IsEmpty());
}

// A command's entry says "started" while it runs and "ended", with its
// result, while the result waits to be delivered; it goes when the
// identifier's life ends, delivered or given up after the fifth attempt.
TEST_F(CheckinLoopTest, ACommandsEntryLastsFromItsStartToTheEndOfItsDelivery) {
  LoopHooks watched = hooks();
  std::vector<json> whileRunning, whilePausing;
  watched.execute = [&](const Command& command) {
    whileRunning.push_back(entry(command.id));
    return CommandResult{.id = command.id, .output = "fatto", .exitCode = 0, .patches = {}};
  };
  watched.pause = [&](std::chrono::nanoseconds) { whilePausing.push_back(entry(2)); };
  CommandLedger ledger(ledgerDirectory_.path());
  CheckinLoop loop(runConfig(), watched, &ledger);

  nextBody(R"({"commands":[{"id":1,"kind":"script","body":"echo s3cr3t"}]})");
  loop.cycle();
  loop.waitForTasks();
  refuseResults();
  nextBody(R"({"commands":[{"id":2,"kind":"script"}]})");
  loop.cycle();
  loop.waitForTasks();

  ASSERT_EQ(whileRunning.size(), 2u);
  EXPECT_EQ(whileRunning[0], json({{"id", 1}, {"kind", "script"}, {"state", "started"}}));
  EXPECT_EQ(whileRunning[1]["state"], "started");
  ASSERT_EQ(whilePausing.size(), 5u);
  for (const json& stored : whilePausing) {
    EXPECT_EQ(stored, json({{"id", 2},
                            {"kind", "script"},
                            {"result", {{"exit_code", 0}, {"id", 2}, {"output", "fatto"}}},
                            {"state", "ended"}}));
  }
  EXPECT_THAT(testing::entryNames(ledgerDirectory_.path()), ::testing::IsEmpty());
}

// A command still waiting for a thread has not begun, so it has no entry: an
// agent stopped then would have it listed again and start it as usual.
TEST_F(CheckinLoopTest, ACommandWaitingForAThreadHasNoEntry) {
  CommandLedger ledger(ledgerDirectory_.path());
  CheckinLoop loop(runConfig(), hooks(), &ledger, 1);
  nextBody(R"({"commands":[{"id":1,"kind":"held"},{"id":2,"kind":"x"}]})");
  loop.cycle();
  waitForExecuted(1);
  EXPECT_EQ(entry(1)["state"], "started");
  EXPECT_TRUE(entry(2).is_null());
  gate_.open();
  loop.waitForTasks();
  EXPECT_THAT(executed(), ElementsAre("held:1", "x:2"));
}

}  // namespace
}  // namespace zanto
