// The built program's `run` against a server or network that misbehaves, one
// fault a row: the agent sits behind a hostile peer in front of the stand-in
// server (or the stand-in server shapes the reply itself). For every row the
// first check-in meets the fault, and the test checks what the agent must do
// then: one "checkin:" line that says why, nothing of the reply used (the
// command the reply lists never starts), the 30-second pause, the inventory
// still due so that the next check-in carries it, the process still running
// with its memory bounded, the log small and one line per text; and then,
// once the server is well again, that the next check-in succeeds by itself.
//
// The 30-second pause after a failure, and the 60-second limit of the
// exchange, are the agent's own and cannot be shortened from outside, so the
// rows run side by side, a few at a time, each with a stage of its own: one
// after another they took some 16 minutes of waiting, and as tests of their
// own they held most of a small machine's test slots while they waited.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "integration/sandboxed_agent.h"
#include "support/dev_server.h"
#include "support/hostile_peer.h"
#include "support/sandbox.h"
#include "support/spawned_program.h"
#include "support/test_pki.h"

namespace zanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using testing::HostileAnswer;
using testing::HostileHandler;
using testing::HostilePeer;
using testing::HostileRequest;
using ::testing::MatchesRegex;
using testing::PeerTls;

const std::string agent = ZANTO_AGENT_BINARY;
const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
constexpr std::size_t mebibyte = std::size_t{1} << 20;
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZANTO_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(ZANTO_UNDER_TSAN)
constexpr long sanitizerFactor = 4;  // its shadow of every byte the agent touches
#elif defined(__SANITIZE_ADDRESS__)
constexpr long sanitizerFactor = 2;  // its shadow, and freed blocks held in quarantine
#else
constexpr long sanitizerFactor = 1;
#endif
// Well above the agent's peak after a reply of 10 MiB (about 100 MiB without a sanitizer, twice
// and four times that with one), far below what a reply read without bound would take.
constexpr long memoryBoundKib = 256 * 1024 * sanitizerFactor;
// What one failed check-in may add to the log.
constexpr std::size_t logPerFailure = 8 * 1024;

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// The start of a text that may be megabytes long, for a failure message.
std::string excerpt(std::string_view text) {
  return std::string(text.substr(0, 600)) + (text.size() > 600 ? "..." : "");
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit,
             std::chrono::milliseconds every = 200ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// A POST to the stand-in server's admin interface, whatever the size of the body (a reply
// rule can hold megabytes, far more than one command-line argument may).
std::string postAdmin(const testing::DevServer& server, const std::string& path, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(portOf(server.adminUrl())));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "cannot connect";
  }
  std::string request =
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
      "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::string_view rest = request;
  while (!rest.empty()) {
    const long n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string reply;
  char chunk[4096];
  for (long n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
    reply.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

// The check-ins the stand-in server has recorded, oldest first.
json checkins(const testing::DevServer& server) {
  const auto listed = server.client("checkins");
  return listed.status == 0 ? json::parse(listed.out, nullptr, false) : json::array();
}

// Everything one row runs against. The agent's server URL leads to `peer`
// when there is one, and the peer forwards to the stand-in server.
struct Stage {
  testing::TempDir scratch;
  testing::DevServer server{{"--interval", "15"}};
  std::optional<testing::TestPki> pki, stranger;
  PeerTls good, untrusted;
  std::optional<HostilePeer> peer, other;
  std::optional<testing::SpawnedProgram> proxy;
  int proxyPort = 0;
  std::string serverUrl;
  std::vector<std::string> environment;

  [[nodiscard]] int upstream() const { return portOf(server.agentUrl()); }
  [[nodiscard]] fs::path marker() const { return scratch.path() / "marker"; }

  // A command that leaves `marker` behind if the agent ever starts it.
  [[nodiscard]] std::string markerCommand(const std::string& id = "7") const {
    return R"({"id":)" + id + R"(,"kind":"script","shell":"sh","body":"touch )" + marker().string() + R"("})";
  }
  // A reply that would start that command.
  [[nodiscard]] std::string replyOpening() const {
    return R"({"commands":[)" + markerCommand() + R"(],"interval":15,)";
  }

  void inFront(std::optional<PeerTls> tls = std::nullopt) {
    peer.emplace(upstream(), tls);
    serverUrl = peer->url();
  }

  // A test CA the agent trusts, a certificate of it for 127.0.0.1, and one of a CA it does not know.
  void withTls() {
    fs::create_directories(scratch.path() / "trusted");
    fs::create_directories(scratch.path() / "stranger");
    pki.emplace(scratch.path() / "trusted");
    stranger.emplace(scratch.path() / "stranger");
    const auto issued = pki->issue("local", {"IP:127.0.0.1"});
    good = {issued.certificate.string(), issued.key.string()};
    const auto foreign = stranger->issue("local", {"IP:127.0.0.1"});
    untrusted = {foreign.certificate.string(), foreign.key.string()};
    environment.push_back("SSL_CERT_FILE=" + pki->caCertificate().string());
  }
  PeerTls issue(const std::string& name, const std::vector<std::string>& altNames, int days = 2) const {
    const auto issued = pki->issue(name, altNames, days);
    return {issued.certificate.string(), issued.key.string()};
  }

  // The stand-in server gives its next check-in reply `status` and `body`.
  void shapeNextCheckin(int status, const std::string& body) {
    const json rule = {{"endpoint", "checkin"}, {"count", 1}, {"status", status}, {"body", body}};
    ASSERT_EQ(postAdmin(server, "/api/rules", rule.dump()), "HTTP/1.1 200 OK");
  }

  // tinyproxy on `proxyPort`, allowing loopback clients or refusing every one.
  void startProxy(bool allowing) {
    proxy.reset();
    if (proxyPort == 0) proxyPort = testing::freePort();
    const auto config = scratch.path() / "tinyproxy.conf";
    std::ofstream(config) << "User nobody\nGroup nogroup\nPort " << proxyPort
                          << "\nListen 127.0.0.1\nTimeout 30\nLogLevel Connect\nMaxClients 20\nAllow "
                          << (allowing ? "127.0.0.1" : "192.0.2.1") << "\n";
    proxy.emplace(std::vector<std::string>{"tinyproxy", "-d", "-c", config.string()},
                  scratch.path() / "tinyproxy.log");
    ASSERT_TRUE(testing::waitForListener(proxyPort)) << testing::readText(scratch.path() / "tinyproxy.log");
  }
  [[nodiscard]] std::string proxyUrl() const { return "http://127.0.0.1:" + std::to_string(proxyPort); }
};

// `agent run` in a sandbox, from construction until stop(): its log, its process id, and
// whether it was still running when it was stopped.
class RunningAgent {
 public:
  RunningAgent(const testing::Sandbox& box, std::vector<std::string> environment)
      : log_(box.root() / "agent.log"), pidFile_(box.root() / "agent.pid"), stopFile_(box.root() / "stop") {
    const std::string script = agent + " run 2>" + log_.string() + " & pid=$!; echo $pid >" +
                               pidFile_.string() + ".new; mv " + pidFile_.string() + ".new " +
                               pidFile_.string() + "; while [ ! -e " + stopFile_.string() +
                               " ]; do sleep 0.1; done; kill $pid; wait $pid; echo $?";
    thread_ = std::thread([this, &box, script, environment = std::move(environment)] {
      run_ = box.run({"/bin/sh", "-c", script}, {.environment = environment, .deadline = 400s});
    });
  }
  ~RunningAgent() { stop(); }
  RunningAgent(const RunningAgent&) = delete;
  RunningAgent& operator=(const RunningAgent&) = delete;

  [[nodiscard]] std::string log() const { return testing::readText(log_); }

  // The agent's process id, 0 when it never started.
  pid_t pid() const {
    waitFor([&] { return fs::exists(pidFile_); }, 30s, 20ms);
    const std::string text = testing::readText(pidFile_);
    return text.empty() ? 0 : std::stoi(text);
  }

  // The peak of its resident memory so far, in KiB; -1 when it is gone.
  long peakMemoryKib() const {
    const std::string status = testing::readText("/proc/" + std::to_string(pid()) + "/status");
    const std::size_t at = status.find("VmHWM:");
    if (at == std::string::npos) return -1;
    return std::stol(status.substr(at + 6));
  }

  // Stops the agent with SIGTERM; true when it was still running until then.
  bool stop() {
    if (!thread_.joinable()) return stoppedRunning_;
    std::ofstream(stopFile_).put('\n');
    thread_.join();
    stoppedRunning_ = trimSpace(run_.out) == std::to_string(128 + SIGTERM);
    return stoppedRunning_;
  }
  [[nodiscard]] const testing::ProgramRun& shell() const { return run_; }

 private:
  fs::path log_, pidFile_, stopFile_;
  std::thread thread_;
  testing::ProgramRun run_;
  bool stoppedRunning_ = false;
};

// The sandbox of one row, holding the identity that the stand-in server gave and a
// configuration that points the agent at `serverUrl`.
class EnrolledBox {
 public:
  EnrolledBox(const Stage& stage) {
    const auto enrolled = box.run({agent, "enroll", "--server", stage.server.agentUrl(), "--token", "t"},
                                  {.environment = testing::agentEnvironment(), .deadline = 60s});
    if (enrolled.status != 0) {
      error = "enroll: " + enrolled.out + enrolled.err;
      return;
    }
    const json config = json::parse(testing::readText(box.upper("/etc/zanto/agent.json")));
    agentId = config["agent_id"].get<std::string>();
    box.seedFile("/etc/zanto/agent.json",
                 testing::configText(stage.serverUrl, agentId, config["secret"].get<std::string>()), 0600);
  }
  testing::Sandbox box;
  std::string agentId, error;
};

struct Row {
  std::string name;
  std::function<void(Stage&)> arrange;  // before the agent starts
  // When set, the first check-in goes well and the fault comes only now.
  std::function<void(Stage&)> inject = nullptr;
  std::function<void(Stage&)> heal = nullptr;  // the server is well again
  std::string logged;                          // what the "checkin:" line says
  std::string loggedEnd = {};                  // when set, a pattern for how that line ends
  // When set, the check-in fails only this long after it reached the peer: the whole limit.
  std::chrono::seconds limit{0};
  std::function<void(const Stage&)> verify = nullptr;
};

HostileHandler onCheckin(HostileAnswer answer) {
  return [answer = std::move(answer)](const HostileRequest& request) {
    return request.target == "/api/agent/checkin" ? answer : HostileAnswer::forwarded();
  };
}

std::string http200Head(std::size_t length, const std::string& extra = {}) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

const std::vector<Row> rows = {
    // First the rows that run into the exchange's 60-second limit: started first, they end
    // with the rest.
    {.name = "AcceptedAndNeverAnswered",
     .arrange =
         [](Stage& s) {
           s.inFront();
           s.peer->setHandler(onCheckin(HostileAnswer::silent()));
         },
     .heal = [](Stage& s) { s.peer->heal(); },
     .logged = "tempo scaduto",
     .limit = 60s},
    {.name = "AnsweredAfterTheLimit",
     .arrange =
         [](Stage& s) {
           s.inFront();
           HostileAnswer late =
               HostileAnswer::raw(testing::httpReply(200, "OK", s.replyOpening() + "\"x\":1}"));
           late.delay = 70s;
           s.peer->setHandler(onCheckin(late));
         },
     .heal = [](Stage& s) { s.peer->heal(); },
     .logged = "tempo scaduto",
     .limit = 60s},
    {.name = "BodyTrickledPastTheLimit",
     .arrange =
         [](Stage& s) {
           s.inFront();
           // Eight bytes a second: what would arrive in 60 seconds is far from the whole.
           const std::string body = s.replyOpening() + "\"pad\":\"" + std::string(4000, 'x') + "\"}";
           HostileAnswer trickle = HostileAnswer::raw(http200Head(body.size()) + body);
           trickle.trickleBytes = 8;
           trickle.trickleEvery = 1s;
           s.peer->setHandler(onCheckin(trickle));
         },
     .heal = [](Stage& s) { s.peer->heal(); },
     .logged = "json: fine inattesa del documento",
     .limit = 60s},
    {.name = "ConnectionRefused",
     .arrange = [](Stage& s) { s.serverUrl = "http://127.0.0.1:" + std::to_string(testing::freePort()); },
     .heal = [](Stage& s) { s.peer.emplace(s.upstream(), std::nullopt, portOf(s.serverUrl)); },
     .logged = "connessione rifiutata"},
    {.name = "ResetMidBody",
     .arrange =
         [](Stage& s) {
           s.inFront();
           const std::string body = s.replyOpening() + "\"pad\":\"" + std::string(4000, 'x') + "\"}";
           HostileAnswer reset = HostileAnswer::raw(http200Head(body.size()) + body.substr(0, 1000));
           reset.reset = true;
           s.peer->setHandler(onCheckin(reset));
         },
     .heal = [](Stage& s) { s.peer->heal(); },
     .logged = "json: fine inattesa del documento"},
    {.name = "Status500With10MiBBody",
     .arrange =
         [](Stage& s) {
           s.inFront();
           std::string body;
           while (body.size() < 10 * mebibyte) body += "errore interno\tdel server\n";
           body.resize(10 * mebibyte);
           s.shapeNextCheckin(500, body);
         },
     .heal = [](Stage&) {},
     .logged = "server: 500 Internal Server Error errore interno",
     // Cut to a size fit for a log, saying how much was left out.
     .loggedEnd = ".*… \\[[0-9]+ byte omessi\\]"},
    {.name = "InvalidJson",
     .arrange =
         [](Stage& s) {
           s.inFront();
           s.shapeNextCheckin(200, s.replyOpening() + "}");
         },
     .heal = [](Stage&) {},
     .logged = "json: errore di sintassi"},
    {.name = "Body11MiB",
     .arrange =
         [](Stage& s) {
           s.inFront();
           s.shapeNextCheckin(200, s.replyOpening() + "\"pad\":\"" + std::string(11 * mebibyte, 'x') + "\"}");
         },
     .heal = [](Stage&) {},
     .logged = "json: fine inattesa del documento"},
    {.name = "GzipBodyInflatingTo1GiB",
     .arrange =
         [](Stage& s) {
           s.inFront();
           const std::string bomb = testing::gzipBomb(s.replyOpening() + "\"pad\":\"", 1024 * mebibyte);
           s.peer->setHandler(
               onCheckin(HostileAnswer::raw(http200Head(bomb.size(), "Content-Encoding: gzip\r\n") + bomb)));
         },
     .heal = [](Stage& s) { s.peer->heal(); },
     .logged = "json: fine inattesa del documento"},
    {.name = "JsonNested100000Deep",
     .arrange =
         [](Stage& s) {
           s.inFront();
           // Valid JSON, but an array where the interval goes: the decoder must walk all of it.
           s.shapeNextCheckin(200, R"({"commands":[)" + s.markerCommand() + R"(],"interval":)" +
                                       std::string(100'000, '[') + std::string(100'000, ']') + "}");
         },
     .heal = [](Stage&) {},
     .logged = "json: impossibile decodificare un array in \"interval\""},
    {.name = "IdBeyondSigned32Bit",
     .arrange =
         [](Stage& s) {
           s.inFront();
           s.shapeNextCheckin(200,
                              R"({"commands":[)" + s.markerCommand("2147483648") + R"(],"interval":15})");
         },
     .heal = [](Stage&) {},
     .logged = "\"commands[0].id\""},
    {.name = "RedirectLoop",
     .arrange =
         [](Stage& s) {
           s.inFront();
           s.peer->setHandler(onCheckin(HostileAnswer::raw(
               testing::httpReply(302, "Found", "", {{"Location", "/api/agent/checkin"}}))));
         },
     .heal = [](Stage& s) { s.peer->heal(); },
     .logged = "interrotto dopo 10 reindirizzamenti"},
    {.name = "RedirectToAnotherPort",
     .arrange =
         [](Stage& s) {
           s.inFront();
           s.other.emplace(s.upstream());
           s.peer->setHandler(onCheckin(HostileAnswer::raw(testing::httpReply(
               307, "Temporary Redirect", "", {{"Location", s.other->url("/api/agent/checkin")}}))));
         },
     .heal = [](Stage& s) { s.peer->heal(); },
     // The stand-in server does not know an agent that comes without its identity.
     .logged = "server: 401 Unauthorized",
     .verify =
         [](const Stage& s) {
           const auto arrived = s.other->requests();
           ASSERT_EQ(arrived.size(), 1u);
           EXPECT_EQ(arrived[0].header("X-Agent-Id"), std::nullopt);
           EXPECT_EQ(arrived[0].header("X-Agent-Secret"), std::nullopt);
           EXPECT_EQ(arrived[0].header("User-Agent"), "ZantoAgent/0.1.0");
         }},
    {.name = "TlsUnknownCa",
     .arrange =
         [](Stage& s) {
           s.withTls();
           s.inFront(s.untrusted);
         },
     .heal = [](Stage& s) { s.peer->useCertificate(s.good); },
     .logged = "connessione TLS non riuscita"},
    {.name = "TlsExpiredCertificate",
     .arrange =
         [](Stage& s) {
           s.withTls();
           s.inFront(s.issue("expired", {"IP:127.0.0.1"}, -1));
         },
     .heal = [](Stage& s) { s.peer->useCertificate(s.good); },
     .logged = "connessione TLS non riuscita"},
    {.name = "TlsWrongHostName",
     .arrange =
         [](Stage& s) {
           s.withTls();
           s.inFront(s.issue("other", {"DNS:other.example"}));
         },
     .heal = [](Stage& s) { s.peer->useCertificate(s.good); },
     .logged = "connessione TLS non riuscita"},
    {.name = "TlsCertificateChangesWhileAConnectionIsKept",
     .arrange =
         [](Stage& s) {
           s.withTls();
           s.inFront(s.good);
         },
     // The server restarts with a certificate of a CA the agent does not know, closing the
     // connection that the agent keeps between check-ins.
     .inject = [](Stage& s) { s.peer->useCertificate(s.untrusted); },
     .heal = [](Stage& s) { s.peer->useCertificate(s.good); },
     .logged = "connessione TLS non riuscita"},
    {.name = "ProxyRefusesTheRequest",
     .arrange =
         [](Stage& s) {
           s.inFront();
           s.startProxy(false);
           s.environment.push_back("HTTP_PROXY=" + s.proxyUrl());
         },
     .heal = [](Stage& s) { s.startProxy(true); },
     .logged = "server: 403 Access denied"},
    {.name = "ProxyRefusesTheTunnel",
     .arrange =
         [](Stage& s) {
           s.withTls();
           s.inFront(s.good);
           s.startProxy(false);
           s.environment.push_back("HTTPS_PROXY=" + s.proxyUrl());
         },
     .heal = [](Stage& s) { s.startProxy(true); },
     .logged = "connessione rifiutata"},
};

// One row, from the fault to the recovery. A fatal failure ends the row, and since gtest keeps
// one record for the test, a row that meets one of another row's stops early too.
void checkRow(const Row& row) {
  Stage stage;
  ASSERT_EQ(stage.server.error(), "");
  row.arrange(stage);
  if (::testing::Test::HasFatalFailure()) return;
  EnrolledBox enrolled(stage);
  ASSERT_EQ(enrolled.error, "");
  RunningAgent running(enrolled.box, testing::agentEnvironment(stage.environment));
  ASSERT_NE(running.pid(), 0) << "the agent did not start";

  if (row.inject) {
    ASSERT_TRUE(waitFor([&] { return !checkins(stage.server).empty(); }, 90s)) << excerpt(running.log());
    row.inject(stage);
  }
  ASSERT_TRUE(waitFor([&] { return running.log().find("checkin:") != std::string::npos; }, 150s))
      << excerpt(running.log());
  const auto failedAt = std::chrono::steady_clock::now();
  if (row.limit.count() > 0) {
    const auto arrived = stage.peer->requests();
    ASSERT_FALSE(arrived.empty());
    EXPECT_GE(failedAt - arrived[0].arrived, row.limit - 1s);
    EXPECT_LE(failedAt - arrived[0].arrived, row.limit + 15s);
  }
  const std::size_t before = checkins(stage.server).size();
  EXPECT_LE(running.peakMemoryKib(), memoryBoundKib);

  row.heal(stage);
  if (::testing::Test::HasFatalFailure()) return;
  json recovered;
  ASSERT_TRUE(waitFor(
      [&] {
        const json all = checkins(stage.server);
        if (all.size() <= before) return false;
        recovered = all[before];
        return true;
      },
      90s))
      << excerpt(running.log());
  const auto recoveredAt = std::chrono::steady_clock::now();

  // The next attempt came after the pause, and it went through by itself.
  EXPECT_GE(recoveredAt - failedAt, 29s);
  EXPECT_EQ(recovered["status"], 200);
  const json document = json::parse(recovered["body"].get<std::string>());
  EXPECT_TRUE(document.contains("metrics"));
  // An inventory that was due at the failed check-in is carried by the next one.
  EXPECT_EQ(document.contains("inventory"), !row.inject);
  if (row.verify) row.verify(stage);

  const long peak = running.peakMemoryKib();
  EXPECT_LE(peak, memoryBoundKib);
  std::cout << row.name + ": the agent's peak resident memory: " + std::to_string(peak) + " KiB\n";
  EXPECT_TRUE(running.stop()) << "the agent ended by itself: " << excerpt(running.shell().out)
                              << excerpt(running.log());

  const std::string log = running.log();
  const auto lines = splitLines(log);
  std::vector<std::string> failures;
  std::string failureEnd;  // the last bytes of the first failure line
  std::size_t unstamped = 0, controlled = 0;
  std::string firstUnstamped;
  const auto stamped = ::testing::Matches(MatchesRegex(stamp));
  for (const auto line : lines) {
    if (line.empty()) continue;  // after the last line feed
    if (!stamped(std::string(line.substr(0, 20)))) {
      if (unstamped++ == 0) firstUnstamped = excerpt(line);
    }
    if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
      ++controlled;
    }
    if (line.find("checkin: ") != std::string_view::npos) {
      if (failures.empty()) failureEnd = line.substr(line.size() - std::min<std::size_t>(line.size(), 200));
      failures.emplace_back(line.substr(0, 2048));
    }
  }
  EXPECT_EQ(unstamped, 0u) << "a logged text spread over more than one line: " << firstUnstamped;
  EXPECT_EQ(controlled, 0u) << "log lines that hold control characters";
  ASSERT_EQ(failures.size(), 1u) << excerpt(log);
  EXPECT_THAT(failures[0], MatchesRegex(stamp + "checkin: .+"));
  EXPECT_THAT(failures[0], HasSubstr(row.logged));
  if (!row.loggedEnd.empty()) {
    EXPECT_THAT(failureEnd, MatchesRegex(row.loggedEnd));
  }
  EXPECT_LE(log.size(), lines.at(0).size() + 1 + logPerFailure)
      << "the log grew to " << log.size() << " bytes";
  // Nothing of the failed reply was used.
  EXPECT_EQ(log.find("comando "), std::string::npos) << excerpt(log);
  EXPECT_FALSE(fs::exists(stage.marker()));
}

// At most this many rows at once: the rows with replies of megabytes take some hundreds of
// MiB each under a sanitizer, and a small machine has a few GiB.
constexpr std::size_t rowsAtOnce = 8;

TEST(FaultMatrix, EveryCheckinFaultIsLoggedPausedForAndRecoveredFrom) {
  if (!testing::Sandbox::usable()) GTEST_SKIP() << "needs root for a private mount namespace";
  // Taken in the table's order, so the rows that wait out the whole limit start first.
  std::atomic<std::size_t> next{0};
  const auto work = [&next] {
    for (std::size_t at; (at = next++) < rows.size();) {
      SCOPED_TRACE("row " + rows[at].name);
      checkRow(rows[at]);
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t n = 0; n < std::min(rowsAtOnce, rows.size()); ++n) workers.emplace_back(work);
  for (auto& worker : workers) worker.join();
}

// A slow answer that still comes within the limit is a reply like any other.
TEST(FaultMatrixSlowAnswer, WithinTheLimitIsAReply) {
  if (!testing::Sandbox::usable()) GTEST_SKIP() << "needs root for a private mount namespace";
  Stage stage;
  ASSERT_EQ(stage.server.error(), "");
  stage.inFront();
  const json rule = {{"endpoint", "checkin"},
                     {"count", 1},
                     {"delay_ms", 20'000},
                     {"body", stage.replyOpening() + R"("inventory_due":false})"}};
  ASSERT_EQ(postAdmin(stage.server, "/api/rules", rule.dump()), "HTTP/1.1 200 OK");
  EnrolledBox enrolled(stage);
  ASSERT_EQ(enrolled.error, "");
  RunningAgent running(enrolled.box, testing::agentEnvironment());
  ASSERT_TRUE(waitFor([&] { return fs::exists(stage.marker()); }, 90s)) << excerpt(running.log());
  EXPECT_LE(running.peakMemoryKib(), memoryBoundKib);
  EXPECT_TRUE(running.stop());
  const std::string log = running.log();
  EXPECT_EQ(log.find("checkin:"), std::string::npos) << excerpt(log);
  EXPECT_THAT(log, HasSubstr("comando 7: script"));
  const auto arrived = stage.peer->requests();
  ASSERT_GE(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].target, "/api/agent/checkin");
}

// A result post that is redirected to another path of the same server arrives there, body
// and identity included, whatever the redirect's status.
class ResultRedirect : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!testing::Sandbox::usable()) GTEST_SKIP() << "needs root for a private mount namespace";
  }
};

TEST_P(ResultRedirect, ResultArrivesWithItsBodyAtTheTarget) {
  const int status = GetParam();
  Stage stage;
  ASSERT_EQ(stage.server.error(), "");
  stage.inFront();
  stage.peer->setHandler([status](const HostileRequest& request) {
    if (request.target == "/api/agent/result") {
      return HostileAnswer::raw(
          testing::httpReply(status, "Moved", "", {{"Location", "/moved/api/agent/result"}}));
    }
    if (request.target == "/moved/api/agent/result") return HostileAnswer::forwarded("/api/agent/result");
    return HostileAnswer::forwarded();
  });
  EnrolledBox enrolled(stage);
  ASSERT_EQ(enrolled.error, "");
  const auto queued =
      stage.server.client("queue", {"--all", "--kind", "script", "--shell", "sh", "--body", "echo ciao"});
  ASSERT_EQ(queued.status, 0) << queued.err;
  RunningAgent running(enrolled.box, testing::agentEnvironment());
  const auto waited = stage.server.client("wait", {"--results", "1", "--timeout", "45"});
  EXPECT_TRUE(running.stop());

  std::string seen;
  for (const HostileRequest& request : stage.peer->requests()) {
    seen += request.method + " " + request.target + " (" + std::to_string(request.body.size()) + " bytes)\n";
  }
  ASSERT_EQ(waited.status, 0) << "the result did not arrive; the peer saw:\n" << seen;
  const json results = json::parse(stage.server.client("results").out);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["output"], "ciao\n");
  EXPECT_EQ(results[0]["exit_code"], 0);

  std::optional<HostileRequest> posted, followed;
  for (const HostileRequest& request : stage.peer->requests()) {
    if (request.target == "/api/agent/result" && !posted) posted = request;
    if (request.target == "/moved/api/agent/result" && !followed) followed = request;
  }
  ASSERT_TRUE(posted && followed) << seen;
  EXPECT_EQ(followed->method, "POST");
  EXPECT_EQ(followed->body, posted->body);
  EXPECT_EQ(followed->header("Content-Type"), "application/json");
  EXPECT_EQ(followed->header("X-Agent-Secret"), posted->header("X-Agent-Secret"));
}

INSTANTIATE_TEST_SUITE_P(FaultMatrix, ResultRedirect, ::testing::Values(301, 302, 303, 307, 308),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Status" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace zanto
