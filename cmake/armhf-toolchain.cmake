# Cross build for 32-bit ARM Linux (ARMv7, hard float: Debian's armhf) with
# Debian's cross compiler, against the armhf libraries that multiarch installs
# beside the machine's own (/usr/lib/arm-linux-gnueabihf). The compiler's
# defaults are that architecture's ABI, the one those libraries are built for.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Headers and libraries come from the armhf directories only, programs from
# the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
