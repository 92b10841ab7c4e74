// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Message queues: messages and their flags, options and names, full and empty queues, the
// ends' access, other processes (writer, dead owner, other user), and the queue's removal.
#include <fcntl.h>
#include <mqueue.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Internal.h"
#include "Platform/TestControl.h"
#include "dormivo/Kernel.h"
#include "dormivo/MsgQueue.h"
#include "tests/support/TestSupport.h"

namespace {

constexpr DWORD kBound = 10000;
constexpr DWORD kMax = 216;

MSGQUEUEOPTIONS Options(BOOL read, DWORD maxMessages = 3, DWORD maxMessage = kMax) {
    return MSGQUEUEOPTIONS{sizeof(MSGQUEUEOPTIONS), 0, maxMessages, maxMessage, read};
}

DWORD ProcLimit(const char* path) {
    DWORD v = 0;
    std::FILE* f = std::fopen(path, "r");
    if (f != nullptr) {
        if (std::fscanf(f, "%u", &v) != 1) v = 0;
        std::fclose(f);
    }
    return v;
}

// Opens a queue by its POSIX name directly, as any other program could; -1 with errno.
mqd_t RawOpen(const std::string& posixName, int flags) { return ::mq_open(posixName.c_str(), flags | O_CLOEXEC); }

bool ExistsInSystem(const std::string& posixName) {
    const mqd_t q = RawOpen(posixName, O_RDONLY);
    if (q == static_cast<mqd_t>(-1)) return errno != ENOENT;
    ::mq_close(q);
    return true;
}

// Waits for a forked child and gives its exit code (or -1).
int WaitChild(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A forked child makes a reading queue of that name and ends as if killed, closing nothing;
// gives the child's exit code (0 when it made the queue).
int LeaveQueueOfDeadChild(const std::u16string& name) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        MSGQUEUEOPTIONS ro = Options(TRUE);
        if (CreateMsgQueue(name.c_str(), &ro) == nullptr) ::_exit(10);
        ::_exit(0);
    }
    return WaitChild(child);
}

class MsgQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        PlatformTest::Reset();
        static std::atomic<int> sequence{0};
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        name_ = TestSupport::Widen(std::string("mq-") + info->name() + "." + std::to_string(::getpid()) + "." +
                                   std::to_string(sequence++));
        posix_ = Platform::MsgQueuePosixName(name_.c_str());
        ASSERT_FALSE(posix_.empty());
    }
    void TearDown() override {
        for (HANDLE h : opened_) CloseMsgQueue(h);
        ::mq_unlink(posix_.c_str());  // a test that failed half-way leaves nothing behind
        PlatformTest::Reset();
    }

    HANDLE Open(BOOL read, DWORD maxMessages = 3, DWORD maxMessage = kMax) {
        MSGQUEUEOPTIONS o = Options(read, maxMessages, maxMessage);
        HANDLE h = CreateMsgQueue(name_.c_str(), &o);
        EXPECT_NE(h, nullptr) << "CreateMsgQueue error " << GetLastError();
        if (h != nullptr) opened_.push_back(h);
        return h;
    }
    void Closed(HANDLE h) {
        EXPECT_TRUE(CloseMsgQueue(h));
        std::erase(opened_, h);
    }

    TestSupport::TempDeviceRoot root_;
    std::u16string name_;
    std::string posix_;
    std::vector<HANDLE> opened_;
};

TEST_F(MsgQueueTest, CarriesMessagesWithTheirLengthAndFlagsInOrder) {
    HANDLE r = Open(TRUE, 10);
    HANDLE w = Open(FALSE, 10);
    struct Case {
        DWORD Bytes;
        DWORD Flags;
    };
    const Case cases[] = {{12, 0}, {16, MSGQUEUE_MSGALERT}, {1, 0}, {kMax, MSGQUEUE_MSGALERT}, {0, 0}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::vector<BYTE> payload(cases[i].Bytes);
        for (std::size_t b = 0; b < payload.size(); ++b) payload[b] = static_cast<BYTE>(i * 31 + b);
        ASSERT_TRUE(WriteMsgQueue(w, payload.data(), cases[i].Bytes, 0, cases[i].Flags)) << i;
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        BYTE buffer[3 * kMax];
        std::memset(buffer, 0xEE, sizeof buffer);
        DWORD read = 0xFFFF, flags = 0xFFFF;
        ASSERT_TRUE(ReadMsgQueue(r, buffer, sizeof buffer, &read, 0, &flags));
        EXPECT_EQ(read, cases[i].Bytes);
        EXPECT_EQ(flags, cases[i].Flags);
        for (DWORD b = 0; b < read; ++b) ASSERT_EQ(buffer[b], static_cast<BYTE>(i * 31 + b));
        EXPECT_EQ(buffer[read], 0xEE) << "nothing written past the message";
    }
}

TEST_F(MsgQueueTest, RefusesBadOptions) {
    const DWORD msgMax = ProcLimit("/proc/sys/fs/mqueue/msg_max");
    const DWORD msgSizeMax = ProcLimit("/proc/sys/fs/mqueue/msgsize_max");
    ASSERT_GT(msgMax, 0u);
    ASSERT_GT(msgSizeMax, 4u);
    struct Case {
        const char* What;
        MSGQUEUEOPTIONS Options;
    };
    const Case bad[] = {
        {"size 16", {16, 0, 3, kMax, TRUE}},
        {"size 24", {24, 0, 3, kMax, TRUE}},
        {"unknown flag", {20, 0x4, 3, kMax, TRUE}},
        {"no messages", {20, 0, 0, kMax, TRUE}},
        {"more messages than the system allows", {20, 0, msgMax + 1, kMax, TRUE}},
        {"empty messages", {20, 0, 3, 0, TRUE}},
        {"message larger than the system allows", {20, 0, 3, msgSizeMax - 3, TRUE}},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.What);
        MSGQUEUEOPTIONS o = c.Options;
        SetLastError(0);
        EXPECT_EQ(CreateMsgQueue(name_.c_str(), &o), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    SetLastError(0);
    EXPECT_EQ(CreateMsgQueue(name_.c_str(), nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(ExistsInSystem(posix_)) << "a refused call creates nothing";

    // The limits themselves are allowed, and so are the flags we know.
    MSGQUEUEOPTIONS edge{20, MSGQUEUE_NOPRECOMMIT | MSGQUEUE_ALLOW_BROKEN, msgMax, 64, TRUE};
    HANDLE h = CreateMsgQueue(name_.c_str(), &edge);
    ASSERT_NE(h, nullptr) << GetLastError();
    EXPECT_TRUE(CloseMsgQueue(h));
    MSGQUEUEOPTIONS largest{20, 0, 1, msgSizeMax - 4, TRUE};
    h = CreateMsgQueue(name_.c_str(), &largest);
    ASSERT_NE(h, nullptr) << GetLastError();
    EXPECT_TRUE(CloseMsgQueue(h));
}

TEST_F(MsgQueueTest, NamesMapOneToOneAndUnusableNamesAreRefused) {
    const std::string prefix = "/dormivo." + std::to_string(::geteuid()) + ".";
    // Pairs that a careless escape would merge.
    const std::u16string names[] = {u"a/b",  u"a%2Fb",  u"a_b",    u"a b", u"0x2a",
                                    u"0X2A", u"\u00e9", u"%C3%A9", u"",    u"."};
    std::vector<std::string> mapped;
    for (const std::u16string& n : names) {
        const std::string p = Platform::MsgQueuePosixName(n.c_str());
        SCOPED_TRACE(p);
        ASSERT_EQ(p.rfind(prefix, 0), 0u);
        EXPECT_EQ(p.find('/', 1), std::string::npos);
        for (const std::string& other : mapped) EXPECT_NE(p, other);
        mapped.push_back(p);
    }
    EXPECT_EQ(Platform::MsgQueuePosixName(u"0x2a"), prefix + "0x2a");

    const std::u16string tooLong(300, u'q');
    const WCHAR loneHigh[] = {u'a', 0xD800, u'b', 0};
    const WCHAR loneLow[] = {0xDC00, 0};
    const LPCWSTR unusable[] = {tooLong.c_str(), loneHigh, loneLow};
    for (LPCWSTR n : unusable) {
        MSGQUEUEOPTIONS o = Options(TRUE);
        SetLastError(0);
        EXPECT_EQ(CreateMsgQueue(n, &o), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
        SetLastError(0);
        EXPECT_EQ(OpenMsgQueueByName(n, &o), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
    }
    // The longest name that fits is accepted.
    const std::u16string longest(255 - (prefix.size() - 1), u'q');
    MSGQUEUEOPTIONS o = Options(TRUE);
    HANDLE h = CreateMsgQueue(longest.c_str(), &o);
    ASSERT_NE(h, nullptr) << GetLastError();
    EXPECT_TRUE(CloseMsgQueue(h));

    // Two names that differ only where an escape could merge them are two queues.
    const std::u16string a = name_ + u"/x", b = name_ + u"%2Fx";
    MSGQUEUEOPTIONS ro = Options(TRUE), wo = Options(FALSE);
    HANDLE ra = CreateMsgQueue(a.c_str(), &ro), wa = CreateMsgQueue(a.c_str(), &wo);
    HANDLE rb = CreateMsgQueue(b.c_str(), &ro);
    ASSERT_TRUE(ra && wa && rb);
    ASSERT_TRUE(WriteMsgQueue(wa, "a", 1, 0, 0));
    BYTE buffer[kMax];
    DWORD read = 0, flags = 0;
    EXPECT_FALSE(ReadMsgQueue(rb, buffer, sizeof buffer, &read, 0, &flags));
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_TRUE(ReadMsgQueue(ra, buffer, sizeof buffer, &read, 0, &flags));
    for (HANDLE x : {ra, wa, rb}) EXPECT_TRUE(CloseMsgQueue(x));
}

TEST_F(MsgQueueTest, FullAndEmptyQueuesTimeOut) {
    HANDLE r = Open(TRUE, 3, 16);
    HANDLE w = Open(FALSE, 3, 16);
    BYTE buffer[16];
    DWORD read = 0, flags = 0;
    for (DWORD timeout : {0u, 25u}) {
        SCOPED_TRACE(timeout);
        SetLastError(0);
        EXPECT_FALSE(ReadMsgQueue(r, buffer, sizeof buffer, &read, timeout, &flags));
        EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    }
    for (BYTE i = 0; i < 3; ++i) ASSERT_TRUE(WriteMsgQueue(w, &i, 1, 0, 0));
    for (DWORD timeout : {0u, 25u}) {
        SCOPED_TRACE(timeout);
        const BYTE extra = 9;
        SetLastError(0);
        EXPECT_FALSE(WriteMsgQueue(w, &extra, 1, timeout, 0));
        EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    }
    // The lost writes took nothing away: the three messages wait, in order, and room is back.
    ASSERT_TRUE(ReadMsgQueue(r, buffer, sizeof buffer, &read, 0, &flags));
    EXPECT_EQ(buffer[0], 0);
    const BYTE more = 3;
    EXPECT_TRUE(WriteMsgQueue(w, &more, 1, 0, 0));
    for (BYTE expected = 1; expected <= 3; ++expected) {
        ASSERT_TRUE(ReadMsgQueue(r, buffer, sizeof buffer, &read, 0, &flags));
        EXPECT_EQ(buffer[0], expected);
    }
}

TEST_F(MsgQueueTest, RefusesWrongEndsSizesAndHandles) {
    HANDLE r = Open(TRUE, 3, 16);
    HANDLE w = Open(FALSE, 3, 16);
    BYTE buffer[32] = {};
    DWORD read = 0, flags = 0;
    ASSERT_TRUE(WriteMsgQueue(w, buffer, 12, 0, 0));

    struct Call {
        const char* What;
        BOOL (*Run)(HANDLE r, HANDLE w);
        DWORD Error;
    };
    const Call calls[] = {
        {"read from the write end",
         [](HANDLE, HANDLE w) {
             BYTE b[32];
             DWORD n, f;
             return ReadMsgQueue(w, b, sizeof b, &n, 0, &f);
         },
         ERROR_ACCESS_DENIED},
        {"write on the read end",
         [](HANDLE r, HANDLE) {
             BYTE b[4] = {};
             return WriteMsgQueue(r, b, 4, 0, 0);
         },
         ERROR_ACCESS_DENIED},
        {"buffer below the largest message",
         [](HANDLE r, HANDLE) {
             BYTE b[15];
             DWORD n, f;
             return ReadMsgQueue(r, b, sizeof b, &n, 0, &f);
         },
         ERROR_INSUFFICIENT_BUFFER},
        {"message above the largest",
         [](HANDLE, HANDLE w) {
             BYTE b[17] = {};
             return WriteMsgQueue(w, b, sizeof b, 0, 0);
         },
         ERROR_INSUFFICIENT_BUFFER},
        {"no buffer to read into",
         [](HANDLE r, HANDLE) {
             DWORD n, f;
             return ReadMsgQueue(r, nullptr, 16, &n, 0, &f);
         },
         ERROR_INVALID_PARAMETER},
        {"no data to write", [](HANDLE, HANDLE w) { return WriteMsgQueue(w, nullptr, 4, 0, 0); },
         ERROR_INVALID_PARAMETER},
        {"unknown write flag",
         [](HANDLE, HANDLE w) {
             BYTE b[4] = {};
             return WriteMsgQueue(w, b, 4, 0, 0x8);
         },
         ERROR_INVALID_PARAMETER},
        {"read from no queue",
         [](HANDLE, HANDLE) {
             BYTE b[16];
             DWORD n, f;
             return ReadMsgQueue(reinterpret_cast<HANDLE>(0x7777), b, 16, &n, 0, &f);
         },
         ERROR_INVALID_HANDLE},
        {"write to no queue",
         [](HANDLE, HANDLE) {
             BYTE b[4] = {};
             return WriteMsgQueue(nullptr, b, 4, 0, 0);
         },
         ERROR_INVALID_HANDLE},
        {"close no queue", [](HANDLE, HANDLE) { return CloseMsgQueue(reinterpret_cast<HANDLE>(0x7777)); },
         ERROR_INVALID_HANDLE},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.What);
        SetLastError(0);
        EXPECT_FALSE(c.Run(r, w));
        EXPECT_EQ(GetLastError(), c.Error);
    }
    // The refused read with a small buffer took nothing: the 12-byte message is still there.
    ASSERT_TRUE(ReadMsgQueue(r, buffer, 16, &read, 0, &flags));
    EXPECT_EQ(read, 12u);
}

TEST_F(MsgQueueTest, InjectedFaultsFailEachCall) {
    HANDLE r = Open(TRUE);
    HANDLE w = Open(FALSE);
    struct Case {
        const char* Call;
        bool (*Fails)(const std::u16string& name, HANDLE r, HANDLE w);
    };
    const Case cases[] = {
        {"CreateMsgQueue",
         [](const std::u16string& n, HANDLE, HANDLE) {
             MSGQUEUEOPTIONS o = Options(FALSE);
             return CreateMsgQueue(n.c_str(), &o) == nullptr;
         }},
        {"OpenMsgQueueByName",
         [](const std::u16string& n, HANDLE, HANDLE) {
             MSGQUEUEOPTIONS o = Options(FALSE);
             return OpenMsgQueueByName(n.c_str(), &o) == nullptr;
         }},
        {"WriteMsgQueue", [](const std::u16string&, HANDLE, HANDLE w) { return !WriteMsgQueue(w, "x", 1, 0, 0); }},
        {"ReadMsgQueue",
         [](const std::u16string&, HANDLE r, HANDLE) {
             BYTE b[kMax];
             DWORD n, f;
             return !ReadMsgQueue(r, b, sizeof b, &n, 0, &f);
         }},
        {"CloseMsgQueue", [](const std::u16string&, HANDLE, HANDLE w) { return !CloseMsgQueue(w); }},
    };
    ASSERT_TRUE(WriteMsgQueue(w, "m", 1, 0, 0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Call);
        PlatformTest::FailCall(c.Call, ERROR_OUTOFMEMORY);
        SetLastError(0);
        EXPECT_TRUE(c.Fails(name_, r, w));
        EXPECT_EQ(GetLastError(), ERROR_OUTOFMEMORY);
    }
    EXPECT_EQ(PlatformTest::OpenHandleCount(), opened_.size()) << "failed creations made no handle";
    // The failed read lost nothing and the failed close closed nothing.
    BYTE b[kMax];
    DWORD n = 0, f = 0;
    ASSERT_TRUE(ReadMsgQueue(r, b, sizeof b, &n, 0, &f));
    EXPECT_EQ(b[0], 'm');
    EXPECT_TRUE(WriteMsgQueue(w, "y", 1, 0, 0));
}

TEST_F(MsgQueueTest, InfiniteReadIsWokenByAWrite) {
    HANDLE r = Open(TRUE);
    HANDLE w = Open(FALSE);
    struct Reader {
        HANDLE Queue;
        BYTE Buffer[kMax] = {};
        DWORD Read = 0;
        DWORD Flags = 0;
        BOOL Ok = FALSE;
    } reader{r};
    HANDLE t = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            auto* rd = static_cast<Reader*>(p);
            rd->Ok = ReadMsgQueue(rd->Queue, rd->Buffer, sizeof rd->Buffer, &rd->Read, INFINITE, &rd->Flags);
            return 0;
        },
        &reader, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 30), WAIT_TIMEOUT) << "the reader waits while the queue is empty";
    const DWORD broadcast[4] = {1, 0x00800000, 0, 0};
    ASSERT_TRUE(WriteMsgQueue(w, broadcast, sizeof broadcast, 0, MSGQUEUE_MSGALERT));
    ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
    EXPECT_TRUE(reader.Ok);
    EXPECT_EQ(reader.Read, 16u);
    EXPECT_EQ(reader.Flags, MSGQUEUE_MSGALERT);
    EXPECT_EQ(std::memcmp(reader.Buffer, broadcast, sizeof broadcast), 0);
    EXPECT_TRUE(CloseHandle(t));
}

// A reader keeps what it uses when another thread closes the handle under it.
TEST_F(MsgQueueTest, ClosingTheHandleUnderABlockedReaderKeepsItsQueue) {
    HANDLE r = Open(TRUE);
    HANDLE w = Open(FALSE);
    struct Reader {
        HANDLE Queue;
        std::atomic<bool> Reading{false};
        BYTE Buffer[kMax] = {};
        DWORD Read = 0;
        BOOL Ok = FALSE;
    } reader{r};
    HANDLE t = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            auto* rd = static_cast<Reader*>(p);
            DWORD flags = 0;
            rd->Reading = true;
            rd->Ok = ReadMsgQueue(rd->Queue, rd->Buffer, sizeof rd->Buffer, &rd->Read, INFINITE, &flags);
            return 0;
        },
        &reader, 0, nullptr);
    ASSERT_NE(t, nullptr);
    while (!reader.Reading) Sleep(1);
    Sleep(20);
    Closed(r);
    ASSERT_TRUE(WriteMsgQueue(w, "late", 4, 0, 0));
    ASSERT_EQ(WaitForSingleObject(t, kBound), WAIT_OBJECT_0);
    EXPECT_TRUE(reader.Ok);
    EXPECT_EQ(reader.Read, 4u);
    EXPECT_TRUE(CloseHandle(t));
}

TEST_F(MsgQueueTest, AnotherProcessWritesIntoTheNamedQueue) {
    HANDLE r = Open(TRUE);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        MSGQUEUEOPTIONS o = Options(FALSE);
        HANDLE w = OpenMsgQueueByName(name_.c_str(), &o);
        if (w == nullptr) ::_exit(10);
        const char message[12] = {'f', 'r', 'o', 'm', ' ', 'c', 'h', 'i', 'l', 'd', '!', 0};
        if (!WriteMsgQueue(w, message, sizeof message, 0, MSGQUEUE_MSGALERT)) ::_exit(11);
        if (!CloseMsgQueue(w)) ::_exit(12);
        ::_exit(0);
    }
    ASSERT_EQ(WaitChild(child), 0);
    BYTE buffer[kMax];
    DWORD read = 0, flags = 0;
    ASSERT_TRUE(ReadMsgQueue(r, buffer, sizeof buffer, &read, kBound, &flags));
    EXPECT_EQ(read, 12u);
    EXPECT_EQ(flags, MSGQUEUE_MSGALERT);
    EXPECT_STREQ(reinterpret_cast<const char*>(buffer), "from child!");
    EXPECT_TRUE(ExistsInSystem(posix_)) << "the writer's close leaves the owner's queue";
}

TEST_F(MsgQueueTest, OpeningByNameNeverCreates) {
    MSGQUEUEOPTIONS o = Options(FALSE);
    SetLastError(0);
    EXPECT_EQ(OpenMsgQueueByName(name_.c_str(), &o), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(ExistsInSystem(posix_));
    SetLastError(0);
    EXPECT_EQ(OpenMsgQueueByName(nullptr, &o), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(MsgQueueTest, ANewReaderNeverSeesTheMessagesOfADeadOwner) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        MSGQUEUEOPTIONS ro = Options(TRUE), wo = Options(FALSE);
        HANDLE r = CreateMsgQueue(name_.c_str(), &ro);
        HANDLE w = CreateMsgQueue(name_.c_str(), &wo);
        if (r == nullptr || w == nullptr) ::_exit(10);
        if (!WriteMsgQueue(w, "stale", 5, 0, 0)) ::_exit(11);
        ::_exit(0);  // dies without closing: the queue stays behind
    }
    ASSERT_EQ(WaitChild(child), 0);
    ASSERT_TRUE(ExistsInSystem(posix_)) << "the dead child left its queue";

    HANDLE r = Open(TRUE);
    HANDLE w = Open(FALSE);
    BYTE buffer[kMax];
    DWORD read = 0, flags = 0;
    SetLastError(0);
    EXPECT_FALSE(ReadMsgQueue(r, buffer, sizeof buffer, &read, 0, &flags));
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT) << "no old message reaches the new reader";
    ASSERT_TRUE(WriteMsgQueue(w, "fresh", 5, 0, 0));
    ASSERT_TRUE(ReadMsgQueue(r, buffer, sizeof buffer, &read, 0, &flags));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), read), "fresh");
}

// A queue whose owner was killed is removed from the system by the next process that makes a
// queue of its own, whatever its name: nothing accumulates across crashed runs.
TEST_F(MsgQueueTest, AQueueOfADeadOwnerIsSweptWhenAnyQueueIsMade) {
    const std::u16string leftName = name_ + u".left";
    const std::string leftPosix = Platform::MsgQueuePosixName(leftName.c_str());
    ASSERT_EQ(LeaveQueueOfDeadChild(leftName), 0);
    ASSERT_TRUE(ExistsInSystem(leftPosix)) << "the dead child left its queue";

    HANDLE r = Open(TRUE);  // another name
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(ExistsInSystem(leftPosix)) << "the dead owner's queue is still there";
    EXPECT_TRUE(ExistsInSystem(posix_));
}

// The sweep a test process makes before it drops its own ledger: the dead owner's queue goes,
// the living owner's queue and its line stay.
TEST_F(MsgQueueTest, ASweepOfTheLedgerRemovesOnlyTheQueuesOfDeadOwners) {
    HANDLE r = Open(TRUE);
    ASSERT_NE(r, nullptr);
    const std::u16string leftName = name_ + u".left";
    const std::string leftPosix = Platform::MsgQueuePosixName(leftName.c_str());
    ASSERT_EQ(LeaveQueueOfDeadChild(leftName), 0);
    ASSERT_TRUE(ExistsInSystem(leftPosix)) << "the dead child left its queue";

    PlatformTest::SweepQueueLedger();
    EXPECT_FALSE(ExistsInSystem(leftPosix)) << "the dead owner's queue is still there";
    EXPECT_TRUE(ExistsInSystem(posix_));
    const std::string ledger = TestSupport::ReadFileBytes(std::string(std::getenv("DORMIVO_QUEUE_LEDGER_DIR")) +
                                                          "/dormivo-queues." + std::to_string(::geteuid()));
    EXPECT_NE(ledger.find(posix_ + "\n"), std::string::npos) << "our own queue's line was dropped";
    EXPECT_EQ(ledger.find(leftPosix), std::string::npos) << ledger;
}

// A reader is in the ledger before its queue is in the system: a process killed in between
// leaves a line for the next sweep, never a queue that nobody will remove. While another
// process holds the ledger, the queue is not made yet.
TEST_F(MsgQueueTest, AReaderIsInTheLedgerBeforeItsQueueIsMade) {
    const std::string ledgerPath =
        std::string(std::getenv("DORMIVO_QUEUE_LEDGER_DIR")) + "/dormivo-queues." + std::to_string(::geteuid());
    const Platform::UniqueFd held(::open(ledgerPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);
    std::atomic<HANDLE> made{nullptr};
    std::thread reader([&] {
        MSGQUEUEOPTIONS o = Options(TRUE);
        made = CreateMsgQueue(name_.c_str(), &o);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(ExistsInSystem(posix_)) << "the queue was made before the ledger named its owner";
    EXPECT_EQ(made.load(), nullptr);
    ASSERT_EQ(::flock(held.Get(), LOCK_UN), 0);
    reader.join();
    ASSERT_NE(made.load(), nullptr);
    opened_.push_back(made.load());
    EXPECT_TRUE(ExistsInSystem(posix_));
    EXPECT_NE(TestSupport::ReadFileBytes(ledgerPath).find(std::to_string(::getpid()) + " " + posix_ + "\n"),
              std::string::npos);
}

// The ledger's folder follows the environment: a process of the user with a ledger of its
// own (as every test process has, and a host running beside the suite has not) neither
// sweeps nor sees the queues recorded in another.
TEST_F(MsgQueueTest, AProcessWithAnotherLedgerLeavesOurDeadOwnersQueuesAlone) {
    const char* ours = std::getenv("DORMIVO_QUEUE_LEDGER_DIR");
    ASSERT_NE(ours, nullptr) << "the test process has no ledger of its own";
    const std::string ourFolder = ours;
    const std::string ledgerName = "/dormivo-queues." + std::to_string(::geteuid());
    const std::u16string leftName = name_ + u".left";
    const std::string leftPosix = Platform::MsgQueuePosixName(leftName.c_str());
    ASSERT_EQ(LeaveQueueOfDeadChild(leftName), 0);
    EXPECT_NE(TestSupport::ReadFileBytes(ourFolder + ledgerName).find(leftPosix), std::string::npos);

    // Another process of the user, with its own ledger elsewhere.
    const std::string otherFolder = ourFolder + ".other";
    ASSERT_EQ(::mkdir(otherFolder.c_str(), 0700), 0);
    ::setenv("DORMIVO_QUEUE_LEDGER_DIR", otherFolder.c_str(), 1);
    HANDLE other = Open(TRUE);
    ::setenv("DORMIVO_QUEUE_LEDGER_DIR", ourFolder.c_str(), 1);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(ExistsInSystem(leftPosix)) << "a process with another ledger swept our dead child's queue";
    EXPECT_EQ(TestSupport::ReadFileBytes(otherFolder + ledgerName).find(leftPosix), std::string::npos);
    Closed(other);
    std::filesystem::remove_all(otherFolder);

    // With our own ledger, the next queue made sweeps it.
    HANDLE r = Open(TRUE);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(ExistsInSystem(leftPosix));
}

TEST_F(MsgQueueTest, TheQueueLeavesTheSystemWhenItsEndsClose) {
    // Either end may come first; both ends of the name are one queue owned by this process.
    for (const bool readFirst : {true, false}) {
        SCOPED_TRACE(readFirst);
        HANDLE first = Open(readFirst ? TRUE : FALSE);
        HANDLE second = Open(readFirst ? FALSE : TRUE);
        HANDLE r = readFirst ? first : second, w = readFirst ? second : first;
        ASSERT_TRUE(WriteMsgQueue(w, "1", 1, 0, 0));
        BYTE buffer[kMax];
        DWORD read = 0, flags = 0;
        ASSERT_TRUE(ReadMsgQueue(r, buffer, sizeof buffer, &read, 0, &flags));

        ASSERT_TRUE(ExistsInSystem(posix_));
        struct stat st {};
        const mqd_t raw = RawOpen(posix_, O_RDONLY);
        ASSERT_NE(raw, static_cast<mqd_t>(-1));
        ASSERT_EQ(::fstat(raw, &st), 0);
        ::mq_close(raw);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());

        Closed(first);
        EXPECT_TRUE(ExistsInSystem(posix_)) << "one end is still open";
        Closed(second);
        EXPECT_FALSE(ExistsInSystem(posix_));
        MSGQUEUEOPTIONS o = Options(FALSE);
        SetLastError(0);
        EXPECT_EQ(OpenMsgQueueByName(name_.c_str(), &o), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
}

// A queue that another process made (a host, for dormivo-power) is joined with the message size
// it was made with, by name or by a write end; one without room for the flags word is not ours.
TEST_F(MsgQueueTest, AQueueMadeElsewhereIsJoinedWithItsOwnSize) {
    using Join = HANDLE (*)(const WCHAR* name);
    const struct {
        const char* How;
        Join Run;
    } ways[] = {
        {"OpenMsgQueueByName",
         [](const WCHAR* name) {
             MSGQUEUEOPTIONS o = Options(FALSE, 1, 1);  // sizes are the queue's own
             return OpenMsgQueueByName(name, &o);
         }},
        {"CreateMsgQueue write end",
         [](const WCHAR* name) {
             MSGQUEUEOPTIONS o = Options(FALSE);
             return CreateMsgQueue(name, &o);
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.How);
        for (const long size : {long{kMax}, 1L}) {
            SCOPED_TRACE(size);
            mq_attr attr{};
            attr.mq_maxmsg = 3;
            attr.mq_msgsize = size + 4;
            const mqd_t raw = ::mq_open(posix_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600, &attr);
            ASSERT_NE(raw, static_cast<mqd_t>(-1));
            SetLastError(0);
            HANDLE w = way.Run(name_.c_str());
            ASSERT_NE(w, nullptr) << "error " << GetLastError();
            std::vector<BYTE> message(static_cast<std::size_t>(size) + 1, 'm');
            EXPECT_TRUE(WriteMsgQueue(w, message.data(), static_cast<DWORD>(size), 0, 0));
            EXPECT_FALSE(WriteMsgQueue(w, message.data(), static_cast<DWORD>(size) + 1, 0, 0))
                << "larger than the queue's";
            std::vector<char> got(static_cast<std::size_t>(size) + 4 + 1);
            unsigned priority = 0;
            EXPECT_EQ(::mq_receive(raw, got.data(), got.size(), &priority), size + 4);
            EXPECT_TRUE(CloseMsgQueue(w));
            ::mq_close(raw);
            ::mq_unlink(posix_.c_str());
        }
        // Messages of fewer than the four bytes of the flags word: not one of our queues.
        mq_attr attr{};
        attr.mq_maxmsg = 3;
        attr.mq_msgsize = 2;
        const mqd_t raw = ::mq_open(posix_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600, &attr);
        ASSERT_NE(raw, static_cast<mqd_t>(-1));
        ::mq_close(raw);
        SetLastError(0);
        EXPECT_EQ(way.Run(name_.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
        ::mq_unlink(posix_.c_str());
    }
}

TEST_F(MsgQueueTest, AQueueOthersCouldUseIsRefused) {
    // Made under our name by someone else's rules: readable and writable by all.
    mq_attr attr{};
    attr.mq_maxmsg = 3;
    attr.mq_msgsize = kMax + 4;
    const mode_t old = ::umask(0);
    const mqd_t raw = ::mq_open(posix_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666, &attr);
    ::umask(old);
    ASSERT_NE(raw, static_cast<mqd_t>(-1));
    ::mq_close(raw);

    MSGQUEUEOPTIONS wo = Options(FALSE);
    SetLastError(0);
    EXPECT_EQ(OpenMsgQueueByName(name_.c_str(), &wo), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SetLastError(0);
    EXPECT_EQ(CreateMsgQueue(name_.c_str(), &wo), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // A new reader replaces it with a queue of its own.
    HANDLE r = Open(TRUE);
    ASSERT_NE(r, nullptr);
    struct stat st {};
    const mqd_t again = RawOpen(posix_, O_RDONLY);
    ASSERT_NE(again, static_cast<mqd_t>(-1));
    ASSERT_EQ(::fstat(again, &st), 0);
    ::mq_close(again);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MsgQueueTest, OtherUsersCannotOpenTheQueue) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    HANDLE r = Open(TRUE);
    ASSERT_NE(r, nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        const mqd_t q = RawOpen(posix_, O_WRONLY);
        if (q != static_cast<mqd_t>(-1)) ::_exit(11);
        if (errno != EACCES) ::_exit(12);
        // Through the platform the name is that user's own, where no such queue exists.
        MSGQUEUEOPTIONS o = Options(FALSE);
        if (OpenMsgQueueByName(name_.c_str(), &o) != nullptr) ::_exit(13);
        if (GetLastError() != ERROR_FILE_NOT_FOUND) ::_exit(14);
        ::_exit(0);
    }
    EXPECT_EQ(WaitChild(child), 0);
}

// Any process of the user can mq_send into a queue. What did not come through WriteMsgQueue
// is delivered as the bytes it is, with no flags, and the queue reads on.
TEST_F(MsgQueueTest, AForeignMessageOfAnyLengthIsDeliveredAsItsBytes) {
    HANDLE r = Open(TRUE);
    HANDLE w = Open(FALSE);
    const mqd_t raw = RawOpen(posix_, O_WRONLY);
    ASSERT_NE(raw, static_cast<mqd_t>(-1));
    std::vector<std::string> foreign;
    for (std::size_t length = 0; length <= 20; ++length) {
        std::string bytes;
        for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>(0xA0 + i));
        foreign.push_back(bytes);
    }
    foreign.push_back(std::string("\0\0\0\0ok", 6));  // a zero word is no frame word
    foreign.push_back(
        std::string("\x01"
                    "DM",
                    3));                            // a frame word cut short
    foreign.push_back(std::string(kMax + 4, 'x'));  // as long as the queue allows
    BYTE buffer[kMax + 4];
    for (const std::string& bytes : foreign) {
        SCOPED_TRACE(bytes.size());
        ASSERT_EQ(::mq_send(raw, bytes.data(), bytes.size(), 0), 0);
        DWORD read = 99, flags = 99;
        ASSERT_TRUE(ReadMsgQueue(r, buffer, sizeof buffer, &read, 0, &flags)) << "error " << GetLastError();
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), read), bytes);
        EXPECT_EQ(flags, 0u);
    }
    // Longer than the reader's buffer: refused (and gone), and the next message is intact.
    ASSERT_EQ(::mq_send(raw, foreign.back().data(), foreign.back().size(), 0), 0);
    ::mq_close(raw);
    ASSERT_TRUE(WriteMsgQueue(w, "ok", 2, 0, MSGQUEUE_MSGALERT));
    DWORD read = 0, flags = 0;
    SetLastError(0);
    EXPECT_FALSE(ReadMsgQueue(r, buffer, kMax, &read, 0, &flags));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_TRUE(ReadMsgQueue(r, buffer, kMax, &read, 0, &flags));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), read), "ok");
    EXPECT_EQ(flags, MSGQUEUE_MSGALERT);
}

TEST_F(MsgQueueTest, QueuesWithoutANameArePrivateAndSeparate) {
    MSGQUEUEOPTIONS o = Options(TRUE, 3, 16);
    HANDLE a = CreateMsgQueue(nullptr, &o);
    HANDLE b = CreateMsgQueue(nullptr, &o);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    auto endA = Platform::LookupHandle(a, Platform::Object::Type::MsgQueue);
    ASSERT_TRUE(endA);
    DWORD error = 0;
    ASSERT_TRUE(Platform::WriteMsgQueueNow(*endA, "a", 1, 0, &error));
    BYTE buffer[16];
    DWORD read = 0, flags = 0;
    EXPECT_FALSE(ReadMsgQueue(b, buffer, sizeof buffer, &read, 0, &flags));
    EXPECT_TRUE(ReadMsgQueue(a, buffer, sizeof buffer, &read, 0, &flags));
    EXPECT_TRUE(CloseMsgQueue(a));
    EXPECT_TRUE(CloseMsgQueue(b));
}

}  // namespace
