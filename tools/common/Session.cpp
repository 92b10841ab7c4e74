// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/common/Session.h"

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>

#include "dormivo/Kernel.h"
#include "tools/common/Output.h"
#include "tools/common/ToolSupport.h"
#include "tools/timeline/Timeline.h"

namespace Host {

std::atomic<Session*> Session::s_active{nullptr};

namespace {

// The record's fourth word only has to be non-zero; it points at something of the host's.
int g_hostParam = 1;

std::string WindowText(HWND hwnd) {
    if (hwnd == nullptr) return "null";
    return Format("0x%" PRIxPTR, reinterpret_cast<std::uintptr_t>(hwnd));
}

bool IsFile(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

}  // namespace

const char* ChangeStateName(DWORD code) {
    switch (code) {
        case PAUSE_STATE: return "PAUSE_STATE";
        case TOGGLE_STATE: return "TOGGLE_STATE";
        case UNTOGGLE_STATE: return "UNTOGGLE_STATE";
        default: return "UNKNOWN";
    }
}

std::string ProgramFolder() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string exe(path, static_cast<std::size_t>(n));
    const std::size_t slash = exe.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : exe.substr(0, slash));
}

std::string FindLibrary(const std::string& overridePath) {
    if (!overridePath.empty()) return overridePath;
    const std::string folder = ProgramFolder();
    const std::string beside = folder + "/libdormivo.so";
    // Installed, the library is in the library folder (DORMIVO_INSTALLED_LIBRARY is the path
    // from the programs' folder to it, set by the build).
    const std::string installed = folder + "/" DORMIVO_INSTALLED_LIBRARY;
    if (!IsFile(beside) && IsFile(installed)) return installed;
    return beside;
}

Session::Session(const Options& options, bool echo) : options_(options), echo_(echo) {
    libraryPath_ = FindLibrary(options.LibraryPath);
    s_active.store(this);
}

Session::~Session() { s_active.store(nullptr); }

bool Session::Load(std::string& error) {
    if (handle_ != nullptr) {
        error = "the library is already loaded";
        return false;
    }
    void* handle = ::dlopen(libraryPath_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        error = "cannot load " + ToolSupport::Shown(libraryPath_, ToolSupport::kPathChars) + ": " +
                ToolSupport::Shown(why != nullptr ? why : "unknown error", ToolSupport::kPathChars);
        return false;
    }
    auto init = reinterpret_cast<HWND (*)(PowerStateStruct*)>(::dlsym(handle, "InitDormivo"));
    auto deinit = reinterpret_cast<void (*)()>(::dlsym(handle, "DeInitDormivo"));
    if (init == nullptr || deinit == nullptr) {
        error = libraryPath_ + " does not export InitDormivo and DeInitDormivo";
        ::dlclose(handle);
        return false;
    }
    handle_ = handle;
    if (timeline_ != nullptr) timeline_->HostStep("library loaded");
    init_ = init;
    deinit_ = deinit;
    initPending_ = false;
    return true;
}

bool Session::Unload(std::string& error) {
    if (handle_ == nullptr) {
        error = "the library is not loaded";
        return false;
    }
    if (initPending_) {
        error =
            "unload refused: InitDormivo has not been undone by deinit, and its monitor thread "
            "would run on in unloaded code";
        return false;
    }
    ::dlclose(handle_);
    if (timeline_ != nullptr) timeline_->HostStep("library unloaded");
    handle_ = nullptr;
    init_ = nullptr;
    deinit_ = nullptr;
    if (void* still = ::dlopen(libraryPath_.c_str(), RTLD_NOW | RTLD_NOLOAD); still != nullptr) {
        ::dlclose(still);
        PrintError("%s is still mapped after dlclose", libraryPath_.c_str());
    }
    if (echo_) PrintLine("unloaded");
    return true;
}

bool Session::CreatePluginWindow(std::string& error) {
    window_ = CreateTopLevelWindowW(DORMIVO_PLUGIN_WINDOW_CLASS, u"Dormivo host");
    if (window_ == nullptr) {
        error = "cannot create the plug-in window: " + ToolSupport::SystemErrorText(GetLastError());
        return false;
    }
    return true;
}

void Session::DestroyPluginWindow() {
    if (window_ != nullptr) {
        DestroyWindow(window_);
        window_ = nullptr;
    }
}

HWND Session::Init(std::optional<DWORD> method) {
    if (options_.NullRecord) return CallInit(nullptr);
    PowerStateStruct record{};
    record.pContext = this;
    record.dwMethod = method.value_or(options_.Method);
    record.pfnChangeState = options_.NoCallback ? nullptr : &Session::OnChangeState;
    record.pParam = options_.NoParam ? nullptr : &g_hostParam;
    return CallInit(&record);
}

HWND Session::InitNull() { return CallInit(nullptr); }

HWND Session::CallInit(PowerStateStruct* record) {
    if (timeline_ != nullptr) timeline_->HostStep("InitDormivo");
    const HWND result = init_(record);
    initPending_ = true;
    if (echo_) PrintLine("ready pid=%u window=%s", GetCurrentProcessId(), WindowText(result).c_str());
    return result;
}

void Session::DeInit() {
    if (timeline_ != nullptr) timeline_->HostStep("DeInitDormivo");
    deinit_();
    initPending_ = false;
    // The stop's reset was posted to the window before the monitor thread ended: show it
    // before saying the stop is done.
    DrainMessages();
    if (echo_) PrintLine("stopped");
}

void Session::HandleMessage(const MSG& msg) {
    if (msg.hwnd == nullptr || msg.hwnd != window_) return;
    if (timeline_ != nullptr) timeline_->WindowMessage(msg.message, msg.wParam, static_cast<std::uint64_t>(msg.lParam));
    if (!echo_) {
        Record({SeenEvent::Kind::Message, msg.message, msg.wParam, msg.lParam, false});
    } else {
        PrintLine("message 0x%04X wparam=0x%08X lparam=0x%08X", msg.message, static_cast<DWORD>(msg.wParam),
                  static_cast<DWORD>(msg.lParam));
    }
}

void Session::DrainMessages() {
    if (window_ == nullptr) return;
    // Only the window's messages: the main loop's own (commands, a quit) stay queued for it.
    // A quit made with PostQuitMessage passes any filter; it is put back.
    bool quit = false;
    int quitCode = 0;
    MSG msg{};
    while (PeekMessageW(&msg, window_, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            quit = true;
            quitCode = static_cast<int>(msg.wParam);
        } else {
            HandleMessage(msg);
        }
    }
    if (quit) PostQuitMessage(quitCode);
}

void Session::Stop() {
    if (Loaded()) DeInit();
    DestroyPluginWindow();
    if (Loaded()) {
        std::string error;
        if (!Unload(error)) PrintError("%s", error.c_str());
    }
}

std::vector<SeenEvent> Session::TakeEvents() {
    std::lock_guard<std::mutex> lock(eventsLock_);
    std::vector<SeenEvent> taken;
    taken.swap(events_);
    return taken;
}

void Session::Record(const SeenEvent& event) {
    std::lock_guard<std::mutex> lock(eventsLock_);
    events_.push_back(event);
}

// Runs on the library's monitor thread. The callback may be held (--callback-delay) and the
// stop may then end the thread by force, unwinding these frames from inside the sleep. The
// address sanitizer does not see such an unwind: a frame it cuts short keeps its poisoned
// redzones, which later trip the sanitizer itself. So the frames that can be cut short have
// no instrumented locals: the entry only calls Report (which has returned by then) and the
// hold, which sleeps in the kernel directly.
__attribute__((no_sanitize("address"))) void Session::OnChangeState(void* pContext, DWORD dwChangeState) {
    const DWORD delay = Report(pContext, dwChangeState);
    if (delay != 0) HoldCallback(delay);
}

DWORD Session::Report(void* pContext, DWORD dwChangeState) {
    Session* session = s_active.load();
    if (session == nullptr) return 0;
    const bool foreign = pContext != session;
    if (session->timeline_ != nullptr) {
        // Like the recording below: a forced end of the monitor thread must not cut it short.
        int oldState = 0;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);
        session->timeline_->Callback(dwChangeState, ChangeStateName(dwChangeState));
        pthread_setcancelstate(oldState, nullptr);
    }
    if (session->echo_) PrintLine("callback %u %s", dwChangeState, ChangeStateName(dwChangeState));
    if (foreign) {
        PrintError("callback %u came with context %p, not the host's %p", dwChangeState, pContext,
                   static_cast<void*>(session));
    }
    if (session->observer_ != nullptr) session->observer_(session->observerUser_, dwChangeState);
    if (!session->echo_) {
        // Recording must not be cut short by a forced end of the monitor thread.
        int oldState = 0;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);
        session->Record({SeenEvent::Kind::Callback, dwChangeState, 0, 0, foreign});
        pthread_setcancelstate(oldState, nullptr);
    }
    return session->options_.CallbackDelayMs;
}

// The platform's Sleep is one of its blocking points, where a forced end of the monitor
// thread lands cleanly under every build.
__attribute__((no_sanitize("address"))) void Session::HoldCallback(DWORD milliseconds) { Sleep(milliseconds); }

}  // namespace Host
