# What the cross builds share (cmake/armhf-toolchain.cmake and
# cmake/arm64-toolchain.cmake set zanto_triplet, zanto_qemu and the
# processor first): Debian's cross compiler for the GNU triplet, and the
# target's libraries in the sysroot that scripts/setup unpacks from Debian's
# packages into its cache. The C library and the C++ runtime that programs
# link are the cross compiler's own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${zanto_triplet})
set(CMAKE_C_COMPILER ${zanto_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${zanto_triplet}-g++)

if(DEFINED ENV{ZANTO_CACHE_DIR})
  set(zanto_sysroot "$ENV{ZANTO_CACHE_DIR}/sysroot/${zanto_debian_arch}")
else()
  set(zanto_sysroot "/var/cache/zanto-agent/sysroot/${zanto_debian_arch}")
endif()
if(NOT EXISTS "${zanto_sysroot}/.packages")
  message(FATAL_ERROR "No ${zanto_debian_arch} libraries in ${zanto_sysroot}: run scripts/setup ${zanto_debian_arch}")
endif()

# Libraries, headers and packages come from the sysroot only, programs from
# the build machine.
set(CMAKE_FIND_ROOT_PATH "${zanto_sysroot}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${zanto_sysroot}/usr/lib/${zanto_triplet}/pkgconfig:${zanto_sysroot}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${zanto_sysroot}")
# Debian's cross compiler also searches the machine's own /usr/include: the
# sysroot's headers come first.
set(zanto_sysroot_includes "-isystem ${zanto_sysroot}/usr/include/${zanto_triplet} -isystem ${zanto_sysroot}/usr/include")
set(CMAKE_C_FLAGS_INIT "${zanto_sysroot_includes}")
set(CMAKE_CXX_FLAGS_INIT "${zanto_sysroot_includes}")
# A shared library's own needs (libcpp-httplib's libssl and brotli) are
# found there too.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,-rpath-link,${zanto_sysroot}/lib/${zanto_triplet}:${zanto_sysroot}/usr/lib/${zanto_triplet}")

# Tests run under qemu, which takes the target's shared libraries from the
# sysroot; the agent itself is static and needs none.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-${zanto_qemu}-static -L ${zanto_sysroot})
