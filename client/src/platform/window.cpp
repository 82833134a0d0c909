#include "platform/window.h"

#include "platform/display_scale.h"
#include "platform/dpi_watch.h"
#include "platform/frame_canvas.h"
#include "platform/frame_plan.h"
#include "platform/window_properties.h"
#include "platform/x11_property.h"

#include "platform/drag_guard.h"
#include "platform/instance_port.h"
#include "platform/key_taps.h"
#include "platform/window_icon.h"

#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>

// From GLFW's native access; declared here because its header pulls in the
// XRandR headers, which nothing else needs.
extern "C" Display* glfwGetX11Display(void);
extern "C" Window glfwGetX11Window(GLFWwindow* window);
// Xlib's hook for events read from the wire, declared in its internal header.
extern "C" Bool (*XESetWireToEvent(Display* display, int event_number,
                                   Bool (*proc)(Display*, XEvent*, xEvent*)))(Display*, XEvent*, xEvent*);
#undef Status  // Xlib macro; quorin::Status is meant below

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

namespace quorin {

bool is_shared_property(std::string_view name) {
    return name == kPaintedProperty || name == kSignedInProperty ||
           (name.starts_with(kInstancePropertyPrefix) && name.size() == kInstancePropertyPrefix.size() + 64);
}

std::array<float, 4> AppOperations::clear_color() const {
    return {8.0f / 255.0f, 8.0f / 255.0f, 8.0f / 255.0f, 180.0f / 255.0f};
}

std::optional<Clock::duration> loop_wait(Clock::time_point now,
                                         std::optional<Clock::time_point> repaint_at, bool hidden,
                                         Clock::time_point last_frame,
                                         std::chrono::milliseconds hidden_tick) {
    std::optional<Clock::time_point> until = repaint_at;
    if (hidden) {
        auto tick = last_frame + hidden_tick;
        if (!until || tick < *until) until = tick;
    }
    if (!until) return std::nullopt;
    if (*until <= now) return Clock::duration::zero();
    return *until - now;
}

// ---- X11 helpers ----------------------------------------------------------

namespace {

Atom atom(Display* display, std::string_view name) { return intern_atom(display, name); }

void set_cardinal(Display* display, Window window, Atom name, unsigned long value) {
    long data = static_cast<long>(value);
    XChangeProperty(display, window, name, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&data), 1);
    XFlush(display);
}

}  // namespace

// ---- what the X server said of the window --------------------------------

namespace {

// Every X event read on the window's connection is counted: any of them may
// change what the server says of the window (map state, WM_STATE, size,
// properties), so an answer is kept only until the next one is read. An
// idle window then asks the server nothing between its animation ticks,
// where each question was a round trip.
std::atomic<unsigned long> x_events_read{0};
using WireToEvent = Bool (*)(Display*, XEvent*, xEvent*);
WireToEvent library_wire_to_event[LASTEvent] = {};

Bool count_x_event(Display* display, XEvent* event, xEvent* wire) {
    x_events_read.fetch_add(1, std::memory_order_relaxed);
    return library_wire_to_event[wire->u.u.type & 0x7f](display, event, wire);
}

void count_x_events(Display* display) {
    for (int type = KeyPress; type < LASTEvent; ++type)
        if (WireToEvent before = XESetWireToEvent(display, type, count_x_event); before != count_x_event)
            library_wire_to_event[type] = before;
}

// An answer of the X server, kept while no event came and the window was
// not changed from here.
template <class T>
struct KeptAnswer {
    std::optional<T> value;
    unsigned long events = 0, changes = 0;
};

}  // namespace

// ---- the GLFW window ------------------------------------------------------

namespace {

class GlfwWindowPort final : public WindowPort {
public:
    // Sizes the screens give are in points: `pixels_per_point` window pixels each.
    GlfwWindowPort(GLFWwindow* window, float pixels_per_point) : window_(window), scale_(pixels_per_point) {
        display_ = glfwGetX11Display();
        x11_ = glfwGetX11Window(window);
        if (display_) count_x_events(display_);
        if (display_ && x11_)
            set_cardinal(display_, x11_, atom(display_, "_NET_WM_PID"),
                         static_cast<unsigned long>(::getpid()));
    }

    bool has_handle() const override { return x11_ != 0; }
    bool is_visible() const override {
        return kept(visible_, [&] { return glfwGetWindowAttrib(window_, GLFW_VISIBLE) != 0; });
    }
    bool is_minimised() const override {
        return kept(minimised_, [&] { return glfwGetWindowAttrib(window_, GLFW_ICONIFIED) != 0; });
    }
    bool is_maximised() const override {
        return kept(maximised_, [&] { return glfwGetWindowAttrib(window_, GLFW_MAXIMIZED) != 0; });
    }
    // The framebuffer's size in pixels.
    std::pair<int, int> framebuffer_size() const {
        return kept(framebuffer_, [&] {
            std::pair<int, int> size;
            glfwGetFramebufferSize(window_, &size.first, &size.second);
            return size;
        });
    }
    // The window was changed from here: what the server said may no longer hold.
    void note_change() { ++changes_; }

    bool has_property(std::string_view name) const override {
        if (is_shared_property(name)) {
            if (!display_ || !x11_) return false;
            auto found = shared_.find(name);
            if (found == shared_.end()) found = shared_.emplace(std::string(name), KeptAnswer<bool>{}).first;
            return kept(found->second,
                        [&] { return get_cardinal(display_, x11_, atom(display_, name)).has_value(); });
        }
        return local_.find(name) != local_.end();
    }
    std::optional<std::uint64_t> property_value(std::string_view name) const override {
        if (is_shared_property(name)) return WindowPort::property_value(name);
        auto found = local_.find(name);
        if (found == local_.end()) return std::nullopt;
        return found->second;
    }
    void set_property_value(std::string_view name, std::uint64_t value) override {
        if (is_shared_property(name)) return set_property(name);
        local_.insert_or_assign(std::string(name), value);
    }
    void set_property(std::string_view name) override {
        if (is_shared_property(name)) {
            note_change();
            if (display_ && x11_) set_cardinal(display_, x11_, atom(display_, name), 1);
            return;
        }
        local_.insert_or_assign(std::string(name), 1);
    }
    void remove_property(std::string_view name) override {
        if (is_shared_property(name)) {
            note_change();
            if (display_ && x11_) {
                XDeleteProperty(display_, x11_, atom(display_, name));
                XFlush(display_);
            }
            return;
        }
        if (auto found = local_.find(name); found != local_.end()) local_.erase(found);
    }

    void show(bool activate) override {
        note_change();
        glfwSetWindowAttrib(window_, GLFW_FOCUS_ON_SHOW, activate ? GLFW_TRUE : GLFW_FALSE);
        if (is_minimised()) glfwRestoreWindow(window_);
        // Withdrawn, the window lost its maximised state with the window
        // manager; set before the map, it comes back maximised at once.
        if (hidden_ && hidden_maximised_ && !is_visible()) glfwMaximizeWindow(window_);
        hidden_ = false;
        glfwShowWindow(window_);
        if (activate) glfwFocusWindow(window_);
    }
    void bring_to_front() override { glfwFocusWindow(window_); }
    void hide() override {
        // A second hide (of a window someone else mapped) keeps what the first saw.
        if (!hidden_) hidden_maximised_ = is_maximised();
        hidden_ = true;
        note_change();
        glfwHideWindow(window_);
    }
    void minimise() override {
        note_change();
        glfwIconifyWindow(window_);
    }
    void set_maximised(bool maximised) override {
        note_change();
        if (maximised)
            glfwMaximizeWindow(window_);
        else if (is_maximised())
            glfwRestoreWindow(window_);
    }
    void set_resizable(bool resizable) override {
        note_change();
        glfwSetWindowAttrib(window_, GLFW_RESIZABLE, resizable ? GLFW_TRUE : GLFW_FALSE);
    }
    void set_decorated(bool decorated) override {
        note_change();
        glfwSetWindowAttrib(window_, GLFW_DECORATED, decorated ? GLFW_TRUE : GLFW_FALSE);
    }
    void set_min_inner_size(WindowSize size) override {
        note_change();
        min_points_ = size;
        min_size_ = WindowSize{static_cast<float>(to_pixels(size.width, scale_)),
                               static_cast<float>(to_pixels(size.height, scale_))};
        glfwSetWindowSizeLimits(window_, static_cast<int>(min_size_.width), static_cast<int>(min_size_.height),
                                GLFW_DONT_CARE, GLFW_DONT_CARE);
    }
    void set_inner_size(WindowSize size) override {
        note_change();
        held_.reset();  // a size asked for anew
        glfwSetWindowSize(window_, to_pixels(size.width, scale_), to_pixels(size.height, scale_));
    }
    void set_outer_position(WindowPosition position) override {
        note_change();
        int left = 0, top = 0, right = 0, bottom = 0;
        glfwGetWindowFrameSize(window_, &left, &top, &right, &bottom);
        glfwSetWindowPos(window_, static_cast<int>(position.x) + left,
                         static_cast<int>(position.y) + top);
    }
    std::optional<IntRect> outer_rect() const override {
        int x = 0, y = 0, w = 0, h = 0, left = 0, top = 0, right = 0, bottom = 0;
        glfwGetWindowPos(window_, &x, &y);
        glfwGetWindowSize(window_, &w, &h);
        glfwGetWindowFrameSize(window_, &left, &top, &right, &bottom);
        return IntRect{x - left, y - top, w + left + right, h + top + bottom};
    }

    std::optional<WindowSize> inner_size() const override {
        int w = 0, h = 0;
        glfwGetWindowSize(window_, &w, &h);
        return WindowSize{to_points(w, scale_), to_points(h, scale_)};
    }
    float pixels_per_point() const override { return scale_; }
    // The desktop's scale changed: the window keeps its size in points (a
    // maximised one keeps its pixels), its limits too, and stays inside its
    // monitor's work area. Held smaller there, it gets its size in points
    // back when a later scale lets it, unless the user resized it meanwhile.
    void rescale(float pixels_per_point, WindowSize min_points) {
        note_change();
        const float from = scale_;
        scale_ = pixels_per_point;
        set_min_inner_size(min_points_.width > 0 || min_points_.height > 0 ? min_points_ : min_points);
        const std::optional<IntRect> outer = outer_rect();
        if (is_maximised() || !outer) return;
        FrameSize frame;
        glfwGetWindowFrameSize(window_, &frame.left, &frame.top, &frame.right, &frame.bottom);
        ScaledWindow now{*outer, std::nullopt};
        if (held_ && held_->outer.width == outer->width && held_->outer.height == outer->height) now.wanted = held_->wanted;
        const ScaledWindow placed = rescale_window(now, frame, from, scale_, work_area(*outer).value_or(IntRect{}));
        held_ = placed.wanted ? std::optional<ScaledWindow>(placed) : std::nullopt;
        glfwSetWindowSize(window_, placed.outer.width - frame.left - frame.right,
                          placed.outer.height - frame.top - frame.bottom);
        if (placed.outer.x != outer->x || placed.outer.y != outer->y)
            glfwSetWindowPos(window_, placed.outer.x + frame.left, placed.outer.y + frame.top);
    }
    std::optional<WindowSize> monitor_size() const override {
        GLFWmonitor* monitor = nearest_monitor();
        const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr;
        if (!mode) return std::nullopt;
        return WindowSize{static_cast<float>(mode->width), static_cast<float>(mode->height)};
    }

    void begin_drag(HitZone zone) override {
        if (!display_ || !x11_ || zone == HitZone::Client || drag_) return;
        Window root = DefaultRootWindow(display_), child = 0, root_return = 0;
        int root_x = 0, root_y = 0, x = 0, y = 0;
        unsigned mask = 0;
        if (!XQueryPointer(display_, x11_, &root_return, &child, &root_x, &root_y, &x, &y, &mask) ||
            !(mask & Button1Mask))
            return;
        note_change();
        Drag drag;
        drag.zone = zone;
        drag.pointer_x = root_x;
        drag.pointer_y = root_y;
        glfwGetWindowPos(window_, &drag.start.x, &drag.start.y);
        glfwGetWindowSize(window_, &drag.start.width, &drag.start.height);
        if (window_manager_moves()) {
            // The press's implicit grab must go before the window manager
            // can take the pointer.
            XUngrabPointer(display_, CurrentTime);
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = x11_;
            event.xclient.message_type = atom(display_, "_NET_WM_MOVERESIZE");
            event.xclient.format = 32;
            event.xclient.data.l[0] = root_x;
            event.xclient.data.l[1] = root_y;
            event.xclient.data.l[2] = static_cast<long>(zone);
            event.xclient.data.l[3] = Button1;
            event.xclient.data.l[4] = 1;  // a normal application
            XSendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
            XFlush(display_);
            drag.probe_at = Clock::now() + std::chrono::milliseconds(150);
        } else {
            drag.by_hand = true;  // the press's own grab keeps the pointer ours
        }
        drag_ = drag;
        guard_.begin();
    }

    bool dragging() const { return drag_.has_value(); }

    // One look at the drag between waits for events.
    void drag_step() {
        if (!drag_) return;
        Window root_return = 0, child = 0;
        int root_x = 0, root_y = 0, x = 0, y = 0;
        unsigned mask = 0;
        XQueryPointer(display_, x11_, &root_return, &child, &root_x, &root_y, &x, &y, &mask);
        if (!(mask & Button1Mask)) {
            bool by_hand = drag_->by_hand;
            drag_.reset();
            if (by_hand) {
                XUngrabPointer(display_, CurrentTime);
                XFlush(display_);
            }
            // The release went to the window manager: GLFW, and so ImGui,
            // would see the button held for ever.
            inject_release(x, y, root_x, root_y);
            return;
        }
        if (!drag_->by_hand && Clock::now() >= drag_->probe_at) {
            // Nobody took the pointer: the window manager did not answer.
            if (XGrabPointer(display_, x11_, False, ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                             GrabModeAsync, None, None, CurrentTime) == GrabSuccess)
                drag_->by_hand = true;
            else
                drag_->probe_at = Clock::time_point::max();
        }
        if (drag_->by_hand) move_by_hand(root_x - drag_->pointer_x, root_y - drag_->pointer_y);
    }

    bool fit_to_monitor() override {
        if (!has_handle() || is_maximised()) return false;
        auto outer = outer_rect();
        if (!outer) return false;
        const std::optional<IntRect> work = work_area(*outer);
        if (!work) return false;
        note_change();
        IntRect placed = centre_in_work_area(*outer, *work);
        int left = 0, top = 0, right = 0, bottom = 0;
        glfwGetWindowFrameSize(window_, &left, &top, &right, &bottom);
        glfwSetWindowSize(window_, placed.width - left - right, placed.height - top - bottom);
        glfwSetWindowPos(window_, placed.x + left, placed.y + top);
        return true;
    }

    bool close_requested() const override { return close_requested_; }
    void cancel_close() override {
        glfwSetWindowShouldClose(window_, GLFW_FALSE);
        close_requested_ = false;
    }
    void close() override { glfwSetWindowShouldClose(window_, GLFW_TRUE); }

    void mark_close_requested(bool requested) { close_requested_ = requested; }

    // A left press: on a resize border of the chat window the window
    // manager takes over.
    void on_left_press() {
        auto close_size = property_value(kCaptionCloseSizeProperty);
        if (!close_size || !has_property(kChatCaptionProperty)) return;
        double x = 0, y = 0;
        int w = 0, h = 0;
        glfwGetCursorPos(window_, &x, &y);
        glfwGetWindowSize(window_, &w, &h);
        int border = resize_border(static_cast<int>((*close_size >> 16) & 0xffff));
        HitZone zone = hit_zone(static_cast<int>(x), static_cast<int>(y), w, h, border, true, is_maximised());
        if (zone == HitZone::Client) return;
        // Even a press released before the drag could begin is the border's.
        guard_.begin();
        begin_drag(zone);
    }

    // Before a frame: a press that went to a move or resize stays away from ImGui.
    void guard_pointer(ImGuiIO& io) {
        guard_.before_frame(io, dragging() || glfwGetMouseButton(window_, GLFW_MOUSE_BUTTON_LEFT) == GLFW_PRESS);
    }
    // The pointer belongs to a move or resize, not to the toolkit.
    bool pointer_held_away() const { return dragging() || guard_.guarding(); }

private:
    // The work area of the monitor nearest to `outer`: the largest overlap,
    // else the first; none when no monitor reports one.
    static std::optional<IntRect> work_area(IntRect outer) {
        int count = 0;
        GLFWmonitor** monitors = glfwGetMonitors(&count);
        if (!monitors) return std::nullopt;
        std::optional<IntRect> best;
        long best_overlap = -1;
        for (int i = 0; i < count; ++i) {
            IntRect work;
            glfwGetMonitorWorkarea(monitors[i], &work.x, &work.y, &work.width, &work.height);
            if (work.width <= 0 || work.height <= 0) continue;
            long w = std::min(outer.x + outer.width, work.x + work.width) - std::max(outer.x, work.x);
            long h = std::min(outer.y + outer.height, work.y + work.height) - std::max(outer.y, work.y);
            long overlap = (w > 0 && h > 0) ? w * h : 0;
            if (overlap > best_overlap) {
                best_overlap = overlap;
                best = work;
            }
        }
        return best;
    }

    GLFWmonitor* nearest_monitor() const {
        auto outer = outer_rect();
        int count = 0;
        GLFWmonitor** monitors = glfwGetMonitors(&count);
        if (!monitors || count == 0 || !outer) return nullptr;
        GLFWmonitor* best = monitors[0];
        long best_overlap = -1;
        for (int i = 0; i < count; ++i) {
            int mx = 0, my = 0;
            glfwGetMonitorPos(monitors[i], &mx, &my);
            const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
            if (!mode) continue;
            long w = std::min(outer->x + outer->width, mx + mode->width) - std::max(outer->x, mx);
            long h = std::min(outer->y + outer->height, my + mode->height) - std::max(outer->y, my);
            long overlap = (w > 0 && h > 0) ? w * h : 0;
            if (overlap > best_overlap) {
                best_overlap = overlap;
                best = monitors[i];
            }
        }
        return best;
    }

    // A window manager that says it carries out _NET_WM_MOVERESIZE.
    bool window_manager_moves() const {
        Window root = DefaultRootWindow(display_);
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        bool supported = false;
        if (XGetWindowProperty(display_, root, atom(display_, "_NET_SUPPORTED"), 0, 4096, False, XA_ATOM, &type,
                               &format, &count, &after, &data) == Success &&
            type == XA_ATOM && format == 32 && data) {
            const Atom wanted = atom(display_, "_NET_WM_MOVERESIZE");
            const auto* atoms = reinterpret_cast<const Atom*>(data);
            supported = std::find(atoms, atoms + count, wanted) != atoms + count;
        }
        if (data) XFree(data);
        return supported && get_cardinal_window(root, "_NET_SUPPORTING_WM_CHECK");
    }

    bool get_cardinal_window(Window window, const char* name) const {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        bool present = XGetWindowProperty(display_, window, atom(display_, name), 0, 1, False, XA_WINDOW, &type,
                                          &format, &count, &after, &data) == Success &&
                       type == XA_WINDOW && count == 1;
        if (data) XFree(data);
        return present;
    }

    void move_by_hand(int dx, int dy) {
        note_change();
        IntRect r = drag_->start;
        const int min_w = std::max(1, static_cast<int>(min_size_.width));
        const int min_h = std::max(1, static_cast<int>(min_size_.height));
        const HitZone zone = drag_->zone;
        if (zone == HitZone::Move) {
            glfwSetWindowPos(window_, r.x + dx, r.y + dy);
            return;
        }
        const bool left = zone == HitZone::Left || zone == HitZone::TopLeft || zone == HitZone::BottomLeft;
        const bool right = zone == HitZone::Right || zone == HitZone::TopRight || zone == HitZone::BottomRight;
        const bool top = zone == HitZone::Top || zone == HitZone::TopLeft || zone == HitZone::TopRight;
        const bool bottom = zone == HitZone::Bottom || zone == HitZone::BottomLeft || zone == HitZone::BottomRight;
        int x = r.x, y = r.y, w = r.width, h = r.height;
        if (right) w = std::max(min_w, r.width + dx);
        if (bottom) h = std::max(min_h, r.height + dy);
        if (left) {
            w = std::max(min_w, r.width - dx);
            x = r.x + r.width - w;
        }
        if (top) {
            h = std::max(min_h, r.height - dy);
            y = r.y + r.height - h;
        }
        glfwSetWindowPos(window_, x, y);
        glfwSetWindowSize(window_, w, h);
    }

    void inject_release(int x, int y, int root_x, int root_y) {
        XEvent event{};
        event.xbutton.type = ButtonRelease;
        event.xbutton.window = x11_;
        event.xbutton.root = DefaultRootWindow(display_);
        event.xbutton.time = CurrentTime;
        event.xbutton.x = x;
        event.xbutton.y = y;
        event.xbutton.x_root = root_x;
        event.xbutton.y_root = root_y;
        event.xbutton.state = Button1Mask;
        event.xbutton.button = Button1;
        event.xbutton.same_screen = True;
        XSendEvent(display_, x11_, False, ButtonReleaseMask, &event);
        XFlush(display_);
    }

public:

private:
    template <class T, class Ask>
    T kept(KeptAnswer<T>& answer, const Ask& ask) const {
        if (answer.value && answer.events == x_events_read.load(std::memory_order_relaxed) &&
            answer.changes == changes_)
            return *answer.value;
        T value = ask();
        // Counted after the question: events read before its answer are older.
        answer = KeptAnswer<T>{value, x_events_read.load(std::memory_order_relaxed), changes_};
        return value;
    }

    GLFWwindow* window_;
    mutable KeptAnswer<bool> visible_, minimised_, maximised_;
    mutable KeptAnswer<std::pair<int, int>> framebuffer_;
    mutable std::map<std::string, KeptAnswer<bool>, std::less<>> shared_;
    unsigned long changes_ = 0;
    Display* display_ = nullptr;
    Window x11_ = 0;
    std::map<std::string, std::uint64_t, std::less<>> local_;
    bool close_requested_ = false;
    WindowSize min_size_{};  // window pixels
    WindowSize min_points_{};  // as last set, in points
    float scale_ = 1.0f;
    // A move or resize under way with the pointer held.
    struct Drag {
        HitZone zone = HitZone::Move;
        bool by_hand = false;          // no window manager took it
        Clock::time_point probe_at{};  // when to look whether one did
        int pointer_x = 0, pointer_y = 0;  // root position at the start
        IntRect start{};                    // inner rectangle at the start
    };
    std::optional<Drag> drag_;
    DragGuard guard_;
    // Held smaller by a work area at a scale change, with the size it had.
    std::optional<ScaledWindow> held_;
    // Hidden by hide() and not shown since; whether it was maximised then.
    bool hidden_ = false;
    bool hidden_maximised_ = false;
};

struct LoopState {
    GlfwWindowPort* port = nullptr;
    WindowHooks* hooks = nullptr;
    int frames_pending = 0;
    int frames_after_input = 2;
    // The screen may no longer show the kept frame (exposed, resized, restored).
    bool damaged = true;
    // The window changed under the pointer while a move or resize held it:
    // the toolkit is told where it is once that has ended.
    bool pointer_due = false;
    // The toolkit's own callbacks for these two, which ours call first.
    GLFWcursorenterfun toolkit_enter = nullptr;
    GLFWwindowfocusfun toolkit_focus = nullptr;
};

LoopState* loop_state(GLFWwindow* window) {
    return static_cast<LoopState*>(glfwGetWindowUserPointer(window));
}

// The toolkit knows where the pointer is only from its moves, and forgets it
// when the window loses the focus (since 1.92); the backend brings back, on
// an enter, where it last saw it. So after the window changed under a
// resting pointer (a new size or place, restored, entered, focused again, a
// new scale) the toolkit hears where it is from the X server, in window
// pixels as the backend's moves come, queued ahead of any later press.
void tell_pointer(GLFWwindow* window) {
    LoopState* state = loop_state(window);
    if (!state || !state->port || !ImGui::GetCurrentContext()) return;
    if (state->port->pointer_held_away()) {
        state->pointer_due = true;
        return;
    }
    double x = 0, y = 0;
    glfwGetCursorPos(window, &x, &y);
    ImGui::GetIO().AddMousePosEvent(static_cast<float>(x), static_cast<float>(y));
}

void mark_input(GLFWwindow* window) {
    if (auto* state = loop_state(window))
        state->frames_pending = std::max(state->frames_pending, state->frames_after_input);
}

void mark_damaged(GLFWwindow* window) {
    mark_input(window);
    if (auto* state = loop_state(window)) state->damaged = true;
}

void install_input_callbacks(GLFWwindow* window) {
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { mark_input(w); });
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int) {
        mark_input(w);
        if (auto* state = loop_state(w); state && state->port && button == GLFW_MOUSE_BUTTON_LEFT &&
                                         action == GLFW_PRESS)
            state->port->on_left_press();
    });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) { mark_input(w); });
    glfwSetKeyCallback(window, [](GLFWwindow* w, int, int, int, int) {
        mark_input(w);
    });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned) { mark_input(w); });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int) { mark_input(w); });
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { mark_input(w); });
    glfwSetWindowSizeCallback(window, [](GLFWwindow* w, int, int) {
        mark_damaged(w);
        tell_pointer(w);
    });
    glfwSetWindowPosCallback(window, [](GLFWwindow* w, int, int) {
        mark_input(w);
        tell_pointer(w);
    });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { mark_damaged(w); });
    glfwSetWindowIconifyCallback(window, [](GLFWwindow* w, int iconified) {
        mark_damaged(w);
        if (!iconified) tell_pointer(w);
        if (auto* state = loop_state(w); state && state->hooks)
            state->hooks->on_iconified(*state->port, iconified != 0);
    });
    glfwSetWindowCloseCallback(window, [](GLFWwindow* w) {
        mark_input(w);
        if (auto* state = loop_state(w)) {
            state->port->mark_close_requested(true);
            if (state->hooks) state->hooks->on_close_requested(*state->port);
        }
    });
}

// Over the toolkit's callbacks for entering and focus, once they are
// installed: the backend's enter brings back a stale place, so ours comes
// after it.
void keep_pointer_known(GLFWwindow* window, LoopState& state) {
    state.toolkit_enter = glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int entered) {
        if (LoopState* s = loop_state(w); s && s->toolkit_enter) s->toolkit_enter(w, entered);
        if (entered) tell_pointer(w);
    });
    state.toolkit_focus = glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int focused) {
        if (LoopState* s = loop_state(w); s && s->toolkit_focus) s->toolkit_focus(w, focused);
        if (focused) tell_pointer(w);
    });
}

// QUORIN_FRAME_TRACE=<file>: for the benchmarks, a line per frame: its
// kind (F a whole frame that showed something, E one that found nothing to
// show, A an animation tick), when it ended, since when the repaint request
// it served had waited (0 for none), when it began, the pixels it drew
// anew (not those it moved), the window's pixels, and the application's mark of
// the frame (the chat: the newest message in sight), why it was drawn
// whole (0 when it was not), how long the toolkit frame took, and the CPU
// time of the window thread and of the whole process while the frame ran
// (less than its length: the frame waited for a core); and a line per repaint
// request (R, when it was made, the time it asked for, 0, and 1 when the
// window thread made it). Steady clock, ns.
class FrameTrace {
public:
    FrameTrace() : loop_thread_(std::this_thread::get_id()) {
        if (const char* path = std::getenv("QUORIN_FRAME_TRACE")) file_ = std::fopen(path, "ae");
    }
    ~FrameTrace() {
        if (file_) std::fclose(file_);
    }
    FrameTrace(const FrameTrace&) = delete;
    FrameTrace& operator=(const FrameTrace&) = delete;

    bool on() const { return file_ != nullptr; }

    // A whole frame begins; its toolkit part ends with toolkit_done.
    void frame_began() {
        if (!file_) return;
        thread_cpu_ = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
        process_cpu_ = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
        toolkit_ = 0;
    }
    void toolkit_done(Clock::time_point began) {
        if (file_) toolkit_ = (Clock::now() - began).count();
    }

    // `requested` is the epoch when no request was served. Writes the
    // requests kept since the last frame first.
    void shown(char kind, Clock::time_point requested, Clock::time_point began, long long pixels,
               std::pair<int, int> window, std::int64_t mark) {
        if (!file_) return;
        const Clock::time_point at = Clock::now();
        std::vector<Request> kept;
        {
            std::lock_guard lock(mutex_);
            kept.swap(requests_);
        }
        for (const Request& request : kept)
            std::fprintf(file_, "R %lld %lld 0 %d\n", ns(request.made), ns(request.when), request.own ? 1 : 0);
        std::fprintf(file_, "%c %lld %lld %lld %lld %lld %lld %d %lld %lld %lld\n", kind, ns(at), ns(requested),
                     ns(began), pixels, static_cast<long long>(window.first) * window.second,
                     static_cast<long long>(mark), why_, static_cast<long long>(toolkit_),
                     cpu_ns(CLOCK_THREAD_CPUTIME_ID) - thread_cpu_, cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - process_cpu_);
        why_ = 0;
        toolkit_ = 0;
        thread_cpu_ = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
        process_cpu_ = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
        std::fflush(file_);
    }
    // The next frame is drawn whole, for this reason (see show_rendered_frame).
    void whole_because(int why) { why_ = why; }
    // From any thread, under the repaint handle's lock: kept in memory, so
    // that a slow disk never holds up the window thread's own requests.
    void requested(Clock::time_point when) {
        if (!file_) return;
        std::lock_guard lock(mutex_);
        requests_.push_back(Request{Clock::now(), when, std::this_thread::get_id() == loop_thread_});
    }

private:
    static long long ns(Clock::time_point t) {
        return t == Clock::time_point{}
                   ? 0LL
                   : static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    }

    static long long cpu_ns(clockid_t clock) {
        timespec t{};
        ::clock_gettime(clock, &t);
        return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
    }

    struct Request {
        Clock::time_point made, when;
        bool own = false;
    };
    long long thread_cpu_ = 0, process_cpu_ = 0;
    Clock::rep toolkit_ = 0;
    std::vector<Request> requests_;
    const std::thread::id loop_thread_;
    int why_ = 0;
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
};

}  // namespace

namespace {

// The window library says why it failed only through its error callback,
// on whichever thread called it. Plain storage: a detached thread's call may
// come after main has returned.
struct LibraryError {
    std::mutex mutex;
    char last[512] = {};
    char failure[512] = {};
};

LibraryError& library_error() {
    static auto* const kept = new LibraryError();
    return *kept;
}

void keep_library_error(int code, const char* description) {
    LibraryError& error = library_error();
    std::lock_guard lock(error.mutex);
    std::snprintf(error.last, sizeof error.last, "GLFW error %#x: %s", static_cast<unsigned>(code),
                  description ? description : "");
}

void clear_library_error() {
    LibraryError& error = library_error();
    std::lock_guard lock(error.mutex);
    error.last[0] = '\0';
    error.failure[0] = '\0';
}

// The user's text as it is; the library's reason kept for the log.
Error library_failure(const char* text) {
    LibraryError& error = library_error();
    std::lock_guard lock(error.mutex);
    std::memcpy(error.failure, error.last, sizeof error.failure);
    return Error{text};
}

}  // namespace

std::string window_failure_reason() {
    LibraryError& error = library_error();
    std::lock_guard lock(error.mutex);
    return error.failure;
}

namespace {

// GLFW and the window, hidden and its GL context current. `scale` gets the
// desktop's pixels per point, read once: the fonts are made for it.
Result<GLFWwindow*> open_window(const char* application_name, const WindowOptions& options, float& scale) {
    glfwSetErrorCallback(keep_library_error);
    clear_library_error();
    std::optional<WindowIcon> decoded_icon;
    const WindowIcon* icon = nullptr;
    if (options.icon_png.data() == embedded_window_icon().data() && !options.icon_png.empty()) {
        const Result<WindowIcon>& built_in = built_in_window_icon();
        if (!built_in) return built_in.error();
        icon = &built_in.value();
    } else if (!options.icon_png.empty()) {
        auto decoded = decode_window_icon(options.icon_png);
        if (!decoded) return decoded.error();
        decoded_icon = std::move(decoded.value());
        icon = &*decoded_icon;
    }
    if (!glfwInit()) return library_failure("Не удалось открыть окно: нет доступа к дисплею.");
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_RESIZABLE, options.resizable ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_DECORATED, options.decorations ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    // Frames are drawn offscreen and nothing tests depth or stencil: without
    // these the renderer makes and fills no buffers of the window's size.
    glfwWindowHint(GLFW_DEPTH_BITS, 0);
    glfwWindowHint(GLFW_STENCIL_BITS, 0);
    // Where frames are put into the window as images, its GL buffers are
    // never drawn, so one is enough; the window library then also reads the
    // attributes of half the GL configurations only (the software renderer
    // checks each configuration asked about against all of them: 12 M
    // instructions of a start).
    glfwWindowHint(GLFW_DOUBLEBUFFER, display_takes_put_frames(glfwGetX11Display()) ? GLFW_FALSE : GLFW_TRUE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, application_name);
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "quorin");
    float content_x = 1.0f, content_y = 1.0f;
    if (GLFWmonitor* primary = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(primary, &content_x, &content_y);
    scale = pixels_per_point(content_x, content_y);
    GLFWwindow* window =
        glfwCreateWindow(to_pixels(options.inner_size.width, scale), to_pixels(options.inner_size.height, scale),
                         options.title.c_str(), nullptr, nullptr);
    if (!window) {
        Error failure = library_failure("Не удалось открыть окно: нет контекста OpenGL 3.3.");
        glfwTerminate();
        return failure;
    }
    glfwSetWindowSizeLimits(window, to_pixels(options.min_inner_size.width, scale),
                            to_pixels(options.min_inner_size.height, scale), GLFW_DONT_CARE, GLFW_DONT_CARE);
    if (icon) {
        // GLFW copies the pixels; it only reads them.
        GLFWimage image{icon->width, icon->height, const_cast<unsigned char*>(icon->rgba.data())};
        glfwSetWindowIcon(window, 1, &image);
    }
    if (options.outer_position) {
        glfwSetWindowPos(window, to_pixels(options.outer_position->x, scale),
                         to_pixels(options.outer_position->y, scale));
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    return window;
}

// The toolkit's context and its GLFW and OpenGL backends; after the loop's
// own input callbacks, which the GLFW backend chains to.
ImGuiContext* start_toolkit(GLFWwindow* window, float scale) {
    IMGUI_CHECKVERSION();
    ImGuiContext* gui = ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::GetIO().LogFilename = nullptr;
    // Frames run only when something changes: a blinking caret would need
    // frames of its own, or stop in its hidden phase.
    ImGui::GetIO().ConfigInputTextCursorBlink = false;
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 330 core");
    ImGui::GetIO().DisplayFramebufferScale = ImVec2(scale, scale);
    return gui;
}

void stop_toolkit(ImGuiContext* gui) {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(gui);
}

// Until input, a wake or the next frame due; only a look at the events
// while a drag goes on or frames are still owed to input.
template <class NextDue>
void wait_for_events(GlfwWindowPort& port, int frames_pending, const NextDue& next_due, Clock::time_point last_frame,
                     const LoopLimits& limits) {
    const bool hidden = !port.is_visible() || port.is_minimised();
    if (port.dragging()) {
        // The end of a drag shows only in the pointer's state.
        port.drag_step();
        if (port.dragging()) glfwWaitEventsTimeout(0.01);
        else glfwPollEvents();
    } else if (frames_pending == 0) {
        auto wait = loop_wait(Clock::now(), next_due(), hidden, last_frame, limits.hidden_tick);
        if (!wait)
            glfwWaitEvents();
        else if (*wait > Clock::duration::zero())
            glfwWaitEventsTimeout(std::chrono::duration<double>(*wait).count());
        else
            glfwPollEvents();
    } else {
        glfwPollEvents();
    }
}

// Showing whole frames: what the last one drew and what it cost, kept for
// the next.
struct FrameShowing {
    FrameCanvas& canvas;
    FrameTrace& trace;
    DrawnFrame drawn_before;
    std::vector<void*> shown;  // the textures the kept whole frame drew
    Clock::duration last_cost{};  // how long the last whole frame took to show
    std::array<float, 4> clear{};  // the kept frame's clear colour
};

// The frame just rendered, put on the screen: only what changed is drawn
// again and shown, the draw lists that differ from the last frame's and the
// pictures of changed textures (under a software renderer the pixels are
// most of a frame's cost); all of it when the window was damaged or a
// texture change is not known. A hidden window keeps nothing, and its next
// frame shows whole. `requested`: when the repaint this frame serves was due.
void show_rendered_frame(const GlfwWindowPort& port, FrameShowing& showing, bool& damaged,
                         const float* clear_color, Clock::time_point requested, Clock::time_point now,
                         std::int64_t mark) {
    FrameCanvas& canvas = showing.canvas;
    if (!port.is_visible() || port.is_minimised()) {
        canvas.forget();
        showing.shown.clear();
        damaged = true;
        return;
    }
    const auto [width, height] = port.framebuffer_size();
    ImDrawData& drawn = *ImGui::GetDrawData();
    const std::vector<ListScroll> scrolls = list_scrolls(drawn);
    FrameChange change = showing.drawn_before.changes_since_last(drawn, scrolls);
    std::optional<PixelRect> part = change.part;
    // The same commands as the kept frame: only pictures can differ, as in
    // an animation tick (the chat's refresh with the fox's next picture).
    const bool same_commands = !part;
    bool unknown = false;
    const std::vector<void*> pictures = take_changed_textures(unknown);
    // A new clear colour shows wherever nothing draws: it takes the whole frame.
    const std::array<float, 4> clear{clear_color[0], clear_color[1], clear_color[2], clear_color[3]};
    const bool whole = damaged || unknown || !canvas.kept(width, height) || clear != showing.clear;
    if (!whole)
        for (void* picture : pictures)
            if (auto rect = textures_rect(drawn, {picture})) part = part ? union_of(*part, *rect) : *rect;
    // Why a frame is drawn whole, for the trace: 1 damaged, 2 a texture
    // changed that cannot be told, 3 nothing kept, 4 a new clear colour,
    // 5 its changes reach everywhere.
    const int why = damaged ? 1 : unknown ? 2 : !canvas.kept(width, height) ? 3 : clear != showing.clear ? 4 : 5;
    long long pixels = part ? static_cast<long long>(part->width) * part->height : 0;
    if (whole || (part && !change.scrolled && *part == PixelRect{0, 0, width, height})) {
        showing.trace.whole_because(why);
        part = PixelRect{0, 0, width, height};
        pixels = static_cast<long long>(width) * height;
        canvas.draw_full(drawn, width, height, clear_color);
        canvas.prepare_moves(drawn, scrolls);
    } else if (part && same_commands) {
        canvas.draw_tick(drawn, *part, clear_color);
    } else if (change.scrolled) {
        // A scrolled list: its kept pixels move, and only what else changed
        // is drawn (a picture's new texture among it).
        for (void* picture : pictures)
            if (auto rect = textures_rect(drawn, {picture})) change.scrolled->drawn.push_back(*rect);
        change.scrolled->drawn = apart(std::move(change.scrolled->drawn));
        pixels = 0;
        for (const PixelRect& r : change.scrolled->drawn) pixels += static_cast<long long>(r.width) * r.height;
        canvas.draw_scrolled(drawn, *change.scrolled, clear_color);
    } else if (part) {
        canvas.draw_part(drawn, *part, clear_color);
    }
    showing.trace.shown(part ? 'F' : 'E', requested <= now ? requested : Clock::time_point{}, now, pixels,
                        {width, height}, mark);
    damaged = false;
    showing.clear = clear;
    showing.shown = drawn_textures(drawn);
    showing.last_cost = Clock::now() - now;
}

}  // namespace

Status run_window(const char* application_name, const WindowOptions& options,
                  const AppCreator& creator, InstancePort* instance, const LoopLimits& limits) {
    float scale = 1.0f;
    Result<GLFWwindow*> opened = open_window(application_name, options, scale);
    if (!opened) return opened.error();
    GLFWwindow* window = opened.value();
    if (instance)
        if (auto listening = instance->start_listening(); !listening) {
            glfwDestroyWindow(window);
            glfwTerminate();
            return listening.error();
        }

    LoopState state;
    state.frames_after_input = limits.frames_after_input;
    glfwSetWindowUserPointer(window, &state);
    install_input_callbacks(window);  // before ImGui, which chains to ours

    ImGuiContext* gui = start_toolkit(window, scale);
    keep_pointer_known(window, state);

    GlfwWindowPort port(window, scale);
    state.port = &port;
    CreationContext context{gui, &port, Repainter(), instance};
    context.repaint.set_waker([] { glfwPostEmptyEvent(); }, std::this_thread::get_id());
    if (instance) instance->set_wake_callback([] { glfwPostEmptyEvent(); });

    std::unique_ptr<AppOperations> app = creator(context);
    state.hooks = app ? app->hooks() : nullptr;
    glfwShowWindow(window);
    port.note_change();
    state.frames_pending = limits.frames_after_input;

    auto canvas_owner = std::make_unique<FrameCanvas>(window);
    FrameCanvas& canvas = *canvas_owner;
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    const GLFWvidmode* mode = glfwGetPrimaryMonitor() ? glfwGetVideoMode(glfwGetPrimaryMonitor()) : nullptr;
    const Clock::duration spacing =
        frame_spacing(mode ? mode->refreshRate : 0, is_software_renderer(renderer ? renderer : ""));
    Clock::time_point last_frame = Clock::now();  // any frame: the hidden tick counts from it
    Clock::time_point last_full = last_frame - spacing;  // repaint requests are spaced from it
    FrameTrace trace;
    if (trace.on()) context.repaint.set_request_observer([&trace](Clock::time_point when) { trace.requested(when); });
    FrameShowing showing{canvas, trace, DrawnFrame{}, {}, {}};
    // A repaint request waits for the spacing; an animation's does not.
    auto next_due = [&]() -> std::optional<Clock::time_point> {
        auto frame = spaced_frame_at(context.repaint.frame_due_at(), last_full, spacing, showing.last_cost);
        auto animation = context.repaint.animation_due_at();
        if (!frame || !animation) return frame ? frame : animation;
        return std::min(*frame, *animation);
    };
    // Glyphs follow the scale by themselves: the toolkit makes them for the
    // framebuffer scale of each frame. The watch (a thread and a connection
    // of its own) starts once the window has painted: the first frames do
    // not need it, and it takes a change made before it started.
    std::optional<DpiWatch> dpi_watch;
    int frames_shown = 0;
    while (app && !glfwWindowShouldClose(window)) {
        wait_for_events(port, state.frames_pending, next_due, last_frame, limits);
        // A close the user asked for gets one more frame, in which the
        // application may cancel it (hiding to the tray instead).
        if (glfwWindowShouldClose(window) && !port.close_requested()) break;
        if (std::optional<float> content = dpi_watch ? dpi_watch->take_change() : std::nullopt) {
            if (const float fresh = pixels_per_point(*content, *content); fresh != scale) {
                scale = fresh;
                port.rescale(scale, options.min_inner_size);
                mark_damaged(window);
                tell_pointer(window);  // the same pixels are other points now
            }
        }
        if (port.close_requested()) state.frames_pending = std::max(state.frames_pending, 1);
        Clock::time_point now = Clock::now();
        if (instance && state.hooks) {
            // The hooks consume the wake themselves, as the frame may too.
            state.hooks->on_wake(port);
        }
        FrameReasons reasons;
        reasons.input = state.frames_pending > 0;
        const std::optional<Clock::time_point> frame_due = context.repaint.frame_due_at();
        auto spaced = spaced_frame_at(frame_due, last_full, spacing, showing.last_cost);
        reasons.repaint = spaced && *spaced <= now && context.repaint.take_due(now);
        reasons.animation = context.repaint.take_animation_due(now);
        const bool hidden = !port.is_visible() || port.is_minimised();
        if (hidden && now - last_frame >= limits.hidden_tick) {
            if (state.hooks) state.hooks->on_timer_tick(port);
            reasons.timer = true;
        }
        const auto [width, height] = port.framebuffer_size();
        FrameKind kind = plan_frame(reasons, !hidden, canvas.kept(width, height));
        // A whole frame asked for within the spacing runs now with the
        // animation's next picture, instead of a tick now and a frame soon.
        if (kind == FrameKind::Animation && frame_due && *frame_due <= now + spacing) {
            context.repaint.take_due(*frame_due);
            kind = FrameKind::Full;
        }
        if (kind == FrameKind::Animation) {
            trace.frame_began();
            auto changed = app->animate(now, showing.shown);
            if (changed) {
                ImDrawData* kept = ImGui::GetDrawData();
                auto part = kept && !changed->empty() ? textures_rect(*kept, *changed) : std::nullopt;
                if (part) {
                    canvas.draw_tick(*kept, *part, app->clear_color().data());
                    trace.shown('A', Clock::time_point{}, now, static_cast<long long>(part->width) * part->height,
                                {width, height}, app->frame_mark());
                }
                // The kept frame shows the new pictures now.
                bool unknown = false;
                (void)take_changed_textures(unknown);
                continue;
            }
            kind = FrameKind::Full;
        }
        if (kind == FrameKind::Nothing) continue;
        if (state.frames_pending > 0) --state.frames_pending;
        // This frame shows whatever was asked for until now.
        const Clock::time_point requested = frame_due.value_or(Clock::time_point::max());
        context.repaint.take_due(now);
        last_frame = now;
        last_full = now;

        trace.frame_began();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        apply_pixels_per_point(ImGui::GetIO(), scale);
        port.guard_pointer(ImGui::GetIO());
        ImGui::NewFrame();
        // Queued after this frame's input, which still hides a drag's end.
        if (state.pointer_due && !port.pointer_held_away()) {
            state.pointer_due = false;
            tell_pointer(window);
            state.frames_pending = std::max(state.frames_pending, 1);
        }
        app->update(gui, port);
        port.mark_close_requested(false);
        ImGui::Render();
        trace.toolkit_done(now);
        // Input the toolkit keeps for a later frame (a key tapped or a
        // button clicked between two frames goes up again in the next one)
        // is owed the frames of input just read: one that sees it and one
        // that shows what the application did about it after drawing.
        if (input_events_waiting(*gui))
            state.frames_pending = std::max(state.frames_pending, state.frames_after_input);
        // Glyphs made in this frame go where no earlier command samples: the
        // atlas's packer never hands out a dropped glyph's space again (a
        // repack makes a new texture). So only the lists that use them,
        // which changed, show them, and the renderer uploads them as it
        // draws those. A texture made or dropped can change any pixel.
        for (const ImTextureData* texture : ImGui::GetPlatformIO().Textures)
            if (texture->Status != ImTextureStatus_OK && texture->Status != ImTextureStatus_WantUpdates)
                note_texture_change();
        show_rendered_frame(port, showing, state.damaged, app->clear_color().data(), requested, now,
                            trace.on() ? app->frame_mark() : 0);
        // The window is marked painted as its second frame is drawn.
        if (!dpi_watch && ++frames_shown == 2) dpi_watch.emplace([] { glfwPostEmptyEvent(); }, scale);
    }

    if (app) {
        if (state.hooks) state.hooks->on_destroy(port);
        app->on_exit();
    }
    app.reset();
    canvas_owner.reset();  // its GL objects go while the context lives
    // Requests from other threads must not reach a terminated GLFW.
    context.repaint.set_waker(nullptr);
    context.repaint.set_request_observer(nullptr);
    if (instance) instance->set_wake_callback(nullptr);
    stop_toolkit(gui);
    glfwDestroyWindow(window);
    glfwTerminate();
    return {};
}

}  // namespace quorin
