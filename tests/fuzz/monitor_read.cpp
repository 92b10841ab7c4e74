// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The monitor's handling of one queue read, fed with any bytes of any length up to the read
// buffer. Every process of the user can write into the monitor queue, so nothing here may
// crash, read past what arrived, or act on anything but a well-formed transition.
//
// Every input first goes through a real monitor-sized queue as another program would send it
// (a raw mq_send, no frame word): the read must deliver exactly those bytes without flags.
// Each input is then handled twice, first with the unattended handling armed, then with the state
// the first pass left: both paths of the unattended row are reached. The handler gets a heap
// copy of exactly the bytes received, so an over-read is an AddressSanitizer error.
#include <fcntl.h>
#include <mqueue.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Dormivo/DormivoInternal.h"
#include "Platform/Internal.h"
#include "Platform/TestControl.h"
#include "Runtime/WideString.h"
#include "Tellix/TellixInternal.h"
#include "dormivo/Debug.h"
#include "dormivo/MsgQueue.h"
#include "dormivo/Power.h"
#include "dormivo/Window.h"
#include "tests/fuzz/ScratchRoot.h"

namespace {

CDormivo* g_pDormivo = nullptr;
HANDLE g_hQueue = nullptr;                  // read end of a queue shaped like the monitor's
mqd_t g_rawQueue = static_cast<mqd_t>(-1);  // the same queue as another program opens it
HWND g_hWindow = nullptr;
std::vector<DWORD> g_codes;
std::vector<std::u16string> g_lines;  // of the read at hand, shown when a check fails

void RecordChange(void* pContext, DWORD dwChangeState) {
    static_cast<std::vector<DWORD>*>(pContext)->push_back(dwChangeState);
}

[[noreturn]] void Fail(const char* what, DWORD dwMessage, DWORD dwFlags, std::size_t cbRead) {
    std::fprintf(stderr, "monitor_read: %s (Message=0x%08X Flags=0x%08X cbRead=%zu)\n", what, dwMessage, dwFlags,
                 cbRead);
    for (const std::u16string& line : g_lines) {
        std::string narrow;
        for (const char16_t c : line) narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        std::fprintf(stderr, "  <%s>\n", narrow.c_str());
    }
    std::abort();
}

std::u16string MessageLine(DWORD dwMessage, DWORD dwFlags) {
    WCHAR line[96];
    FormatWide(line, 96, u"[Dormivo] Message=0x%08X; dwPmFlags=0x%08X \r\n", dwMessage, dwFlags);
    return line;
}

bool EndsWith(const std::u16string& s, const std::u16string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// One pass: the handler on a copy of exactly cbRead bytes, then its contract.
void HandleOnce(const uint8_t* data, std::size_t size) {
    const BOOL bArmed = g_bNeedMorePower.load();
    g_codes.clear();
    std::unique_ptr<BYTE[]> copy(new BYTE[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(copy.get(), data, size);
    const bool bEnds = HandlePowerMessage(g_pDormivo, copy.get(), static_cast<DWORD>(size));
    g_lines = PlatformTest::TakeDebugLines();
    const std::vector<std::u16string>& lines = g_lines;

    MSG msg{};
    std::vector<MSG> posted;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) posted.push_back(msg);

    if (size < sizeof(POWER_BROADCAST)) {
        // A short read leaves no trace at all.
        if (bEnds || !g_codes.empty() || !lines.empty() || !posted.empty() || g_bNeedMorePower.load() != bArmed) {
            Fail("a short read had an effect", 0, 0, size);
        }
        return;
    }

    DWORD dwMessage = 0;
    DWORD dwFlags = 0;
    std::memcpy(&dwMessage, data, sizeof dwMessage);
    std::memcpy(&dwFlags, data + sizeof(DWORD), sizeof dwFlags);
    const bool bTransition = dwMessage == PBT_TRANSITION;

    if (lines.empty() || !EndsWith(lines.front(), MessageLine(dwMessage, dwFlags) + u"\n")) {
        Fail("the message line is missing or wrong", dwMessage, dwFlags, size);
    }
    if (bEnds != (bTransition && dwFlags == POWER_STATE_RESET))
        Fail("the loop ends on the wrong message", dwMessage, dwFlags, size);

    // The plug-in window gets exactly one 0xD2A for a transition, with the flags as wParam.
    if (bTransition) {
        if (posted.size() != 1 || posted[0].message != 0xD2A || posted[0].wParam != dwFlags || posted[0].lParam != 0) {
            Fail("the window message is missing or wrong", dwMessage, dwFlags, size);
        }
    } else if (!posted.empty()) {
        Fail("a non-transition reached the window", dwMessage, dwFlags, size);
    }

    std::vector<DWORD> expected;
    BOOL bArmedAfter = bArmed;
    if (bTransition && dwFlags == POWER_STATE_IDLE) expected = {TOGGLE_STATE};
    if (bTransition && dwFlags == POWER_STATE_RESUME) {
        expected = {UNTOGGLE_STATE};
        bArmedAfter = TRUE;
    }
    if (bTransition && dwFlags == POWER_STATE_UNATTENDED) {
        // Nothing on the device keeps playback alive: the armed handling pauses.
        if (bArmed == TRUE) expected = {PAUSE_STATE};
        bArmedAfter = FALSE;
    }
    if (g_codes != expected) Fail("the host received the wrong codes", dwMessage, dwFlags, size);
    if (g_bNeedMorePower.load() != bArmedAfter)
        Fail("the unattended handling was armed wrongly", dwMessage, dwFlags, size);
}

}  // namespace

// The input sent raw into the queue and read back through ReadMsgQueue.
void ThroughTheQueue(const uint8_t* data, std::size_t size) {
    if (::mq_send(g_rawQueue, reinterpret_cast<const char*>(data), size, 0) != 0) {
        std::perror("monitor_read: mq_send");
        std::abort();
    }
    std::vector<BYTE> buffer(MONITOR_READ_BUFFER);
    DWORD cbRead = 0, dwFlags = 99;
    if (!ReadMsgQueue(g_hQueue, buffer.data(), MONITOR_READ_BUFFER, &cbRead, 0, &dwFlags)) {
        Fail("the queue read failed", GetLastError(), 0, size);
    }
    if (cbRead != size || dwFlags != 0 || (size != 0 && std::memcmp(buffer.data(), data, size) != 0)) {
        Fail("the queue delivered other bytes", 0, dwFlags, size);
    }
}

void OpenQueue() {
    const std::u16string name = Utf8ToWide("fuzz-monitor-read." + std::to_string(::getpid()));
    MSGQUEUEOPTIONS options = {sizeof(MSGQUEUEOPTIONS), 0, MONITOR_QUEUE_MAX_MESSAGES, MONITOR_QUEUE_MAX_MESSAGE, TRUE};
    g_hQueue = CreateMsgQueue(name.c_str(), &options);
    const std::string posix = Platform::MsgQueuePosixName(name.c_str());
    g_rawQueue = g_hQueue == nullptr ? g_rawQueue : ::mq_open(posix.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (g_rawQueue == static_cast<mqd_t>(-1)) {
        std::fprintf(stderr, "monitor_read: no queue\n");
        std::abort();
    }
    std::atexit([] { CloseMsgQueue(g_hQueue); });
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzSupport::UseScratchDeviceRoot("monitor");
    PlatformTest::SetModuleFileName(u"\\Windows\\fuzzhost.exe");
    PlatformTest::CaptureDebugOutput();

    // The logger runs, so the lines of every read are formatted and checked.
    TellixContext* pLogger = GetLoggerInstance();
    if (pLogger == nullptr) {
        std::fprintf(stderr, "monitor_read: the logger did not start\n");
        std::abort();
    }
    g_pLogger.store(pLogger);

    g_pDormivo = new CDormivo();
    static int param = 1;
    PowerStateStruct record{&g_codes, 0, RecordChange, &param};
    g_pDormivo->SetPowerStateStruct(&record);
    g_pDormivo->m_pPowerStateMethod = MethodRef::Adopt(new (std::nothrow) CBasePowerStateMethod1());
    g_hWindow = CreateTopLevelWindowW(u"ZNK WMP Control Plug-in", u"fuzz");
    g_hPluginWnd.store(g_hWindow);
    if (g_pDormivo->m_pPowerStateMethod == nullptr || g_hWindow == nullptr) std::abort();
    OpenQueue();
    PlatformTest::TakeDebugLines();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // The real loop reads into a buffer of three times the queue's message size.
    if (size > MONITOR_READ_BUFFER) return -1;
    // A POSIX message of the queue holds at most its message size and the frame word.
    if (size <= MONITOR_QUEUE_MAX_MESSAGE + sizeof(DWORD)) ThroughTheQueue(data, size);
    g_bNeedMorePower.store(TRUE);
    HandleOnce(data, size);
    HandleOnce(data, size);
    return 0;
}
