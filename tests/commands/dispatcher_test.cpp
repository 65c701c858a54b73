#include "commands/dispatcher.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json_writer.h"
#include "base/log.h"
#include "support/fake_tools.h"
#include "support/read_back.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Execute = testing::FakeToolsTest;

const std::string shutdownCall = "shutdown [-r] [+1] [Riavvio richiesto dall'assistenza IT]";

std::string notFound(std::string_view program) {
  return "exec: \"" + std::string(program) + "\": executable file not found in $PATH";
}

TEST_F(Execute, UnknownKindsAreUnsupportedAndRunNothing) {
  addTool("shutdown");
  addTool("systemctl");
  for (const std::string kind : {"Reboot", "reboot ", " reboot", "", "SERVICE", "patch-scan", "shell"}) {
    const auto result = execute(Command{9, kind, "sh", "{}"});
    EXPECT_EQ(result.id, 9);
    EXPECT_EQ(result.output, "Comando non supportato") << kind;
    EXPECT_EQ(result.exitCode, 1) << kind;
    EXPECT_FALSE(result.patches) << kind;
  }
  EXPECT_THAT(calls(), IsEmpty());
}

// The one effect a command has beyond its result belongs to the inventory
// kind alone, spelled exactly.
TEST_F(Execute, OnlyTheInventoryKindMakesTheInventoryDue) {
  addTool("shutdown");
  addTool("systemctl");
  struct Case {
    std::string kind;
    bool inventoryDue;
  };
  const std::vector<Case> cases = {
      {"inventory", true}, {"Inventory", false}, {"inventory ", false}, {"reboot", false},
      {"service", false},  {"script", false},    {"", false},
  };
  for (const Case& c : cases) {
    const Dispatched done = dispatch(Command{5, c.kind, "sh", "exit 0"});
    EXPECT_EQ(done.effects, CommandEffects{.inventoryDue = c.inventoryDue}) << '"' << c.kind << '"';
    EXPECT_EQ(done.result.id, 5) << c.kind;
    EXPECT_EQ(execute(Command{5, c.kind, "sh", "exit 0"}).output, done.result.output) << c.kind;
  }
}

TEST_F(Execute, LogsEveryCommandWithItsIdAndKindAsReceived) {
  const auto log = scratchDirectory() / "log";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  setLogDescriptor(fd);
  execute(Command{7, "inventory", "", ""});
  execute(Command{-3, "Reboot ", "", ""});
  setLogDescriptor(STDERR_FILENO);
  ::close(fd);

  const auto lines = testing::readText(log);
  EXPECT_THAT(lines, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                             "comando 7: inventory\n"
                                             "[0-9/]{10} [0-9:]{8} comando -3: Reboot \n"));
}

TEST_F(Execute, InventoryRunsNothingAndSaysSo) {
  const auto result = execute(Command{7, "inventory", "sh", "exit 3"});
  EXPECT_EQ(json::encode(result).value(), R"({"exit_code":0,"id":7,"output":"Inventario aggiornato"})");
  EXPECT_THAT(calls(), IsEmpty());
}

// A run the agent's stop cut short reads as ended by a signal, and the patch
// kinds keep their always-present list, as their own results have it.
TEST(InterruptedResult, IsASignalsEndWithTheTextAndThePatchListOfTheKind) {
  const std::string text =
      R"("output":"Esecuzione interrotta: l'agent si è fermato mentre il comando era in corso")";
  struct Case {
    std::string kind;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"script", R"({"exit_code":-1,"id":4,)" + text + "}"},
      {"reboot", R"({"exit_code":-1,"id":4,)" + text + "}"},
      {"patch_scan", R"({"exit_code":-1,"id":4,)" + text + R"(,"patches":[]})"},
      {"patch_install", R"({"exit_code":-1,"id":4,)" + text + R"(,"patches":[]})"},
      {"Patch_install", R"({"exit_code":-1,"id":4,)" + text + "}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::encode(interruptedResult(Command{4, c.kind, "sh", "secret"})).value(), c.json) << c.kind;
  }
}

TEST_F(Execute, RebootSchedulesShutdownInOneMinute) {
  addTool("shutdown", "Reboot scheduled for Mon 2025-01-06 10:01:00 CET\n", 0);
  const auto result = execute(Command{3, "reboot", "bash", "ignored"});
  EXPECT_EQ(result.output, "Reboot scheduled for Mon 2025-01-06 10:01:00 CET\n");
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_FALSE(result.patches);
  EXPECT_THAT(calls(), ElementsAre(shutdownCall));
}

TEST_F(Execute, RebootPassesFailuresOn) {
  const auto missing = execute(Command{3, "reboot", "", ""});
  EXPECT_EQ(missing.output, "\n" + notFound("shutdown"));
  EXPECT_EQ(missing.exitCode, 1);

  addTool("shutdown", "Failed to schedule", 4);
  const auto failed = execute(Command{3, "reboot", "", ""});
  EXPECT_EQ(failed.output, "Failed to schedule");
  EXPECT_EQ(failed.exitCode, 4);

  std::filesystem::remove(toolDirectory() / "shutdown");
  addScript("shutdown", "exec /bin/sleep 30");
  CommandLimits limits;
  limits.reboot = 300ms;
  const auto slow = execute(Command{3, "reboot", "", ""}, limits);
  EXPECT_EQ(slow.output, "\nTimeout: comando interrotto");
  EXPECT_EQ(slow.exitCode, 124);
}

TEST_F(Execute, ScriptRunsTheBodyUnderTheNamedShellWithItsLimit) {
  addLink("sh", "/bin/sh");
  const auto done = execute(Command{4, "script", "sh", "echo fatto; exit 2"});
  EXPECT_EQ(json::encode(done).value(), R"({"exit_code":2,"id":4,"output":"fatto\n"})");

  const auto unsupported = execute(Command{4, "script", "zsh", "echo"});
  EXPECT_EQ(unsupported.output, "Shell non supportata: zsh");
  EXPECT_EQ(unsupported.exitCode, 1);

  CommandLimits limits;
  limits.script = 300ms;
  const auto slow = execute(Command{4, "script", "sh", "exec /bin/sleep 30"}, limits);
  EXPECT_EQ(slow.output, "\nTimeout: comando interrotto");
  EXPECT_EQ(slow.exitCode, 124);
  EXPECT_FALSE(slow.patches);
  EXPECT_THAT(leftovers(), IsEmpty());
}

TEST(CommandLimits, DefaultsAreTheProductionLimits) {
  const CommandLimits limits;
  EXPECT_EQ(limits.reboot, 60s);
  EXPECT_EQ(limits.script, 30min);
  EXPECT_EQ(limits.indexRefresh, 10min);
  EXPECT_EQ(limits.upgrade, 1h);
}

TEST_F(Execute, CommandsRunConcurrentlyEachWithItsOwnFile) {
  addLink("sh", "/bin/sh");
  addScript("apt-get", "exit 0");
  std::vector<CommandResult> results(16);
  std::vector<std::thread> tasks;
  tasks.reserve(16);
  for (int i = 0; i < 16; ++i) {
    tasks.emplace_back([&results, i] {
      results[i] = i % 4 == 0 ? execute(Command{i, "patch_install", "", ""})
                              : execute(Command{i, "script", "sh", "echo " + std::to_string(i)});
    });
  }
  for (auto& task : tasks) task.join();
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(results[i].id, i);
    EXPECT_EQ(results[i].exitCode, 0) << results[i].output;
    if (i % 4 != 0) {
      EXPECT_EQ(results[i].output, std::to_string(i) + "\n");
    }
  }
  EXPECT_THAT(leftovers(), IsEmpty());
}

}  // namespace
}  // namespace zanto
