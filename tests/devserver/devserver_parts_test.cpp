// The stand-in server's pure pieces, in process: the checks that guard the
// admin interface and the identities, and the parsing of rules and options.
#include <gtest/gtest.h>

#include <set>

#include "admin_api.h"
#include "event_lines.h"
#include "options.h"
#include "random_text.h"
#include "reply_rule.h"

namespace zanto::devserver {
namespace {

using nlohmann::json;

TEST(IsLoopback, AcceptsOnlyLoopbackAddresses) {
  struct Case {
    const char* address;
    bool loopback;
  };
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"127.255.3.4", true}, Case{"::1", true},
                        Case{"::ffff:127.0.0.1", true}, Case{"128.0.0.1", false}, Case{"10.0.0.1", false},
                        Case{"0.0.0.0", false}, Case{"::", false}, Case{"::ffff:10.0.0.1", false},
                        Case{"localhost", false}, Case{"", false}, Case{"127.0.0.1 ", false}}) {
    EXPECT_EQ(isLoopback(c.address), c.loopback) << '"' << c.address << '"';
  }
}

TEST(ConstantTimeEqual, IsPlainEqualityOfTexts) {
  struct Case {
    std::string_view expected, given;
    bool equal;
  };
  for (const Case& c :
       {Case{"abc", "abc", true}, Case{"", "", true}, Case{"abc", "abd", false}, Case{"abc", "ab", false},
        Case{"abc", "abcd", false}, Case{"abc", "", false}, Case{"", "a", false},
        Case{std::string_view("a\0b", 3), std::string_view("a\0c", 3), false}}) {
    EXPECT_EQ(constantTimeEqual(c.expected, c.given), c.equal) << c.expected << " / " << c.given;
  }
}

TEST(RandomText, GivesDistinctWellFormedValues) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string uuid = randomUuid();
    ASSERT_EQ(uuid.size(), 36U);
    EXPECT_EQ(uuid[14], '4') << uuid;
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
    for (std::size_t dash : {8U, 13U, 18U, 23U}) EXPECT_EQ(uuid[dash], '-') << uuid;
    std::string secret = randomHex(32);
    EXPECT_EQ(secret.size(), 64U);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(seen.insert(uuid).second);
    EXPECT_TRUE(seen.insert(secret).second);
  }
}

TEST(ParseHostPort, SplitsAtTheLastColon) {
  Result<HostPort> v4 = parseHostPort("127.0.0.1:8080");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4.value().host, "127.0.0.1");
  EXPECT_EQ(v4.value().port, 8080);
  Result<HostPort> v6 = parseHostPort("[::1]:0");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6.value().host, "::1");
  EXPECT_EQ(v6.value().port, 0);
  for (const char* bad : {"127.0.0.1", ":80", "host:", "host:-1", "host:65536", "host:8o"}) {
    EXPECT_FALSE(parseHostPort(bad)) << bad;
  }
}

TEST(Options, ReadsValuesSwitchesAndRefusesTheRest) {
  KnownOptions known{{"token", "count"}, {"verbose"}};
  Result<Options> parsed = Options::parse({"--token", "a", "--token=b", "--verbose", "--count", "5"}, known);
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed.value().values("token"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(parsed.value().has("verbose"));
  EXPECT_FALSE(parsed.value().has("other"));
  EXPECT_EQ(parsed.value().integer("count", 0, 0, 10).value(), 5);
  EXPECT_FALSE(parsed.value().integer("count", 0, 0, 4));
  EXPECT_EQ(parsed.value().integer("absent", 7, 0, 4).value(), 7);
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"--token"}, {"--verbose=1"}, {"--other"}, {"token"}, {"--"}}) {
    EXPECT_FALSE(Options::parse(bad, known)) << bad[0];
  }
}

TEST(ReplyRule, ReadsTheAdminFormAndRefusesBadValues) {
  Result<ReplyRule> rule = ReplyRule::fromJson(json{{"endpoint", "result"},
                                                    {"agent_id", "a"},
                                                    {"count", 0},
                                                    {"status", 503},
                                                    {"body", ""},
                                                    {"delay_ms", 10},
                                                    {"interval", -5},
                                                    {"inventory_due", false}});
  ASSERT_TRUE(rule) << rule.error().message;
  EXPECT_EQ(rule.value().endpoint, Endpoint::result);
  EXPECT_EQ(rule.value().count, 0);
  EXPECT_EQ(rule.value().body, "");
  EXPECT_EQ(rule.value().interval, -5);
  Result<ReplyRule> again = ReplyRule::fromJson(rule.value().toJson());
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value().toJson(), rule.value().toJson());

  for (const json& bad :
       {json::array(), json::object(), json{{"endpoint", "Checkin"}},
        json{{"endpoint", "checkin"}, {"status", 99}}, json{{"endpoint", "checkin"}, {"count", -1}},
        json{{"endpoint", "checkin"}, {"interval", 1.5}},
        json{{"endpoint", "checkin"}, {"interval", 18446744073709551615U}},
        json{{"endpoint", "checkin"}, {"inventory_due", 1}}, json{{"endpoint", "checkin"}, {"body", 1}}}) {
    EXPECT_FALSE(ReplyRule::fromJson(bad)) << bad;
  }
}

TEST(ResultLine, ShowsTheFirstLineCutOnACharacterBoundary) {
  std::string output = std::string(119, 'a') + "\xc3\xa8" + "tail\nsecond";
  std::string line = resultLine("A", json{{"id", 3}, {"exit_code", -1}, {"output", output}});
  EXPECT_EQ(line, "result A command=3 exit_code=-1 output=\"" + std::string(119, 'a') + "...\"");
  EXPECT_EQ(resultLine("A", json{{"id", 4}, {"exit_code", 0}, {"output", "ok"}, {"patches", json::array()}}),
            "result A command=4 exit_code=0 output=\"ok\" patches=0");
}

}  // namespace
}  // namespace zanto::devserver
