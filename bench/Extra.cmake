# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# bench_logger: the logger's inner functions; spdlog, where its development files are
# installed for this machine's architecture, as a further reference file logger.
function(dormivo_bench_spdlog_reference target)
  find_package(spdlog QUIET)
  if(spdlog_FOUND)
    target_link_libraries(${target} PRIVATE spdlog::spdlog)
    target_compile_definitions(${target} PRIVATE DORMIVO_BENCH_SPDLOG=1)
  endif()
endfunction()

if(TARGET bench_logger)
  target_link_libraries(bench_logger PRIVATE tellix_core)
  dormivo_bench_spdlog_reference(bench_logger)
endif()

# bench_host_latency: loads the real library from bin/, and an empty one as the floor of a load.
if(TARGET bench_host_latency)
  find_package(Threads REQUIRED)
  add_library(bench_empty MODULE ${CMAKE_CURRENT_SOURCE_DIR}/support/Empty.c)
  add_dependencies(bench_host_latency bench_empty)
  # Preloaded by bench/load_waits.sh: a first load's syncs timed in the process.
  add_library(bench_sync_timer MODULE ${CMAKE_CURRENT_SOURCE_DIR}/support/SyncTimer.c)
  target_link_libraries(bench_sync_timer PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
  add_dependencies(bench_host_latency bench_sync_timer)
  if(TARGET dormivo)
    add_dependencies(bench_host_latency dormivo)
  endif()
  target_link_libraries(bench_host_latency PRIVATE rt Threads::Threads)
endif()

# bench_registry: the registry beside plain SQLite on the same files.
if(TARGET bench_registry)
  find_package(SQLite3 REQUIRED)
  target_link_libraries(bench_registry PRIVATE SQLite::SQLite3)
  # Its malloc, fcntl and sync counters must be the ones the libraries call.
  set_target_properties(bench_registry PROPERTIES ENABLE_EXPORTS ON)
endif()

# bench_bridge: the real bridge from bin/, on a private bus of its own.
if(TARGET bench_bridge)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BENCH_SDBUSCPP REQUIRED IMPORTED_TARGET sdbus-c++)
  target_link_libraries(bench_bridge PRIVATE PkgConfig::BENCH_SDBUSCPP)
  if(TARGET dormivo-bridge)
    add_dependencies(bench_bridge dormivo-bridge dormivo)
  endif()
endif()

# bench_logger_api: the real library from bin/, through its exported calls; spdlog as above.
if(TARGET bench_logger_api)
  if(TARGET dormivo)
    add_dependencies(bench_logger_api dormivo)
  endif()
  find_package(Threads REQUIRED)
  target_link_libraries(bench_logger_api PRIVATE Threads::Threads)
  dormivo_bench_spdlog_reference(bench_logger_api)
endif()
