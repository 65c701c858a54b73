// Test fixture: a private directory of stand-in programs that is the whole
// PATH of the agent's programs for the length of a test, and a private
// TMPDIR. Every stand-in
// appends one line to a shared call log, "name [arg1] [arg2]...", before it
// does its own work, so a test reads back each argument vector in order.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zanto::testing {

class FakeTools : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A program that records its call, prints `output` and exits with `status`.
  void addTool(std::string_view name, std::string_view output = "", int status = 0);
  // A program that records its call and then runs `script` (sh, with only
  // the stand-ins on PATH: use absolute paths for anything else).
  void addScript(std::string_view name, std::string_view script);
  // The real program `target` under `name`, not recorded.
  void addLink(std::string_view name, const std::filesystem::path& target);

  // The recorded calls, oldest first.
  std::vector<std::string> calls() const;
  // The names in the temporary directory that the script runner may leave behind.
  std::vector<std::string> leftovers() const;

  const std::filesystem::path& toolDirectory() const { return bin_; }
  const std::filesystem::path& temporaryDirectory() const { return temporary_; }
  const std::filesystem::path& scratchDirectory() const { return scratch_; }

 private:
  std::filesystem::path root_, bin_, temporary_, scratch_;
  std::string savedPath_, savedTemporary_;  // an unset TMPDIR comes back empty: the same to the agent
};

// `text` as one word for sh, in single quotes.
std::string shellQuoted(std::string_view text);

// The whole content of a file.
std::string readWholeFile(const std::filesystem::path& path);

}  // namespace zanto::testing
