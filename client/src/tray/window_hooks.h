// The main window's hooks: hiding to the tray instead of closing, keeping a
// hidden window hidden, the tray's commands, the wake of a second start, the
// caption metrics the resize borders use, and the clean-up at the end. All
// of it runs on the window thread: GLFW callbacks and the tray's reports
// reach it through one WindowHooks handler and the first step of a frame.
#pragma once

#include "platform/window.h"
#include "tray/tray_state.h"

#include <string>
#include <vector>

namespace quorin {

// The TrayState of a new main window, its flags from `args`. Sets the window
// properties now when the window is already known.
TrayState install_window_hooks(CreationContext& context, const std::vector<std::string>& args,
                               Clock::time_point now);

// First step of every frame: installs the hooks when start-up could not,
// applies the tray's reports, keeps a window hidden to the tray hidden and
// turns a close request into hiding while "Quorin.TrayClose" is set and
// "Quorin.Quit" is not. Returns whether a close was asked for.
bool tray_before_frame(TrayState& tray, WindowPort& window);

// Hides to the tray, adding the icon first when it is missing; without an
// icon the window is minimised instead, so it can always be reached again.
void hide_to_tray(TrayState& tray, WindowPort& window);
void show_from_tray(TrayState& tray, WindowPort& window);
// The caption's close button: hide while "Quorin.TrayClose" is set, else quit.
void caption_close_clicked(TrayState& tray, WindowPort& window);
// "Выйти из программы": closes the window whatever "Quorin.TrayClose" says.
void quit_window(TrayState& tray, WindowPort& window);
// A second start asked for the window: shown and raised, once per request.
void take_instance_wake(TrayState& tray, WindowPort& window);
void handle_tray_event(TrayState& tray, WindowPort& window, const TrayEvent& event);

// The close box in pixels, "Quorin.CaptionCloseSize" = height << 16 | width,
// and "Quorin.ChatCaption" while the chat caption shows (its window has
// resize borders).
void set_caption_metrics(TrayState& tray, WindowPort& window, float width, float height,
                         float pixels_per_point, bool chat);
std::uint64_t caption_close_size(float width, float height, float pixels_per_point);

// The window is going away: the icon and the window's properties go too.
void close_window_hooks(TrayState& tray, WindowPort& window);

// The one handler of the main window's happenings between frames.
class MainWindowHooks final : public WindowHooks {
public:
    explicit MainWindowHooks(TrayState& tray) : tray_(tray) {}
    void on_close_requested(WindowPort&) override {}  // decided in the next frame
    void on_timer_tick(WindowPort&) override {}       // the loop runs the frame
    void on_wake(WindowPort& window) override { take_instance_wake(tray_, window); }
    void on_tray_activate(WindowPort& window) override { show_from_tray(tray_, window); }
    void on_tray_menu_command(WindowPort& window, int command) override;
    void on_tray_host_restarted(WindowPort& window) override;
    void on_destroy(WindowPort& window) override { close_window_hooks(tray_, window); }

private:
    TrayState& tray_;
};


}  // namespace quorin
