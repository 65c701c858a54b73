// An older Linux's system calls on a newer one: a seccomp filter that answers
// ENOSYS, as such a kernel does, to every call that came after a release the
// agent must still run on (3.10 for CentOS 7, 4.18 for RHEL 8), and lets every
// other call through. Installed on a process, it holds for everything that
// process starts, so the agent's fallbacks, and those of the C library,
// OpenSSL and libcurl inside it, run here as they would on such a machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace zanto::testing {

enum class OldKernel { linux3_10, linux4_18 };

// "3.10" or "4.18"; nothing for any other text.
std::optional<OldKernel> parseOldKernel(std::string_view version);
std::string_view oldKernelName(OldKernel kernel);

// The highest call number of the build's own ABI that `kernel` knows; every
// higher one is answered with ENOSYS.
std::uint32_t lastCallOf(OldKernel kernel);

// Sets no_new_privs and installs the filter on the calling thread, which
// passes it on to every thread and process it starts from then on. Fails
// where the kernel takes no filter, and under qemu-user, which refuses
// every filter since it would apply to the emulator's own calls.
Status installOldKernelFilter(OldKernel kernel);

}  // namespace zanto::testing
