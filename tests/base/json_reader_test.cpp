/*
 * Runs decode over JSON texts and compares what ends up in the target as well as the exact Italian
 * error message. Records describe themselves through a jsonFields tuple that ties keys to members,
 * and their defaulted equality lets one comparison cover a whole record. The main test is a table:
 * each case decodes into a fresh record from start() and gives its expected result as a change to
 * that same record, so fields that must stay untouched are checked too. Later tests cover key
 * matching, deep nesting, other target types, optional members, round trips through encode, and
 * error texts that must not repeat the document.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json_writer.h"

namespace zanto::json {
namespace {

// The defaults matter to the tests: an element added to a list starts as {0, ""}, so a key missing
// from its object shows up as exactly these values.
struct Item {
  std::int32_t id = 0;
  std::string name;
  static constexpr auto jsonFields() {
    return std::tuple{field("id", &Item::id), field("name", &Item::name)};
  }
  bool operator==(const Item&) const = default;
};

// Has one member for each kind of target the table needs: text, boolean, 32-bit integer, nested
// record, list of records and list of texts. The keys equal the member names, so the paths quoted
// in error messages, such as "items[0].id", can be read straight off this type.
struct Sample {
  std::string text;
  bool flag = false;
  std::int32_t count = 0;
  Item item;
  std::vector<Item> items;
  std::vector<std::string> tags;
  static constexpr auto jsonFields() {
    return std::tuple{field("text", &Sample::text),   field("flag", &Sample::flag),
                      field("count", &Sample::count), field("item", &Sample::item),
                      field("items", &Sample::items), field("tags", &Sample::tags)};
  }
  bool operator==(const Sample&) const = default;
};

// Two fields whose keys differ only in letter case, and one that folds.
struct Spelling {
  std::string lower, upper, mixed;
  static constexpr auto jsonFields() {
    // The order of declaration is part of the test: "Key" matches neither "key" nor "KEY" exactly
    // and must go to the field declared first, which is lower.
    return std::tuple{field("key", &Spelling::lower), field("KEY", &Spelling::upper),
                      field("agent_id", &Spelling::mixed)};
  }
  bool operator==(const Spelling&) const = default;
};

// A decoded record starts from this one, so a field left alone shows.
Sample start() {
  Sample s;
  s.text = "old";
  s.count = 5;
  s.item = {1, "one"};
  // flag and items are not set here, so an untouched record has false and an empty list there,
  // while text, count, item and tags hold values that an unwanted reset would wipe out.
  s.tags = {"keep"};
  return s;
}

// One row of the table. expected is compared even when error is set, because a failed decode may
// still have filled some fields.
struct DecodeCase {
  std::string name;
  std::string document;
  Sample expected;
  std::string error;  // empty: success
};

// Applies change to a copy of the starting record, so a case spells out just the fields that the
// document is supposed to alter. It has to build on start(), as the decode target does; otherwise
// untouched fields would differ.
Sample with(auto change) {
  Sample s = start();
  change(s);
  return s;
}

TEST(JsonReader, DecodesDocumentsIntoRecords) {
  // The rows fall into three groups: documents that decode, documents with a value of the wrong
  // type (the first such error is reported, the other fields are still filled), and malformed
  // documents (the target stays as it was, even for fields that came before the syntax error).
  const std::vector<DecodeCase> cases = {
      {"all fields", R"({"text":"t","flag":true,"count":-7,"item":{"id":2,"name":"two"},
                        "items":[{"id":3},{"name":"x"}],"tags":["a","b"]})",
       with([](Sample& s) {
         s.text = "t";
         s.flag = true;
         s.count = -7;
         s.item = {2, "two"};
         // New elements start from Item's defaults and not from the "one" item of start():
         // {"id":3} gives an empty name and {"name":"x"} gives id 0.
         s.items = {{3, ""}, {0, "x"}};
         s.tags = {"a", "b"};
       }),
       ""},
      {"empty object", "{}", start(), ""},
      {"white space around", " \t\r\n{ \"count\" : 1 } \n ", with([](Sample& s) { s.count = 1; }), ""},
      {"top-level null", "null", start(), ""},
      {"null leaves fields", R"({"text":null,"count":null,"item":null,"tags":null})", start(), ""},
      {"missing keys leave fields", R"({"flag":true})", with([](Sample& s) { s.flag = true; }), ""},
      {"nested record merges", R"({"item":{"name":"uno"}})", with([](Sample& s) { s.item.name = "uno"; }),
       ""},
      {"array replaces", R"({"tags":[]})", with([](Sample& s) { s.tags.clear(); }), ""},
      {"null element", R"({"items":[null,{"id":1}],"tags":[null]})", with([](Sample& s) {
         // A null element still takes its place in the list as a default Item, so the list has two
         // elements and id 1 stays at index 1. At the level of a field, null would have changed
         // nothing.
         s.items = {{}, {1, ""}};
         s.tags = {""};
       }),
       ""},
      {"case-insensitive keys", R"({"TEXT":"a","Flag":true,"cOUNT":3})", with([](Sample& s) {
         s.text = "a";
         s.flag = true;
         s.count = 3;
       }),
       ""},
      {"last duplicate wins", R"({"text":"a","text":"b","TEXT":"c","count":1,"count":2})",
       with([](Sample& s) {
         // "TEXT" comes last and wins over two exact spellings of "text": among duplicates for one
         // field the position in the document decides, not how closely the key matches.
         s.text = "c";
         s.count = 2;
       }),
       ""},
      {"unknown keys skipped at any depth",
       R"({"other":{"a":[1,{"b":[[],{}]}],"text":"no"},"more":[{"count":9}],"x":null,"y":1.5e300,
           "item":{"extra":{"id":4},"id":6},"z":"s"})",
       with([](Sample& s) { s.item.id = 6; }), ""},
      {"underscore is not folded", R"({"te_xt":"a"})", start(), ""},
      {"escapes", R"({"text":"\"\\\/\b\f\n\r\t\u00e9\u20ac\ud83d\ude00"})",
       with([](Sample& s) { s.text = "\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"; }), ""},
      {"invalid UTF-8 read as U+FFFD", "{\"text\":\"a\xFF\xC3(\",\"count\":1}", with([](Sample& s) {
         // \xFF can't occur in UTF-8 and becomes one U+FFFD. \xC3 opens a two-byte character, but
         // "(" is no continuation byte, so \xC3 alone is replaced and "(" survives.
         s.text = "a\xEF\xBF\xBD\xEF\xBF\xBD(";
         s.count = 1;
       }),
       ""},
      {"lone surrogates read as U+FFFD",
       R"({"text":"a\ud800b\uDC00c\ud83d","tags":["\\ud800"],"count":1,"items":[{"name":"\udbff\ud83d\ude00"}]})",
       with([](Sample& s) {
         s.text =
             "a\xEF\xBF\xBD"
             "b\xEF\xBF\xBD"
             "c\xEF\xBF\xBD";
         // The document holds an escaped backslash followed by the plain letters ud800, so the
         // result is that six-character text and not a surrogate.
         s.tags = {"\\ud800"};
         s.count = 1;
         s.items = {Item{.id = 0, .name = "\xEF\xBF\xBD\xF0\x9F\x98\x80"}};
       }),
       ""},
      {"int32 bounds", R"({"count":-2147483648,"item":{"id":2147483647}})", with([](Sample& s) {
         // Both values are the last ones that fit. The rows "above int32" and "below int32" go one
         // step further, to 2147483648 and -2147483649, and must fail.
         s.count = -2147483648;
         s.item.id = 2147483647;
       }),
       ""},
      {"minus zero", R"({"count":-0})", with([](Sample& s) { s.count = 0; }), ""},

      // Wrong types: an error, but the other fields are still taken.
      {"number into string", R"({"text":5,"count":1})", with([](Sample& s) { s.count = 1; }),
       R"(json: impossibile decodificare un numero in "text" (tipo atteso: stringa))"},
      {"string into bool", R"({"flag":"true","text":"t"})", with([](Sample& s) { s.text = "t"; }),
       R"(json: impossibile decodificare una stringa in "flag" (tipo atteso: booleano))"},
      {"bool into int", R"({"count":true})", start(),
       R"(json: impossibile decodificare un booleano in "count" (tipo atteso: intero a 32 bit))"},
      {"object into string skipped whole", R"({"text":{"text":"inner","a":[1]},"count":2})",
       with([](Sample& s) { s.count = 2; }),
       R"(json: impossibile decodificare un oggetto in "text" (tipo atteso: stringa))"},
      {"array into record", R"({"item":[{"id":9}],"flag":true})", with([](Sample& s) { s.flag = true; }),
       R"(json: impossibile decodificare un array in "item" (tipo atteso: oggetto))"},
      {"string into array", R"({"tags":"a","count":3})", with([](Sample& s) { s.count = 3; }),
       R"(json: impossibile decodificare una stringa in "tags" (tipo atteso: array))"},
      {"first error wins", R"({"text":1,"flag":2,"count":3})", with([](Sample& s) { s.count = 3; }),
       R"(json: impossibile decodificare un numero in "text" (tipo atteso: stringa))"},
      {"wrong element goes on", R"({"items":[{"id":"x","name":"a"},"b",{"id":2}]})", with([](Sample& s) {
         // Decoding goes on after an error inside a list. The first element loses its id but keeps
         // the name "a", the text "b" leaves a default Item in its place, and the third is read
         // normally. The message names the first error alone, with its path items[0].id.
         s.items = {{0, "a"}, {}, {2, ""}};
       }),
       R"(json: impossibile decodificare una stringa in "items[0].id" (tipo atteso: intero a 32 bit))"},
      {"wrong element of a record list", R"({"items":[1,{"id":2}]})", with([](Sample& s) {
         // The number 1 can't become an Item, yet a default one holds index 0, so the record with
         // id 2 doesn't move up.
         s.items = {{}, {2, ""}};
       }),
       R"(json: impossibile decodificare un numero in "items[0]" (tipo atteso: oggetto))"},
      {"nested wrong type", R"({"item":{"name":false,"id":3}})", with([](Sample& s) { s.item.id = 3; }),
       R"(json: impossibile decodificare un booleano in "item.name" (tipo atteso: stringa))"},
      {"fraction", R"({"count":1.5})", start(),
       R"(json: impossibile decodificare il numero 1.5 in "count" (tipo atteso: intero a 32 bit))"},
      {"integral fraction", R"({"count":2.0})", start(),
       R"(json: impossibile decodificare il numero 2.0 in "count" (tipo atteso: intero a 32 bit))"},
      {"exponent", R"({"count":1e2})", start(),
       R"(json: impossibile decodificare il numero 1e2 in "count" (tipo atteso: intero a 32 bit))"},
      {"above int32", R"({"count":2147483648})", start(),
       R"(json: impossibile decodificare il numero 2147483648 in "count" (tipo atteso: intero a 32 bit))"},
      {"below int32", R"({"count":-2147483649})", start(),
       R"(json: impossibile decodificare il numero -2147483649 in "count" (tipo atteso: intero a 32 bit))"},
      {"above uint64", R"({"count":18446744073709551616})", start(),
       R"(json: impossibile decodificare il numero 18446744073709551616 in "count" (tipo atteso: intero a 32 bit))"},
      {"uint64 max", R"({"count":18446744073709551615})", start(),
       R"(json: impossibile decodificare il numero 18446744073709551615 in "count" (tipo atteso: intero a 32 bit))"},
      {"top-level array", "[1]", start(), "json: impossibile decodificare un array (tipo atteso: oggetto)"},
      {"top-level string", R"("text")", start(),
       "json: impossibile decodificare una stringa (tipo atteso: oggetto)"},
      {"top-level number", "12", start(), "json: impossibile decodificare un numero (tipo atteso: oggetto)"},

      // Malformed documents change nothing.
      {"empty document", "", start(), "json: fine inattesa del documento"},
      {"only white space", " \n", start(), "json: fine inattesa del documento"},
      {"cut short", R"({"text":"a","count":)", start(), "json: fine inattesa del documento"},
      {"cut inside a text", R"({"text":"abc)", start(), "json: fine inattesa del documento"},
      {"trailing value", R"({"text":"a"} {})", start(),
       "json: errore di sintassi alla riga 1, colonna 14: unexpected '{'; expected end of input"},
      {"trailing garbage", "{}x", start(),
       "json: errore di sintassi alla riga 1, colonna 3: invalid literal; expected end of input"},
      {"trailing comma", R"({"text":"a",})", start(),
       "json: errore di sintassi alla riga 1, colonna 13: unexpected '}'; expected string literal"},
      {"bad literal", R"({"flag":tru})", start(),
       "json: errore di sintassi alla riga 1, colonna 12: invalid literal"},
      {"raw control character", "{\"text\":\"a\nb\"}", start(),
       "json: errore di sintassi alla riga 2, colonna 0: invalid string: control character U+000A (LF) must "
       "be "
       "escaped to \\u000A or \\n"},
      {"single quotes", "{'text':1}", start(),
       "json: errore di sintassi alla riga 1, colonna 2: invalid literal; expected string literal"},
      {"comment", "{} // note", start(),
       "json: errore di sintassi alla riga 1, colonna 4: invalid literal; expected end of input"},
      {"type error then syntax error", R"({"text":1,"count":2,)", start(),
       "json: fine inattesa del documento"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new target for each row; a shared one would carry values from one document into the next.
    Sample target = start();
    const Status status = decode(c.document, target);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.error().message;
    } else {
      // ASSERT rather than EXPECT, because error() is read next and there is one only if decoding
      // failed. It also ends the test, so rows after a wrongly accepted document don't run.
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message, c.error);
    }
    // Runs for failed rows too. This is what tells a type error, which keeps the good fields, from
    // a syntax error, which must leave start() unchanged.
    EXPECT_EQ(target, c.expected);
  }
}

// An exact match has to be looked for among all fields before letter case is ignored; a single
// pass that folds as it goes would send both "KEY" and "key" to lower and leave upper empty.
TEST(JsonReader, PrefersTheExactKeyThenTheFirstFoldedOne) {
  Spelling s;
  ASSERT_TRUE(decode(R"({"KEY":"u","key":"l","Agent_Id":"m"})", s).ok());
  EXPECT_EQ(s, (Spelling{"l", "u", "m"}));

  Spelling folded;
  // "AGENTID" lacks the underscore of "agent_id", so it counts as unknown and mixed stays empty:
  // folding covers letter case and nothing else.
  ASSERT_TRUE(decode(R"({"Key":"x","AGENTID":"no"})", folded).ok());
  EXPECT_EQ(folded, (Spelling{"x", "", ""}));
}

TEST(JsonReader, DeepNestingNeedsNoStack) {
  // A reader that called itself once per level would run out of stack long before a million
  // levels.
  const std::size_t depth = 1'000'000;
  // The nesting sits under an unknown key, so it goes through the code that skips values. "count"
  // follows it to show that the skip ends at the matching bracket and that reading goes on there.
  const std::string deep =
      R"({"other":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"count":4})";
  Sample s;
  ASSERT_TRUE(decode(deep, s).ok());
  EXPECT_EQ(s.count, 4);

  Sample unbalanced;
  // A top-level array is also the wrong type for a Sample, but the missing brackets make the
  // document malformed, and that error takes precedence.
  EXPECT_EQ(decode(std::string(depth, '['), unbalanced).error().message, "json: fine inattesa del documento");
}

TEST(JsonReader, DecodesIntoOtherTargetTypes) {
  std::vector<Item> items;
  // At the top level a list is accepted when the target is one. Keys inside its elements ignore
  // letter case as well: "ID" and "Name" reach id and name.
  ASSERT_TRUE(decode(R"([{"id":1},{"ID":2,"Name":"b"}])", items).ok());
  EXPECT_EQ(items, (std::vector<Item>{{1, ""}, {2, "b"}}));

  std::string text = "old";
  // With a target that is no record there is no path to quote, so the message leaves out the field
  // part. The old text must survive the failed attempt.
  EXPECT_EQ(decode("3", text).error().message,
            "json: impossibile decodificare un numero (tipo atteso: stringa)");
  EXPECT_EQ(text, "old");
  ASSERT_TRUE(decode(R"("new")", text).ok());
  EXPECT_EQ(text, "new");
}

// Optional members, as a stored result record has them: set by a value (an
// empty list included), left as they were by null and by a missing key.
struct Maybe {
  std::optional<std::int32_t> number;
  std::optional<Item> item;
  std::optional<std::vector<Item>> items;
  static constexpr auto jsonFields() {
    // optionalField makes encode leave out an empty member, so Maybe{} is written as {} in the
    // round trip below; decoding that must give empty members again.
    return std::tuple{optionalField("number", &Maybe::number), optionalField("item", &Maybe::item),
                      optionalField("items", &Maybe::items)};
  }
  bool operator==(const Maybe&) const = default;
};

TEST(JsonReader, AnOptionalIsSetByAValueAndLeftAsItWasByNull) {
  struct Case {
    std::string document;
    Maybe before;
    Maybe expected;
    std::string error;
  };
  // Starts with a value on purpose: only a filled member can show that null and missing keys leave
  // it alone instead of clearing it.
  const Maybe seven{.number = 7, .item = std::nullopt, .items = std::nullopt};
  // Zero and an empty list count as values and fill the optional. In the last row "3" is a text,
  // so decoding fails, yet number then holds 0 and is not empty: after an error a filled optional
  // doesn't prove that the document had a usable value.
  const std::vector<Case> cases = {
      {"{}", {}, {}, ""},
      {R"({"number":null,"item":null,"items":null})", {}, {}, ""},
      {R"({"number":null})", seven, seven, ""},
      {R"({"number":0,"items":[]})",
       {},
       {.number = 0, .item = std::nullopt, .items = std::vector<Item>{}},
       ""},
      {R"({"item":{"id":2},"items":[{"name":"a"},null]})",
       {},
       {.number = std::nullopt, .item = Item{2, ""}, .items = std::vector<Item>{{0, "a"}, {0, ""}}},
       ""},
      {R"({"NUMBER":3})", seven, {.number = 3, .item = std::nullopt, .items = std::nullopt}, ""},
      {R"({"number":"3"})",
       {},
       {.number = 0, .item = std::nullopt, .items = std::nullopt},
       R"(json: impossibile decodificare una stringa in "number" (tipo atteso: intero a 32 bit))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    Maybe decoded = c.before;
    const Status status = decode(c.document, decoded);
    // error() is read just when decoding failed; a success compares as an empty message.
    EXPECT_EQ(status.ok() ? "" : status.error().message, c.error);
    EXPECT_EQ(decoded, c.expected);
  }

  const Maybe full{.number = -1, .item = Item{4, "d"}, .items = std::vector<Item>{{5, "e"}}};
  // Round trip of both extremes, all members empty and all filled.
  for (const Maybe& record : {Maybe{}, full}) {
    const auto encoded = encode(record);
    ASSERT_TRUE(encoded.ok());
    // Starts empty, so a match with full can come only from the encoded text.
    Maybe decoded;
    ASSERT_TRUE(decode(encoded.value(), decoded).ok()) << encoded.value();
    EXPECT_EQ(decoded, record) << encoded.value();
  }
}

TEST(JsonReader, ReadsBackWhatTheWriterWrites) {
  // All texts are valid UTF-8, since invalid bytes would come back as U+FFFD and not compare
  // equal. The length 9 is given because the control characters start with a NUL, which would
  // otherwise end the text at once.
  const std::vector<std::string> texts = {
      "",        "<a href=\"x\">&amp;</a>",  std::string("\0\x01\x1f\x7f\b\f\n\r\t", 9),
      "\\ / \"", "\xE2\x80\xA8\xE2\x80\xA9", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD"};
  for (const auto& text : texts) {
    // The indented layout puts line breaks and spaces around the element, so this also checks that
    // the reader skips them without touching white space inside the text.
    const auto encoded = encode(std::vector<std::string>{text}, Layout::indented);
    ASSERT_TRUE(encoded.ok());
    std::vector<std::string> decoded;
    ASSERT_TRUE(decode(encoded.value(), decoded).ok()) << encoded.value();
    EXPECT_EQ(decoded, std::vector<std::string>{text});
  }
}

TEST(JsonReader, ErrorsQuoteNoTextOfTheDocument) {
  // The tokeniser's message quotes the token it stopped in; a secret can
  // hold the very characters that end such a quote.
  const std::vector<std::string> documents = {
      "{\"text\":\"s3cret\x01\"}",
      "{\"text\":\"ab'; s3cret\x01\"}",
      "{\"text\":\"ab'; expected s3cret\\q\"}",
      "{\"text\":\"ab'; s3cret'; x\\u12\"}",
      "[\"ab'; s3cret\x1f",
  };
  for (const auto& document : documents) {
    Sample s;
    const Status status = decode(document, s);
    ASSERT_FALSE(status.ok()) << document;
    EXPECT_EQ(status.error().message.find("s3cret"), std::string::npos) << status.error().message;
  }
  // Nor does a text that reads like the tokeniser's own words change what the error says.
  Sample s;
  const Status status = decode("{\"text\":\"missing closing quote\x01\"}", s);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().message.find("control character U+0001"), std::string::npos)
      << status.error().message;
}

}  // namespace
}  // namespace zanto::json
