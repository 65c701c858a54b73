#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <future>
#include <optional>
#include <span>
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
      {"direction controls",
       "comando \xe2\x80\xae"
       "7 \xe2\x81\xa7x",
       "comando \\u202e7 \\u2067x"},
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

// The messages of the lines in `text`, stamps taken off; fails unless each
// line is stamped and the text ends with a line feed.
std::vector<std::string> messagesOf(const std::string& text) {
  std::vector<std::string> messages;
  for (const std::string_view line : splitLines(text)) {
    if (line.empty()) continue;  // only the last one, the line-count check below says
    EXPECT_THAT(std::string(line), ::testing::ContainsRegex(stamp)) << line;
    messages.emplace_back(line.substr(std::min(stampLength, line.size())));
  }
  EXPECT_TRUE(text.empty() || text.ends_with('\n'));
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
  return messages;
}

// The N of a "N righe di log perse" line, or nothing for any other message.
std::optional<std::uint64_t> lostCount(std::string_view message) {
  constexpr std::string_view words = " righe di log perse";
  if (!message.ends_with(words)) return std::nullopt;
  const std::string_view digits = message.substr(0, message.size() - words.size());
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(std::string(digits));
}

// The payload of line `index` of a thread: `shortest` letters and up to 600
// more, so that lines differ in length and a short one could fit where a
// long one did not.
std::string payloadOf(int index, std::size_t shortest) {
  return std::string(shortest + static_cast<std::size_t>(index % 5) * 150, 'x');
}

// "T I PAYLOAD" as logFromThreads logs it: the thread and the index, or
// nothing when the message is not one of those.
std::optional<std::pair<int, int>> threadLine(const std::string& message, std::size_t shortest) {
  const auto first = message.find(' ');
  const auto second = first == std::string::npos ? first : message.find(' ', first + 1);
  if (second == std::string::npos) return {};
  const int thread = std::stoi(message.substr(0, first));
  const int index = std::stoi(message.substr(first + 1, second - first - 1));
  if (message.compare(second + 1, std::string::npos, payloadOf(index, shortest)) != 0) return {};
  return std::pair{thread, index};
}

// Lines "T I xxx…" from `threads` threads, `count` each, logged at once.
void logFromThreads(int threads, int count, std::size_t shortest) {
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([=] {
      for (int i = 0; i < count; ++i) {
        logLine(std::to_string(t) + " " + std::to_string(i) + " " + payloadOf(i, shortest));
      }
    });
  }
  for (auto& thread : running) thread.join();
}

struct Tally {
  std::uint64_t kept = 0;
  std::uint64_t lost = 0;
};

// Counts the lines of logFromThreads in `messages` and the lines reported
// lost, and checks that each thread's lines come in the order it logged
// them, and that where some of them are missing a "righe di log perse" line
// stands between the two around the gap.
Tally tallyThreadLines(std::span<const std::string> messages, int threads, std::size_t shortest) {
  Tally tally;
  std::uint64_t counts = 0;  // "righe di log perse" lines so far
  std::vector<int> next(threads, 0);
  std::vector<std::uint64_t> countsBefore(threads, 0);
  for (const std::string& message : messages) {
    if (const auto lost = lostCount(message)) {
      tally.lost += *lost;
      ++counts;
      continue;
    }
    const auto line = threadLine(message, shortest);
    EXPECT_TRUE(line && line->first >= 0 && line->first < threads) << message.substr(0, 40);
    if (!line || line->first < 0 || line->first >= threads) continue;
    const auto [thread, index] = *line;
    EXPECT_GE(index, next[thread]) << "out of order: " << message.substr(0, 40);
    if (index > next[thread]) {
      EXPECT_GT(counts, countsBefore[thread])
          << "lines lost with no count in their place before " << message.substr(0, 40);
    }
    next[thread] = index + 1;
    countsBefore[thread] = counts;
    ++tally.kept;
  }
  return tally;
}

// Whole lines only, each thread's in the order it logged them; a reader that
// falls behind may cost lines, and then says how many.
TEST(Log, LinesFromManyThreadsNeverInterleave) {
  LogCapture capture;
  constexpr std::size_t shortest = 1400;  // within the kept length, so lines stay whole
  logFromThreads(8, 50, shortest);
  const auto tally = tallyThreadLines(messagesOf(capture.finish()), 8, shortest);
  EXPECT_EQ(tally.kept + tally.lost, 8u * 50u);
}

// A reader that stops reading (a journal that hangs) holds up no caller: its
// pipe fills, then the log's own buffer, then lines are lost. Once it reads
// again every line kept comes, in order, then one line with the count of
// the lost ones, then what was logged after.
TEST(Log, AReaderThatStopsCostsLinesNeverTheCaller) {
  constexpr int threads = 4;
  constexpr int perThread = 1000;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  setLogDescriptor(fds[1]);
  // Some 1.5 MB of lines: more than the pipe and the log's buffer hold.
  constexpr std::size_t shortest = 50;
  auto logging = std::async(std::launch::async, [] { logFromThreads(threads, perThread, shortest); });
  // A generous bound, not a measure of speed: before the reader comes back,
  // logging must have returned at all.
  const bool returned = logging.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "logging waited for a reader that does not read";

  std::string text;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  });
  logging.wait();
  EXPECT_TRUE(flushLog(std::chrono::seconds(60)));
  logLine("di nuovo");
  setLogDescriptor(STDERR_FILENO);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  const auto messages = messagesOf(text);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.back(), "di nuovo");
  // The reader came back only once the logging was over: the last lines
  // logged were lost, and their count comes last.
  EXPECT_TRUE(lostCount(messages[messages.size() - 2])) << messages[messages.size() - 2];
  const auto tally = tallyThreadLines(std::span(messages).first(messages.size() - 1), threads, shortest);
  EXPECT_GT(tally.lost, 0u);
  EXPECT_EQ(tally.kept + tally.lost, static_cast<std::uint64_t>(threads * perThread));
}

// A child of fork() has no writer thread of the parent's: it writes its own
// lines, and none of the parent's twice.
TEST(Log, AForkedChildWritesItsOwnLines) {
  LogCapture capture;
  logLine("prima");
  ASSERT_TRUE(flushLog(std::chrono::seconds(60)));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    logLine("figlio");
    ::_exit(flushLog(std::chrono::seconds(60)) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  logLine("dopo");
  EXPECT_THAT(messagesOf(capture.finish()), ::testing::ElementsAre("prima", "figlio", "dopo"));
}

}  // namespace
}  // namespace zanto
