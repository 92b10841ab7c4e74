# bench_logger: the logger's inner functions, and spdlog as the reference file logger.
if(TARGET bench_logger)
  find_package(spdlog REQUIRED)
  target_link_libraries(bench_logger PRIVATE tellix_core spdlog::spdlog)
endif()
