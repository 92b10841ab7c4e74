// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The sample decoder module: stands in for the player's MP4 decoder, which the monitor loads
// as "nembo_mp4_decoder.dll". Built twice: with the keep-alive entry and without it.
//
// Each call of the entry is counted on the platform's event counters (which outlive the
// module) and shown as a debug line, so tests and the reference host's users can see it.
#include "Platform/TestControl.h"
#include "dormivo/Debug.h"

#ifndef NEMBO_WITHOUT_KEEP_ALIVE

extern "C" __attribute__((visibility("default"))) void KeepUnattendedModeMoreTime() {
    PlatformTest::CountEvent("KeepUnattendedModeMoreTime");
    NKDbgPrintfW(u"[nembo] KeepUnattendedModeMoreTime\n");
}

#else

// The variant without the entry still exports something, so that it is a module like any
// other and only the entry is missing.
extern "C" __attribute__((visibility("default"))) int NemboDecoderVersion() { return 1; }

#endif
