#include "tools/dormivo-host/Options.h"

#include <cstdio>

#include "tools/dormivo-power/PowerEvent.h"

namespace Host {

std::string ParseOptions(int argc, char** argv, Options& options) {
    bool recordOption = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto number = [&](DWORD& out) -> std::string {
            if (i + 1 >= argc) return arg + " needs a number";
            const auto value = PowerEvent::ParseNumber(argv[++i]);
            if (!value) return arg + " needs a 32-bit number (decimal or 0x hex), not '" + argv[i] + "'";
            out = *value;
            return {};
        };
        std::string error;
        if (arg == "--help" || arg == "-h") {
            options.Help = true;
        } else if (arg == "--library") {
            if (i + 1 >= argc || argv[i + 1][0] == 0) return "--library needs a path";
            options.LibraryPath = argv[++i];
        } else if (arg == "--method") {
            error = number(options.Method);
            recordOption = true;
        } else if (arg == "--callback-delay") {
            error = number(options.CallbackDelayMs);
        } else if (arg == "--timeline") {
            if (i + 1 >= argc || argv[i + 1][0] == 0) return "--timeline needs a file name (FILE.svg)";
            options.TimelinePath = argv[++i];
        } else if (arg == "--no-window") {
            options.NoWindow = true;
        } else if (arg == "--null-record") {
            options.NullRecord = recordOption = true;
        } else if (arg == "--no-callback") {
            options.NoCallback = recordOption = true;
        } else if (arg == "--no-param") {
            options.NoParam = recordOption = true;
        } else if (arg == "--commands") {
            options.Commands = true;
        } else if (arg == "--demo") {
            options.Demo = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return "unknown option '" + arg + "'";
        } else {
            return "unexpected argument '" + arg + "'";
        }
        if (!error.empty()) return error;
    }
    if (options.Demo && (options.Commands || recordOption || options.NoWindow || options.CallbackDelayMs != 0)) {
        return "--demo takes no other option than --library and --timeline";
    }
    return {};
}

void PrintHelp() {
    std::printf(
        "Usage: dormivo-host [OPTIONS]\n"
        "       dormivo-host --demo [--library PATH] [--timeline FILE.svg]\n"
        "\n"
        "The reference host of libdormivo.so: it plays the media-player plug-in. It loads the\n"
        "library, owns a window of class \"ZNK WMP Control Plug-in\", calls InitDormivo with a\n"
        "registration record whose callback prints what it receives, and runs until SIGINT or\n"
        "SIGTERM; then DeInitDormivo, the window is destroyed and the library unloaded.\n"
        "\n"
        "Options:\n"
        "  --library PATH        the library to load (default: libdormivo.so next to this\n"
        "                        program, else ../lib/dormivo/libdormivo.so beside it)\n"
        "  --method N            the record's method kind (default 0: pause on unattended)\n"
        "  --no-window           make no plug-in window\n"
        "  --null-record         call InitDormivo with a null pointer\n"
        "  --no-callback         a record without change-state callback\n"
        "  --no-param            a record whose fourth word is 0\n"
        "  --callback-delay MS   hold the monitor thread MS milliseconds in each callback,\n"
        "                        after printing it (to watch a slow host)\n"
        "  --commands            load and make the window, then do only what standard input\n"
        "                        says, one command a line (end of input is quit):\n"
        "                          init [METHOD]  InitDormivo with the record of the options\n"
        "                          init-null      InitDormivo with a null pointer\n"
        "                          deinit         DeInitDormivo\n"
        "                          unload, load   dlclose, dlopen again\n"
        "                          power EVENT    a broadcast through the power manager\n"
        "                                         (EVENT: %s, or flags)\n"
        "                          quit           stop as on SIGTERM\n"
        "  --demo                the main job: two sleep cycles on a new device root, one with\n"
        "                        nothing connected, one with a headset; prints a timeline and\n"
        "                        exits 0 when every step happened as promised, 1 otherwise\n"
        "  --timeline FILE.svg   record every event with the time the host saw it (transitions,\n"
        "                        window messages, callbacks, the library's debug lines, registry\n"
        "                        changes) and draw them into FILE.svg when the host stops\n"
        "  --help                this text\n"
        "\n"
        "Standard output, one line per event, flushed at once:\n"
        "  ready pid=PID window=0x...|null          InitDormivo returned\n"
        "  callback CODE NAME                       a change-state callback (PAUSE_STATE,\n"
        "                                           TOGGLE_STATE, UNTOGGLE_STATE, UNKNOWN)\n"
        "  message 0x0D2A wparam=0x... lparam=0x... a window message\n"
        "  stopped                                  DeInitDormivo returned\n"
        "  unloaded                                 the library was unloaded\n"
        "Standard error carries the library's debug output. The device root is $DORMIVO_ROOT.\n"
        "Exit code 0 after a clean stop, 1 when the library cannot be loaded or the window\n"
        "not made, 2 for a bad command line.\n",
        PowerEvent::NameList());
}

}  // namespace Host
