// The old kernels' filter: which calls it answers with ENOSYS in each release,
// and that zanto-old-kernel hands it on to the program and what that starts.
#include "support/old_kernel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "support/program_run.h"

namespace zanto {
namespace {

using testing::OldKernel;

const std::string wrapper = ZANTO_OLD_KERNEL_BINARY;

struct InChild {
  std::string refused;  // why the filter could not be installed; empty when it was
  int error = -1;       // the call's errno, 0 when it succeeded
};

// Makes the call in a child of the test, under the filter when `kernel` is
// given (the filter then goes with the child).
InChild callUnder(std::optional<OldKernel> kernel, const std::function<long()>& call) {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return {"pipe2 failed", -1};
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  const pid_t child = ::fork();
  if (child == 0) {
    if (kernel) {
      if (auto installed = testing::installOldKernelFilter(*kernel); !installed) {
        const auto& why = installed.error().message;
        (void)!::write(writeEnd.get(), why.data(), why.size());
        ::_exit(UCHAR_MAX);
      }
    }
    ::_exit(call() < 0 ? errno : 0);
  }
  writeEnd.reset();
  InChild outcome;
  std::array<char, 256> chunk{};
  for (ssize_t got = 0; (got = ::read(readEnd.get(), chunk.data(), chunk.size())) > 0;) {
    outcome.refused.append(chunk.data(), static_cast<std::size_t>(got));
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return {"no child", -1};
  if (outcome.refused.empty()) outcome.error = WEXITSTATUS(status);
  return outcome;
}

class OldKernelFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto probe = callUnder(OldKernel::linux3_10, [] { return 0L; });
    if (!probe.refused.empty()) GTEST_SKIP() << "no seccomp filter can be installed here: " << probe.refused;
  }
};

// A call, with arguments that make it fail harmlessly where the kernel has
// it, and the releases that know it.
struct Case {
  const char* name;
  std::function<long()> call;
  bool in3_10, in4_18;
};

// A call the release knows must fare as it does without the filter (this
// kernel may lack it too: finit_module without module support); any other
// gets ENOSYS.
void expectEachRelease(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const int unfiltered = callUnder(std::nullopt, c.call).error;
    for (const auto& [kernel, known] :
         {std::pair{OldKernel::linux3_10, c.in3_10}, std::pair{OldKernel::linux4_18, c.in4_18}}) {
      SCOPED_TRACE(std::string(c.name) + " under " + std::string(testing::oldKernelName(kernel)));
      const auto outcome = callUnder(kernel, c.call);
      ASSERT_EQ(outcome.refused, "");
      if (known) {
        EXPECT_EQ(outcome.error, unfiltered);
      } else {
        EXPECT_EQ(outcome.error, ENOSYS);
      }
    }
  }
}

TEST_F(OldKernelFilter, AnswersEnosysToTheCallsOfLaterReleasesOnly) {
  const std::vector<Case> cases = {
    {"getpid", [] { return ::syscall(SYS_getpid); }, true, true},
    {"kcmp (3.5)", [] { return ::syscall(SYS_kcmp, -1, -1, 0, 0, 0); }, true, true},
    {"finit_module, the last of 3.10", [] { return ::syscall(SYS_finit_module, -1, "", 0); }, true, true},
    {"sched_setattr, the first of 3.14", [] { return ::syscall(SYS_sched_setattr, 0, nullptr, 0); }, false,
     true},
    {"getrandom (3.17)", [] { return ::syscall(SYS_getrandom, nullptr, 0, 0); }, false, true},
    {"statx (4.11)", [] { return ::syscall(SYS_statx, -1, nullptr, 0, 0, nullptr); }, false, true},
    {"rseq, the last of 4.18", [] { return ::syscall(SYS_rseq, nullptr, 0, 0, 0); }, false, true},
    {"pidfd_send_signal, the first of 5.1",
     [] { return ::syscall(SYS_pidfd_send_signal, -1, 0, nullptr, 0); }, false, false},
    {"pidfd_open (5.3)", [] { return ::syscall(SYS_pidfd_open, ::getpid(), 0); }, false, false},
    {"clone3 (5.3)", [] { return ::syscall(SYS_clone3, nullptr, 0); }, false, false},
    {"close_range (5.9)", [] { return ::syscall(SYS_close_range, ~0U, ~0U, 0); }, false, false},
    {"openat2 (5.6)", [] { return ::syscall(SYS_openat2, -1, nullptr, nullptr, 0); }, false, false},
    {"faccessat2 (5.8)", [] { return ::syscall(SYS_faccessat2, -1, nullptr, 0, 0); }, false, false},
#if defined(__x86_64__)
    // The x32 ABI's getpid: no x32 call is let through.
    {"x32 getpid", [] { return ::syscall(SYS_getpid | 0x40000000); }, false, false},
#endif
  };
  expectEachRelease(cases);
}

#if defined(__x86_64__)
// A 64-bit process can still enter the kernel through the i386 ABI, whose
// numbers are its own.
long i386Call(long number, long first, long second, long third) {
  long result = number;
  asm volatile("int $0x80" : "+a"(result) : "b"(first), "c"(second), "d"(third) : "memory");
  if (result < 0 && result > -4096) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return result;
}

TEST_F(OldKernelFilter, HasTheI386CallsOfItsOwnOnX86_64) {
  if (callUnder(std::nullopt, [] { return i386Call(20, 0, 0, 0); }).error < 0) {
    GTEST_SKIP() << "this kernel takes no i386 calls";
  }
  expectEachRelease({
      {"i386 getpid", [] { return i386Call(20, 0, 0, 0); }, true, true},
      {"i386 sched_setattr, the first of 3.14", [] { return i386Call(351, 0, 0, 0); }, false, true},
      {"i386 getrandom (3.17)", [] { return i386Call(355, 0, 0, 0); }, false, true},
      {"i386 rseq, the last of 4.18", [] { return i386Call(386, 0, 0, 0); }, false, true},
      {"i386 semget (5.1)", [] { return i386Call(393, -1, -1, -1); }, false, false},
      {"i386 pidfd_send_signal (5.1)", [] { return i386Call(424, -1, 0, 0); }, false, false},
  });
}
#endif

TEST_F(OldKernelFilter, RefusesEveryNumberAboveTheReleasesLastCall) {
  for (const auto kernel : {OldKernel::linux3_10, OldKernel::linux4_18}) {
    SCOPED_TRACE(testing::oldKernelName(kernel));
    const long last = testing::lastCallOf(kernel);
    // Not last + 1: the numbers just above 4.18's on x86_64 are this test machine's own, and its
    // kernel takes them before any filter.
    for (const long number : {last + 100, 0x0f0000L, 0x900000L, static_cast<long>(INT_MAX)}) {
      EXPECT_EQ(callUnder(kernel, [number] { return ::syscall(number, -1, -1, -1); }).error, ENOSYS)
          << number;
    }
  }
}

TEST_F(OldKernelFilter, TheProgramAndWhatItStartsRunUnderIt) {
  const auto run =
      testing::runProgram({wrapper, "3.10", "--", "sh", "-c", "grep '^Seccomp:' /proc/self/status; true"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Seccomp:\t2\n");

  const auto status = testing::runProgram({wrapper, "4.18", "--", "sh", "-c", "exit 3"});
  EXPECT_EQ(status.status, 3) << status.err;
}

TEST(OldKernelProgram, SaysWhatIsWrongWithItsCommandLine) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"3.10", "sh"}, 2, "usage: zanto-old-kernel 3.10|4.18 -- PROGRAM [ARGUMENT...]\n"},
      {{"3.10", "sh", "-c", "true"}, 2, "usage: zanto-old-kernel 3.10|4.18 -- PROGRAM [ARGUMENT...]\n"},
      {{"5.4", "--", "true"}, 2, "zanto-old-kernel: no table for Linux 5.4: 3.10 or 4.18\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{wrapper};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const auto run = testing::runProgram(argv);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST_F(OldKernelFilter, AProgramThatCannotStartEndsWith127) {
  const auto run = testing::runProgram({wrapper, "3.10", "--", "/nonexistent/program"});
  EXPECT_EQ(run.status, 127);
  EXPECT_EQ(run.err, "zanto-old-kernel: /nonexistent/program: No such file or directory\n");
}

}  // namespace
}  // namespace zanto
