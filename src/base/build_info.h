// What this build is: the agent's version and the short lower-case names of
// the operating system and processor architecture it was compiled for.
#pragma once

#include <string_view>

namespace zanto {

inline constexpr std::string_view agentVersion = "0.1.0";

inline constexpr std::string_view buildOs = "linux";

inline constexpr std::string_view buildArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__arm__)
    "arm";
#elif defined(__i386__)
    "386";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    "ppc64le";
#elif defined(__s390x__)
    "s390x";
#elif defined(__mips__)
    "mips";
#else
    "unknown";
#endif

}  // namespace zanto
