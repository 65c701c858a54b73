// TLS against real peers: certificates from a test CA made by openssl, the
// in-process peer speaking TLS, and nghttpd for HTTP/2.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "server/http_client.h"
#include "support/http_peer.h"
#include "support/made_certificates.h"
#include "support/program_run.h"
#include "support/spawned_program.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpPeer;
using testing::PeerReply;
using testing::PeerRequest;

// What a check-in gets.
PeerReply checkinReply() { return PeerReply::ok(R"({"interval":30})"); }

class TlsTest : public ::testing::Test {
 protected:
  TlsTest()
      : pki(scratch.path()),
        local(pki.issue("local", {"DNS:localhost", "IP:127.0.0.1"})),
        other(pki.issue("other", {"DNS:other.example"})) {}

  static HttpClientOptions roots(std::string caFile = {}, std::string caDirectory = {}) {
    HttpClientOptions options{.timeLimit = 10s, .network = NetworkSettings{}};
    options.network.caFile = std::move(caFile);
    options.network.caDirectory = std::move(caDirectory);
    return options;
  }

  // The TLS of a peer that serves `served`'s certificate.
  static testing::PeerTls servedWith(const testing::ServerCertificate& served) {
    return {served.certificate.string(), served.key.string()};
  }

  testing::TempDir scratch;
  testing::TestPki pki;
  testing::ServerCertificate local, other;
};

TEST_F(TlsTest, TrustedWhenTheCaFileIsNamed) {
  HttpPeer peer([](const PeerRequest&) { return checkinReply(); }, servedWith(local));
  HttpClient trusting(roots(pki.caCertificate().string()));
  for (const char* host : {"127.0.0.1", "localhost"}) {
    const auto reply = trusting.post(peer.url("/api/agent/checkin", host), nullptr, "{}");
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_EQ(reply.value().status, 200);
    EXPECT_EQ(reply.value().protocol, "HTTP/1.1");  // the peer offers no ALPN
  }
}

TEST_F(TlsTest, TrustedWhenTheCaDirectoryIsNamed) {
  const auto directory = scratch.path() / "roots";
  std::filesystem::create_directory(directory);
  std::filesystem::copy_file(pki.caCertificate(), directory / "ca.pem");
  ASSERT_EQ(testing::runProgram({"openssl", "rehash", directory.string()}).status, 0);
  HttpPeer peer([](const PeerRequest&) { return checkinReply(); }, servedWith(local));
  HttpClient trusting(roots({}, directory.string()));
  const auto reply = trusting.post(peer.url("/x"), nullptr, "{}");
  ASSERT_TRUE(reply.ok()) << reply.error().message;
}

TEST_F(TlsTest, RefusedByTheSystemRoots) {
  HttpPeer peer([](const PeerRequest&) { return checkinReply(); }, servedWith(local));
  HttpClient systemRoots(roots());
  const auto reply = systemRoots.post(peer.url("/x"), nullptr, "{}");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind, ErrorKind::tls);
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(TlsTest, RefusedForAnotherHostsCertificate) {
  HttpPeer peer([](const PeerRequest&) { return checkinReply(); }, servedWith(other));
  HttpClient trusting(roots(pki.caCertificate().string()));
  const Identity identity{"agent-7", "s3cret"};
  const auto reply = trusting.post(peer.url("/x"), &identity, "{}");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind, ErrorKind::tls);
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(TlsTest, TenExchangesShareOneConnectionAndOneHandshake) {
  HttpPeer peer([](const PeerRequest&) { return checkinReply(); }, servedWith(local));
  HttpClient trusting(roots(pki.caCertificate().string()));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(trusting.post(peer.url("/x"), nullptr, "{}").ok());
  EXPECT_EQ(peer.accepts(), 1);
  EXPECT_EQ(peer.fullHandshakes(), 1);
  EXPECT_EQ(peer.resumedHandshakes(), 0);
}

TEST_F(TlsTest, ANewConnectionResumesTheSession) {
  HttpPeer peer([](const PeerRequest&) { return checkinReply(); }, servedWith(local));
  HttpClient trusting(roots(pki.caCertificate().string()));
  ASSERT_TRUE(trusting.post(peer.url("/x"), nullptr, "{}").ok());
  // As a server that closes idle connections does between two check-ins.
  for (int i = 0; i < 2; ++i) {
    peer.dropConnections();
    const auto reply = trusting.post(peer.url("/x"), nullptr, "{}");
    ASSERT_TRUE(reply.ok()) << reply.error().message;
  }
  EXPECT_EQ(peer.accepts(), 3);
  EXPECT_EQ(peer.fullHandshakes(), 1);
  EXPECT_EQ(peer.resumedHandshakes(), 2);
}

TEST_F(TlsTest, RootsThatCannotBeReadFailEveryConnection) {
  HttpPeer peer([](const PeerRequest&) { return checkinReply(); }, servedWith(local));
  const auto garbage = scratch.path() / "garbage.pem";
  std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  for (const auto& bundle : {garbage, scratch.path() / "missing.pem"}) {
    HttpClient misled(roots(bundle.string()));
    for (int i = 0; i < 2; ++i) {
      const auto reply = misled.post(peer.url("/x"), nullptr, "{}");
      ASSERT_FALSE(reply.ok()) << bundle;
      EXPECT_THAT(reply.error().message, HasSubstr(bundle.string()));
    }
  }
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(TlsTest, AChangedBundleIsHonouredOnTheNextNewConnection) {
  using testing::MadeCertificate;
  const auto file = [&](const std::string& name, const std::string& text) {
    const auto path = scratch.path() / name;
    std::ofstream(path) << text;
    return path.string();
  };
  const auto peerOf = [&](const MadeCertificate& root, const std::string& name) {
    const MadeCertificate served = MadeCertificate::server(root);
    return std::make_unique<HttpPeer>(
        [](const PeerRequest&) { return checkinReply(); },
        testing::PeerTls{file(name + ".pem", served.pem()), file(name + ".key", served.keyPem())});
  };
  const MadeCertificate first = MadeCertificate::authority("First Root");
  const MadeCertificate second = MadeCertificate::authority("Second Root");
  const auto firstPeer = peerOf(first, "first");
  const auto secondPeer = peerOf(second, "second");
  std::string others;
  for (int i = 0; i < 20; ++i) others += MadeCertificate::authority("Other " + std::to_string(i)).pem();
  const auto bundle = scratch.path() / "bundle.pem";
  std::ofstream(bundle) << others;

  HttpClient client(roots(bundle.string()));
  EXPECT_FALSE(client.post(firstPeer->url("/x"), nullptr, "{}").ok());
  std::ofstream(bundle, std::ios::app) << first.pem();
  const auto appended = client.post(firstPeer->url("/x"), nullptr, "{}");
  EXPECT_TRUE(appended.ok()) << appended.error().message;
  EXPECT_FALSE(client.post(secondPeer->url("/x"), nullptr, "{}").ok());
  std::filesystem::rename(file("bundle.pem.new", others + second.pem() + first.pem()), bundle);
  const auto renamed = client.post(secondPeer->url("/x"), nullptr, "{}");
  EXPECT_TRUE(renamed.ok()) << renamed.error().message;
}

TEST_F(TlsTest, StalledHandshakeIsCutAtItsOwnLimit) {
  // A plain-HTTP peer never answers a ClientHello: it waits for a request head.
  HttpPeer silent([](const PeerRequest&) { return checkinReply(); });
  HttpClientOptions options{.timeLimit = 20s, .tlsHandshakeLimit = 300ms, .network = NetworkSettings{}};
  options.network.caFile = pki.caCertificate().string();
  HttpClient impatient(options);
  const auto start = std::chrono::steady_clock::now();
  const auto reply =
      impatient.post("https://127.0.0.1:" + std::to_string(silent.port()) + "/x", nullptr, "{}");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply.ok());
  EXPECT_THAT(reply.error().message, HasSubstr("handshake TLS non concluso entro 300 millisecondi"));
  EXPECT_EQ(reply.error().kind, ErrorKind::timeout);
  EXPECT_GE(took, 300ms - 50ms);
  EXPECT_LT(took, 5s);
}

TEST_F(TlsTest, RedirectFromHttpsToHttpIsRefused) {
  HttpPeer plain([](const PeerRequest&) { return checkinReply(); });
  HttpPeer secure([&](const PeerRequest&) { return PeerReply::redirect(307, plain.url("/x")); },
                  servedWith(local));
  HttpClient trusting(roots(pki.caCertificate().string()));
  const Identity identity{"agent-7", "s3cret"};
  const auto reply = trusting.post(secure.url("/x"), &identity, "{}");
  ASSERT_FALSE(reply.ok());
  EXPECT_THAT(reply.error().message, HasSubstr("reindirizzamento da https a http rifiutato"));
  EXPECT_EQ(reply.error().kind, ErrorKind::protocol);
  EXPECT_EQ(plain.accepts(), 0);
}

TEST_F(TlsTest, Http2WhenTheServerOffersIt) {
  const auto root = scratch.path() / "htdocs";
  std::filesystem::create_directories(root / "api" / "agent");
  std::ofstream(root / "api" / "agent" / "checkin") << R"({"interval":20})";
  const int port = testing::freePort();
  testing::SpawnedProgram nghttpd({"nghttpd", "--htdocs=" + root.string(), std::to_string(port),
                                   local.key.string(), local.certificate.string()},
                                  scratch.path() / "nghttpd.log");
  ASSERT_TRUE(testing::waitForListener(port));

  HttpClient trusting(roots(pki.caCertificate().string()));
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  const auto reply = trusting.post(base + "/api/agent/checkin", nullptr, "{}");
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  EXPECT_EQ(reply.value().protocol, "HTTP/2");
  EXPECT_EQ(reply.value().statusText, "200 OK");
  EXPECT_EQ(reply.value().body, R"({"interval":20})");

  // HTTP/2 carries no reason phrase: the standard one stands in.
  const auto missing = trusting.post(base + "/api/agent/nothing", nullptr, "{}");
  ASSERT_TRUE(missing.ok()) << missing.error().message;
  EXPECT_EQ(missing.value().statusText, "404 Not Found");
}

}  // namespace
}  // namespace zanto
