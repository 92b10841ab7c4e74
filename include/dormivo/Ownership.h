// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
//
// Ownership of operating-system resources: each type owns one descriptor, registry key or
// platform handle and closes it when it goes, on every path. Move-only; Take() hands the
// resource on (the owner then forgets it), Reset() closes what it holds and takes another,
// Close() closes it now and says whether the close worked.
//
//     Platform::UniqueKey key;
//     if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZNK", 0, 0, key.Put()) != ERROR_SUCCESS) return;
//     ... key.Get() ...           // closed with RegCloseKey at the end of the scope
#pragma once

#include <unistd.h>

#include <utility>

#include "dormivo/Kernel.h"
#include "dormivo/MsgQueue.h"
#include "dormivo/Registry.h"
#include "dormivo/Types.h"

namespace Platform {

// Traits name the resource's type, what counts as holding none, and how it is closed
// (Close returns true when the close worked).
template <typename Traits>
class Unique {
  public:
    using Type = typename Traits::Type;

    Unique() noexcept = default;
    explicit Unique(Type value) noexcept : value_(value) {}
    ~Unique() { Reset(); }
    Unique(Unique&& other) noexcept : value_(other.Take()) {}
    Unique& operator=(Unique&& other) noexcept {
        if (this != &other) Reset(other.Take());
        return *this;
    }
    Unique(const Unique&) = delete;
    Unique& operator=(const Unique&) = delete;

    Type Get() const noexcept { return value_; }
    explicit operator bool() const noexcept { return !Traits::IsNone(value_); }

    // Hands the resource on; the owner then holds none.
    [[nodiscard]] Type Take() noexcept { return std::exchange(value_, Traits::None()); }
    // Closes what is held (its close result is not looked at) and takes value.
    void Reset(Type value = Traits::None()) noexcept {
        const Type old = std::exchange(value_, value);
        if (!Traits::IsNone(old)) Traits::Close(old);
    }
    // Closes what is held now. True when nothing was held or the close worked.
    bool Close() noexcept {
        const Type old = Take();
        return Traits::IsNone(old) || Traits::Close(old);
    }
    // For a call that opens into an out-parameter: closes what is held and gives the slot.
    Type* Put() noexcept {
        Reset();
        return &value_;
    }

  private:
    Type value_ = Traits::None();
};

struct FdTraits {
    using Type = int;
    static constexpr int None() noexcept { return -1; }
    static constexpr bool IsNone(int fd) noexcept { return fd < 0; }
    static bool Close(int fd) noexcept { return ::close(fd) == 0; }
};

struct KeyTraits {
    using Type = HKEY;
    static constexpr HKEY None() noexcept { return nullptr; }
    static constexpr bool IsNone(HKEY key) noexcept { return key == nullptr; }
    static bool Close(HKEY key) noexcept { return RegCloseKey(key) == ERROR_SUCCESS; }
};

// Handles closed with CloseHandle: threads, events, files. Creation calls report failure as
// null or INVALID_HANDLE_VALUE; both count as none.
struct HandleTraits {
    using Type = HANDLE;
    static constexpr HANDLE None() noexcept { return nullptr; }
    static bool IsNone(HANDLE h) noexcept { return h == nullptr || h == INVALID_HANDLE_VALUE; }
    static bool Close(HANDLE h) noexcept { return CloseHandle(h) != FALSE; }
};

struct MsgQueueTraits {
    using Type = HANDLE;
    static constexpr HANDLE None() noexcept { return nullptr; }
    static constexpr bool IsNone(HANDLE h) noexcept { return h == nullptr; }
    static bool Close(HANDLE h) noexcept { return CloseMsgQueue(h) != FALSE; }
};

// A file descriptor (none is any negative value).
using UniqueFd = Unique<FdTraits>;
// A key opened or created under a root (never a predefined root such as HKEY_LOCAL_MACHINE).
using UniqueKey = Unique<KeyTraits>;
// A platform handle closed with CloseHandle.
using UniqueHandle = Unique<HandleTraits>;
// A message queue end closed with CloseMsgQueue.
using UniqueMsgQueue = Unique<MsgQueueTraits>;

}  // namespace Platform
