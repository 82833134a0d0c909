/*
 * Runs the client's frame function headless, each mirror with its own GUI context, window, ports
 * and temporary folder, so a test can draw frames and click items, then read their laid-out
 * rectangles. The constructor freezes the clock and overrides some app state after new_client_app
 * has built it.
 */
#include "window_mirror.h"


#include <gtest/gtest.h>

namespace quorin::test {

WindowMirror::WindowMirror() {
    // Time stands still in the mirror.
    const Clock::time_point now = Clock::now();
    // Every call to ports_.now returns this one instant, and the widgets are built from the same
    // instant.
    ports_.now = [now] { return now; };
    CreationContext context{gui_.context(), &window_, ports_.repaint};
    app_ = new_client_app(context, test_app_start(dir_.path(), {"--skip-update-once"}, {}), ports_);
    // Set after new_client_app, overriding whatever it chose for the chat window, the update
    // screen phase and the update check.
    app_.window.chat_window_applied = true;
    app_.update.update_screen.phase = update_phase::Idle{};
    app_.update.check_running = true;
    widgets_ = new_window_widgets(now);
}

// A test can hold two mirrors: each frame and click runs in its own context.
void WindowMirror::frames(const WindowGeometry& size, int count) {
    ImGui::SetCurrentContext(gui_.context());
    gui_.set_display_size(ImVec2(float(size.width), float(size.height)));
    // Each of the count frames calls update_frame once at this display size.
    for (int i = 0; i < count; ++i) gui_.frame([&] { update_frame(app_, widgets_, ports_, window_); });
}

void WindowMirror::click(ImGuiID id) {
    ImGui::SetCurrentContext(gui_.context());
    gui_.click(id, [&] { update_frame(app_, widgets_, ports_, window_); });
}

void WindowMirror::click_in(unsigned long window, ImGuiID id) {
    // Sends a click at the item's centre into the given window first, then clicks the same item
    // through the GUI. The centre comes from the last frame's layout.
    test::click(window, centre(id));
    click(id);
}

ImVec2 WindowMirror::centre(ImGuiID id) {
    const LaidOutItem* found = gui_.item(id);
    // A missing id fails the test, prints the GUI's text and returns (-1, -1).
    EXPECT_TRUE(found) << "no item " << id << "\n" << gui_.text();
    return found ? found->rect.centre() : ImVec2(-1, -1);
}

std::optional<Box> WindowMirror::rect(ImGuiID id) const {
    const LaidOutItem* found = gui_.item(id);
    // Unlike centre, a missing id gives nullopt without failing the test.
    if (!found) return std::nullopt;
    return found->rect;
}

}  // namespace quorin::test
