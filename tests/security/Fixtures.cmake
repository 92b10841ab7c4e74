# The suite loads the real libdormivo.so and the sample decoder module.
add_dependencies(test_security dormivo nembo_mp4_decoder)
