// The texts the transport words itself, each provoked as it happens in use
// (or taken from the function that words it where the condition cannot be
// made here), against the exact Italian text. Where a library's own words
// follow the agent's (curl's URL parser, the JSON tokeniser), the agent's
// part is the beginning of the text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <tuple>

#include "server/http_client.h"
#include "server/post_json.h"
#include "server/trusted_roots.h"
#include "support/http_peer.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;
using testing::HttpPeer;
using testing::PeerReply;
using testing::PeerRequest;

struct Reply {
  std::string name;
  static constexpr auto jsonFields() { return std::tuple{json::field("name", &Reply::name)}; }
};

HttpClientOptions trusting(const std::filesystem::path& caFile) {
  HttpClientOptions options{.timeLimit = 10s, .tlsHandshakeLimit = 200ms, .network = NetworkSettings{}};
  options.network.caFile = caFile.string();
  return options;
}

std::string errorOf(const Status& status) { return status.ok() ? "(no error)" : status.error().message; }
template <typename T>
std::string errorOf(const Result<T>& result) {
  return result.ok() ? "(no error)" : result.error().message;
}

TEST(AgentTexts, AreItalian) {
  const testing::TempDir scratch;
  const testing::TestPki pki(scratch.path());
  const auto certificate = pki.issue("local", {"IP:127.0.0.1"});
  HttpPeer plain([](const PeerRequest& request) {
    if (request.target == "/loop") return PeerReply::redirect(302, "/loop");
    if (request.target == "/ftp") return PeerReply::redirect(307, "ftp://127.0.0.1/x");
    if (request.target == "/empty") return PeerReply::ok("");
    if (request.target == "/number") return PeerReply::ok(R"({"name":5})");
    if (request.target == "/broken") return PeerReply::ok("{x");
    return PeerReply::ok();
  });
  HttpPeer secure([&](const PeerRequest&) { return PeerReply::redirect(307, plain.url("/x")); },
                  testing::PeerTls{certificate.certificate.string(), certificate.key.string()});
  const auto outdated = pki.issue("expired", {"IP:127.0.0.1"}, -1);
  HttpPeer expired([](const PeerRequest&) { return PeerReply::ok(); },
                   testing::PeerTls{outdated.certificate.string(), outdated.key.string()});
  const HttpClient client(trusting(pki.caCertificate()));
  const std::map<std::string, int> body;
  Reply reply;
  const Identity broken{"agent\n7", "s3cret"};
  // A plain peer never answers a ClientHello: it waits for a request head.
  const std::string stalled = "https://127.0.0.1:" + std::to_string(plain.port()) + "/x";
  const auto missingBundle = scratch.path() / "missing.pem";
  std::string nobody;
  {
    const HttpPeer gone([](const PeerRequest&) { return PeerReply::ok(); });
    nobody = gone.url("/x");
  }

  struct Text {
    const char* condition;
    std::string got;
    std::string expected;
    bool followedByLibraryText = false;
  };
  const std::vector<Text> texts = {
      {"a URL holding a NUL byte", errorOf(client.post(std::string("http://a\0b/", 11), nullptr, "")),
       "URL non valido: contiene un byte NUL"},
      {"a URL curl cannot parse", errorOf(client.post("http://exa mple/x", nullptr, "")),
       "URL non valido \"http://exa mple/x\": ", true},
      {"a scheme other than http and https", errorOf(client.post("ftp://host/x", nullptr, "")),
       "schema \"ftp\" non supportato nell'URL \"ftp://host/x\""},
      {"an identity that cannot go into a header", errorOf(client.post(plain.url("/x"), &broken, "")),
       "l'identità dell'agente contiene un carattere che non può stare in un'intestazione HTTP"},
      {"one redirect too many", errorOf(client.post(plain.url("/loop"), nullptr, "")),
       plain.url("/loop") + ": interrotto dopo 10 reindirizzamenti"},
      {"a redirect to a URL that cannot be used", errorOf(client.post(plain.url("/ftp"), nullptr, "")),
       plain.url("/ftp") + ": reindirizzamento rifiutato: schema \"ftp\" non supportato nell'URL "
                           "\"ftp://127.0.0.1/x\""},
      {"a redirect from https to http", errorOf(client.post(secure.url("/x"), nullptr, "")),
       secure.url("/x") + ": reindirizzamento da https a http rifiutato: " + plain.url("/x")},
      {"a port where nothing listens", errorOf(client.post(nobody, nullptr, "")),
       nobody + ": connessione rifiutata (", true},
      {"an expired certificate", errorOf(client.post(expired.url("/x"), nullptr, "")),
       expired.url("/x") + ": connessione TLS non riuscita (", true},
      {"a TLS handshake that does not end", errorOf(client.post(stalled, nullptr, "")),
       stalled + ": handshake TLS non concluso entro 200 millisecondi"},
      {"no trusted roots anywhere", noTrustedRootsMessage(),
       "nessun certificato attendibile: non esiste nessuno dei file /etc/ssl/certs/ca-certificates.crt, "
       "/etc/pki/tls/certs/ca-bundle.crt, /etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, "
       "/etc/ssl/ca-bundle.pem, /etc/ssl/cert.pem, né la directory /etc/ssl/certs (SSL_CERT_FILE o "
       "SSL_CERT_DIR ne indicano altri)"},
      {"a bundle that cannot be read", errorOf(loadTrustedRoots({missingBundle.string(), ""})),
       "impossibile leggere i certificati attendibili del file " + missingBundle.string()},
      {"an empty reply where a record is expected",
       errorOf(postJSON(client, plain.url("/empty"), nullptr, body, reply)),
       "json: fine inattesa del documento"},
      {"a reply value of the wrong type",
       errorOf(postJSON(client, plain.url("/number"), nullptr, body, reply)),
       "json: impossibile decodificare un numero in \"name\" (tipo atteso: stringa)"},
      {"a reply that is not JSON", errorOf(postJSON(client, plain.url("/broken"), nullptr, body, reply)),
       "json: errore di sintassi alla riga 1, colonna 2: ", true},
      {"a number JSON cannot hold",
       errorOf(json::encode(std::map<std::string, double>{{"cpu", std::nan("")}})),
       "json: valore non rappresentabile: NaN"},
  };
  for (const Text& text : texts) {
    if (text.followedByLibraryText) {
      EXPECT_THAT(text.got, ::testing::StartsWith(text.expected)) << text.condition;
      EXPECT_GT(text.got.size(), text.expected.size()) << text.condition;
    } else {
      EXPECT_EQ(text.got, text.expected) << text.condition;
    }
  }
}

}  // namespace
}  // namespace zanto
