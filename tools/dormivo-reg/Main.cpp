// dormivo-reg: reads and writes the device registry, imports and exports registry files.
#include <cstdio>
#include <cstring>

#include "Commands.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(RegTool::kUsage, stdout);
            return 0;
        }
    }
    RegTool::Options options;
    std::string error;
    if (!RegTool::ParseOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "dormivo-reg: %s\nTry 'dormivo-reg --help'.\n", error.c_str());
        return 1;
    }
    return RegTool::RunCommand(options);
}
