// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Small fixtures shared by the suites: a private device root per test, captured debug
// output, the real library loaded with dlopen, and child processes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dormivo/Types.h"

namespace TestSupport {

// A new, empty device root for this test (under the build folder), used by this process
// (PlatformTest::SetDeviceRoot) and by the children it starts ($DORMIVO_ROOT). Removed at
// the end unless DORMIVO_KEEP_TEST_ROOTS is set.
class TempDeviceRoot {
  public:
    TempDeviceRoot();
    ~TempDeviceRoot();
    TempDeviceRoot(const TempDeviceRoot&) = delete;
    TempDeviceRoot& operator=(const TempDeviceRoot&) = delete;

    const std::string& Path() const { return path_; }
    // The Linux path of a device-relative path ("Tellixer/x.log").
    std::string HostPath(const std::string& relative) const { return path_ + "/" + relative; }

  private:
    std::string path_;
};

// Gives this test process (and the children it starts) a queue ledger of its own, in a new
// folder named by $DORMIVO_QUEUE_LEDGER_DIR, removed when the process exits: other processes
// of the user (a host running beside the suite, other suites) neither see nor sweep the
// queues of this test. Also removes a monitor queue left under this process's id by a
// killed process of an earlier run. Done once, before the first test; safe to call again.
void UseOwnQueueLedger();

// Path of a built program or module in the build's bin folder.
std::string BinPath(const std::string& name);

std::string ReadFileBytes(const std::string& path);
bool FileExists(const std::string& path);
// UTF-16LE bytes to text (an odd last byte is dropped).
std::u16string DecodeUtf16Le(const std::string& bytes);
// Text to its UTF-16LE bytes.
std::string EncodeUtf16Le(const std::u16string& text);

std::string Narrow(const std::u16string& s);  // UTF-8
std::u16string Widen(const std::string& s);

// The name of the monitor queue of the library in process pid ("0x" and the id in hex).
std::string MonitorQueueName(unsigned pid);

// Captured debug output: starts capturing when built; Lines() takes what came so far.
class DebugCapture {
  public:
    explicit DebugCapture(bool alsoStderr = false);
    ~DebugCapture();
    std::vector<std::u16string> Lines();
    // Everything captured so far (and kept), as one UTF-8 text.
    std::string Text();

  private:
    std::vector<std::u16string> kept_;
};

// The real library, loaded with dlopen and unloaded with dlclose.
class DormivoLibrary {
  public:
    using InitFn = HWND (*)(void*);
    using DeInitFn = void (*)();

    DormivoLibrary() = default;
    ~DormivoLibrary();
    DormivoLibrary(const DormivoLibrary&) = delete;
    DormivoLibrary& operator=(const DormivoLibrary&) = delete;

    // Loads libdormivo.so (or the module at path); fails the test when it cannot.
    void Load(const std::string& path = "");
    // dlclose; true when the module really left the process.
    bool Unload();
    bool Loaded() const { return handle_ != nullptr; }

    HWND Init(void* record) const { return init_(record); }
    void DeInit() const { deinit_(); }
    void* Symbol(const char* name) const;

  private:
    void* handle_ = nullptr;
    std::string path_;
    InitFn init_ = nullptr;
    DeInitFn deinit_ = nullptr;
};

struct ProcessResult {
    int ExitCode = -1;  // exit status, or 128 + signal
    std::string Stdout;
    std::string Stderr;
};

// Runs a program to its end with the given standard input; environment inherited.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& stdinText = "");

// The command that runs argv: itself, or, in a cross build whose programs run under an
// emulator (CMAKE_CROSSCOMPILING_EMULATOR), the emulator's words before it when argv[0] is a
// program of the build's own kind. User-mode emulation cannot exec such a program by itself.
// The build machine's programs (sh, env, python3, dbus-daemon) run as they are, so a program
// of the build that one of them is to exec goes through here first. ChildProcess and
// RunProcess apply it to their argv[0].
std::vector<std::string> ProgramCommand(const std::vector<std::string>& argv);

}  // namespace TestSupport
