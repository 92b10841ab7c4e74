// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// Inner declarations of the power-state monitor: the manager object and its power-state
// method, the monitor thread, the accessory watch and the decoder link, and their globals.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <utility>

#include "dormivo/Dormivo.h"
#include "dormivo/Kernel.h"
#include "dormivo/PowerProtocol.h"
#include "dormivo/Types.h"
#include "dormivo/Tellix.h"

// Every line of the monitor goes to zone 65 with severity 3, under the module's own name.
#define DORMIVO_SOURCE_FILE u".\\Dormivo"
#define DORMIVO_LOG(...) TELLIX_LOG(65, 3, DORMIVO_SOURCE_FILE, __VA_ARGS__)

inline constexpr DWORD DORMIVO_ZONE_ID = 65;

// The A2DP bit of the "Bluetooth" accessory value.
inline constexpr DWORD BTSF_A2DP_CONNECTED = 0x4;

// ---------------------------------------------------------------------------------------
// Power-state method

class CBasePowerStateMethod {
public:
    virtual ~CBasePowerStateMethod() = default;
    virtual void DoSuspend(const PowerStateStruct* pPowerStateStruct) = 0;
    virtual void DoUnattended(const PowerStateStruct* pPowerStateStruct) = 0;
    virtual void DoResume(const PowerStateStruct* pPowerStateStruct) = 0;

    static BOOL IsHeadSetConnected();
    static BOOL IsA2DPConnected();

    // Method objects come only from the platform's nothrow allocation, so that a failed
    // allocation is a real (and testable) path rather than an exception.
    static void* operator new(std::size_t cb, const std::nothrow_t&) noexcept;
    static void operator delete(void* p) noexcept;
    static void operator delete(void* p, const std::nothrow_t&) noexcept;

    // Counted references, taken and let go only by MethodRef. A new object holds one, the
    // manager's; the monitor thread holds another while it uses the object, so a replaced
    // object goes when its last user lets go.
    void AddRef() noexcept { m_cRef.fetch_add(1, std::memory_order_relaxed); }
    void Release() noexcept {
        if (m_cRef.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

private:
    std::atomic<LONG> m_cRef{1};
};

// One counted reference to a method object (or none), let go when it goes.
class MethodRef {
public:
    MethodRef() noexcept = default;
    // Takes over the reference a new object is made with.
    static MethodRef Adopt(CBasePowerStateMethod* pMethod) noexcept {
        MethodRef ref;
        ref.m_pMethod = pMethod;
        return ref;
    }
    // Adds a reference of its own.
    static MethodRef Share(CBasePowerStateMethod* pMethod) noexcept {
        if (pMethod != nullptr) pMethod->AddRef();
        return Adopt(pMethod);
    }
    MethodRef(MethodRef&& other) noexcept : m_pMethod(std::exchange(other.m_pMethod, nullptr)) {}
    MethodRef& operator=(MethodRef&& other) noexcept {
        if (this != &other) {
            Reset();
            m_pMethod = std::exchange(other.m_pMethod, nullptr);
        }
        return *this;
    }
    MethodRef& operator=(std::nullptr_t) noexcept {
        Reset();
        return *this;
    }
    MethodRef(const MethodRef&) = delete;
    MethodRef& operator=(const MethodRef&) = delete;
    ~MethodRef() { Reset(); }

    void Reset() noexcept {
        if (CBasePowerStateMethod* pMethod = std::exchange(m_pMethod, nullptr); pMethod != nullptr) pMethod->Release();
    }
    CBasePowerStateMethod* Get() const noexcept { return m_pMethod; }
    CBasePowerStateMethod* operator->() const noexcept { return m_pMethod; }
    bool operator==(std::nullptr_t) const noexcept { return m_pMethod == nullptr; }

private:
    CBasePowerStateMethod* m_pMethod = nullptr;
};

class CBasePowerStateMethod1 : public CBasePowerStateMethod {
public:
    void DoSuspend(const PowerStateStruct* pPowerStateStruct) override;
    void DoUnattended(const PowerStateStruct* pPowerStateStruct) override;
    void DoResume(const PowerStateStruct* pPowerStateStruct) override;

    LONG m_dwState = -1;          // never set: stays -1, so DoUnattended's check of it always passes (kept as the device has it)
    BOOL m_bUnattended = FALSE;   // set on unattended, cleared on resume, read by nothing else (kept as the device has it)
};

// ---------------------------------------------------------------------------------------
// Manager object

class CDormivo {
public:
    CDormivo();
    virtual ~CDormivo();
    CDormivo(const CDormivo&) = delete;
    CDormivo& operator=(const CDormivo&) = delete;

    void SetPowerStateStruct(const PowerStateStruct* pPowerStateStruct);
    void StartPowerStateMonitor();

    void ToggleState();
    void UntoggleState();
    void HandleUnattended();

    // Guards the record and the method object against a concurrent InitDormivo (recursive:
    // InitDormivo holds it across its two steps, which take it too). The monitor thread holds
    // it only to take a StateSnapshot, never across a host callback or a platform call, so
    // InitDormivo never waits for a callback and a callback may call InitDormivo.
    std::recursive_mutex& StateLock() { return m_StateLock; }

    // What the monitor thread works on: a copy of the record and a counted reference to the
    // method object (or null), taken together under the lock.
    struct StateSnapshot {
        PowerStateStruct Record;
        MethodRef pMethod;
    };
    StateSnapshot TakeSnapshot();
    // True when the snapshot has a method object and a record with a callback and a
    // parameter; otherwise logs which of them is missing.
    static bool CanActOn(const StateSnapshot& state);
    // Drops the manager's reference to the method object (it goes with its last user).
    void DropMethod();

    PowerStateStruct m_PowerStateStruct{};
    MethodRef m_pPowerStateMethod;
    HRESULT m_hrBluetoothNotify = S_OK;  // stored and never read (kept as the device has it)
    HRESULT m_hrHeadSetNotify = S_OK;    // stored and never read (kept as the device has it)
    HREGNOTIFY m_hBluetoothNotify = nullptr;
    HREGNOTIFY m_hHeadSetNotify = nullptr;
    std::atomic<DWORD> m_dwA2DPState{0};

private:
    std::recursive_mutex m_StateLock;
};

// The one manager object of the library (null before it is built and after unload).
CDormivo* GetDormivo();

// ---------------------------------------------------------------------------------------
// Library globals

extern std::atomic<BOOL> g_bInitialized;
extern std::atomic<HWND> g_hPluginWnd;
extern std::atomic<HANDLE> g_hMonitorThread;

void StopPowerStateMonitor();
// At unload: closes the handle of a monitor thread that no stop has closed (one that ended on
// its own keeps it until then).
void CloseMonitorThreadHandle();

// ---------------------------------------------------------------------------------------
// Monitor thread

inline constexpr DWORD MONITOR_READ_BUFFER = MONITOR_QUEUE_MAX_MESSAGES * MONITOR_QUEUE_MAX_MESSAGE;
inline constexpr DWORD MONITOR_STOP_TIMEOUT_MS = 5000;
inline constexpr std::size_t MONITOR_QUEUE_NAME_CHARS = 256;

extern std::atomic<HANDLE> g_hPowerQueueRead;
extern std::atomic<HANDLE> g_hPowerQueueWrite;
// The power-notification request of the running thread, kept so that the stop sequence can
// end it after a forced end of the thread.
extern std::atomic<HANDLE> g_hPowerNotification;
extern std::atomic<BOOL> g_bNeedMorePower;
// Set by the stop sequence while its reset is in the queue; the thread takes it back when it
// reads a reset. A reset that no stop sent is the device's own.
extern std::atomic<bool> g_bStopMessageSent;
// The running (or last) thread ended through the device's own reset.
extern std::atomic<bool> g_bEndedByDeviceReset;

DWORD PowerStateMonitorThread(void* lpParameter);

// A call from the monitor thread out to the host or to the decoder module. A thread that the
// stop has ended by force makes none, and does nothing more once one under way comes back.
template <typename Call>
void CallOut(Call&& call) {
    ParkIfTerminated();
    call();
    ParkIfTerminated();
}
// Handles one read of the monitor queue (the cbRead bytes at pBuffer): skips a short read,
// logs the message, forwards a transition to the plug-in window and dispatches it by its
// flags. True when the read loop ends (a reset, or a leave asked for from the thread).
bool HandlePowerMessage(CDormivo* pDormivo, const BYTE* pBuffer, DWORD cbRead);

// Start-up hand-shake: StartPowerStateMonitor waits until the new thread has opened its
// queues and requested notifications, or has given up.
void BeginMonitorStart();
void WaitMonitorStarted();

// True on the monitor thread itself (for a host callback that calls DeInitDormivo).
bool IsOnMonitorThread();
// A stop requested from the monitor thread whose stop message could not be written: the
// thread leaves its loop after the message at hand.
void RequestMonitorLeave();

// ---------------------------------------------------------------------------------------
// Accessory watch

void BluetoothNotifyCallback(HREGNOTIFY hNotify, DWORD_PTR dwUserData, const BYTE* pData, const UINT cbData);
void HeadSetNotifyCallback(HREGNOTIFY hNotify, DWORD_PTR dwUserData, const BYTE* pData, const UINT cbData);
BOOL ReadRegistryDword(HKEY hRoot, LPCWSTR pszKey, LPCWSTR pszValue, DWORD* pdwValue);
BOOL IsUnattendedNotPauseEnabled();

// ---------------------------------------------------------------------------------------
// Decoder link

using PFN_KEEP_UNATTENDED_MODE_MORE_TIME = void (*)();

extern std::atomic<HMODULE> g_hDecoderModule;
extern std::atomic<PFN_KEEP_UNATTENDED_MODE_MORE_TIME> g_pfnKeepUnattendedModeMoreTime;

BOOL qLoadNEMBO();
BOOL qFreeNEMBO();
