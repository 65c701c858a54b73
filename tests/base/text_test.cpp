#include "base/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zanto {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct TrimCase {
  std::string input;
  std::string expected;
};

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const std::vector<TrimCase> cases = {
      {"", ""},
      {"  hello\n\n", "hello"},
      {"\t\v\f\r a b \r\n", "a b"},
      {"\xC2\xA0x\xC2\x85", "x"},                      // no-break space, next line
      {"\xE2\x80\x80x\xE2\x80\x8A", "x"},              // en quad, hair space
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},              // line and paragraph separators
      {"\xE3\x80\x80x\xE2\x81\x9F\xE1\x9A\x80", "x"},  // ideographic, math, ogham
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},                       // zero-width space is not white space
      {"\xA0x\xC2", "\xA0x\xC2"},  // stray bytes are not white space
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.input), c.expected) << c.input;
}

TEST(Fields, SplitsAroundRunsOfWhiteSpace) {
  EXPECT_THAT(fields(""), IsEmpty());
  EXPECT_THAT(fields(" \t "), IsEmpty());
  EXPECT_THAT(fields("cpu  1 2\t3"), ElementsAre("cpu", "1", "2", "3"));
  EXPECT_THAT(fields("  a\xC2\xA0"
                     "b\xE3\x80\x80"
                     "c "),
              ElementsAre("a", "b", "c"));
  EXPECT_THAT(fields("caf\xC3\xA9 x"), ElementsAre("caf\xC3\xA9", "x"));
}

TEST(SplitLines, SplitsAtEveryLineFeed) {
  EXPECT_THAT(splitLines(""), ElementsAre(""));
  EXPECT_THAT(splitLines("a"), ElementsAre("a"));
  EXPECT_THAT(splitLines("a\nb\n"), ElementsAre("a", "b", ""));
  EXPECT_THAT(splitLines("a\r\n\nb"), ElementsAre("a\r", "", "b"));
}

TEST(AsciiLower, LowersTheAsciiLettersOnly) {
  EXPECT_EQ(asciiLower(""), "");
  EXPECT_EQ(asciiLower("Zanto-Server.TEST"), "zanto-server.test");
  // Bytes of other characters stay, even where a locale would lower them.
  EXPECT_EQ(asciiLower("\xC3\x84@[`{"), "\xC3\x84@[`{");
}

// Only A to Z meet their lower-case letters: not the neighbours a folding of
// bit 0x20 would join (@ and `, [ and {), nor letters beyond ASCII.
TEST(EqualsIgnoringAsciiCase, MatchesOnlyTheAsciiLettersAcrossCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"X-Agent-Id", "x-agent-id", true},
      {"agent_ID", "AGENT_id", true},
      {"Content", "Content-Length", false},
      {"Content-Length", "Content", false},
      {"@[", "`{", false},
      {"\xC3\x89", "\xC3\xA9", false},  // É and é
      {"id", "ie", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalsIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
}

TEST(Join, PutsTheSeparatorBetweenPieces) {
  EXPECT_EQ(join({}, " "), "");
  EXPECT_EQ(join({"a"}, " "), "a");
  EXPECT_EQ(join({"Example", "Service"}, " "), "Example Service");
}

}  // namespace
}  // namespace zanto
