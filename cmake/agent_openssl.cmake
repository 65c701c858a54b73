# The agent's own OpenSSL: static libcrypto and libssl built for the agent
# alone, so that its program carries only what a TLS client of its own
# management server needs.
#
# It is built once per build tree, into _deps/openssl, from Debian's own
# openssl source package, which scripts/setup fetches once per machine into
# ZANTO_OPENSSL_SOURCE_DIR. It keeps TLS 1.2 and 1.3 with RSA, EC (X25519
# and the NIST curves), finite-field DH, AES-GCM and AES-CBC,
# ChaCha20-Poly1305, SHA-1 and SHA-2, and X.509 with PEM; it leaves out the
# older protocols, DTLS, loadable modules and engines, the legacy provider
# and the ciphers, digests and formats that none of that uses. Debian's
# Configure targets are not used: the upstream one for the build's machine
# is, with a section a function, the agent's 64-bit file offsets and time_t,
# and none of the sanitizers of the build around it. Its configuration file
# is the one Debian's OpenSSL reads (/usr/lib/ssl/openssl.cnf).
#
# Offers:
#   zanto_openssl_build  the build of it (cmake/agent_curl.cmake builds
#                        libcurl against it)
#   openssl_prefix       where it is installed: include/ and lib/
#   crypto_archive, ssl_archive  its libcrypto.a and libssl.a

# Points the cache variable `variable` at Debian's source of `package`,
# which scripts/setup fetches into its cache, and stops the build when
# `marker`, a file only that tree has, is missing there. The build's log
# names the version the program will carry: a static program gets no
# security update of the machine's own libraries.
function(zanto_debian_source variable package marker library)
  if(DEFINED ENV{ZANTO_CACHE_DIR})
    set(default "$ENV{ZANTO_CACHE_DIR}/${package}")
  else()
    set(default /var/cache/zanto-agent/${package})
  endif()
  set(${variable} "${default}" CACHE PATH
      "Debian's ${package} source tree that the agent's ${library} is built from (scripts/setup fetches it)")
  set(tree "$CACHE{${variable}}")
  if(NOT EXISTS "${tree}/${marker}")
    message(FATAL_ERROR "No ${package} source in ${tree}: run scripts/setup"
                        " (or set ${variable} to Debian's ${package} source tree)")
  endif()
  file(STRINGS "${tree}/debian/changelog" first LIMIT_COUNT 1)
  string(REGEX MATCH "\\(([^)]+)\\)" version "${first}")
  message(STATUS "The agent's ${library}: built from Debian's source ${CMAKE_MATCH_1}")
endfunction()
zanto_debian_source(ZANTO_OPENSSL_SOURCE_DIR openssl Configure OpenSSL)

find_program(PERL perl REQUIRED)
find_program(MAKE_PROGRAM NAMES make gmake REQUIRED)
# Ninja passes no job server down to make: the build of OpenSSL takes as
# many jobs as the machine has processors.
include(ProcessorCount)
ProcessorCount(openssl_jobs)
if(openssl_jobs EQUAL 0)
  set(openssl_jobs 1)
endif()

if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(openssl_target linux-armv4)
  else()
    message(FATAL_ERROR "No OpenSSL target for the cross build to ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
elseif(CMAKE_HOST_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(openssl_target linux-x86_64)
elseif(CMAKE_HOST_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(openssl_target linux-aarch64)
elseif(CMAKE_HOST_SYSTEM_PROCESSOR MATCHES "^arm")
  set(openssl_target linux-armv4)
else()
  message(FATAL_ERROR "No OpenSSL target for ${CMAKE_HOST_SYSTEM_PROCESSOR}")
endif()

set(openssl_prefix "${PROJECT_BINARY_DIR}/_deps/openssl")
set(crypto_archive "${openssl_prefix}/lib/libcrypto.a")
set(ssl_archive "${openssl_prefix}/lib/libssl.a")

set(openssl_options
  no-shared no-module no-dso no-engine no-legacy no-comp no-tests
  # TLS 1.2 and 1.3 over TCP; the agent speaks to its own server only.
  no-ssl3 no-tls1 no-tls1_1 no-dtls no-sctp no-srp no-ct no-ocsp
  no-cms no-ts no-dsa
  no-sm2 no-sm3 no-sm4 no-aria no-camellia no-seed no-idea no-bf no-cast
  no-des no-rc2 no-rc4 no-rc5 no-md2 no-md4 no-mdc2 no-whirlpool no-rmd160
  no-blake2 no-siphash no-cmac no-scrypt no-siv no-ocb no-ec2m
  no-deprecated)

include(ExternalProject)
ExternalProject_Add(zanto_openssl_build
  SOURCE_DIR "${ZANTO_OPENSSL_SOURCE_DIR}"
  PREFIX "${openssl_prefix}/build"
  BINARY_DIR "${openssl_prefix}/build/tree"
  INSTALL_DIR "${openssl_prefix}"
  DOWNLOAD_COMMAND ""
  UPDATE_COMMAND ""
  # Out of the source tree, which stays as scripts/setup left it.
  CONFIGURE_COMMAND
    "${PERL}" "<SOURCE_DIR>/Configure" ${openssl_target}
    --prefix=<INSTALL_DIR> --libdir=lib --openssldir=/usr/lib/ssl
    ${openssl_options}
    "CC=${CMAKE_C_COMPILER}" "AR=${CMAKE_AR}" "RANLIB=${CMAKE_RANLIB}"
    # In place of the target's own flags (-O3 -Wall): only these.
    "CFLAGS=-O2 -ffunction-sections -fdata-sections -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64"
  BUILD_COMMAND "${MAKE_PROGRAM}" -j${openssl_jobs} build_libs
  # The libraries and headers only: no programs, manuals or configuration.
  INSTALL_COMMAND "${MAKE_PROGRAM}" install_dev
  BUILD_BYPRODUCTS "${crypto_archive}" "${ssl_archive}"
  LOG_CONFIGURE ON
  LOG_BUILD ON
  LOG_INSTALL ON
  LOG_OUTPUT_ON_FAILURE ON
)
# The headers' directory must be there before the first build fills it.
file(MAKE_DIRECTORY "${openssl_prefix}/include")
