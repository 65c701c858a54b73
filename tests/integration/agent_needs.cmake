# cmake -DPROGRAM=... -DREADELF=... -DNM=... [-DALLOWED=REGEX] -P agent_needs.cmake
#
# Without ALLOWED: fails unless PROGRAM is static (no program interpreter, no
# shared library named) and holds none of the C library's NSS lookups, which
# a static C library answers by loading the machine's NSS modules: a
# program meant to run on any Linux must come to need neither again.
# With ALLOWED: fails unless every shared library that PROGRAM names matches
# the whole of that regular expression (the sanitized builds, which are
# dynamic).
execute_process(COMMAND "${READELF}" --program-headers --dynamic "${PROGRAM}"
  OUTPUT_VARIABLE headers RESULT_VARIABLE status ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} ${PROGRAM} failed: ${error}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]*\\]" entries "${headers}")
set(libraries)
foreach(entry IN LISTS entries)
  string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" library "${entry}")
  list(APPEND libraries "${library}")
  message(STATUS "needs ${library}")
endforeach()

if(DEFINED ALLOWED)
  set(unexpected)
  foreach(library IN LISTS libraries)
    if(NOT library MATCHES "^(${ALLOWED})$")
      list(APPEND unexpected "${library}")
    endif()
  endforeach()
  if(unexpected)
    message(FATAL_ERROR "${PROGRAM} needs libraries beyond the C library: ${unexpected}")
  endif()
  return()
endif()

if(headers MATCHES "Requesting program interpreter: ([^]]*)")
  message(FATAL_ERROR "${PROGRAM} is not static: it asks for the program interpreter ${CMAKE_MATCH_1}")
endif()
if(libraries)
  message(FATAL_ERROR "${PROGRAM} is not static: it needs ${libraries}")
endif()
execute_process(COMMAND "${NM}" "${PROGRAM}"
  OUTPUT_VARIABLE symbols RESULT_VARIABLE status ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} ${PROGRAM} failed: ${error}")
endif()
set(lookups getaddrinfo getnameinfo gethostbyname gethostbyname_r gethostbyname2 gethostbyname2_r
  gethostbyaddr gethostbyaddr_r getservbyname getservbyname_r getservbyport getservbyport_r
  getprotobyname getprotobyname_r getpwnam getpwnam_r getpwuid getpwuid_r getpwent getgrnam
  getgrnam_r getgrgid getgrgid_r getgrent initgroups getgrouplist getspnam getnetgrent)
set(found)
foreach(lookup IN LISTS lookups)
  if(symbols MATCHES "\n[0-9a-f]+ [TtWw] ${lookup}\n")
    list(APPEND found "${lookup}")
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "${PROGRAM} holds the C library's NSS lookups ${found}:"
                      " a static program must resolve names through c-ares alone")
endif()
message(STATUS "${PROGRAM} is static and holds no NSS lookup")
