// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// --timeline FILE.svg: what the host sees, recorded with the time it saw it and drawn at the
// end. The recorder takes the library's debug lines as they are emitted and the registry
// changes of the accessory values as the host is told of them; the session adds the window
// messages and callbacks, the commands and the demo their power broadcasts.
#pragma once

#include <string>
#include <vector>

#include "dormivo/Types.h"
#include "tools/timeline/Timeline.h"

namespace Host {

class HostTimeline {
  public:
    explicit HostTimeline(std::string path);
    ~HostTimeline();
    HostTimeline(const HostTimeline&) = delete;
    HostTimeline& operator=(const HostTimeline&) = delete;

    // Starts watching the debug output and the registry.
    void Start();
    // Stops watching and writes the picture; false with error set when it cannot.
    bool Finish(const std::string& title, std::string& error);

    Timeline::Recorder& Recorder() { return recorder_; }
    const std::string& Path() const { return path_; }
    void SetPath(std::string path) { path_ = std::move(path); }

  private:
    static void OnDebugLine(void* context, const WCHAR* line, std::size_t length);
    static void OnRegistryChange(HREGNOTIFY notify, DWORD_PTR user, const BYTE* data, UINT size);
    void Stop();

    struct Watch {
        HostTimeline* Owner;
        std::string Key, Value;
        HREGNOTIFY Handle = nullptr;
    };

    std::string path_;
    Timeline::Recorder recorder_{Timeline::Axis::Time};
    std::vector<Watch> watches_;
    bool started_ = false;
};

}  // namespace Host
