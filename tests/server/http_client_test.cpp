#include "server/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "support/file_setup.h"
#include "support/http_peer.h"
#include "support/package_root.h"
#include "support/private_mounts.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpPeer;
using testing::PeerReply;
using testing::PeerRequest;
using ::testing::StartsWith;

// A client that reads no environment: direct connections, system roots.
HttpClientOptions direct(std::chrono::milliseconds timeLimit = 10s) {
  HttpClientOptions options{.timeLimit = timeLimit, .network = NetworkSettings{}};
  return options;
}

const Identity identity{"agent-7", "s3cret"};

TEST(HttpClientWire, SendsExactlyTheAgentsHeadersInOrder) {
  HttpPeer peer([](const PeerRequest&) { return PeerReply::ok(); });
  HttpClient client(direct());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n";

  ASSERT_TRUE(client.post(peer.url("/api/agent/checkin"), &identity, R"({"a":1})").ok());
  ASSERT_TRUE(client.post(peer.url("/api/agent/enroll"), nullptr, "").ok());
  const Identity blank{"", ""};
  ASSERT_TRUE(client.post(peer.url("/api/agent/result"), &blank, "[]").ok());

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].raw, "POST /api/agent/checkin HTTP/1.1\r\n" + host +
                                 "Accept-Encoding: gzip\r\n"
                                 "Content-Type: application/json\r\n"
                                 "User-Agent: ZantoAgent/0.1.0\r\n"
                                 "X-Agent-Id: agent-7\r\n"
                                 "X-Agent-Secret: s3cret\r\n"
                                 "Content-Length: 7\r\n"
                                 "\r\n"
                                 R"({"a":1})");
  // No identity: the headers are absent, not empty; an empty body still has its length.
  EXPECT_EQ(requests[1].raw, "POST /api/agent/enroll HTTP/1.1\r\n" + host +
                                 "Accept-Encoding: gzip\r\n"
                                 "Content-Type: application/json\r\n"
                                 "User-Agent: ZantoAgent/0.1.0\r\n"
                                 "Content-Length: 0\r\n"
                                 "\r\n");
  // An identity of empty texts still sends both headers.
  EXPECT_EQ(requests[2].header("X-Agent-Id"), "");
  EXPECT_EQ(requests[2].header("X-Agent-Secret"), "");
}

TEST(HttpClientWire, LargeBodyGoesWithItsLengthAndNoExpect) {
  HttpPeer peer([](const PeerRequest&) { return PeerReply::ok(); });
  HttpClient client(direct());
  const std::string body(3 << 20, 'x');
  ASSERT_TRUE(client.post(peer.url("/big"), &identity, body).ok());
  const auto request = peer.requests().at(0);
  EXPECT_EQ(request.header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(request.header("Expect"), std::nullopt);
  EXPECT_EQ(request.header("Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(request.body, body);
}

TEST(HttpClientWire, IdentityThatWouldBreakTheHeaderIsRefusedBeforeConnecting) {
  HttpPeer peer([](const PeerRequest&) { return PeerReply::ok(); });
  HttpClient client(direct());
  for (const Identity& bad : {Identity{"a\r\nX-Evil: 1", "s"}, Identity{"a", std::string("s\0t", 3)}}) {
    const auto reply = client.post(peer.url("/x"), &bad, "{}");
    ASSERT_FALSE(reply.ok());
    EXPECT_THAT(reply.error().message, ::testing::Not(HasSubstr("X-Evil")));
  }
  EXPECT_EQ(peer.accepts(), 0);
}

TEST(HttpClientWire, UnusableUrlsFailWithoutConnecting) {
  HttpClient client(direct());
  for (const char* url : {"", "not a url", "ftp://127.0.0.1/x", "127.0.0.1:80/x", "http://[::1/x"}) {
    const auto reply = client.post(url, nullptr, "{}");
    EXPECT_FALSE(reply.ok()) << url;
  }
  EXPECT_THAT(client.post("ftp://127.0.0.1/x", nullptr, "").error().message, HasSubstr("ftp"));
}

TEST(HttpClientWire, NoServerIsTheTransfersError) {
  int port;
  {
    HttpPeer gone([](const PeerRequest&) { return PeerReply::ok(); });
    port = gone.port();
  }
  HttpClient client(direct());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/agent/checkin";
  const auto reply = client.post(url, nullptr, "{}");
  ASSERT_FALSE(reply.ok());
  EXPECT_THAT(reply.error().message, StartsWith(url + ": connessione rifiutata ("));
  EXPECT_EQ(reply.error().kind, ErrorKind::connectionRefused);
  EXPECT_EQ(reply.error().errorNumber, ECONNREFUSED);
}

TEST(HttpClientWire, PasswordsInTheUrlNeverReachTheErrorText) {
  int port;
  {
    HttpPeer gone([](const PeerRequest&) { return PeerReply::ok(); });
    port = gone.port();
  }
  HttpClient client(direct());
  const std::string address = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string url, shown;
  };
  const std::vector<Case> cases = {
      {"http://admin:s3cr3t@" + address + "/x", "http://admin:xxxxx@" + address + "/x: "},
      {"http://a:b:c@d@" + address + "/x?u=e:f@g",
       "URL non valido \"http://a:xxxxx@" + address + "/x?u=e:f@g\": "},
      {"http://admin@" + address + "/x", "http://admin@" + address + "/x: "},
      {"https://admin:s3cr3t@exa mple/x", "URL non valido \"https://admin:xxxxx@exa mple/x\": "},
      {"ftp://admin:s3cr3t@host/x", "schema \"ftp\" non supportato nell'URL \"ftp://admin:xxxxx@host/x\""},
  };
  for (const Case& c : cases) {
    const auto reply = client.post(c.url, nullptr, "{}");
    ASSERT_FALSE(reply.ok()) << c.url;
    EXPECT_THAT(reply.error().message, StartsWith(c.shown));
    EXPECT_THAT(reply.error().message, ::testing::Not(HasSubstr("s3cr3t")));
  }
}

struct StatusCase {
  std::string statusLine;
  std::string statusText;
};

TEST(HttpClientReply, StatusTextIsCodeAndReasonPhrase) {
  const std::vector<StatusCase> cases = {
      {"HTTP/1.1 200 OK", "200 OK"},
      {"HTTP/1.1 201 Created", "201 Created"},
      {"HTTP/1.1 404 Not Found", "404 Not Found"},
      {"HTTP/1.1 500 Everything Is On Fire", "500 Everything Is On Fire"},
      {"HTTP/1.1 503 ", "503 Service Unavailable"},  // no phrase of its own: the standard one
      {"HTTP/1.0 418 I'm a teapot", "418 I'm a teapot"},
  };
  for (const StatusCase& c : cases) {
    HttpPeer peer([&](const PeerRequest&) {
      PeerReply reply = PeerReply::ok(" body \n");
      reply.statusLine = c.statusLine;
      reply.close = true;
      return reply;
    });
    HttpClient client(direct());
    const auto reply = client.post(peer.url("/x"), nullptr, "{}");
    ASSERT_TRUE(reply.ok()) << c.statusLine;
    EXPECT_EQ(reply.value().statusText, c.statusText);
    EXPECT_EQ(reply.value().body, " body \n");
    EXPECT_EQ(reply.value().protocol, c.statusLine.substr(0, 8));
  }
}

TEST(HttpClientReply, BodyIsCutAtTheCap) {
  const std::string huge((11 << 20), 'a');
  HttpPeer peer([&](const PeerRequest& request) {
    PeerReply reply = PeerReply::ok(huge);
    reply.gzip = request.target == "/gzip";
    return reply;
  });
  HttpClient client(direct(30s));
  for (const char* path : {"/plain", "/gzip"}) {
    const auto reply = client.post(peer.url(path), nullptr, "{}");
    ASSERT_TRUE(reply.ok()) << path;
    EXPECT_EQ(reply.value().status, 200);
    EXPECT_EQ(reply.value().body.size(), maxReplyBytes) << path;
  }
}

TEST(HttpClientReply, GzipBombStopsAtTheCap) {
  // 1 GiB of zeros is about a megabyte compressed; only the cap is ever inflated.
  std::string bomb;
  {
    const std::string block(64 << 20, '0');
    const std::string compressed = testing::gzipped(block);
    // Concatenated gzip members inflate to the concatenation of their contents.
    for (int i = 0; i < 16; ++i) bomb += compressed;
  }
  HttpPeer peer([&](const PeerRequest&) {
    PeerReply reply;
    reply.body = bomb;
    reply.headers.emplace_back("Content-Encoding", "gzip");
    return reply;
  });
  HttpClient client(direct(30s));
  const auto reply = client.post(peer.url("/bomb"), nullptr, "{}");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value().body.size(), maxReplyBytes);
  EXPECT_EQ(reply.value().body, std::string(maxReplyBytes, '0'));
}

TEST(HttpClientReply, GzipReplyIsInflated) {
  HttpPeer peer([](const PeerRequest&) {
    PeerReply reply = PeerReply::ok(R"({"interval":30})");
    reply.gzip = true;
    return reply;
  });
  HttpClient client(direct());
  const auto reply = client.post(peer.url("/x"), nullptr, "{}");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value().body, R"({"interval":30})");
}

TEST(HttpClientLimit, ServerThatNeverAnswersFailsAtTheLimit) {
  HttpPeer peer([](const PeerRequest&) {
    PeerReply reply;
    reply.neverAnswer = true;
    return reply;
  });
  HttpClient client(direct(400ms));
  const auto start = std::chrono::steady_clock::now();
  const auto reply = client.post(peer.url("/x"), nullptr, "{}");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind, ErrorKind::timeout);
  EXPECT_GE(took, 400ms - 50ms);  // curl rounds its clock to milliseconds
  EXPECT_LT(took, 5s);
}

TEST(HttpClientLimit, TrickledBodyIsCutAtTheLimit) {
  HttpPeer peer([](const PeerRequest&) {
    PeerReply reply = PeerReply::ok(std::string(1000, ' ') + "{}");
    reply.trickleBytes = 10;
    reply.trickleEvery = 50ms;
    return reply;
  });
  HttpClient client(direct(1s));
  const auto start = std::chrono::steady_clock::now();
  const auto reply = client.post(peer.url("/x"), nullptr, "{}");
  const auto took = std::chrono::steady_clock::now() - start;
  // The reply had arrived: what came of its body before the limit is the body.
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value().status, 200);
  EXPECT_GT(reply.value().body.size(), 0u);
  EXPECT_LT(reply.value().body.size(), 1002u);
  EXPECT_GE(took, 1s - 50ms);
  EXPECT_LT(took, 5s);
}

TEST(HttpClientLimit, LimitSpansEveryRedirectHop) {
  HttpPeer peer([](const PeerRequest& request) {
    PeerReply reply = PeerReply::redirect(307, request.target + "x");
    reply.delay = 150ms;
    return reply;
  });
  HttpClient client(direct(500ms));
  const auto start = std::chrono::steady_clock::now();
  const auto reply = client.post(peer.url("/r"), nullptr, "{}");
  ASSERT_FALSE(reply.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_LE(peer.requests().size(), 4u);
}

// Redirects: how many, with what method and body, and where the secret goes.

TEST(HttpClientRedirect, FollowsTenAndFailsOnTheEleventh) {
  HttpPeer peer([](const PeerRequest& request) {
    const int hop = std::stoi(request.target.substr(1));
    if (hop == 0) return PeerReply::ok("done");
    return PeerReply::redirect(302, "/" + std::to_string(hop - 1));
  });
  HttpClient client(direct());
  const auto ten = client.post(peer.url("/10"), nullptr, "{}");
  ASSERT_TRUE(ten.ok()) << ten.error().message;
  EXPECT_EQ(ten.value().body, "done");
  EXPECT_EQ(peer.requests().size(), 11u);

  const auto eleven = client.post(peer.url("/11"), nullptr, "{}");
  ASSERT_FALSE(eleven.ok());
  EXPECT_THAT(eleven.error().message, HasSubstr("10 reindirizzamenti"));
  EXPECT_EQ(eleven.error().kind, ErrorKind::protocol);
}

// A redirect of a check-in or a result must still deliver it: every followed
// status repeats the POST with its body, to the caller's origin with the
// identity and to another port without it.
TEST(HttpClientRedirect, EveryFollowedStatusRepeatsThePostWithItsBody) {
  const std::string body = R"({"metrics":{"cpu":1.5},"inventory":{"host":"h"}})";
  for (const int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    HttpPeer other([](const PeerRequest&) { return PeerReply::ok(); });
    HttpPeer origin([&](const PeerRequest& request) {
      if (request.target == "/from") return PeerReply::redirect(status, "/to");
      if (request.target == "/away") return PeerReply::redirect(status, other.url("/there"));
      return PeerReply::ok();
    });
    HttpClient client(direct());
    ASSERT_TRUE(client.post(origin.url("/from"), &identity, body).ok());
    ASSERT_TRUE(client.post(origin.url("/away"), &identity, body).ok());

    const auto home = origin.requests();
    ASSERT_EQ(home.size(), 3u);
    const auto away = other.requests();
    ASSERT_EQ(away.size(), 1u);
    for (const PeerRequest& hop : {home[1], away[0]}) {
      SCOPED_TRACE(hop.target);
      EXPECT_EQ(hop.method, "POST");
      EXPECT_EQ(hop.body, body);
      EXPECT_EQ(hop.header("Content-Type"), "application/json");
      EXPECT_EQ(hop.header("Content-Length"), std::to_string(body.size()));
      EXPECT_EQ(hop.header("User-Agent"), "ZantoAgent/0.1.0");
    }
    EXPECT_EQ(home[1].target, "/to");
    EXPECT_EQ(home[1].header("X-Agent-Id"), "agent-7");  // same origin
    EXPECT_EQ(home[1].header("X-Agent-Secret"), "s3cret");
    EXPECT_EQ(away[0].header("X-Agent-Id"), std::nullopt);  // another port
    EXPECT_EQ(away[0].header("X-Agent-Secret"), std::nullopt);
  }
}

TEST(HttpClientRedirect, RedirectsThatAreNotFollowedAreReplies) {
  for (int status : {300, 304, 305}) {
    HttpPeer peer([&](const PeerRequest&) { return PeerReply::redirect(status, "/elsewhere"); });
    HttpClient client(direct());
    const auto reply = client.post(peer.url("/x"), nullptr, "{}");
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.value().status, status);
    EXPECT_EQ(peer.requests().size(), 1u);
  }
  HttpPeer noLocation([](const PeerRequest&) {
    PeerReply reply;
    reply.status = 302;
    reply.reason = "Found";
    return reply;
  });
  HttpClient client(direct());
  const auto reply = client.post(noLocation.url("/x"), nullptr, "{}");
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value().statusText, "302 Found");
}

TEST(HttpClientRedirect, SecretStaysWithTheCallersOrigin) {
  HttpPeer other([](const PeerRequest&) { return PeerReply::ok(); });
  const std::vector<std::string> elsewhere = {
      other.url("/api"),               // another port
      other.url("/api", "localhost"),  // another host name, same machine
  };
  for (const std::string& target : elsewhere) {
    HttpPeer origin([&](const PeerRequest& request) {
      return request.target == "/start" ? PeerReply::redirect(307, target) : PeerReply::ok();
    });
    HttpClient client(direct());
    const std::size_t before = other.requests().size();
    ASSERT_TRUE(client.post(origin.url("/start"), &identity, "{}").ok()) << target;
    const auto requests = other.requests();
    ASSERT_EQ(requests.size(), before + 1) << target;
    EXPECT_EQ(requests.back().header("X-Agent-Id"), std::nullopt) << target;
    EXPECT_EQ(requests.back().header("X-Agent-Secret"), std::nullopt) << target;
    EXPECT_EQ(requests.back().header("User-Agent"), "ZantoAgent/0.1.0");
  }

  // Away and back: the caller's origin gets the identity again, the host between never.
  std::string home;
  HttpPeer bouncer([&](const PeerRequest&) { return PeerReply::redirect(307, home); });
  HttpPeer start([&](const PeerRequest& request) {
    return request.target == "/go" ? PeerReply::redirect(307, bouncer.url("/b")) : PeerReply::ok();
  });
  home = start.url("/home");
  HttpClient client(direct());
  ASSERT_TRUE(client.post(start.url("/go"), &identity, "{}").ok());
  ASSERT_EQ(bouncer.requests().size(), 1u);
  EXPECT_EQ(bouncer.requests()[0].header("X-Agent-Secret"), std::nullopt);
  ASSERT_EQ(start.requests().size(), 2u);
  EXPECT_EQ(start.requests()[1].target, "/home");
  EXPECT_EQ(start.requests()[1].header("X-Agent-Secret"), "s3cret");
}

// Connection reuse.

TEST(HttpClientPool, CallsShareOneConnection) {
  HttpPeer peer([](const PeerRequest&) { return PeerReply::ok(); });
  HttpClient client(direct());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.post(peer.url("/x"), &identity, "{}").ok());
  EXPECT_EQ(peer.accepts(), 1);
}

TEST(HttpClientPool, ThreadsShareThePool) {
  HttpPeer peer([](const PeerRequest&) {
    PeerReply reply = PeerReply::ok();
    reply.delay = 5ms;
    return reply;
  });
  HttpClient client(direct());
  constexpr int threads = 4, calls = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < calls; ++i) {
        if (!client.post(peer.url("/x"), &identity, "{}").ok()) ++failures;
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(peer.requests().size(), std::size_t{threads * calls});
  EXPECT_LE(peer.accepts(), threads);  // never more connections than calls at one time

  // Afterwards every call finds an idle connection.
  const int before = peer.accepts();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.post(peer.url("/x"), nullptr, "{}").ok());
  EXPECT_EQ(peer.accepts(), before);
}

TEST(HttpClientPool, IdleConnectionsAreClosed) {
  HttpPeer peer([](const PeerRequest&) { return PeerReply::ok(); });
  HttpClientOptions options = direct();
  options.idleClose = 300ms;
  HttpClient client(options);
  ASSERT_TRUE(client.post(peer.url("/x"), nullptr, "{}").ok());
  const auto start = std::chrono::steady_clock::now();
  while (peer.closedByClient() == 0 && std::chrono::steady_clock::now() - start < 5s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(peer.closedByClient(), 1);  // closed with no further call
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  ASSERT_TRUE(client.post(peer.url("/x"), nullptr, "{}").ok());
  EXPECT_EQ(peer.accepts(), 2);
}

// A name is resolved once while the pool is in use, not at every check-in:
// curl's own cache forgets it after 60 seconds, just before the next one.
// Here the name moves, after the first call, to an address where nothing
// listens; 61 seconds later the call on a new connection still reaches the
// peer, at the address resolved first.
TEST(HttpClientPool, AResolvedNameOutlivesTheCheckinInterval) {
  if (!testing::inPrivateMountNamespace()) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for an /etc of its own";
    EXPECT_EQ(testing::runAgainInPrivateMountNamespace(), 0);
    return;
  }
  // An /etc/hosts of the test's own, which a minimal machine may not even
  // have, and the only place names are looked up.
  const testing::PackageRoot machine;
  testing::writeFile("/etc/nsswitch.conf", "hosts: files\n");
  const std::string hosts = "/etc/hosts";
  testing::writeFile(hosts, "127.0.0.1 zanto-peer.test\n");

  HttpPeer peer([](const PeerRequest&) { return PeerReply::ok(); });
  const std::string url = peer.url("/x", "zanto-peer.test");
  HttpClient client(direct());
  ASSERT_TRUE(client.post(url, nullptr, "{}").ok());
  testing::writeFile(hosts, "127.0.0.2 zanto-peer.test\n");
  ASSERT_FALSE(HttpClient(direct()).post(url, nullptr, "{}").ok()) << "a client that resolves afresh";
  peer.dropConnections();

  std::this_thread::sleep_for(61s);
  const auto reply = client.post(url, nullptr, "{}");
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(peer.accepts(), 2);
}

TEST(HttpClientPool, ServerClosingAfterReplyIsNoFailure) {
  HttpPeer peer([](const PeerRequest&) {
    PeerReply reply = PeerReply::ok();
    reply.close = true;
    return reply;
  });
  HttpClient client(direct());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.post(peer.url("/x"), nullptr, "{}").ok());
  EXPECT_EQ(peer.accepts(), 3);
}

}  // namespace
}  // namespace zanto
