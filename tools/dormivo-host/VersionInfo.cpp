// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The host's version, shown in the header line of the library's log file.
#include "dormivo/VersionRecord.h"

DORMIVO_VERSION_RECORD(DORMIVO_HOST_VERSION_MAJOR, DORMIVO_HOST_VERSION_MINOR, DORMIVO_HOST_VERSION_BUILD,
                       DORMIVO_HOST_VERSION_REVISION);
