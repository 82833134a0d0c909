// Keys pressed and released between two frames. The GUI toolkit's input
// (ImGui 1.86) only looks at whether a key is down when a frame starts, so
// a tap that begins and ends while a slow frame is drawn would never be
// seen. Such a key is held down for the next frame and let go after it,
// as the toolkit's backend already does for mouse buttons.
#pragma once

#include <bitset>

struct ImGuiIO;

namespace quorin {

class KeyTaps {
public:
    static constexpr int kKeys = 512;

    // From the key callback, before the toolkit's own handler sees the key.
    void on_key(int key, bool pressed);
    // Before a frame: the keys tapped since the last frame are down in it
    // (with the modifier flags they imply). True when there was one.
    bool before_frame(ImGuiIO& io);
    // After that frame: those keys are up again. True when one was let go,
    // so another frame must show the release.
    bool after_frame(ImGuiIO& io);

private:
    std::bitset<kKeys> pressed_;  // since the last frame began
    std::bitset<kKeys> tapped_;   // pressed and released since then
    std::bitset<kKeys> held_;     // held down by us for the current frame
};

}  // namespace quorin
