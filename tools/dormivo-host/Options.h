// The host's command line.
#pragma once

#include <string>

#include "Platform/Types.h"

namespace Host {

struct Options {
    std::string LibraryPath;  // empty: next to the host, else the installed location
    DWORD Method = 0;
    bool NoWindow = false;
    bool NullRecord = false;
    bool NoCallback = false;
    bool NoParam = false;
    bool Commands = false;
    bool Demo = false;
    bool Help = false;
    DWORD CallbackDelayMs = 0;  // how long each callback holds the monitor thread
    std::string TimelinePath;   // --timeline: where to draw what the host saw
};

// Fills options; returns an empty text on success, else what is wrong with the line.
std::string ParseOptions(int argc, char** argv, Options& options);

void PrintHelp();

}  // namespace Host
