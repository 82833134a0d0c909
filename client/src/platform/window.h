// The window layer: one GLFW window with an OpenGL 3.3 context and a Dear
// ImGui context, the event loop that runs frames only when one is due, and
// the ports through which the application logic reaches the window.
#pragma once

#include "platform/repaint.h"
#include "platform/hit_zone.h"
#include "platform/instance_port.h"
#include "platform/process_start.h"

#include <quorin/result.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ImGuiContext;
struct GLFWwindow;

namespace quorin {

// Properties another process must see are X11 window properties; all others
// live in a bag that only this process reads.
bool is_shared_property(std::string_view name);

// What the application logic may do with its window. The GLFW window is one
// implementation; tests use a recording one.
class WindowPort {
public:
    virtual ~WindowPort() = default;

    virtual bool has_handle() const = 0;
    virtual bool is_visible() const = 0;
    virtual bool is_minimised() const = 0;
    virtual bool is_maximised() const = 0;

    virtual bool has_property(std::string_view name) const = 0;
    virtual void set_property(std::string_view name) = 0;
    virtual void remove_property(std::string_view name) = 0;
    // Properties whose value is not 1 ("Quorin.CaptionCloseSize").
    virtual std::optional<std::uint64_t> property_value(std::string_view name) const {
        return has_property(name) ? std::optional<std::uint64_t>(1) : std::nullopt;
    }
    virtual void set_property_value(std::string_view name, std::uint64_t) { set_property(name); }

    // Shows the window; restores it when minimised; raises and focuses it
    // when `activate`.
    virtual void show(bool activate) = 0;
    virtual void hide() = 0;
    // Raises and focuses a shown window, as far as the window manager lets
    // a program take the front.
    virtual void bring_to_front() {}
    virtual void minimise() = 0;
    virtual void set_maximised(bool maximised) = 0;
    virtual void set_resizable(bool resizable) = 0;
    virtual void set_decorated(bool decorated) = 0;
    virtual void set_min_inner_size(WindowSize size) = 0;
    virtual void set_inner_size(WindowSize size) = 0;
    virtual void set_outer_position(WindowPosition position) = 0;
    virtual std::optional<IntRect> outer_rect() const = 0;
    virtual std::optional<WindowSize> inner_size() const { return std::nullopt; }
    // The size of the monitor the window is on, when known.
    virtual std::optional<WindowSize> monitor_size() const { return std::nullopt; }
    // Window pixels per point (sizes above are in points, positions and
    // rectangles in pixels).
    virtual float pixels_per_point() const { return 1.0f; }
    // Hands the held pointer to the window manager to move (HitZone::Move)
    // or resize the window; moves it by hand when no window manager does.
    virtual void begin_drag(HitZone) {}

    // Centres the window on its monitor's work area; false when nothing was done.
    virtual bool fit_to_monitor() = 0;

    // A close was asked for in this frame; cancel_close keeps the window.
    virtual bool close_requested() const = 0;
    virtual void cancel_close() = 0;
    virtual void close() = 0;
};

// Window-level happenings routed to one handler (the tray and window hooks).
class WindowHooks {
public:
    virtual ~WindowHooks() = default;
    virtual void on_close_requested(WindowPort&) {}
    virtual void on_iconified(WindowPort&, bool /*iconified*/) {}
    virtual void on_timer_tick(WindowPort&) {}
    virtual void on_wake(WindowPort&) {}
    virtual void on_tray_activate(WindowPort&) {}
    virtual void on_tray_menu_command(WindowPort&, int /*command*/) {}
    virtual void on_tray_host_restarted(WindowPort&) {}
    virtual void on_destroy(WindowPort&) {}
};

// The operations through which the loop drives an application object.
class AppOperations {
public:
    virtual ~AppOperations() = default;
    virtual void update(ImGuiContext* context, WindowPort& window) = 0;
    virtual void save() {}
    virtual void on_exit() {}
    virtual std::chrono::seconds auto_save_interval() const { return std::chrono::seconds(30); }
    virtual std::array<float, 4> clear_color() const;
    virtual bool persist_gui_memory() const { return true; }
    virtual void raw_input_hook() {}
    // Hooks for window-level happenings, or null.
    virtual WindowHooks* hooks() { return nullptr; }
    // Between frames, when only an animation is due: puts the pictures due
    // by `now` of the animations whose textures the last whole frame drew
    // (`shown`) into those textures, and returns the textures that changed.
    // None when this window cannot, and a whole frame runs instead.
    virtual std::optional<std::vector<void*>> animate(Clock::time_point /*now*/,
                                                      const std::vector<void*>& /*shown*/) {
        return std::nullopt;
    }
    // For the benchmarks' frame trace: what the last frame showed, as a
    // number of the window's own (the chat: the newest message in sight).
    virtual std::int64_t frame_mark() const { return 0; }
};

struct CreationContext {
    ImGuiContext* gui = nullptr;
    WindowPort* window = nullptr;
    Repainter repaint;
    // The single-instance owner of the first instance; null without one.
    InstancePort* instance = nullptr;
};

using AppCreator = std::function<std::unique_ptr<AppOperations>(CreationContext&)>;

struct LoopLimits {
    // While hidden or minimised a frame still runs this often.
    std::chrono::milliseconds hidden_tick{1000};
    // Frames run after input so that the GUI settles.
    int frames_after_input = 2;
};

// Opens the window and runs the loop until it closes. A failure to create
// the window or its OpenGL context is the error.
Status run_window(const char* application_name, const WindowOptions& options,
                  const AppCreator& creator, InstancePort* instance = nullptr, const LoopLimits& limits = {});

// Why the window library failed the last run_window that failed at opening
// the window, in its own words for the log; empty when it gave no reason.
std::string window_failure_reason();

// How long the loop may sleep: until the earliest repaint, and no longer
// than the hidden tick while hidden; none = until an event.
std::optional<Clock::duration> loop_wait(Clock::time_point now,
                                         std::optional<Clock::time_point> repaint_at,
                                         bool hidden, Clock::time_point last_frame,
                                         std::chrono::milliseconds hidden_tick);

// X11 windows (depth 2 below the root, past window-manager frames) that carry
// the property `name`, with the pid from _NET_WM_PID (0 when missing). Safe
// on any thread beside the window's: it uses a display connection of its own
// and never touches Xlib's process-wide error handler.
struct FoundWindow {
    unsigned long window = 0;
    unsigned pid = 0;
};
std::vector<FoundWindow> find_windows_with_property(std::string_view name);

}  // namespace quorin
