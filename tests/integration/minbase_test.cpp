// The built agent on a machine that has the C library and nothing else: no
// libcurl, no OpenSSL, no libstdc++, no shell (tests/support/minimal_root.h).
// There it prints its version and the machine's inventory, enrolls with the
// stand-in server over https and checks in. A build that needs any library
// beyond the C library's fails here with the loader's own message, which
// names the first library missing.
//
// An agent linked to a sanitizer's shared runtime (the asan and tsan builds)
// is not run there: the runtime is not in the tree, nor could it be, since
// UndefinedBehaviorSanitizer's needs libstdc++. The release and armhf builds
// run every test here. ZANTO_MINBASE_AGENT names another program to try in
// the built agent's place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text.h"
#include "support/dev_server.h"
#include "support/minimal_root.h"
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
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

const std::string agent = "/usr/local/bin/zanto-agent";
const std::string caFile = "/etc/ssl/certs/zanto-test-ca.pem";
const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// The tree's own release, so that the inventory shows it read the tree's files.
const std::string osRelease =
    "PRETTY_NAME=\"Debian GNU/Linux 12 (minbase)\"\nNAME=\"Debian "
    "GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n";

// The libraries that the agent links statically, by the names their shared objects start with.
const std::vector<std::string> linkedIn = {"libcurl", "libssl",    "libcrypto", "libnghttp2",
                                           "libz.",   "libstdc++", "libgcc_s"};

std::string program() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read in SetUp, before the test starts a thread
  const char* other = std::getenv("ZANTO_MINBASE_AGENT");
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

// The tree with the program in it.
class MinbaseTree : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = MinimalRoot::unavailableReason()) GTEST_SKIP() << *why;
    tree.emplace();
    tree->copyIn(program(), agent);
    tree->writeFile("/etc/os-release", osRelease);
  }

  std::optional<MinimalRoot> tree;
};

// The program running there.
class Minbase : public MinbaseTree {
 protected:
  void SetUp() override {
    if (const auto runtime = sanitizerRuntime(program())) {
      GTEST_SKIP() << program() << " needs " << *runtime
                   << ", the shared runtime of a sanitizer, which a tree of the C library alone cannot hold: "
                      "the release and armhf builds run this test";
    }
    MinbaseTree::SetUp();
  }
};

TEST_F(MinbaseTree, HoldsTheCLibraryAndNoOtherLibraryNorAShell) {
  const auto objects = tree->sharedObjects();
  EXPECT_THAT(objects, Contains(EndsWith("/libc.so.6")));
  EXPECT_THAT(objects, Contains(EndsWith("/libm.so.6")));
  for (const auto& object : objects) {
    const std::string name = fs::path(object).filename().string();
    for (const auto& library : linkedIn) EXPECT_THAT(name, Not(StartsWith(library))) << object;
  }
  EXPECT_FALSE(fs::exists(tree->path("/bin/sh")));
  EXPECT_FALSE(fs::exists(tree->path("/usr/bin/env")));
}

TEST_F(Minbase, VersionPrintsTheVersionLine) {
  const auto run = tree->run({agent, "version"});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "Zanto Agent 0.1.0 linux " ZANTO_TARGET_ARCH "\n");
  EXPECT_EQ(run.status, 0);
}

// The programs the inventory asks (dpkg-query, systemctl, who) are not there: it says so by
// empty lists and texts, and still prints the whole document.
TEST_F(Minbase, InventoryPrintsTheTreesInventory) {
  const auto run = tree->run({agent, "inventory"});
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(run.status, 0) << run.err;
  const auto end = run.out.find("\n}\n");
  ASSERT_TRUE(run.out.starts_with("{\n") && end != std::string::npos) << run.out;
  EXPECT_THAT(run.out.substr(end + 3), MatchesRegex(R"(metriche: map\[cpu:[0-9.]+ disk:[0-9.]+ ram:[0-9.]+\]
)"));
  const json inventory = json::parse(run.out.substr(0, end + 2), nullptr, false);
  ASSERT_TRUE(inventory.is_object()) << run.out;
  EXPECT_EQ(inventory["agent_version"], "0.1.0");
  EXPECT_EQ(inventory["arch"], ZANTO_TARGET_ARCH);
  EXPECT_EQ(inventory["distro"], "Debian GNU/Linux");
  EXPECT_THAT(inventory["os_version"].get<std::string>(), HasSubstr("(minbase)"));
  EXPECT_EQ(inventory["software"], nullptr);
  EXPECT_GE(inventory["cpu_cores"].get<int>(), 1);
  EXPECT_GT(inventory["ram_total"].get<double>(), 0);
}

TEST_F(Minbase, EnrollsAndChecksInOverHttps) {
  TempDir scratch;
  const TestPki pki(scratch.path());
  const auto issued = pki.issue("local", {"IP:127.0.0.1"});
  DevServer server({"--cert", issued.certificate.string(), "--key", issued.key.string(), "--interval", "15"});
  ASSERT_EQ(server.error(), "");
  ASSERT_THAT(server.agentUrl(), StartsWith("https://127.0.0.1:"));
  tree->copyIn(pki.caCertificate(), caFile);
  const std::vector<std::string> environment = {"SSL_CERT_FILE=" + caFile};

  const auto enrolled =
      tree->run({agent, "enroll", "--server", server.agentUrl(), "--token", "t"}, environment);
  EXPECT_EQ(enrolled.err, "");
  ASSERT_EQ(enrolled.out, "Registrato. Configurazione in /etc/zanto/agent.json\n");
  ASSERT_EQ(enrolled.status, 0);
  const json config = json::parse(readText(tree->path("/etc/zanto/agent.json")), nullptr, false);
  ASSERT_TRUE(config.is_object());

  // No shell inside to stop it: the agent runs under the test's own hand, until the server has
  // its first check-in.
  const fs::path log = scratch.path() / "agent.log";
  json checkins = json::array();
  {
    SpawnedProgram running(tree->command({agent, "run"}, environment), log);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (checkins.empty() && !running.ended() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const auto listed = server.client("checkins");
      if (listed.status == 0) checkins = json::parse(listed.out, nullptr, false);
      if (!checkins.is_array()) checkins = json::array();
    }
    EXPECT_EQ(running.stop(std::chrono::seconds(10)), 128 + SIGTERM) << "the agent ran until it was stopped";
  }
  const std::string text = readText(log);
  ASSERT_FALSE(checkins.empty()) << text;
  const auto lines = splitLines(text);
  ASSERT_GE(lines.size(), 1U);
  EXPECT_THAT(std::string(lines[0]),
              MatchesRegex(stamp + "Zanto Agent 0.1.0 avviato, server " + server.agentUrl()));
  EXPECT_THAT(text, Not(HasSubstr("checkin:")));

  const auto headers = checkins[0]["headers"].get<std::vector<std::string>>();
  EXPECT_THAT(headers, Contains("X-Agent-Id: " + config["agent_id"].get<std::string>()));
  const json body = json::parse(checkins[0]["body"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(body.is_object()) << checkins[0];
  EXPECT_EQ(body["inventory"]["distro"], "Debian GNU/Linux");
  EXPECT_TRUE(body["metrics"].is_object());
}

}  // namespace
}  // namespace zanto::testing
