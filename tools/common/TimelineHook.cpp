// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/common/TimelineHook.h"

#include <cstring>

#include "Runtime/WideString.h"
#include "dormivo/Debug.h"
#include "dormivo/Registry.h"
#include "dormivo/RegistryNotify.h"

namespace Host {

namespace {

// The values that decide an unattended pause.
struct Watched {
    LPCWSTR Key;
    LPCWSTR Value;
};
constexpr Watched kWatched[] = {
    {u"System\\State\\Hardware", u"HeadSet"},
    {u"System\\State\\Hardware", u"Bluetooth"},
    {u"Software\\ZNK\\DirectShow", u"EnableUnattendedNotPause"},
};

}  // namespace

HostTimeline::HostTimeline(std::string path) : path_(std::move(path)) {}

HostTimeline::~HostTimeline() { Stop(); }

void HostTimeline::Start() {
    if (started_) return;
    started_ = true;
    // Sized once: the callbacks hold pointers into it.
    watches_.reserve(std::size(kWatched));
    for (const Watched& w : kWatched) {
        watches_.push_back({this, WideToUtf8(w.Key), WideToUtf8(w.Value), nullptr});
        Watch& watch = watches_.back();
        // A key that is not there yet cannot be watched; the picture then lacks its changes.
        if (RegistryNotifyCallback(HKEY_LOCAL_MACHINE, w.Key, w.Value, &HostTimeline::OnRegistryChange,
                                   reinterpret_cast<DWORD_PTR>(&watch), nullptr, &watch.Handle) != S_OK) {
            watch.Handle = nullptr;
        }
    }
    Platform::SetDebugObserver(&HostTimeline::OnDebugLine, this);
}

void HostTimeline::Stop() {
    if (!started_) return;
    started_ = false;
    Platform::SetDebugObserver(nullptr, nullptr);
    for (Watch& w : watches_) {
        if (w.Handle != nullptr) RegistryCloseNotification(w.Handle);
        w.Handle = nullptr;
    }
}

bool HostTimeline::Finish(const std::string& title, std::string& error) {
    Stop();
    return recorder_.WriteSvg(path_, title, error);
}

void HostTimeline::OnDebugLine(void* context, const WCHAR* line, std::size_t length) {
    static_cast<HostTimeline*>(context)->recorder_.LibraryLine(WideToUtf8(std::u16string_view(line, length)));
}

void HostTimeline::OnRegistryChange(HREGNOTIFY, DWORD_PTR user, const BYTE* data, UINT size) {
    const Watch& watch = *reinterpret_cast<const Watch*>(user);
    std::string value = "(deleted)";
    if (data != nullptr && size == sizeof(DWORD)) {
        DWORD dword = 0;
        std::memcpy(&dword, data, sizeof dword);
        value = std::to_string(dword);
    } else if (data != nullptr && size > 0) {
        value = "(" + std::to_string(size) + " bytes)";
    }
    watch.Owner->recorder_.RegistryChange(watch.Key, watch.Value, value);
}

}  // namespace Host
