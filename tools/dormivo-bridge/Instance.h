// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// One bridge per session: the running bridge owns a well-known name on the session bus, and
// answers there what it sees, for --status.
#pragma once

#include <sdbus-c++/sdbus-c++.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Bridge {

inline constexpr char kBridgeName[] = "org.dormivo.Bridge";
inline constexpr char kBridgePath[] = "/org/dormivo/Bridge";
inline constexpr char kBridgeInterface[] = "org.dormivo.Bridge1";
// How long --status waits for the running bridge's report.
inline constexpr std::uint64_t kReportTimeoutUs = 2000000;

// The bridge that owns the name now, as a message names it ("pid 1234, :1.7"); empty when
// none does.
std::string RunningBridge(sdbus::IConnection& session);

// Takes the name for this bridge. False, with error naming the bridge that has it (or why the
// name could not be had), when another bridge runs on the session.
bool ClaimBridgeName(sdbus::IConnection& session, std::string& error);

// Answers Report (the lines of --status) on the bridge's object.
std::unique_ptr<sdbus::IObject> ExportReport(sdbus::IConnection& session,
                                             std::function<std::vector<std::string>()> report);

// The running bridge's report, asked with a time-out; nullopt with error ("... timed out")
// when it does not come.
std::optional<std::vector<std::string>> AskRunningBridge(sdbus::IConnection& session, std::string& error);

}  // namespace Bridge
