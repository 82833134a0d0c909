/*
 * Helpers that let on-screen tests read and drive a real program's window on the test X display.
 * Each helper opens its own Xlib connection through Connection and closes it before returning, so
 * calls share no connection state. The only shared state is g_raised, which lets raise skip the
 * window already on top until forget_raised clears it. Input goes through xdotool, and every input
 * helper ends with settle, so the frames the input asks for are drawn before a test reads pixels.
 * RememberedLoginClient writes a settings folder, starts the program, and treats a rewritten
 * remembered-login file as proof of sign-in.
 */
#include "x11_window.h"

#include "xvfb_display.h"

#include "platform/files.h"
#include "ui/saved_login.h"
#include "ui/server_address.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace quorin::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kProgram = std::string(QUORIN_BINARY_DIR) + "/client/quorin";

// A connection of its own for each call, closed on every return.
class Connection {
public:
    // With no name, XOpenDisplay uses $DISPLAY; a failed open leaves display_ null, which callers
    // check through operator bool before any request.
    explicit Connection(const char* name = nullptr) : display_(XOpenDisplay(name)) {}
    ~Connection() {
        if (display_) XCloseDisplay(display_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Display* get() const { return display_; }
    explicit operator bool() const { return display_ != nullptr; }

private:
    Display* display_;
};

// The 32-bit items of a property of `type`; empty when it is missing.
std::vector<unsigned long> property_items(Display* display, Window window, Atom name, Atom type, long most) {
    Atom found = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    // `most` counts 32-bit items, not bytes. A missing property, another type or a format other
    // than 32 all give an empty vector, and the buffer is freed either way. Xlib hands format-32
    // data back as an array of long, which is why it is read as unsigned long.
    if (XGetWindowProperty(display, window, name, 0, most, False, type, &found, &format, &count, &after, &data) ==
            Success &&
        found == type && format == 32 && data) {
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        items.assign(values, values + count);
    }
    if (data) XFree(data);
    return items;
}

bool has_state(Display* display, Window window, Atom wanted) {
    // At most 64 atoms of _NET_WM_STATE are read; a state listed beyond them counts as absent.
    const auto atoms =
        property_items(display, window, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 64);
    return std::find(atoms.begin(), atoms.end(), wanted) != atoms.end();
}

bool viewable(Display* display, Window window) {
    XWindowAttributes attributes{};
    // XGetWindowAttributes returns zero for a window that is gone, so such a window is never
    // viewable.
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// The pixels of an image, row by row, as 0xRRGGBB.
std::vector<unsigned long> image_pixels(XImage* image, int width, int height) {
    std::vector<unsigned long> out;
    for (int row = 0; image && row < height; ++row)
        for (int column = 0; column < width; ++column) out.push_back(XGetPixel(image, column, row) & 0xffffff);
    // The image is destroyed here, so callers pass ownership of what XGetImage returned.
    if (image) XDestroyImage(image);
    return out;
}

// The window raised last; 0 when another may have come on top.
unsigned long g_raised = 0;

}  // namespace

WindowGeometry window_geometry(unsigned long window) {
    WindowGeometry g;
    Connection display;
    XWindowAttributes attributes{};
    Window child = 0;
    if (display && XGetWindowAttributes(display.get(), window, &attributes)) {
        // Translating the window's (0, 0) to the root gives its top-left on the screen.
        XTranslateCoordinates(display.get(), window, DefaultRootWindow(display.get()), 0, 0, &g.x, &g.y, &child);
        g.width = attributes.width;
        g.height = attributes.height;
        g.viewable = attributes.map_state == IsViewable;
    }
    return g;
}

bool has_net_wm_state(unsigned long window, std::string_view state) {
    Connection display;
    return display && has_state(display.get(), window, XInternAtom(display.get(), std::string(state).c_str(), False));
}

// Only the vertical flag is checked, so a window maximised just horizontally counts as not
// maximised.
bool is_maximised(unsigned long window) { return has_net_wm_state(window, "_NET_WM_STATE_MAXIMIZED_VERT"); }

long wm_state(unsigned long window) {
    Connection display;
    if (!display) return WithdrawnState;
    const Atom name = XInternAtom(display.get(), "WM_STATE", False);
    // WM_STATE's property type is the WM_STATE atom itself, hence `name` twice; the first of its
    // two items is the state.
    const auto items = property_items(display.get(), window, name, name, 2);
    return items.empty() ? WithdrawnState : static_cast<long>(items[0]);
}

unsigned long active_window() {
    Connection display;
    if (!display) return 0;
    const Atom name = XInternAtom(display.get(), "_NET_ACTIVE_WINDOW", False);
    const auto items = property_items(display.get(), DefaultRootWindow(display.get()), name, XA_WINDOW, 1);
    // Anything but exactly one item, including an unset property, gives 0.
    return items.size() == 1 ? items[0] : 0;
}

unsigned long atom(std::string_view name) {
    Connection display;
    return display ? XInternAtom(display.get(), std::string(name).c_str(), False) : 0;
}

void send_client_message(unsigned long window, std::string_view type, std::initializer_list<long> data, MessageTo to) {
    Connection display;
    if (!display) return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display.get(), std::string(type).c_str(), False);
    event.xclient.format = 32;
    // Items past the fifth are dropped; with fewer, the rest stay zero from the value-initialised
    // event.
    std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 5), event.xclient.data.l);
    // The window manager hears client messages through the root window's substructure-redirect
    // selection; a message for the window itself goes straight to it with no mask.
    if (to == MessageTo::window_manager)
        XSendEvent(display.get(), DefaultRootWindow(display.get()), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
    else
        XSendEvent(display.get(), window, False, NoEventMask, &event);
    XFlush(display.get());
}

bool sync_with_window_manager(unsigned long window) {
    const unsigned long above = atom("_NET_WM_STATE_ABOVE");
    bool done = true;
    // Round 1 flips "above" and round 2 flips it back, so the window ends as it began. Example:
    // not above, so round 1 adds and waits until it is listed, then round 2 removes it. A round
    // that times out stops the loop and makes the result false.
    for (int round = 0; round < 2 && done; ++round) {
        const bool wanted = !has_net_wm_state(window, "_NET_WM_STATE_ABOVE");
        // Add or remove, as a pager asks.
        send_client_message(window, "_NET_WM_STATE", {wanted ? 1 : 0, long(above), 0, 2}, MessageTo::window_manager);
        done = eventually([&] { return has_net_wm_state(window, "_NET_WM_STATE_ABOVE") == wanted; });
    }
    return done;
}

std::vector<unsigned long> window_pixels(unsigned long window, int x, int y, int width, int height) {
    Connection display;
    // An unmapped window is refused before XGetImage, which would raise an X error on it.
    if (!display || !viewable(display.get(), window)) return {};
    return image_pixels(XGetImage(display.get(), window, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap),
                        width, height);
}

unsigned long pixel_at(unsigned long window, int x, int y) {
    const auto pixel = window_pixels(window, x, y, 1, 1);
    return pixel.empty() ? 0 : pixel[0];
}

bool is_dimmed(unsigned long before, unsigned long now) {
    for (int shift : {0, 8, 16}) {
        const long was = long((before >> shift) & 0xff), is = long((now >> shift) & 0xff);
        // Each channel (blue, green, red by shift) must be within 1 of before*155/255 with integer
        // division. Example: a channel of 255 gives 155, so 154 to 156 pass and 157 fails.
        if (std::abs(is - was * 155 / 255) > 1) return false;
    }
    return true;
}

std::vector<unsigned long> screen_strip(unsigned long window, int x, int y, int width) {
    Connection display;
    if (!display) return {};
    const Window root = DefaultRootWindow(display.get());
    int at_x = 0, at_y = 0;
    Window child = 0;
    // Reading from the root at the translated point returns whatever covers the window there, not
    // only its own pixels.
    XTranslateCoordinates(display.get(), window, root, x, y, &at_x, &at_y, &child);
    return image_pixels(XGetImage(display.get(), root, at_x, at_y, unsigned(width), 1, AllPlanes, ZPixmap), width, 1);
}

void xdotool(const std::string& args) {
    // Output is discarded; a non-zero exit records a non-fatal failure that names the command.
    const std::string command = "xdotool " + args + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

bool settle(unsigned long window, std::chrono::milliseconds limit) {
    // Three ping rounds, all within one overall `limit`.
    const bool answered = sync_with_window(window, 3, limit);
    EXPECT_TRUE(answered) << "window " << window << " did not answer the ping";
    return answered;
}

void raise(unsigned long window) {
    if (window == g_raised) return;
    // This is set before any attempt, so a window that never became active still counts as raised
    // on the next call.
    g_raised = window;
    const std::string id = std::to_string(window);
    // Each of five attempts asks for activation and raising, then waits for _NET_ACTIVE_WINDOW to
    // name the window.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::system(("xdotool windowactivate --sync " + id + " >/dev/null 2>&1").c_str());
        std::system(("xdotool windowraise " + id + " >/dev/null 2>&1").c_str());
        if (eventually([&] { return active_window() == window; }, 5s, 100ms)) {
            settle(window);  // drawn again where it was covered
            return;
        }
    }
    ADD_FAILURE() << "window " << id << " never became active";
}

void forget_raised() { g_raised = 0; }

void point_at(unsigned long window, ImVec2 at) {
    raise(window);
    // Coordinates are relative to the window and truncated to whole pixels.
    xdotool("mousemove --window " + std::to_string(window) + " " + std::to_string(int(at.x)) + " " +
            std::to_string(int(at.y)));
    settle(window);
}

void click(unsigned long window, ImVec2 at) {
    point_at(window, at);
    xdotool("click 1");
    settle(window);
}

void type(unsigned long window, const std::string& text, int delay_ms) {
    // xdotool types into whatever has focus; `window` only chooses what settle waits on.
    xdotool("type --delay " + std::to_string(delay_ms) + " '" + text + "'");
    settle(window);
}

void press_key(unsigned long window, const std::string& key) {
    xdotool("key " + key);
    settle(window);
}

bool load_keysyms(unsigned long window, const std::vector<unsigned long>& keysyms) {
    Connection x;
    if (!x.get()) return false;
    int min_code = 0, max_code = 0, per_code = 0;
    XDisplayKeycodes(x.get(), &min_code, &max_code);
    KeySym* map = XGetKeyboardMapping(x.get(), static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    if (!map) return false;
    std::size_t next = 0;
    // Key codes are scanned from the highest downward, and only codes whose whole row is NoSymbol
    // are taken.
    for (int code = max_code; code >= min_code && next < keysyms.size(); --code) {
        const KeySym* row = map + static_cast<std::ptrdiff_t>(code - min_code) * per_code;
        if (std::any_of(row, row + per_code, [](KeySym k) { return k != NoSymbol; })) continue;
        // The keysym goes in both the unshifted and the shifted column, so a held Shift gives the
        // same symbol.
        KeySym both[2] = {keysyms[next], keysyms[next]};
        XChangeKeyboardMapping(x.get(), code, 2, both, 1);
        ++next;
    }
    XFree(map);
    XSync(x.get(), False);
    // The program reads the new map before the first press.
    settle(window);
    // True only when every keysym found a free code; an empty list gives true.
    return next == keysyms.size();
}

void set_xft_dpi(int dpi, const std::string& display) {
    Connection x(display.empty() ? nullptr : display.c_str());
    // ASSERT_TRUE returns from this function on failure, so nothing is written without a display.
    ASSERT_TRUE(x.get());
    const std::string resources = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
    // PropModeReplace overwrites the whole resource string, so any other resources already on the
    // root are lost.
    XChangeProperty(x.get(), DefaultRootWindow(x.get()), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
    XSync(x.get(), False);
}

bool save_screen(const std::string& name) {
    const fs::path screens = fs::path(QUORIN_BINARY_DIR) / "screens";
    std::error_code ec;
    // A failure to create the folder is ignored here and shows up as import failing.
    fs::create_directories(screens, ec);
    // ImageMagick's import captures the root window, so everything on screen goes into the file.
    const std::string command = "import -window root " + (screens / (name + ".png")).string();
    return std::system(command.c_str()) == 0;
}

bool save_screen_of(unsigned long window, const std::string& name) {
    raise(window);
    settle(window);
    return save_screen(name);
}

RememberedLoginClient::RememberedLoginClient(const fs::path& root, const std::string& name,
                                             const ServerSettings& server)
    : config_(root / name) {
    ::setenv("QUORIN_CONFIG_DIR", config_.c_str(), 1);
    const fs::path connection = config_ / "connection.json";
    EXPECT_TRUE(save_connection(connection, server, name));
    EXPECT_TRUE(write_remembered_login(connection, display_server_address(server), name, "correct horse",
                                       default_login_file_options()));
    pid_ = spawn_quiet({kProgram, "--skip-update-once"});
}

// stop_process sends SIGTERM, then SIGKILL if the program has not exited within its limit.
RememberedLoginClient::~RememberedLoginClient() { stop_process(pid_); }

bool RememberedLoginClient::wait_for_chat() {
    const fs::path remembered = config_ / "remembered-login.bin";
    // The file is read before the window appears; sign-in is only detected as a change from this
    // content, so a file unreadable here fails the wait.
    const auto before = read_file_bounded(remembered, 4096, SymbolicLinks::refuse);
    // Waits up to 60 s for a window carrying Quorin.Painted whose owner is this program's process,
    // polling every 20 ms.
    const auto found = wait_for_window("Quorin.Painted", pid_, 60000ms, 20ms);
    if (!found || !before) return false;
    window_ = found->window;
    const bool signed_in = eventually([&] {
        const auto now = read_file_bounded(remembered, 4096, SymbolicLinks::refuse);
        return now && *now != *before;
    });
    if (!signed_in) {
        ADD_FAILURE() << config_.filename() << " never signed in";
        save_screen("sign-in-failed-" + config_.filename().string());
        return false;
    }
    // A width over 1000 is taken as maximised; failing that, the window is resized to 1280 by 800
    // and waited on again.
    auto wide = [&] { return window_geometry(window_).width > 1000; };
    // The sign-in card shows for 3 s first.
    if (!eventually(wide, 20000ms)) xdotool("windowsize --sync " + std::to_string(window_) + " 1280 800");
    return eventually(wide, 10000ms);
}

}  // namespace quorin::test
