// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// dormivo-log: reads a log file or the debug stream and prints it as UTF-8 text or JSON, or
// draws it as a timeline. See --help and docs/dormivo-log.md.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Runtime/LogLine.h"
#include "dormivo/Ownership.h"
#include "tools/common/CommandLine.h"
#include "tools/common/ToolSupport.h"
#include "tools/dormivo-log/Input.h"
#include "tools/dormivo-log/Output.h"
#include "tools/timeline/Timeline.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr char kHelp[] =
    "Usage: dormivo-log [OPTIONS] [FILE]\n"
    "\n"
    "Reads a Dormivo log file (Tellixer/<title>.log, UTF-16LE) or, without FILE (or\n"
    "with -), the debug stream on standard input (UTF-8), and prints its lines as\n"
    "UTF-8 text, or as JSON, or draws them as a timeline.\n"
    "\n"
    "Options:\n"
    "  -f, --follow          keep reading as the file grows, also when it is cut,\n"
    "                        deleted or made again (inotify)\n"
    "  --json                one JSON object per line with its parsed fields\n"
    "  --title TITLE         only lines of this program title (repeatable)\n"
    "  --zone ZONE           only lines of this zone column, e.g. DefaultZ\n"
    "                        (repeatable)\n"
    "  --severity LETTERS    only lines of these severity letters, e.g. EF\n"
    "                        (R I W E F)\n"
    "  --source SOURCE       only lines of this source file, e.g. Dormivo\n"
    "                        (repeatable)\n"
    "  --since HH:MM:SS[.mmm]  only lines that carry a time, at or after it\n"
    "  --until HH:MM:SS[.mmm]  only lines that carry a time, at or before it\n"
    "  --timeline FILE.svg   draw the lines as a timeline (SVG) into this file\n"
    "                        instead of printing them (checked at start)\n"
    "  -h, --help            this text\n"
    "  --version             the version of the program\n"
    "\n"
    "A time range keeps only the lines that carry a time (headers and diagnostics).\n"
    "Bytes that are not text are shown escaped (\\uD800, \\xFF). FILE must be a\n"
    "regular file; a stream goes on standard input. See docs/dormivo-log.md.\n"
    "\n"
    "Exit status: 0 done, 1 failed (the input cannot be read or is not a log file),\n"
    "2 a bad command line.\n";

void Error(const std::string& text) { std::fprintf(stderr, "dormivo-log: %s\n", text.c_str()); }

std::optional<std::uint32_t> TimeOption(const std::string& text, const char* option, std::string& error) {
    const auto ms = LogLine::ParseTimeOfDay(text);
    if (!ms) error = std::string(option) + " needs a time of day HH:MM:SS or HH:MM:SS.mmm, not '" + text + "'";
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    ToolSupport::ReopenClosedStandardStreams();
    CLI::App app{"", "dormivo-log"};
    std::string file;
    bool follow = false, json = false;
    std::string since, until, timeline;
    LogTool::Filter filter;
    app.add_option("FILE", file, "a log file; without it (or with -) the debug stream on standard input")
        ->type_name("FILE");
    app.add_flag("-f,--follow", follow,
                 "keep reading as the file grows, also when it is deleted and made again (inotify)");
    app.add_flag("--json", json, "one JSON object per line with its parsed fields");
    // Each repeatable option takes one value, so that the file may follow it.
    app.add_option("--title", filter.Titles, "only lines of this program title (repeatable)")->allow_extra_args(false);
    app.add_option("--zone", filter.Zones, "only lines of this zone column, e.g. DefaultZ (repeatable)")
        ->allow_extra_args(false);
    app.add_option("--severity", filter.Severities, "only lines of these severity letters, e.g. EF (R I W E F)")
        ->type_name("LETTERS");
    app.add_option("--source", filter.Sources, "only lines of this source file, e.g. Dormivo (repeatable)")
        ->allow_extra_args(false);
    app.add_option("--since", since, "only lines that carry a time, at or after it")->type_name("HH:MM:SS[.mmm]");
    app.add_option("--until", until, "only lines that carry a time, at or before it")->type_name("HH:MM:SS[.mmm]");
    CLI::Option* timelineOption =
        app.add_option("--timeline", timeline,
                       "draw the lines as a timeline (SVG) into this file instead of printing them")
            ->type_name("FILE.svg");
    ToolSupport::AddStandardFlags(app, "dormivo-log");
    const std::vector<std::string> words(argv + 1, argv + argc);
    if (const std::optional<int> done = ToolSupport::ParseCommandLine(app, words, "dormivo-log", kHelp)) {
        return *done;
    }

    std::string error;
    if (!since.empty()) filter.Since = TimeOption(since, "--since", error);
    if (error.empty() && !until.empty()) filter.Until = TimeOption(until, "--until", error);
    for (const char c : filter.Severities) {
        if (error.empty() && std::strchr("RIWEFriwef?", c) == nullptr) {
            error = std::string("--severity takes the letters R, I, W, E and F, not '") + c + "'";
        }
    }
    const bool fromStdin = file.empty() || file == "-";
    if (error.empty() && follow && fromStdin)
        error = "--follow needs a log file (standard input is read to its end anyway)";
    if (error.empty() && follow && !timeline.empty()) error = "--timeline draws a finished log: not with --follow";
    if (error.empty() && json && !timeline.empty()) error = "--json and --timeline: choose one";
    if (error.empty() && timelineOption->count() > 0 && timeline.empty()) {
        error = "--timeline: needs a file name (FILE.svg)";
    }
    if (!error.empty()) {
        Error(error + " (see dormivo-log --help)");
        return kExitUsage;
    }

    // A picture that could not be written is found out before the log is read.
    if (!timeline.empty() && !Timeline::CheckOutputPath(timeline, error)) {
        Error(error);
        return kExitFailed;
    }
    std::unique_ptr<Timeline::Recorder> recorder;
    if (!timeline.empty()) recorder = std::make_unique<Timeline::Recorder>(Timeline::Axis::LineOrder);
    std::size_t shown = 0;
    const LogTool::Sink sink = [&](std::vector<LogTool::Record>& records) {
        std::string text;
        for (const LogTool::Record& record : records) {
            const LogLine::Fields fields = LogLine::Parse(record.Text);
            if (!filter.Passes(fields)) continue;
            ++shown;
            if (recorder) {
                recorder->LogFileLine(record.Line, record.Text);
            } else {
                text += json ? LogTool::JsonLine(record, fields) : LogTool::TextLine(record);
            }
        }
        // Output that cannot be written ends the program: nothing read after it would be seen.
        if (!text.empty() && !ToolSupport::Print("dormivo-log", text)) std::exit(kExitFailed);
    };

    const std::string name = fromStdin ? std::string("standard input") : file;
    if (follow) {
        if (!LogTool::Follow(file, sink, error)) {
            Error(file + ": " + error);
            return kExitFailed;
        }
        return kExitOk;
    }

    Platform::UniqueFd opened;  // the named file; standard input stays open
    if (!fromStdin) {
        // Without waiting: a FIFO is refused at once, not read until a writer comes.
        opened.Reset(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        struct stat st {};
        if (!opened) {
            Error("cannot open " + file + ": " + std::strerror(errno));
            return kExitFailed;
        }
        if (::fstat(opened.Get(), &st) == 0 && S_ISDIR(st.st_mode)) {
            Error("not a log file: " + file + " is a folder");
            return kExitFailed;
        }
        if (!S_ISREG(st.st_mode)) {
            Error("not a log file: " + file + " is not a regular file (give a stream on standard input)");
            return kExitFailed;
        }
    }
    bool partial = false;
    const bool read = LogTool::ReadAll(fromStdin ? STDIN_FILENO : opened.Get(), !fromStdin, sink, error, partial);
    opened.Reset();
    if (!read) {
        Error(name + ": " + error);
        return kExitFailed;
    }
    if (partial) Error(name + ": its last line is only partly written (shown as it stands)");
    if (recorder) {
        const std::string title = "dormivo-log --timeline " + name;
        if (!recorder->WriteSvg(timeline, title, error)) {
            Error(error);
            return kExitFailed;
        }
        if (!ToolSupport::Print("dormivo-log",
                                "timeline of " + std::to_string(shown) + " lines written to " + timeline + "\n")) {
            return kExitFailed;
        }
    }
    return kExitOk;
}
