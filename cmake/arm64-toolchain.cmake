# Cross build for 64-bit ARM Linux (ARMv8-A: Debian's arm64) with Debian's
# cross compiler.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(zanto_debian_arch arm64)
set(zanto_triplet aarch64-linux-gnu)
set(zanto_qemu aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-toolchain.cmake)
