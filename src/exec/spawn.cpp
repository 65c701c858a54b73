#include "exec/spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "exec/descriptor_limit.h"

// The C library's own name for clone(2)'s wrapper. ThreadSanitizer
// intercepts `clone` and takes every clone without CLONE_THREAD for a fork,
// marking in memory the child shares with the parent that the process has
// forked; `__clone`, which every glibc exports, is the same code unwatched.
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument,  // NOLINT
                       ...);

namespace zanto {
namespace {

// The child runs in the parent's memory, on a stack lent from the waiting
// thread's frame, with that thread's errno. So it makes system calls only,
// through syscall(2) rather than the C library's wrappers: a sanitizer's
// wrapper would record the child's calls in the parent's own bookkeeping
// (its table of signal handlers, say), and the sanitizers' instrumentation
// is kept out of this code for the same reason. Every argument to
// syscall(2) is an int, a long or a pointer, so that a 32-bit build passes
// each in one register.

// The kernel's signal set: 64 signals on every architecture the agent is built for.
constexpr int kernelSignals = 64;
constexpr unsigned long kernelSigsetBytes = kernelSignals / 8;

// A kernel sigaction holding SIG_DFL, no flags and no mask is all zero bytes,
// whatever the architecture's layout of the structure; this is larger than any.
constexpr std::array<unsigned long, 8> defaultAction{};
constexpr std::uint64_t noSignals = 0;

// prlimit64's own structure: 64-bit fields everywhere, ~0 for unlimited.
struct KernelLimit {
  std::uint64_t soft;
  std::uint64_t hard;
};

// The fallback that closes descriptors on kernels without close_range
// (before 5.9) reads /proc/self/fd through this much buffer at a time.
constexpr std::size_t directoryBuffer = 1024;
// And where /proc is not mounted, every number below the soft limit is
// closed, up to the kernel's usual ceiling of descriptors.
constexpr long closeCeiling = long{1} << 20;

// struct linux_dirent64, which the C library does not declare.
struct DirectoryEntry {
  std::uint64_t inode;
  std::int64_t offset;
  std::uint16_t length;
  unsigned char type;
  char name[1];
};

struct ChildPlan {
  const SpawnRequest* request;
  bool lowerLimit;
  KernelLimit limit;
  long openLimit;  // the process's soft limit: no descriptor is at or above it
  int error;       // written by the child when it fails
};

__attribute__((noinline, no_sanitize("address", "thread", "undefined"))) void closeListedDescriptors(
    const ChildPlan& plan) {
  const long directory = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    for (long fd = STDERR_FILENO + 1; fd < plan.openLimit; ++fd) ::syscall(SYS_close, fd);
    return;
  }
  alignas(8) std::array<char, directoryBuffer> buffer;
  for (;;) {
    const long got = ::syscall(SYS_getdents64, directory, buffer.data(), buffer.size());
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer.data() + at);
      long fd = 0;
      bool number = true;
      for (const char* c = entry->name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') number = false;
        fd = fd * 10 + (*c - '0');
      }
      // Entries are listed in the order of their numbers from where the
      // reading stands, so closing one already read disturbs nothing.
      if (number && fd > STDERR_FILENO && fd != directory) ::syscall(SYS_close, fd);
      at += entry->length;
    }
  }
  ::syscall(SYS_close, directory);
}

__attribute__((noinline, no_sanitize("address", "thread", "undefined"))) int startInChild(void* argument) {
  auto& plan = *static_cast<ChildPlan*>(argument);
  const SpawnRequest& request = *plan.request;
  // No handler can run before this: the parent blocked every signal, and
  // the child inherits that mask.
  for (int signal = 1; signal <= kernelSignals; ++signal) {
    ::syscall(SYS_rt_sigaction, signal, defaultAction.data(), nullptr, kernelSigsetBytes);
  }
  // dup3 rather than dup2, which aarch64 lacks; the copies are not close-on-exec.
  if (::syscall(SYS_dup3, request.input, STDIN_FILENO, 0) < 0 ||
      ::syscall(SYS_dup3, request.output, STDOUT_FILENO, 0) < 0 ||
      ::syscall(SYS_dup3, request.output, STDERR_FILENO, 0) < 0) {
    plan.error = errno;
    ::syscall(SYS_exit, 127);
  }
  // Descriptors that other code opened without O_CLOEXEC stay out too.
  bool closed = false;
#ifdef SYS_close_range
  closed = ::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 0) == 0;
#endif
  if (!closed) closeListedDescriptors(plan);
  if (plan.lowerLimit && ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &plan.limit, nullptr) < 0) {
    plan.error = errno;
    ::syscall(SYS_exit, 127);
  }
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &noSignals, nullptr, kernelSigsetBytes);
  ::syscall(SYS_execve, request.file, request.argv, request.envp);
  plan.error = errno;
  ::syscall(SYS_exit, 127);
  return 127;
}

std::uint64_t kernelValue(rlim_t value) { return value == RLIM_INFINITY ? ~std::uint64_t{0} : value; }

// The child needs little: a few calls deep, one directory buffer.
constexpr std::size_t childStackBytes = std::size_t{16} * 1024;

}  // namespace

Spawned spawnProgram(const SpawnRequest& request) {
  ChildPlan plan{&request, false, {}, 0, 0};
  if (const auto limit = childDescriptorLimit()) {
    plan.lowerLimit = true;
    plan.limit = {kernelValue(limit->rlim_cur), kernelValue(limit->rlim_max)};
  }
  rlimit now{};
  plan.openLimit = ::getrlimit(RLIMIT_NOFILE, &now) == 0 && now.rlim_cur < closeCeiling
                       ? static_cast<long>(now.rlim_cur)
                       : closeCeiling;

  // Every bit set, not sigfillset, which leaves out the two signals the C
  // library's threads use internally.
  sigset_t all;
  std::memset(&all, 0xff, sizeof all);
  sigset_t previous;
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  alignas(16) std::array<unsigned char, childStackBytes> stack;
  const pid_t pid =
      ::__clone(startInChild, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int cloneError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  if (pid < 0) return {-1, cloneError};
  if (plan.error != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {-1, plan.error};
  }
  return {pid, 0};
}

}  // namespace zanto
