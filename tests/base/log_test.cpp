#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "support/log_capture.h"

namespace zanto {
namespace {

using testing::LogCapture;

const std::string stamp = R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] )";
constexpr std::size_t stampLength = 20;

// What one logLine call wrote, stamp and final line feed taken off; fails
// unless it was exactly one line.
std::string loggedMessage(std::string_view message) {
  LogCapture capture;
  logLine(message);
  const std::string text = capture.finish();
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  EXPECT_THAT(text, ::testing::ContainsRegex(stamp));
  if (text.size() < stampLength + 1) return text;
  return text.substr(stampLength, text.size() - stampLength - 1);
}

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

// The stamp is the local time of the instant, past the end of a 32-bit
// time_t (2^31 seconds after the epoch) too. The zones are POSIX rules, so
// no time-zone database is needed.
TEST(Log, StampsTheLocalTimeOfInstantsBeyond2038) {
  struct Case {
    const char* zone;
    std::int64_t secondsSinceEpoch;
    const char* line;
  };
  const Case cases[] = {
      {"UTC0", 2'147'483'647, "2038/01/19 03:14:07 avvio\n"},
      {"UTC0", 2'147'483'648, "2038/01/19 03:14:08 avvio\n"},
      {"UTC0", 4'294'967'296, "2106/02/07 06:28:16 avvio\n"},
      {"CET-1", 2'147'483'648, "2038/01/19 04:14:08 avvio\n"},
      {"UTC0", 0, "1970/01/01 00:00:00 avvio\n"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::setenv("TZ", c.zone, 1), 0);
    ::tzset();
    const std::chrono::system_clock::time_point when{std::chrono::seconds(c.secondsSinceEpoch)};
    EXPECT_EQ(logLineAt(when, "avvio\n"), c.line) << c.zone << " " << c.secondsSinceEpoch;
  }
  ::unsetenv("TZ");
  ::tzset();
}

// Whatever a server or a command puts in a text, it stays inside one line
// and reads back unambiguously.
TEST(Log, EveryMessageIsOneLineWithItsControlsEscaped) {
  struct Case {
    std::string name, message, logged;
  };
  const std::vector<Case> cases = {
      {"forged line", "comando 7: x\n2099/01/01 00:00:00 comando 7: reboot",
       "comando 7: x\\n2099/01/01 00:00:00 comando 7: reboot"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"terminal sequence and DEL", "\x1b[31mrosso\x7f", "\\x1b[31mrosso\\x7f"},
      {"NUL and other C0", std::string("a\0b\x01\x1f", 5), "a\\x00b\\x01\\x1f"},
      {"backslash doubled, so a written \\n is not a line feed", "C:\\dir\\n", "C:\\\\dir\\\\n"},
      {"C1 controls and line separators", "\xc2\x85 \xc2\x9b \xe2\x80\xa8 \xe2\x80\xa9",
       "\\u0085 \\u009b \\u2028 \\u2029"},
      {"valid UTF-8 kept", "già \xc2\xa0 €", "già \xc2\xa0 €"},
      {"each stray byte a U+FFFD", "\xff\xc3(\xed\xa0\x80",
       "\xef\xbf\xbd\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"only the last line feed ends the line", "fine\n\n", "fine\\n"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loggedMessage(c.message), c.logged);
  }
}

// A long message keeps its first 2048 bytes as logged, never half an escape
// or half a character, and says how many bytes of the message are missing.
TEST(Log, LongMessagesAreCutWithAMarker) {
  struct Case {
    std::string name, message, logged;
  };
  const std::string kept(2048, 'x');
  const std::vector<Case> cases = {
      {"exactly the limit", kept, kept},
      {"one byte more", kept + "y", kept + "… [1 byte omessi]"},
      {"final line feed is not counted", kept + "\n", kept},
      {"3 MiB body", std::string(3 << 20, 'x'), kept + "… [3143680 byte omessi]"},
      {"character not split", std::string(2047, 'x') + "é!", std::string(2047, 'x') + "… [3 byte omessi]"},
      {"escape not split", std::string(2047, 'x') + "\nz", std::string(2047, 'x') + "… [2 byte omessi]"},
      {"bytes counted before escaping", std::string(1500, '\x01'),
       [] {
         std::string escaped;
         for (int i = 0; i < 512; ++i) escaped += "\\x01";
         return escaped + "… [988 byte omessi]";
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(loggedMessage(c.message), c.logged);
  }
}

TEST(Log, AReaderThatIsGoneDropsTheLine) {
  // As the program runs: SIGPIPE ignored, so the write fails with EPIPE.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  setLogDescriptor(fds[1]);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) logLine("nessuno legge " + std::string(5000, 'x'));
  setLogDescriptor(STDERR_FILENO);
  ::close(fds[1]);
  std::signal(SIGPIPE, previous);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Log, LinesFromManyThreadsNeverInterleave) {
  LogCapture capture;
  const std::string payload(2000, 'x');  // within the kept length, so lines stay whole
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
    ASSERT_EQ(lines[i].size(), stampLength + 1u + payload.size());
  }
}

}  // namespace
}  // namespace zanto
