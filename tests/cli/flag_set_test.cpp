#include "cli/flag_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command_flags.h"

namespace zanto {
namespace {

using Arguments = std::vector<std::string>;
using End = FlagParse::End;

const std::string installHelp =
    "Usage of install:\n"
    "  -server string\n"
    "    \tURL del server Zanto (es. https://rmm.example.com)\n"
    "  -token string\n"
    "    \ttoken di installazione del cliente\n";

const std::string enrollHelp =
    "Usage of enroll:\n"
    "  -server string\n"
    "    \tURL del server\n"
    "  -token string\n"
    "    \ttoken\n";

TEST(FlagSet, HelpListsTheOptionsInOrderOfNames) {
  EXPECT_EQ(installFlagSet().help(), installHelp);
  EXPECT_EQ(enrollFlagSet().help(), enrollHelp);

  FlagSet flags("demo");
  flags.addString("zeta", "last").addString("alpha", "first line\nsecond line");
  EXPECT_EQ(flags.help(),
            "Usage of demo:\n"
            "  -alpha string\n"
            "    \tfirst line\n"
            "    \tsecond line\n"
            "  -zeta string\n"
            "    \tlast\n");
}

struct ParseCase {
  Arguments arguments;
  std::string server;
  std::string token;
  Arguments remaining;
};

TEST(FlagSet, ParsesTheFourSpellingsAndStopsWhereTheOptionsEnd) {
  const ParseCase cases[] = {
      {{}, "", "", {}},
      {{"-server", "S"}, "S", "", {}},
      {{"--server", "S"}, "S", "", {}},
      {{"-server=S"}, "S", "", {}},
      {{"--server=S", "--token=T"}, "S", "T", {}},
      {{"-server="}, "", "", {}},
      {{"-server=a=b"}, "a=b", "", {}},
      {{"-server", ""}, "", "", {}},
      // The next argument is the value whatever it looks like.
      {{"-server", "-token", "T"}, "-token", "", {"T"}},
      {{"--server", "--"}, "--", "", {}},
      {{"-server", "-h"}, "-h", "", {}},
      {{"-server", "---x"}, "---x", "", {}},
      // The last value wins.
      {{"--token", "T1", "--token", "T2"}, "", "T2", {}},
      {{"-server=A", "-server", "B", "--server=C"}, "C", "", {}},
      // The first argument that is not an option ends the options.
      {{"x", "--server", "S", "--token", "T"}, "", "", {"x", "--server", "S", "--token", "T"}},
      {{"-server", "S", "rest", "-token", "T"}, "S", "", {"rest", "-token", "T"}},
      {{"-", "-server", "S"}, "", "", {"-", "-server", "S"}},
      {{"", "-server", "S"}, "", "", {"", "-server", "S"}},
      // "--" ends them too and is consumed; a later "--" is left.
      {{"--", "-server", "S"}, "", "", {"-server", "S"}},
      {{"-token", "T", "--", "--", "-bogus"}, "", "T", {"--", "-bogus"}},
  };
  const auto flags = installFlagSet();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const auto parse = flags.parse(c.arguments);
    EXPECT_EQ(parse.end, End::parsed);
    EXPECT_EQ(parse.value("server"), c.server);
    EXPECT_EQ(parse.value("token"), c.token);
    EXPECT_EQ(parse.remaining, c.remaining);
    EXPECT_EQ(parse.message, "");
    EXPECT_EQ(parse.exitStatus(), 0);
  }
}

TEST(FlagSet, OptionsNotGivenKeepTheirDefaults) {
  FlagSet flags("demo");
  flags.addString("mode", "", "auto").addString("name", "");
  const auto parse = flags.parse(Arguments{"-name", "n"});
  EXPECT_EQ(parse.values, (std::map<std::string, std::string, std::less<>>{{"mode", "auto"}, {"name", "n"}}));
  EXPECT_EQ(parse.value("undefined"), "");
}

struct StopCase {
  Arguments arguments;
  End end;
  std::string line;  // the error's line, empty for the help
};

TEST(FlagSet, HelpAndErrorsEndTheCommandWithTheirText) {
  const StopCase cases[] = {
      {{"-h"}, End::help, ""},
      {{"--h"}, End::help, ""},
      {{"-help"}, End::help, ""},
      {{"--help"}, End::help, ""},
      {{"-help=x"}, End::help, ""},
      {{"--h=x", "more"}, End::help, ""},
      {{"-server", "S", "-h", "-bogus"}, End::help, ""},
      {{"--colour", "x"}, End::error, "flag provided but not defined: -colour"},
      {{"-colour=red"}, End::error, "flag provided but not defined: -colour"},
      {{"-colour="}, End::error, "flag provided but not defined: -colour"},
      {{"-Server", "S"}, End::error, "flag provided but not defined: -Server"},
      {{"-H"}, End::error, "flag provided but not defined: -H"},
      {{"-helpme"}, End::error, "flag provided but not defined: -helpme"},
      {{"-server=S", "--bogus", "-h"}, End::error, "flag provided but not defined: -bogus"},
      {{"--server"}, End::error, "flag needs an argument: -server"},
      {{"-token", "T", "-server"}, End::error, "flag needs an argument: -server"},
      {{"---server", "x"}, End::error, "bad flag syntax: ---server"},
      {{"---"}, End::error, "bad flag syntax: ---"},
      {{"-=x"}, End::error, "bad flag syntax: -=x"},
      {{"--=x"}, End::error, "bad flag syntax: --=x"},
      {{"-="}, End::error, "bad flag syntax: -="},
      {{"-server", "S", "---token=T"}, End::error, "bad flag syntax: ---token=T"},
  };
  const auto flags = installFlagSet();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const auto parse = flags.parse(c.arguments);
    EXPECT_EQ(parse.end, c.end);
    EXPECT_EQ(parse.message, c.end == End::help ? installHelp : c.line + "\n" + installHelp);
    EXPECT_EQ(parse.exitStatus(), c.end == End::help ? 0 : 2);
  }
}

TEST(CommandFlags, GiveTheValuesOrEndWithTheTextOnStandardError) {
  ::testing::internal::CaptureStderr();
  const auto parsed = parseEnrollFlags(Arguments{"--server", "https://s", "-token=t", "x", "-bogus"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(parsed.server, "https://s");
  EXPECT_EQ(parsed.token, "t");
  EXPECT_EQ(parsed.exitStatus, std::nullopt);

  ::testing::internal::CaptureStderr();
  const auto help = parseEnrollFlags(Arguments{"-help"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), enrollHelp);
  EXPECT_EQ(help.exitStatus, 0);

  ::testing::internal::CaptureStderr();
  const auto error = parseInstallFlags(Arguments{"--server"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "flag needs an argument: -server\n" + installHelp);
  EXPECT_EQ(error.exitStatus, 2);
}

TEST(WithoutTrailingSlashes, RemovesEverySlashAtTheEndAndNothingElse) {
  struct Case {
    std::string given, kept;
  };
  const Case cases[] = {
      {"https://rmm.example.com", "https://rmm.example.com"},
      {"https://rmm.example.com/", "https://rmm.example.com"},
      {"https://rmm.example.com///", "https://rmm.example.com"},
      {"https://rmm.example.com/base/", "https://rmm.example.com/base"},
      {"https://rmm.example.com//base", "https://rmm.example.com//base"},
      // Blanks, case and backslashes stay as given, and so does a slash before a blank.
      {" HTTPS://Rmm.Example.com/ ", " HTTPS://Rmm.Example.com/ "},
      {"https://rmm.example.com\\", "https://rmm.example.com\\"},
      {"https://rmm.example.com/\t", "https://rmm.example.com/\t"},
      {"https://", "https:"},
      {"///", ""},
      {"/", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withoutTrailingSlashes(c.given), c.kept) << c.given;
  }
}

}  // namespace
}  // namespace zanto
