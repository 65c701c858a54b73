# Cross build for 32-bit ARM Linux (ARMv7, hard float: Debian's armhf) with
# Debian's cross compiler, whose defaults are that architecture's ABI.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(zanto_debian_arch armhf)
set(zanto_triplet arm-linux-gnueabihf)
set(zanto_qemu arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-toolchain.cmake)
