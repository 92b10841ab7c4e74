// SPDX-License-Identifier: MIT
// SPDX-FileCopyrightText: 2026 the Dormivo authors
// The idle hold: once the library has kept playback going through an unattended cycle (its
// keep-alive call into the decoder module, with no pause), the session's idle must not put
// the machine to sleep under the listener. The bridge holds logind's idle inhibitor while a
// player plays in that cycle and what kept it playing is still there. This is the decision
// alone: each event returns whether to take the inhibitor, release it, or leave it.
#pragma once

#include <string>

namespace Bridge {

struct Accessories {
    bool Headphones = false;
    bool BluetoothAudio = false;
};

class IdleHold {
  public:
    struct Step {
        enum class Do { Nothing, Take, Release } What = Do::Nothing;
        std::string Why;  // Take: what logind shows; Release: what ended it
    };

    // The library's keep-alive call of this cycle, with the accessories and the players as
    // they are now. Without headphones or Bluetooth audio the switch kept playback going.
    Step Kept(Accessories now, bool playing);
    // The library paused the players in this cycle (PAUSE_STATE): nothing keeps the machine
    // awake until the resume, a keep-alive after it included.
    Step Paused();
    Step Playing(bool playing);
    Step AccessoriesChanged(Accessories now);
    // The resume: the cycle is over.
    Step Resumed();
    Step Stopping();

    bool Held() const { return held_; }

  private:
    Step Update(const char* whyNot);

    bool kept_ = false;    // this cycle's keep-alive came and still stands
    bool paused_ = false;  // the library paused the players in this cycle
    Accessories keeper_;   // what kept playback going then (neither: the switch)
    Accessories now_;
    bool playing_ = false;
    bool held_ = false;
};

}  // namespace Bridge
