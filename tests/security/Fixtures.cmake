# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# The suite loads the real libdormivo.so and the sample decoder module.
add_dependencies(test_security dormivo nembo_mp4_decoder)
