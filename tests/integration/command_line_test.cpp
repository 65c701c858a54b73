#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/program_run.h"

namespace zanto::testing {
namespace {

const std::string usage =
    "Zanto Agent 0.1.0\n"
    "Comandi:\n"
    "  install --server URL --token TOKEN   registra il dispositivo e installa il servizio\n"
    "  run                                  avvia l'agent in primo piano\n"
    "  uninstall                            rimuove il servizio e la configurazione\n"
    "  inventory                            mostra l'inventario raccolto (debug)\n"
    "  version                              mostra la versione\n";

ProgramRun agent(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), ZANTO_AGENT_BINARY);
  return runProgram(arguments);
}

TEST(CommandLine, WithoutACommandPrintsTheUsageAndFails) {
  ASSERT_EQ(usage.size(), 393u + 1);
  const auto run = agent({});
  EXPECT_EQ(run.out, usage);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 1);
}

TEST(CommandLine, AWordThatIsNotACommandPrintsTheUsageAndFails) {
  const std::vector<std::vector<std::string>> cases = {
      {"Run"},
      {"RUN"},
      {"Version"},
      {"help"},
      {"-h"},
      {"--help"},
      {"--version"},
      {"-version"},
      {""},
      {" version"},
      {"version "},
      {"versione"},
      {"vers"},
      {"enrol"},
      {"--server", "X", "install"},
      {"-server=X", "version"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const auto run = agent(arguments);
    EXPECT_EQ(run.out, usage);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
  }
}

TEST(CommandLine, VersionPrintsTheVersionLineAndIgnoresFurtherArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {"version"},
      {"version", "x"},
      {"version", "--bogus", "-h"},
      {"version", "--", ""},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const auto run = agent(arguments);
    EXPECT_EQ(run.out, "Zanto Agent 0.1.0 linux " ZANTO_TARGET_ARCH "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
  }
}

}  // namespace
}  // namespace zanto::testing
