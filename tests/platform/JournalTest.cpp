// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Debug lines as journal entries. Each case runs in a child process with a private /run
// (its own mount namespace), where the child itself listens on the journal's socket
// /run/systemd/journal/socket and reads what arrived: the entries with their fields, and
// what reached standard error instead.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Platform/Project.h"
#include "Platform/TestControl.h"
#include "dormivo/Debug.h"

namespace {

using Entry = std::map<std::string, std::string>;

enum class Stream { Ours, Another, Unset };

struct Arrived {
    std::vector<Entry> Entries;
    std::string Stderr;
    std::string Skipped;  // why the child could not make its own /run
};

// The journal's native form: "NAME=value\n", or for a value with line feeds "NAME\n", its
// length as 64-bit little-endian, the value and "\n".
Entry ParseEntry(const std::string& datagram) {
    Entry entry;
    std::size_t at = 0;
    while (at < datagram.size()) {
        const std::size_t end = datagram.find('\n', at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "a field without its line end";
            break;
        }
        const std::string head = datagram.substr(at, end - at);
        const std::size_t equals = head.find('=');
        if (equals != std::string::npos) {
            entry[head.substr(0, equals)] = head.substr(equals + 1);
            at = end + 1;
            continue;
        }
        std::uint64_t size = 0;
        for (int i = 7; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(datagram[end + 1 + i]);
        entry[head] = datagram.substr(end + 9, size);
        at = end + 9 + size + 1;
    }
    return entry;
}

void Send(int fd, char kind, const std::string& data) {
    const std::uint32_t size = static_cast<std::uint32_t>(data.size());
    std::string frame(1, kind);
    frame.append(reinterpret_cast<const char*>(&size), sizeof size);
    frame += data;
    for (std::size_t at = 0; at < frame.size();) {
        const ssize_t n = ::write(fd, frame.data() + at, frame.size() - at);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
    }
}

// In the child: a /run of its own; "" when made, else why not.
std::string PrivateRun() {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("making / private: ") + std::strerror(errno);
    }
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
        return std::string("mounting a tmpfs on /run: ") + std::strerror(errno);
    }
    ::mkdir("/run/systemd", 0755);
    ::mkdir("/run/systemd/journal", 0755);
    return {};
}

[[noreturn]] void Child(int result, const std::function<void()>& body, Stream stream, bool listen) {
    if (const std::string why = PrivateRun(); !why.empty()) {
        Send(result, 'S', why);
        ::_exit(0);
    }
    int journal = -1;
    if (listen) {
        journal = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/run/systemd/journal/socket");
        if (journal < 0 || ::bind(journal, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            Send(result, 'F', std::string("cannot listen on the journal socket: ") + std::strerror(errno));
            ::_exit(1);
        }
    }
    int err[2];
    if (::pipe2(err, O_CLOEXEC | O_NONBLOCK) != 0) ::_exit(1);
    ::dup2(err[1], STDERR_FILENO);
    struct stat st {};
    ::fstat(STDERR_FILENO, &st);
    char value[64];
    std::snprintf(value, sizeof value, "%llu:%llu", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino) + (stream == Stream::Another ? 1 : 0));
    if (stream == Stream::Unset) {
        ::unsetenv("JOURNAL_STREAM");
    } else {
        ::setenv("JOURNAL_STREAM", value, 1);
    }
    PlatformTest::Reset();  // the journal is decided again, with this environment

    body();

    // A datagram is in the socket's queue once its send has returned.
    char buffer[65536];
    for (ssize_t n; journal >= 0 && (n = ::recv(journal, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
        Send(result, 'D', std::string(buffer, static_cast<std::size_t>(n)));
    }
    std::string text;
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    Send(result, 'E', text);
    ::_exit(0);
}

Arrived UnderJournal(const std::function<void()>& body, Stream stream = Stream::Ours, bool listen = true) {
    int pipe[2];
    EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe[0]);
        Child(pipe[1], body, stream, listen);
    }
    ::close(pipe[1]);
    std::string all;
    char buffer[65536];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);

    Arrived arrived;
    for (std::size_t at = 0; at + 5 <= all.size();) {
        const char kind = all[at];
        std::uint32_t size = 0;
        std::memcpy(&size, all.data() + at + 1, sizeof size);
        const std::string data = all.substr(at + 5, size);
        at += 5 + size;
        if (kind == 'D') arrived.Entries.push_back(ParseEntry(data));
        if (kind == 'E') arrived.Stderr = data;
        if (kind == 'S') arrived.Skipped = data;
        if (kind == 'F') ADD_FAILURE() << data;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed";
    return arrived;
}

class JournalTest : public ::testing::Test {
  protected:
    void SetUp() override { PlatformTest::Reset(); }
    void TearDown() override { PlatformTest::Reset(); }
};

#define SKIP_WITHOUT_PRIVATE_RUN(arrived) \
    if (!(arrived).Skipped.empty()) GTEST_SKIP() << "no mount namespace here: " << (arrived).Skipped

TEST_F(JournalTest, EachLineFormGivesItsFields) {
    struct Case {
        const char16_t* Line;
        Entry Fields;  // besides SYSLOG_IDENTIFIER
    };
    const Case cases[] = {
        {u"[A][E][SampleCF][DefaultZ][57]Dormivo#120;Ready\n",
         {{"MESSAGE", "[A][E][SampleCF][DefaultZ][57]Dormivo#120;Ready"},
          {"PRIORITY", "3"},
          {"DORMIVO_TITLE", "SampleCF"},
          {"DORMIVO_ZONE", "DefaultZ"},
          {"DORMIVO_THREAD", "57"},
          {"DORMIVO_SOURCE", "Dormivo"},
          {"DORMIVO_LINE", "120"}}},
        {u"[A][W][SampleCF][Tellix]Ready\n",
         {{"MESSAGE", "[A][W][SampleCF][Tellix]Ready"},
          {"PRIORITY", "4"},
          {"DORMIVO_TITLE", "SampleCF"},
          {"DORMIVO_ZONE", "Tellix"}}},
        {u"[A][F][t][z]x\n",
         {{"MESSAGE", "[A][F][t][z]x"}, {"PRIORITY", "2"}, {"DORMIVO_TITLE", "t"}, {"DORMIVO_ZONE", "z"}}},
        {u"[A][I][t][z]x\n",
         {{"MESSAGE", "[A][I][t][z]x"}, {"PRIORITY", "6"}, {"DORMIVO_TITLE", "t"}, {"DORMIVO_ZONE", "z"}}},
        {u"[A][R][t][z]x\n",
         {{"MESSAGE", "[A][R][t][z]x"}, {"PRIORITY", "7"}, {"DORMIVO_TITLE", "t"}, {"DORMIVO_ZONE", "z"}}},
        // A message that begins with a line feed travels in the binary form, whole.
        {u"[A][E][t][z]Dormivo#136;\n[Dormivo] +PowerStateMonitorThread...\r\n\n",
         {{"MESSAGE", "[A][E][t][z]Dormivo#136;\n[Dormivo] +PowerStateMonitorThread..."},
          {"PRIORITY", "3"},
          {"DORMIVO_TITLE", "t"},
          {"DORMIVO_ZONE", "z"},
          {"DORMIVO_SOURCE", "Dormivo"},
          {"DORMIVO_LINE", "136"}}},
        {u"[14:03:27][SampleCF.exe][Version : 1.0.2.15]\r\n",
         {{"MESSAGE", "[14:03:27][SampleCF.exe][Version : 1.0.2.15]"},
          {"PRIORITY", "6"},
          {"DORMIVO_TITLE", "SampleCF"}}},
        {u"[00:12:45:317][SampleCF.exe][57]Create the log file\n\n",
         {{"MESSAGE", "[00:12:45:317][SampleCF.exe][57]Create the log file"},
          {"PRIORITY", "6"},
          {"DORMIVO_TITLE", "SampleCF"},
          {"DORMIVO_THREAD", "57"}}},
        {u"[.\\Dormivo#20][65][DefaultZone]Tellix SourcID 65 already registered with name DefaultZone\n",
         {{"MESSAGE", "[.\\Dormivo#20][65][DefaultZone]Tellix SourcID 65 already registered with name DefaultZone"},
          {"PRIORITY", "6"},
          {"DORMIVO_ZONE", "DefaultZone"},
          {"DORMIVO_ZONE_ID", "65"},
          {"DORMIVO_SOURCE", ".\\Dormivo"},
          {"DORMIVO_LINE", "20"}}},
        {u"plain words\n", {{"MESSAGE", "plain words"}, {"PRIORITY", "6"}}},
    };
    const Arrived arrived = UnderJournal([&] {
        for (const Case& c : cases) OutputDebugStringW(c.Line);
    });
    SKIP_WITHOUT_PRIVATE_RUN(arrived);
    EXPECT_EQ(arrived.Stderr, "");
    ASSERT_EQ(arrived.Entries.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].Fields.at("MESSAGE"));
        Entry want = cases[i].Fields;
        want["SYSLOG_IDENTIFIER"] = "test_platform";
        EXPECT_EQ(arrived.Entries[i], want);
    }
}

TEST_F(JournalTest, StandardErrorWhenNotUnderTheJournalOrTurnedOff) {
    struct Case {
        const char* Name;
        Stream Which;
        const char* Setting;  // DORMIVO_JOURNAL, or null
    };
    const Case cases[] = {
        {"no JOURNAL_STREAM", Stream::Unset, nullptr},
        {"JOURNAL_STREAM names another stream (inherited)", Stream::Another, nullptr},
        {"DORMIVO_JOURNAL=0", Stream::Ours, "0"},
        {"DORMIVO_JOURNAL=off", Stream::Ours, "off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Arrived arrived = UnderJournal(
            [&] {
                if (c.Setting != nullptr) ::setenv("DORMIVO_JOURNAL", c.Setting, 1);
                OutputDebugStringW(u"[A][E][t][z]to stderr\n");
            },
            c.Which);
        SKIP_WITHOUT_PRIVATE_RUN(arrived);
        EXPECT_TRUE(arrived.Entries.empty());
        EXPECT_EQ(arrived.Stderr, "[A][E][t][z]to stderr\n");
    }
    // And on: an entry, nothing on stderr.
    const Arrived on = UnderJournal([] {
        ::setenv("DORMIVO_JOURNAL", "1", 1);
        OutputDebugStringW(u"[A][E][t][z]to the journal\n");
    });
    SKIP_WITHOUT_PRIVATE_RUN(on);
    ASSERT_EQ(on.Entries.size(), 1u);
    EXPECT_EQ(on.Entries[0].at("MESSAGE"), "[A][E][t][z]to the journal");
    EXPECT_EQ(on.Stderr, "");
}

TEST_F(JournalTest, ALineTheJournalDoesNotTakeGoesToStandardError) {
    // Under the journal by the environment, but nobody listens on its socket.
    const Arrived arrived = UnderJournal([] { OutputDebugStringW(u"[A][E][t][z]kept\n"); }, Stream::Ours, false);
    SKIP_WITHOUT_PRIVATE_RUN(arrived);
    EXPECT_EQ(arrived.Stderr, "[A][E][t][z]kept\n");
}

// The logger's lines made in UTF-8 take the same way: an entry under the journal, and stderr
// when the journal does not take it.
TEST_F(JournalTest, AUtf8LineGoesTheWayOfTheOthers) {
    static constexpr char kLine[] = "[A][E][t][z]made in UTF-8\n";
    const auto write = [] { Platform::OutputDebugUtf8Line(kLine, sizeof kLine - 1); };
    const Arrived listened = UnderJournal(write);
    SKIP_WITHOUT_PRIVATE_RUN(listened);
    ASSERT_EQ(listened.Entries.size(), 1u);
    EXPECT_EQ(listened.Entries[0].at("MESSAGE"), "[A][E][t][z]made in UTF-8");
    EXPECT_EQ(listened.Entries[0].at("DORMIVO_ZONE"), "z");
    EXPECT_EQ(listened.Stderr, "");
    const Arrived refused = UnderJournal(write, Stream::Ours, false);
    EXPECT_EQ(refused.Stderr, kLine);
}

}  // namespace
