# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# Checks a shared object's SONAME and its export list: the defined dynamic symbols, each as
# "VERSION name" (C++ names demangled, without parameter list), must be exactly the lines of
# EXPECTED, so that nothing leaks into the library's interface and nothing drops out of it.
#
#   cmake -DLIBRARY=... -DSONAME=... -DEXPECTED=... -DREADELF=... -DNM=... -P ExportList.cmake

cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${READELF} -d -W ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
if(NOT dynamic MATCHES "Library soname: \\[([^]]*)\\]")
  message(FATAL_ERROR "${LIBRARY} has no SONAME (want ${SONAME})")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL SONAME)
  message(FATAL_ERROR "${LIBRARY} has SONAME ${CMAKE_MATCH_1}, want ${SONAME}")
endif()

execute_process(COMMAND ${NM} -D --defined-only -C --with-symbol-versions ${LIBRARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" symbols "${symbols}")
set(actual "")
foreach(line ${symbols})
  if(NOT line MATCHES "^[0-9a-f]+ ([A-Za-z]) (.*)$")
    continue()
  endif()
  if(CMAKE_MATCH_1 STREQUAL "A")
    continue()  # a version node's own name
  endif()
  set(name "${CMAKE_MATCH_2}")
  set(version "(unversioned)")
  if(name MATCHES "^(.*[^@])@@?([A-Za-z0-9_.]+)$")
    set(name "${CMAKE_MATCH_1}")
    set(version "${CMAKE_MATCH_2}")
  endif()
  string(REGEX REPLACE "\\[abi:[a-z0-9]+\\]" "" name "${name}")
  string(REGEX REPLACE "\\(.*$" "" name "${name}")
  list(APPEND actual "${version} ${name}")
endforeach()
list(REMOVE_DUPLICATES actual)
list(SORT actual)

file(STRINGS ${EXPECTED} expected REGEX "^[^#]")
list(SORT expected)

set(unexpected ${actual})
list(REMOVE_ITEM unexpected ${expected})
set(missing ${expected})
list(REMOVE_ITEM missing ${actual})
if(unexpected OR missing)
  list(JOIN unexpected "\n  " unexpected)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "${LIBRARY}: the export list differs from ${EXPECTED}\n"
                      "exported but not listed:\n  ${unexpected}\nlisted but not exported:\n  ${missing}\n"
                      "(the library's .map file says what is exported)")
endif()
list(LENGTH actual count)
message(STATUS "${SONAME}: ${count} names, as listed")
