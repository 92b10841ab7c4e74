#include "tests/support/TestSupport.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Platform/TestControl.h"
#include "Runtime/WideString.h"

namespace TestSupport {

TempDeviceRoot::TempDeviceRoot() {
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
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

std::u16string DecodeUtf16Le(const std::string& bytes) {
    std::u16string out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return out;
}

std::string Narrow(const std::u16string& s) { return WideToUtf8(s); }
std::u16string Widen(const std::string& s) { return Utf8ToWide(s); }

DebugCapture::DebugCapture(bool alsoStderr) { PlatformTest::CaptureDebugOutput(alsoStderr); }
DebugCapture::~DebugCapture() { PlatformTest::StopDebugCapture(); }

std::vector<std::u16string> DebugCapture::Lines() {
    std::vector<std::u16string> fresh = PlatformTest::TakeDebugLines();
    kept_.insert(kept_.end(), fresh.begin(), fresh.end());
    return fresh;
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
    ProcessResult result;
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return result;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    std::size_t written = 0;
    while (written < stdinText.size()) {
        const ssize_t n = ::write(in[1], stdinText.data() + written, stdinText.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    // Read both pipes without letting either fill up.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.Stdout : result.Stderr).append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace TestSupport
