#include "server/post_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "server/endpoints.h"
#include "server/records.h"
#include "support/http_peer.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpPeer;
using testing::PeerReply;
using testing::PeerRequest;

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

  std::string url() const { return peer.url(std::string(checkinPath)); }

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
  CheckinResp target;
  EXPECT_FALSE(postJSON(client, url(), nullptr, body, target).ok());
}

TEST_F(PostJsonTest, NullReplyLeavesTheTarget) {
  answer(200, "OK", " null\n");
  CheckinResp target;
  target.interval = 42;
  target.inventoryDue = true;
  ASSERT_TRUE(postJSON(client, url(), nullptr, body, target).ok());
  EXPECT_EQ(target.interval, 42);
  EXPECT_TRUE(target.inventoryDue);
}

TEST_F(PostJsonTest, KeysMatchWithoutRegardToCase) {
  answer(200, "OK", R"({"agentid":"wrong","AGENT_ID":"a-1","Secret":"s3"})");
  EnrollReply target;
  ASSERT_TRUE(postJSON(client, peer.url(std::string(enrollPath)), nullptr, body, target).ok());
  EXPECT_EQ(target.agentId, "a-1");
  EXPECT_EQ(target.secret, "s3");
}

TEST_F(PostJsonTest, CheckinReplyFillsTheRecord) {
  answer(200, "OK",
         R"({"commands":[{"id":3,"kind":"script","shell":"bash","body":"echo hi"},{"id":4,"kind":"reboot"}],)"
         R"("interval":60,"inventory_due":true,"extra":{"x":[1,2]}})");
  CheckinResp target;
  ASSERT_TRUE(postJSON(client, url(), nullptr, body, target).ok());
  ASSERT_EQ(target.commands.size(), 2u);
  EXPECT_EQ(target.commands[0].id, 3);
  EXPECT_EQ(target.commands[0].kind, "script");
  EXPECT_EQ(target.commands[0].shell, "bash");
  EXPECT_EQ(target.commands[0].body, "echo hi");
  EXPECT_EQ(target.commands[1].id, 4);
  EXPECT_EQ(target.commands[1].shell, "");
  EXPECT_EQ(target.interval, 60);
  EXPECT_TRUE(target.inventoryDue);
}

TEST_F(PostJsonTest, CheckinReplyWithBadIntegersFails) {
  for (const char* text : {R"({"interval":1.5})", R"({"interval":2147483648})",
                           R"({"commands":[{"id":-2147483649}]})", R"({"commands":null,"interval":"60"})"}) {
    answer(200, "OK", text);
    CheckinResp target;
    EXPECT_FALSE(postJSON(client, url(), nullptr, body, target).ok()) << text;
  }
  answer(200, "OK", R"({"commands":null,"interval":-2147483648})");
  CheckinResp target;
  ASSERT_TRUE(postJSON(client, url(), nullptr, body, target).ok());
  EXPECT_TRUE(target.commands.empty());
  EXPECT_EQ(target.interval, -2147483647 - 1);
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
    EnrollReply target{"kept", "kept"};
    const Status withTarget = postJSON(client, url(), nullptr, body, target);
    ASSERT_FALSE(withTarget.ok()) << c.status;
    EXPECT_EQ(withTarget.error().message, c.error);
    EXPECT_EQ(target.agentId, "kept");
    const Status without = postJSON(client, url(), nullptr, body);
    ASSERT_FALSE(without.ok());
    EXPECT_EQ(without.error().message, c.error);
  }
}

TEST_F(PostJsonTest, ReplyPastTheCapIsCut) {
  // The value ends within the cap and only white space follows it there: it decodes.
  answer(200, "OK", R"({"interval":20})" + std::string(11 << 20, ' '));
  CheckinResp target;
  EXPECT_TRUE(postJSON(client, url(), nullptr, body, target).ok());
  EXPECT_EQ(target.interval, 20);

  // The value goes on past the cap: it is cut off and fails to decode.
  answer(200, "OK", R"({"commands":[],"x":")" + std::string(11 << 20, 'a') + R"("})");
  EXPECT_FALSE(postJSON(client, url(), nullptr, body, target).ok());

  // An error text carries the body up to the cap.
  answer(500, "Internal Server Error", std::string(11 << 20, 'e'));
  const Status failed = postJSON(client, url(), nullptr, body);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message.size(),
            std::string("server: 500 Internal Server Error ").size() + maxReplyBytes);
}

TEST_F(PostJsonTest, TrickledReplyIsCutAtTheLimitAndFailsToDecode) {
  answer(200, "OK", R"({"interval":20,"pad":")" + std::string(2000, 'p') + R"("})");
  reply.trickleBytes = 10;
  reply.trickleEvery = 20ms;
  HttpClient hurried(HttpClientOptions{.timeLimit = 500ms, .network = NetworkSettings{}});
  CheckinResp target;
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
