# cmake -DPROGRAM=... -DREADELF=... -DALLOWED=REGEX -P needed_libraries.cmake
# Fails unless every shared library that PROGRAM names in its dynamic section
# matches the whole of the ALLOWED regular expression: a program meant to run with the C
# library alone must not come to need a libcurl or a libssl again.
execute_process(COMMAND "${READELF}" --dynamic "${PROGRAM}"
  OUTPUT_VARIABLE dynamic RESULT_VARIABLE status ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} --dynamic ${PROGRAM} failed: ${error}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]*\\]" entries "${dynamic}")
if(NOT entries)
  message(FATAL_ERROR "${PROGRAM} names no shared library at all: not a dynamic program of the C library?")
endif()
set(unexpected)
foreach(entry IN LISTS entries)
  string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" library "${entry}")
  if(NOT library MATCHES "^(${ALLOWED})$")
    list(APPEND unexpected "${library}")
  endif()
  message(STATUS "needs ${library}")
endforeach()
if(unexpected)
  message(FATAL_ERROR "${PROGRAM} needs libraries beyond the C library: ${unexpected}")
endif()
