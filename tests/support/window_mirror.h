// The real program's chat window laid out again in the headless harness with
// the state the program shows, so that an on-screen test clicks a widget
// where the program draws it instead of at measured pixels.
#pragma once

#include "ui/apply_events.h"
#include "ui/client_app.h"

#include "app_fixture.h"
#include "gui_harness.h"
#include "temp_dir.h"
#include "x11_window.h"

#include <optional>
#include <string>

namespace quorin::test {

class WindowMirror {
public:
    // Signed in, the chat window applied and the start-up update check over;
    // the test sets what else the program shows.
    WindowMirror();
    WindowMirror(const WindowMirror&) = delete;
    WindowMirror& operator=(const WindowMirror&) = delete;

    ClientApp& app() { return app_; }
    WindowWidgets& widgets() { return widgets_; }
    GuiHarness& gui() { return gui_; }

    // `count` frames at the real window's size.
    void frames(const WindowGeometry& size, int count = 3);
    // Clicks in the mirror too, so its windows follow the program's.
    void click(ImGuiID id);
    // Clicks `id` in the program's window and here, so both go the same way.
    void click_in(unsigned long window, ImGuiID id);

    // Where the last frame laid out a widget: its centre ((-1, -1) and a
    // failure when it laid out none), its item, its rectangle.
    ImVec2 centre(ImGuiID id);
    const LaidOutItem* item(ImGuiID id) const { return gui_.item(id); }
    std::optional<Box> rect(ImGuiID id) const;
    std::optional<Box> window_rect(const std::string& name) const { return gui_.window_rect(name.c_str()); }

private:
    TempDir dir_;
    GuiHarness gui_;
    RecordingWindow window_;
    // Outlives the app: the start's update check begins at a later frame.
    StartRecorder recorder_;
    CorePorts ports_ = test_core_ports(dir_.path(), recorder_, &window_);
    ClientApp app_;
    WindowWidgets widgets_;
};

}  // namespace quorin::test
