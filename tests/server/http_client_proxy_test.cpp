// Proxies through a real tinyproxy, and how the environment is read. The
// variables are read when a client is made, so each case sets them first and
// then makes its own client; each test runs in a process of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "server/http_client.h"
#include "support/http_peer.h"
#include "support/read_back.h"
#include "support/spawned_program.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpPeer;
using ::testing::Not;
using testing::PeerReply;
using testing::PeerRequest;

const char* const networkVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",   "https_proxy",
                                        "NO_PROXY",   "no_proxy",   "SSL_CERT_FILE", "SSL_CERT_DIR"};

class Environment : public ::testing::Test {
 protected:
  Environment() {
    for (const char* name : networkVariables) unsetenv(name);
  }
  ~Environment() override {
    for (const char* name : networkVariables) unsetenv(name);
  }
};

TEST_F(Environment, UpperCaseNameWinsAndLowerCaseStandsIn) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> set;
    NetworkSettings expected;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"http_proxy", "http://lower:1"}, {"https_proxy", "http://lower:2"}, {"no_proxy", "a.example"}},
       {"http://lower:1", "http://lower:2", "a.example", "", ""}},
      {{{"HTTP_PROXY", "http://upper:1"},
        {"http_proxy", "http://lower:1"},
        {"NO_PROXY", "b"},
        {"no_proxy", "c"}},
       {"http://upper:1", "", "b", "", ""}},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:2"}}, {"", "http://lower:2", "", "", ""}},
      {{{"SSL_CERT_FILE", "/roots.pem"}, {"SSL_CERT_DIR", "/roots"}}, {"", "", "", "/roots.pem", "/roots"}},
  };
  for (const Case& c : cases) {
    for (const char* name : networkVariables) unsetenv(name);
    for (const auto& [name, value] : c.set) setenv(name, value, 1);
    const NetworkSettings read = NetworkSettings::fromEnvironment();
    EXPECT_EQ(read.httpProxy, c.expected.httpProxy);
    EXPECT_EQ(read.httpsProxy, c.expected.httpsProxy);
    EXPECT_EQ(read.noProxy, c.expected.noProxy);
    EXPECT_EQ(read.caFile, c.expected.caFile);
    EXPECT_EQ(read.caDirectory, c.expected.caDirectory);
  }
}

TEST_F(Environment, ReadOnceWhenTheClientIsMade) {
  HttpPeer peer([](const PeerRequest&) { return PeerReply{}; });
  HttpClient client(HttpClientOptions{.timeLimit = 10s});
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);  // would make every call fail
  EXPECT_TRUE(client.post(peer.url("/x"), nullptr, "{}").ok());
}

// A tinyproxy of the test's own, on a free port, logging to a file.
class ProxyTest : public Environment {
 protected:
  ProxyTest() : port(testing::freePort()) {
    const auto config = scratch.path() / "tinyproxy.conf";
    std::ofstream(config)
        << "User nobody\nGroup nogroup\nPort " << port
        << "\nListen 127.0.0.1\nTimeout 30\nLogLevel Connect\nMaxClients 20\nAllow 127.0.0.1\n";
    proxy.emplace(std::vector<std::string>{"tinyproxy", "-d", "-c", config.string()}, log());
    if (!testing::waitForListener(port))
      ADD_FAILURE() << "tinyproxy did not start: " << testing::readText(log());
  }

  std::filesystem::path log() const { return scratch.path() / "tinyproxy.log"; }
  std::string proxyUrl() const { return "http://127.0.0.1:" + std::to_string(port); }

  testing::TempDir scratch;
  int port;
  std::optional<testing::SpawnedProgram> proxy;
};

TEST_F(ProxyTest, HttpGoesThroughHttpProxy) {
  HttpPeer peer([](const PeerRequest&) { return PeerReply::ok(); });
  for (const char* name : {"HTTP_PROXY", "http_proxy"}) {
    for (const char* other : networkVariables) unsetenv(other);
    setenv(name, proxyUrl().c_str(), 1);
    setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);  // not for http URLs
    HttpClient client(HttpClientOptions{.timeLimit = 10s});
    const Identity identity{"agent-7", "s3cret"};
    const auto reply = client.post(peer.url("/api/agent/checkin"), &identity, R"({"a":1})");
    ASSERT_TRUE(reply.ok()) << name << ": " << reply.error().message;
    const PeerRequest request = peer.requests().back();
    EXPECT_THAT(request.header("Via").value_or(""), HasSubstr("tinyproxy")) << name;
    EXPECT_EQ(request.body, R"({"a":1})");
    EXPECT_EQ(request.header("X-Agent-Id"), "agent-7");
  }
}

TEST_F(ProxyTest, NoProxyGoesDirect) {
  HttpPeer peer([](const PeerRequest&) { return PeerReply::ok(); });
  for (const char* list : {"127.0.0.1", "example.com, 127.0.0.1", "*"}) {
    setenv("HTTP_PROXY", proxyUrl().c_str(), 1);
    setenv("NO_PROXY", list, 1);
    HttpClient client(HttpClientOptions{.timeLimit = 10s});
    ASSERT_TRUE(client.post(peer.url("/x"), nullptr, "{}").ok()) << list;
    EXPECT_EQ(peer.requests().back().header("Via"), std::nullopt) << list;
  }
  setenv("NO_PROXY", "other.example", 1);
  HttpClient client(HttpClientOptions{.timeLimit = 10s});
  ASSERT_TRUE(client.post(peer.url("/x"), nullptr, "{}").ok());
  EXPECT_NE(peer.requests().back().header("Via"), std::nullopt);
}

// An entry with a port sends that port direct and leaves every other port of
// the same host to the proxy.
TEST_F(ProxyTest, NoProxyWithAPortGoesDirectToThatPortAlone) {
  HttpPeer listed([](const PeerRequest&) { return PeerReply::ok(); });
  HttpPeer other([](const PeerRequest&) { return PeerReply::ok(); });
  setenv("HTTP_PROXY", proxyUrl().c_str(), 1);
  setenv("NO_PROXY", ("example.com, 127.0.0.1:" + std::to_string(listed.port())).c_str(), 1);
  HttpClient client(HttpClientOptions{.timeLimit = 10s});
  ASSERT_TRUE(client.post(listed.url("/x"), nullptr, "{}").ok());
  ASSERT_TRUE(client.post(other.url("/x"), nullptr, "{}").ok());
  EXPECT_EQ(listed.requests().back().header("Via"), std::nullopt);
  EXPECT_THAT(other.requests().back().header("Via").value_or(""), HasSubstr("tinyproxy"));
  const std::string proxyLog = testing::readText(log());
  EXPECT_THAT(proxyLog, HasSubstr("127.0.0.1:" + std::to_string(other.port()) + "/x"));
  EXPECT_THAT(proxyLog, Not(HasSubstr("127.0.0.1:" + std::to_string(listed.port()) + "/x")));
}

TEST_F(ProxyTest, HttpsTunnelsThroughConnect) {
  testing::TestPki pki(scratch.path());
  const auto certificate = pki.issue("local", {"IP:127.0.0.1"});
  HttpPeer peer([](const PeerRequest&) { return PeerReply::ok(); },
                testing::PeerTls{certificate.certificate.string(), certificate.key.string()});
  setenv("HTTPS_PROXY", proxyUrl().c_str(), 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);  // not for https URLs
  setenv("SSL_CERT_FILE", pki.caCertificate().c_str(), 1);
  HttpClient client(HttpClientOptions{.timeLimit = 10s});
  const Identity identity{"agent-7", "s3cret"};
  for (int i = 0; i < 2; ++i) {
    const auto reply = client.post(peer.url("/api/agent/checkin"), &identity, "{}");
    ASSERT_TRUE(reply.ok()) << reply.error().message;
  }
  EXPECT_EQ(peer.requests().back().header("X-Agent-Secret"), "s3cret");
  EXPECT_EQ(peer.accepts(), 1);  // the tunnel is reused
  const std::string proxyLog = testing::readText(log());
  EXPECT_THAT(proxyLog, HasSubstr("CONNECT 127.0.0.1:" + std::to_string(peer.port())));
  EXPECT_THAT(proxyLog, Not(HasSubstr("s3cret")));  // the proxy never sees the identity
}

TEST_F(ProxyTest, ProxyThatIsDownIsTheTransfersError) {
  HttpPeer peer([](const PeerRequest&) { return PeerReply::ok(); });
  proxy.reset();
  setenv("HTTP_PROXY", proxyUrl().c_str(), 1);
  HttpClient client(HttpClientOptions{.timeLimit = 10s});
  const auto reply = client.post(peer.url("/x"), nullptr, "{}");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(peer.accepts(), 0);
}

}  // namespace
}  // namespace zanto
