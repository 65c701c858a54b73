#include "server/post_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <tuple>

#include "support/http_peer.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpPeer;
using testing::PeerReply;
using testing::PeerRequest;

// A reply record of the test's own: the transport knows none of the agent's.
struct Reply {
  std::string name;
  std::int32_t count = 0;

  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &Reply::name), json::field("count", &Reply::count)};
  }
};

// A server that gives every request the same reply, and a client for it that reads no environment.
class PostJsonTest : public ::testing::Test {
 protected:
  PostJsonTest() : peer([this](const PeerRequest&) { return reply; }), client(options()) {}

  static HttpClientOptions options() {
    return HttpClientOptions{.timeLimit = 10s, .network = NetworkSettings{}};
  }

  void answer(int status, std::string reason, std::string body) {
    reply = PeerReply{};
    reply.status = status;
    reply.reason = std::move(reason);
    reply.body = std::move(body);
  }

  std::string url() const { return peer.url("/api/x"); }

  const std::map<std::string, int> body{{"b", 1}, {"a", 2}};
  PeerReply reply;
  HttpPeer peer;
  HttpClient client;
};

TEST_F(PostJsonTest, BodyGoesOutCompactWithSortedKeys) {
  answer(200, "OK", "{}");
  ASSERT_TRUE(postJSON(client, url(), nullptr, body).ok());
  const std::map<std::string, std::map<std::string, double>> nested{
      {"metrics", {{"ram", 73.7}, {"cpu", 20}}}};
  ASSERT_TRUE(postJSON(client, url(), nullptr, nested).ok());
  EXPECT_EQ(peer.requests().at(0).body, R"({"a":2,"b":1})");
  EXPECT_EQ(peer.requests().at(1).body, R"({"metrics":{"cpu":20,"ram":73.7}})");
}

TEST_F(PostJsonTest, BodyThatCannotBeEncodedGoesOutEmpty) {
  answer(200, "OK", "{}");
  const std::map<std::string, double> broken{{"cpu", std::nan("")}};
  ASSERT_TRUE(postJSON(client, url(), nullptr, broken).ok());
  const auto request = peer.requests().at(0);
  EXPECT_EQ(request.header("Content-Length"), "0");
  EXPECT_EQ(request.body, "");
}

TEST_F(PostJsonTest, IdentityHeadersOnlyWithAnIdentity) {
  answer(200, "OK", "{}");
  const Identity identity{"agent-7", ""};
  const Identity blank{" ", "\t "};  // present, however blank
  ASSERT_TRUE(postJSON(client, url(), &identity, body).ok());
  ASSERT_TRUE(postJSON(client, url(), nullptr, body).ok());
  ASSERT_TRUE(postJSON(client, url(), &blank, body).ok());
  const auto requests = peer.requests();
  EXPECT_EQ(requests[0].header("X-Agent-Id"), "agent-7");
  EXPECT_EQ(requests[0].header("X-Agent-Secret"), "");
  EXPECT_EQ(requests[1].header("X-Agent-Id"), std::nullopt);
  EXPECT_EQ(requests[1].header("X-Agent-Secret"), std::nullopt);
  EXPECT_EQ(requests[2].header("X-Agent-Id"), "");
  EXPECT_EQ(requests[2].header("X-Agent-Secret"), "");
}

TEST_F(PostJsonTest, EmptyOkReplyFailsOnlyWithATarget) {
  answer(200, "OK", "");
  EXPECT_TRUE(postJSON(client, url(), nullptr, body).ok());
  Reply target;
  EXPECT_FALSE(postJSON(client, url(), nullptr, body, target).ok());
}

TEST_F(PostJsonTest, NullReplyLeavesTheTarget) {
  answer(200, "OK", " null\n");
  Reply target{"kept", 42};
  ASSERT_TRUE(postJSON(client, url(), nullptr, body, target).ok());
  EXPECT_EQ(target.name, "kept");
  EXPECT_EQ(target.count, 42);
}

TEST_F(PostJsonTest, OkReplyFillsTheTargetByTheReadingRules) {
  answer(200, "OK", R"({"nAmE":"a-1","count":7,"extra":{"x":[1,2]}})");
  Reply target;
  ASSERT_TRUE(postJSON(client, url(), nullptr, body, target).ok());
  EXPECT_EQ(target.name, "a-1");
  EXPECT_EQ(target.count, 7);

  answer(200, "OK", R"({"count":2147483648})");
  EXPECT_FALSE(postJSON(client, url(), nullptr, body, target).ok());
}

TEST_F(PostJsonTest, AnyOtherStatusIsTheServerError) {
  struct Case {
    int status;
    std::string reason, body, error;
  };
  const std::vector<Case> cases = {
      {201, "Created", R"({"agent_id":"a"})", R"(server: 201 Created {"agent_id":"a"})"},
      {500, "Internal Server Error", " \t oops \n", "server: 500 Internal Server Error oops"},
      {404, "Not Found", "", "server: 404 Not Found "},
      {204, "No Content", "", "server: 204 No Content "},
      {503, "Service Unavailable", "  \n ", "server: 503 Service Unavailable "},
      {401, "Unauthorized", "bad\nsecret", "server: 401 Unauthorized bad\nsecret"},
      {304, "Not Modified", "", "server: 304 Not Modified "},
  };
  for (const Case& c : cases) {
    answer(c.status, c.reason, c.body);
    Reply target{"kept", 1};
    const Status withTarget = postJSON(client, url(), nullptr, body, target);
    ASSERT_FALSE(withTarget.ok()) << c.status;
    EXPECT_EQ(withTarget.error().message, c.error);
    EXPECT_EQ(target.name, "kept");
    const Status without = postJSON(client, url(), nullptr, body);
    ASSERT_FALSE(without.ok());
    EXPECT_EQ(without.error().message, c.error);
  }
}

TEST_F(PostJsonTest, ReplyPastTheCapIsCut) {
  // The value ends within the cap and only white space follows it there: it decodes.
  answer(200, "OK", R"({"count":20})" + std::string(11 << 20, ' '));
  Reply target;
  EXPECT_TRUE(postJSON(client, url(), nullptr, body, target).ok());
  EXPECT_EQ(target.count, 20);

  // The value goes on past the cap: it is cut off and fails to decode.
  answer(200, "OK", R"({"name":"n","x":")" + std::string(11 << 20, 'a') + R"("})");
  EXPECT_FALSE(postJSON(client, url(), nullptr, body, target).ok());

  // An error text carries the body up to the cap.
  answer(500, "Internal Server Error", std::string(11 << 20, 'e'));
  const Status failed = postJSON(client, url(), nullptr, body);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message.size(),
            std::string("server: 500 Internal Server Error ").size() + maxReplyBytes);
}

TEST_F(PostJsonTest, TrickledReplyIsCutAtTheLimitAndFailsToDecode) {
  answer(200, "OK", R"({"count":20,"pad":")" + std::string(2000, 'p') + R"("})");
  reply.trickleBytes = 10;
  reply.trickleEvery = 20ms;
  HttpClient hurried(HttpClientOptions{.timeLimit = 500ms, .network = NetworkSettings{}});
  Reply target;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(postJSON(hurried, url(), nullptr, body, target).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(PostJsonTest, TransportErrorsComeBackUnchanged) {
  EXPECT_THAT(postJSON(client, "gopher://127.0.0.1/x", nullptr, body).error().message, HasSubstr("gopher"));
  EXPECT_EQ(peer.accepts(), 0);
}

}  // namespace
}  // namespace zanto
