# bench_logger: the logger's inner functions, and spdlog as the reference file logger.
if(TARGET bench_logger)
  find_package(spdlog REQUIRED)
  target_link_libraries(bench_logger PRIVATE tellix_core spdlog::spdlog)
endif()

# bench_host_latency: loads the real library from bin/.
if(TARGET bench_host_latency)
  if(TARGET dormivo)
    add_dependencies(bench_host_latency dormivo)
  endif()
  find_package(Threads REQUIRED)
  target_link_libraries(bench_host_latency PRIVATE rt Threads::Threads)
endif()

# bench_registry: the registry beside plain SQLite on the same files.
if(TARGET bench_registry)
  find_package(SQLite3 REQUIRED)
  target_link_libraries(bench_registry PRIVATE SQLite::SQLite3)
  # Its malloc, fcntl and sync counters must be the ones the libraries call.
  set_target_properties(bench_registry PROPERTIES ENABLE_EXPORTS ON)
endif()
