// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// A burst of transitions written as fast as the monitor's 3-message queue takes them, by
// several writers at once, each as dormivo-power writes: the queue opened by name, each
// message with time-out 0 and written again while the queue is full.
//
// Each writer numbers its messages in flags that only log (no dispatch row holds them), and
// every tenth message is an idle transition, which the host must see as one TOGGLE_STATE.
// The window messages show that every message was handled once and in each writer's order;
// the debug lines show that each callback belongs to exactly one idle message.
#include <cstdlib>

#include "tests/dormivo/MonitorFixture.h"

#ifndef DORMIVO_BURST_MESSAGES
#define DORMIVO_BURST_MESSAGES 100000
#endif

namespace DormivoTest {
namespace {

constexpr unsigned kWriters = 4;
constexpr unsigned kPerWriter = DORMIVO_BURST_MESSAGES / kWriters;
constexpr DWORD kNumbered = 0x40000000;  // no dispatch row: the message only logs

DWORD NumberedFlags(unsigned writer, unsigned seq) { return kNumbered | (writer << 24) | seq; }
bool IsIdleSlot(unsigned seq) { return seq % 10 == 9; }

struct WriterResult {
    unsigned Full = 0;   // writes refused because the queue was full
    unsigned Other = 0;  // any other failure
    DWORD OtherError = 0;
};

// Writes one message, again and again while the queue is full.
bool WriteRecord(HANDLE queue, DWORD flags, WriterResult& result) {
    const DWORD record[4] = {PBT_TRANSITION, flags, 0, 0};
    while (!WriteMsgQueue(queue, record, sizeof record, 0, 0)) {
        const DWORD error = GetLastError();
        if (error != ERROR_TIMEOUT) {
            ++result.Other;
            result.OtherError = error;
            return false;
        }
        ++result.Full;
        std::this_thread::yield();
    }
    return true;
}

HANDLE OpenMonitorQueue(WriterResult& result) {
    MSGQUEUEOPTIONS options = {sizeof(MSGQUEUEOPTIONS), 0, 3, 216, FALSE};
    const std::u16string name = TestSupport::Widen(QueueName());
    HANDLE queue = OpenMsgQueueByName(name.c_str(), &options);
    if (queue == nullptr) {
        result.Other = 1;
        result.OtherError = GetLastError();
    }
    return queue;
}

void WriteOne(DWORD flags, WriterResult& result) {
    HANDLE queue = OpenMonitorQueue(result);
    if (queue == nullptr) return;
    WriteRecord(queue, flags, result);
    CloseMsgQueue(queue);
}

void Write(unsigned writer, WriterResult& result) {
    HANDLE queue = OpenMonitorQueue(result);
    if (queue == nullptr) return;
    for (unsigned seq = 0; seq < kPerWriter; ++seq) {
        if (!WriteRecord(queue, IsIdleSlot(seq) ? POWER_STATE_IDLE : NumberedFlags(writer, seq), result)) break;
    }
    CloseMsgQueue(queue);
}

// Follows the monitor's lines as they come: each idle message is followed by its toggle and
// the host's callback, and no callback comes anywhere else.
struct LineChecker {
    enum class Expect { Any, Toggle, Callback } Next = Expect::Any;
    std::size_t Messages = 0;
    std::size_t Idles = 0;
    std::size_t Callbacks = 0;
    std::size_t Misplaced = 0;
    std::string FirstMisplaced;

    void Take(const std::string& entry) {
        if (entry.rfind("[Dormivo] Message=0x00000001; dwPmFlags=0x", 0) == 0) {
            if (Next != Expect::Any) Misplace(entry);
            ++Messages;
            if (entry.find("dwPmFlags=0x00100000 ") != std::string::npos) {
                ++Idles;
                Next = Expect::Toggle;
            }
        } else if (entry == "CDormivo::pfnChangeState = TOGGLE_STATE\n") {
            if (Next != Expect::Toggle) Misplace(entry);
            Next = Expect::Callback;
        } else if (entry.rfind("[host] change ", 0) == 0) {
            if (Next != Expect::Callback || entry != "[host] change 3") Misplace(entry);
            ++Callbacks;
            Next = Expect::Any;
        }
    }

    void Misplace(const std::string& entry) {
        if (Misplaced++ == 0) FirstMisplaced = entry;
    }
};

class Burst : public MonitorTest {
  protected:
    void Drain(LineChecker& checker) {
        for (const auto& line : PlatformTest::TakeDebugLines()) checker.Take(EntryOf(line));
    }

    void DrainWindow(std::vector<WPARAM>& seen) {
        MSG msg{};
        while (PeekMessageW(&msg, window_, 0, 0, PM_REMOVE)) {
            if (msg.message == DORMIVO_POWER_MESSAGE) seen.push_back(msg.wParam);
        }
    }
};

TEST_F(Burst, EveryWrittenMessageIsHandledOnceAndInOrder) {
    Load();
    CreatePluginWindow();
    Init(Record(0));
    PlatformTest::TakeDebugLines();

    LineChecker checker;
    std::vector<WPARAM> seen;
    seen.reserve(DORMIVO_BURST_MESSAGES + 1);
    std::vector<WriterResult> results(kWriters);
    std::vector<std::thread> writers;
    const auto started = std::chrono::steady_clock::now();
    for (unsigned w = 0; w < kWriters; ++w) writers.emplace_back(Write, w, std::ref(results[w]));
    std::atomic<bool> done{false};
    std::thread joiner([&] {
        for (auto& t : writers) t.join();
        done = true;
    });
    // The lines and window messages are taken while the writers run, so neither piles up.
    while (!done) {
        Drain(checker);
        DrainWindow(seen);
        std::this_thread::sleep_for(1ms);
    }
    joiner.join();
    // The fence: a last message, which only logs, handled after all the others.
    WriterResult fence;
    WriteOne(POWER_STATE_ON, fence);
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while ((seen.empty() || seen.back() != static_cast<WPARAM>(POWER_STATE_ON)) &&
           std::chrono::steady_clock::now() < deadline) {
        Drain(checker);
        DrainWindow(seen);
        std::this_thread::sleep_for(1ms);
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    Drain(checker);

    unsigned full = 0;
    EXPECT_EQ(fence.Other, 0u) << "the fence saw error " << fence.OtherError;
    for (unsigned w = 0; w < kWriters; ++w) {
        EXPECT_EQ(results[w].Other, 0u) << "writer " << w << " saw error " << results[w].OtherError;
        full += results[w].Full;
    }

    // Window messages: each writer's numbered messages once each, in its order; as many idle
    // messages as were written; and the fence last.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), static_cast<WPARAM>(POWER_STATE_ON));
    seen.pop_back();
    std::vector<unsigned> next(kWriters, 0);
    std::size_t idles = 0;
    std::size_t outOfOrder = 0;
    for (WPARAM w : seen) {
        const DWORD flags = static_cast<DWORD>(w);
        if (flags == POWER_STATE_IDLE) {
            ++idles;
            continue;
        }
        const unsigned writer = (flags >> 24) & 0x3Fu;
        const unsigned seq = flags & 0xFFFFFFu;
        ASSERT_EQ(flags & 0xC0000000u, kNumbered) << std::hex << flags;
        ASSERT_LT(writer, kWriters);
        while (next[writer] < kPerWriter && IsIdleSlot(next[writer])) ++next[writer];
        if (seq != next[writer]) ++outOfOrder;
        next[writer] = seq + 1;
    }
    const std::size_t idlesWritten = kWriters * (kPerWriter / 10);
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kPerWriter));
    EXPECT_EQ(idles, idlesWritten);

    // The host and the lines: one TOGGLE_STATE per idle message, each in its place.
    EXPECT_EQ(host_.Taken(), std::vector<DWORD>(idlesWritten, TOGGLE_STATE));
    EXPECT_EQ(checker.Messages, static_cast<std::size_t>(kWriters * kPerWriter) + 1);
    EXPECT_EQ(checker.Idles, idlesWritten);
    EXPECT_EQ(checker.Callbacks, idlesWritten);
    EXPECT_EQ(checker.Misplaced, 0u) << "first misplaced line: " << checker.FirstMisplaced;

    std::printf("[ figures  ] %u messages by %u writers in %lld ms; %u writes found the queue full\n",
                kWriters * kPerWriter, kWriters,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()), full);
}

}  // namespace
}  // namespace DormivoTest
