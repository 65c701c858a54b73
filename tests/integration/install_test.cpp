// `install` and `uninstall` as the administrator meets them: the built agent,
// run as root in a sandbox of the fixed places, enrolls with a real server on
// the loopback network (the stand-in server, or the in-process peer for exact
// replies), and a fake systemctl, the only program on the agent's PATH,
// records every call and answers as each test tells it. What the agent left
// (configuration, program, unit) is read back from the sandbox's upper
// directories; the unprivileged runs go through setpriv as nobody.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "integration/as_nobody.h"
#include "integration/flag_stops.h"
#include "integration/sandboxed_agent.h"
#include "support/dev_server.h"
#include "support/fake_tools.h"
#include "support/http_peer.h"
#include "support/program_run.h"
#include "support/sandbox.h"
#include "support/scoped_umask.h"
#include "support/spawned_program.h"
#include "support/temp_dir.h"

namespace zanto::testing {
namespace {

namespace fs = std::filesystem;

const std::string installed = "Zanto Agent installato e avviato.\n";
const std::string removed = "Zanto Agent rimosso.\n";
const std::string missingOptions = "Specifica --server e --token\n";
const std::string failedLabel = "Installazione fallita: ";
const std::string notRoot = failedLabel + "serve eseguire come root (sudo)\n";
const std::string unencrypted = "ATTENZIONE: connessione non cifrata (http). Usa https in produzione.\n";

const fs::path configFile = "/etc/zanto/agent.json";
const fs::path programFile = "/usr/local/bin/zanto-agent";
const fs::path unitDirectory = "/etc/systemd/system";
const fs::path unitFile = "/etc/systemd/system/zanto-agent.service";

// Written out here rather than taken from the agent, so that a change on either side shows.
const std::string unitText =
    "[Unit]\n"
    "Description=Zanto RMM Agent\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "ExecStart=/usr/local/bin/zanto-agent run\n"
    "Restart=always\n"
    "RestartSec=10\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

const std::string reloadCall = "systemctl [daemon-reload]";
const std::string enableCall = "systemctl [enable] [--now] [zanto-agent]";
const std::string disableCall = "systemctl [disable] [--now] [zanto-agent]";
using Calls = std::vector<std::string>;

// What the covered places hold after a run: every sandbox here starts with the unit's directory.
using Paths = std::vector<std::string>;
const Paths nothing = {"/etc/systemd", "/etc/systemd/system"};
const Paths withoutTheUnit = {"/etc/systemd", "/etc/systemd/system", "/etc/zanto", "/etc/zanto/agent.json",
                              "/usr/local/bin/zanto-agent"};
const Paths everything = {"/etc/systemd", "/etc/systemd/system",   "/etc/systemd/system/zanto-agent.service",
                          "/etc/zanto",   "/etc/zanto/agent.json", "/usr/local/bin/zanto-agent"};

const std::string& builtAgent() {
  static const std::string bytes = readText(ZANTO_AGENT_BINARY);
  return bytes;
}

// A program is checked whole but never printed: it is megabytes of binary.
void expectTheBuiltAgentAt(const fs::path& file) {
  EXPECT_TRUE(readText(file) == builtAgent()) << file << " is not the built agent";
}

// The upper directory starts with the unit's directory whether or not this machine has one, so
// that what a run leaves is the same everywhere.
class ServiceSandbox : public Sandbox {
 public:
  ServiceSandbox() {
    const mode_t real = permissions(unitDirectory);
    seedDirectory(unitDirectory, real != 0 ? real : 0755);
  }
};

// What the fake systemctl does for one sub-command: print `output`, then exit with `status` or,
// when `killed`, end by SIGKILL.
struct Answer {
  std::string output;
  int status = 0;
  bool killed = false;
};

struct Systemctl {
  Answer reload = {};
  Answer enable = {};
  Answer disable = {};
};

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

struct FileStamp {
  ino_t inode;
  timespec modified, changed;
};

FileStamp stamp(const fs::path& file) {
  struct stat status {};
  EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
  return {status.st_ino, status.st_mtim, status.st_ctim};
}

class InstallCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Sandbox::usable()) GTEST_SKIP() << "the sandbox needs root";
    answer({});
  }

  // The fake systemctl answers `replies` from now on; any other sub-command is a test fault.
  void answer(const Systemctl& replies) {
    std::string script = "case \"$1\" in\n";
    const std::pair<const char*, const Answer*> words[] = {
        {"daemon-reload", &replies.reload}, {"enable", &replies.enable}, {"disable", &replies.disable}};
    for (const auto& [word, reply] : words) {
      script += std::string("  ") + word + ") printf '%s' " + shellQuoted(reply->output) + "; " +
                (reply->killed ? std::string("kill -s KILL $$") : "exit " + std::to_string(reply->status)) +
                " ;;\n";
    }
    script += "esac\necho \"unexpected systemctl $*\"\nexit 99";
    tools_.addScript("systemctl", script);
  }

  void removeSystemctl() { fs::remove(tools_.toolDirectory() / "systemctl"); }

  // The calls made since the last look.
  Calls takeCalls() {
    const Calls all = tools_.calls();
    Calls fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

  // Runs `command` (a path to the agent, its command word and arguments) in `box` with the fake
  // tools as the agent's whole PATH, so that this machine's own systemctl is never within reach;
  // `asUser` (setpriv's words) comes first.
  ProgramRun run(const Sandbox& box, const std::vector<std::string>& command,
                 const std::vector<std::string>& asUser = {}) const {
    std::vector<std::string> argv = asUser;
    argv.insert(argv.end(), {"/usr/bin/env", "PATH=" + tools_.toolDirectory().string()});
    argv.insert(argv.end(), command.begin(), command.end());
    return box.run(argv, RunOptions{.environment = agentEnvironment()});
  }

  ProgramRun install(const Sandbox& box, const std::vector<std::string>& arguments) const {
    std::vector<std::string> command = {ZANTO_AGENT_BINARY, "install"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run(box, command);
  }

  ProgramRun uninstall(const Sandbox& box, const std::vector<std::string>& arguments = {}) const {
    std::vector<std::string> command = {ZANTO_AGENT_BINARY, "uninstall"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run(box, command);
  }

 private:
  FakeTools tools_{FakeTools::RealPrograms::hidden};
  std::size_t seen_ = 0;
};

class UninstallCommand : public InstallCommand {};

// --- Installing ------------------------------------------------------------------------------------

TEST_F(InstallCommand, EnrollsCopiesTheProgramWritesTheUnitAndStartsTheService) {
  DevServer server;
  ASSERT_EQ(server.error(), "");
  struct Case {
    mode_t umask;
    mode_t program, unit;  // new files are made with 0755 and 0644 before the mask
  };
  const Case cases[] = {{022, 0755, 0644}, {077, 0700, 0600}};
  std::size_t enrollments = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("umask " + octal(c.umask));
    ServiceSandbox box;
    const ScopedUmask mask(c.umask);
    const auto run = install(box, {"--server", server.agentUrl() + "///", "--token", "t"});
    EXPECT_EQ(run.out, installed);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(takeCalls(), (Calls{reloadCall, enableCall}));

    const auto listing = server.client("agents");
    ASSERT_EQ(listing.status, 0) << listing.err;
    const auto agents = nlohmann::json::parse(listing.out, nullptr, false);
    ASSERT_TRUE(agents.is_array()) << listing.out;
    ASSERT_EQ(agents.size(), ++enrollments) << listing.out;
    EXPECT_EQ(readText(box.upper(configFile)),
              configText(server.agentUrl(), agents.back()["agent_id"].get<std::string>(),
                         agents.back()["secret"].get<std::string>()));
    EXPECT_EQ(permissions(box.upper(configFile)), 0600);
    EXPECT_EQ(permissions(box.upper("/etc/zanto")), 0700);

    expectTheBuiltAgentAt(box.upper(programFile));
    EXPECT_EQ(permissions(box.upper(programFile)), c.program);
    ASSERT_EQ(unitText.size(), 210U);
    EXPECT_EQ(readText(box.upper(unitFile)), unitText);
    EXPECT_EQ(permissions(box.upper(unitFile)), c.unit);
    EXPECT_EQ(written(box), everything);
  }
}

TEST_F(InstallCommand, ReplacesAnInstalledProgramAndUnitKeepingTheirModesAndOwners) {
  HttpPeer peer = answering();
  ServiceSandbox box;
  struct Old {
    fs::path file;
    mode_t mode;
    uid_t owner;
    gid_t group;
  };
  const Old olds[] = {{programFile, 0700, 1234, 1234}, {unitFile, 0640, 4321, 1234}};
  for (const auto& old : olds) {
    box.seedFile(old.file, "old\n", old.mode);
    ASSERT_EQ(::chown(box.upper(old.file).c_str(), old.owner, old.group), 0);
  }

  const auto run = install(box, {"--server", peer.url(""), "--token", "T"});
  EXPECT_EQ(run.out, installed);
  EXPECT_EQ(run.status, 0);
  expectTheBuiltAgentAt(box.upper(programFile));
  EXPECT_EQ(readText(box.upper(unitFile)), unitText);
  for (const auto& old : olds) {
    SCOPED_TRACE(old.file);
    struct stat status {};
    ASSERT_EQ(::stat(box.upper(old.file).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, old.mode);
    EXPECT_EQ(status.st_uid, old.owner);
    EXPECT_EQ(status.st_gid, old.group);
  }
  // No temporary file beside either of them.
  EXPECT_EQ(written(box), everything);
  EXPECT_EQ(takeCalls(), (Calls{reloadCall, enableCall}));
}

TEST_F(InstallCommand, StartedFromTheInstalledPathCopiesNothingAndGoesOn) {
  HttpPeer peer = answering();
  ServiceSandbox box;
  box.seedFile(programFile, builtAgent(), 0755);
  // A past time, so that any rewrite or change of the file would show.
  const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, box.upper(programFile).c_str(), past, 0), 0);
  const FileStamp before = stamp(box.upper(programFile));

  const auto run =
      this->run(box, {programFile.string(), "install", "--server", peer.url(""), "--token", "T"});
  EXPECT_EQ(run.out, installed);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  const FileStamp after = stamp(box.upper(programFile));
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.modified.tv_sec, before.modified.tv_sec);
  EXPECT_EQ(after.modified.tv_nsec, before.modified.tv_nsec);
  EXPECT_EQ(after.changed.tv_sec, before.changed.tv_sec);
  EXPECT_EQ(after.changed.tv_nsec, before.changed.tv_nsec);
  expectTheBuiltAgentAt(box.upper(programFile));
  EXPECT_EQ(readText(box.upper(configFile)), configText(peer.url(""), "a-1", "s-1"));
  EXPECT_EQ(readText(box.upper(unitFile)), unitText);
  EXPECT_EQ(written(box), everything);
  EXPECT_EQ(takeCalls(), (Calls{reloadCall, enableCall}));
}

// --- Failures --------------------------------------------------------------------------------------

TEST_F(InstallCommand, AFailureEndsTheInstallationWhereItHappensAndUndoesNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> arguments;  // "{url}" stands for the peer's URL
    std::string out;
    int status = 1;
    Paths left = nothing;
    Calls calls = {};
    std::size_t requests = 1;
    PeerReply answer = reply(200, "OK", identityBody);
    Systemctl systemctl = {};
    bool noSystemctl = false;
    void (*prepare)(Sandbox&) = nullptr;
  };
  const std::vector<std::string> options = {"--server", "{url}", "--token", "T"};
  const Case cases[] = {
      // The options are looked at as given, before anything else.
      {.what = "no options", .arguments = {}, .out = missingOptions, .requests = 0},
      {.what = "only a server", .arguments = {"--server", "{url}"}, .out = missingOptions, .requests = 0},
      {.what = "only a token", .arguments = {"--token", "T"}, .out = missingOptions, .requests = 0},
      {.what = "an empty server",
       .arguments = {"--server", "", "--token", "T"},
       .out = missingOptions,
       .requests = 0},
      {.what = "an empty token",
       .arguments = {"--server", "{url}", "--token="},
       .out = missingOptions,
       .requests = 0},
      {.what = "options after a word, where parsing stops",
       .arguments = {"x", "--server", "{url}", "--token", "T"},
       .out = missingOptions,
       .requests = 0},
      // Present as given, empty once its slash is gone.
      {.what = "a lone slash",
       .arguments = {"--server", "/", "--token", "T"},
       .out = failedLabel + "l'URL del server deve iniziare con https://\n",
       .requests = 0},
      // A base URL the endpoint's path could not follow, after the options and the scheme.
      {.what = "a query in the server URL",
       .arguments = {"--server", "{url}?x=1", "--token", "T"},
       .out = failedLabel +
              "l'URL del server \"{url}?x=1\" non può contenere una query (?) o un frammento (#)\n",
       .requests = 0},
      {.what = "a fragment in the server URL and no token",
       .arguments = {"--server", "{url}#top", "--token="},
       .out = missingOptions,
       .requests = 0},
      {.what = "a fragment in the server URL and another scheme",
       .arguments = {"--server", "ftp://h#top", "--token", "T"},
       .out = failedLabel + "l'URL del server deve iniziare con https://\n",
       .requests = 0},
      // Nothing is installed for an identity that `run` would refuse at every start.
      {.what = "a reply without an identity",
       .arguments = options,
       .out = failedLabel + "il server non ha fornito l'identità dell'agente (agent_id o secret vuoto)\n",
       .answer = reply(200, "OK", "{}")},
      {.what = "an identity with a blank at its end",
       .arguments = options,
       .out = failedLabel + "l'identità fornita dal server ha spazi all'inizio o alla fine\n",
       .answer = reply(200, "OK", R"({"agent_id":"a-1 ","secret":"s-1"})")},
      {.what = "a server error",
       .arguments = options,
       .out = failedLabel + "server: 500 Internal Server Error down\n",
       .answer = reply(500, "Internal Server Error", "down")},
      // What a server sends is shown, never obeyed: no line of its own, no terminal sequence.
      {.what = "a hostile server body",
       .arguments = options,
       .out = failedLabel +
              "server: 500 Internal Server Error a\\nRegistrato. Configurazione in /etc/zanto/agent.json\\n"
              "\\x1b[1A\\x1b[2K\\rZanto Agent installato e avviato.\\x1b[0m\n",
       .answer = reply(500, "Internal Server Error",
                       "a\nRegistrato. Configurazione in /etc/zanto/agent.json\n"
                       "\x1b[1A\x1b[2K\rZanto Agent installato e avviato.\x1b[0m\n")},
      {.what = "a directory in the program's place",
       .arguments = options,
       .out = failedLabel + "rename /usr/local/bin/zanto-agent: Is a directory\n",
       .left = withoutTheUnit,
       .prepare = [](Sandbox& box) { box.seedDirectory(programFile, 0755); }},
      {.what = "a file in the place of the unit's directory",
       .arguments = options,
       .out = failedLabel + "open /etc/systemd/system/zanto-agent.service: Not a directory\n",
       .left = withoutTheUnit,
       .prepare =
           [](Sandbox& box) {
             fs::remove(box.upper(unitDirectory));
             box.seedFile(unitDirectory, "");
           }},
      // systemctl's whole text, as the runner gives it.
      {.what = "enable failing",
       .arguments = options,
       .out = failedLabel + "systemctl: boom\n\n",
       .left = everything,
       .calls = {reloadCall, enableCall},
       .systemctl = {.enable = {"boom\n", 3}}},
      // systemctl's lines stay its own; what a terminal would obey in them is escaped.
      {.what = "enable failing with terminal sequences",
       .arguments = options,
       .out = failedLabel + "systemctl: \\x1b[31mFailed\\x1b[0m to start\\r\nzanto-agent.service\n\n",
       .left = everything,
       .calls = {reloadCall, enableCall},
       .systemctl = {.enable = {"\x1b[31mFailed\x1b[0m to start\r\nzanto-agent.service\n", 1}}},
      {.what = "enable failing without a word",
       .arguments = options,
       .out = failedLabel + "systemctl: \n",
       .left = everything,
       .calls = {reloadCall, enableCall},
       .systemctl = {.enable = {"", 1}}},
      {.what = "enable ended by a signal",
       .arguments = options,
       .out = failedLabel + "systemctl: half\n",
       .left = everything,
       .calls = {reloadCall, enableCall},
       .systemctl = {.enable = {"half", 0, true}}},
      {.what = "no systemctl on PATH",
       .arguments = options,
       .out = failedLabel + "systemctl: \nexec: \"systemctl\": executable file not found in $PATH\n",
       .left = everything,
       .noSystemctl = true},
      // Not a failure: what daemon-reload gives is ignored.
      {.what = "daemon-reload failing",
       .arguments = options,
       .out = installed,
       .status = 0,
       .left = everything,
       .calls = {reloadCall, enableCall},
       .systemctl = {.reload = {"Failed to reload daemon: Access denied\n", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpPeer peer = answering(c.answer);
    ServiceSandbox box;
    if (c.prepare != nullptr) c.prepare(box);
    answer(c.systemctl);
    if (c.noSystemctl) removeSystemctl();
    std::vector<std::string> arguments;
    for (const auto& argument : c.arguments) arguments.push_back(replaced(argument, "{url}", peer.url("")));

    const auto run = install(box, arguments);
    EXPECT_EQ(run.out, replaced(c.out, "{url}", peer.url("")));
    expectOnlyPlainLines(run.out);
    if (c.status != 0) {
      EXPECT_FALSE(hasLineStartingWith(run.out, "Registrato") ||
                   hasLineStartingWith(run.out, "Zanto Agent installato"))
          << run.out;
    }
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(peer.requests().size(), c.requests);
    EXPECT_EQ(takeCalls(), c.calls);
    // What was done before the failure stays, each file whole.
    EXPECT_EQ(written(box), c.left);
    if (fs::is_regular_file(box.upper(configFile))) {
      EXPECT_EQ(readText(box.upper(configFile)), configText(peer.url(""), "a-1", "s-1"));
    }
    if (fs::is_regular_file(box.upper(programFile))) expectTheBuiltAgentAt(box.upper(programFile));
    if (fs::is_regular_file(box.upper(unitFile))) {
      EXPECT_EQ(readText(box.upper(unitFile)), unitText);
    }
  }
}

TEST_F(InstallCommand, PlainHttpToAnotherHostIsWarnedAboutBeforeTheOutcome) {
  // 127.0.0.2 is this machine too, but not one of the two spellings that count as local.
  DevServer server({"--listen", "127.0.0.2:0"});
  ASSERT_EQ(server.error(), "");
  struct Case {
    const char* what;
    std::string server;
    Systemctl systemctl;
    std::string outcome;  // empty: the client's failure, one line
    Paths left;
  };
  const Case cases[] = {
      {"installed", server.agentUrl(), {}, installed, everything},
      {"enable failing",
       server.agentUrl(),
       {.enable = {"boom\n", 3}},
       failedLabel + "systemctl: boom\n\n",
       everything},
      {"nobody listening", "http://127.0.0.2:" + std::to_string(freePort()), {}, "", nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceSandbox box;
    answer(c.systemctl);
    const auto run = install(box, {"--server", c.server, "--token", "t"});
    ASSERT_EQ(run.out.rfind(unencrypted, 0), 0U) << run.out;
    const std::string outcome = run.out.substr(unencrypted.size());
    if (c.outcome.empty()) {
      EXPECT_EQ(outcome.rfind(failedLabel, 0), 0U) << outcome;
      EXPECT_GT(outcome.size(), failedLabel.size() + 1) << outcome;
      EXPECT_EQ(outcome.find('\n'), outcome.size() - 1) << outcome;
    } else {
      EXPECT_EQ(outcome, c.outcome);
    }
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, c.outcome == installed ? 0 : 1);
    EXPECT_EQ(written(box), c.left);
  }
}

TEST_F(InstallCommand, WithoutRootReportsMissingOptionsFirstAndContactsNoServer) {
  const TempDir copy;
  const auto agent = agentForNobody(copy.path());
  if (!agent) GTEST_SKIP() << "setpriv is missing or nobody cannot run the agent here";
  HttpPeer peer = answering();
  struct Case {
    std::vector<std::string> arguments;
    std::string out;
  };
  const Case cases[] = {
      {{}, missingOptions},
      {{"--server", peer.url("")}, missingOptions},
      {{"--server", peer.url(""), "--token", "T"}, notRoot},
      // The user comes before the URL's own check.
      {{"--server", "/", "--token", "T"}, notRoot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    ServiceSandbox box;
    std::vector<std::string> command = {agent->string(), "install"};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    const auto run = this->run(box, command, asNobody);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(written(box), nothing);
  }
  EXPECT_EQ(peer.requests().size(), 0U);
}

// --- Options ---------------------------------------------------------------------------------------

TEST(InstallOptions, HelpAndOptionErrorsEndTheCommand) { expectFlagStops("install", installHelp); }

TEST_F(InstallCommand, HelpInstallsNothing) {
  HttpPeer peer = answering();
  ServiceSandbox box;
  const auto run = install(box, {"--server", peer.url(""), "--token", "T", "-h"});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, installHelp);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(peer.requests().size(), 0U);
  EXPECT_EQ(takeCalls(), Calls{});
  EXPECT_EQ(written(box), nothing);
}

// --- Removing --------------------------------------------------------------------------------------

TEST_F(UninstallCommand, RemovesServiceProgramAndConfigurationWhateverSystemctlDoes) {
  struct Case {
    const char* what;
    Systemctl systemctl;
    bool noSystemctl;
    Calls calls;  // of one run
  };
  const Answer refusal = {"Failed to disable unit: Access denied\n", 1};
  const Case cases[] = {
      {"systemctl working", {}, false, {disableCall, reloadCall}},
      {"systemctl failing", {.reload = refusal, .disable = refusal}, false, {disableCall, reloadCall}},
      {"no systemctl", {}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpPeer peer = answering();
    ServiceSandbox box;
    answer({});
    ASSERT_EQ(install(box, {"--server", peer.url(""), "--token", "T"}).out, installed);
    (void)takeCalls();
    // The directory goes whole, with whatever else was put into it.
    box.seedFile("/etc/zanto/note.txt", "mine\n", 0600);
    box.seedFile("/etc/zanto/old/agent.json", "{}", 0600);
    // So does the state the service wrote.
    box.seedDirectory("/var/lib/zanto-agent", 0700);
    box.seedFile("/var/lib/zanto-agent/5.json", R"({"id":5,"kind":"script","state":"started"})", 0600);
    answer(c.systemctl);
    if (c.noSystemctl) removeSystemctl();

    // Again with nothing left to remove, and with arguments, which the command ignores.
    const std::vector<std::string> rounds[] = {{}, {"-h", "--server", "x"}};
    for (const auto& arguments : rounds) {
      SCOPED_TRACE(::testing::PrintToString(arguments));
      const auto run = uninstall(box, arguments);
      EXPECT_EQ(run.out, removed);
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(takeCalls(), c.calls);
      EXPECT_EQ(written(box), nothing);
    }
  }
}

TEST_F(UninstallCommand, WithoutRootRefusesAndDoesNothing) {
  const TempDir copy;
  const auto agent = agentForNobody(copy.path());
  if (!agent) GTEST_SKIP() << "setpriv is missing or nobody cannot run the agent here";
  HttpPeer peer = answering();
  ServiceSandbox box;
  ASSERT_EQ(install(box, {"--server", peer.url(""), "--token", "T"}).out, installed);
  (void)takeCalls();

  const auto run = this->run(box, {agent->string(), "uninstall"}, asNobody);
  EXPECT_EQ(run.out, "Rimozione fallita: serve eseguire come root (sudo)\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 1);
  // Not even the service was asked to stop.
  EXPECT_EQ(takeCalls(), Calls{});
  EXPECT_EQ(written(box), everything);
  EXPECT_EQ(readText(box.upper(configFile)), configText(peer.url(""), "a-1", "s-1"));
  expectTheBuiltAgentAt(box.upper(programFile));
  EXPECT_EQ(readText(box.upper(unitFile)), unitText);
}

}  // namespace
}  // namespace zanto::testing
