// Names as the built agent resolves them: through c-ares, from /etc/hosts and
// the name servers, never through the C library's NSS, whose modules a static
// program cannot load safely. The machine here asks NSS for modules that a
// lookup through the C library would load (myhostname, mdns4_minimal,
// resolve, systemd); strace shows what the agent opened while it enrolled
// and checked in by a host name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "integration/sandboxed_agent.h"
#include "support/dev_server.h"
#include "support/program_run.h"
#include "support/read_back.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace zanto::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string serverName = "zanto-server.test";

// What a lookup through NSS opens, of its modules and its own databases.
bool isNssFile(std::string_view line) {
  for (const std::string_view file :
       {"libnss_", "/etc/services", "/etc/passwd", "/etc/group", "/etc/gai.conf", "/etc/protocols"}) {
    if (line.find(file) != std::string_view::npos) return true;
  }
  return false;
}

TEST(Names, AnEnrollAndACheckInByNameAskNoNssModule) {
  if (!Sandbox::usable()) GTEST_SKIP() << "needs root for an /etc of its own";
  if (runProgram({"strace", "-V"}).status != 0) GTEST_SKIP() << "no strace here (scripts/setup installs it)";

  TempDir scratch;
  const TestPki pki(scratch.path());
  const auto issued = pki.issue("named", {"DNS:" + serverName});
  DevServer server({"--cert", issued.certificate.string(), "--key", issued.key.string(), "--interval", "15"});
  ASSERT_EQ(server.error(), "");
  std::string url = server.agentUrl();
  url.replace(url.find("127.0.0.1"), std::string_view("127.0.0.1").size(), serverName);

  Sandbox box;
  box.seedFile("/etc/hosts", "127.0.0.1 " + serverName + "\n");
  box.seedFile("/etc/nsswitch.conf",
               "passwd: files systemd\ngroup: files systemd\n"
               "hosts: files myhostname mdns4_minimal [NOTFOUND=return] resolve dns\nservices: files\n");
  const auto trace = scratch.path() / "trace";
  const auto stop = scratch.path() / "stop";
  const std::string traced = "strace -f -qq -e trace=open,openat,openat2 -o " + trace.string() + " ";
  const std::string agent = ZANTO_AGENT_BINARY;
  // The run does not wait on the enrollment's exit status: LeakSanitizer's check at exit cannot
  // trace a process that strace traces, and fails it. The output says whether it enrolled.
  std::thread running([&] {
    const auto run =
        box.run({"/bin/sh", "-c",
                 traced + agent + " enroll --server " + url + " --token t; " +
                     untilStopped(traced + "-A " + agent + " run", stop, "pkill -P $pid")},
                {.environment = agentEnvironment({"SSL_CERT_FILE=" + pki.caCertificate().string()}),
                 .deadline = std::chrono::seconds(120)});
    // The agent is strace's child: stopping it ends strace.
    EXPECT_FALSE(run.timedOut);
    EXPECT_THAT(run.out, HasSubstr("Registrato.")) << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("checkin:"))) << "a check-in failed";
  });
  nlohmann::json checkins = nlohmann::json::array();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (checkins.empty() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    checkins = nlohmann::json::parse(server.client("checkins").out, nullptr, false);
    if (!checkins.is_array()) checkins = nlohmann::json::array();
  }
  std::filesystem::create_directories(stop);
  running.join();
  ASSERT_FALSE(checkins.empty()) << "no check-in arrived by name";

  const std::string opened = readText(trace);
  std::vector<std::string> nss;
  bool readHosts = false;
  for (const auto line : splitLines(opened)) {
    if (isNssFile(line)) nss.emplace_back(line);
    readHosts = readHosts || line.find("\"/etc/hosts\"") != std::string_view::npos;
  }
  EXPECT_TRUE(readHosts) << "the name was not looked up in /etc/hosts:\n" << opened;
  EXPECT_THAT(nss, IsEmpty());
}

}  // namespace
}  // namespace zanto::testing
