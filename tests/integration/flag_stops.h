// How the built agent ends a command whose options stop it: the help, or an
// error's line and then the help, on standard error; nothing on standard
// output; status 0 after the help, 2 after an error. A command that takes
// options checks all of it with one line:
//
//   TEST(InstallCommand, OptionsThatEndIt) { expectFlagStops("install", installHelp); }
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/program_run.h"

namespace zanto::testing {

inline const std::string enrollHelp =
    "Usage of enroll:\n"
    "  -server string\n"
    "    \tURL del server\n"
    "  -token string\n"
    "    \ttoken\n";

inline const std::string installHelp =
    "Usage of install:\n"
    "  -server string\n"
    "    \tURL del server Zanto (es. https://rmm.example.com)\n"
    "  -token string\n"
    "    \ttoken di installazione del cliente\n";

// Runs `word` with arguments that each end it before it does any work.
inline void expectFlagStops(const std::string& word, const std::string& help) {
  struct Stop {
    std::vector<std::string> arguments;
    std::string line;  // empty for the help
    int status;
  };
  const Stop stops[] = {
      {{"-h"}, "", 0},
      {{"--help"}, "", 0},
      {{"-help=x", "--server", "S"}, "", 0},
      {{"--server", "S", "--token", "T", "-h"}, "", 0},
      {{"--server"}, "flag needs an argument: -server", 2},
      {{"--token", "T", "-server"}, "flag needs an argument: -server", 2},
      {{"--colour", "x"}, "flag provided but not defined: -colour", 2},
      {{"-colour=x"}, "flag provided but not defined: -colour", 2},
      {{"---server", "x"}, "bad flag syntax: ---server", 2},
      {{"-=x"}, "bad flag syntax: -=x", 2},
  };
  for (const auto& stop : stops) {
    std::vector<std::string> argv = {ZANTO_AGENT_BINARY, word};
    argv.insert(argv.end(), stop.arguments.begin(), stop.arguments.end());
    SCOPED_TRACE(::testing::PrintToString(argv));
    const auto run = runProgram(argv);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, stop.line.empty() ? help : stop.line + "\n" + help);
    EXPECT_EQ(run.status, stop.status);
  }
}

}  // namespace zanto::testing
