#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "support/log_capture.h"

namespace zanto {
namespace {

using testing::LogCapture;

const std::string stamp = R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] )";

TEST(Log, PrefixesTheLocalDateAndTimeAndEndsWithOneLineFeed) {
  LogCapture capture;
  logLine("comando 7: script");
  logLine("già terminata\n");
  const auto text = capture.finish();
  const auto lines = splitLines(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_THAT(std::string(lines[0]), ::testing::MatchesRegex(stamp + "comando 7: script$"));
  EXPECT_THAT(std::string(lines[1]), ::testing::ContainsRegex(stamp + "gi"));
  EXPECT_TRUE(lines[1].ends_with("già terminata"));
  EXPECT_EQ(lines[2], "");
}

TEST(Log, LinesFromManyThreadsNeverInterleave) {
  LogCapture capture;
  const std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) logLine(std::to_string(t) + payload);
    });
  }
  for (auto& thread : threads) thread.join();
  const auto text = capture.finish();
  const auto lines = splitLines(text);
  ASSERT_EQ(lines.size(), 8u * 50u + 1u);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_THAT(std::string(lines[i]), ::testing::MatchesRegex(stamp + "[0-7]x+$"));
    ASSERT_EQ(lines[i].size(), 20u + 1u + payload.size());
  }
}

}  // namespace
}  // namespace zanto
