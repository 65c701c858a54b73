// What a new https connection costs the client: CPU time of the process per
// exchange with a TLS peer on 127.0.0.1 that closes the connection after each
// reply, so every exchange connects and resumes its TLS session, beside the
// same exchanges over one kept connection. Run once with the test authority
// alone as the trusted roots and once with it appended to the system bundle:
// the difference is what the size of the bundle costs each connection.
//   tls_bench [rounds]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/http_client.h"
#include "server/trusted_roots.h"
#include "support/http_peer.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace {

using namespace std::chrono_literals;
using zanto::testing::PeerReply;
using zanto::testing::PeerRequest;

double cpuMicroseconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// CPU microseconds per exchange; -1 when one failed.
double perExchange(const std::string& roots, const std::filesystem::path& certificate,
                   const std::filesystem::path& key, bool closeEach, int rounds) {
  zanto::testing::HttpPeer peer(
      [&](const PeerRequest&) {
        PeerReply reply = PeerReply::ok(R"({"interval":60})");
        reply.close = closeEach;
        return reply;
      },
      zanto::testing::PeerTls{certificate.string(), key.string()});
  zanto::HttpClientOptions options{.timeLimit = 10s, .network = zanto::NetworkSettings{}};
  options.network.caFile = roots;
  const zanto::HttpClient client(options);
  const std::string url = peer.url("/api/agent/checkin");
  if (!client.post(url, nullptr, "{}").ok()) return -1;  // the first, full handshake is not counted
  const double start = cpuMicroseconds();
  for (int i = 0; i < rounds; ++i) {
    if (!client.post(url, nullptr, "{}").ok()) return -1;
  }
  return (cpuMicroseconds() - start) / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const zanto::testing::TempDir scratch;
  const zanto::testing::TestPki pki(scratch.path());
  const auto server = pki.issue("local", {"IP:127.0.0.1"});

  const std::string system(zanto::systemCaBundles.front());
  const auto large = scratch.path() / "system-and-test.pem";
  {
    std::ofstream out(large);
    out << std::ifstream(system).rdbuf() << std::ifstream(pki.caCertificate()).rdbuf();
  }
  std::printf("%-34s %24s %24s\n", "trusted roots", "us CPU, new connection", "us CPU, kept connection");
  for (const auto& [label, roots] : {std::pair{"the test authority alone", pki.caCertificate().string()},
                                     std::pair{"system bundle + test authority", large.string()}}) {
    const double fresh = perExchange(roots, server.certificate, server.key, true, rounds);
    const double kept = perExchange(roots, server.certificate, server.key, false, rounds);
    std::printf("%-34s %24.0f %24.0f\n", label, fresh, kept);
  }
  return 0;
}
