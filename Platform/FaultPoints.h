// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The platform calls a test can make fail, hold or count, one table for all: the enumeration
// and each call's name come from the same line below. A new platform call adds its line here
// and opens with an EntryGuard.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "Platform/Internal.h"
#include "dormivo/Types.h"

// X(point): the enumerator and, spelled the same, the name tests use.
#define DORMIVO_FAULT_POINTS(X)                                                                                     \
    /* Memory.h */                                                                                                  \
    X(AllocNothrow)                                                                                                 \
    /* Kernel.h: threads */                                                                                         \
    X(CreateThread)                                                                                                 \
    X(WaitForSingleObject)                                                                                          \
    X(TerminateThread) X(GetExitCodeThread)                                                       /* MsgQueue.h */  \
        X(CreateMsgQueue) X(OpenMsgQueueByName) X(ReadMsgQueue) X(WriteMsgQueue) X(CloseMsgQueue) /* Power.h */     \
        X(RequestPowerNotifications) X(StopPowerNotifications) X(BroadcastPowerTransition)        /* Window.h */    \
        X(CreateTopLevelWindowW) X(DestroyWindow) X(FindWindowW) X(IsWindow) X(PostMessageW) X(PostThreadMessageW)  \
            X(PostQuitMessage) X(GetMessageW) X(PeekMessageW) X(MsgWaitForMessage)                                  \
                X(GetMessageQueueDescriptor) /* Registry.h, RegistryFile.h */                                       \
        X(RegOpenKeyExW) X(RegCreateKeyExW) X(RegQueryValueExW) X(RegSetValueExW) X(RegSetKeyValueW) X(RegCloseKey) \
            X(RegDeleteValueW) X(RegDeleteKeyW) X(RegEnumKeyExW) X(RegEnumValueW) X(RegApplyFile) X(RegExportKey)   \
                X(RegBeginWriteBatch) X(RegBeginWriteBatchForNewKey) X(RegEndWriteBatch)                            \
                    X(RegIsWriteInProgress)                                     /* RegistryNotify.h */              \
        X(RegistryNotifyCallback) X(RegistryCloseNotification)                  /* Loader.h */                      \
        X(LoadLibraryW) X(GetProcAddressW) X(FreeLibrary) X(GetModuleFileNameW) /* Files.h */                       \
        X(GetFileAttributesW) X(CreateDirectoryW) X(RemoveDirectoryW) X(DeleteFileW) X(CreateFileW) X(ReadFile)     \
            X(WriteFile) X(GetFileSize) X(SetFilePointer) X(FlushFileBuffers) /* ErrorText.h, Version.h */          \
        X(FormatMessageW) X(GetFileVersionInfoSizeW) X(GetFileVersionInfoW) X(VerQueryValueW)

namespace Platform {

enum class FaultPoint : unsigned {
#define DORMIVO_FAULT_POINT_ENUMERATOR(point) point,
    DORMIVO_FAULT_POINTS(DORMIVO_FAULT_POINT_ENUMERATOR)
#undef DORMIVO_FAULT_POINT_ENUMERATOR
};

inline constexpr std::string_view kFaultPointNames[] = {
#define DORMIVO_FAULT_POINT_NAME(point) #point,
    DORMIVO_FAULT_POINTS(DORMIVO_FAULT_POINT_NAME)
#undef DORMIVO_FAULT_POINT_NAME
};

inline constexpr std::size_t kFaultPointCount = std::size(kFaultPointNames);

// The point of that name; nothing for a name no platform call answers to.
std::optional<FaultPoint> FaultPointNamed(std::string_view name);

// Counts the call, blocks while a test holds it, and tells whether a test made it fail; in
// that case the last error is already set and *error (when given) holds it.
bool CheckFault(FaultPoint point, DWORD* error = nullptr);

// The opening of every platform call: cancellation off for the call (see CancelGuard), then
// the call's fault point. A faulted call returns its failure value at once.
class EntryGuard {
  public:
    enum class Cancel {
        Land,         // a thread ended by force parks here (most calls)
        KeepPending,  // releases and noexcept calls: it parks at the thread's next call
        Untouched,    // write batches, which keep cancellation off between their two calls
    };

    explicit EntryGuard(FaultPoint point, Cancel cancel = Cancel::Land) : cancel_(MakeCancelGuard(cancel)) {
        faulted_ = CheckFault(point, &error_);
    }
    EntryGuard(const EntryGuard&) = delete;
    EntryGuard& operator=(const EntryGuard&) = delete;

    bool Faulted() const { return faulted_; }
    DWORD Error() const { return error_; }  // the last error the fault set

  private:
    static CancelGuard MakeCancelGuard(Cancel cancel) {
        switch (cancel) {
            case Cancel::Land: return CancelGuard();
            case Cancel::KeepPending: return CancelGuard(CancelGuard::KeepPending{});
            case Cancel::Untouched: break;
        }
        return CancelGuard(CancelGuard::Inactive{});
    }

    CancelGuard cancel_;
    DWORD error_ = 0;
    bool faulted_ = false;
};

}  // namespace Platform
