// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The library's module entry: its static objects, built in table order at load, and DllMain.
#include "Dormivo/DormivoInternal.h"
#include "Runtime/ModuleEntry.h"

namespace {

// The stack-guard value comes first in the load order; here it is the C library's, set
// before any code of this module runs, so the table starts with the manager object.
void BuildDormivo() { Runtime::ModuleObject<CDormivo>::Instance().Construct(); }

void BuildLogger() { g_pLogger = GetLoggerInstance(); }

const Runtime::ModuleInitializer kInitTable[] = {BuildDormivo, BuildLogger};

BOOL DllMain(HMODULE, DWORD dwReason, void*) {
    switch (dwReason) {
    case DLL_PROCESS_ATTACH:
        // Zone 65 already belongs to the logger's "DefaultZone": this registration is refused
        // (with the logger's diagnostic), and every line of the monitor runs under that zone.
        RegisterZone(DORMIVO_ZONE_ID, u"DShow::PowerStateMonitor", DORMIVO_SOURCE_FILE, __LINE__);
        DORMIVO_LOG(u"[Dormivo] DLL_PROCESS_ATTACH\n");
        break;
    case DLL_PROCESS_DETACH:
        DORMIVO_LOG(u"[Dormivo]DLL_PROCESS_DETACH\n");
        // Unloading stops no thread, but leaves no handle behind.
        CloseMonitorThreadHandle();
        break;
    default:
        break;
    }
    return TRUE;
}

}  // namespace

DORMIVO_MODULE_ENTRY(kInitTable, DllMain)
