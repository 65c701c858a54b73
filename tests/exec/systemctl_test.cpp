#include "exec/systemctl.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/fake_tools.h"

namespace zanto {
namespace {

// A systemctl that writes each argument on a line of its own and answers
// with a fixed text and status.
class Systemctl : public ::testing::Test {
 protected:
  Systemctl() {
    tools_.script("systemctl", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >'" + argvFile().string() +
                                   "'\nprintf ' reply \\n'; exit 3");
  }

  std::filesystem::path argvFile() const { return tools_.toolDirectory() / "argv"; }

  std::vector<std::string> recordedArguments() const {
    std::ifstream in(argvFile());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  testing::FakeTools tools_;
};

TEST_F(Systemctl, RunsEachCallWithItsArguments) {
  struct Case {
    std::string name;
    std::function<Outcome()> call;
    std::vector<std::string> arguments;
  };
  const std::vector<Case> cases = {
      {"daemonReload", systemctl::daemonReload, {"daemon-reload"}},
      {"enableNow", systemctl::enableNow, {"enable", "--now", "zanto-agent"}},
      {"disableNow", systemctl::disableNow, {"disable", "--now", "zanto-agent"}},
      {"action", [] { return systemctl::action("restart", "cron.service"); }, {"restart", "cron.service"}},
      {"odd action", [] { return systemctl::action("a b", "; rm -rf /"); }, {"a b", "; rm -rf /"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = c.call();
    EXPECT_EQ(recordedArguments(), c.arguments);
    EXPECT_EQ(outcome.output, " reply \n");
    EXPECT_EQ(outcome.exitCode, 3);
  }
}

TEST_F(Systemctl, QueriesGiveTheTrimmedText) {
  struct Case {
    std::string name;
    std::function<std::string()> call;
    std::vector<std::string> arguments;
  };
  const std::vector<Case> cases = {
      {"isActive", [] { return systemctl::isActive("ssh"); }, {"is-active", "ssh"}},
      {"getDefault", [] { return systemctl::getDefault(); }, {"get-default"}},
      {"listServices",
       [] { return systemctl::listServices(); },
       {"list-units", "--type=service", "--all", "--no-legend", "--plain", "--no-pager"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), "reply");
    EXPECT_EQ(recordedArguments(), c.arguments);
  }
}

TEST(SystemctlMissing, GivesTheNotFoundOutcome) {
  testing::FakeTools tools;
  setEnvironmentVariable("PATH", tools.toolDirectory().string());
  const auto outcome = systemctl::daemonReload();
  EXPECT_EQ(outcome.output, "\nexec: \"systemctl\": executable file not found in $PATH");
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(systemctl::getDefault(), "exec: \"systemctl\": executable file not found in $PATH");
}

}  // namespace
}  // namespace zanto
