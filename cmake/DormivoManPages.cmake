# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# Man pages of the programs, made at build time from their markdown in docs/man/ (go-md2man)
# into <build>/man/, and installed gzipped into share/man/man1.

option(DORMIVO_MAN_PAGES "Build and install the man pages (needs go-md2man)" ON)
set(DORMIVO_MAN_DIR ${CMAKE_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${DORMIVO_MAN_DIR})
set(DORMIVO_MAN_PAGES_BUILT "")
if(DORMIVO_MAN_PAGES)
  find_program(GO_MD2MAN go-md2man)
  find_program(GZIP gzip)
  if(NOT GO_MD2MAN OR NOT GZIP)
    message(FATAL_ERROR "The man pages need go-md2man and gzip (./build.sh installs them); "
                        "configure with -DDORMIVO_MAN_PAGES=OFF to build without them")
  endif()
  foreach(program ${DORMIVO_PROGRAMS})
    set(source ${PROJECT_SOURCE_DIR}/docs/man/${program}.1.md)
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "${program} has no man page: docs/man/${program}.1.md")
    endif()
    set(page ${DORMIVO_MAN_DIR}/${program}.1)
    add_custom_command(OUTPUT ${page} ${page}.gz
      COMMAND ${GO_MD2MAN} -in ${source} -out ${page}
      COMMAND ${GZIP} -9 -n -c ${page} > ${page}.gz
      DEPENDS ${source}
      COMMENT "Man page ${program}(1)")
    list(APPEND DORMIVO_MAN_PAGES_BUILT ${page})
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  endforeach()
  add_custom_target(dormivo_man_pages ALL DEPENDS ${DORMIVO_MAN_PAGES_BUILT})
endif()
