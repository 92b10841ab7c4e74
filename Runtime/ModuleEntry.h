// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The module entry glue of a loadable library.
//
// At load (dlopen) the module's static objects are built by its initialiser table, in table
// order; the exit routines they register go on the module's own exit list. Then the entry
// function sees DLL_PROCESS_ATTACH. At unload (dlclose) the entry function sees
// DLL_PROCESS_DETACH, and then the exit list runs in reverse order of registration.
//
// The library must have no other static initialisers with side effects: all its objects
// of static storage with work to do are built through its table (ModuleObject below).
// The glue is linked into each module on its own, so every module has its own exit list.
#pragma once

#include <iterator>
#include <new>

#include "dormivo/Types.h"

inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_ATTACH = 2;
inline constexpr DWORD DLL_THREAD_DETACH = 3;

namespace Runtime {

using ModuleInitializer = void (*)();
using ExitRoutine = void (*)();
using ModuleEntryFunction = BOOL (*)(HMODULE hModule, DWORD dwReason, void* lpReserved);

inline constexpr int kMaxExitRoutines = 32;

// Puts a routine on the module's exit list. Returns 0, or -1 when the list is full.
int RegisterExitRoutine(ExitRoutine routine);
// Runs the exit list in reverse order of registration and empties it.
void RunExitList();

void AttachModule(const ModuleInitializer* first, const ModuleInitializer* last, ModuleEntryFunction entry,
                  HMODULE self);
void DetachModule(ModuleEntryFunction entry, HMODULE self);

// The handle of the module that contains the given address.
HMODULE ModuleHandleOf(const void* address);

// An object of static storage built explicitly, in the order of the initialiser table,
// with its destructor put on the exit list when it is built. Its storage is zero-filled
// before it is built, as for any static object.
template <typename T>
class ModuleObject {
  public:
    template <typename... A>
    T& Construct(A&&... args) {
        T* object = ::new (static_cast<void*>(storage_)) T(static_cast<A&&>(args)...);
        built_ = true;
        RegisterExitRoutine(&DestroyInstance);
        return *object;
    }
    T* Get() { return built_ ? std::launder(reinterpret_cast<T*>(storage_)) : nullptr; }
    T& operator*() { return *Get(); }
    T* operator->() { return Get(); }

    // The one object of this type in the module. Zero-initialised storage: no static
    // initialiser of its own.
    static ModuleObject& Instance() {
        static ModuleObject instance;
        return instance;
    }

  private:
    static void DestroyInstance() {
        ModuleObject& self = Instance();
        if (self.built_) {
            self.Get()->~T();
            self.built_ = false;
        }
    }

    alignas(T) unsigned char storage_[sizeof(T)];
    bool built_;
};

}  // namespace Runtime

// Defines the module's constructor and destructor: the initialiser table runs at dlopen,
// then the entry function with DLL_PROCESS_ATTACH; at dlclose the entry function with
// DLL_PROCESS_DETACH, then the exit list.
#define DORMIVO_MODULE_ENTRY(initTable, entryFunction)                                                            \
    __attribute__((constructor)) static void DormivoModuleConstructor() {                                         \
        Runtime::AttachModule(std::begin(initTable), std::end(initTable), (entryFunction),                        \
                              Runtime::ModuleHandleOf(reinterpret_cast<const void*>(&DormivoModuleConstructor))); \
    }                                                                                                             \
    __attribute__((destructor)) static void DormivoModuleDestructor() {                                           \
        Runtime::DetachModule((entryFunction),                                                                    \
                              Runtime::ModuleHandleOf(reinterpret_cast<const void*>(&DormivoModuleDestructor)));  \
    }
