// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// What the system creates is for the owning user only, whatever the umask: the monitor's
// message queue, the registry database with its side files and folder, the log folder and
// the log file.
#include <fcntl.h>
#include <mqueue.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tests/dormivo/MonitorFixture.h"
#include "tests/security/SecurityFixture.h"

namespace SecurityTest {
namespace {

using DormivoTest::MonitorTest;

// The POSIX name under which the platform keeps the monitor queue of this process.
std::string MonitorQueuePosixName() {
    return "/dormivo." + std::to_string(::geteuid()) + "." + DormivoTest::QueueName();
}

class OwnerOnlyTest : public MonitorTest {
  protected:
    UmaskScope umask_{0};  // nothing may rely on the umask to take bits away
};

TEST_F(OwnerOnlyTest, MonitorQueueIsOwnerOnly) {
    StartHost();
    const mqd_t q = ::mq_open(MonitorQueuePosixName().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_NE(q, static_cast<mqd_t>(-1)) << "errno " << errno << " for " << MonitorQueuePosixName();
    struct stat st {};
    ASSERT_EQ(::fstat(q, &st), 0);  // a message queue descriptor is a file descriptor on Linux
    ::mq_close(q);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(OwnerOnlyTest, OtherUserCannotOpenMonitorQueue) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    StartHost();
    const std::string name = MonitorQueuePosixName();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls from here: the parent has threads.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const mqd_t wq = ::mq_open(name.c_str(), O_WRONLY | O_NONBLOCK);
        const mqd_t rq = ::mq_open(name.c_str(), O_RDONLY | O_NONBLOCK);
        ::_exit(wq == static_cast<mqd_t>(-1) && rq == static_cast<mqd_t>(-1) && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "another user could open the queue (or could not drop to it: 2)";
}

TEST_F(OwnerOnlyTest, RegistryDatabaseAndItsFolderAreOwnerOnly) {
    // A device root the platform has to create itself, two levels deep.
    const std::string device = root_->HostPath("fresh/device");
    PlatformTest::SetDeviceRoot(device);
    HKEY hKey = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Sample", 0, nullptr, 0, 0, nullptr, &hKey, &disposition),
              0);
    const DWORD value = 1;
    ASSERT_EQ(RegSetValueExW(hKey, u"V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value), 0);
    RegCloseKey(hKey);

    EXPECT_EQ(ModeOf(root_->HostPath("fresh")), 0700u);
    EXPECT_EQ(ModeOf(device), 0700u);
    EXPECT_EQ(ModeOf(device + "/registry.db"), 0600u);
    const std::set<std::string> files = TreeOf(device);
    ASSERT_TRUE(files.count("registry.db") == 1) << Show(files);
    for (const std::string& file : files) {
        const std::optional<mode_t> mode = ModeOf(device + "/" + file);
        ASSERT_TRUE(mode.has_value()) << file;
        EXPECT_EQ(*mode & 077, 0u) << file << " is open to others: " << std::oct << *mode;
    }
}

TEST_F(OwnerOnlyTest, LogFolderAndLogFileAreOwnerOnly) {
    SetDword(u"SOFTWARE\\ZNK\\Tellixer", u"OutputType", 3);
    SetDword(u"SOFTWARE\\ZNK\\Tellixer\\Zone\\DefaultZone", u"OutputEnable", 1);
    Load();
    library_.Unload();
    EXPECT_EQ(ModeOf(root_->HostPath("Tellixer")), 0700u);
    const std::set<std::string> logs = TreeOf(root_->HostPath("Tellixer"));
    ASSERT_EQ(logs.size(), 1u) << Show(logs);
    const std::string logFile = root_->HostPath("Tellixer/" + *logs.begin());
    EXPECT_EQ(ModeOf(logFile), 0600u);
    // Not an empty file that merely has the right mode: the library wrote its lines there.
    EXPECT_NE(TestSupport::DecodeUtf16Le(TestSupport::ReadFileBytes(logFile)).find(u"DLL_PROCESS_ATTACH"),
              std::u16string::npos);
}

}  // namespace
}  // namespace SecurityTest
