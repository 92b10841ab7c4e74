# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# The library test loads the real libdormivo.so.
add_dependencies(test_tellix dormivo)
