#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "commands/service_action.h"
#include "support/fake_tools.h"

namespace zanto {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ServiceCommand : public testing::FakeToolsTest {
 protected:
  // systemctl prints `actionText` and exits `actionStatus` for an action,
  // and prints `state` and exits 3 for is-active.
  void addSystemctl(std::string_view actionText, int actionStatus, std::string_view state) {
    addScript("systemctl", R"(if [ "$1" = is-active ]; then printf '%s\n' )" + testing::shellQuoted(state) +
                               "; exit 3; fi\nprintf '%s' " + testing::shellQuoted(actionText) + "\nexit " +
                               std::to_string(actionStatus));
  }
};

TEST_F(ServiceCommand, BodyIsReadLeniently) {
  struct Case {
    std::string body, action, name;
  };
  const std::vector<Case> cases = {
      {R"({"Action":"restart","Name":"nginx"})", "restart", "nginx"},
      {R"({"action":"stop","name":"cron"})", "stop", "cron"},
      {R"({"ACTION":"start","nAmE":"ssh","Other":1})", "start", "ssh"},
      {R"({"Action":"start","Name":5})", "start", ""},
      {R"({"Action":["x"],"Name":"sshd"})", "", "sshd"},
      {R"({"Action":null,"Name":"sshd"})", "", "sshd"},
      {"not json", "", ""},
      {"", "", ""},
      {R"({"Action":"start","Name":"ssh"} trailing)", "", ""},
      {R"({"Action":"start","Name":"ssh")", "", ""},
      {R"(["start","ssh"])", "", ""},
      {"null", "", ""},
  };
  for (const auto& c : cases) {
    const auto request = decodeServiceRequest(c.body);
    EXPECT_EQ(request.action, c.action) << c.body;
    EXPECT_EQ(request.name, c.name) << c.body;
  }
}

TEST_F(ServiceCommand, RunsTheActionThenAsksForTheState) {
  addSystemctl("", 0, "active");
  const auto result = execute(Command{11, "service", "", R"({"action":"restart","name":"nginx"})"});
  EXPECT_EQ(result.id, 11);
  EXPECT_EQ(result.output, "Stato: active");
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_FALSE(result.patches);
  EXPECT_THAT(calls(), ElementsAre("systemctl [restart] [nginx]", "systemctl [is-active] [nginx]"));
}

TEST_F(ServiceCommand, FailedActionKeepsItsTextAndCode) {
  addSystemctl("Failed to restart x.service: Unit x.service not found.\n", 5, "inactive");
  const auto result = execute(Command{1, "service", "", R"({"Action":"restart","Name":"x"})"});
  EXPECT_EQ(result.output, "Failed to restart x.service: Unit x.service not found.\n\nStato: inactive");
  EXPECT_EQ(result.exitCode, 5);
}

TEST_F(ServiceCommand, UndecodableBodyReachesSystemctlAsEmptyArguments) {
  addSystemctl("Unknown command verb .\n", 1, "");
  const auto result = execute(Command{1, "service", "", "riavvia nginx"});
  EXPECT_EQ(result.output, "Unknown command verb .\n\nStato:");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_THAT(calls(), ElementsAre("systemctl [] []", "systemctl [is-active] []"));
}

TEST_F(ServiceCommand, WrongTypedNameStaysEmpty) {
  addSystemctl("", 0, "active");
  execute(Command{1, "service", "", R"({"Action":"start","Name":42})"});
  EXPECT_THAT(calls(), ElementsAre("systemctl [start] []", "systemctl [is-active] []"));
}

TEST_F(ServiceCommand, NamesThatLookLikeShellSyntaxAreRefused) {
  addSystemctl("", 0, "active");
  for (const std::string name : {"nginx;reboot", "a b", "a&b", "a|b", "a`id`", "$HOME", " "}) {
    const auto outcome = serviceAction("restart", name);
    EXPECT_EQ(outcome.output, "Nome servizio non valido") << name;
    EXPECT_EQ(outcome.exitCode, 1) << name;
  }
  EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(ServiceCommand, OtherNamesAndAnyActionPass) {
  addSystemctl("", 0, "active");
  for (const std::string name : {"a\tb", "a/b", "", "getty@tty1.service"}) {
    EXPECT_EQ(serviceAction("start; rm -rf /", name).exitCode, 0) << name;
  }
  EXPECT_THAT(calls(), ElementsAre("systemctl [start; rm -rf /] [a\tb]", "systemctl [is-active] [a\tb]",
                                   "systemctl [start; rm -rf /] [a/b]", "systemctl [is-active] [a/b]",
                                   "systemctl [start; rm -rf /] []", "systemctl [is-active] []",
                                   "systemctl [start; rm -rf /] [getty@tty1.service]",
                                   "systemctl [is-active] [getty@tty1.service]"));
}

TEST_F(ServiceCommand, MissingSystemctlIsReportedByBothCalls) {
  const std::string notFound = "exec: \"systemctl\": executable file not found in $PATH";
  const auto outcome = serviceAction("restart", "nginx");
  EXPECT_EQ(outcome.output, notFound + "\nStato: " + notFound);
  EXPECT_EQ(outcome.exitCode, 1);
}

}  // namespace
}  // namespace zanto
