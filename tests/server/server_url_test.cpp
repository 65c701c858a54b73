// The server URL type: what a parse keeps and finds, what a join and the
// redacted form give, and the inputs no request could go to.
#include "server/server_url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zanto {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(ServerUrl, KeepsTheTextAndFindsTheOriginJoinAndRedactedForm) {
  struct Case {
    std::string text;
    Origin origin;
    std::string checkin;   // joined with "/api/agent/checkin"
    std::string redacted;  // of the joined URL
  };
  const std::vector<Case> cases = {
      {"https://rmm.example.com",
       {"https", "rmm.example.com", "443"},
       "https://rmm.example.com/api/agent/checkin",
       "https://rmm.example.com/api/agent/checkin"},
      // Scheme and host compare in lower case; the text stays as given.
      {"HTTP://LocalHost:8080",
       {"http", "localhost", "8080"},
       "HTTP://LocalHost:8080/api/agent/checkin",
       "HTTP://LocalHost:8080/api/agent/checkin"},
      {"http://[::1]:9000/base",
       {"http", "[::1]", "9000"},
       "http://[::1]:9000/base/api/agent/checkin",
       "http://[::1]:9000/base/api/agent/checkin"},
      // A hand-written "/" at the end stays, and the path follows it.
      {"https://s.example/",
       {"https", "s.example", "443"},
       "https://s.example//api/agent/checkin",
       "https://s.example//api/agent/checkin"},
      // The password is hidden, the user name is not; neither is part of the origin.
      {"https://admin:s3cr3t@s.example:8443",
       {"https", "s.example", "8443"},
       "https://admin:s3cr3t@s.example:8443/api/agent/checkin",
       "https://admin:xxxxx@s.example:8443/api/agent/checkin"},
      {"http://admin@s.example",
       {"http", "s.example", "80"},
       "http://admin@s.example/api/agent/checkin",
       "http://admin@s.example/api/agent/checkin"},
      // A query's "@" and ":" are no password.
      {"http://s.example?u=e:f@g",
       {"http", "s.example", "80"},
       "http://s.example?u=e:f@g/api/agent/checkin",
       "http://s.example?u=e:f@g/api/agent/checkin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<ServerUrl> url = ServerUrl::parse(c.text);
    ASSERT_TRUE(url.ok()) << url.error().message;
    EXPECT_EQ(url.value().text(), c.text);
    EXPECT_EQ(url.value().origin(), c.origin);

    const ServerUrl joined = url.value().join("/api/agent/checkin");
    EXPECT_EQ(joined.text(), c.checkin);
    EXPECT_EQ(joined.redacted(), c.redacted);
    // The join keeps the origin without a parse of its own: a parse of the
    // joined text must find the same one.
    const Result<ServerUrl> reparsed = ServerUrl::parse(joined.text());
    ASSERT_TRUE(reparsed.ok()) << reparsed.error().message;
    EXPECT_EQ(reparsed.value(), joined);
  }
}

TEST(ServerUrl, RefusesWhatNoRequestCouldGoToAndNeverShowsThePassword) {
  struct Case {
    std::string text;
    std::string error;  // the start of the message
  };
  const std::vector<Case> cases = {
      {"", "URL non valido \"\": "},
      {"rmm.example.com", "URL non valido \"rmm.example.com\": "},
      {"https://", "URL non valido \"https://\": "},
      {"http://exa mple", "URL non valido \"http://exa mple\": "},
      {"https://admin:s3cr3t@exa mple", "URL non valido \"https://admin:xxxxx@exa mple\": "},
      {"http://[::1", "URL non valido \"http://[::1\": "},
      {std::string("http://a\0b", 10), "URL non valido: contiene un byte NUL"},
      {"ftp://admin:s3cr3t@host", "schema \"ftp\" non supportato nell'URL \"ftp://admin:xxxxx@host\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<ServerUrl> url = ServerUrl::parse(c.text);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().kind, ErrorKind::invalidInput);
    EXPECT_THAT(url.error().message, StartsWith(c.error));
    EXPECT_THAT(url.error().message, Not(HasSubstr("s3cr3t")));
  }
}

// The server's own URL takes an endpoint's path after it, which a query or
// a fragment would swallow; any other URL (a redirect's target) may hold them.
TEST(ServerUrl, TheBaseUrlHoldsNeitherAQueryNorAFragment) {
  const std::string refused = "\" non può contenere una query (?) o un frammento (#)";
  struct Case {
    std::string text;
    std::string error;  // of parseBase; empty: taken by both
  };
  const std::vector<Case> cases = {
      {"https://rmm.example.com", ""},
      {"http://[::1]:9000/base/dir", ""},
      {"https://admin:s3cr3t@s.example:8443/base", ""},
      {"http://s.example?x=1", "l'URL del server \"http://s.example?x=1" + refused},
      {"http://s.example/base/?", "l'URL del server \"http://s.example/base/?" + refused},
      {"https://s.example#top", "l'URL del server \"https://s.example#top" + refused},
      {"https://s.example/a?b#c", "l'URL del server \"https://s.example/a?b#c" + refused},
      {"https://admin:s3cr3t@s.example/?u=1",
       "l'URL del server \"https://admin:xxxxx@s.example/?u=1" + refused},
      // What no request could go to keeps parse's own error.
      {"http://exa mple?x", "URL non valido \"http://exa mple?x\": "},
      {"ftp://s.example?x", "schema \"ftp\" non supportato nell'URL \"ftp://s.example?x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<ServerUrl> base = ServerUrl::parseBase(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(base.ok()) << base.error().message;
      EXPECT_EQ(base.value(), ServerUrl::parse(c.text).value());
      continue;
    }
    ASSERT_FALSE(base.ok());
    EXPECT_EQ(base.error().kind, ErrorKind::invalidInput);
    EXPECT_THAT(base.error().message, StartsWith(c.error));
    EXPECT_THAT(base.error().message, Not(HasSubstr("s3cr3t")));
    if (c.error.starts_with("l'URL del server")) {
      EXPECT_TRUE(ServerUrl::parse(c.text).ok()) << c.text;
    }
  }
}

TEST(RedactedUrl, HidesOnlyAPasswordInTheAuthority) {
  struct Case {
    std::string url, shown;
  };
  const std::vector<Case> cases = {
      {"https://a:b@h/x", "https://a:xxxxx@h/x"},
      {"http://a:b:c@d@h/x?u=e:f@g", "http://a:xxxxx@h/x?u=e:f@g"},
      {"http://a@h:80/x", "http://a@h:80/x"},
      {"http://h/x@y:z", "http://h/x@y:z"},
      {"not a url a:b@c", "not a url a:b@c"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactedUrl(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace zanto
