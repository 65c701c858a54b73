// Stand-in programs on PATH for the length of a test: a private directory of
// small shell scripts that is the agent's programs' whole PATH, or comes
// before the real one, and a private TMPDIR. Both are set in the agent's view
// of the environment (exec/environment.h), the one the programs it starts
// inherit; the process's own is never changed. Everything is put back and
// removed when the object goes.
//
// The stand-ins made with addTool and addScript append one line to a shared
// call log, "name [arg1] [arg2]...", before they do their own work, so a test
// reads back each argument vector in order.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace zanto::testing {

class FakeTools {
 public:
  enum class RealPrograms {
    hidden,  // the stand-ins are all there is on PATH
    after,   // the stand-ins come first, then the PATH the test had
  };

  explicit FakeTools(RealPrograms real = RealPrograms::after);
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // A program that records its call, prints `output` and exits with `status`.
  void addTool(std::string_view name, std::string_view output = "", int status = 0);
  // A program that records its call and then runs `script` under sh.
  void addScript(std::string_view name, std::string_view script);
  // The real program `target` under `name`, not recorded.
  void addLink(std::string_view name, const std::filesystem::path& target);
  // A program `name` whose `body` runs under sh, not recorded.
  std::filesystem::path script(std::string_view name, std::string_view body);
  // A file `name` (a relative path under the tool directory) with `content` and `mode`.
  std::filesystem::path file(std::string_view name, std::string_view content, mode_t mode = 0644);

  // The recorded calls, oldest first.
  std::vector<std::string> calls() const;
  // The names in the temporary directory that the script runner may leave behind.
  std::vector<std::string> leftovers() const;

  const std::filesystem::path& toolDirectory() const { return bin_; }
  const std::filesystem::path& temporaryDirectory() const { return temporary_; }
  const std::filesystem::path& scratchDirectory() const { return scratch_; }

 private:
  TempDir root_;
  std::filesystem::path bin_, temporary_, scratch_, calls_;
  std::string savedPath_, savedTemporary_;  // an unset TMPDIR comes back empty: the same to the agent
};

// The same as a fixture, for tests whose programs must find nothing but the stand-ins.
class FakeToolsTest : public ::testing::Test, public FakeTools {
 protected:
  FakeToolsTest() : FakeTools(RealPrograms::hidden) {}
};

// `text` as one word for sh, in single quotes.
std::string shellQuoted(std::string_view text);

// A stand-in's listing made by a loop rather than a fixture file: sh that
// prints `line` and a line feed `count` times, "$i" in it standing for the
// line's number, from 1. `line` goes into double quotes, so besides $i it
// holds no ", $, ` or \.
std::string numberedLines(std::string_view line, int count);
// The line that loop prints as its `number`th.
std::string numberedLine(std::string_view line, int number);

}  // namespace zanto::testing
