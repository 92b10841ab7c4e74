#include <unordered_map>

#include "Platform/Internal.h"

namespace Platform {
namespace {

struct HandleTable {
    std::mutex Mutex;
    std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> Objects;
    std::uintptr_t Next = 0x1000;
};

HandleTable& Table() {
    static HandleTable* table = new HandleTable;  // lives to the end of the process
    return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<Object> object) {
    HandleTable& t = Table();
    GuardedLock lock(t.Mutex);
    const std::uintptr_t value = t.Next;
    t.Next += 4;
    t.Objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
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
