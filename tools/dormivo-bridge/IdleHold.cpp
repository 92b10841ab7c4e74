// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
#include "tools/dormivo-bridge/IdleHold.h"

namespace Bridge {

namespace {

const char* TakeWhy(Accessories keeper) {
    if (keeper.Headphones) return "playing through headphones";
    if (keeper.BluetoothAudio) return "playing through Bluetooth audio";
    return "playing on while unattended (EnableUnattendedNotPause)";
}

}  // namespace

IdleHold::Step IdleHold::Kept(Accessories now, bool playing) {
    kept_ = !paused_;
    keeper_ = now;
    now_ = now;
    playing_ = playing;
    return Update("");
}

IdleHold::Step IdleHold::Paused() {
    paused_ = true;
    kept_ = false;
    return Update("the players were paused");
}

IdleHold::Step IdleHold::Playing(bool playing) {
    playing_ = playing;
    return Update("no player plays");
}

IdleHold::Step IdleHold::AccessoriesChanged(Accessories now) {
    const Accessories before = now_;
    now_ = now;
    const bool hadKeeper = keeper_.Headphones || keeper_.BluetoothAudio;
    const bool keeperLeft = (keeper_.Headphones && now.Headphones) || (keeper_.BluetoothAudio && now.BluetoothAudio);
    if (kept_ && hadKeeper && !keeperLeft) {
        kept_ = false;
        return Update(before.Headphones && !now.Headphones ? "the headphones went" : "the Bluetooth audio device went");
    }
    return {};
}

IdleHold::Step IdleHold::Resumed() {
    kept_ = false;
    paused_ = false;
    return Update("the resume");
}

IdleHold::Step IdleHold::Stopping() {
    kept_ = false;
    return Update("stopping");
}

IdleHold::Step IdleHold::Update(const char* whyNot) {
    const bool want = kept_ && playing_;
    if (want == held_) return {};
    held_ = want;
    if (want) return {Step::Do::Take, TakeWhy(keeper_)};
    return {Step::Do::Release, whyNot};
}

}  // namespace Bridge
