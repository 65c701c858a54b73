// zanto-old-kernel VERSION -- PROGRAM [ARGUMENT...]
//
// Runs PROGRAM as if on Linux VERSION (3.10 or 4.18): every system call that
// came later fails with ENOSYS, in PROGRAM and in everything it starts
// (support/old_kernel.h). PROGRAM is looked up on PATH when it has no "/".
// Ends with 2 on a wrong command line, 77 (ctest's SKIP_RETURN_CODE) where no
// filter can be installed, as under qemu-user, and 127 when PROGRAM cannot be
// started; otherwise PROGRAM's own status is the status.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>

#include "support/old_kernel.h"

namespace {

constexpr int usageStatus = 2;
constexpr int skipStatus = 77;
constexpr int notStartedStatus = 127;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::string_view(argv[2]) != "--") {
    (void)std::fputs("usage: zanto-old-kernel 3.10|4.18 -- PROGRAM [ARGUMENT...]\n", stderr);
    return usageStatus;
  }
  const auto kernel = zanto::testing::parseOldKernel(argv[1]);
  if (!kernel) {
    (void)std::fprintf(stderr, "zanto-old-kernel: no table for Linux %s: 3.10 or 4.18\n", argv[1]);
    return usageStatus;
  }
  if (auto installed = zanto::testing::installOldKernelFilter(*kernel); !installed) {
    (void)std::fprintf(stderr,
                       "zanto-old-kernel: skipped, the kernel takes no seccomp filter here (%s); "
                       "qemu-user refuses every one\n",
                       installed.error().message.c_str());
    return skipStatus;
  }
  ::execvp(argv[3], argv + 3);
  const std::string why = std::generic_category().message(errno);
  (void)std::fprintf(stderr, "zanto-old-kernel: %s: %s\n", argv[3], why.c_str());
  return notStartedStatus;
}
