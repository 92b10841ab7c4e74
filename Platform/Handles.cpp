// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include <unordered_map>

#include "Platform/Internal.h"

namespace Platform {
namespace {

// Handle values are 32-bit words on every target, as on the device: multiples of 4 from
// kFirstHandle to kLastHandle, the positive 32-bit values, so none is 0, INVALID_HANDLE_VALUE
// or a predefined registry key (0x8000000x). After the last the first come again: on a 32-bit
// target the count would otherwise wrap to 0 and then onto values still open.
constexpr std::uint32_t kFirstHandle = 0x1000;
constexpr std::uint32_t kLastHandle = 0x7FFFFFFC;

struct HandleTable {
    std::mutex Mutex;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> Objects;
    std::uint32_t Next = kFirstHandle;
};

HandleTable& Table() {
    static HandleTable* table = new HandleTable;  // lives to the end of the process
    return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<Object> object) {
    HandleTable& t = Table();
    GuardedLock lock(t.Mutex);
    // A value still open is passed over: a value never names two objects. (The table cannot
    // hold all 2^29 values; memory runs out long before.)
    std::uintptr_t value = 0;
    do {
        value = t.Next;
        t.Next = t.Next >= kLastHandle ? kFirstHandle : t.Next + 4;
    } while (t.Objects.contains(value));
    t.Objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

void SetNextHandle(DWORD value) {
    HandleTable& t = Table();
    GuardedLock lock(t.Mutex);
    t.Next = value < kFirstHandle || value > kLastHandle ? kFirstHandle : value & ~std::uint32_t{3};
}

std::shared_ptr<Object> LookupHandle(HANDLE h, Object::Type type) {
    HandleTable& t = Table();
    GuardedLock lock(t.Mutex);
    const auto it = t.Objects.find(reinterpret_cast<std::uintptr_t>(h));
    if (it == t.Objects.end() || it->second->ObjectType != type) return nullptr;
    return it->second;
}

std::shared_ptr<Object> RemoveHandle(HANDLE h, Object::Type type) {
    HandleTable& t = Table();
    std::shared_ptr<Object> object;
    {
        GuardedLock lock(t.Mutex);
        const auto it = t.Objects.find(reinterpret_cast<std::uintptr_t>(h));
        if (it == t.Objects.end() || it->second->ObjectType != type) return nullptr;
        object = std::move(it->second);
        t.Objects.erase(it);
    }
    return object;  // the caller's reference; the object goes when the caller drops it
}

std::size_t HandleCount() {
    HandleTable& t = Table();
    GuardedLock lock(t.Mutex);
    return t.Objects.size();
}

}  // namespace Platform
