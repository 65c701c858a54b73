// The shipped agent on the distributions it is put on: in a Debian 11 and a
// Debian 13 minbase root, and in an empty root that holds no C library and
// no shell, only the program and the few files every machine has
// (tests/support/distribution_root.h). In each it prints its version line
// and the root's own inventory, enrolls with the stand-in server over https
// by a host name, found once in /etc/hosts and once through a name server
// that the root's resolv.conf names, and runs a script the server queued,
// without ever loading a name service module of the root's C library.
// A minbase root has no trusted roots: enrollment fails there, saying so,
// until the test CA is the root's bundle.
//
// A program that needs a newer C library than a root has fails there with
// the loader's own message ("version `GLIBC_2.36' not found"), and one that
// needs a program interpreter cannot start in the empty root at all. An agent
// linked to a sanitizer's shared runtime (the asan and tsan builds) is not run
// in the roots: they do not hold that runtime. ZANTO_DISTRIBUTION_AGENT names
// another program to try in the built agent's place.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "support/dev_server.h"
#include "support/distribution_root.h"
#include "support/dns_server.h"
#include "support/private_mounts.h"
#include "support/program_run.h"
#include "support/read_back.h"
#include "support/spawned_program.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace zanto::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

const std::string agent = "/usr/local/bin/zanto-agent";
const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
const std::string serverName = "zanto-server.test";
const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
const std::string localhostOnly = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n";

// What the agent must find of each root.
struct RootCase {
  std::string name;
  std::string distro;     // the inventory's "distro": NAME of the root's os-release
  std::string osVersion;  // how its "os_version" starts: PRETTY_NAME, then the kernel's release
  bool hasShell;          // whether a script's sh is there
  bool hasDpkg;           // whether the software list comes from the root's own dpkg-query
};

const std::vector<RootCase> roots = {
    {"bullseye", "Debian GNU/Linux", "Debian GNU/Linux 11 (bullseye) (kernel ", true, true},
    {"trixie", "Debian GNU/Linux", "Debian GNU/Linux 13 (trixie) (kernel ", true, true},
    // No os-release to read there.
    {std::string(DistributionRoot::empty), "", "(kernel ", false, false},
};

std::vector<std::string> rootNames() {
  std::vector<std::string> names;
  names.reserve(roots.size());
  for (const auto& each : roots) names.push_back(each.name);
  return names;
}

const RootCase& rootCase(const std::string& name) {
  for (const auto& each : roots) {
    if (each.name == name) return each;
  }
  throw std::invalid_argument("no root " + name);
}

std::string program() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read in SetUp, before the test starts a thread
  const char* other = std::getenv("ZANTO_DISTRIBUTION_AGENT");
  return other != nullptr && *other != '\0' ? other : ZANTO_AGENT_BINARY;
}

// The sanitizer runtime that `path` is linked to as a shared library ("libasan.so.8"), if any.
std::optional<std::string> sanitizerRuntime(const std::string& path) {
  const auto dynamic = runProgram({"readelf", "--dynamic", path});
  if (dynamic.status != 0) throw std::runtime_error("readelf " + path + ": " + dynamic.err);
  for (const auto line : splitLines(dynamic.out)) {
    if (line.find("(NEEDED)") == std::string_view::npos) continue;
    const auto open = line.find('[');
    const auto name = line.substr(open + 1, line.find(']') - open - 1);
    for (const std::string_view runtime : {"libasan.", "libubsan.", "libtsan.", "liblsan.", "libhwasan."}) {
      if (name.starts_with(runtime)) return std::string(name);
    }
  }
  return std::nullopt;
}

// What a failed start needs said beside it: the program interpreter, which the kernel looks for
// in the root (a chroot then says only "No such file or directory").
std::string interpreterNote() {
  const auto headers = runProgram({"readelf", "--program-headers", program()});
  const auto at = headers.out.find("Requesting program interpreter: ");
  if (at == std::string::npos) return "the program asks for no interpreter";
  const auto end = headers.out.find(']', at);
  return "the program asks for the interpreter " + headers.out.substr(at + 32, end - at - 32);
}

// A root with the program in it, made in the inner run of each test: the outer run only starts
// that one, in a private mount namespace, and takes its verdict.
class RootTest : public ::testing::Test {
 protected:
  void enter(const std::string& name, bool runsTheAgent) {
    if (runsTheAgent) {
      if (const auto runtime = sanitizerRuntime(program())) {
        GTEST_SKIP()
            << program() << " needs " << *runtime
            << ", the shared runtime of a sanitizer, which the roots do not hold: the release, armhf "
               "and arm64 builds run this test";
      }
    }
    if (const auto why = DistributionRoot::unavailableReason(name)) GTEST_SKIP() << *why;
    if (!inPrivateMountNamespace()) {
      EXPECT_EQ(runAgainInPrivateMountNamespace(), 0) << "the test's run in a private mount namespace";
      return;
    }
    // In this order: debootstrap needs the machine's network to make a root the first time.
    root.emplace(name);
    if (const auto error = DistributionRoot::enterPrivateNetwork()) {
      root.reset();
      FAIL() << *error;
    }
    root->copyIn(program(), agent);
  }

  [[nodiscard]] bool outerRun() const { return !root.has_value(); }

  std::optional<DistributionRoot> root;
};

class Root : public RootTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override { enter(GetParam(), true); }
  [[nodiscard]] static const RootCase& expected() { return rootCase(GetParam()); }
};

TEST_P(Root, PrintsItsVersionLine) {
  if (outerRun()) return;
  const auto run = root->run({agent, "version"});
  EXPECT_EQ(run.err, "") << interpreterNote();
  EXPECT_EQ(run.out, "Zanto Agent 0.1.0 linux " ZANTO_TARGET_ARCH "\n");
  EXPECT_EQ(run.status, 0);
}

// The inventory reads the root's own files and runs its own tools (dpkg-query): under qemu-user
// those are the machine's architecture while the agent is another's.
TEST_P(Root, PrintsTheRootsOwnInventory) {
  if (outerRun()) return;
  const auto run = root->run({agent, "inventory"});
  EXPECT_EQ(run.err, "") << interpreterNote();
  ASSERT_EQ(run.status, 0) << run.err;
  const auto end = run.out.find("\n}\n");
  ASSERT_TRUE(run.out.starts_with("{\n") && end != std::string::npos) << run.out;
  EXPECT_THAT(run.out.substr(end + 3), MatchesRegex(R"(metriche: map\[cpu:[0-9.]+ disk:[0-9.]+ ram:[0-9.]+\]
)"));
  const json inventory = json::parse(run.out.substr(0, end + 2), nullptr, false);
  ASSERT_TRUE(inventory.is_object()) << run.out;
  EXPECT_EQ(inventory["agent_version"], "0.1.0");
  EXPECT_EQ(inventory["arch"], ZANTO_TARGET_ARCH);
  EXPECT_EQ(inventory["distro"], expected().distro);
  EXPECT_THAT(inventory["os_version"].get<std::string>(), StartsWith(expected().osVersion));
  EXPECT_GE(inventory["cpu_cores"].get<int>(), 1);
  EXPECT_GT(inventory["ram_total"].get<double>(), 0);
  if (expected().hasDpkg) {
    ASSERT_TRUE(inventory["software"].is_array()) << inventory["software"];
    std::vector<std::string> names;
    for (const auto& package : inventory["software"]) names.push_back(package["name"].get<std::string>());
    EXPECT_THAT(names, Contains("dpkg"));
    EXPECT_THAT(names, Contains("base-files"));
  } else {
    EXPECT_EQ(inventory["software"], nullptr);
  }
}

// How the root finds the server's name.
enum class Lookup { hostsFile, nameServer };

std::string lookupName(Lookup lookup) { return lookup == Lookup::hostsFile ? "hosts" : "dns"; }
// NOLINTNEXTLINE(readability-identifier-naming): the name GoogleTest looks for
void PrintTo(Lookup lookup, std::ostream* out) { *out << lookupName(lookup); }

// The stand-in server over https as `serverName`, with a certificate of the test CA, found
// in the root by `lookup`: through /etc/hosts, or through a name server of the test's own that the
// root's resolv.conf names. The other way knows the name too, but leads where nothing listens, so
// the agent reaches the server only by the way under test.
class ServerByName {
 public:
  ServerByName(const DistributionRoot& root, Lookup lookup)
      : pki_(scratch_.path()),
        issued_(pki_.issue("server", {"DNS:" + serverName})),
        server_({"--cert", issued_.certificate.string(), "--key", issued_.key.string(), "--interval", "15"}),
        dns_({{serverName, lookup == Lookup::nameServer ? "127.0.0.1" : "127.0.0.2"}}) {
    if (!server_.started()) throw std::runtime_error("stand-in server: " + server_.error());
    if (!dns_.error().empty()) throw std::runtime_error("name server: " + dns_.error());
    const std::string port = server_.agentUrl().substr(server_.agentUrl().rfind(':') + 1);
    url_ = "https://" + serverName + ":" + port;
    root.writeFile("/etc/hosts",
                   localhostOnly + (lookup == Lookup::hostsFile ? "127.0.0.1\t" + serverName + "\n" : ""));
    root.writeFile("/etc/resolv.conf", "nameserver " + dns_.address() + "\n");
  }

  [[nodiscard]] const std::string& url() const { return url_; }
  [[nodiscard]] const fs::path& caCertificate() const { return pki_.caCertificate(); }
  [[nodiscard]] const DevServer& server() const { return server_; }
  [[nodiscard]] const DnsServer& dns() const { return dns_; }
  [[nodiscard]] const fs::path& scratch() const { return scratch_.path(); }

  // The questions the name server was asked about the server's name, by type.
  [[nodiscard]] std::vector<std::uint16_t> questionTypes() const {
    std::vector<std::uint16_t> types;
    for (const auto& question : dns_.questions()) {
      if (asciiLower(question.name) == serverName) types.push_back(question.type);
    }
    return types;
  }

 private:
  TempDir scratch_;
  TestPki pki_;
  ServerCertificate issued_;
  DevServer server_;
  DnsServer dns_;
  std::string url_;
};

// Modules of the C library's name service (NSS) that the root's nsswitch.conf names for host
// names and services, ahead of the files, in every place a C library looks for them. A static
// program must never load one, built as it is for another C library than the root's (a static
// glibc would open the first it finds, and a real module there could crash it): the agent's
// lookups go through c-ares, which reads /etc/hosts and resolv.conf itself. The modules are not
// even ELF files, so a program that tries still goes on to the files; only their access times,
// set far in the past, show that one was read.
class NameServiceProbe {
 public:
  explicit NameServiceProbe(const DistributionRoot& root) : root_(root) {
    root.writeFile("/etc/nsswitch.conf", "hosts: zanto files dns\nservices: zanto files\n");
    for (const std::string base : {"/lib", "/usr/lib"}) {
      for (const std::string multiarch :
           {"", "/x86_64-linux-gnu", "/aarch64-linux-gnu", "/arm-linux-gnueabihf"}) {
        modules_.push_back(base + multiarch + "/libnss_zanto.so.2");
      }
    }
    modules_.emplace_back("/lib64/libnss_zanto.so.2");
    for (const auto& module : modules_) {
      root.writeFile(module, "not a shared object\n");
      const std::array<timespec, 2> times{timespec{.tv_sec = 1000000000, .tv_nsec = 0},
                                          timespec{.tv_sec = 0, .tv_nsec = UTIME_OMIT}};
      if (::utimensat(AT_FDCWD, root.path(module).c_str(), times.data(), 0) != 0) {
        throw std::runtime_error("utimensat " + root.path(module).string());
      }
    }
  }

  // The modules read since they were made.
  [[nodiscard]] std::vector<std::string> read() const {
    std::vector<std::string> found;
    for (const auto& module : modules_) {
      struct stat status {};
      if (::stat(root_.path(module).c_str(), &status) != 0 || status.st_atim.tv_sec != 1000000000) {
        found.push_back(module);
      }
    }
    return found;
  }

 private:
  const DistributionRoot& root_;
  std::vector<std::string> modules_;
};

class RootByName : public RootTest, public ::testing::WithParamInterface<std::tuple<std::string, Lookup>> {
 protected:
  void SetUp() override { enter(std::get<0>(GetParam()), true); }
  [[nodiscard]] static const RootCase& expected() { return rootCase(std::get<0>(GetParam())); }
  [[nodiscard]] static Lookup lookup() { return std::get<1>(GetParam()); }
};

TEST_P(RootByName, EnrollsRunsAndDeliversAScriptsResult) {
  if (outerRun()) return;
  const ServerByName peer(*root, lookup());
  root->copyIn(peer.caCertificate(), bundle);
  const NameServiceProbe nameService(*root);

  const auto enrolled = root->run({agent, "enroll", "--server", peer.url(), "--token", "t"});
  EXPECT_EQ(enrolled.err, "") << interpreterNote();
  ASSERT_EQ(enrolled.out, "Registrato. Configurazione in /etc/zanto/agent.json\n");
  ASSERT_EQ(enrolled.status, 0);
  const json config = json::parse(readText(root->path("/etc/zanto/agent.json")), nullptr, false);
  ASSERT_TRUE(config.is_object());
  EXPECT_EQ(config["server"], peer.url());
  if (lookup() == Lookup::nameServer) {
    EXPECT_THAT(peer.questionTypes(), Contains(DnsServer::typeA)) << "the name went through the name server";
  } else {
    EXPECT_THAT(peer.questionTypes(), IsEmpty()) << "the name was found in /etc/hosts";
  }

  // Listed in the first check-in's reply.
  const auto queued =
      peer.server().client("queue", {"--all", "--kind", "script", "--shell", "sh", "--body", "echo ciao"});
  ASSERT_EQ(queued.status, 0) << queued.err;

  // No shell inside to stop it: the agent runs under the test's own hand until the result is in.
  const fs::path log = peer.scratch() / "agent.log";
  {
    SpawnedProgram running(root->command({agent, "run"}), log);
    const auto waited =
        peer.server().client("wait", {"--results", "1", "--timeout", "60"}, std::chrono::seconds(70));
    EXPECT_EQ(waited.status, 0) << waited.out << waited.err;
    EXPECT_EQ(running.stop(std::chrono::seconds(10)), 128 + SIGTERM) << "the agent ran until it was stopped";
  }
  const std::string text = readText(log);
  EXPECT_THAT(nameService.read(), IsEmpty()) << "the root's NSS modules were loaded";
  const auto lines = splitLines(text);
  ASSERT_GE(lines.size(), 1U) << text;
  EXPECT_THAT(std::string(lines[0]), MatchesRegex(stamp + "Zanto Agent 0.1.0 avviato, server " + peer.url()));
  EXPECT_THAT(text, Not(HasSubstr("checkin:")));

  const json results = json::parse(peer.server().client("results").out, nullptr, false);
  ASSERT_TRUE(results.is_array() && results.size() == 1) << results << text;
  EXPECT_EQ(results[0]["id"].dump(), std::string(trimSpace(queued.out)));
  if (expected().hasShell) {
    EXPECT_EQ(results[0]["exit_code"], 0) << results[0];
    EXPECT_EQ(results[0]["output"], "ciao\n");
  } else {
    // The empty root has no sh: the result says so rather than never arriving.
    EXPECT_NE(results[0]["exit_code"], 0) << results[0];
    EXPECT_THAT(results[0]["output"].get<std::string>(), HasSubstr("\"sh\"")) << results[0];
  }

  const json checkins = json::parse(peer.server().client("checkins").out, nullptr, false);
  ASSERT_TRUE(checkins.is_array() && !checkins.empty()) << checkins;
  EXPECT_THAT(checkins[0]["headers"].get<std::vector<std::string>>(),
              Contains("X-Agent-Id: " + config["agent_id"].get<std::string>()));
  const json body = json::parse(checkins[0]["body"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(body.is_object()) << checkins[0];
  EXPECT_EQ(body["inventory"]["distro"], expected().distro);
  EXPECT_TRUE(body["metrics"].is_object());

  // Every later run starts from the cached root as debootstrap left it.
  if (!root->cached().empty()) {
    EXPECT_FALSE(fs::exists(root->cached() / "etc/zanto"));
    EXPECT_FALSE(fs::exists(root->cached() / bundle.substr(1)));
  }
}

// A minbase has no CA bundle (ca-certificates is not in it), nor has the empty root before the
// test puts one there: the agent must say what it lacks, not only that a certificate failed.
TEST_P(Root, RefusesTheServerWithoutTrustedRootsAndTrustsTheBundle) {
  if (outerRun()) return;
  const ServerByName peer(*root, Lookup::hostsFile);
  root->remove("/etc/ssl");
  root->remove("/etc/pki");
  const std::vector<std::string> enroll = {agent, "enroll", "--server", peer.url(), "--token", "t"};

  const auto refused = root->run(enroll);
  EXPECT_NE(refused.status, 0);
  const std::string said = refused.out + refused.err;
  EXPECT_THAT(said, StartsWith("Registrazione fallita: ")) << interpreterNote();
  EXPECT_THAT(said, HasSubstr(bundle)) << "names where the trusted roots were looked for";
  EXPECT_FALSE(fs::exists(root->path("/etc/zanto/agent.json")));

  root->copyIn(peer.caCertificate(), bundle);
  const auto trusted = root->run(enroll);
  EXPECT_EQ(trusted.err, "");
  EXPECT_EQ(trusted.out, "Registrato. Configurazione in /etc/zanto/agent.json\n");
  EXPECT_EQ(trusted.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Distribution, Root, ::testing::ValuesIn(rootNames()),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Distribution, RootByName,
                         ::testing::Combine(::testing::ValuesIn(rootNames()),
                                            ::testing::Values(Lookup::hostsFile, Lookup::nameServer)),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + lookupName(std::get<1>(info.param));
                         });

// The empty root holds the program and the files the test writes, and nothing else: no C
// library, no loader, no shell. That the program runs there is the tests above.
class DistributionEmptyRoot : public RootTest {
 protected:
  void SetUp() override { enter(std::string(DistributionRoot::empty), false); }
};

TEST_F(DistributionEmptyRoot, HoldsNoSharedObjectNorShell) {
  if (outerRun()) return;
  EXPECT_THAT(root->sharedObjects(), IsEmpty());
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root->root())) {
    entries.push_back((fs::path("/") / entry.path().lexically_relative(root->root())).string());
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"/etc", "/etc/hosts", "/etc/resolv.conf", "/proc", "/tmp",
                                               "/usr", "/usr/local", "/usr/local/bin", agent}));
}

}  // namespace
}  // namespace zanto::testing
