#include "support/old_kernel.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

namespace zanto::testing {
namespace {

// Where an ABI's numbers end for each release. Every ABI below gave out its
// numbers in the order the calls came, so "newer than the release" is "above
// the last number it knew"; a number below that which the release lacked was
// never given out at all, and the running kernel answers ENOSYS to it itself.
struct Abi {
  std::uint32_t auditArch;
  std::uint32_t last3_10;
  std::uint32_t last4_18;
  // Set in the number of a call of a second ABI that shares this one's
  // audit arch (x32 on x86_64): every such call is refused.
  std::uint32_t refusedBit = 0;
  // A block of calls of the architecture's own far above the common ones
  // (ARM's, from __ARM_NR_BASE), and its last one in each release.
  std::uint32_t privateBase = 0;
  std::uint32_t privateLast3_10 = 0;
  std::uint32_t privateLast4_18 = 0;
};

// x86_64 (amd64), arch/x86/entry/syscalls/syscall_64.tbl:
//   313 finit_module (3.8) is the last call of 3.10. Then 314 sched_setattr and
//   315 sched_getattr (3.14), 316 renameat2 (3.15), 317 seccomp, 318 getrandom,
//   319 memfd_create, 320 kexec_file_load (3.17), 321 bpf (3.18), 322 execveat
//   (3.19), 323 userfaultfd, 324 membarrier (4.3), 325 mlock2 (4.4), 326
//   copy_file_range (4.5), 327 preadv2, 328 pwritev2 (4.6), 329-331 the pkey
//   calls (4.9), 332 statx (4.11), 333 io_pgetevents and 334 rseq (4.18): the
//   last call of 4.18. 335 to 423 were never given out, so that every ABI's
//   new calls share one number from 424 pidfd_send_signal (5.1) on: 434
//   pidfd_open and 435 clone3 (5.3), 436 close_range (5.9), 437 openat2 (5.6),
//   439 faccessat2 (5.8)...
//   An x32 call has __X32_SYSCALL_BIT (bit 30) in its number. CentOS 7's and
//   RHEL 8's kernels are built without x32, so each such call fails there.
constexpr Abi amd64{
    .auditArch = AUDIT_ARCH_X86_64, .last3_10 = 313, .last4_18 = 334, .refusedBit = 0x40000000};

// i386, a 32-bit program on an x86_64 kernel, arch/x86/entry/syscalls/syscall_32.tbl:
//   350 finit_module (3.8) is the last call of 3.10. Then 351 sched_setattr
//   (3.14), 353 renameat2 (3.15), 355 getrandom (3.17), 358 execveat (3.19),
//   359-373 the socket calls apart from socketcall, 374 userfaultfd and 375
//   membarrier (4.3), 383 statx (4.11), 384 arch_prctl (4.12), 385
//   io_pgetevents and 386 rseq (4.18): the last call of 4.18. 387 to 392 were
//   never given out; 393-402 System V IPC and 403-423 the calls with 64-bit
//   times came with 5.1.
constexpr Abi i386{.auditArch = AUDIT_ARCH_I386, .last3_10 = 350, .last4_18 = 386};

// aarch64, include/uapi/asm-generic/unistd.h (the architecture came with 3.7):
//   273 finit_module (3.8) is the last call of 3.10. Then 274 sched_setattr
//   (3.14), 276 renameat2 (3.15), 277 seccomp, 278 getrandom (3.17), 280 bpf
//   (3.18), 281 execveat (3.19), 283 membarrier (4.3), 291 statx (4.11), 292
//   io_pgetevents and 293 rseq (4.18): the last call of 4.18. 294
//   kexec_file_load came with 5.0; 295 to 423 are not given out on a 64-bit
//   ABI, and the shared numbers from 424 are as on x86_64.
constexpr Abi aarch64{.auditArch = AUDIT_ARCH_AARCH64, .last3_10 = 273, .last4_18 = 293};

// 32-bit ARM, EABI, arch/arm/tools/syscall.tbl (also a 32-bit program on an
// aarch64 kernel):
//   379 finit_module is the last call of 3.10. Then 380 sched_setattr (3.14),
//   382 renameat2 (3.15), 383 seccomp, 384 getrandom (3.17), 386 bpf (3.18),
//   387 execveat (3.19), 389 membarrier (4.3), 397 statx (4.11), 398 rseq
//   (4.18): the last call of 4.18. On ARM 399 io_pgetevents came only with
//   4.19, 400 migrate_pages and 401 kexec_file_load with 5.1, with 403-423, the
//   calls with 64-bit times that glibc tries first for a 64-bit time_t.
//   ARM's own calls sit at __ARM_NR_BASE 0x0f0000: 1 breakpoint, 2 cacheflush,
//   3 usr26, 4 usr32 and 5 set_tls, which every program's start needs, are
//   older than 3.10; 6 get_tls came with 4.15. Numbers of the old ABI, from
//   0x900000, are refused: CentOS 7 and RHEL 8 have no 32-bit ARM kernel.
constexpr Abi arm{.auditArch = AUDIT_ARCH_ARM,
                  .last3_10 = 379,
                  .last4_18 = 398,
                  .privateBase = 0x0f0000,
                  .privateLast3_10 = 0x0f0005,
                  .privateLast4_18 = 0x0f0006};

// Every ABI is in every filter: a process can enter the kernel through another
// ABI than its own (int 0x80 on x86_64, a 32-bit program it starts).
constexpr std::array abis{amd64, i386, aarch64, arm};

// The build's own ABI, checked against its headers where they name the calls.
#if defined(__x86_64__) && !defined(__ILP32__)
constexpr const Abi& nativeAbi = amd64;
static_assert(SYS_finit_module == 313 && SYS_sched_setattr == 314);
static_assert(SYS_rseq == 334 && SYS_pidfd_send_signal == 424);
#elif defined(__i386__)
constexpr const Abi& nativeAbi = i386;
static_assert(SYS_finit_module == 350 && SYS_sched_setattr == 351);
static_assert(SYS_rseq == 386 && SYS_semget == 393);
#elif defined(__aarch64__)
constexpr const Abi& nativeAbi = aarch64;
static_assert(SYS_finit_module == 273 && SYS_sched_setattr == 274);
static_assert(SYS_rseq == 293 && SYS_kexec_file_load == 294);
#elif defined(__arm__) && defined(__ARM_EABI__)
constexpr const Abi& nativeAbi = arm;
static_assert(SYS_finit_module == 379 && SYS_sched_setattr == 380);
static_assert(SYS_rseq == 398 && SYS_io_pgetevents == 399);
static_assert(__ARM_NR_BASE == 0x0f0000 && __ARM_NR_set_tls == 0x0f0005 && __ARM_NR_get_tls == 0x0f0006);
#else
#error "no table of system calls for this architecture"
#endif

constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t refuse = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);

sock_filter statement(std::uint16_t code, std::uint32_t k) { return {code, 0, 0, k}; }

sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t ifTrue, std::uint8_t ifFalse) {
  return {code, ifTrue, ifFalse, k};
}

// One ABI's part: loads the call's number and ends in one of two returns.
// Each test jumps to a return when it holds and goes on to the next when not.
std::vector<sock_filter> abiPart(const Abi& abi, OldKernel kernel) {
  const bool older = kernel == OldKernel::linux3_10;
  struct Test {
    std::uint16_t code;
    std::uint32_t k;
    bool allows;
  };
  std::vector<Test> tests;
  if (abi.refusedBit != 0) tests.push_back({BPF_JMP | BPF_JSET | BPF_K, abi.refusedBit, false});
  if (abi.privateBase != 0) {
    tests.push_back({BPF_JMP | BPF_JGT | BPF_K, older ? abi.privateLast3_10 : abi.privateLast4_18, false});
    tests.push_back({BPF_JMP | BPF_JGE | BPF_K, abi.privateBase, true});
  }
  tests.push_back({BPF_JMP | BPF_JGT | BPF_K, older ? abi.last3_10 : abi.last4_18, false});

  std::vector<sock_filter> part;
  part.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  const std::size_t count = tests.size();
  for (std::size_t i = 0; i < count; ++i) {
    // From the instruction after test i: the rest of the tests, then "allow", then "refuse".
    const auto toAllow = static_cast<std::uint8_t>(count - i - 1);
    part.push_back(jump(tests[i].code, tests[i].k, tests[i].allows ? toAllow : toAllow + 1, 0));
  }
  part.push_back(statement(BPF_RET | BPF_K, allow));
  part.push_back(statement(BPF_RET | BPF_K, refuse));
  return part;
}

std::vector<sock_filter> program(OldKernel kernel) {
  std::vector<sock_filter> whole;
  for (const Abi& abi : abis) {
    const auto part = abiPart(abi, kernel);
    whole.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    whole.push_back(
        jump(BPF_JMP | BPF_JEQ | BPF_K, abi.auditArch, 0, static_cast<std::uint8_t>(part.size())));
    whole.insert(whole.end(), part.begin(), part.end());
  }
  // An ABI that no table knows could only be guessed at.
  whole.push_back(statement(BPF_RET | BPF_K, refuse));
  return whole;
}

}  // namespace

std::optional<OldKernel> parseOldKernel(std::string_view version) {
  if (version == "3.10") return OldKernel::linux3_10;
  if (version == "4.18") return OldKernel::linux4_18;
  return std::nullopt;
}

std::string_view oldKernelName(OldKernel kernel) { return kernel == OldKernel::linux3_10 ? "3.10" : "4.18"; }

std::uint32_t lastCallOf(OldKernel kernel) {
  return kernel == OldKernel::linux3_10 ? nativeAbi.last3_10 : nativeAbi.last4_18;
}

Status installOldKernelFilter(OldKernel kernel) {
  auto instructions = program(kernel);
  const sock_fprog filter{static_cast<unsigned short>(instructions.size()), instructions.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return systemError("prctl(PR_SET_NO_NEW_PRIVS)", errno);
  // prctl rather than seccomp(2), which came only with 3.17.
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0) {
    return systemError("prctl(PR_SET_SECCOMP)", errno);
  }
  return {};
}

}  // namespace zanto::testing
