// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The power manager: an in-process list of registered queues. A registration holds its own
// reference to the queue end it was given, so the queue stays usable for the broadcasts even
// while its handle is being closed elsewhere. Broadcasts run under the manager's lock: once
// StopPowerNotifications has returned, nothing more reaches that queue.
#include "dormivo/Power.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Platform/FaultPoints.h"
#include "Platform/Internal.h"
#include "dormivo/Kernel.h"

namespace Platform {
namespace {

class Registration final : public Object {
  public:
    static constexpr Type kType = Type::PowerNotification;
    Registration(std::shared_ptr<Object> queue, DWORD flags) : Object(kType), Queue(std::move(queue)), Flags(flags) {}
    const std::shared_ptr<Object> Queue;
    const DWORD Flags;
};

struct PowerManager {
    std::mutex Mutex;
    std::map<HANDLE, std::shared_ptr<Registration>> Registrations;  // in order of registration
};

PowerManager& Manager() {
    static PowerManager* manager = new PowerManager;  // lives to the end of the process
    return *manager;
}

// The name carried in SystemPowerState: the first state bit that the flags hold.
struct NamedState {
    DWORD Flag;
    std::u16string_view Name;
};
constexpr NamedState kStateNames[] = {
    {POWER_STATE_RESET, u"reset"},
    {POWER_STATE_UNATTENDED, u"unattended"},
    {POWER_STATE_SUSPEND, u"suspend"},
    {POWER_STATE_IDLE, u"idle"},
    {POWER_STATE_USERIDLE, u"useridle"},
    {POWER_STATE_BOOT, u"boot"},
    {POWER_STATE_CRITICAL, u"critical"},
    {POWER_STATE_OFF, u"off"},
    {POWER_STATE_ON, u"on"},
};

std::u16string_view StateName(DWORD flags) {
    for (const NamedState& n : kStateNames) {
        if ((flags & n.Flag) != 0) return n.Name;
    }
    return u"";
}

constexpr std::size_t kRecordHeader = offsetof(POWER_BROADCAST, SystemPowerState);
// The longest record: the longest name and its terminator, never less than the record itself.
constexpr std::size_t kMaxRecord = [] {
    std::size_t longest = 0;
    for (const NamedState& n : kStateNames) longest = std::max(longest, n.Name.size());
    return std::max(sizeof(POWER_BROADCAST), kRecordHeader + (longest + 1) * sizeof(char16_t));
}();

// POWER_BROADCAST with Length bytes of name, the name's terminator after them, never
// shorter than the record itself; built on the caller's stack, so a broadcast allocates
// nothing.
struct TransitionRecord {
    explicit TransitionRecord(DWORD flags) {
        const std::u16string_view name = StateName(flags);
        const std::size_t nameBytes = name.size() * sizeof(char16_t);
        Size = std::max(sizeof(POWER_BROADCAST), kRecordHeader + nameBytes + sizeof(char16_t));
        const DWORD words[3] = {PBT_TRANSITION, flags, static_cast<DWORD>(nameBytes)};
        std::memcpy(Bytes, words, sizeof words);
        std::memcpy(Bytes + kRecordHeader, name.data(), nameBytes);
    }
    unsigned char Bytes[kMaxRecord] = {};
    std::size_t Size = 0;
};

}  // namespace

void ResetPower() {
    PowerManager& m = Manager();
    GuardedLock lock(m.Mutex);
    for (const auto& entry : m.Registrations) RemoveHandle(entry.first, Object::Type::PowerNotification);
    m.Registrations.clear();
}

}  // namespace Platform

HANDLE RequestPowerNotifications(HANDLE hMsgQ, DWORD Flags) {
    Platform::EntryGuard guard(Platform::FaultPoint::RequestPowerNotifications);
    if (guard.Faulted()) return nullptr;
    auto queue = Platform::LookupHandle(hMsgQ, Platform::Object::Type::MsgQueue);
    if (!queue) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto registration = std::make_shared<Platform::Registration>(std::move(queue), Flags);
    Platform::PowerManager& m = Platform::Manager();
    std::lock_guard<std::mutex> lock(m.Mutex);
    HANDLE h = Platform::InsertHandle(registration);
    m.Registrations.emplace(h, std::move(registration));
    return h;
}

BOOL StopPowerNotifications(HANDLE h) {
    Platform::EntryGuard guard(Platform::FaultPoint::StopPowerNotifications,
                               Platform::EntryGuard::Cancel::KeepPending);  // a release: never a landing place
    if (guard.Faulted()) return FALSE;
    Platform::PowerManager& m = Platform::Manager();
    std::lock_guard<std::mutex> lock(m.Mutex);
    if (!Platform::Remove<Platform::Registration>(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    m.Registrations.erase(h);
    return TRUE;
}

DWORD BroadcastPowerTransition(DWORD dwFlags) {
    Platform::EntryGuard guard(Platform::FaultPoint::BroadcastPowerTransition);
    if (guard.Faulted()) return 0;
    const Platform::TransitionRecord record(dwFlags);
    Platform::PowerManager& m = Platform::Manager();
    std::lock_guard<std::mutex> lock(m.Mutex);
    DWORD taken = 0;
    for (const auto& entry : m.Registrations) {
        const Platform::Registration& r = *entry.second;
        if ((r.Flags & PBT_TRANSITION) == 0) continue;
        DWORD error = ERROR_SUCCESS;
        // Time-out 0: a full queue loses this record, and nobody waits for a slow reader.
        if (Platform::WriteMsgQueueNow(*r.Queue, record.Bytes, static_cast<DWORD>(record.Size), 0, &error)) ++taken;
    }
    return taken;
}
