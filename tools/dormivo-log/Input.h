// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Reading the input whole, or following a log file as it grows and is made anew.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/dormivo-log/Reader.h"

namespace LogTool {

// Takes each batch of lines as it is read.
using Sink = std::function<void(std::vector<Record>&)>;

// Reads fd to its end. logFile: it must be a log file. False with error set on a read
// error or input that is not a log file; partial set when the last line was not ended.
bool ReadAll(int fd, bool logFile, const Sink& sink, std::string& error, bool& partial);

// Reads the log file at path to its end and then every line added to it, without end. A
// file deleted and made again (a later load with FileMode 0) is read anew from its start;
// a file that is not there yet is waited for. Wakes only on changes (inotify). Returns
// false with error set when it cannot go on.
bool Follow(const std::string& path, const Sink& sink, std::string& error);

}  // namespace LogTool
