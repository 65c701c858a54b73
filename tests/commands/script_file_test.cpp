#include "commands/script_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zanto {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> argumentsOf(const ScriptShell& shell) {
  return {shell.arguments.begin(), shell.arguments.end()};
}

TEST(ScriptShellTable, HasTheFourRowsMatchedExactly) {
  const auto* powershell = findScriptShell("powershell");
  ASSERT_NE(powershell, nullptr);
  EXPECT_EQ(powershell->extension, ".ps1");
  EXPECT_EQ(powershell->program, "powershell.exe");
  EXPECT_THAT(argumentsOf(*powershell),
              ElementsAre("-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File"));

  const auto* cmd = findScriptShell("cmd");
  ASSERT_NE(cmd, nullptr);
  EXPECT_EQ(cmd->extension, ".bat");
  EXPECT_EQ(cmd->program, "cmd.exe");
  EXPECT_THAT(argumentsOf(*cmd), ElementsAre("/c"));

  for (const std::string name : {"bash", "sh"}) {
    const auto* shell = findScriptShell(name);
    ASSERT_NE(shell, nullptr) << name;
    EXPECT_EQ(shell->extension, ".sh");
    EXPECT_EQ(shell->program, name);
    EXPECT_TRUE(shell->arguments.empty());
  }

  for (const std::string name : {"Bash", "SH", "zsh", "", "bash ", " sh", "powershell.exe", "cmd.exe"}) {
    EXPECT_EQ(findScriptShell(name), nullptr) << '"' << name << '"';
  }
}

TEST(ScriptFileText, BatchFileHasOneCrLfAtEveryLineEnd) {
  const auto& cmd = *findScriptShell("cmd");
  const std::string expected = "@echo off\r\nchcp 65001 >nul\r\na\r\nb\r\n";
  EXPECT_EQ(scriptFileText(cmd, "a\nb\n"), expected);
  EXPECT_EQ(scriptFileText(cmd, "a\r\nb\r\n"), expected);
  EXPECT_EQ(scriptFileText(cmd, "a\r\nb\n"), expected);
  EXPECT_EQ(scriptFileText(cmd, ""), "@echo off\r\nchcp 65001 >nul\r\n");
}

TEST(WithCrLf, ConvertsLineEndsOnly) {
  struct Case {
    std::string body, expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"a", "a"},
      {"a\nb", "a\r\nb"},      // the last line stays without a line feed
      {"a\rb\n", "a\rb\r\n"},  // a lone CR stays
      {"a\r", "a\r"},          // also at the very end
      {"\r\r\n", "\r\r\n"},    // a CR before a CR LF stays
      {"\n\n", "\r\n\r\n"},
      {"x\r\n\r\n", "x\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(withCrLf(c.body), c.expected) << c.body;
}

TEST(ScriptFileText, PowerShellFileHasMarkPreambleAndBodyUnchanged) {
  const auto& powershell = *findScriptShell("powershell");
  const std::string preamble =
      "[Console]::OutputEncoding=[Text.Encoding]::UTF8\r\n$ProgressPreference='SilentlyContinue'\r\n";
  ASSERT_EQ(preamble.size(), 89U);
  EXPECT_EQ(scriptFileText(powershell, "Get-Date\nexit 3"), "\xEF\xBB\xBF" + preamble + "Get-Date\nexit 3");
}

TEST(ScriptFileText, UnixShellsGetTheBodyAsItCame) {
  for (const std::string name : {"bash", "sh"}) {
    EXPECT_EQ(scriptFileText(*findScriptShell(name), "echo a\r\n\xEF\xBB\xBF"), "echo a\r\n\xEF\xBB\xBF");
  }
}

}  // namespace
}  // namespace zanto
