// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The logging interface: behaviour without a logger, the zone check, the location and the
// lock, zone registration.
#include <atomic>
#include <thread>

#include "Tellix/TellixInternal.h"
#include "dormivo/Kernel.h"
#include "tests/tellix/TellixFixture.h"

namespace TellixTest {
namespace {

class InterfaceTest : public LoggerTest {};

std::atomic<int> g_evaluated{0};
int Evaluated() { return ++g_evaluated; }

// Another thread's view of the logger lock.
bool LockIsFree(TellixContext& ctx) {
    bool free = false;
    std::thread probe([&] {
        free = TryEnterCriticalSection(&ctx.m_csLock) != FALSE;
        if (free) LeaveCriticalSection(&ctx.m_csLock);
    });
    probe.join();
    return free;
}

TEST_F(InterfaceTest, WithoutLoggerEveryCallIsRefused) {
    for (DWORD zone : {0u, 1u, 65u, 127u, 128u, 0xFFFFFFFFu}) {
        for (DWORD severity : {0u, 3u, 4u, 0xFFFFFFFFu}) EXPECT_FALSE(IsZoneEnabled(zone, severity));
    }
    EXPECT_FALSE(SetLogLocation(65, 3, 0, u".\\Dormivo", 10));
    EXPECT_FALSE(LogPrint(u"never %d", 1));
    g_evaluated = 0;
    TELLIX_LOG(65, 3, u".\\Dormivo", u"value %d\n", Evaluated());
    EXPECT_EQ(g_evaluated.load(), 0);
    EXPECT_FALSE(RegisterZone(65, u"DShow::PowerStateMonitor", u"..\\Dormivo\\Dormivo", 77));
    EXPECT_FALSE(RegisterZone(3, nullptr, nullptr, -1));
    EXPECT_EQ(TakeLines(),
              (Lines{u"[..\\Dormivo\\Dormivo#77][65][DShow::PowerStateMonitor]Initialize Tellix Failed ! \r\n",
                     u"[(null)#-1][3][(null)]Initialize Tellix Failed ! \r\n"}));
}

TEST_F(InterfaceTest, ZoneCheckFollowsRegistrationThresholdOutputTypeAndEnableBits) {
    Start();
    struct Case {
        const char* What;
        DWORD Zone;
        DWORD Severity;
        WORD OutputType;
        DWORD OutputEnable;  // of zone 65
        BOOL Expected;
    };
    const Case cases[] = {
        {"threshold equal", 65, 3, 1, 1, TRUE},     {"above threshold", 65, 4, 1, 1, TRUE},
        {"below threshold", 65, 2, 1, 1, FALSE},    {"unregistered zone with OutputEnable 1", 64, 4, 1, 1, FALSE},
        {"zone id too large", 128, 4, 1, 1, FALSE}, {"OutputType 0", 65, 4, 0, 1, FALSE},
        {"OutputType 4", 65, 4, 4, 1, TRUE},        {"OutputType 2", 65, 4, 2, 1, TRUE},
        {"OutputEnable 2", 65, 4, 1, 2, FALSE},     {"OutputEnable 3", 65, 4, 1, 3, TRUE},
        {"OutputEnable 0", 65, 4, 1, 0, FALSE},
    };
    ASSERT_EQ(ctx_->m_ZoneSettings[64].OutputEnable, 1u);
    for (const Case& c : cases) {
        ctx_->m_GlobalSetting.OutputType = c.OutputType;
        ctx_->m_ZoneSettings[65].OutputEnable = c.OutputEnable;
        EXPECT_EQ(IsZoneEnabled(c.Zone, c.Severity), c.Expected) << c.What;
    }
}

TEST_F(InterfaceTest, MacroEvaluatesValuesOnlyForEnabledLines) {
    Start();
    TakeLines();
    g_evaluated = 0;
    TELLIX_LOG(65, 2, u".\\Dormivo", u"value %d\n", Evaluated());
    TELLIX_LOG(64, 4, u".\\Dormivo", u"value %d\n", Evaluated());
    EXPECT_EQ(g_evaluated.load(), 0);
    EXPECT_TRUE(TakeLines().empty());
    TELLIX_LOG(65, 3, u".\\Dormivo", u"value %d\n", Evaluated());
    EXPECT_EQ(g_evaluated.load(), 1);
    const Lines lines = TakeLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(u"[A][E][SampleCF][DefaultZ]Dormivo#")) << Show(lines);
    EXPECT_TRUE(lines[0].ends_with(u";value 1\n\n")) << Show(lines);
}

TEST_F(InterfaceTest, LocationKeepsTheFileNameAndHoldsTheLockUntilThePrint) {
    Start();
    struct Case {
        const char16_t* File;
        const char16_t* Stored;  // null: no file
    };
    static constexpr char16_t kEmpty[] = u"";
    const Case cases[] = {
        {u".\\Dormivo", u"Dormivo"},
        {u"..\\Tellix\\Tellixer", u"Tellixer"},
        {u"Tellixer", u"Tellixer"},
        {u"folder\\", u""},
        {kEmpty, u""},
        {nullptr, nullptr},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(SetLogLocation(65, 4, 0, c.File, 120));
        EXPECT_EQ(ctx_->m_dwZoneId, 65u);
        EXPECT_EQ(ctx_->m_dwSeverity, 4u);
        EXPECT_EQ(ctx_->m_dwLine, 120);
        if (c.Stored == nullptr) {
            EXPECT_EQ(ctx_->m_pszFile, nullptr);
        } else {
            ASSERT_NE(ctx_->m_pszFile, nullptr);
            EXPECT_EQ(std::u16string(ctx_->m_pszFile), c.Stored);
            // A pointer into the caller's text, not a copy.
            EXPECT_GE(ctx_->m_pszFile, c.File);
            EXPECT_LE(ctx_->m_pszFile, c.File + std::char_traits<char16_t>::length(c.File));
        }
        EXPECT_FALSE(LockIsFree(*ctx_));
        EXPECT_TRUE(LogPrint(u"x"));
        EXPECT_EQ(ctx_->m_dwZoneId, 0u);
        EXPECT_EQ(ctx_->m_dwSeverity, 0u);
        EXPECT_EQ(ctx_->m_dwErrorCode, 0u);
        EXPECT_EQ(ctx_->m_pszFile, nullptr);
        EXPECT_EQ(ctx_->m_dwLine, 0);
        EXPECT_TRUE(LockIsFree(*ctx_));
    }
}

TEST_F(InterfaceTest, RegistrationRefusalsLeaveTheSlotAsItWas) {
    Start();
    TakeLines();
    const ZoneSetting before65 = ctx_->m_ZoneSettings[65];
    struct Case {
        DWORD Zone;
        const char16_t* Name;
        const char16_t* File;
        std::u16string Diag;
    };
    const Case cases[] = {
        {5, nullptr, u".\\T", u"[.\\T#9][5][(null)]Zonename or Filename is NULL\n"},
        {5, u"Five", nullptr, u"[(null)#9][5][Five]Zonename or Filename is NULL\n"},
        {128, u"Big", u".\\T", u"[.\\T#9][128][Big]Tellix ZONEID exceed MAX_ZONE_ID\n"},
        {65, u"DShow::PowerStateMonitor", u"..\\Dormivo\\Dormivo",
         u"[..\\Dormivo\\Dormivo#9][65][DShow::PowerStateMonitor]Tellix SourcID 65 already registered with name "
         u"DefaultZone\n"},
        {1, u"Other", u".\\T", u"[.\\T#9][1][Other]Tellix SourcID 1 already registered with name Tellix\n"},
        {2, u"Other", u".\\T", u"[.\\T#9][2][Other]Tellix SourcID 2 already registered with name Win32\n"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(RegisterZone(c.Zone, c.Name, c.File, 9));
        EXPECT_EQ(TakeLines(), (Lines{c.Diag}));
    }
    EXPECT_EQ(ctx_->m_ZoneSettings[65].OutputEnable, before65.OutputEnable);
    EXPECT_EQ(std::u16string(ctx_->m_ZoneSettings[65].Name), u"DefaultZone");
    EXPECT_EQ(std::u16string(ctx_->m_ZoneSettings[65].ShortName), u"DefaultZ");
    EXPECT_FALSE(KeyExists(u"SOFTWARE\\ZNK\\Tellixer\\Zone\\DShow::PowerStateMonitor"));
    EXPECT_FALSE(KeyExists(u"SOFTWARE\\ZNK\\Tellixer\\Zone\\Big"));

    EXPECT_TRUE(RegisterZone(127, u"Last", u".\\T", 9));
    EXPECT_TRUE(TakeLines().empty());
    EXPECT_TRUE(IsZoneEnabled(127, 3));
}

TEST_F(InterfaceTest, LongNameIsCutInTheSlotButNotInTheRegistry) {
    Start();
    const std::u16string name = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";  // 40
    ASSERT_EQ(name.size(), 40u);
    EXPECT_TRUE(RegisterZone(40, name.c_str(), u".\\T", 1));
    const ZoneSetting& slot = ctx_->m_ZoneSettings[40];
    EXPECT_EQ(std::u16string(slot.Name), name.substr(0, 31));
    for (std::size_t i = 31; i < TELLIX_ZONE_NAME_CHARS; ++i) EXPECT_EQ(slot.Name[i], 0) << i;
    EXPECT_EQ(std::u16string(slot.ShortName), u"ABCDEFGH");
    EXPECT_EQ(ReadDword(u"SOFTWARE\\ZNK\\Tellixer\\Zone\\" + name, u"OutputEnable"), 1u);
    // A second id with the same name shares the key.
    EXPECT_TRUE(RegisterZone(41, name.c_str(), u".\\T", 2));
    EXPECT_EQ(std::u16string(ctx_->m_ZoneSettings[41].ShortName), u"ABCDEFGH");
}

TEST_F(InterfaceTest, LateCallAfterCloseIsRefused) {
    Start();
    TellixContext* ctx = ctx_.get();
    CloseLoggerContext(*ctx);
    EXPECT_EQ(g_pLogger.load(), nullptr);
    EXPECT_FALSE(IsZoneEnabled(65, 4));
    EXPECT_FALSE(SetLogLocation(65, 4, 0, nullptr, 1));
    // The context refuses a location once it is no longer the logger, even when reached
    // directly by a caller that read the pointer before it was cleared.
    InitializeCriticalSection(&ctx->m_csLock);
    EXPECT_FALSE(ctx->SetLogLocation(65, 4, 0, nullptr, 1));
    EXPECT_TRUE(LockIsFree(*ctx));
}

// Threads keep logging while the logger closes, through the print at a location and through
// the older pair: each line is whole and each thread's lines are in its order, every thread
// sees the refusal, and nothing touches the lock after it is deleted (checked by the
// sanitizers).
TEST_F(InterfaceTest, CloseWhileThreadsLogEndsEveryThreadCleanly) {
    for (const bool oneCall : {true, false}) {
        SCOPED_TRACE(oneCall ? "one call" : "two calls");
        root_ = std::make_unique<TestSupport::TempDeviceRoot>();
        NewContext();
        SetGlobal(u"OutputType", 2);
        Start();
        constexpr int kThreads = 4;
        std::atomic<int> written[kThreads] = {};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int n = 0;; ++n) {
                    if (!IsZoneEnabled(65, 3)) return;
                    if (oneCall) {
                        if (!LogPrintAt(65, 3, 0, u".\\Worker", t, u"line %d of thread %d", n, t)) return;
                    } else {
                        if (!SetLogLocation(65, 3, 0, u".\\Worker", t)) return;
                        LogPrint(u"line %d of thread %d", n, t);
                    }
                    ++written[t];
                }
            });
        }
        for (int t = 0; t < kThreads; ++t) {
            for (int spins = 0; written[t].load() < 20 && spins < 2000000; ++spins) std::this_thread::yield();
        }
        CloseLoggerContext(*ctx_);
        for (auto& th : threads) th.join();
        InitializeCriticalSection(&ctx_->m_csLock);  // for the fixture's clean-up
        for (int t = 0; t < kThreads; ++t) EXPECT_GE(written[t].load(), 20) << t;

        const std::u16string text = FileText();
        int next[kThreads] = {};
        std::size_t begin = text.find(u"\r\n") + 2;  // after the header
        while (begin < text.size()) {
            const std::size_t end = text.find(u'\n', begin);
            ASSERT_NE(end, std::u16string::npos) << "the last line is cut";
            const std::u16string line = text.substr(begin, end - begin);
            const std::u16string prefix = u"[A][E][SampleCF][DefaultZ]Worker#";
            ASSERT_TRUE(line.starts_with(prefix)) << TestSupport::Narrow(line);
            const int t = line[prefix.size()] - u'0';
            ASSERT_TRUE(t >= 0 && t < kThreads) << TestSupport::Narrow(line);
            EXPECT_EQ(line, prefix + Dec(static_cast<DWORD>(t)) + u";line " + Dec(static_cast<DWORD>(next[t])) +
                                u" of thread " + Dec(static_cast<DWORD>(t)));
            ++next[t];
            begin = end + 1;
        }
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], written[t].load()) << t;
    }
}

}  // namespace
}  // namespace TellixTest
