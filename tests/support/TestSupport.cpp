// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tests/support/TestSupport.h"

#include "tests/support/ChildProcess.h"

#include <dlfcn.h>
#include <mqueue.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "Platform/Internal.h"
#include "Platform/TestControl.h"
#include "Runtime/WideString.h"
#include "dormivo/PowerProtocol.h"

namespace TestSupport {

void UseOwnQueueLedger() {
    // Kept to the very end of the process: the removal runs after static objects are gone.
    static const std::string* const folder = [] {
        std::filesystem::create_directories(DORMIVO_TEST_ROOT_BASE);
        auto* path = new std::string(std::string(DORMIVO_TEST_ROOT_BASE) + "/ledger." + std::to_string(::getpid()));
        std::error_code ignored;
        std::filesystem::remove_all(*path, ignored);
        std::filesystem::create_directories(*path);
        ::chmod(path->c_str(), 0700);
        ::setenv("DORMIVO_QUEUE_LEDGER_DIR", path->c_str(), 1);
        // Process ids are reused: a monitor queue under this process's id left by a killed
        // process of an earlier run would pass for the library's, and a tool sent to this
        // process would write into it.
        const std::string monitorName = MonitorQueueName(static_cast<unsigned>(::getpid()));
        ::mq_unlink(Platform::MsgQueuePosixName(Widen(monitorName).c_str()).c_str());
        static const pid_t owner = ::getpid();
        std::atexit([] {
            if (::getpid() != owner) return;  // a forked child that exits: not its folder
            // Children killed by the tests leave their queues here; nobody would sweep them
            // once the folder is gone.
            PlatformTest::SweepQueueLedger();
            std::error_code ignoredAtExit;
            std::filesystem::remove_all(*folder, ignoredAtExit);
        });
        return path;
    }();
}

namespace {
// Before any test runs (and before any thread exists that could read the environment).
const bool g_ownQueueLedger = (UseOwnQueueLedger(), true);
}  // namespace

TempDeviceRoot::TempDeviceRoot() {
    UseOwnQueueLedger();
    static std::atomic<int> sequence{0};
    std::filesystem::create_directories(DORMIVO_TEST_ROOT_BASE);
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "root";
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '_';
    }
    path_ = std::string(DORMIVO_TEST_ROOT_BASE) + "/" + name + "." + std::to_string(getpid()) + "." +
            std::to_string(sequence++);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    ::chmod(path_.c_str(), 0700);
    PlatformTest::SetDeviceRoot(path_);
    ::setenv("DORMIVO_ROOT", path_.c_str(), 1);
}

TempDeviceRoot::~TempDeviceRoot() {
    if (std::getenv("DORMIVO_KEEP_TEST_ROOTS") == nullptr) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

std::string BinPath(const std::string& name) { return std::string(DORMIVO_BIN_DIR) + "/" + name; }

std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::u16string DecodeUtf16Le(const std::string& bytes) { return Utf16LeToWide(bytes); }
std::string EncodeUtf16Le(const std::u16string& text) { return WideToUtf16Le(text); }

std::string Narrow(const std::u16string& s) { return WideToUtf8(s); }
std::u16string Widen(const std::string& s) { return Utf8ToWide(s); }

DebugCapture::DebugCapture(bool alsoStderr) { PlatformTest::CaptureDebugOutput(alsoStderr); }
DebugCapture::~DebugCapture() { PlatformTest::StopDebugCapture(); }

std::vector<std::u16string> DebugCapture::Lines() {
    std::vector<std::u16string> fresh = PlatformTest::TakeDebugLines();
    kept_.insert(kept_.end(), fresh.begin(), fresh.end());
    return fresh;
}

std::string MonitorQueueName(unsigned pid) {
    char name[MONITOR_QUEUE_NAME_MIN_CHARS];
    FormatMonitorQueueName(name, sizeof name, pid);
    return name;
}

std::string DebugCapture::Text() {
    Lines();
    std::string all;
    for (const auto& line : kept_) all += Narrow(line);
    return all;
}

DormivoLibrary::~DormivoLibrary() {
    if (handle_ != nullptr) Unload();
}

void DormivoLibrary::Load(const std::string& path) {
    path_ = path.empty() ? BinPath("libdormivo.so") : path;
    handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
    init_ = reinterpret_cast<InitFn>(::dlsym(handle_, "InitDormivo"));
    deinit_ = reinterpret_cast<DeInitFn>(::dlsym(handle_, "DeInitDormivo"));
}

bool DormivoLibrary::Unload() {
    if (handle_ == nullptr) return true;
    ::dlclose(handle_);
    handle_ = nullptr;
    init_ = nullptr;
    deinit_ = nullptr;
    void* still = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (still != nullptr) {
        ::dlclose(still);
        return false;
    }
    return true;
}

void* DormivoLibrary::Symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& stdinText) {
    ChildProcess child(argv);
    child.Write(stdinText);
    child.CloseStdin();
    ProcessResult result;
    const std::optional<int> code = child.Wait(std::chrono::minutes(5));
    if (!code) ADD_FAILURE() << argv[0] << " did not end within five minutes";
    result.ExitCode = code.value_or(-1);
    result.Stdout = child.Stdout();
    result.Stderr = child.Stderr();
    return result;
}

}  // namespace TestSupport
