# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# Copies the public headers (HEADERS, paths under SOURCE_DIR) into OUTPUT_DIR side by side,
# rewriting each include of another public header to the installed name beside it. An include
# of any other header of the tree stops the build: the SDK would not compile without the tree.
#
#   cmake -DSOURCE_DIR=... -DOUTPUT_DIR=... -DHEADERS=a/A.h,b/B.h -P StageSdkHeaders.cmake

cmake_minimum_required(VERSION 3.25)
string(REPLACE "," ";" HEADERS "${HEADERS}")
file(MAKE_DIRECTORY ${OUTPUT_DIR})
foreach(header ${HEADERS})
  file(READ ${SOURCE_DIR}/${header} text)
  string(REGEX MATCHALL "#include \"[^\"]+\"" includes "${text}")
  list(REMOVE_DUPLICATES includes)
  foreach(line ${includes})
    string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" included "${line}")
    if(NOT included IN_LIST HEADERS)
      message(FATAL_ERROR "${header} is a public header but includes ${included}, which is not one "
                          "(cmake/DormivoInstall.cmake lists the public headers)")
    endif()
    get_filename_component(name ${included} NAME)
    string(REPLACE "${line}" "#include \"${name}\"" text "${text}")
  endforeach()
  get_filename_component(name ${header} NAME)
  # Written only when it changed, so that a rebuild does not touch the consumers.
  set(old "")
  if(EXISTS ${OUTPUT_DIR}/${name})
    file(READ ${OUTPUT_DIR}/${name} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${OUTPUT_DIR}/${name} "${text}")
  endif()
endforeach()
