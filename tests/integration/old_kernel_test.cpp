// The built program on an old kernel's system calls (zanto-old-kernel): it
// enrolls over https, checks in and delivers a queued script's result, as
// root in a private mount namespace against the stand-in server, which it
// finds by name. Seeding OpenSSL without getrandom and starting threads and
// programs without clone3, close_range and pidfd_open are what such a kernel
// asks of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/text.h"
#include "integration/sandboxed_agent.h"
#include "support/dev_server.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace zanto {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string agent = ZANTO_AGENT_BINARY;
const std::string wrapper = ZANTO_OLD_KERNEL_BINARY;
constexpr int skipStatus = 77;  // zanto-old-kernel where no filter can be installed

class OldKernelAgent : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!testing::Sandbox::usable()) GTEST_SKIP() << "needs root for a private mount namespace";
  }
};

TEST_P(OldKernelAgent, EnrollsOverHttpsChecksInAndDeliversAQueuedScript) {
  const std::string& version = GetParam();
  testing::TempDir scratch;
  const testing::TestPki pki(scratch.path());
  const auto issued = pki.issue("local", {"DNS:localhost"});
  testing::DevServer server(
      {"--cert", issued.certificate.string(), "--key", issued.key.string(), "--interval", "15"});
  ASSERT_EQ(server.error(), "");
  ASSERT_TRUE(server.agentUrl().starts_with("https://127.0.0.1:")) << server.agentUrl();
  const std::string url =
      "https://localhost:" + server.agentUrl().substr(std::string("https://127.0.0.1:").size());
  const testing::RunOptions trusting{
      .environment = testing::environmentWith({"SSL_CERT_FILE=" + pki.caCertificate().string()}),
      .deadline = std::chrono::seconds(120)};
  testing::Sandbox box;
  const auto enrolled =
      box.run({wrapper, version, "--", agent, "enroll", "--server", url, "--token", "t"}, trusting);
  if (enrolled.status == skipStatus) GTEST_SKIP() << enrolled.err;
  ASSERT_EQ(enrolled.status, 0) << enrolled.out << enrolled.err;

  // The script shows that what the agent starts runs under the filter too.
  const auto queued = server.client("queue", {"--all", "--kind", "script", "--shell", "sh", "--body",
                                              "grep '^Seccomp:' /proc/self/status"});
  ASSERT_EQ(queued.status, 0) << queued.err;
  const std::string id(trimSpace(queued.out));

  const auto stop = box.root() / "stop";
  std::thread running([&] {
    const auto run = box.run(
        {"/bin/sh", "-c", testing::untilStopped(wrapper + " " + version + " -- " + agent + " run", stop)},
        trusting);
    EXPECT_FALSE(run.timedOut);
    EXPECT_THAT(run.err, HasSubstr("comando " + id + ": script"));
    EXPECT_THAT(run.err, Not(HasSubstr("checkin:"))) << "a check-in failed";
  });
  const auto waited = server.client("wait", {"--results", "1", "--timeout", "90"});
  std::filesystem::create_directories(stop);
  running.join();
  ASSERT_EQ(waited.status, 0) << waited.err;

  const json results = json::parse(server.client("results").out);
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(results[0]["id"].dump(), id);
  EXPECT_EQ(results[0]["exit_code"], 0);
  EXPECT_EQ(results[0]["output"], "Seccomp:\t2\n");

  const json checkins = json::parse(server.client("checkins").out);
  ASSERT_GE(checkins.size(), 1U);
  const json body = json::parse(checkins[0]["body"].get<std::string>());
  EXPECT_TRUE(body.contains("metrics"));
  EXPECT_TRUE(body.contains("inventory"));
}

INSTANTIATE_TEST_SUITE_P(Releases, OldKernelAgent, ::testing::Values("3.10", "4.18"), [](const auto& info) {
  return "Linux" + std::string(info.param == "3.10" ? "3_10" : "4_18");
});

}  // namespace
}  // namespace zanto
