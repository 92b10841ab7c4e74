// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The bridge's part of the timeline: its lanes appear only when they hold something (the host's
// picture keeps its five), inhibitors as spans, accessories in a desktop's words, and the
// library's lines left out when asked.
#include <gtest/gtest.h>

#include <string>

#include "tools/timeline/Timeline.h"

namespace {

using Timeline::Axis;
using Timeline::Recorder;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(TimelineLanes, TheHostsPictureKeepsItsFiveLanesAndTheBridgesAddTheirsWhenUsed) {
    Recorder host(Axis::Time);
    host.PowerBroadcast(0x00400000, "unattended");
    const std::string plain = host.Svg("t");
    for (const char* lane : {">power<", ">window<", ">player<", ">accessories<", ">library<"}) {
        EXPECT_TRUE(Has(plain, lane)) << lane;
    }
    EXPECT_FALSE(Has(plain, ">players<"));
    EXPECT_FALSE(Has(plain, ">inhibitors<"));

    Recorder bridge(Axis::Time);
    bridge.PlayerCall("Pause one", "Pause org.mpris.MediaPlayer2.one");
    bridge.SpanBegin("idle", "idle inhibitor: playing through headphones", "what=idle");
    const std::string drawn = bridge.Svg("t");
    EXPECT_TRUE(Has(drawn, ">players<"));
    EXPECT_TRUE(Has(drawn, ">Pause one<"));
    EXPECT_TRUE(Has(drawn, ">inhibitors<"));
    EXPECT_TRUE(Has(drawn, ">idle inhibitor: playing through headphones<"));
}

TEST(TimelineLanes, ASpanRunsFromItsBeginToItsEndAndAnOpenOneToTheDrawing) {
    Recorder r(Axis::Time);
    r.SpanBegin("sleep", "sleep inhibitor", "what=sleep");
    r.SpanBegin("sleep", "a second begin", "ignored while the first is open");
    r.SpanEnd("sleep", "the transitions are handled");
    r.SpanEnd("sleep", "an end of nothing open changes nothing");
    r.SpanBegin("idle", "idle inhibitor", "what=idle");
    const std::vector<Timeline::Span> spans = r.Spans();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].Label, "sleep inhibitor");
    EXPECT_FALSE(spans[0].Open);
    EXPECT_LE(spans[0].From, spans[0].To);
    EXPECT_EQ(spans[0].Detail, "what=sleep; released: the transitions are handled");
    EXPECT_TRUE(spans[1].Open);
    EXPECT_GE(spans[1].To, spans[1].From);
}

TEST(TimelineLanes, SpansAreBoundedAsTheEventsAreAndAnOpenOneIsKept) {
    Recorder r(Axis::Time);
    r.SpanBegin("sleep", "held since the start", "what=sleep");
    for (std::size_t i = 0; i < Timeline::kHeadEvents + 10; ++i) {
        r.SpanBegin("idle", "idle " + std::to_string(i), "what=idle");
        r.SpanEnd("idle", "no player plays");
    }
    const std::vector<Timeline::Span> spans = r.Spans();
    EXPECT_LE(spans.size(), Timeline::kHeadEvents);
    ASSERT_FALSE(spans.empty());
    EXPECT_EQ(spans.front().Label, "held since the start") << "the open span stays";
    EXPECT_EQ(spans.back().Label, "idle " + std::to_string(Timeline::kHeadEvents + 9)) << "the newest stays";
}

TEST(TimelineLanes, AccessoriesInADesktopsWords) {
    const std::vector<std::tuple<const char*, const char*, const char*>> cases = {
        {"HeadSet", "1", "headphones connected"},
        {"HeadSet", "0", "headphones gone"},
        {"HeadSet", "(deleted)", "headphones: (deleted)"},
        {"Bluetooth", "7", "Bluetooth audio connected"},
        {"Bluetooth", "3", "no Bluetooth audio"},
        {"EnableUnattendedNotPause", "1", "keep playing unattended: on"},
        {"EnableUnattendedNotPause", "0", "keep playing unattended: off"},
    };
    for (const auto& [value, data, label] : cases) {
        Recorder words(Axis::Time);
        words.UseDesktopWords();
        words.RegistryChange("System\\State\\Hardware", value, data);
        Recorder device(Axis::Time);
        device.RegistryChange("System\\State\\Hardware", value, data);
        EXPECT_EQ(words.Events().at(0).Label, label) << value << " " << data;
        EXPECT_EQ(device.Events().at(0).Label, std::string(value) + " = " + data) << "the host keeps the device's";
        EXPECT_EQ(words.Events().at(0).Detail, device.Events().at(0).Detail) << "the registry's own words stay";
    }
}

TEST(TimelineLanes, TheLibrarysLinesAreLeftOutWhenAskedButItsDecisionStays) {
    Recorder r(Axis::Time);
    r.HideLibraryLines();
    r.PowerBroadcast(0x00400000, "unattended");
    r.LibraryLine("[Dormivo] CBasePowerStateMethod1::DoUnattended\r\n");
    r.Callback(1, "PAUSE_STATE");
    r.LibraryLine("[Dormivo] something else entirely\r\n");
    const std::string drawn = r.Svg("t");
    EXPECT_FALSE(Has(drawn, ">library<"));
    EXPECT_FALSE(Has(drawn, "something else entirely"));
    EXPECT_FALSE(Has(drawn, "DoUnattended"));
    EXPECT_TRUE(Has(drawn, ">PAUSE_STATE<"));
    EXPECT_TRUE(Has(drawn, "unattended: PAUSED: nothing kept it playing"));
}

}  // namespace
