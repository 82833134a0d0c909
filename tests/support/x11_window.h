// What the on-screen tests do to and read from a real program's window on
// the test display: its geometry and window-manager state, its pixels, input
// through xdotool, and the waits that keep those in step with the program.
// Windows are X11 window ids; DISPLAY names the display (XvfbDisplay sets it).
#pragma once

#include "eventually.h"
#include "net/server_settings.h"

#include <imgui.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::test {

// Where the window is on the screen and whether it is shown; all zero when
// it is gone.
struct WindowGeometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
};
WindowGeometry window_geometry(unsigned long window);

// Whether the window manager lists `state` (an atom such as
// "_NET_WM_STATE_ABOVE") in the window's _NET_WM_STATE.
bool has_net_wm_state(unsigned long window, std::string_view state);
bool is_maximised(unsigned long window);
// The ICCCM state the window manager gives the window (WM_STATE): 1 normal,
// 3 minimised, 0 withdrawn (hidden, or not managed yet).
long wm_state(unsigned long window);
// The window the window manager calls active; 0 when none.
unsigned long active_window();
// An atom of the test display.
unsigned long atom(std::string_view name);
// A 32-bit client message `type` about `window` with up to five items of
// `data`: to the window manager through the root window (as a pager sends
// it), or to the window itself.
enum class MessageTo { window_manager, window };
void send_client_message(unsigned long window, std::string_view type, std::initializer_list<long> data, MessageTo to);
// A round trip through the window manager: every request a client sent it
// before the call has been carried out on return. The window's "above"
// state is toggled twice, and each toggle is waited for.
bool sync_with_window_manager(unsigned long window);

// Colours are 0xRRGGBB. A rectangle of the window's own pixels, row by row;
// empty when the window is not shown or cannot be read (reading an unmapped
// window would be an X error).
std::vector<unsigned long> window_pixels(unsigned long window, int x, int y, int width, int height);
// One pixel of the window; 0 when it cannot be read.
unsigned long pixel_at(unsigned long window, int x, int y);
// Whether `now` is `before` under a dialog's backdrop: black at alpha 100
// of 255, each channel within one step of rounding.
bool is_dimmed(unsigned long before, unsigned long now);
// `width` pixels from (x, y) of `window` to the right as the screen shows
// them (read from the root window, as the saved screens are).
std::vector<unsigned long> screen_strip(unsigned long window, int x, int y, int width);

// Runs xdotool with `args` and expects it to succeed.
void xdotool(const std::string& args);

// The window manager's ping goes through the program's event loop after the
// input sent before it. Three in a row, each sent once the one before was
// answered: that input has been read and the two frames it asks for (a
// click's press and its release) are drawn. A loaded machine only makes
// this wait longer, where a fixed pause would end too soon.
bool settle(unsigned long window, std::chrono::milliseconds limit = kPatience);

// On top and active, so that its pixels can be read and typing reaches it;
// nothing when it was the window raised last. A loaded machine can let the
// window manager drop an activation: it is asked again.
void raise(unsigned long window);
// Another program's window may have come on top since the last raise.
void forget_raised();
// Raises the window, moves the pointer to `at` in it and waits for the
// frames that follow: the program reads the pointer when a frame begins.
void point_at(unsigned long window, ImVec2 at);
// Then a click of the left button there, drawn before this returns.
void click(unsigned long window, ImVec2 at);
// Typed into the window raised last, `delay_ms` between keys; drawn before
// this returns.
void type(unsigned long window, const std::string& text, int delay_ms = 30);
// A key pressed and released (an xdotool key name such as "Return"). The
// program holds such a key down for one frame; what comes next goes into a
// later frame.
void press_key(unsigned long window, const std::string& key);

// Puts keysyms (such as 0x0101F600 for U+1F600) on free key codes of the
// keyboard map for good, so that xdotool presses them without mapping a
// scratch key for each press and taking it back before the program has read
// it. False when the map has no room or the display cannot be opened.
bool load_keysyms(unsigned long window, const std::vector<unsigned long>& keysyms);

// What a desktop's settings daemon does for a dense screen: Xft.dpi in the
// root window's resources, which GLFW reads for the scale (96 is 1.0).
// On `display` when named, else on $DISPLAY.
void set_xft_dpi(int dpi, const std::string& display = {});

// The screen into <build>/screens/<name>.png; false when it was not saved.
bool save_screen(const std::string& name);
// The same with `window` raised and drawn on top.
bool save_screen_of(unsigned long window, const std::string& name);

// The real program against a chat server, started with a settings folder of
// its own below `root` that holds a remembered login of account `name`: it
// signs in without any input.
class RememberedLoginClient {
public:
    RememberedLoginClient(const std::filesystem::path& root, const std::string& name, const ServerSettings& server);
    ~RememberedLoginClient();
    RememberedLoginClient(const RememberedLoginClient&) = delete;
    RememberedLoginClient& operator=(const RememberedLoginClient&) = delete;

    // The chat window: signed in (the welcome writes the remembered login
    // afresh) and, after the sign-in card, maximised. A window manager busy
    // with other windows may miss the maximise request; the window is then
    // sized to the screen by hand.
    bool wait_for_chat();
    unsigned long window() const { return window_; }
    const std::filesystem::path& config() const { return config_; }

private:
    std::filesystem::path config_;
    pid_t pid_ = -1;
    unsigned long window_ = 0;
};

}  // namespace quorin::test
