# The agent's own OpenSSL, c-ares and libcurl, so that zanto-agent is one
# static program that needs nothing of the machine it runs on.
#
# Each comes from Debian's own source package (openssl, c-ares, curl), which
# scripts/setup fetches once per machine into its cache. They are built once
# per machine for each target and set of flags, not once per build tree:
# into ZANTO_DEPS_DIR/<target>-<key>, where the key is a digest of the
# compiler, the flags, the source versions and this file, so every preset of
# one target shares one build, and a change to any of those makes a new one.
# The first configure of a build tree that finds none builds it (a minute or
# two), under a lock, so that builds configured at the same time wait for
# one another instead of building it twice; a failed build stops the
# configure with the end of its log and is never taken for a finished one.
#
# They are built without the sanitizers of the build around them, as
# Debian's shared libraries are, with a section a function so that the
# agent's link drops what it never calls, and with the agent's 64-bit file
# offsets and time_t:
# - OpenSSL: only what a TLS 1.2/1.3 client of the agent's server needs (the
#   options below). Its configuration file is the one Debian's reads
#   (/usr/lib/ssl/openssl.cnf). Where the kernel has no getrandom (before
#   3.17), it seeds from /dev/urandom at once: its wait for /dev/random to
#   become readable first gives up on any kernel from 4.8 on, which is what
#   a newer kernel that refuses getrandom to the process looks like.
# - c-ares: libcurl's resolver. It reads /etc/hosts and /etc/resolv.conf
#   itself, so the static program never asks the C library's NSS, whose
#   modules a static C library cannot load safely.
# - libcurl: HTTP and HTTPS (through HTTP proxies and CONNECT too), OpenSSL,
#   HTTP/2 by ALPN over nghttp2, gzip over zlib, c-ares; nothing else.
#
# Offers:
#   zanto_openssl  the agent's static OpenSSL (libssl and libcrypto)
#   zanto_zlib     the static zlib
#   zanto_curl     the agent's libcurl, with the libraries it needs
#
# A program that links these and also loads the shared OpenSSL or zlib (the
# stand-in server's tests, through libcpp-httplib) keeps the two copies
# apart: the static copy's symbols are hidden in the program, so the dynamic
# linker never binds the shared library's calls to it, and each copy only
# ever sees its own objects.

if(DEFINED ENV{ZANTO_CACHE_DIR})
  set(zanto_cache "$ENV{ZANTO_CACHE_DIR}")
else()
  set(zanto_cache /var/cache/zanto-agent)
endif()
set(ZANTO_DEPS_DIR "${zanto_cache}/deps" CACHE PATH
    "Where the agent's OpenSSL, c-ares and libcurl are built, once for each target and set of flags")

# Points the cache variable `variable` at Debian's source of `package`,
# which scripts/setup fetches into its cache, stops the build when `marker`,
# a file only that tree has, is missing there, and sets `version_variable`
# to the Debian version. The build's log names it: a static program gets no
# security update of the machine's own libraries.
function(zanto_debian_source variable version_variable package marker library)
  set(${variable} "${zanto_cache}/${package}" CACHE PATH
      "Debian's ${package} source tree that the agent's ${library} is built from (scripts/setup fetches it)")
  set(tree "$CACHE{${variable}}")
  if(NOT EXISTS "${tree}/${marker}")
    message(FATAL_ERROR "No ${package} source in ${tree}: run scripts/setup"
                        " (or set ${variable} to Debian's ${package} source tree)")
  endif()
  file(STRINGS "${tree}/debian/changelog" first LIMIT_COUNT 1)
  string(REGEX MATCH "\\(([^)]+)\\)" version "${first}")
  message(STATUS "The agent's ${library}: built from Debian's source ${CMAKE_MATCH_1}")
  set(${version_variable} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
zanto_debian_source(ZANTO_OPENSSL_SOURCE_DIR openssl_version openssl Configure OpenSSL)
zanto_debian_source(ZANTO_CARES_SOURCE_DIR cares_version c-ares include/ares.h c-ares)
zanto_debian_source(ZANTO_CURL_SOURCE_DIR curl_version curl CMakeLists.txt libcurl)

# Debian's -dev packages ship the static libraries beside the shared ones.
function(zanto_static_library variable name package)
  find_library(${variable} NAMES lib${name}.a NO_CACHE)
  if(NOT ${variable})
    message(FATAL_ERROR "No static lib${name}.a: install ${package} (scripts/setup)")
  endif()
  set(${variable} "${${variable}}" PARENT_SCOPE)
endfunction()
zanto_static_library(nghttp2_archive nghttp2 libnghttp2-dev)
zanto_static_library(zlib_archive z zlib1g-dev)
find_path(nghttp2_include nghttp2/nghttp2.h NO_CACHE REQUIRED)
find_path(zlib_include zlib.h NO_CACHE REQUIRED)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64)$")
  set(openssl_target linux-x86_64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(openssl_target linux-aarch64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(openssl_target linux-armv4)
else()
  message(FATAL_ERROR "No OpenSSL target for ${CMAKE_SYSTEM_PROCESSOR}")
endif()

set(deps_flags "-O2 -ffunction-sections -fdata-sections -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(openssl_options
  no-shared no-module no-dso no-engine no-legacy no-comp no-tests
  # TLS 1.2 and 1.3 over TCP; the agent speaks to its own server only.
  no-ssl3 no-tls1 no-tls1_1 no-dtls no-sctp no-srp no-ct no-ocsp
  no-cms no-ts no-dsa
  no-sm2 no-sm3 no-sm4 no-aria no-camellia no-seed no-idea no-bf no-cast
  no-des no-rc2 no-rc4 no-rc5 no-md2 no-md4 no-mdc2 no-whirlpool no-rmd160
  no-blake2 no-siphash no-cmac no-scrypt no-siv no-ocb no-ec2m
  no-deprecated
  # Reachable from the tables of a TLS library, never used by a client of
  # one server: multi-buffer hashing for TLS 1.2 CBC records (60 KB of code),
  # certificate resource extensions, CMP, SRTP, NPN, asynchronous jobs,
  # protocol tracing, a console to type passwords at, and source file names
  # in error records. 145 KB of code and 22 KB of tables less, all of which
  # the kernel would map with the code around it.
  no-multiblock no-rfc3779 no-cmp no-srtp no-nextprotoneg no-async no-ssl-trace
  no-ui-console no-filenames)
set(curl_options
  -DBUILD_SHARED_LIBS:BOOL=OFF
  -DBUILD_CURL_EXE:BOOL=OFF
  -DBUILD_TESTING:BOOL=OFF
  -DENABLE_MANUAL:BOOL=OFF
  -DPICKY_COMPILER:BOOL=OFF
  # HTTP and HTTPS, through proxies too; nothing else.
  -DHTTP_ONLY:BOOL=ON
  -DCURL_DISABLE_COOKIES:BOOL=ON
  -DCURL_DISABLE_ALTSVC:BOOL=ON
  -DCURL_DISABLE_HSTS:BOOL=ON
  -DCURL_DISABLE_DOH:BOOL=ON
  -DCURL_DISABLE_MIME:BOOL=ON
  -DCURL_DISABLE_NETRC:BOOL=ON
  -DCURL_DISABLE_NTLM:BOOL=ON
  -DCURL_DISABLE_GETOPTIONS:BOOL=ON
  -DCURL_DISABLE_LIBCURL_OPTION:BOOL=ON
  -DCURL_DISABLE_PROGRESS_METER:BOOL=ON
  -DCURL_DISABLE_LDAP:BOOL=ON
  -DCURL_DISABLE_LDAPS:BOOL=ON
  -DENABLE_UNIX_SOCKETS:BOOL=OFF
  -DUSE_LIBIDN2:BOOL=OFF
  -DCURL_USE_LIBPSL:BOOL=OFF
  -DCURL_USE_LIBSSH2:BOOL=OFF
  -DCURL_USE_LIBSSH:BOOL=OFF
  -DCURL_USE_GSSAPI:BOOL=OFF
  -DCURL_BROTLI:BOOL=OFF
  -DCURL_ZSTD:BOOL=OFF
  -DUSE_NGTCP2:BOOL=OFF
  -DUSE_QUICHE:BOOL=OFF
  # Names through c-ares, never a thread of getaddrinfo.
  -DENABLE_ARES:BOOL=ON
  -DENABLE_THREADED_RESOLVER:BOOL=OFF
  # The agent hands every connection its own store of trusted roots
  # (src/server/trusted_roots.h); libcurl looks nowhere itself.
  -DCURL_CA_BUNDLE:STRING=none
  -DCURL_CA_PATH:STRING=none
  -DCURL_CA_FALLBACK:BOOL=OFF
  -DCURL_USE_OPENSSL:BOOL=ON
  -DOPENSSL_USE_STATIC_LIBS:BOOL=ON
  -DUSE_NGHTTP2:BOOL=ON
  -DCURL_ZLIB:STRING=ON)

# One build for each target, compiler, set of flags and set of sources.
set(toolchain_digest "")
if(CMAKE_TOOLCHAIN_FILE)
  file(SHA256 "${CMAKE_TOOLCHAIN_FILE}" toolchain_digest)
endif()
file(SHA256 "${CMAKE_CURRENT_LIST_FILE}" recipe_digest)
string(SHA256 deps_key
  "${CMAKE_C_COMPILER};${CMAKE_C_COMPILER_VERSION};${deps_flags};${toolchain_digest};${recipe_digest};\
${openssl_version};${cares_version};${curl_version};${nghttp2_archive};${zlib_archive}")
string(SUBSTRING "${deps_key}" 0 16 deps_key)
set(deps_prefix "${ZANTO_DEPS_DIR}/${openssl_target}-${deps_key}")

# Runs one step of the build, its output kept in `log`; stops the configure
# with the log's end when it fails.
function(zanto_deps_step log)
  execute_process(COMMAND ${ARGN} OUTPUT_FILE "${log}" ERROR_FILE "${log}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(STRINGS "${log}" lines)
    list(LENGTH lines count)
    math(EXPR from "${count} - 30")
    if(from LESS 0)
      set(from 0)
    endif()
    list(SUBLIST lines ${from} -1 tail)
    list(JOIN tail "\n" tail)
    message(FATAL_ERROR "The agent's libraries: a step failed (${log}):\n${tail}")
  endif()
endfunction()

function(zanto_build_deps prefix)
  include(ProcessorCount)
  ProcessorCount(jobs)
  if(jobs EQUAL 0)
    set(jobs 1)
  endif()
  set(work "${prefix}.partial")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}/openssl" "${work}/c-ares" "${work}/curl")
  set(install "${work}/install")
  set(toolchain)
  if(CMAKE_TOOLCHAIN_FILE)
    set(toolchain "-DCMAKE_TOOLCHAIN_FILE:FILEPATH=${CMAKE_TOOLCHAIN_FILE}")
  endif()
  set(cmake_common
    ${toolchain} -G Ninja
    -DCMAKE_C_COMPILER:FILEPATH=${CMAKE_C_COMPILER}
    -DCMAKE_INSTALL_PREFIX:PATH=${install}
    -DCMAKE_INSTALL_LIBDIR:STRING=lib
    -DCMAKE_BUILD_TYPE:STRING=Release
    "-DCMAKE_C_FLAGS:STRING=${deps_flags}"
    "-DCMAKE_C_FLAGS_RELEASE:STRING=-DNDEBUG")

  message(STATUS "The agent's libraries: building OpenSSL, c-ares and libcurl in ${prefix}")
  find_program(PERL perl REQUIRED)
  find_program(MAKE_PROGRAM NAMES make gmake REQUIRED)
  # Out of the source tree, which stays as scripts/setup left it. In place
  # of the target's own flags (-O3 -Wall): only these.
  zanto_deps_step("${work}/openssl.log" ${CMAKE_COMMAND} -E chdir "${work}/openssl"
    "${PERL}" "${ZANTO_OPENSSL_SOURCE_DIR}/Configure" ${openssl_target}
    --prefix=${install} --libdir=lib --openssldir=/usr/lib/ssl ${openssl_options}
    "CC=${CMAKE_C_COMPILER}" "AR=${CMAKE_AR}" "RANLIB=${CMAKE_RANLIB}"
    "CFLAGS=${deps_flags} -DOPENSSL_RAND_SEED_DEVRANDOM_SHM_ID=-1")
  zanto_deps_step("${work}/openssl.log" ${MAKE_PROGRAM} -C "${work}/openssl" -j${jobs} build_libs)
  # The libraries and headers only: no programs, manuals or configuration.
  zanto_deps_step("${work}/openssl.log" ${MAKE_PROGRAM} -C "${work}/openssl" install_dev)

  zanto_deps_step("${work}/c-ares.log" ${CMAKE_COMMAND} -S "${ZANTO_CARES_SOURCE_DIR}" -B "${work}/c-ares"
    ${cmake_common}
    -DCARES_STATIC:BOOL=ON -DCARES_SHARED:BOOL=OFF -DCARES_STATIC_PIC:BOOL=ON
    -DCARES_BUILD_TOOLS:BOOL=OFF -DCARES_BUILD_TESTS:BOOL=OFF)
  zanto_deps_step("${work}/c-ares.log" ${CMAKE_COMMAND} --build "${work}/c-ares" --target install)

  zanto_deps_step("${work}/curl.log" ${CMAKE_COMMAND} -S "${ZANTO_CURL_SOURCE_DIR}" -B "${work}/curl"
    ${cmake_common} ${curl_options}
    # Named one by one: a cross build's search would look in the target's
    # system directories only.
    -DOPENSSL_ROOT_DIR:PATH=${install}
    -DOPENSSL_INCLUDE_DIR:PATH=${install}/include
    -DOPENSSL_CRYPTO_LIBRARY:FILEPATH=${install}/lib/libcrypto.a
    -DOPENSSL_SSL_LIBRARY:FILEPATH=${install}/lib/libssl.a
    -DCARES_INCLUDE_DIR:PATH=${install}/include
    -DCARES_LIBRARY:FILEPATH=${install}/lib/libcares.a
    -DNGHTTP2_INCLUDE_DIR:PATH=${nghttp2_include}
    -DNGHTTP2_LIBRARY:FILEPATH=${nghttp2_archive}
    -DZLIB_INCLUDE_DIR:PATH=${zlib_include}
    -DZLIB_LIBRARY:FILEPATH=${zlib_archive})
  zanto_deps_step("${work}/curl.log" ${CMAKE_COMMAND} --build "${work}/curl" --target install)

  # Only what the agent links: the headers and the archives.
  file(MAKE_DIRECTORY "${work}/done")
  file(RENAME "${install}/include" "${work}/done/include")
  file(MAKE_DIRECTORY "${work}/done/lib")
  foreach(archive libssl.a libcrypto.a libcares.a libcurl.a)
    file(RENAME "${install}/lib/${archive}" "${work}/done/lib/${archive}")
  endforeach()
  file(RENAME "${work}/done" "${prefix}")
  file(REMOVE_RECURSE "${work}")
endfunction()

if(NOT EXISTS "${deps_prefix}/lib/libcurl.a")
  file(MAKE_DIRECTORY "${ZANTO_DEPS_DIR}")
  file(LOCK "${deps_prefix}.lock" GUARD FILE TIMEOUT 3600)
  if(NOT EXISTS "${deps_prefix}/lib/libcurl.a")
    zanto_build_deps("${deps_prefix}")
  endif()
  file(LOCK "${deps_prefix}.lock" RELEASE)
endif()
message(STATUS "The agent's libraries: ${deps_prefix}")

# In a program, the symbols of these archives are hidden.
set(hide_archives "LINKER:--exclude-libs,libcurl.a:libcares.a:libssl.a:libcrypto.a:libnghttp2.a:libz.a")

# Imported archives, each naming what it needs, so that every link line puts
# them in an order that resolves.
function(zanto_imported_archive name archive)
  add_library(${name} STATIC IMPORTED)
  # No IMPORTED_LINK_INTERFACE_LANGUAGES C: that would add the C compiler's
  # implicit libraries, sanitizer runtimes among them, to the C++ links.
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${archive}")
  target_link_libraries(${name} INTERFACE ${ARGN})
  target_link_options(${name} INTERFACE "${hide_archives}")
endfunction()
zanto_imported_archive(zanto_zlib "${zlib_archive}")
zanto_imported_archive(zanto_crypto "${deps_prefix}/lib/libcrypto.a" Threads::Threads)
zanto_imported_archive(zanto_openssl "${deps_prefix}/lib/libssl.a" zanto_crypto)
# Its own headers, ahead of the system's: they say what this build left out.
target_include_directories(zanto_crypto SYSTEM INTERFACE "${deps_prefix}/include")
zanto_imported_archive(zanto_nghttp2 "${nghttp2_archive}")
zanto_imported_archive(zanto_cares "${deps_prefix}/lib/libcares.a")
zanto_imported_archive(zanto_curl "${deps_prefix}/lib/libcurl.a" zanto_cares zanto_nghttp2 zanto_openssl zanto_zlib)
target_compile_definitions(zanto_curl INTERFACE CURL_STATICLIB)
