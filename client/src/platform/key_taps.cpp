#include "platform/key_taps.h"

#include <imgui.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace quorin {
namespace {

static_assert(KeyTaps::kKeys <= sizeof(ImGuiIO::KeysDown) / sizeof(bool));

bool valid(int key) { return key >= 0 && key < KeyTaps::kKeys; }

// The flags the toolkit's backend derives from the keys held.
void update_modifiers(ImGuiIO& io) {
    io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
    io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
    io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
    io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
}

}  // namespace

void KeyTaps::on_key(int key, bool pressed) {
    if (!valid(key)) return;
    if (pressed)
        pressed_.set(static_cast<std::size_t>(key));
    else if (pressed_.test(static_cast<std::size_t>(key)))
        tapped_.set(static_cast<std::size_t>(key));
}

bool KeyTaps::before_frame(ImGuiIO& io) {
    bool any = false;
    for (int key = 0; key < kKeys; ++key) {
        const auto bit = static_cast<std::size_t>(key);
        // Pressed again after its release: the toolkit already holds it down.
        if (!tapped_.test(bit) || !valid(key) || io.KeysDown[key]) continue;
        io.KeysDown[key] = true;
        held_.set(bit);
        any = true;
    }
    if (any) update_modifiers(io);
    pressed_.reset();
    tapped_.reset();
    return any;
}

bool KeyTaps::after_frame(ImGuiIO& io) {
    if (held_.none()) return false;
    for (int key = 0; key < kKeys; ++key)
        if (held_.test(static_cast<std::size_t>(key))) io.KeysDown[key] = false;
    held_.reset();
    update_modifiers(io);
    return true;
}

}  // namespace quorin
