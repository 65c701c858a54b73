// The check-in loop for a hundred thousand cycles in-process against the
// stand-in server, with commands in some replies and faults in others: check-ins
// answered 500 or 401, replies that are not JSON or do not decode, result
// deliveries refused once. Pauses are returned, never slept. Memory,
// descriptors and threads must stay flat, no command may start twice, and a
// result may reach the server more than once only after a refused delivery.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/checkin_loop.h"
#include "agent/server_records.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "server/post_json.h"
#include "support/dev_server.h"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer holds freed memory back for a while to catch late uses, up
// to 256 MiB by default; a hundred thousand cycles fill that, and resident
// memory would then grow by the quarantine rather than by anything the agent
// keeps. A small one keeps the measurement about the agent.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif

namespace zanto {
namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr int cycles = 100'000;
constexpr int warmUp = 2'000;  // cycles before the first measurement: caches and pools fill first

struct Usage {
  std::int64_t residentKiB = 0;
  std::int64_t descriptors = 0;
  std::int64_t threads = 0;
};

std::int64_t statusField(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name + ":")) return std::stoll(line.substr(name.size() + 1));
  }
  return -1;
}

// What the process holds in memory. Under user-mode emulation (the armhf
// run under qemu) VmRSS is the emulator's, whose own heap grew by 1.6 GiB
// over one run while the program's stayed flat, so there it is the
// program's heap in use, as its allocator counts it.
#ifdef ZANTO_TESTS_EMULATED
constexpr const char* memoryName = "heap in use";
std::int64_t residentKiB() {
  const struct mallinfo2 heap = ::mallinfo2();
  return static_cast<std::int64_t>((heap.uordblks + heap.hblkhd) / 1024);
}
#else
constexpr const char* memoryName = "VmRSS";
std::int64_t residentKiB() { return statusField("VmRSS"); }
#endif

Usage usage() {
  Usage now;
  now.residentKiB = residentKiB();
  now.threads = statusField("Threads");
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++now.descriptors;
  }
  return now;
}

// Detached task threads are still on their way out for a moment after the
// last one has said it is done.
Usage settledUsage(std::int64_t threadsBefore) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  Usage now = usage();
  while (now.threads > threadsBefore && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = usage();
  }
  return now;
}

// What the loop did, as its hooks saw it.
struct Record {
  std::mutex mutex;
  std::map<std::int32_t, int> starts;  // command id -> times executed
  int pauses = 0;                      // failed result deliveries
};

// A fault for the next check-in or result, every `every` cycles.
struct Fault {
  int every;
  std::string rule;  // the admin interface's rule
  bool failsCheckin;
};

TEST(SoakTest, AHundredThousandCyclesWithCommandsAndFaultsStayFlat) {
  // The server lives past its usual 300 s: a sanitizer build takes minutes over this.
  testing::DevServer server({"--history", "50000", "--exit-after", "1800"});
  ASSERT_EQ(server.error(), "");
  const std::map<std::string, std::string> request = {{"hostname", "h"}, {"os", "linux"}, {"token", "t"}};
  EnrollReply enrolled;
  ASSERT_TRUE(postJSON(server.agentUrl() + "/api/agent/enroll", nullptr, request, enrolled));
  const Config config{server.agentUrl(), enrolled.agentId, enrolled.secret};
  const RunConfig runConfig{config, ServerUrl::parse(config.server).value()};

  Record record;
  LoopHooks hooks{
      .collectMetrics = [] { return Metrics{.cpu = 20, .ram = 73.7, .disk = 0.5}; },
      .collectInventory =
          [] {
            Inventory inventory;
            inventory.hostname = "soak";
            return inventory;
          },
      .execute =
          [&record](const Command& command) {
            const std::lock_guard lock(record.mutex);
            ++record.starts[command.id];
            return CommandResult{.id = command.id, .output = "fatto", .exitCode = 0, .patches = {}};
          },
      .pause =
          [&record](std::chrono::nanoseconds) {
            const std::lock_guard lock(record.mutex);
            ++record.pauses;
          },
  };
  const std::vector<Fault> faults = {
      {97, R"({"endpoint":"checkin","status":500,"body":"guasto"})", true},
      {89, R"({"endpoint":"checkin","status":401,"body":"{\"error\":\"wrong agent identity\"}"})", true},
      {83, R"({"endpoint":"checkin","body":"{\"commands\": ["})", true},
      {79, R"({"endpoint":"checkin","body":"{\"commands\":[{\"id\":1.5}]}"})", true},
      {211, R"({"endpoint":"result","status":503})", false},
  };
  const std::string queue = json{{"agent_id", config.agentId}, {"kind", "soak"}}.dump();

  // The loop's failure lines go nowhere: thousands of them would only fill the test's output.
  const UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  setLogDescriptor(devNull.get());
  struct LogBack {
    LogBack() = default;
    LogBack(const LogBack&) = delete;
    LogBack& operator=(const LogBack&) = delete;
    ~LogBack() { setLogDescriptor(STDERR_FILENO); }
  } const logBack;
  int failedCheckins = 0;
  int expectedFailures = 0;
  Usage before;
  const auto started = std::chrono::steady_clock::now();
  auto measuredFrom = started;
  {
    CheckinLoop loop(runConfig, hooks);
    for (int cycle = 1; cycle <= cycles; ++cycle) {
      if (cycle == warmUp) {
        loop.waitForTasks();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last task thread is gone
        before = usage();
        measuredFrom = std::chrono::steady_clock::now();
      }
      if (cycle % 10 == 0) {
        ASSERT_TRUE(server.adminPost("/api/queue", queue)) << cycle;
      }
      for (const Fault& fault : faults) {
        if (cycle % fault.every != 0) continue;
        ASSERT_TRUE(server.adminPost("/api/rules", fault.rule)) << cycle;
        // Two faults for one check-in fail it once; the second waits for the next.
        if (fault.failsCheckin) ++expectedFailures;
      }
      if (loop.cycle() == CheckinLoop::retryAfterFailure) ++failedCheckins;
    }
    // Clean check-ins until the server lists nothing: every queued command has run.
    for (int extra = 0; extra < 10; ++extra) {
      loop.waitForTasks();
      if (loop.cycle() == CheckinLoop::retryAfterFailure) ++failedCheckins;
    }
    loop.waitForTasks();
  }
  const auto finished = std::chrono::steady_clock::now();
  const Usage after = settledUsage(before.threads);

  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  std::cout << cycles << " cycles in " << duration_cast<milliseconds>(finished - started).count() << " ms ("
            << duration_cast<milliseconds>(finished - measuredFrom).count() << " ms after the first "
            << warmUp << ")\n"
            << memoryName << " " << before.residentKiB << " kB -> " << after.residentKiB
            << " kB; descriptors " << before.descriptors << " -> " << after.descriptors << "; threads "
            << before.threads << " -> " << after.threads << "\n"
            << failedCheckins << " check-ins failed; " << record.starts.size() << " commands; "
            << record.pauses << " result deliveries refused\n";

  EXPECT_EQ(failedCheckins, expectedFailures);
  // Generous: what is measured is the whole process, allocator caches included.
  EXPECT_LT(after.residentKiB - before.residentKiB, 64 * 1024);
  EXPECT_LE(after.descriptors, before.descriptors + 8);
  EXPECT_LE(after.threads, before.threads);

  const json agents = json::parse(server.client("agents").out);
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_THAT(agents[0]["pending"], ::testing::IsEmpty());
  int twice = 0;
  for (const auto& [id, times] : record.starts) {
    if (times != 1 && ++twice <= 5) ADD_FAILURE() << "command " << id << " started " << times << " times";
  }
  EXPECT_EQ(record.starts.size(), static_cast<std::size_t>(cycles / 10));

  std::map<std::int64_t, int> accepted;
  int refused = 0;
  for (const json& result : json::parse(server.client("results").out)) {
    if (result["status"] == 200) {
      ++accepted[result["id"].get<std::int64_t>()];
    } else {
      ++refused;
    }
  }
  EXPECT_EQ(refused, record.pauses);
  EXPECT_EQ(accepted.size(), record.starts.size());
  int again = 0;
  for (const auto& [id, times] : accepted) {
    if (times != 1 && ++again <= 5) ADD_FAILURE() << "result of " << id << " accepted " << times << " times";
  }
}

}  // namespace
}  // namespace zanto
