# The agent's own libcurl, so that zanto-agent needs nothing but the C library
# on the machines it runs on (a Debian minbase has no libcurl).
#
# It is built once per build tree, into _deps/curl, from Debian's own curl
# source package, which scripts/setup fetches once per machine into
# ZANTO_CURL_SOURCE_DIR. It speaks HTTP and HTTPS only (through HTTP proxies
# and CONNECT too), with OpenSSL, HTTP/2 by ALPN over nghttp2 and gzip over
# zlib; every other protocol and feature is left out. It is linked statically
# with the agent's own OpenSSL (cmake/agent_openssl.cmake) and Debian's
# static nghttp2 and zlib, and built without the sanitizers of the build
# around it, as those libraries are.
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

include(${CMAKE_CURRENT_LIST_DIR}/agent_openssl.cmake)

zanto_debian_source(ZANTO_CURL_SOURCE_DIR curl CMakeLists.txt libcurl)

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

# In a program, the symbols of these archives are hidden.
set(hide_archives "LINKER:--exclude-libs,libcurl.a:libssl.a:libcrypto.a:libnghttp2.a:libz.a")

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
zanto_imported_archive(zanto_crypto "${crypto_archive}" Threads::Threads ${CMAKE_DL_LIBS})
zanto_imported_archive(zanto_openssl "${ssl_archive}" zanto_crypto)
# Its own headers, ahead of the system's: they say what this build left out.
target_include_directories(zanto_crypto SYSTEM INTERFACE "${openssl_prefix}/include")
add_dependencies(zanto_crypto zanto_openssl_build)
zanto_imported_archive(zanto_nghttp2 "${nghttp2_archive}")

include(ExternalProject)
set(curl_prefix "${PROJECT_BINARY_DIR}/_deps/curl")
set(curl_archive "${curl_prefix}/lib/libcurl.a")

set(curl_toolchain)
if(CMAKE_TOOLCHAIN_FILE)
  set(curl_toolchain "-DCMAKE_TOOLCHAIN_FILE:FILEPATH=${CMAKE_TOOLCHAIN_FILE}")
endif()
ExternalProject_Add(zanto_curl_build
  SOURCE_DIR "${ZANTO_CURL_SOURCE_DIR}"
  PREFIX "${curl_prefix}/build"
  INSTALL_DIR "${curl_prefix}"
  DOWNLOAD_COMMAND ""
  UPDATE_COMMAND ""
  CMAKE_ARGS
    ${curl_toolchain}
    -G Ninja
    -DCMAKE_C_COMPILER:FILEPATH=${CMAKE_C_COMPILER}
    -DCMAKE_INSTALL_PREFIX:PATH=<INSTALL_DIR>
    -DCMAKE_INSTALL_LIBDIR:STRING=lib
    -DCMAKE_BUILD_TYPE:STRING=Release
    # Only the flags given here: no sanitizer of the build around it. The
    # same 64-bit file offsets and time_t as the agent, and a section a
    # function so that the agent's link drops what it never calls.
    "-DCMAKE_C_FLAGS:STRING=-ffunction-sections -fdata-sections -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64"
    "-DCMAKE_C_FLAGS_RELEASE:STRING=-O2 -DNDEBUG"
    -DBUILD_SHARED_LIBS:BOOL=OFF
    -DBUILD_CURL_EXE:BOOL=OFF
    -DBUILD_TESTING:BOOL=OFF
    -DENABLE_MANUAL:BOOL=OFF
    -DCURL_ENABLE_EXPORT_TARGET:BOOL=ON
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
    -DENABLE_ARES:BOOL=OFF
    -DENABLE_THREADED_RESOLVER:BOOL=ON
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
    # Debian's trust store, where Debian's own libcurl looks for it.
    -DCURL_CA_BUNDLE:STRING=/etc/ssl/certs/ca-certificates.crt
    -DCURL_CA_PATH:STRING=/etc/ssl/certs
    -DCURL_CA_FALLBACK:BOOL=OFF
    -DCURL_USE_OPENSSL:BOOL=ON
    -DOPENSSL_USE_STATIC_LIBS:BOOL=ON
    # Named one by one: a cross build's search would look in the target's
    # system directories only.
    -DOPENSSL_ROOT_DIR:PATH=${openssl_prefix}
    -DOPENSSL_INCLUDE_DIR:PATH=${openssl_prefix}/include
    -DOPENSSL_CRYPTO_LIBRARY:FILEPATH=${crypto_archive}
    -DOPENSSL_SSL_LIBRARY:FILEPATH=${ssl_archive}
    -DUSE_NGHTTP2:BOOL=ON
    -DNGHTTP2_LIBRARY:FILEPATH=${nghttp2_archive}
    -DCURL_ZLIB:STRING=ON
    -DZLIB_LIBRARY:FILEPATH=${zlib_archive}
  DEPENDS zanto_openssl_build
  BUILD_BYPRODUCTS "${curl_archive}"
  LOG_CONFIGURE ON
  LOG_BUILD ON
  LOG_INSTALL ON
  LOG_OUTPUT_ON_FAILURE ON
)

# The headers' directory must be there before the first build fills it.
file(MAKE_DIRECTORY "${curl_prefix}/include")
zanto_imported_archive(zanto_curl "${curl_archive}" zanto_nghttp2 zanto_openssl zanto_zlib)
target_include_directories(zanto_curl SYSTEM INTERFACE "${curl_prefix}/include")
target_compile_definitions(zanto_curl INTERFACE CURL_STATICLIB)
add_dependencies(zanto_curl zanto_curl_build)
