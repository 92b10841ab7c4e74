# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# The library test loads the real libdormivo.so; the settings test writes the registry from
# another process with the monitor suite's small writer.
add_dependencies(test_tellix dormivo dormivo_test_regwrite)
