# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# Sources are listed by name, everywhere. A configure stops when a listed file is missing, or
# when a folder holds a source that no list names (a new file would otherwise be left out in
# silence: a test that never runs, a function that never links).
#
#   dormivo_listed_sources(VAR FOLDER name.cpp sub/other.cpp ...)
#     VAR: the absolute paths; FOLDER: the folder the names are in (its *.cpp, and those of the
#     subfolders named, must all be listed)
function(dormivo_listed_sources var folder)
  set(paths "")
  set(subfolders "")
  foreach(name ${ARGN})
    if(NOT EXISTS ${folder}/${name})
      message(FATAL_ERROR "${folder}/${name} is listed but missing")
    endif()
    list(APPEND paths ${folder}/${name})
    get_filename_component(sub ${name} DIRECTORY)
    list(APPEND subfolders "${sub}")
  endforeach()
  list(REMOVE_DUPLICATES subfolders)
  foreach(sub ${subfolders} "")
    file(GLOB present CONFIGURE_DEPENDS ${folder}/${sub}/*.cpp)
    foreach(file ${present})
      file(TO_CMAKE_PATH "${file}" file)
      string(REPLACE "//" "/" file "${file}")
      if(NOT file IN_LIST paths)
        message(FATAL_ERROR "${file} is in no source list: name it in the list of ${folder} (its CMakeLists.txt, or Sources.cmake for a test area)")
      endif()
    endforeach()
  endforeach()
  set(${var} ${paths} PARENT_SCOPE)
endfunction()
