/*
 * Encodes C++ values and compares the resulting JSON text exactly, in compact and in indented
 * layout. Output that should succeed goes through two helpers, which report a failed encode and
 * return an empty string; the test for non-finite numbers calls encode itself to read the error.
 * Types reach the writer either through their own writeJson or through the jsonFields tuple that
 * the reader uses as well. One test drives a Writer call by call, to check that it places commas
 * and colons by itself.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace zanto::json {
namespace {

// Uses EXPECT because ASSERT returns without a value and can't stand in a function that returns a
// string. After a failed encode the empty string is returned, since value() has nothing to give;
// the caller's comparison then fails as well.
std::string compact(const auto& value) {
  auto text = encode(value);
  EXPECT_TRUE(text.ok()) << text.error().message;
  return text.ok() ? text.value() : std::string();
}

std::string indented(const auto& value) {
  auto text = encode(value, Layout::indented);
  EXPECT_TRUE(text.ok()) << text.error().message;
  return text.ok() ? text.value() : std::string();
}

// input holds raw bytes and expected the whole JSON text, including its surrounding quotes.
struct TextCase {
  std::string input;
  std::string expected;
};

TEST(JsonWriterText, EscapesForSafeEmbedding) {
  const std::vector<TextCase> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"\x7f", "\"\x7f\""},  // DEL is printable for JSON
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"/", R"("/")"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       R"("a\u2028b\u2029c")"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // neighbours of U+2028/U+2029
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // a real U+FFFD stays itself
      {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},  // U+10FFFF is the last valid code point
  };
  for (const auto& c : cases) EXPECT_EQ(compact(c.input), c.expected) << c.input;
}

TEST(JsonWriterText, ReplacesEachByteOfInvalidUtf8) {
  const std::vector<TextCase> cases = {
      {"\x80", R"("\ufffd")"},  // stray continuation byte
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},                                      // never valid
      {"\xC0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
      {"\xC1\xBF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},            // overlong three-byte form
      {"\xF0\x80\x80\xAF", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong four-byte form
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+D800
      {"\xED\xBF\xBF", R"("\ufffd\ufffd\ufffd")"},            // surrogate U+DFFF
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xF5\x80", R"("\ufffd\ufffd")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},        // cut short at the end
      {"\xE2\x82x", R"("\ufffd\ufffdx")"},      // cut short by an ASCII byte
      {"\xC3\xC3\xA9", "\"\\ufffd\xC3\xA9\""},  // a new start ends the broken one
      {"\xE2\x80\xA8\x80", R"("\u2028\ufffd")"},
  };
  // Shows the expected text on failure, because the input is not valid UTF-8 and would not print
  // legibly.
  for (const auto& c : cases) EXPECT_EQ(compact(c.input), c.expected) << c.expected;
}

TEST(JsonWriterNumbers, ShortestRoundTripForm) {
  // Plain notation is used from 1e-6 up to just below 1e21, and exponents outside that range; the
  // pairs 1e-6/1e-7 and 1e20/1e21 stand on both sides of the limits. A positive exponent has a
  // plus sign, whole numbers have no ".0", and minus zero keeps its sign.
  const std::vector<std::pair<double, std::string>> cases = {
      {20, "20"},
      {73.7, "73.7"},
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {123456789.125, "123456789.125"},
      {5e-324, "5e-324"},
      {1e-100, "1e-100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(compact(value), expected) << expected;
}

TEST(JsonWriterNumbers, IntegersExactly) {
  // Integers must not pass through double, which holds 53 significant bits: this value would come
  // out as 18446744073709552000.
  EXPECT_EQ(compact(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(compact(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(compact(std::int32_t{-7}), "-7");
  // uint8_t is a character type in practice, so this makes sure that it is written as a number and
  // not as a one-letter text.
  EXPECT_EQ(compact(std::uint8_t{200}), "200");
  EXPECT_EQ(compact(0), "0");
}

TEST(JsonWriterNumbers, NonFiniteIsAnError) {
  const std::vector<std::pair<double, std::string>> cases = {
      {std::numeric_limits<double>::quiet_NaN(), "json: valore non rappresentabile: NaN"},
      {std::numeric_limits<double>::infinity(), "json: valore non rappresentabile: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: valore non rappresentabile: -Inf"},
  };
  for (const auto& [value, message] : cases) {
    // The bad value comes after a good one, in a list inside a map, so the error has to travel up
    // through both containers to reach the result of encode.
    const auto text = encode(std::map<std::string, std::vector<double>>{{"a", {1, value}}});
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message, message);
  }
  Writer w;
  w.number(1);
  EXPECT_TRUE(w.ok());
}

// Writes itself by hand with writeJson, the alternative to declaring jsonFields. The order of the
// member calls is the order in the output.
struct Patch {
  std::string ref, title;
  void writeJson(Writer& w) const {
    w.beginObject();
    member(w, "ref", ref);
    member(w, "title", title);
    w.endObject();
  }
};

// A record that only declares its fields, as the reader's records do.
struct Identity {
  std::string server, agentId;
  std::vector<Patch> patches;
  static constexpr auto jsonFields() {
    return std::tuple{field("server", &Identity::server), field("agent_id", &Identity::agentId),
                      field("patches", &Identity::patches)};
  }
};

TEST(JsonWriterValues, ScalarsContainersAndRecords) {
  EXPECT_EQ(compact(true), "true");
  EXPECT_EQ(compact(false), "false");
  // A literal is an array of char and could also turn into a pointer or a bool; it must be written
  // as text.
  EXPECT_EQ(compact("literal"), R"("literal")");
  EXPECT_EQ(compact(std::string_view("view")), R"("view")");
  EXPECT_EQ(compact(std::optional<int>()), "null");
  EXPECT_EQ(compact(std::optional<int>(3)), "3");
  EXPECT_EQ(compact(std::vector<int>{}), "[]");
  EXPECT_EQ(compact(std::map<std::string, int>{}), "{}");
  EXPECT_EQ(compact(std::vector<std::string>{"a", "b"}), R"(["a","b"])");
  // Maps come out sorted by key; records in their own order.
  EXPECT_EQ(compact(std::map<std::string, int>{{"z", 1}, {"a", 2}, {"m", 3}}), R"({"a":2,"m":3,"z":1})");
  EXPECT_EQ(compact(Patch{"zeta", "alpha"}), R"({"ref":"zeta","title":"alpha"})");
  // "patches" is given first but "disks" comes out first, as the map sorts its keys. The empty
  // optional gives null and the filled one gives its content, with the record's text escaped as at
  // the top level.
  EXPECT_EQ(compact(std::map<std::string, std::optional<std::vector<Patch>>>{
                {"patches", std::vector<Patch>{{"r", "<t>"}}}, {"disks", std::nullopt}}),
            R"({"disks":null,"patches":[{"ref":"r","title":"\u003ct\u003e"}]})");
  // A record declared for the reader comes out in declaration order, not sorted.
  EXPECT_EQ(compact(Identity{"s&", "a", {{"r", "t"}}}),
            R"({"server":"s\u0026","agent_id":"a","patches":[{"ref":"r","title":"t"}]})");
  EXPECT_EQ(compact(Identity{}), R"({"server":"","agent_id":"","patches":[]})");
  // Keys are escaped like every text.
  EXPECT_EQ(compact(std::map<std::string, int>{{"a\"<\n", 1}}), R"({"a\"\u003c\n":1})");
}

// Absent values both ways: "listed" as null, the others left out, at the
// start, in the middle and at the end of the object.
struct Report {
  std::optional<std::int32_t> count;
  std::optional<std::vector<Identity>> listed;
  std::string name;
  std::optional<std::map<std::string, int>> extra;
  static constexpr auto jsonFields() {
    // count, listed and extra have optional types, but the choice of field or optionalField
    // decides what happens when they are empty: null for listed, no key at all for the other two.
    return std::tuple{optionalField("count", &Report::count), field("listed", &Report::listed),
                      field("name", &Report::name), optionalField("extra", &Report::extra)};
  }
};

// With its one member absent nothing is left, which must give {} with no comma or line break
// inside.
struct OnlyOptional {
  std::optional<std::string> note;
  static constexpr auto jsonFields() { return std::tuple{optionalField("note", &OnlyOptional::note)}; }
};

TEST(JsonWriterValues, AnOptionalFieldIsLeftOutWhenAbsent) {
  struct Case {
    Report report;
    std::string compact, indented;
  };
  // The first row drops the first and last members, so neither a leading nor a trailing comma may
  // remain. The second shows that 0, [] and {} are values and stay; an optional is left out only
  // when it holds nothing.
  const std::vector<Case> cases = {
      {{}, R"({"listed":null,"name":""})", "{\n  \"listed\": null,\n  \"name\": \"\"\n}"},
      {{.count = 0, .listed = std::vector<Identity>{}, .name = "n", .extra = std::map<std::string, int>{}},
       R"({"count":0,"listed":[],"name":"n","extra":{}})",
       "{\n  \"count\": 0,\n  \"listed\": [],\n  \"name\": \"n\",\n  \"extra\": {}\n}"},
      {{.count = -3,
        .listed = std::vector<Identity>{{"s", "a", {}}},
        .name = "",
        .extra = std::map<std::string, int>{{"b", 1}, {"a", 2}}},
       R"({"count":-3,"listed":[{"server":"s","agent_id":"a","patches":[]}],"name":"","extra":{"a":2,"b":1}})",
       "{\n"
       "  \"count\": -3,\n"
       "  \"listed\": [\n"
       "    {\n"
       "      \"server\": \"s\",\n"
       "      \"agent_id\": \"a\",\n"
       "      \"patches\": []\n"
       "    }\n"
       "  ],\n"
       "  \"name\": \"\",\n"
       "  \"extra\": {\n"
       "    \"a\": 2,\n"
       "    \"b\": 1\n"
       "  }\n"
       "}"},
      {{.count = std::nullopt,
        .listed = std::nullopt,
        .name = "x",
        .extra = std::map<std::string, int>{{"k", 1}}},
       R"({"listed":null,"name":"x","extra":{"k":1}})",
       "{\n  \"listed\": null,\n  \"name\": \"x\",\n  \"extra\": {\n    \"k\": 1\n  }\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(c.report), c.compact);
    EXPECT_EQ(indented(c.report), c.indented) << c.compact;
  }
  EXPECT_EQ(compact(OnlyOptional{}), "{}");
  EXPECT_EQ(indented(OnlyOptional{}), "{}");
  // The left-out member must not disturb the commas of the list around it: the first object is
  // empty and the second follows after a single comma.
  EXPECT_EQ(compact(std::vector<OnlyOptional>{{}, {"n"}}), R"([{},{"note":"n"}])");
}

// The calls name no commas: the Writer has to work out from the open containers whether one is
// due, also after a nested container has closed. In an object each value needs a key call before
// it, and each begin needs its matching end.
TEST(JsonWriterValues, NestingBuiltByHand) {
  Writer w;
  w.beginArray();
  w.beginArray();
  w.endArray();
  w.beginObject();
  w.key("a");
  w.beginArray();
  w.null();
  w.integer(-1);
  w.unsignedInteger(2);
  w.endArray();
  w.key("b");
  w.beginObject();
  w.endObject();
  w.endObject();
  w.string("x");
  w.endArray();
  // take is called on an rvalue, so w gives up its text here and is not used again.
  EXPECT_EQ(std::move(w).take(), R"([[],{"a":[null,-1,2],"b":{}},"x"])");
}

TEST(JsonWriterIndented, OneMemberOrElementPerLine) {
  // Empty containers stay on one line even in the indented layout, and a lone number gets no line
  // break either.
  EXPECT_EQ(indented(std::map<std::string, int>{}), "{}");
  EXPECT_EQ(indented(std::vector<int>{}), "[]");
  EXPECT_EQ(indented(7), "7");
  EXPECT_EQ(indented(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}),
            "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}");
  // Places an empty object inside a list and an empty list inside an object, so the short forms
  // are also checked at depth, where indentation comes before them. Each level adds two spaces.
  const std::map<std::string, std::optional<std::vector<std::map<std::string, int>>>> document = {
      {"disks", std::vector<std::map<std::string, int>>{{{"free", 1}, {"total", 2}}, {}}},
      {"empty", std::vector<std::map<std::string, int>>{}},
      {"software", std::nullopt},
  };
  EXPECT_EQ(indented(document),
            "{\n"
            "  \"disks\": [\n"
            "    {\n"
            "      \"free\": 1,\n"
            "      \"total\": 2\n"
            "    },\n"
            "    {}\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"software\": null\n"
            "}");
}

}  // namespace
}  // namespace zanto::json
