// The client's TLS policy against in-process peers that agree to less or to
// other things: the floor, the key exchange it leads with, the strength of
// the server's key. This program runs with OPENSSL_CONF naming a file that
// sets another policy (tests/fixtures/tls/host-policy.cnf), which its OpenSSL
// reads: the test's certificates and peers start OpenSSL before any client
// can start it without the file. So each context the client makes must carry
// the policy over whatever such a file said. That the agent, where the client
// comes first, reads no file at all is tested on the built program
// (tests/integration/enroll_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "server/http_client.h"
#include "support/http_peer.h"
#include "support/made_certificates.h"
#include "support/spawned_program.h"
#include "support/temp_dir.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;
using testing::HttpPeer;
using testing::MadeCertificate;
using testing::PeerHandshake;
using testing::PeerReply;
using testing::PeerRequest;
using testing::PeerTls;

class TlsPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the file these tests would pass for want of anything to ignore.
    const char* hostFile = std::getenv("OPENSSL_CONF");  // NOLINT(concurrency-mt-unsafe)
    ASSERT_NE(hostFile, nullptr) << "run through ctest, which names the host's file";
    ASSERT_TRUE(std::filesystem::exists(hostFile)) << hostFile;
  }

  std::string file(const std::string& name, const std::string& text) const {
    const auto path = scratch.path() / name;
    std::ofstream(path) << text;
    return path.string();
  }

  // A peer serving `served` that answers every request with an empty object.
  std::unique_ptr<HttpPeer> peerWith(const MadeCertificate& served, int maxVersion = 0,
                                     const std::string& groups = {}) const {
    return std::make_unique<HttpPeer>(
        [](const PeerRequest&) { return PeerReply::ok(); },
        PeerTls{file("served.pem", served.pem()), file("served.key", served.keyPem()), maxVersion, groups});
  }

  HttpClient trusting() const {
    HttpClientOptions options{.timeLimit = 10s, .network = NetworkSettings{}};
    options.network.caFile = file("root.pem", root.pem());
    return HttpClient(options);
  }

  testing::TempDir scratch;
  const MadeCertificate root = MadeCertificate::authority("Policy Root");
};

TEST_F(TlsPolicy, LeadsWithX25519AndStillMeetsPeersWithoutIt) {
  struct Case {
    int peerMaxVersion;
    std::string peerGroups;
    PeerHandshake expected;
  };
  const Case cases[] = {
      {0, "X25519:P-384", {"TLSv1.3", "X25519"}},
      // The client's first choice, not the peer's order.
      {0, "P-384:X25519", {"TLSv1.3", "X25519"}},
      {0, "P-256", {"TLSv1.3", "prime256v1"}},
      {0, "P-384", {"TLSv1.3", "secp384r1"}},
      {TLS1_2_VERSION, "P-384:X25519", {"TLSv1.2", "X25519"}},
      {TLS1_2_VERSION, "P-384", {"TLSv1.2", "secp384r1"}},
  };
  const MadeCertificate served = MadeCertificate::server(root);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peerGroups + " up to " + std::to_string(c.peerMaxVersion));
    const auto peer = peerWith(served, c.peerMaxVersion, c.peerGroups);
    const auto reply = trusting().post(peer->url("/x"), nullptr, "{}");
    EXPECT_TRUE(reply.ok()) << reply.error().message;
    EXPECT_THAT(peer->handshakes(), ::testing::ElementsAre(c.expected));
  }
}

TEST_F(TlsPolicy, RefusesAServerKeyBelowSecurityLevelTwo) {
  struct Case {
    unsigned rsaBits;
    bool accepted;
  };
  const Case cases[] = {{1024, false}, {2048, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rsaBits) + "-bit RSA");
    const auto peer = peerWith(MadeCertificate::server(root, c.rsaBits));
    const auto reply = trusting().post(peer->url("/x"), nullptr, "{}");
    EXPECT_EQ(reply.ok(), c.accepted) << (reply.ok() ? "" : reply.error().message);
    if (reply.ok() || c.accepted) continue;
    EXPECT_EQ(reply.error().kind, ErrorKind::tls);
    EXPECT_TRUE(peer->requests().empty());
  }
}

TEST_F(TlsPolicy, RefusesAServerBelowTls12) {
  // The agent's OpenSSL cannot speak TLS 1.1 at all; the machine's can.
  const MadeCertificate served = MadeCertificate::server(root);
  const int port = testing::freePort();
  testing::SpawnedProgram server(
      {"env", "OPENSSL_CONF=/dev/null", "openssl", "s_server", "-quiet", "-www", "-accept",
       "127.0.0.1:" + std::to_string(port), "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-cert",
       file("old.pem", served.pem()), "-key", file("old.key", served.keyPem())},
      scratch.path() / "s_server.log");
  ASSERT_TRUE(testing::waitForListener(port));
  const auto reply = trusting().post("https://127.0.0.1:" + std::to_string(port) + "/x", nullptr, "{}");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind, ErrorKind::tls) << reply.error().message;
}

}  // namespace
}  // namespace zanto
