// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/common/CommandLine.h"

#include <algorithm>
#include <cstdio>

#include "tools/common/ToolSupport.h"

namespace ToolSupport {

std::string WrapWords(const std::string& lead, const std::string& words, std::size_t indent, std::size_t width) {
    std::string out;
    std::string line = lead;
    bool fresh = true;  // nothing but the lead or the indent on the line yet
    for (std::size_t from = 0; from < words.size();) {
        std::size_t end = words.find(' ', from);
        if (end == std::string::npos) end = words.size();
        const std::string word = words.substr(from, end - from);
        from = end + 1;
        if (word.empty()) continue;
        if (!fresh && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line = std::string(indent, ' ');
            fresh = true;
        }
        line += (fresh ? "" : " ") + word;
        fresh = false;
    }
    return out + line + "\n";
}

std::string VersionText(const std::string& program) {
    return program + " (Dormivo) " + ProjectVersion() + "\nLicence: MIT <https://spdx.org/licenses/MIT.html>";
}

void AddStandardFlags(CLI::App& app, const std::string& program) {
    app.set_help_flag("-h,--help", "this text");
    app.set_version_flag("--version", VersionText(program), "the version of the program");
}

std::optional<int> ParseCommandLine(CLI::App& app, std::vector<std::string> args, const std::string& program,
                                    const std::string& help) {
    const std::size_t given = args.size();
    std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last first, and uses them up
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp&) {
        return Print(program, help) ? kExitDone : kExitFailed;
    } catch (const CLI::CallForVersion& version) {
        // --version answers alone: with other words it is not clear what was asked.
        if (given > 1) return BadCommandLine(program, "--version goes alone");
        return Print(program, std::string(version.what()) + "\n") ? kExitDone : kExitFailed;
    } catch (const CLI::ExtrasError&) {
        // The words left over, in the order they were given (the parser's own message has them
        // last first), without the "--" that ended the options.
        std::vector<std::string> rest = app.remaining(true);
        if (const auto dashes = std::find(rest.begin(), rest.end(), "--"); dashes != rest.end()) rest.erase(dashes);
        std::string words;
        for (const std::string& w : rest) words += (words.empty() ? "" : " ") + w;
        return BadCommandLine(program,
                              Shown(std::string(rest.size() == 1 ? "The following argument was not expected: "
                                                                 : "The following arguments were not expected: ") +
                                        words,
                                    200));
    } catch (const CLI::ParseError& error) {
        // The parser's message may quote an argument: shown escaped and bounded.
        return BadCommandLine(program, Shown(error.what(), 200));
    }
    return std::nullopt;
}

void BadArgument(const std::string& option, const std::string& what, const std::string& text) {
    throw CLI::ValidationError(option, "needs " + what + ", not '" + Shown(text) + "'");
}

int BadCommandLine(const std::string& program, const std::string& message) {
    std::fprintf(stderr, "%s: %s (see %s --help)\n", program.c_str(), message.c_str(), program.c_str());
    return kExitUsage;
}

int Fail(const std::string& program, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), message.c_str());
    return 1;
}

bool Print(const std::string& program, const std::string& text) {
    std::string error;
    if (WriteStandardOutput(text, error)) return true;
    Fail(program, error);
    return false;
}

}  // namespace ToolSupport
