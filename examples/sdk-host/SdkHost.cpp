// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// sdk-host: a small host of libdormivo.so that uses nothing but the installed SDK.
//
// It links the library (no dlopen), owns the plug-in window, registers with InitDormivo, then
// plays the device through one sleep cycle: idle, unattended, resume, each broadcast through
// the platform's power manager. It prints every window message and change-state callback,
// writes one line of its own through the library's logger, and exits 0 when the cycle went as
// promised (toggled, paused, untoggled), 1 otherwise. The device root is $DORMIVO_ROOT.
#include <dormivo/Dormivo.h>
#include <dormivo/Kernel.h>
#include <dormivo/Power.h>
#include <dormivo/Tellix.h>
#include <dormivo/Window.h>

#include <cstdio>
#include <mutex>
#include <vector>

namespace {

constexpr DWORD kResume = 0x12010000;  // password, backlight on and on together
constexpr DWORD kHostZone = 66;        // a zone of the host's own beside the library's
constexpr DWORD kStepMilliseconds = 5000;

std::mutex g_callbacksLock;
std::vector<DWORD> g_callbacks;

// Runs on the library's monitor thread.
void OnChangeState(void* /*pContext*/, DWORD dwChangeState) {
    const std::lock_guard<std::mutex> lock(g_callbacksLock);
    g_callbacks.push_back(dwChangeState);
    std::printf("callback %u\n", dwChangeState);
    std::fflush(stdout);
}

std::size_t CallbackCount() {
    const std::lock_guard<std::mutex> lock(g_callbacksLock);
    return g_callbacks.size();
}

// Broadcasts one transition and pumps the window until it has the message for it and the
// callbacks have reached `callbacks` (or the step's time is up).
bool Step(HWND window, DWORD flags, std::size_t callbacks) {
    DWORD queues = 0;
    for (DWORD waited = 0; (queues = BroadcastPowerTransition(flags)) == 0 && waited < kStepMilliseconds;
         waited += 10) {
        Sleep(10);  // the monitor thread registers its queue as it starts
    }
    if (queues == 0) {
        std::printf("FAIL no monitor queue took 0x%08X\n", flags);
        return false;
    }
    bool forwarded = false;
    const DWORD start = GetTickCount();
    while (!(forwarded && CallbackCount() >= callbacks) && GetTickCount() - start < kStepMilliseconds) {
        if (MsgWaitForMessage(50) != WAIT_OBJECT_0) continue;
        MSG msg{};
        while (PeekMessageW(&msg, window, 0, 0, PM_REMOVE)) {
            if (msg.message != DORMIVO_POWER_MESSAGE) continue;
            std::printf("message 0x%04X wparam=0x%08X\n", msg.message, static_cast<unsigned>(msg.wParam));
            std::fflush(stdout);
            forwarded = forwarded || msg.wParam == flags;
        }
    }
    if (!forwarded) std::printf("FAIL the window did not receive 0x%08X\n", flags);
    return forwarded && CallbackCount() >= callbacks;
}

}  // namespace

int main() {
    HWND window = CreateTopLevelWindowW(DORMIVO_PLUGIN_WINDOW_CLASS, u"sdk-host");
    if (window == nullptr) {
        std::printf("FAIL no plug-in window (error %u)\n", GetLastError());
        return 1;
    }
    int word = 1;  // the record's fourth word: never read, must not be null
    PowerStateStruct record{&word, 0, &OnChangeState, &word};
    if (InitDormivo(&record) != window) {
        std::printf("FAIL InitDormivo did not return the plug-in window\n");
        DestroyWindow(window);
        return 1;
    }
    std::printf("ready\n");

    if (RegisterZone(kHostZone, u"SdkHost", u"SdkHost", __LINE__)) {
        TELLIX_LOG(kHostZone, 3, u"SdkHost", u"[SdkHost] one sleep cycle on window 0x%x\r\n",
                   static_cast<DWORD>(reinterpret_cast<DWORD_PTR>(window)));
    }

    const bool stepped =
        Step(window, POWER_STATE_IDLE, 1) && Step(window, POWER_STATE_UNATTENDED, 2) && Step(window, kResume, 3);
    DeInitDormivo();
    DestroyWindow(window);

    const std::vector<DWORD> expected{TOGGLE_STATE, PAUSE_STATE, UNTOGGLE_STATE};
    const std::lock_guard<std::mutex> lock(g_callbacksLock);
    if (!stepped || g_callbacks != expected) {
        std::printf("FAIL the cycle was not toggle, pause, untoggle\n");
        return 1;
    }
    std::printf("cycle done: toggled, paused, untoggled\n");
    return 0;
}
