// Enrollment as the administrator meets it: the built agent, run as root in a
// sandbox of the fixed places, against real servers on the loopback network:
// the in-process peer, which keeps every request byte for byte, and the
// stand-in server, which issues real identities. What the agent wrote is read
// back from the sandbox's upper directories.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integration/flag_stops.h"
#include "integration/sandboxed_agent.h"
#include "support/dev_server.h"
#include "support/http_peer.h"
#include "support/made_certificates.h"
#include "support/program_run.h"
#include "support/sandbox.h"
#include "support/spawned_program.h"
#include "support/temp_dir.h"

namespace zanto::testing {
namespace {

namespace fs = std::filesystem;

const std::string registered = "Registrato. Configurazione in /etc/zanto/agent.json\n";
const std::string unencrypted = "ATTENZIONE: connessione non cifrata (http). Usa https in produzione.\n";
const std::string failedLabel = "Registrazione fallita: ";
const std::string badScheme = failedLabel + "l'URL del server deve iniziare con https://\n";
const std::string noIdentity =
    failedLabel + "il server non ha fornito l'identità dell'agente (agent_id o secret vuoto)\n";
const std::string paddedIdentity =
    failedLabel + "l'identità fornita dal server ha spazi all'inizio o alla fine\n";
const std::string longIdentity = failedLabel + "l'identità fornita dal server supera i 4096 byte\n";
const fs::path configFile = "/etc/zanto/agent.json";
// A server's error body that would print a success of its own over the failure: up a line, clear it,
// back to its start.
const std::string hostileBody =
    "a\nRegistrato. Configurazione in /etc/zanto/agent.json\n\x1b[1A\x1b[2K\r\x1b[32mRegistrato.\x1b[0m\n";
const std::string hostileShown =
    "a\\nRegistrato. Configurazione in "
    "/etc/zanto/agent.json\\n\\x1b[1A\\x1b[2K\\r\\x1b[32mRegistrato.\\x1b[0m";
const std::vector<std::string> onlyTheConfiguration = {"/etc/zanto", "/etc/zanto/agent.json"};

std::string nodeName() {
  utsname names{};
  return ::uname(&names) == 0 ? names.nodename : "";
}

ProgramRun runEnroll(const Sandbox& box, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& extraEnvironment = {}) {
  std::vector<std::string> argv = {ZANTO_AGENT_BINARY, "enroll"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return box.run(argv, RunOptions{.environment = agentEnvironment(extraEnvironment)});
}

void expectStored(const Sandbox& box, const std::string& text) {
  EXPECT_EQ(readText(box.upper(configFile)), text);
  EXPECT_EQ(permissions(box.upper(configFile)), 0600);
  EXPECT_EQ(written(box), onlyTheConfiguration);
}

// The one line of a failure whose text comes from below the agent (the client, the decoder).
void expectFailureLine(const std::string& out) {
  EXPECT_EQ(out.rfind(failedLabel, 0), 0U) << out;
  EXPECT_GT(out.size(), failedLabel.size() + 1) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_TRUE(out.ends_with('\n')) << out;
}

class EnrollCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Sandbox::usable()) GTEST_SKIP() << "the sandbox needs root";
  }
};

// --- The request and the file --------------------------------------------------------------------

TEST_F(EnrollCommand, PostsHostOsAndTokenAndStoresTheIdentityOfTheReply) {
  struct Case {
    std::vector<std::string> tokenArguments;
    std::string tokenJson;
  };
  const Case cases[] = {
      {{"--token", "T"}, R"("T")"},
      // The token goes as given: absent, empty, blanks and characters that need escaping.
      {{}, R"("")"},
      {{"--token="}, R"("")"},
      {{"--token", " a\"b\\<&> "}, R"(" a\"b\\\u003c\u0026\u003e ")"},
      {{"--token", "t\xC3\xB6k\xFF"}, "\"t\xC3\xB6k\\ufffd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.tokenArguments));
    HttpPeer peer = answering();
    Sandbox box;
    const std::string server = peer.url("");
    std::vector<std::string> arguments = {"--server", server};
    arguments.insert(arguments.end(), c.tokenArguments.begin(), c.tokenArguments.end());

    const auto run = runEnroll(box, arguments);
    EXPECT_EQ(run.out, registered);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);

    const std::string body =
        R"({"hostname":")" + nodeName() + R"(","os":"linux","token":)" + c.tokenJson + "}";
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].raw,
              "POST /api/agent/enroll HTTP/1.1\r\n"
              "Host: 127.0.0.1:" +
                  std::to_string(peer.port()) +
                  "\r\n"
                  "Accept-Encoding: gzip\r\n"
                  "Content-Type: application/json\r\n"
                  "User-Agent: ZantoAgent/0.1.0\r\n"
                  "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
    expectStored(box, configText(server, "a-1", "s-1"));
    EXPECT_EQ(permissions(box.upper("/etc/zanto")), 0700);
  }
}

TEST_F(EnrollCommand, ReplacesWhatItFindsAndLeavesTheDirectoryAsItIs) {
  struct Case {
    const char* what;
    mode_t directoryMode;  // 0: no directory
    mode_t fileMode;       // 0: no file
    mode_t directoryAfter;
  };
  const Case cases[] = {
      {"a directory of mode 0755 stays so", 0755, 0, 0755},
      {"a directory of mode 0711 stays so", 0711, 0, 0711},
      // A readable file would show the new secret to everyone: the replacement is 0600 again.
      {"an old file of mode 0644", 0755, 0644, 0755},
      {"an old file of mode 0600", 0700, 0600, 0700},
      {"an old file of mode 0400", 0700, 0400, 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpPeer peer = answering();
    Sandbox box;
    if (c.directoryMode != 0) box.seedDirectory("/etc/zanto", c.directoryMode);
    if (c.fileMode != 0) {
      box.seedFile(configFile, configText("https://old.example.com", "old-id", "old-secret") + "\n// more\n",
                   c.fileMode);
    }
    const auto run = runEnroll(box, {"--server", peer.url(""), "--token", "T"});
    EXPECT_EQ(run.out, registered);
    EXPECT_EQ(run.status, 0);
    expectStored(box, configText(peer.url(""), "a-1", "s-1"));
    EXPECT_EQ(permissions(box.upper("/etc/zanto")), c.directoryAfter);
  }
}

TEST_F(EnrollCommand, StoresTheIdentityTheStandInServerIssuedAndEnrollsAfreshEachRun) {
  DevServer server;
  ASSERT_EQ(server.error(), "");
  Sandbox box;
  std::vector<std::string> stored;
  for (int round = 0; round < 2; ++round) {
    const auto run = runEnroll(box, {"--server", server.agentUrl(), "--token", "t"});
    EXPECT_EQ(run.out, registered);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    stored.push_back(readText(box.upper(configFile)));
  }

  const auto listing = server.client("agents");
  ASSERT_EQ(listing.status, 0) << listing.err;
  const auto agents = nlohmann::json::parse(listing.out, nullptr, false);
  ASSERT_TRUE(agents.is_array()) << listing.out;
  ASSERT_EQ(agents.size(), 2U) << listing.out;
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(agents[i]["hostname"], nodeName());
    EXPECT_EQ(agents[i]["os"], "linux");
    EXPECT_EQ(stored[i], configText(server.agentUrl(), agents[i]["agent_id"].get<std::string>(),
                                    agents[i]["secret"].get<std::string>()));
  }
  EXPECT_NE(agents[0]["agent_id"], agents[1]["agent_id"]);
  expectStored(box, stored[1]);

  // A token the server does not know is refused by it, and the identity stays.
  const auto refused = runEnroll(box, {"--server", server.agentUrl(), "--token", "U"});
  EXPECT_EQ(refused.out.rfind(failedLabel + "server: 401 Unauthorized", 0), 0U) << refused.out;
  EXPECT_EQ(refused.status, 1);
  expectStored(box, stored[1]);
}

TEST_F(EnrollCommand, TrailingSlashesAreRemovedBeforePostingAndStoring) {
  for (const std::string slashes : {"/", "///"}) {
    SCOPED_TRACE(slashes);
    HttpPeer peer = answering();
    Sandbox box;
    const auto run = runEnroll(box, {"--server", peer.url("") + slashes, "--token", "T"});
    EXPECT_EQ(run.out, registered);
    EXPECT_EQ(run.status, 0);
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].target, "/api/agent/enroll");
    expectStored(box, configText(peer.url(""), "a-1", "s-1"));
  }
}

// --- The warning about plain http ----------------------------------------------------------------

TEST_F(EnrollCommand, WarnsAboutPlainHttpUnlessTheUrlNamesThisMachine) {
  // The whole 127/8 network is this machine, but only two spellings count as local.
  HttpPeer peer = answering();
  DevServer second({"--listen", "127.0.0.2:0"});
  ASSERT_EQ(second.error(), "");
  DevServer tenth({"--listen", "127.0.0.10:0"});
  ASSERT_EQ(tenth.error(), "");
  const std::string port = std::to_string(peer.port());

  struct Case {
    std::string server;
    bool warns;
    bool reachable;  // false: port 80, where the outcome is the machine's business
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port, false, true},
      {"http://localhost:" + port, false, true},
      {"http://localhost:" + port + "/", false, true},
      {tenth.agentUrl(), false, true},
      {"http://localhost", false, false},
      {"http://127.0.0.1", false, false},
      {second.agentUrl(), true, true},
      {"http://LOCALHOST:" + port, true, true},
      {"http://127.0.0.2", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    Sandbox box;
    const auto run = runEnroll(box, {"--server", c.server, "--token", "t"});
    const std::string warning = c.warns ? unencrypted : "";
    if (c.reachable) {
      EXPECT_EQ(run.out, warning + registered);
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(written(box), onlyTheConfiguration);
    } else {
      EXPECT_EQ(run.out.rfind(warning + "Registra", 0), 0U) << run.out;
      EXPECT_EQ(run.out.find(unencrypted, warning.size()), std::string::npos) << run.out;
    }
  }
}

// --- Failures --------------------------------------------------------------------------------------

TEST_F(EnrollCommand, AFailureIsReportedOnOneLineAndWritesNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;  // "{host}" stands for the peer's host and port
    PeerReply answer;
    std::string line;  // empty: a text from below the agent, checked for its shape
    std::size_t requests;
  };
  const PeerReply identity = reply(200, "OK", identityBody);
  const Case cases[] = {
      {"no flags", {}, identity, badScheme, 0},
      {"an empty server", {"--server=", "--token", "T"}, identity, badScheme, 0},
      {"a scheme in capitals", {"--server", "HTTP://{host}", "--token", "T"}, identity, badScheme, 0},
      {"https in mixed case", {"--server", "Https://{host}", "--token", "T"}, identity, badScheme, 0},
      {"another scheme", {"--server", "ftp://x", "--token", "T"}, identity, badScheme, 0},
      // The slashes go first, and with them the scheme's own.
      {"a scheme alone", {"--server", "https:///", "--token", "T"}, identity, badScheme, 0},
      {"no scheme", {"--server", "{host}", "--token", "T"}, identity, badScheme, 0},
      {"a blank first", {"--server", " http://{host}", "--token", "T"}, identity, badScheme, 0},
      {"a refused token",
       {"--server", "http://{host}", "--token", "T"},
       reply(401, "Unauthorized", " token sconosciuto\n"),
       failedLabel + "server: 401 Unauthorized token sconosciuto\n",
       1},
      {"a server error",
       {"--server", "http://{host}", "--token", "T"},
       reply(500, "Internal Server Error", "down"),
       failedLabel + "server: 500 Internal Server Error down\n",
       1},
      // What a server sends is shown, never obeyed: no line of its own, no terminal sequence.
      {"a hostile body",
       {"--server", "http://{host}", "--token", "T"},
       reply(500, "Internal Server Error", hostileBody),
       failedLabel + "server: 500 Internal Server Error " + hostileShown + "\n",
       1},
      {"a reply that is not JSON",
       {"--server", "http://{host}", "--token", "T"},
       reply(200, "OK", "ok"),
       "",
       1},
      {"an empty reply", {"--server", "http://{host}", "--token", "T"}, reply(200, "OK", ""), "", 1},
      {"an identity of the wrong type",
       {"--server", "http://{host}", "--token", "T"},
       reply(200, "OK", R"({"agent_id":7,"secret":"s"})"),
       "",
       1},
      {"a list for a reply",
       {"--server", "http://{host}", "--token", "T"},
       reply(200, "OK", R"([{"agent_id":"a","secret":"s"}])"),
       "",
       1},
      {"something after the reply",
       {"--server", "http://{host}", "--token", "T"},
       reply(200, "OK", identityBody + " x"),
       "",
       1},
      {"direction controls in a body",
       {"--server", "http://{host}", "--token", "T"},
       reply(500, "Internal Server Error",
             "\xe2\x80\xae"
             "ok\xe2\x81\xa6x\xe2\x81\xa9"),
       failedLabel + "server: 500 Internal Server Error \\u202eok\\u2066x\\u2069\n",
       1},
      // A base URL the endpoint's path could not follow: nothing is sent. The scheme's own
      // check comes first.
      {"a query in the server URL",
       {"--server", "http://{host}/?x=1", "--token", "T"},
       identity,
       failedLabel +
           "l'URL del server \"http://{host}/?x=1\" non può contenere una query (?) o un frammento (#)\n",
       0},
      {"an empty query",
       {"--server", "http://{host}?", "--token", "T"},
       identity,
       failedLabel +
           "l'URL del server \"http://{host}?\" non può contenere una query (?) o un frammento (#)\n",
       0},
      {"a fragment and a password in the server URL",
       {"--server", "https://admin:s3cr3t@{host}#top", "--token", "T"},
       identity,
       failedLabel + "l'URL del server \"https://admin:xxxxx@{host}#top\" non può contenere una query (?) o "
                     "un frammento (#)\n",
       0},
      {"a query and a scheme in capitals",
       {"--server", "HTTP://{host}?x=1", "--token", "T"},
       identity,
       badScheme,
       0},
      // An identity that `run` could not use as the server issued it.
      {"an empty object",
       {"--server", "http://{host}", "--token", "T"},
       reply(200, "OK", "{}"),
       noIdentity,
       1},
      {"null", {"--server", "http://{host}", "--token", "T"}, reply(200, "OK", "null"), noIdentity, 1},
      {"no secret",
       {"--server", "http://{host}", "--token", "T"},
       reply(200, "OK", R"({"agent_id":"a-1"})"),
       noIdentity,
       1},
      {"a null secret",
       {"--server", "http://{host}", "--token", "T"},
       reply(200, "OK", R"({"agent_id":"a-1","secret":null})"),
       noIdentity,
       1},
      {"an empty agent id",
       {"--server", "http://{host}", "--token", "T"},
       reply(200, "OK", R"({"agent_id":"","secret":"s-1"})"),
       noIdentity,
       1},
      {"an agent id of one blank",
       {"--server", "http://{host}", "--token", "T"},
       reply(200, "OK", R"({"agent_id":" ","secret":"s-1"})"),
       paddedIdentity,
       1},
      {"a blank before the agent id",
       {"--server", "http://{host}", "--token", "T"},
       reply(200, "OK", R"({"agent_id":" a-1","secret":"s-1"})"),
       paddedIdentity,
       1},
      {"a tab after the secret",
       {"--server", "http://{host}", "--token", "T"},
       reply(200, "OK", R"({"agent_id":"a-1","secret":"s-1\t"})"),
       paddedIdentity,
       1},
      {"a secret of 4097 bytes",
       {"--server", "http://{host}", "--token", "T"},
       reply(200, "OK", R"({"agent_id":"a-1","secret":")" + std::string(4097, 's') + R"("})"),
       longIdentity,
       1},
      {"an agent id of 2,000,000 bytes",
       {"--server", "http://{host}", "--token", "T"},
       reply(200, "OK", R"({"agent_id":")" + std::string(2'000'000, 'a') + R"(","secret":"s"})"),
       longIdentity,
       1},
      {"a line break in the secret",
       {"--server", "http://{host}", "--token", "T"},
       reply(200, "OK", R"({"agent_id":"a-1","secret":"s\r\nX-Other: 1"})"),
       failedLabel +
           "write /etc/zanto/agent.json: l'identità dell'agente contiene un carattere che non può stare in "
           "un'intestazione HTTP\n",
       1},
  };
  const std::string seeded = configText("https://old.example.com", "old-id", "old-secret");
  for (const auto& c : cases) {
    for (const bool configured : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (configured ? ", over a configuration" : ", with none"));
      HttpPeer peer = answering(c.answer);
      Sandbox box;
      if (configured) box.seedFile(configFile, seeded, 0644);
      const std::string host = "127.0.0.1:" + std::to_string(peer.port());
      std::vector<std::string> arguments;
      for (const auto& argument : c.arguments) arguments.push_back(replaced(argument, "{host}", host));

      const auto run = runEnroll(box, arguments);
      if (c.line.empty()) {
        expectFailureLine(run.out);
      } else {
        EXPECT_EQ(run.out, replaced(c.line, "{host}", host));
      }
      EXPECT_EQ(run.out.find("s3cr3t"), std::string::npos) << run.out;
      expectOnlyPlainLines(run.out);
      EXPECT_FALSE(hasLineStartingWith(run.out, "Registrato")) << run.out;
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(peer.requests().size(), c.requests);
      if (configured) {
        EXPECT_EQ(readText(box.upper(configFile)), seeded);
        EXPECT_EQ(permissions(box.upper(configFile)), 0644);
        EXPECT_EQ(written(box), onlyTheConfiguration);
      } else {
        EXPECT_EQ(written(box), std::vector<std::string>());
      }
    }
  }
}

TEST_F(EnrollCommand, AServerThatCannotBeReachedWritesNothing) {
  const int port = testing::freePort();
  const std::string seeded = configText("https://old.example.com", "old-id", "old-secret");
  for (const bool configured : {false, true}) {
    SCOPED_TRACE(configured ? "over a configuration" : "with none");
    Sandbox box;
    if (configured) box.seedFile(configFile, seeded, 0644);
    const auto run = runEnroll(box, {"--server", "http://127.0.0.1:" + std::to_string(port), "--token", "T"});
    expectFailureLine(run.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
    if (configured) {
      EXPECT_EQ(readText(box.upper(configFile)), seeded);
      EXPECT_EQ(permissions(box.upper(configFile)), 0644);
    } else {
      EXPECT_EQ(written(box), std::vector<std::string>());
    }
  }
}

// --- The reply -------------------------------------------------------------------------------------

TEST_F(EnrollCommand, StoresTheTwoTextsOfTheReplyAndNothingElse) {
  struct Case {
    std::string reply;
    std::string agentIdJson, secretJson;  // as written in the file
  };
  const Case cases[] = {
      {R"({"extra":"x","agent_id":"a-1","list":[1,{"server":"https://evil"}],"secret":"s-1","n":null})",
       "a-1", "s-1"},
      // Keys in another case, repeated keys, and texts that need escaping in the file.
      {R"({"Agent_ID":"a-1","SECRET":"s-1"})", "a-1", "s-1"},
      {R"({"agent_id":"first","secret":"s-1","agent_id":"last"})", "last", "s-1"},
      {R"({"agent_id":"<a&b>","secret":"q \"\\\u2028\t."})", R"(\u003ca\u0026b\u003e)", R"(q \"\\\u2028\t.)"},
      // Blanks inside, and the longest texts taken.
      {R"({"agent_id":"a 1","secret":")" + std::string(4096, 's') + R"("})", "a 1", std::string(4096, 's')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    HttpPeer peer = answering(reply(200, "OK", c.reply));
    Sandbox box;
    const auto run = runEnroll(box, {"--server", peer.url(""), "--token", "T"});
    EXPECT_EQ(run.out, registered);
    EXPECT_EQ(run.status, 0);
    expectStored(box, configText(peer.url(""), c.agentIdJson, c.secretJson));
  }
}

// --- TLS -------------------------------------------------------------------------------------------

TEST_F(EnrollCommand, EnrollsOverHttpsOnlyWithAServerCertificateItTrusts) {
  TempDir certificates;
  const auto made = runProgram(
      {"/bin/bash", ZANTO_SOURCE_DIR "/tests/support/make-test-certs.sh", certificates.path().string()}, {});
  ASSERT_EQ(made.status, 0) << made.err;
  DevServer server({"--cert", (certificates.path() / "server.pem").string(), "--key",
                    (certificates.path() / "server.key").string()});
  ASSERT_EQ(server.error(), "");
  ASSERT_TRUE(server.agentUrl().starts_with("https://127.0.0.1:")) << server.agentUrl();

  // Without the test authority, the system's roots do not vouch for the server.
  Sandbox untrusting;
  const auto refused = runEnroll(untrusting, {"--server", server.agentUrl(), "--token", "t"});
  expectFailureLine(refused.out);
  EXPECT_NE(refused.out.find("certificate"), std::string::npos) << refused.out;
  EXPECT_EQ(refused.err, "");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(written(untrusting), std::vector<std::string>());

  Sandbox trusting;
  const auto run = runEnroll(trusting, {"--server", server.agentUrl() + "/", "--token", "t"},
                             {"SSL_CERT_FILE=" + (certificates.path() / "ca.pem").string()});
  EXPECT_EQ(run.out, registered);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);

  const auto listing = server.client("agents");
  const auto agents = nlohmann::json::parse(listing.out, nullptr, false);
  ASSERT_TRUE(agents.is_array() && agents.size() == 1) << listing.out;
  expectStored(trusting, configText(server.agentUrl(), agents[0]["agent_id"].get<std::string>(),
                                    agents[0]["secret"].get<std::string>()));
}

TEST_F(EnrollCommand, TheHostsOpenSslConfigurationChangesNothing) {
  // Where the agent's OpenSSL would look for its configuration file.
  const fs::path hostFile = "/usr/lib/ssl/openssl.cnf";
  if (!fs::exists(hostFile)) GTEST_SKIP() << hostFile << " is not on this machine to be stood in for";
  const fs::path fixtures = ZANTO_SOURCE_DIR "/tests/fixtures/tls";
  const fs::path hostPolicy = fixtures / "host-policy.cnf";  // floor TLS 1.3, P-384 alone, level 0
  const fs::path missingProvider = fixtures / "missing-provider.cnf";
  struct Case {
    std::string name;
    fs::path configuration;
    bool named;  // by OPENSSL_CONF, else bound over the host's file
    unsigned rsaBits;
    int peerMaxVersion;
    std::optional<PeerHandshake> expected;  // none: enrollment is refused
  };
  const Case cases[] = {
      {"TLS 1.2 under the host's floor", hostPolicy, false, 0, TLS1_2_VERSION, {{"TLSv1.2", "X25519"}}},
      {"X25519 though the host offers P-384 alone", hostPolicy, false, 0, 0, {{"TLSv1.3", "X25519"}}},
      {"a 1024-bit key though the host lowers the level", hostPolicy, false, 1024, 0, std::nullopt},
      {"the same named by OPENSSL_CONF", hostPolicy, true, 0, TLS1_2_VERSION, {{"TLSv1.2", "X25519"}}},
      {"a provider that cannot load", missingProvider, true, 0, 0, {{"TLSv1.3", "X25519"}}},
  };

  TempDir files;
  const auto file = [&](const std::string& name, const std::string& text) {
    std::ofstream(files.path() / name) << text;
    return (files.path() / name).string();
  };
  const MadeCertificate root = MadeCertificate::authority("Enrollment Root");
  const std::string trusted = "SSL_CERT_FILE=" + file("root.pem", root.pem());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MadeCertificate served = MadeCertificate::server(root, c.rsaBits);
    // The peer would take P-384 as readily as X25519: the agent's own order decides.
    HttpPeer peer([](const PeerRequest&) { return reply(200, "OK", identityBody); },
                  PeerTls{file("served.pem", served.pem()), file("served.key", served.keyPem()),
                          c.peerMaxVersion, "P-384:X25519:P-256"});
    Sandbox box;
    std::vector<std::string> environment = {trusted};
    if (c.named) {
      environment.push_back("OPENSSL_CONF=" + c.configuration.string());
    } else {
      box.bind(c.configuration, hostFile);
    }
    const auto run = runEnroll(box, {"--server", peer.url(""), "--token", "t"}, environment);
    if (c.expected) {
      EXPECT_EQ(run.out, registered);
      EXPECT_EQ(run.status, 0);
      EXPECT_THAT(peer.handshakes(), ::testing::ElementsAre(*c.expected));
    } else {
      expectFailureLine(run.out);
      EXPECT_EQ(run.status, 1);
      EXPECT_TRUE(peer.requests().empty());
      EXPECT_EQ(written(box), std::vector<std::string>());
    }
    EXPECT_EQ(run.err, "");
  }
}

// --- Options ---------------------------------------------------------------------------------------

TEST(EnrollOptions, HelpAndOptionErrorsEndTheCommand) { expectFlagStops("enroll", enrollHelp); }

TEST_F(EnrollCommand, HelpEnrollsNothing) {
  HttpPeer peer = answering();
  Sandbox box;
  const auto run = runEnroll(box, {"--server", peer.url(""), "--token", "T", "-h"});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, enrollHelp);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(peer.requests().size(), 0U);
  EXPECT_EQ(written(box), std::vector<std::string>());
}

TEST_F(EnrollCommand, OptionSpellingsReachTheRequest) {
  struct Case {
    std::vector<std::string> arguments;  // "{url}" stands for the peer's URL
    std::string token;                   // as sent; empty with `refused`
    bool refused = false;                // parsing stopped before the server: the scheme error
  };
  const Case cases[] = {
      {{"-server", "{url}", "-token", "T"}, "T"},
      {{"-server={url}", "--token=T"}, "T"},
      {{"--token", "T1", "--server", "{url}", "--token", "T2"}, "T2"},
      {{"--server", "{url}", "--token", "-T"}, "-T"},
      {{"--server", "{url}", "--token", "a=b"}, "a=b"},
      {{"--server", "{url}", "--", "--token", "T"}, ""},
      {{"--server", "{url}", "-", "--token", "T"}, ""},
      {{"--server", "{url}", "x", "--token", "T"}, ""},
      {{"x", "--server", "{url}", "--token", "T"}, "", true},
      {{"--server", "http://bad", "--server", "{url}"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    HttpPeer peer = answering();
    Sandbox box;
    std::vector<std::string> arguments;
    for (const auto& argument : c.arguments) arguments.push_back(replaced(argument, "{url}", peer.url("")));

    const auto run = runEnroll(box, arguments);
    const auto requests = peer.requests();
    if (c.refused) {
      EXPECT_EQ(run.out, badScheme);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(requests.size(), 0U);
      continue;
    }
    EXPECT_EQ(run.out, registered);
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(requests.size(), 1U);
    const auto body = nlohmann::json::parse(requests[0].body, nullptr, false);
    EXPECT_EQ(body.value("token", "?"), c.token) << requests[0].body;
  }
}

}  // namespace
}  // namespace zanto::testing
