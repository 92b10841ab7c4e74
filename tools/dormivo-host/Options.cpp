// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/dormivo-host/Options.h"

#include <vector>

#include "dormivo/DeviceRoot.h"
#include "tools/common/CommandLine.h"
#include "tools/common/Output.h"
#include "tools/common/PowerEvent.h"
#include "tools/timeline/Timeline.h"

namespace Host {

namespace {

constexpr char kProgram[] = "dormivo-host";

std::string HelpText() {
    return Format(
        "Usage: dormivo-host [OPTIONS]\n"
        "       dormivo-host --demo [--library PATH] [--timeline FILE.svg]\n"
        "\n"
        "The reference host of libdormivo.so: it plays the media-player plug-in. It loads\n"
        "the library, owns a window of class \"ZNK WMP Control Plug-in\", calls InitDormivo\n"
        "with a registration record whose callback prints what it receives, and runs\n"
        "until SIGINT, SIGTERM or SIGHUP; then DeInitDormivo, the window is destroyed and\n"
        "the library unloaded.\n"
        "\n"
        "Options:\n"
        "  --library PATH       the library to load (default: libdormivo.so next to this\n"
        "                       program, else, from there,\n"
        "                       " DORMIVO_INSTALLED_LIBRARY
        ")\n"
        "  --method N           the record's method kind (default 0: pause on unattended)\n"
        "  --no-window          make no plug-in window\n"
        "  --null-record        call InitDormivo with a null pointer\n"
        "  --no-callback        a record without change-state callback\n"
        "  --no-param           a record whose fourth word is 0\n"
        "  --callback-delay MS  hold the monitor thread MS milliseconds in each callback,\n"
        "                       after printing it (to watch a slow host)\n"
        "  --commands           load and make the window, then do only what standard\n"
        "                       input says, one command a line (end of input is quit):\n"
        "                         init [METHOD]  InitDormivo as the options above say (a\n"
        "                                        null pointer with --null-record), METHOD\n"
        "                                        in place of --method\n"
        "                         init-null      InitDormivo with a null pointer\n"
        "                         deinit         DeInitDormivo\n"
        "                         unload, load   dlclose, dlopen again\n"
        "                         power EVENT    a broadcast through the power manager\n"
        "                         quit           stop as on SIGTERM\n"
        "%s"
        "  --demo               the main job: two sleep cycles on a new device root of\n"
        "                       its own (whatever DORMIVO_ROOT says), one with nothing\n"
        "                       connected, one with a headset; prints a timeline and\n"
        "                       exits 0 when every step happened as promised, 1\n"
        "                       otherwise\n"
        "  --timeline FILE.svg  record every event with the time the host saw it\n"
        "                       (transitions, window messages, callbacks, the library's\n"
        "                       debug lines, registry changes) and draw them into\n"
        "                       FILE.svg when the host stops (the file is checked at\n"
        "                       start)\n"
        "  -h, --help           this text\n"
        "  --version            the version of the program\n"
        "\n"
        "Standard output, one line per event, flushed at once:\n"
        "  ready pid=PID window=0x...|null          InitDormivo returned\n"
        "  callback CODE NAME                       a change-state callback\n"
        "                                           (PAUSE_STATE, TOGGLE_STATE,\n"
        "                                           UNTOGGLE_STATE, UNKNOWN)\n"
        "  message 0x0D2A wparam=0x... lparam=0x... a window message\n"
        "  stopped                                  DeInitDormivo returned\n"
        "  unloaded                                 the library was unloaded\n"
        "Standard error carries the library's debug output. The device root is\n"
        "$DORMIVO_ROOT.\n"
        "\n"
        "Exit status: 0 done, 1 failed (the library cannot be loaded, the window not made\n"
        "or standard output not written: the host then stops as on SIGTERM), 2 a bad\n"
        "command line.\n",
        ToolSupport::WrapWords(std::string(25, ' ') + "EVENT: ",
                               std::string(PowerEvent::NameList()) + ", or flags (decimal or 0x hex)", 32)
            .c_str());
}

// An option whose argument is a 32-bit number, decimal or 0x hex.
CLI::Option* NumberOption(CLI::App& app, const std::string& name, const char* typeName, DWORD& out,
                          const std::string& description) {
    return app
        .add_option_function<std::string>(
            name,
            [&out, name](const std::string& text) {
                const auto value = PowerEvent::ParseNumber(text);
                if (!value) ToolSupport::BadArgument(name, "a 32-bit number (decimal or 0x hex)", text);
                out = *value;
            },
            description)
        ->type_name(typeName);
}

}  // namespace

std::optional<int> ParseOptions(int argc, char** argv, Options& options) {
    CLI::App app{"", kProgram};
    ToolSupport::AddStandardFlags(app, kProgram);
    // One line an option; --help prints HelpText, which lists them for people.
    app.add_option("--library", options.LibraryPath, "the library to load")
        ->type_name("PATH")
        ->check(CLI::Validator([](std::string& path) { return path.empty() ? "needs a path" : ""; }, ""));
    CLI::Option* method = NumberOption(app, "--method", "N", options.Method, "the record's method kind");
    CLI::Option* delay =
        NumberOption(app, "--callback-delay", "MS", options.CallbackDelayMs, "hold each callback MS ms");
    CLI::Option* noWindow = app.add_flag("--no-window", options.NoWindow, "make no plug-in window");
    CLI::Option* nullRecord = app.add_flag("--null-record", options.NullRecord, "InitDormivo with a null pointer");
    CLI::Option* noCallback = app.add_flag("--no-callback", options.NoCallback, "a record without callback");
    CLI::Option* noParam = app.add_flag("--no-param", options.NoParam, "a record whose fourth word is 0");
    CLI::Option* commands = app.add_flag("--commands", options.Commands, "commands from standard input");
    app.add_option("--timeline", options.TimelinePath, "draw what the host saw into FILE.svg")
        ->type_name("FILE.svg")
        ->check(
            CLI::Validator([](std::string& path) { return path.empty() ? "needs a file name (FILE.svg)" : ""; }, ""));
    CLI::Option* demo = app.add_flag("--demo", options.Demo, "the main job");
    // The demo plays its own record: of the others only --library and --timeline go with it.
    for (CLI::Option* other : {method, delay, noWindow, nullRecord, noCallback, noParam, commands})
        demo->excludes(other);

    const std::vector<std::string> words(argv + 1, argv + argc);
    if (const std::optional<int> done = ToolSupport::ParseCommandLine(app, words, kProgram, HelpText())) return done;
    // A picture that could not be written is found out now, not when the host stops. The
    // device root is made first, as the library makes it: the picture may be meant to go
    // into it. (The demo plays on a root of its own, made later.)
    if (!options.TimelinePath.empty()) {
        if (!options.Demo) GetDeviceRootPath();
        if (std::string error; !Timeline::CheckOutputPath(options.TimelinePath, error)) {
            return ToolSupport::Fail(kProgram, error);
        }
    }
    return std::nullopt;
}

}  // namespace Host
