#include "cli/inventory_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/fake_host.h"
#include "support/fake_tools.h"

namespace zanto {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

TEST(ShortestNumber, WritesTheShortestTextThatReadsBack) {
  const std::vector<std::pair<double, std::string>> cases = {
      {20, "20"},
      {73.7, "73.7"},
      {75, "75"},
      {0, "0"},
      {100, "100"},
      {0.1, "0.1"},
      {66.7, "66.7"},
      {-5.3, "-5.3"},
      {-0.0, "-0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {999999, "999999"},
      {123456.7, "123456.7"},
      {1e6, "1e+06"},
      {214748364.7, "2.147483647e+08"},
      {1e21, "1e+21"},
      {2.5e300, "2.5e+300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(shortestNumber(value), expected) << expected;
}

TEST(MetricsLine, ListsTheKeysInOrder) {
  EXPECT_EQ(metricsLine({.cpu = 20, .ram = 75, .disk = 73.7}), "metriche: map[cpu:20 disk:73.7 ram:75]\n");
  EXPECT_EQ(metricsLine({}), "metriche: map[cpu:0 disk:0 ram:0]\n");
}

// All that was written to a temporary file, which is then closed.
std::string readBackAndClose(std::FILE* file) {
  std::string text;
  std::rewind(file);
  char buffer[4096];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, n);
  (void)std::fclose(file);
  return text;
}

// What the command writes.
std::string runCapturing(const HostAccess& host, int& status) {
  std::FILE* out = std::tmpfile();
  if (out == nullptr) throw std::runtime_error("tmpfile");
  status = runInventoryCommand(host, out);
  return readBackAndClose(out);
}

// The keys of the inventory record in the order they are written.
const std::vector<std::string> inventoryKeys = {
    "agent_version", "arch",      "cpu_cores", "cpu_model", "device_type",  "disks",   "distro",
    "hostname",      "ip_local",  "last_user", "mac",       "manufacturer", "model",   "os",
    "os_version",    "ram_total", "serial",    "services",  "software",     "uptime_s"};

std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The document and the metrics line of a run's output.
struct Printed {
  nlohmann::ordered_json document;
  std::string metrics;
};

Printed split(const std::string& text) {
  const auto lastLine = text.rfind('\n', text.size() - 2);
  return {nlohmann::ordered_json::parse(text.substr(0, lastLine)), text.substr(lastLine + 1)};
}

TEST(InventoryCommand, PrintsTheIndentedRecordThenOneMetricsLine) {
  const testing::FakeTools tools(testing::FakeTools::RealPrograms::hidden);  // the container has no tools
  testing::FakeHost host(testing::fixtureRoot("container"));
  host.statLines = {"cpu 100 0 0 850 0", "cpu 120 0 0 930 0"};
  int status = -1;
  const auto text = runCapturing(host, status);
  EXPECT_EQ(status, 0);
  const auto metrics = text.substr(text.rfind('\n', text.size() - 2) + 1);
  EXPECT_EQ(metrics, "metriche: map[cpu:20 disk:0 ram:25.2]\n");
  EXPECT_THAT(text, ::testing::StartsWith("{\n  \"agent_version\": \"0.1.0\",\n  \"arch\": "));
  EXPECT_THAT(text, ::testing::HasSubstr("\n}\nmetriche: "));
  EXPECT_EQ(keysOf(split(text).document), inventoryKeys);
  EXPECT_THAT(host.pauses, ElementsAre(std::chrono::milliseconds(1000)));
}

TEST(InventoryCommand, PrintsAWholeRecordEvenWhenNothingCanBeRead) {
  const testing::FakeTools tools(testing::FakeTools::RealPrograms::hidden);  // nor a tool to run
  testing::FakeHost host(testing::fixtureRoot("does-not-exist"));
  int status = -1;
  const auto printed = split(runCapturing(host, status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(keysOf(printed.document), inventoryKeys);
  EXPECT_TRUE(printed.document["disks"].is_null());
  EXPECT_TRUE(printed.document["software"].is_null());
  EXPECT_TRUE(printed.document["services"].is_null());
  EXPECT_EQ(printed.metrics, "metriche: map[cpu:0 disk:0 ram:0]\n");
}

// No one was shown the inventory: the exit status is all that can say so.
TEST(InventoryCommand, FailsWhenItsOutputCannotBeWritten) {
  const testing::FakeTools tools(testing::FakeTools::RealPrograms::hidden);
  testing::FakeHost host(testing::fixtureRoot("container"));
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(runInventoryCommand(host, full), 1);
  (void)std::fclose(full);
}

TEST(InventoryCommand, DescribesThisMachine) {
  int status = -1;
  const auto printed = split(runCapturing(systemHost(), status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(keysOf(printed.document), inventoryKeys);
  EXPECT_EQ(printed.document["os"], "Linux");
  EXPECT_EQ(printed.document["cpu_cores"], startupCpuCount());
  EXPECT_GT(printed.document["ram_total"].get<std::uint64_t>(), 0U);
  EXPECT_THAT(printed.metrics, MatchesRegex("metriche: map\\[cpu:[0-9.]+ disk:[0-9.]+ ram:[0-9.]+\\]\n"));
}

// Runs the command in a child with a private mount namespace in which the
// server fixture's memory, os-release and DMI files stand over the machine's
// own, with the stand-ins the caller put first on PATH; returns what it printed.
std::string runOverServerFiles() {
  const auto fixture = testing::fixtureRoot("x86-server");
  std::FILE* out = std::tmpfile();
  if (out == nullptr) throw std::runtime_error("tmpfile");
  const auto child = ::fork();
  if (child == 0) {
    const auto bind = [&](const std::string& path) {
      return ::mount((fixture.string() + path).c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    };
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !bind("/proc/meminfo") || !bind("/etc/os-release") || !bind("/sys/class")) {
      ::_exit(3);
    }
    ::_exit(runInventoryCommand(systemHost(), out) == 0 && std::fflush(out) == 0 ? 0 : 1);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  auto text = readBackAndClose(out);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : std::string{};
}

TEST(InventoryCommand, ReadsTheMachinesOwnFilesAndRunsItsTools) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  testing::FakeTools tools;
  tools.addTool("who", "operator pts/3        2024-05-02 10:00 (192.0.2.7)\n");
  testing::addSystemctl(tools, "graphical.target\n",
                        "ssh.service loaded active running OpenBSD  Secure Shell server\n");
  tools.addTool("dpkg-query", "bash\t5.2.15-2+b2\nvim\t2:9.0\n");
  tools.addTool("rpm", "never\t1\n");
  const auto text = runOverServerFiles();
  ASSERT_FALSE(text.empty());
  const auto printed = split(text);
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(printed.document["ram_total"], 8'192'000'000ULL);
  EXPECT_EQ(printed.document["distro"], "Debian GNU/Linux");
  EXPECT_EQ(printed.document["os_version"],
            std::string("Debian GNU/Linux 12 (bookworm) (kernel ") + names.release + ")");
  EXPECT_EQ(printed.document["manufacturer"], "Dell Inc.");
  EXPECT_EQ(printed.document["model"], "PowerEdge R640");
  EXPECT_EQ(printed.document["serial"], "7XK2Q53");
  EXPECT_EQ(printed.document["device_type"], "Postazione");
  EXPECT_EQ(printed.document["last_user"], "operator");
  EXPECT_EQ(printed.document["software"].dump(),
            R"([{"name":"bash","version":"5.2.15-2+b2"},{"name":"vim","version":"2:9.0"}])");
  EXPECT_EQ(
      printed.document["services"].dump(),
      R"([{"display":"OpenBSD Secure Shell server","name":"ssh","start":"loaded","status":"In esecuzione"}])");
  EXPECT_THAT(printed.metrics, MatchesRegex("metriche: map\\[cpu:[0-9.]+ disk:[0-9.]+ ram:75\\]\n"));
  EXPECT_EQ(tools.calls(), testing::callLines({testing::whoCall, testing::defaultCall, testing::dpkgCall,
                                               testing::listCall}));
}

}  // namespace
}  // namespace zanto
