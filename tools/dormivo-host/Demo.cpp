// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/dormivo-host/Demo.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <vector>

#include "Runtime/LogLine.h"
#include "Runtime/RegistryRead.h"
#include "Runtime/WideString.h"
#include "dormivo/Debug.h"
#include "dormivo/Kernel.h"
#include "dormivo/Power.h"
#include "dormivo/Registry.h"
#include "dormivo/Window.h"
#include "tools/common/Output.h"
#include "tools/common/PowerEvent.h"
#include "tools/common/Session.h"
#include "tools/common/TimelineHook.h"
#include "tools/common/ToolSupport.h"
#include "tools/dormivo-host/Signals.h"

namespace Host {

namespace {

constexpr WCHAR kHardwareKey[] = u"System\\State\\Hardware";
constexpr WCHAR kOverrideKey[] = u"Software\\ZNK\\DirectShow";
constexpr WCHAR kVendorKey[] = u"SOFTWARE\\ZNK";
constexpr char kDecoderFile[] = "nembo_mp4_decoder.dll";
// The line the sample decoder shows for each call of its keep-alive entry.
constexpr char kKeepAliveLine[] = "[nembo] KeepUnattendedModeMoreTime";
// Bounds every wait, so a step that never happens fails instead of hanging the demo.
constexpr auto kStepTimeout = std::chrono::seconds(5);

LONG WriteDword(HKEY parent, LPCWSTR path, LPCWSTR name, DWORD value) {
    Platform::UniqueKey key;
    DWORD disposition = 0;
    const LONG result = RegCreateKeyExW(parent, path, 0, nullptr, 0, 0, nullptr, key.Put(), &disposition);
    if (result != ERROR_SUCCESS) return result;
    return RegSetValueExW(key.Get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

std::optional<DWORD> ReadDword(LPCWSTR path, LPCWSTR name) {
    DWORD value = 0, type = 0, size = 0;
    const LONG result = Runtime::QueryRegistryDword(HKEY_LOCAL_MACHINE, path, name, &value, &type, &size);
    if (result != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return std::nullopt;
    return value;
}

// The library's debug line without the logger's columns: the message after "file#line;".
std::string MessageOf(const std::u16string& line) {
    const std::string whole = WideToUtf8(line);
    const LogLine::Fields fields = LogLine::Parse(LogLine::StripLineEnd(whole));
    std::string text(fields.LineKind == LogLine::Kind::Log && fields.SourceLine ? fields.Message
                                                                                : std::string_view(whole));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

class Demo {
  public:
    // The demo always draws its timeline: into --timeline's file, else into the device root.
    explicit Demo(const Options& options) : session_(options, false), timeline_(options.TimelinePath) {
        session_.SetTimeline(&timeline_.Recorder());
    }

    int Run();

  private:
    using Clock = std::chrono::steady_clock;

    // Timeline output.
    void Heading(const std::string& text) { PrintLine("\n%s", text.c_str()); }
    void Note(const std::string& text) { PrintLine("  %s  %s", Stamp().c_str(), text.c_str()); }
    void Why(const std::string& text) { PrintLine("  %s      %s", Stamp().c_str(), text.c_str()); }
    bool Check(bool good, const std::string& text) {
        PrintLine("  %s  %s %s", Stamp().c_str(), good ? "ok  " : "FAIL", text.c_str());
        if (!good) ++failures_;
        return good;
    }
    std::string Stamp() const {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
        return Format("+%lld.%03llds", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
    }

    // What the host has seen so far: window messages and callbacks from the session, the
    // library's debug lines from the platform.
    bool Pump();
    // Pumps until done() says yes or the step's time is up. False on time-out or interrupt.
    bool WaitFor(const std::function<bool()>& done);
    bool SawMessage(WPARAM flags, std::size_t from) const;
    bool SawDebug(const std::string& text, std::size_t from) const;
    std::vector<DWORD> CallbacksSince(std::size_t from) const;
    // Shows the library's lines since `from` that explain a decision.
    void ShowReasons(std::size_t from, std::initializer_list<const char*> keys);

    // The library's debug lines, taken from the platform's sink as they come (on any thread)
    // and handed to the main thread by Pump.
    static void OnDebugLine(void* context, const WCHAR* line, std::size_t length);

    bool PrepareRoot();
    bool InstallDecoder();
    bool PrepareRegistry();
    bool SetHeadSet(DWORD value);
    void PowerStep(DWORD flags, const std::string& meaning, const std::vector<DWORD>& expected, bool expectKeepAlive,
                   std::initializer_list<const char*> reasons);
    void Cycle(const std::string& title, bool headset);
    void CheckLogFile();

    Session session_;
    HostTimeline timeline_;
    Clock::time_point start_ = Clock::now();
    int failures_ = 0;
    bool interrupted_ = false;
    std::string root_;
    std::string logPath_;
    unsigned keepAlives_ = 0;
    std::vector<SeenEvent> messages_;
    std::vector<DWORD> callbacks_;
    std::vector<std::u16string> debug_;
    std::mutex arrivingMutex_;
    std::vector<std::u16string> arriving_;
};

void Demo::OnDebugLine(void* context, const WCHAR* line, std::size_t length) {
    Demo& demo = *static_cast<Demo*>(context);
    const std::lock_guard<std::mutex> lock(demo.arrivingMutex_);
    demo.arriving_.emplace_back(line, length);
}

bool Demo::Pump() {
    session_.DrainMessages();
    for (const SeenEvent& e : session_.TakeEvents()) {
        if (e.EventKind == SeenEvent::Kind::Callback) {
            callbacks_.push_back(e.Code);
            Note(Format("host     callback %u %s%s", e.Code, ChangeStateName(e.Code),
                        e.ForeignContext ? " (with a context that is not the host's)" : ""));
            if (e.ForeignContext) ++failures_;
        } else {
            messages_.push_back(e);
            Note(Format("window   message 0x%04X wparam=0x%08X lparam=0x%08X", e.Code, static_cast<DWORD>(e.WParam),
                        static_cast<DWORD>(e.LParam)));
        }
    }
    std::vector<std::u16string> arrived;
    {
        const std::lock_guard<std::mutex> lock(arrivingMutex_);
        arrived.swap(arriving_);
    }
    for (std::u16string& line : arrived) {
        if (WideToUtf8(line).find(kKeepAliveLine) != std::string::npos) ++keepAlives_;
        debug_.push_back(std::move(line));
    }
    // A stop signal (the watcher posted WM_QUIT), or standard output failed.
    MSG msg{};
    if (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) interrupted_ = true;
    return !interrupted_;
}

bool Demo::WaitFor(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + kStepTimeout;
    for (;;) {
        if (!Pump()) return false;
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        MsgWaitForMessage(10);
    }
}

bool Demo::SawMessage(WPARAM flags, std::size_t from) const {
    for (std::size_t i = from; i < messages_.size(); ++i) {
        if (messages_[i].Code == DORMIVO_POWER_MESSAGE && messages_[i].WParam == flags && messages_[i].LParam == 0) {
            return true;
        }
    }
    return false;
}

bool Demo::SawDebug(const std::string& text, std::size_t from) const {
    for (std::size_t i = from; i < debug_.size(); ++i) {
        if (WideToUtf8(debug_[i]).find(text) != std::string::npos) return true;
    }
    return false;
}

std::vector<DWORD> Demo::CallbacksSince(std::size_t from) const {
    return std::vector<DWORD>(callbacks_.begin() + static_cast<std::ptrdiff_t>(from), callbacks_.end());
}

void Demo::ShowReasons(std::size_t from, std::initializer_list<const char*> keys) {
    for (std::size_t i = from; i < debug_.size(); ++i) {
        const std::string text = MessageOf(debug_[i]);
        for (const char* key : keys) {
            if (text.find(key) != std::string::npos) {
                Why("library  " + text);
                break;
            }
        }
    }
}

// The demo writes the registry (accessory state, the logger's settings): it always plays on a
// device root of its own, never on the one DORMIVO_ROOT names.
bool Demo::PrepareRoot() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/dormivo-demo.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        PrintError("cannot make a new device root from %s: %s", pattern.c_str(), std::strerror(errno));
        return false;
    }
    root_ = pattern;
    // The platform and the library find the device root here.
    ::setenv("DORMIVO_ROOT", root_.c_str(), 1);
    Note("device root " + root_ + " (new, the demo's own)");
    return true;
}

bool Demo::InstallDecoder() {
    // The library loads the decoder by its bare name, which the platform looks up in the
    // device's \Windows folder.
    const std::string folder = ProgramFolder();
    std::string source = folder + "/" + kDecoderFile;
    if (::access(source.c_str(), R_OK) != 0) source = folder + "/" DORMIVO_INSTALLED_MODULES "/" + kDecoderFile;
    const std::string target = root_ + "/Windows/" + kDecoderFile;
    std::error_code error;
    std::filesystem::create_directories(root_ + "/Windows", error);
    ::chmod((root_ + "/Windows").c_str(), 0700);
    if (!error) {
        std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, error);
    }
    return Check(!error, "decoder module " + std::string(kDecoderFile) + " copied to " + target +
                             (error ? " (" + error.message() + ", from " + source + ")" : ""));
}

bool Demo::PrepareRegistry() {
    bool good = true;
    // Nothing connected to begin with; the switch that would keep playback alive off.
    good &= Check(WriteDword(HKEY_LOCAL_MACHINE, kHardwareKey, u"HeadSet", 0) == ERROR_SUCCESS &&
                      WriteDword(HKEY_LOCAL_MACHINE, kHardwareKey, u"Bluetooth", 0) == ERROR_SUCCESS,
                  "registry System\\State\\Hardware: HeadSet 0, Bluetooth 0 (nothing connected)");
    if (const auto on = ReadDword(kOverrideKey, u"EnableUnattendedNotPause"); on && *on == 1) {
        good &= Check(WriteDword(HKEY_LOCAL_MACHINE, kOverrideKey, u"EnableUnattendedNotPause", 0) == ERROR_SUCCESS,
                      "registry Software\\ZNK\\DirectShow: EnableUnattendedNotPause switched off for the demo");
    }

    // File output on before the library loads: its logger reads the settings at start-up.
    // A settings key made here must look like one the logger makes itself, Zone key
    // included, or the logger would refuse every zone.
    Platform::UniqueKey vendor, tellixer, zone;
    DWORD disposition = 0;
    LONG result =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, kVendorKey, 0, nullptr, 0, 0, nullptr, vendor.Put(), &disposition);
    if (result == ERROR_SUCCESS) {
        result = RegCreateKeyExW(vendor.Get(), u"Tellixer", 0, nullptr, 0, 0, nullptr, tellixer.Put(), &disposition);
    }
    if (result == ERROR_SUCCESS) {
        // A new key gets the logger's four defaults, file output on; an existing one only
        // has its OutputType changed.
        struct Setting {
            LPCWSTR Name;
            DWORD Value;
        };
        const Setting all[] = {{u"OutputType", 3}, {u"Severity", 3}, {u"FileMode", 0}, {u"TimeFormat", 0}};
        const std::size_t count = disposition == REG_CREATED_NEW_KEY ? 4 : 1;
        for (std::size_t i = 0; i < count && result == ERROR_SUCCESS; ++i) {
            const DWORD value = all[i].Value;
            result = RegSetValueExW(tellixer.Get(), all[i].Name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                    sizeof value);
        }
        if (result == ERROR_SUCCESS) {
            result = RegCreateKeyExW(tellixer.Get(), u"Zone", 0, nullptr, 0, 0, nullptr, zone.Put(), &disposition);
        }
    }
    zone.Reset();
    tellixer.Reset();
    vendor.Reset();
    good &=
        Check(result == ERROR_SUCCESS,
              "registry SOFTWARE\\ZNK\\Tellixer: OutputType 3 (debugger output and log file)" +
                  (result == ERROR_SUCCESS ? std::string()
                                           : " (" + ToolSupport::SystemErrorText(static_cast<DWORD>(result)) + ")"));
    return good;
}

bool Demo::SetHeadSet(DWORD value) {
    const std::size_t from = debug_.size();
    const bool written = Check(WriteDword(HKEY_LOCAL_MACHINE, kHardwareKey, u"HeadSet", value) == ERROR_SUCCESS,
                               Format("registry System\\State\\Hardware HeadSet = %u (%s)", value,
                                      value == 1 ? "a headset is plugged in" : "the headset is unplugged"));
    if (!written) return false;
    const std::string line = value == 1 ? "[Dormivo] HEADSET Connected" : "[Dormivo] HEADSET DisConnected";
    const bool noticed = WaitFor([&] { return SawDebug(line, from); });
    if (noticed) Why("library  " + line + " (its registry notification)");
    return Check(noticed, "the library noticed the change");
}

void Demo::PowerStep(DWORD flags, const std::string& meaning, const std::vector<DWORD>& expected, bool expectKeepAlive,
                     std::initializer_list<const char*> reasons) {
    if (interrupted_) return;
    const std::size_t messagesFrom = messages_.size();
    const std::size_t callbacksFrom = callbacks_.size();
    const std::size_t debugFrom = debug_.size();
    const unsigned keepAlivesBefore = keepAlives_;
    timeline_.Recorder().PowerBroadcast(flags, PowerEvent::Describe(flags));
    const DWORD queues = BroadcastPowerTransition(flags);
    Note(Format("power    %s broadcast (%u queue%s): %s", PowerEvent::Describe(flags).c_str(), queues,
                queues == 1 ? "" : "s", meaning.c_str()));
    Check(queues >= 1, "the monitor queue took the broadcast");

    // The step is over when the window has the message, the expected callbacks came and,
    // on unattended mode, the decoder's keep-alive ran: the keep-alive follows the pause
    // decision, so a pause that was not expected would already have been seen.
    const bool done = WaitFor([&] {
        return SawMessage(flags, messagesFrom) && CallbacksSince(callbacksFrom).size() >= expected.size() &&
               (!expectKeepAlive || keepAlives_ > keepAlivesBefore);
    });
    Pump();
    ShowReasons(debugFrom, reasons);
    Check(SawMessage(flags, messagesFrom), Format("the plug-in window received 0x0D2A with wparam 0x%08X", flags));
    std::string want;
    for (const DWORD code : expected) want += std::string(want.empty() ? "" : ", ") + ChangeStateName(code);
    Check(done && CallbacksSince(callbacksFrom) == expected,
          "the host's callback received " + (want.empty() ? std::string("nothing") : want));
    if (expectKeepAlive) {
        Check(keepAlives_ == keepAlivesBefore + 1, "the decoder's KeepUnattendedModeMoreTime was called once");
    }
}

void Demo::Cycle(const std::string& title, bool headset) {
    if (interrupted_) return;
    Heading(title);
    if (headset && !SetHeadSet(1)) return;
    const std::size_t callbacksFrom = callbacks_.size();
    PowerStep(POWER_STATE_IDLE, "the device is idle", {TOGGLE_STATE}, false, {});
    if (headset) {
        PowerStep(POWER_STATE_UNATTENDED, "the device goes unattended; a headset keeps playback alive", {}, true,
                  {"HeadSet_", "BTSF_A2DP_", "g_pfnKeepUnattendedModeMoreTime", "[nembo]"});
    } else {
        PowerStep(POWER_STATE_UNATTENDED, "the device goes unattended with nothing connected: the player pauses",
                  {PAUSE_STATE}, true, {"HeadSet_", "BTSF_A2DP_", "g_pfnKeepUnattendedModeMoreTime", "[nembo]"});
    }
    PowerStep(POWER_STATE_RESUME, "the device resumes: the player untoggles, the next sleep decides afresh",
              {UNTOGGLE_STATE}, false, {"g_bNeedMorePower"});
    if (interrupted_) return;
    const std::vector<DWORD> cycle = CallbacksSince(callbacksFrom);
    const std::vector<DWORD> expected = headset ? std::vector<DWORD>{TOGGLE_STATE, UNTOGGLE_STATE}
                                                : std::vector<DWORD>{TOGGLE_STATE, PAUSE_STATE, UNTOGGLE_STATE};
    Check(cycle == expected,
          headset ? "the cycle: toggled, kept playing, untoggled" : "the cycle: toggled, paused, untoggled");
    if (headset) SetHeadSet(0);
}

void Demo::CheckLogFile() {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string name = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : "dormivo-host";
    name = name.substr(name.rfind('/') + 1);
    const std::string title = ExeTitle(name);
    logPath_ = root_ + "/Tellixer/" + title + ".log";

    std::error_code error;
    if (!Check(std::filesystem::is_regular_file(logPath_, error), "log file " + logPath_ + " exists")) return;
    std::ifstream in(logPath_, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string raw = bytes.str();
    Check(raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF && static_cast<unsigned char>(raw[1]) == 0xFE,
          "it is UTF-16LE with its byte-order mark");
    const std::string text = WideToUtf8(Utf16LeToWide(std::string_view(raw).substr(raw.size() >= 2 ? 2 : 0)));
    // The file's lines, each taken apart as the logger wrote it.
    std::vector<LogLine::Fields> lines;
    for (std::size_t from = 0; from < text.size();) {
        const std::size_t end = text.find('\n', from);
        if (end == std::string::npos) break;  // a line without its line end is not whole yet
        lines.push_back(LogLine::Parse(LogLine::StripLineEnd(std::string_view(text).substr(from, end + 1 - from))));
        from = end + 1;
    }
    const std::string version = Format("%d.%d.%d.%d", DORMIVO_HOST_VERSION_MAJOR, DORMIVO_HOST_VERSION_MINOR,
                                       DORMIVO_HOST_VERSION_BUILD, DORMIVO_HOST_VERSION_REVISION);
    const std::string header = Format("[%s.exe][Version : %s]", title.c_str(), version.c_str());
    bool headed = false;
    for (const LogLine::Fields& line : lines) {
        headed |= line.LineKind == LogLine::Kind::Header && line.Title == title && line.Version == version;
    }
    Check(headed, "its header line names the host and its version: " + header);

    // The library's account of both cycles, in order.
    const char* story[] = {
        "[Dormivo] DLL_PROCESS_ATTACH",
        "[Dormivo] Load nembo_mp4_decoder.dll ok",
        "CDormivo::pfnChangeState = TOGGLE_STATE",
        "CBasePowerStateMethod::HeadSet_DISCONNECTED",
        "[Dormivo] g_pfnKeepUnattendedModeMoreTime",
        "CDormivo::pfnChangeState = UNTOGGLE_STATE",
        "[Dormivo] HEADSET Connected",
        "CBasePowerStateMethod::HeadSet_CONNECTED",
        "[Dormivo] g_pfnKeepUnattendedModeMoreTime",
        "[Dormivo] POWER_STATE_RESET",
        "[Dormivo] -PowerStateMonitorThread...",
        "[Dormivo]DLL_PROCESS_DETACH",
    };
    std::size_t at = 0;
    const char* missing = nullptr;
    for (const char* step : story) {
        while (at < lines.size() && lines[at].Message.find(step) == std::string_view::npos) ++at;
        if (at == lines.size()) {
            missing = step;
            break;
        }
        ++at;
    }
    Check(missing == nullptr, missing == nullptr
                                  ? Format("it tells both cycles in order (%zu lines)", lines.size())
                                  : std::string("it tells both cycles in order: missing \"") + missing + "\"");
}

int Demo::Run() {
    PrintLine("Dormivo demo: two sleep cycles through the power manager, as the host sees them");
    Heading("Setting up");
    if (!PrepareRoot()) return 1;
    InstallDecoder();
    PrepareRegistry();

    // The library's debug output is gathered for the timeline instead of going to stderr;
    // all of it also lands in the log file.
    Platform::SetDebugSink(&Demo::OnDebugLine, this);
    // The registry is ready now: the timeline can watch its accessory values.
    timeline_.Start();
    const unsigned keepAlivesAtStart = keepAlives_;

    std::string error;
    if (!Check(session_.Load(error),
               "library " + session_.LibraryPath() + " loaded" + (error.empty() ? "" : ": " + error))) {
        Platform::SetDebugSink(nullptr, nullptr);
        return 1;
    }
    Pump();
    Check(SawDebug("[Dormivo] DLL_PROCESS_ATTACH", 0), "the library attached and its logger started");
    const bool window =
        Check(session_.CreatePluginWindow(error),
              "plug-in window of class \"ZNK WMP Control Plug-in\" made" + (error.empty() ? "" : ": " + error));
    const std::size_t initFrom = debug_.size();
    const HWND found = session_.Init();
    Pump();
    Check(window && found == session_.Window(), "InitDormivo returned the plug-in window");
    Check(SawDebug("[Dormivo] Load nembo_mp4_decoder.dll ok", initFrom), "the library linked the decoder module");
    Check(SawDebug("+PowerStateMonitorThread", initFrom), "the monitor thread started");

    Cycle("Sleep cycle 1: nothing connected", false);
    Cycle("Sleep cycle 2: a headset connected", true);

    Heading(interrupted_ ? "Interrupted: stopping" : "Stopping");
    const std::size_t messagesFrom = messages_.size();
    const std::size_t stopFrom = debug_.size();
    session_.DeInit();
    Pump();
    Note("host     DeInitDormivo returned");
    Check(SawMessage(POWER_STATE_RESET, messagesFrom), "the window received the stop's reset (wparam 0x00800000)");
    Check(SawDebug("Power state monitor thread end", stopFrom), "the monitor thread ended on the stop message");
    session_.DestroyPluginWindow();
    const bool unloaded = session_.Unload(error);
    Pump();
    Check(unloaded && SawDebug("[Dormivo]DLL_PROCESS_DETACH", stopFrom), "the library detached and was unloaded");
    Platform::SetDebugSink(nullptr, nullptr);
    Check(keepAlives_ - keepAlivesAtStart == 2, "KeepUnattendedModeMoreTime ran once per sleep cycle");

    Heading("Log file");
    CheckLogFile();

    Heading(failures_ == 0 && !interrupted_ ? "Result: every step happened as promised"
                                            : Format("Result: %d step%s did not happen as promised%s", failures_,
                                                     failures_ == 1 ? "" : "s", interrupted_ ? " (interrupted)" : ""));
    PrintLine("  log file     %s", logPath_.c_str());
    if (timeline_.Path().empty()) timeline_.SetPath(root_ + "/timeline.svg");
    std::string written;
    if (timeline_.Finish("dormivo-host --demo: two sleep cycles as the host saw them", written)) {
        PrintLine("  timeline     %s (open it in a browser)", timeline_.Path().c_str());
    } else {
        PrintLine("  timeline     FAIL %s", written.c_str());
        ++failures_;
    }
    PrintLine("  device root  %s (left in place; remove it when done)", root_.c_str());
    return failures_ == 0 && !interrupted_ && !OutputFailed() ? 0 : 1;
}

}  // namespace

std::string ExeTitle(const std::string& fileName) {
    std::u16string title = Utf8ToWide(fileName);
    if (const std::size_t dot = title.rfind(u'.'); dot != std::u16string::npos) title.resize(dot);
    if (title.size() <= 8) return WideToUtf8(title);
    unsigned sum = 0;
    for (const char16_t c : title) sum += c;
    return WideToUtf8(title.substr(0, 6)) + Format("%02X", sum & 0xFFu);
}

int RunDemo(const Options& options) {
    const DWORD mainThread = GetCurrentThreadId();
    MSG msg{};
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    StopOnOutputFailure(mainThread);
    SignalWatcher signals;
    if (!signals.Start(mainThread)) {
        PrintError("cannot watch SIGINT, SIGTERM and SIGHUP");
        return 1;
    }
    Demo demo(options);
    const int result = demo.Run();
    signals.Stop();
    return result;
}

}  // namespace Host
