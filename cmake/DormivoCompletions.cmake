# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# The programs' bash completions (tools/completions/), installed where bash-completion.pc
# says, under this install's prefix; they are loaded by the program's name when it is first
# completed.

find_package(PkgConfig REQUIRED)
pkg_check_modules(BASH_COMPLETION bash-completion)
if(NOT BASH_COMPLETION_FOUND)
  message(FATAL_ERROR "The bash completions need bash-completion.pc (Debian: bash-completion; "
                      "./build.sh installs it)")
endif()
# completionsdir is ${datadir}/bash-completion/completions: taken with this install's prefix.
pkg_get_variable(DORMIVO_BASH_COMPLETION_ABSOLUTE bash-completion completionsdir)
pkg_get_variable(DORMIVO_BASH_COMPLETION_PREFIX bash-completion prefix)
string(REGEX REPLACE "^${DORMIVO_BASH_COMPLETION_PREFIX}/" "" DORMIVO_BASH_COMPLETION_DIR
       "${DORMIVO_BASH_COMPLETION_ABSOLUTE}")
if(IS_ABSOLUTE "${DORMIVO_BASH_COMPLETION_DIR}")
  message(FATAL_ERROR "bash-completion.pc names completionsdir ${DORMIVO_BASH_COMPLETION_ABSOLUTE}, "
                      "which is not below its prefix ${DORMIVO_BASH_COMPLETION_PREFIX}")
endif()
foreach(program ${DORMIVO_PROGRAMS})
  set(script ${PROJECT_SOURCE_DIR}/tools/completions/${program})
  if(NOT EXISTS ${script})
    message(FATAL_ERROR "${program} has no bash completion (tools/completions/${program})")
  endif()
  install(FILES ${script} DESTINATION ${DORMIVO_BASH_COMPLETION_DIR} COMPONENT runtime)
endforeach()
