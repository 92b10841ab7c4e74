// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "Runtime/ModuleEntry.h"

#include <dlfcn.h>

namespace Runtime {
namespace {

// One list per module: this file is linked into each module with hidden symbols.
ExitRoutine g_exitList[kMaxExitRoutines];
int g_exitCount = 0;

}  // namespace

int RegisterExitRoutine(ExitRoutine routine) {
    if (routine == nullptr || g_exitCount >= kMaxExitRoutines) return -1;
    g_exitList[g_exitCount++] = routine;
    return 0;
}

void RunExitList() {
    while (g_exitCount > 0) {
        const ExitRoutine routine = g_exitList[--g_exitCount];
        g_exitList[g_exitCount] = nullptr;
        routine();
    }
}

void AttachModule(const ModuleInitializer* first, const ModuleInitializer* last, ModuleEntryFunction entry,
                  HMODULE self) {
    for (const ModuleInitializer* init = first; init != last; ++init) (*init)();
    if (entry != nullptr) entry(self, DLL_PROCESS_ATTACH, nullptr);
}

void DetachModule(ModuleEntryFunction entry, HMODULE self) {
    if (entry != nullptr) entry(self, DLL_PROCESS_DETACH, nullptr);
    RunExitList();
}

HMODULE ModuleHandleOf(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0) return nullptr;
    return static_cast<HMODULE>(info.dli_fbase);
}

}  // namespace Runtime
