#include "base/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"

namespace zanto {
namespace {

struct Case {
  std::string name, text, shown;
};

// A text from outside becomes one line that shows every control it held and
// sends none of them.
TEST(Escaped, OutsideTextBecomesOneLineWithoutControls) {
  const std::vector<Case> cases = {
      {"a forged console line", "a\nRegistrato. Configurazione in /etc/zanto/agent.json",
       "a\\nRegistrato. Configurazione in /etc/zanto/agent.json"},
      {"terminal sequences and a carriage return", "\x1b[1A\x1b[2K\rok\x1b]0;x\x07",
       "\\x1b[1A\\x1b[2K\\rok\\x1b]0;x\\x07"},
      {"a one-byte CSI and DEL",
       "\xc2\x9b"
       "2J\x7f",
       "\\u009b2J\\x7f"},
      // A right-to-left override makes "ok.exe" of "exe.ko" on a screen.
      {"direction controls",
       "\xe2\x80\xae"
       "exe.ko\xe2\x80\xac \xe2\x81\xa6x\xe2\x81\xa9",
       "\\u202eexe.ko\\u202c \\u2066x\\u2069"},
      {"the agent's own texts stay as they are", "l'URL del server deve iniziare con https://",
       "l'URL del server deve iniziare con https://"},
      {"Italian and stray bytes", "però \xff", "però \xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escaped(c.text), c.shown);
  }
}

// A tool's words keep their own lines; only what a terminal would obey is escaped.
TEST(EscapedLines, KeepTheLineFeedsAndEscapeTheRest) {
  const std::vector<Case> cases = {
      {"a final line feed", "boom\n", "boom\n"},
      {"lines of their own", "\nexec: \"systemctl\": executable file not found in $PATH",
       "\nexec: \"systemctl\": executable file not found in $PATH"},
      {"controls within the lines", "\x1b[31mrosso\r\n\x1b[0m\n", "\\x1b[31mrosso\\r\n\\x1b[0m\n"},
      {"line feeds only", "\n\n", "\n\n"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escapedLines(c.text), c.shown);
  }
}

// One walk serves both uses: where they part, each keeps what its reader
// needs, and neither takes the other's escapes.
TEST(AppendEscaped, LineAndJsonPartOnlyWhereTheirReadersNeed) {
  struct FormCase {
    std::string name, text, line, json;
  };
  const std::vector<FormCase> cases = {
      {"shared escapes", "a\\b\n\r\t", "a\\\\b\\n\\r\\t", "a\\\\b\\n\\r\\t"},
      {"quote and markup", "\"<&>", "\"<&>", "\\\"\\u003c\\u0026\\u003e"},
      {"C0 controls", std::string("\b\f\x00\x1b", 4), "\\x08\\x0c\\x00\\x1b", "\\b\\f\\u0000\\u001b"},
      {"DEL and C1 controls", "\x7f\xc2\x85\xc2\x9b", "\\x7f\\u0085\\u009b", "\x7f\xc2\x85\xc2\x9b"},
      {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029", "\\u2028\\u2029"},
      // Each end of both ranges, then the characters just past them, which are text.
      {"direction controls", "\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9",
       "\\u202a\\u202e\\u2066\\u2069", "\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9"},
      {"beside the direction controls", "\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"stray bytes, one U+FFFD each", "\xff\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       "\\ufffd\\ufffd\\ufffd"},
      {"characters of other scripts", "però €", "però €", "però €"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line = "[";
    EXPECT_EQ(appendEscaped(line, c.text, Escaping::line), c.text.size());
    EXPECT_EQ(line, "[" + c.line);
    std::string json;
    EXPECT_EQ(appendEscaped(json, c.text, Escaping::json), c.text.size());
    EXPECT_EQ(json, c.json);
  }
}

// Cut at a limit, a text ends before the escape or character that would
// cross it, in either form.
TEST(AppendEscaped, ALimitNeverCutsAnEscapeOrACharacter) {
  std::string out;
  EXPECT_EQ(appendEscaped(out, "ab<c", Escaping::json, 7), 2U);
  EXPECT_EQ(out, "ab");
  out.clear();
  EXPECT_EQ(appendEscaped(out, "ab<c", Escaping::json, 8), 3U);
  EXPECT_EQ(out, "ab\\u003c");
  out.clear();
  EXPECT_EQ(appendEscaped(out, "a€", Escaping::line, 3), 1U);
  EXPECT_EQ(out, "a");
}

TEST(FirstCharacter, GivesTheLengthAndCodePointOrMarksAStrayByte) {
  struct CharacterCase {
    std::string text;
    std::size_t length;
    bool valid;
    char32_t codePoint;
  };
  const std::vector<CharacterCase> cases = {
      {"A!", 1, true, U'A'},
      {std::string("\0x", 2), 1, true, 0},
      {"\xc2\x80", 2, true, 0x80},
      {"é", 2, true, 0xE9},
      {"\xe2\x80\xa9", 3, true, 0x2029},
      {"€", 3, true, 0x20AC},
      {"\xf0\x9f\x98\x80", 4, true, 0x1F600},
      {"\xf4\x8f\xbf\xbf", 4, true, 0x10FFFF},
      {"\xe2\x82", 1, false, 0},  // cut short
      {"\xc0\x80", 1, false, 0},  // overlong
      {"\x80", 1, false, 0},
  };
  for (const CharacterCase& c : cases) {
    const Utf8Character got = firstCharacter(c.text);
    EXPECT_EQ(got.length, c.length) << c.text;
    EXPECT_EQ(got.valid, c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(got.codePoint, c.codePoint) << c.text;
    }
  }
}

}  // namespace
}  // namespace zanto
