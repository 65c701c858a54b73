/*
 * Checks the environment that child processes receive, from lookup in a block of NAME=value
 * entries to changes made with setEnvironmentVariable. The later tests see changes from outside,
 * by running shell scripts that print what they were given. The ZANTO_ variables stay set
 * afterwards, so each test uses names of its own.
 */
#include "exec/environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "exec/process_runner.h"
#include "support/fake_tools.h"

namespace zanto {
namespace {

using namespace std::chrono_literals;

TEST(EnvironmentBlock, FindsTheFirstEntryOfAName) {
  const EnvironmentBlock block({"PATH=/bin", "PATHS=x", "EMPTY=", "odd", "PATH=/second"});
  EXPECT_EQ(block.find("PATH"), "/bin");
  EXPECT_EQ(block.find("EMPTY"), "");
  // The whole name before the equals sign must match, so PAT finds neither PATH nor PATHS.
  EXPECT_EQ(block.find("PAT"), std::nullopt);
  EXPECT_EQ(block.find("odd"), std::nullopt);
  // Five entries went in, odd included, so the closing null sits at index 5.
  EXPECT_EQ(block.envp()[5], nullptr);
}

TEST(Environment, StartsFromTheProcessEnvironment) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(childEnvironment()->find("HOME"), home);
}

TEST(Environment, ASetVariableReplacesTheOldOneInEveryLaterChild) {
  testing::FakeTools tools;
  tools.script("show", "env | grep '^ZANTO_SET_' | sort");
  setEnvironmentVariable("ZANTO_SET_REPLACED", "first");
  setEnvironmentVariable("ZANTO_SET_REPLACED", "second");
  setEnvironmentVariable("ZANTO_SET_EMPTY", "");
  setEnvironmentVariable("ZANTO_SET_BAD=NAME", "x");
  setEnvironmentVariable("", "x");
  setEnvironmentVariable("ZANTO_SET_NUL", std::string_view("a\0b", 3));
  EXPECT_EQ(output("show", {}), "ZANTO_SET_EMPTY=\nZANTO_SET_REPLACED=second");
  EXPECT_EQ(std::getenv("ZANTO_SET_REPLACED"), nullptr) << "the process's own environment is left alone";
}

// Runs keep starting in several threads while the variable is set; every run
// that starts after the set has returned sees it.
TEST(Environment, AVariableSetWhileRunsStartReachesEveryLaterChild) {
  testing::FakeTools tools;
  tools.script("probe", "printf '%s' \"${ZANTO_PROBE-unset}\"");
  std::atomic<bool> set{false};
  std::atomic<int> laterRuns{0};
  constexpr int workers = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&] {
      for (int after = 0; after < 5;) {
        // Read before the run starts: true proves the set had returned, so only "on" will do,
        // while false allows either value.
        const bool wasSet = set.load();
        const auto outcome = runCmd(60s, "probe", {});
        if (wasSet) {
          EXPECT_EQ(outcome.output, "on");
          ++after;
          ++laterRuns;
        } else {
          EXPECT_TRUE(outcome.output == "unset" || outcome.output == "on") << outcome.output;
        }
      }
    });
  }
  std::this_thread::sleep_for(100ms);
  setEnvironmentVariable("ZANTO_PROBE", "on");
  // Stored only after the set returns; otherwise a worker could read true and still start a child
  // without the variable.
  set = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(laterRuns.load(), workers * 5);
}

}  // namespace
}  // namespace zanto
