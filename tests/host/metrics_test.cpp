#include "host/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "host/fake_host.h"

namespace zanto {
namespace {

using ::testing::ElementsAre;

struct CpuLineCase {
  std::string line;
  CpuSample expected;
};

TEST(ParseCpuLine, SumsEveryColumnAndIdleWithIowait) {
  constexpr auto top = std::numeric_limits<std::uint64_t>::max();
  const std::vector<CpuLineCase> cases = {
      // user nice system idle iowait irq softirq steal guest guest_nice
      {"cpu  100 5 50 800 50 1 2 3 4 5", {850, 1020}},
      {"cpu 10 20 30 40", {40, 100}},  // no iowait column: the fourth counter alone is idle
      {"cpu 1 2 3", {0, 6}},
      {"cpu", {0, 0}},
      {"", {0, 0}},
      {"cpu 1 x 3 4 y", {4, 8}},                             // a field that is not a number counts as 0
      {"cpu 1 2 3 18446744073709551616 0", {top, top + 6}},  // overflow is the top value; sums wrap
      {"anything 1 1 1 1 1", {2, 5}},                        // the label is not looked at
      {"cpu\t1\xC2\xA0"
       "2  3 4\r",
       {4, 10}},  // Unicode white space splits too
  };
  for (const auto& c : cases) EXPECT_EQ(parseCpuLine(c.line), c.expected) << c.line;
}

TEST(ParseMemInfo, TakesTotalAndAvailableInKibibytes) {
  EXPECT_EQ(parseMemInfo("MemTotal:        8000000 kB\nMemFree:  100 kB\nMemAvailable:    2000000 kB\n"),
            (MemoryReading{8'192'000'000, 2'048'000'000}));
  // Past 4 GiB and past 2^32 kB: 64-bit counts on 32-bit machines too.
  EXPECT_EQ(parseMemInfo("MemTotal: 4194305 kB\nMemAvailable: 8589934592 kB\n"),
            (MemoryReading{4'294'968'320, 8'796'093'022'208}));
  // The unit is not read, a later key replaces an earlier one, a bad number is 0.
  EXPECT_EQ(parseMemInfo("MemTotal: 10 MB\nMemTotal: 20 kB\nMemAvailable: lots kB"),
            (MemoryReading{20480, 0}));
  // The key must be the whole first field.
  EXPECT_EQ(parseMemInfo("MemTotal 10 kB\nmemtotal: 10 kB\nMemTotal:\n MemAvailable: 4 kB"),
            (MemoryReading{0, 4096}));
  EXPECT_EQ(parseMemInfo(""), (MemoryReading{0, 0}));
}

TEST(CpuPercent, IsTheBusyShareOfTheWindow) {
  EXPECT_EQ(cpuPercent({850, 1000}, {930, 1100}), 20);
  EXPECT_EQ(cpuPercent({850, 1000}, {850, 1100}), 100);  // fully busy
  EXPECT_EQ(cpuPercent({850, 1000}, {950, 1100}), 0);    // fully idle
  EXPECT_EQ(cpuPercent({850, 1000}, {900, 1000}), 0);    // equal totals: no division by zero
  EXPECT_EQ(cpuPercent({850, 1000}, {0, 0}), 0);         // the second sample failed
  EXPECT_EQ(cpuPercent({0, 0}, {300, 1000}), 70);        // the first failed: the share since boot
  EXPECT_EQ(cpuPercent({1, 3}, {2, 6}), 66.7);
}

TEST(RamPercent, IsTheShareInUse) {
  EXPECT_EQ(ramPercent({8'192'000'000, 2'048'000'000}), 75);
  EXPECT_EQ(ramPercent({8'192'000'000, 0}), 100);  // no MemAvailable line
  EXPECT_EQ(ramPercent({0, 5}), 0);
  EXPECT_EQ(ramPercent({3, 1}), 66.7);
}

TEST(CollectMetrics, SamplesTwiceAroundOneSecondThenMemoryAndDisks) {
  testing::FakeHost host(testing::fixtureRoot("x86-server"));
  host.statLines = {"cpu  500 0 350 850 0 0 0 0 0 0", "cpu  520 0 350 930 0 0 0 0 0 0"};
  host.fileSystems["/"] = {.blocks = 1000, .freeBlocks = 300, .availableBlocks = 250, .blockSize = 4096};
  host.fileSystems["/boot"] = {.blocks = 1000, .freeBlocks = 900, .availableBlocks = 900, .blockSize = 1024};
  const auto metrics = collectMetrics(host);
  EXPECT_EQ(metrics.cpu, 20);
  EXPECT_EQ(metrics.ram, 75);
  EXPECT_EQ(metrics.disk, 73.7);
  EXPECT_THAT(host.pauses, ElementsAre(std::chrono::milliseconds(1000)));
  EXPECT_TRUE(host.statLines.empty());
}

TEST(CollectMetrics, FallsToZeroWhenNothingCanBeRead) {
  testing::FakeHost host(testing::fixtureRoot("does-not-exist"));
  const auto metrics = collectMetrics(host);
  EXPECT_EQ(metrics.cpu, 0);
  EXPECT_EQ(metrics.ram, 0);
  EXPECT_EQ(metrics.disk, 0);
  EXPECT_EQ(json::encode(metrics).value(), R"({"cpu":0,"disk":0,"ram":0})");
}

TEST(Metrics, WritesItsKeysSortedWithShortestNumbers) {
  EXPECT_EQ(json::encode(Metrics{.cpu = 20, .ram = 75, .disk = 73.7}).value(),
            R"({"cpu":20,"disk":73.7,"ram":75})");
}

}  // namespace
}  // namespace zanto
