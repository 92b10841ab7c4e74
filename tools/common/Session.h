// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// What the host holds while it runs: the loaded library, the plug-in window and the
// registration record, and what it has seen of the library (callbacks, window messages).
//
// Every library call (dlopen, InitDormivo, DeInitDormivo, dlclose) is made on the main
// thread, which owns the window and pumps its messages. Only the change-state callback
// runs elsewhere: on the library's monitor thread.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dormivo/Dormivo.h"
#include "dormivo/Window.h"
#include "tools/common/SessionOptions.h"

namespace Timeline {
class Recorder;
}

namespace Host {

struct SeenEvent {
    enum class Kind { Callback, Message } EventKind;
    DWORD Code = 0;     // callback: the change-state code; message: the message number
    WPARAM WParam = 0;  // message only
    LPARAM LParam = 0;
    bool ForeignContext = false;  // callback with a context other than the host's
};

const char* ChangeStateName(DWORD code);

class Session {
  public:
    // echo: print each event on standard output as it happens; otherwise keep it for
    // TakeEvents.
    Session(const Options& options, bool echo);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // dlopen and look up the two exports; on failure error says why and nothing is held.
    bool Load(std::string& error);
    bool Loaded() const { return handle_ != nullptr; }
    // dlclose; prints "unloaded". Refused (false, error set) while InitDormivo has not been
    // undone by DeInitDormivo: its monitor thread would run on in unloaded code.
    bool Unload(std::string& error);
    const std::string& LibraryPath() const { return libraryPath_; }

    bool CreatePluginWindow(std::string& error);
    void DestroyPluginWindow();
    HWND Window() const { return window_; }

    // InitDormivo as the options say: with their record (its method kind overridden when
    // given), or with a null pointer for --null-record; prints "ready ...". Requires Loaded().
    HWND Init(std::optional<DWORD> method = std::nullopt);
    // InitDormivo with a null pointer, whatever the options say.
    HWND InitNull();
    // DeInitDormivo, then the window messages it caused; prints "stopped". Requires Loaded().
    void DeInit();
    bool InitPending() const { return initPending_; }

    // A message taken from the main thread's queue.
    void HandleMessage(const MSG& msg);
    // Handles the window messages already waiting in the main thread's queue.
    void DrainMessages();

    // The stop that quit, SIGINT and SIGTERM share: DeInitDormivo if loaded, the window
    // destroyed, dlclose if loaded.
    void Stop();

    // What was seen since the last call (callbacks and messages, each in its own order).
    std::vector<SeenEvent> TakeEvents();

    // --timeline: every callback, window message and library call also goes to the
    // recorder (null: none). Set before Load.
    void SetTimeline(Timeline::Recorder* timeline) { timeline_ = timeline; }
    Timeline::Recorder* GetTimeline() const { return timeline_; }

    // A host that acts on the callbacks is told of each one, on the monitor thread, after it
    // is printed. Set it before Init.
    using CallbackObserver = void (*)(void* user, DWORD dwChangeState);
    void ObserveCallbacks(CallbackObserver observer, void* user) {
        observer_ = observer;
        observerUser_ = user;
    }

  private:
    static void OnChangeState(void* pContext, DWORD dwChangeState);
    // Prints and records the callback; returns how long to hold the monitor thread.
    static DWORD Report(void* pContext, DWORD dwChangeState);
    static void HoldCallback(DWORD milliseconds);
    HWND CallInit(PowerStateStruct* record);
    void Record(const SeenEvent& event);

    Options options_;
    bool echo_;
    std::string libraryPath_;
    void* handle_ = nullptr;
    HWND (*init_)(PowerStateStruct*) = nullptr;
    void (*deinit_)() = nullptr;
    HWND window_ = nullptr;
    bool initPending_ = false;
    CallbackObserver observer_ = nullptr;
    void* observerUser_ = nullptr;

    Timeline::Recorder* timeline_ = nullptr;

    std::mutex eventsLock_;
    std::vector<SeenEvent> events_;

    static std::atomic<Session*> s_active;
};

// The library path the host would load: --library, else next to the host binary, else the
// installed location relative to it.
std::string FindLibrary(const std::string& overridePath);
// The folder of the running binary.
std::string ProgramFolder();

}  // namespace Host
