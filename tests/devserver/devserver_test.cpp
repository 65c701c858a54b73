// The stand-in server as its users see it: the built program on free ports,
// spoken to over HTTP(S) like an agent would and driven through its own
// command-line client like the tests and the demo do.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "support/dev_server.h"
#include "support/program_run.h"
#include "support/read_back.h"
#include "support/temp_dir.h"

namespace zanto::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr const char* goodToken = "good-token";
constexpr const char* metricsOnly = R"({"metrics":{"cpu":12.5,"disk":73.7,"ram":40}})";

struct Identity {
  std::string agentId, secret;
};

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
  [[nodiscard]] json document() const { return json::parse(body, nullptr, false); }
};

Answer post(const std::string& url, const std::string& path, const std::string& body,
            const httplib::Headers& headers = {}) {
  httplib::Client client(url);
  client.set_read_timeout(std::chrono::seconds(30));
  httplib::Result result = client.Post(path, headers, body, "application/json");
  if (!result) return {};
  return {result->status, result->body};
}

httplib::Headers identityHeaders(const Identity& identity) {
  return {{"X-Agent-Id", identity.agentId}, {"X-Agent-Secret", identity.secret}};
}

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({"--token", goodToken, "--token", "second-token"}); }
  // A crash, a sanitizer report or a slow stop of the server fails the test.
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->stop(), 0);
    }
  }

  void start(std::vector<std::string> arguments) {
    if (server_) {
      EXPECT_EQ(server_->stop(), 0);
    }
    server_ = std::make_unique<DevServer>(std::move(arguments));
    ASSERT_TRUE(server_->started()) << server_->error();
  }

  Answer agentPost(const std::string& path, const std::string& body, const httplib::Headers& headers = {}) {
    return post(server_->agentUrl(), path, body, headers);
  }

  Identity enroll(const std::string& token = goodToken) {
    Answer answer =
        agentPost("/api/agent/enroll", json{{"hostname", "box"}, {"os", "linux"}, {"token", token}}.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    json reply = answer.document();
    if (!reply.is_object()) return {};
    return {reply.value("agent_id", ""), reply.value("secret", "")};
  }

  Answer checkin(const Identity& identity, const std::string& body = metricsOnly) {
    return agentPost("/api/agent/checkin", body, identityHeaders(identity));
  }

  Answer result(const Identity& identity, std::int32_t id, const std::string& output = "done") {
    return agentPost("/api/agent/result", json{{"exit_code", 0}, {"id", id}, {"output", output}}.dump(),
                     identityHeaders(identity));
  }

  // The ids of the commands listed by one check-in.
  std::vector<std::int32_t> listedIds(const Identity& identity) {
    Answer answer = checkin(identity);
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::vector<std::int32_t> ids;
    json reply = answer.document();
    if (reply.is_object()) {
      for (const json& command : reply["commands"]) ids.push_back(command["id"].get<std::int32_t>());
    }
    return ids;
  }

  // Runs a client sub-command that must succeed.
  std::string client(const std::string& command, const std::vector<std::string>& arguments = {}) {
    ProgramRun outcome = server_->client(command, arguments);
    EXPECT_EQ(outcome.status, 0) << command << ": " << outcome.err;
    return outcome.out;
  }

  json clientJson(const std::string& command, const std::vector<std::string>& arguments = {}) {
    return json::parse(client(command, arguments), nullptr, false);
  }

  std::int32_t queue(const Identity& identity, const std::string& kind = "inventory") {
    std::string out = client("queue", {"--agent", identity.agentId, "--kind", kind});
    return static_cast<std::int32_t>(std::stol(out));
  }

  std::unique_ptr<DevServer> server_;
};

// --- Enrollment --------------------------------------------------------------------------------

TEST_F(DevServerTest, EnrollWithAKnownTokenIssuesAFreshIdentity) {
  Identity first = enroll();
  Identity second = enroll("second-token");
  EXPECT_EQ(first.agentId.size(), 36U);
  EXPECT_GE(first.secret.size(), 32U);
  EXPECT_EQ(first.secret.find_first_not_of("0123456789abcdef"), std::string::npos) << first.secret;
  EXPECT_NE(first.agentId, second.agentId);
  EXPECT_NE(first.secret, second.secret);

  json agents = clientJson("agents");
  ASSERT_EQ(agents.size(), 2U);
  EXPECT_EQ(agents[0]["agent_id"], first.agentId);
  EXPECT_EQ(agents[0]["hostname"], "box");
  EXPECT_EQ(agents[0]["os"], "linux");
}

TEST_F(DevServerTest, EnrollRefusesWhatIsNotAKnownToken) {
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"unknown token", R"({"hostname":"h","os":"linux","token":"wrong"})", 401},
      {"empty token", R"({"hostname":"h","os":"linux","token":""})", 401},
      {"prefix of a token", R"({"token":"good"})", 401},
      {"token with a suffix", R"({"token":"good-token2"})", 401},
      {"token not a text", R"({"token":1})", 401},
      {"no token", R"({"hostname":"h"})", 401},
      {"not JSON", R"({"token":"good-token")", 400},
      {"not an object", R"(["good-token"])", 400},
      {"empty body", "", 400},
  };
  for (const Case& c : cases) {
    Answer answer = agentPost("/api/agent/enroll", c.body);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_TRUE(answer.document().contains("error")) << c.name << ": " << answer.body;
  }
  EXPECT_EQ(clientJson("agents"), json::array());
  json enrollments = clientJson("enrollments");
  ASSERT_EQ(enrollments.size(), std::size(cases));
  EXPECT_EQ(enrollments[0]["body"], cases[0].body);
  EXPECT_EQ(enrollments[0]["status"], 401);
}

// --- Identity ------------------------------------------------------------------------------------

TEST_F(DevServerTest, CheckinAndResultRefuseAMissingOrWrongIdentity) {
  Identity agent = enroll();
  Identity other = enroll();
  struct Case {
    const char* name;
    httplib::Headers headers;
  };
  const Case cases[] = {
      {"no identity", {}},
      {"no secret", {{"X-Agent-Id", agent.agentId}}},
      {"no agent id", {{"X-Agent-Secret", agent.secret}}},
      {"wrong secret", {{"X-Agent-Id", agent.agentId}, {"X-Agent-Secret", std::string(64, 'f')}}},
      {"another agent's secret", {{"X-Agent-Id", agent.agentId}, {"X-Agent-Secret", other.secret}}},
      {"secret cut short", {{"X-Agent-Id", agent.agentId}, {"X-Agent-Secret", agent.secret.substr(0, 63)}}},
      {"secret with more", {{"X-Agent-Id", agent.agentId}, {"X-Agent-Secret", agent.secret + "0"}}},
      {"empty secret", {{"X-Agent-Id", agent.agentId}, {"X-Agent-Secret", ""}}},
      {"unknown agent", {{"X-Agent-Id", "nobody"}, {"X-Agent-Secret", agent.secret}}},
  };
  for (const char* path : {"/api/agent/checkin", "/api/agent/result"}) {
    for (const Case& c : cases) {
      Answer answer = agentPost(path, R"({"id":1,"exit_code":0,"output":"","metrics":{}})", c.headers);
      EXPECT_EQ(answer.status, 401) << path << ", " << c.name;
    }
  }
  EXPECT_EQ(checkin(agent).status, 200);
  EXPECT_EQ(result(agent, 1).status, 200);
  // Header names are not case-sensitive in HTTP.
  EXPECT_EQ(agentPost("/api/agent/checkin", metricsOnly,
                      {{"x-agent-id", agent.agentId}, {"x-agent-secret", agent.secret}})
                .status,
            200);
  json stats = clientJson("stats");
  EXPECT_EQ(stats["refused"], 2 * std::size(cases));
  EXPECT_EQ(stats["checkins"], 2);
  EXPECT_EQ(stats["results"], 1);
}

// --- Commands ------------------------------------------------------------------------------------

TEST_F(DevServerTest, AQueuedCommandIsListedUntilItsResultArrives) {
  Identity agent = enroll();
  Identity bystander = enroll();
  std::string out = client("queue", {"--agent", agent.agentId, "--kind", "script", "--shell", "bash",
                                     "--body", "echo \"hi\"\nexit 3"});
  auto id = static_cast<std::int32_t>(std::stol(out));

  json reply = checkin(agent).document();
  ASSERT_EQ(reply["commands"].size(), 1U) << reply;
  EXPECT_EQ(reply["commands"][0],
            (json{{"id", id}, {"kind", "script"}, {"shell", "bash"}, {"body", "echo \"hi\"\nexit 3"}}));
  // Still in flight: listed again, with the same id.
  EXPECT_EQ(listedIds(agent), std::vector<std::int32_t>{id});
  EXPECT_TRUE(listedIds(bystander).empty());

  EXPECT_EQ(result(agent, id, "hi").status, 200);
  EXPECT_TRUE(listedIds(agent).empty());
  // The same result again (a retried delivery) is accepted and changes nothing.
  EXPECT_EQ(result(agent, id, "hi").status, 200);
  EXPECT_TRUE(listedIds(agent).empty());

  json results = clientJson("results", {"--agent", agent.agentId});
  ASSERT_EQ(results.size(), 2U);
  EXPECT_EQ(results[0]["id"], id);
  EXPECT_EQ(results[0]["output"], "hi");
  EXPECT_EQ(results[0]["exit_code"], 0);
}

TEST_F(DevServerTest, CommandIdsIncreaseAcrossAgentsAndQueueAllReachesEveryAgent) {
  Identity first = enroll();
  Identity second = enroll();
  std::int32_t a = queue(first);
  std::int32_t b = queue(first, "reboot");
  std::string all = client("queue", {"--all", "--kind", "inventory"});
  std::vector<std::int32_t> allIds;
  for (std::size_t at = 0, end = 0; (end = all.find('\n', at)) != std::string::npos; at = end + 1) {
    allIds.push_back(static_cast<std::int32_t>(std::stol(all.substr(at, end - at))));
  }
  ASSERT_EQ(allIds.size(), 2U) << all;
  EXPECT_LT(a, b);
  EXPECT_LT(b, allIds[0]);
  EXPECT_LT(allIds[0], allIds[1]);
  EXPECT_EQ(listedIds(first), (std::vector<std::int32_t>{a, b, allIds[0]}));
  EXPECT_EQ(listedIds(second), std::vector<std::int32_t>{allIds[1]});

  // Results may come back in any order; each ends only its own command.
  EXPECT_EQ(result(first, b).status, 200);
  EXPECT_EQ(listedIds(first), (std::vector<std::int32_t>{a, allIds[0]}));
  // A result for a command of another agent ends nothing there.
  EXPECT_EQ(result(first, allIds[1]).status, 200);
  EXPECT_EQ(listedIds(second), std::vector<std::int32_t>{allIds[1]});
}

TEST_F(DevServerTest, QueueWithAChosenIdListsDuplicates) {
  Identity agent = enroll();
  client("queue", {"--agent", agent.agentId, "--kind", "inventory", "--id", "7"});
  client("queue", {"--agent", agent.agentId, "--kind", "reboot", "--id", "7"});
  EXPECT_EQ(listedIds(agent), (std::vector<std::int32_t>{7, 7}));
}

TEST_F(DevServerTest, QueueRefusesWhatCannotBeQueued) {
  Identity agent = enroll();
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
  };
  const Case cases[] = {
      {"unknown agent", {"--agent", "nobody", "--kind", "reboot"}, 1},
      {"no target", {"--kind", "reboot"}, 2},
      {"both targets", {"--all", "--agent", agent.agentId, "--kind", "reboot"}, 2},
      {"no kind", {"--agent", agent.agentId}, 2},
      {"id out of range", {"--agent", agent.agentId, "--kind", "reboot", "--id", "2147483648"}, 2},
      {"unknown option", {"--agent", agent.agentId, "--kind", "reboot", "--colour", "red"}, 2},
  };
  for (const Case& c : cases) {
    ProgramRun outcome = server_->client("queue", c.arguments);
    EXPECT_EQ(outcome.status, c.status) << c.name << ": " << outcome.err;
    EXPECT_FALSE(outcome.err.empty()) << c.name;
  }
  EXPECT_TRUE(listedIds(agent).empty());
}

TEST_F(DevServerTest, ConcurrentAgentsLoseNothing) {
  constexpr int agents = 6;
  constexpr int rounds = 15;
  std::vector<Identity> identities(agents);
  std::vector<std::vector<std::int32_t>> queued(agents);
  for (Identity& identity : identities) identity = enroll();
  for (int a = 0; a < agents; ++a) {
    for (int r = 0; r < rounds; ++r) queued[a].push_back(queue(identities[a]));
  }
  std::vector<std::thread> threads;
  threads.reserve(agents);
  for (int a = 0; a < agents; ++a) {
    threads.emplace_back([&, a] {
      for (int r = 0; r < rounds; ++r) {
        checkin(identities[a]);
        result(identities[a], queued[a][r]);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  json stats = clientJson("stats");
  EXPECT_EQ(stats["checkins"], agents * rounds);
  EXPECT_EQ(stats["results"], agents * rounds);
  for (const Identity& identity : identities) EXPECT_TRUE(listedIds(identity).empty());
}

// --- Shaping the replies -------------------------------------------------------------------------

TEST_F(DevServerTest, ASetRuleShapesOnlyTheNextReplies) {
  Identity agent = enroll();
  json normal = checkin(agent).document();
  EXPECT_EQ(normal, (json{{"commands", json::array()}, {"interval", 60}, {"inventory_due", false}}));

  client("set", {"--interval", "15", "--inventory-due", "--count", "2"});
  for (int i = 0; i < 2; ++i) {
    json shaped = checkin(agent).document();
    EXPECT_EQ(shaped["interval"], 15) << i;
    EXPECT_EQ(shaped["inventory_due"], true) << i;
  }
  EXPECT_EQ(checkin(agent).document(), normal);
  EXPECT_EQ(clientJson("rules"), json::array());
}

TEST_F(DevServerTest, RulesSetStatusBodyAndTheRepliesOfOneAgent) {
  Identity agent = enroll();
  Identity other = enroll();
  std::int32_t id = queue(agent);

  struct Case {
    const char* name;
    std::vector<std::string> set;
    int status;
    std::string body;  // empty: the normal reply, with the queued command
  };
  const Case cases[] = {
      {"server error", {"--status", "500", "--body", "oops"}, 500, "oops"},
      {"status with the normal body", {"--status", "201"}, 201, ""},
      {"invalid JSON", {"--invalid-json"}, 200, R"({"commands": [)"},
      {"raw body", {"--body", R"({"commands":[{"id":1.5}]})"}, 200, R"({"commands":[{"id":1.5}]})"},
      {"empty body", {"--body", ""}, 200, "x"},  // "x": the empty body itself, see below
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.set;
    arguments.insert(arguments.end(), {"--agent", agent.agentId});
    client("set", arguments);
    // The other agent is not touched by a rule for this one.
    EXPECT_EQ(checkin(other).status, 200) << c.name;
    Answer answer = checkin(agent);
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.body == "x") {
      EXPECT_EQ(answer.body, "") << c.name;
    } else if (c.body.empty()) {
      EXPECT_EQ(answer.document()["commands"][0]["id"], id) << c.name << ": " << answer.body;
    } else {
      EXPECT_EQ(answer.body, c.body) << c.name;
    }
  }
  EXPECT_EQ(listedIds(agent), std::vector<std::int32_t>{id});
}

TEST_F(DevServerTest, AStandingRuleHoldsUntilClearedAndOneShotRulesGoFirst) {
  Identity agent = enroll();
  client("set", {"--interval", "20", "--count", "0"});
  client("set", {"--interval", "90"});
  EXPECT_EQ(checkin(agent).document()["interval"], 90);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(checkin(agent).document()["interval"], 20) << i;
  client("clear");
  EXPECT_EQ(checkin(agent).document()["interval"], 60);
}

TEST_F(DevServerTest, ARefusedResultKeepsTheCommandListed) {
  Identity agent = enroll();
  std::int32_t id = queue(agent);
  client("set", {"--endpoint", "result", "--status", "503", "--count", "2"});
  EXPECT_EQ(result(agent, id).status, 503);
  EXPECT_EQ(result(agent, id).status, 503);
  EXPECT_EQ(listedIds(agent), std::vector<std::int32_t>{id});
  EXPECT_EQ(result(agent, id).status, 200);
  EXPECT_TRUE(listedIds(agent).empty());

  json results = clientJson("results");
  ASSERT_EQ(results.size(), 3U);
  EXPECT_EQ(results[0]["status"], 503);
  EXPECT_EQ(results[2]["status"], 200);
}

TEST_F(DevServerTest, AnEnrollRuleThatReplacesTheReplyIssuesNoIdentity) {
  client("set", {"--endpoint", "enroll", "--status", "500", "--body", "down"});
  client("set", {"--endpoint", "enroll", "--body", R"({"agent_id":"a","secret":"s","extra":1})"});
  Answer refused = agentPost("/api/agent/enroll", R"({"token":"good-token"})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "down");
  Answer replaced = agentPost("/api/agent/enroll", R"({"token":"good-token"})");
  EXPECT_EQ(replaced.status, 200);
  EXPECT_EQ(replaced.body, R"({"agent_id":"a","secret":"s","extra":1})");
  EXPECT_EQ(clientJson("agents"), json::array());
  // A bad token is refused before any rule is used up.
  client("set", {"--endpoint", "enroll", "--status", "502"});
  EXPECT_EQ(agentPost("/api/agent/enroll", R"({"token":"bad"})").status, 401);
  EXPECT_EQ(agentPost("/api/agent/enroll", R"({"token":"good-token"})").status, 502);
}

TEST_F(DevServerTest, ADelayHoldsTheReplyBack) {
  Identity agent = enroll();
  client("set", {"--delay-ms", "400"});
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(checkin(agent).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - before, milliseconds(400));
}

TEST_F(DevServerTest, SetRefusesBadValues) {
  const std::vector<std::vector<std::string>> cases = {
      {"--status", "99"},
      {"--status", "600"},
      {"--count", "-1"},
      {"--delay-ms", "x"},
      {"--interval", "1.5"},
      {"--endpoint", "status"},
      {"--body", "a", "--invalid-json"},
      {"--inventory-due", "--no-inventory-due"},
  };
  for (const auto& arguments : cases) {
    ProgramRun outcome = server_->client("set", arguments);
    EXPECT_NE(outcome.status, 0) << arguments[0] << " " << arguments[1];
  }
  EXPECT_EQ(clientJson("rules"), json::array());
}

// --- What is recorded ----------------------------------------------------------------------------

TEST_F(DevServerTest, CheckinsAreRecordedAsTheyArrived) {
  Identity agent = enroll();
  std::string withInventory =
      R"j({"inventory":{"hostname":"box","os_version":"Debian 12 (kernel 6.1)","disks":[{"name":"/"}],)j"
      R"j("software":null,"services":[{},{}]},"metrics":{"cpu":1,"disk":2,"ram":3}})j";
  EXPECT_EQ(checkin(agent, withInventory).status, 200);
  EXPECT_EQ(checkin(agent, R"({"metrics":{"cpu":4,"disk":5,"ram":6}})").status, 200);
  EXPECT_EQ(checkin(agent, R"({"metrics":)").status, 400);

  json checkins = clientJson("checkins", {"--agent", agent.agentId});
  ASSERT_EQ(checkins.size(), 3U);
  EXPECT_EQ(checkins[0]["body"], withInventory);
  EXPECT_EQ(checkins[0]["agent_id"], agent.agentId);
  EXPECT_EQ(checkins[0]["status"], 200);
  EXPECT_EQ(checkins[2]["status"], 400);
  json headers = checkins[0]["headers"];
  EXPECT_NE(std::find(headers.begin(), headers.end(), json("X-Agent-Id: " + agent.agentId)), headers.end())
      << headers;
  EXPECT_NE(std::find(headers.begin(), headers.end(), json("Content-Type: application/json")), headers.end());
  for (const json& header : headers) {
    EXPECT_EQ(header.get<std::string>().rfind("REMOTE_", 0), std::string::npos) << header;
  }

  json agents = clientJson("agents");
  EXPECT_EQ(agents[0]["metrics"], (json{{"cpu", 4}, {"disk", 5}, {"ram", 6}}));
  EXPECT_EQ(agents[0]["inventory"]["os_version"], "Debian 12 (kernel 6.1)");
  EXPECT_EQ(agents[0]["checkins"], 3);
}

TEST_F(DevServerTest, HistoryIsBounded) {
  start({"--token", goodToken, "--history", "3"});
  Identity agent = enroll();
  for (int i = 0; i < 5; ++i) checkin(agent, R"({"metrics":{"cpu":)" + std::to_string(i) + "}}");
  json checkins = clientJson("checkins");
  ASSERT_EQ(checkins.size(), 3U);
  EXPECT_EQ(checkins[0]["body"], R"({"metrics":{"cpu":2}})");
  EXPECT_EQ(clientJson("stats")["checkins"], 5);
}

// --- Bad input -----------------------------------------------------------------------------------

TEST_F(DevServerTest, RequestsAreCheckedAndBadOnesGetAnError) {
  Identity agent = enroll();
  struct Case {
    const char* name;
    const char* path;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"result without id", "/api/agent/result", R"({"exit_code":0})", 400},
      {"result id with a fraction", "/api/agent/result", R"({"id":1.5})", 400},
      {"result id out of range", "/api/agent/result", R"({"id":2147483648})", 400},
      {"result not an object", "/api/agent/result", "[1]", 400},
      {"check-in not an object", "/api/agent/checkin", "null", 400},
      {"invalid UTF-8", "/api/agent/checkin", "{\"metrics\":\"\xff\xfe\"}", 400},
      {"deep nesting", "/api/agent/checkin", std::string(100000, '['), 400},
      {"deep but valid", "/api/agent/checkin",
       R"({"metrics":)" + std::string(100000, '[') + std::string(100000, ']') + "}", 400},
      {"too large", "/api/agent/checkin", std::string(std::size_t{17} * 1024 * 1024, ' '), 413},
      // Brackets inside texts are not nesting: script output may hold any.
      {"brackets in a text", "/api/agent/result",
       R"({"id":1,"exit_code":0,"output":"\")" + std::string(200, '[') + R"("})", 200},
  };
  for (const Case& c : cases) {
    Answer answer = agentPost(c.path, c.body, identityHeaders(agent));
    EXPECT_EQ(answer.status, c.status) << c.name;
  }
  httplib::Client plain(server_->agentUrl());
  auto get = plain.Get("/api/agent/checkin");
  ASSERT_TRUE(get);
  EXPECT_NE(get->status, 200);
  EXPECT_EQ(checkin(agent).status, 200);
  // What reached the server shows in the history, invalid UTF-8 replaced;
  // a body over the size limit is dropped before it is read.
  json checkins = clientJson("checkins");
  ASSERT_EQ(checkins.size(), 5U);
  EXPECT_EQ(checkins[1]["body"], "{\"metrics\":\"\ufffd\ufffd\"}");
}

// --- Transport -----------------------------------------------------------------------------------

// One exchange on an open connection: false when the server has closed it
// or the reply does not come whole.
bool exchangeOn(int fd) {
  const std::string request = "GET /api/agent/checkin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return false;
  }
  std::string reply;
  std::size_t headEnd = std::string::npos;
  std::size_t length = 0;
  while (headEnd == std::string::npos || reply.size() < headEnd + 4 + length) {
    pollfd ready{fd, POLLIN, 0};
    char chunk[4096];
    if (poll(&ready, 1, 10'000) != 1) return false;
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    reply.append(chunk, static_cast<std::size_t>(n));
    if (headEnd == std::string::npos && (headEnd = reply.find("\r\n\r\n")) != std::string::npos) {
      const std::size_t field = reply.find("Content-Length: ");
      if (field == std::string::npos || field > headEnd) return false;
      length = std::stoul(reply.substr(field + 16));
    }
  }
  return reply.rfind("HTTP/1.1 ", 0) == 0;
}

// A TCP connection to the loopback server at `url` (invalid when refused).
UniqueFd connectTo(const std::string& url) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  UniqueFd connection(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return connection;
}

TEST_F(DevServerTest, KeepsAnIdleConnectionLongerThanTheLibrarysDefault) {
  const UniqueFd connection = connectTo(server_->agentUrl());
  ASSERT_TRUE(connection);
  ASSERT_TRUE(exchangeOn(connection.get()));
  // cpp-httplib closes a connection idle for 5 seconds unless told otherwise;
  // the server keeps one 120 seconds, past the agent's own 90.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  pollfd closed{connection.get(), POLLIN, 0};
  EXPECT_EQ(poll(&closed, 1, 0), 0) << "the server closed the idle connection";
  EXPECT_TRUE(exchangeOn(connection.get()));
}

// What the benchmark uses to make every check-in a new connection.
TEST_F(DevServerTest, KeepAliveSetsHowLongAnIdleConnectionStays) {
  start({"--token", goodToken, "--keep-alive", "1"});
  const UniqueFd connection = connectTo(server_->agentUrl());
  ASSERT_TRUE(connection);
  ASSERT_TRUE(exchangeOn(connection.get()));
  pollfd closed{connection.get(), POLLIN, 0};
  ASSERT_EQ(poll(&closed, 1, 20'000), 1) << "the idle connection stayed open";
  char byte = 0;
  EXPECT_EQ(recv(connection.get(), &byte, 1, 0), 0);
}

TEST(DevServerTls, ServesHttpsWithTheCertificateItIsGiven) {
  TempDir certs;
  ProgramRun made =
      runProgram({"/bin/bash", ZANTO_SOURCE_DIR "/tests/support/make-test-certs.sh", certs.path().string()});
  ASSERT_EQ(made.status, 0) << made.err;
  DevServer server({"--token", goodToken, "--cert", (certs.path() / "server.pem").string(), "--key",
                    (certs.path() / "server.key").string()});
  ASSERT_TRUE(server.started()) << server.error();
  ASSERT_EQ(server.agentUrl().rfind("https://127.0.0.1:", 0), 0U) << server.agentUrl();

  httplib::Client trusting(server.agentUrl());
  trusting.set_ca_cert_path((certs.path() / "ca.pem").c_str());
  trusting.enable_server_certificate_verification(true);
  auto enrolled = trusting.Post("/api/agent/enroll", R"({"token":"good-token"})", "application/json");
  ASSERT_TRUE(enrolled) << httplib::to_string(enrolled.error());
  EXPECT_EQ(enrolled->status, 200);

  // Without the test authority the certificate does not verify.
  TempDir otherCerts;
  ASSERT_EQ(runProgram({"/bin/bash", ZANTO_SOURCE_DIR "/tests/support/make-test-certs.sh",
                        otherCerts.path().string()})
                .status,
            0);
  httplib::Client stranger(server.agentUrl());
  stranger.set_ca_cert_path((otherCerts.path() / "ca.pem").c_str());
  stranger.enable_server_certificate_verification(true);
  EXPECT_FALSE(stranger.Post("/api/agent/enroll", R"({"token":"good-token"})", "application/json"));

  // The admin interface stays plain http.
  EXPECT_EQ(server.client("stats").status, 0);
  EXPECT_EQ(server.stop(), 0);
}

TEST(DevServerTls, RefusesAKeyThatDoesNotMatchTheCertificate) {
  TempDir first;
  TempDir second;
  for (const TempDir* dir : {&first, &second}) {
    ASSERT_EQ(
        runProgram({"/bin/bash", ZANTO_SOURCE_DIR "/tests/support/make-test-certs.sh", dir->path().string()})
            .status,
        0);
  }
  ProgramRun outcome =
      runProgram({devserverBinary(), "serve", "--token", "t", "--exit-after", "5", "--cert",
                  (first.path() / "server.pem").string(), "--key", (second.path() / "server.key").string()});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("certificate"), std::string::npos) << outcome.err;
}

// --- Life of the server --------------------------------------------------------------------------

TEST(DevServerLife, StopsOnSigtermEvenWhileAReplyIsDelayed) {
  DevServer server({"--token", goodToken});
  ASSERT_TRUE(server.started()) << server.error();
  ASSERT_EQ(server.client("set", {"--endpoint", "enroll", "--delay-ms", "600000"}).status, 0);
  std::thread waiting([&] { post(server.agentUrl(), "/api/agent/enroll", R"({"token":"good-token"})"); });
  while (server.client("rules").out.find("delay_ms") != std::string::npos) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(server.stop(std::chrono::seconds(10)), 0);
  waiting.join();
}

TEST(DevServerLife, ExitAfterEndsTheServerByItself) {
  ProgramRun outcome = runProgram({devserverBinary(), "serve", "--token", "t", "--exit-after", "1"},
                                  {.environment = {}, .deadline = std::chrono::seconds(20)});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out.rfind("listening agent=http://127.0.0.1:", 0), 0U) << outcome.out;
}

TEST(DevServerLife, RefusesBadOptions) {
  const std::vector<std::vector<std::string>> cases = {
      {},                                        // no token
      {"--token", "t", "--admin", "0.0.0.0:0"},  // admin off loopback
      {"--token", "t", "--admin", "10.1.2.3:80"},
      {"--token", "t", "--cert", "c.pem"},        // certificate without key
      {"--token", "t", "--listen", "127.0.0.1"},  // no port
      {"--token", "t", "--listen", "127.0.0.1:70000"},
      {"--token", "t", "--exit-after", "-1"},
      {"--token", "t", "--keep-alive", "0"},
      {"--token", "t", "--bogus"},
  };
  for (const auto& arguments : cases) {
    std::vector<std::string> argv = {devserverBinary(), "serve"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProgramRun outcome = runProgram(argv, {.environment = {}, .deadline = std::chrono::seconds(20)});
    EXPECT_EQ(outcome.status, 2) << (arguments.empty() ? "no token" : arguments.back()) << ": "
                                 << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
  EXPECT_EQ(runProgram({devserverBinary(), "frobnicate"}).status, 2);
}

TEST(DevServerLife, APortInUseIsAnError) {
  DevServer first({"--token", "t"});
  ASSERT_TRUE(first.started()) << first.error();
  std::string hostPort = first.agentUrl().substr(std::string("http://").size());
  ProgramRun second =
      runProgram({devserverBinary(), "serve", "--token", "t", "--exit-after", "5", "--listen", hostPort});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("cannot listen"), std::string::npos) << second.err;
}

TEST(DevServerLife, TheStateFileKeepsIdentitiesAcrossRestarts) {
  TempDir dir;
  std::string stateFile = (dir.path() / "state.json").string();
  Identity agent;
  std::int32_t firstId = 0;
  {
    DevServer server({"--token", goodToken, "--state", stateFile});
    ASSERT_TRUE(server.started()) << server.error();
    json reply = json::parse(post(server.agentUrl(), "/api/agent/enroll", R"({"token":"good-token"})").body);
    agent = {reply["agent_id"], reply["secret"]};
    firstId = std::stoi(server.client("queue", {"--agent", agent.agentId, "--kind", "reboot"}).out);
    EXPECT_EQ(server.stop(), 0);
  }
  DevServer restarted({"--token", goodToken, "--state", stateFile});
  ASSERT_TRUE(restarted.started()) << restarted.error();
  EXPECT_EQ(post(restarted.agentUrl(), "/api/agent/checkin", metricsOnly, identityHeaders(agent)).status,
            200);
  std::int32_t nextId =
      std::stoi(restarted.client("queue", {"--agent", agent.agentId, "--kind", "reboot"}).out);
  EXPECT_GT(nextId, firstId);
  EXPECT_FALSE(std::filesystem::exists(stateFile + ".tmp"));
  EXPECT_EQ(std::filesystem::status(stateFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(DevServerLife, AnIdentityThatCannotBeSavedIsNotIssued) {
  TempDir dir;
  DevServer server({"--token", goodToken, "--state", (dir.path() / "missing" / "state.json").string()});
  ASSERT_TRUE(server.started()) << server.error();
  Answer answer = post(server.agentUrl(), "/api/agent/enroll", R"({"token":"good-token"})");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body.find("secret"), std::string::npos) << answer.body;
  EXPECT_EQ(server.client("agents").out, "[]\n");
}

TEST(DevServerLife, AStateFileThatIsNotOneIsRefused) {
  TempDir dir;
  std::string stateFile = (dir.path() / "state.json").string();
  std::ofstream(stateFile) << "{\"agents\": 3}";
  ProgramRun outcome =
      runProgram({devserverBinary(), "serve", "--token", "t", "--exit-after", "5", "--state", stateFile});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find(stateFile), std::string::npos) << outcome.err;
  EXPECT_EQ(readText(stateFile), "{\"agents\": 3}");
}

// --- Helpers for tests and the demo --------------------------------------------------------------

TEST_F(DevServerTest, WaitReturnsOnceEnoughResultsArrivedAndTimesOutOtherwise) {
  Identity agent = enroll();
  ProgramRun early = server_->client("wait", {"--results", "1", "--timeout", "0"});
  EXPECT_EQ(early.status, 1);
  EXPECT_NE(early.err.find("timed out"), std::string::npos) << early.err;

  std::thread later([&] {
    std::this_thread::sleep_for(milliseconds(200));
    result(agent, 1);
  });
  ProgramRun waited = server_->client("wait", {"--results", "1", "--checkins", "0", "--timeout", "30"});
  later.join();
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_EQ(server_->client("wait", {"--agents", "1", "--timeout", "0"}).status, 0);
  EXPECT_EQ(server_->client("wait", {"--timeout", "1"}).status, 2);
}

TEST(DevServerClient, WaitForAServerThatIsNotThereTimesOut) {
  ProgramRun outcome = runProgram(
      {devserverBinary(), "wait", "--admin", "http://127.0.0.1:1", "--results", "1", "--timeout", "0"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(runProgram({devserverBinary(), "agents", "--admin", "http://127.0.0.1:1"}).status, 1);
  EXPECT_EQ(runProgram({devserverBinary(), "agents"}).status, 2);
}

TEST(DevServerVerbose, PrintsOneLinePerRequest) {
  DevServer server({"--token", goodToken, "--verbose"});
  ASSERT_TRUE(server.started()) << server.error();
  json reply = json::parse(
      post(server.agentUrl(), "/api/agent/enroll", R"({"hostname":"pi","os":"linux","token":"good-token"})")
          .body);
  Identity agent{reply["agent_id"], reply["secret"]};
  post(server.agentUrl(), "/api/agent/checkin",
       R"({"inventory":{"hostname":"pi","os_version":"Raspbian 12","disks":[{},{}],"software":[{}],)"
       R"("services":null},"metrics":{"cpu":12.5,"disk":73.7,"ram":40}})",
       identityHeaders(agent));
  post(server.agentUrl(), "/api/agent/result", R"({"exit_code":3,"id":9,"output":"first\nsecond"})",
       identityHeaders(agent));
  post(server.agentUrl(), "/api/agent/checkin", metricsOnly);
  EXPECT_EQ(server.stop(), 0);

  std::string out = server.output();
  const std::string id = agent.agentId;
  for (const std::string& expected : std::vector<std::string>{
           "enroll " + id + " hostname=\"pi\" os=\"linux\"\n",
           "checkin " + id +
               " cpu=12.5 ram=40 disk=73.7 inventory hostname=\"pi\" os_version=\"Raspbian 12\" disks=2 "
               "software=1 services=0\n",
           "result " + id + " command=9 exit_code=3 output=\"first\"\n",
           "checkin refused: missing agent identity\n",
       }) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << "\nin:\n" << out;
  }
}

}  // namespace
}  // namespace zanto::testing
