# The library test loads the real libdormivo.so.
add_dependencies(test_tellix dormivo)
