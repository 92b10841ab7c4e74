// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The debugger output's way into the systemd journal. A process that systemd started with
// its standard error connected to the journal gets JOURNAL_STREAM ("device:inode" of that
// stream); its debug lines then go to the journal as entries with fields of their own
// instead of as plain text. DORMIVO_JOURNAL=0 (a setting of the platform) keeps them on
// standard error.
#pragma once

#include <string_view>

namespace Platform {

// Whether this process's debug lines go to the journal (JOURNAL_STREAM names standard
// error, the journal's socket is there, the setting does not say no); decided on first use.
bool JournalWanted();
// Sends one debug line (UTF-8, its line end included or not) as a journal entry: MESSAGE,
// PRIORITY from the severity letter, SYSLOG_IDENTIFIER, and DORMIVO_TITLE, DORMIVO_ZONE,
// DORMIVO_ZONE_ID, DORMIVO_THREAD, DORMIVO_SOURCE and DORMIVO_LINE where the line has them. False when
// the journal did not take it: the caller writes it to standard error instead.
bool SendToJournal(std::string_view line);
// Decide again at the next line (the environment may have changed).
void ResetJournal();

}  // namespace Platform
