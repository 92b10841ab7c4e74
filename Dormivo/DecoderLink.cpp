// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The link to the sibling decoder module and its keep-alive entry.
//
// Invariant: g_pfnKeepUnattendedModeMoreTime is null whenever g_hDecoderModule is 0, and it
// is cleared before the module it points into is released, so the monitor thread never
// calls into a released module.
#include "Dormivo/DormivoInternal.h"
#include "dormivo/Loader.h"

std::atomic<HMODULE> g_hDecoderModule{nullptr};
std::atomic<PFN_KEEP_UNATTENDED_MODE_MORE_TIME> g_pfnKeepUnattendedModeMoreTime{nullptr};

namespace {

constexpr WCHAR kDecoderModule[] = u"nembo_mp4_decoder.dll";
constexpr WCHAR kKeepAliveEntry[] = u"KeepUnattendedModeMoreTime";

}  // namespace

BOOL qLoadNEMBO() {
    if (g_hDecoderModule.load() != nullptr) return FALSE;

    g_hDecoderModule.store(LoadLibraryW(kDecoderModule));
    if (g_hDecoderModule.load() == nullptr) {
        DORMIVO_LOG(u"[Dormivo] Not found nembo_mp4_decoder.dll \r\n");
        return FALSE;
    }

    if (GetProcAddressW(g_hDecoderModule.load(), kKeepAliveEntry) == nullptr) {
        DORMIVO_LOG(u"[Dormivo] Not found KeepUnattendedModeMoreTime() in nembo_mp4_decoder.dll! \r\n");
        const BOOL bFreed = FreeLibrary(g_hDecoderModule.load());
        g_hDecoderModule.store(nullptr);
        if (bFreed) {
            DORMIVO_LOG(u"[Dormivo] Free nembo_mp4_decoder.dll ok \r\n");
        } else {
            DORMIVO_LOG(u"[Dormivo] Free nembo_mp4_decoder.dll fail 1 \r\n");
        }
        return FALSE;
    }

    // The entry exists: load the module afresh and take the entry from the new load.
    DORMIVO_LOG(u"[Dormivo] Found KeepUnattendedModeMoreTime(),free nembo_mp4_decoder.dll \r\n");
    g_pfnKeepUnattendedModeMoreTime.store(nullptr);
    if (!FreeLibrary(g_hDecoderModule.load())) {
        DORMIVO_LOG(u"[Dormivo] Free nembo_mp4_decoder.dll fail 2 \r\n");
        return FALSE;
    }
    g_hDecoderModule.store(nullptr);
    g_hDecoderModule.store(LoadLibraryW(kDecoderModule));
    if (g_hDecoderModule.load() == nullptr) return FALSE;
    DORMIVO_LOG(u"[Dormivo] Load nembo_mp4_decoder.dll ok \r\n");
    g_pfnKeepUnattendedModeMoreTime.store(
        reinterpret_cast<PFN_KEEP_UNATTENDED_MODE_MORE_TIME>(GetProcAddressW(g_hDecoderModule.load(), kKeepAliveEntry)));
    return TRUE;
}

BOOL qFreeNEMBO() {
    const HMODULE hModule = g_hDecoderModule.load();
    if (hModule == nullptr) return FALSE;
    DORMIVO_LOG(u"[Dormivo] Start to free nembo_mp4_decoder.dll \r\n");
    g_pfnKeepUnattendedModeMoreTime.store(nullptr);
    FreeLibrary(hModule);
    DORMIVO_LOG(u"[Dormivo] Free nembo_mp4_decoder.dll ok \r\n");
    g_hDecoderModule.store(nullptr);
    return TRUE;
}
