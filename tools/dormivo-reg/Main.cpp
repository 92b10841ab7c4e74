// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// dormivo-reg: reads and writes the device registry, imports and exports registry files.
#include "Commands.h"
#include "tools/common/ToolSupport.h"

int main(int argc, char** argv) {
    ToolSupport::ReopenClosedStandardStreams();
    RegTool::Options options;
    if (const std::optional<int> done = RegTool::ParseOptions(argc, argv, options)) return *done;
    return RegTool::RunCommand(options);
}
