# The end-to-end tests run the real programs and modules from bin/.
foreach(target dormivo-host dormivo-power dormivo-reg dormivo-log dormivo nembo_mp4_decoder nembo_mp4_decoder_noentry)
  if(TARGET ${target})
    add_dependencies(test_tools ${target})
  endif()
endforeach()

# dormivo-log's reader, fed in pieces by its own test.
target_sources(test_tools PRIVATE ${PROJECT_SOURCE_DIR}/tools/dormivo-log/Reader.cpp)
