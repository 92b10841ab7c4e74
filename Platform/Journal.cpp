// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "Platform/Journal.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/uio.h>
// The entry is about the line, not about this file: no CODE_FILE, CODE_LINE, CODE_FUNC.
#define SD_JOURNAL_SUPPRESS_LOCATION 1
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Runtime/LogLine.h"

namespace Platform {

namespace {

// -1 not decided yet, 0 standard error, 1 the journal.
std::atomic<int> g_journal{-1};

bool SettingOff() {
    const char* setting = std::getenv("DORMIVO_JOURNAL");
    if (setting == nullptr) return false;
    return std::strcmp(setting, "0") == 0 || std::strcmp(setting, "off") == 0 || std::strcmp(setting, "no") == 0;
}

// JOURNAL_STREAM is inherited by children whose standard error goes elsewhere: it counts
// only when it names the stream that standard error is now.
bool StderrIsTheJournalStream() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr || stream[0] == 0) return false;
    unsigned long long device = 0, inode = 0;
    char rest = 0;
    if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

// The library reports success for a line that it could not send because no journal
// listens (its socket is missing), so a line would be lost: the socket is looked for first.
bool JournalListens() {
    struct stat st {};
    return ::stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
}

const char* ProgramName() {
    return program_invocation_short_name != nullptr ? program_invocation_short_name : "dormivo";
}

}  // namespace

bool JournalWanted() {
    int state = g_journal.load(std::memory_order_relaxed);
    if (state < 0) {
        state = !SettingOff() && StderrIsTheJournalStream() && JournalListens() ? 1 : 0;
        g_journal.store(state, std::memory_order_relaxed);
    }
    return state == 1;
}

void ResetJournal() { g_journal.store(-1, std::memory_order_relaxed); }

bool SendToJournal(std::string_view line) {
    std::string_view text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const LogLine::Fields f = LogLine::Parse(text);

    // Each field is "NAME=value"; the library sends a value with line feeds in the
    // journal's binary form by itself.
    std::string fields[10];
    std::size_t count = 0;
    auto add = [&](const char* name, std::string_view value) {
        std::string& field = fields[count++];
        field.reserve(std::strlen(name) + 1 + value.size());
        field.append(name).append("=").append(value);
    };
    add("MESSAGE", text);
    add("PRIORITY", std::to_string(LogLine::SyslogPriority(f.Severity)));
    add("SYSLOG_IDENTIFIER", ProgramName());
    if (f.LineKind != LogLine::Kind::Text && !f.Title.empty()) add("DORMIVO_TITLE", f.Title);
    if (!f.Zone.empty()) add("DORMIVO_ZONE", f.Zone);
    if (f.ZoneId) add("DORMIVO_ZONE_ID", std::to_string(*f.ZoneId));
    if (f.Thread) add("DORMIVO_THREAD", std::to_string(*f.Thread));
    if (!f.Source.empty()) add("DORMIVO_SOURCE", f.Source);
    if (f.SourceLine) add("DORMIVO_LINE", std::to_string(*f.SourceLine));

    struct iovec iov[10];
    for (std::size_t i = 0; i < count; ++i) {
        iov[i].iov_base = fields[i].data();
        iov[i].iov_len = fields[i].size();
    }
    const int saved = errno;
    const int result = sd_journal_sendv(iov, static_cast<int>(count));
    errno = saved;
    return result >= 0;
}

}  // namespace Platform
