#include "platform/window.h"
#include "platform/window_properties.h"

#include "platform/instance_port.h"
#include "platform/window_icon.h"

#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

// From GLFW's native access; declared here because its header pulls in the
// XRandR headers, which nothing else needs.
extern "C" Display* glfwGetX11Display(void);
extern "C" Window glfwGetX11Window(GLFWwindow* window);
#undef Status  // Xlib macro; quorin::Status is meant below

#include <algorithm>
#include <set>
#include <unistd.h>

namespace quorin {

bool is_shared_property(std::string_view name) {
    return name == kPaintedProperty || name == kSignedInProperty ||
           (name.starts_with(kInstancePropertyPrefix) && name.size() == kInstancePropertyPrefix.size() + 64);
}

std::array<float, 4> AppOperations::clear_color() const {
    return {8.0f / 255.0f, 8.0f / 255.0f, 8.0f / 255.0f, 180.0f / 255.0f};
}

// ---- repaint handle -------------------------------------------------------

Repainter::Repainter() : state_(std::make_shared<State>()) {}

void Repainter::request() const { request_at(Clock::now()); }

void Repainter::request_after(Clock::duration delay) const { request_at(Clock::now() + delay); }

void Repainter::request_at(Clock::time_point when) const {
    std::lock_guard lock(state_->mutex);
    // A request no earlier than the one waiting changes nothing: that one
    // already woke the loop, which reads the time before it sleeps again.
    // Waking costs a message to the X server, and a burst of events asks
    // for a repaint each.
    if (state_->due && *state_->due <= when) return;
    state_->due = when;
    // Under the lock, so the loop cannot tear the waker down meanwhile.
    if (state_->waker) state_->waker();
}

std::optional<Clock::time_point> Repainter::due_at() const {
    std::lock_guard lock(state_->mutex);
    return state_->due;
}

bool Repainter::take_due(Clock::time_point now) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->due || *state_->due > now) return false;
    state_->due.reset();
    return true;
}

void Repainter::set_waker(std::function<void()> waker) const {
    std::lock_guard lock(state_->mutex);
    state_->waker = std::move(waker);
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

Atom atom(Display* display, std::string_view name) {
    std::string text(name);
    return XInternAtom(display, text.c_str(), False);
}

void set_cardinal(Display* display, Window window, Atom name, unsigned long value) {
    long data = static_cast<long>(value);
    XChangeProperty(display, window, name, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&data), 1);
    XFlush(display);
}

std::optional<unsigned long> get_cardinal(Display* display, Window window, Atom name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, name, 0, 1, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success)
        return std::nullopt;
    std::optional<unsigned long> value;
    if (type != None && format == 32 && count == 1 && data)
        value = static_cast<unsigned long>(*reinterpret_cast<long*>(data));
    else if (type != None)
        value = 0;
    if (data) XFree(data);
    return value;
}

}  // namespace

namespace {
int ignore_x_error(Display*, XErrorEvent*) { return 0; }
}  // namespace

std::vector<FoundWindow> find_windows_with_property(std::string_view name) {
    std::vector<FoundWindow> found;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return found;
    // Other programs' windows may close between listing and reading them;
    // Xlib's default handler would end this process on that BadWindow.
    const XErrorHandler previous = XSetErrorHandler(ignore_x_error);
    Atom wanted = atom(display, name);
    Atom pid_atom = atom(display, "_NET_WM_PID");
    auto visit = [&](auto& self, Window window, int depth) -> void {
        if (get_cardinal(display, window, wanted)) {
            auto pid = get_cardinal(display, window, pid_atom);
            found.push_back({window, static_cast<unsigned>(pid.value_or(0))});
        }
        if (depth == 2) return;
        Window root_return = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, window, &root_return, &parent, &children, &count)) return;
        for (unsigned i = 0; i < count; ++i) self(self, children[i], depth + 1);
        if (children) XFree(children);
    };
    Window root = DefaultRootWindow(display);
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, root, &root_return, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) visit(visit, children[i], 1);
        if (children) XFree(children);
    }
    XSync(display, False);
    XSetErrorHandler(previous);
    XCloseDisplay(display);
    return found;
}

// ---- the GLFW window ------------------------------------------------------

namespace {

class GlfwWindowPort final : public WindowPort {
public:
    explicit GlfwWindowPort(GLFWwindow* window) : window_(window) {
        display_ = glfwGetX11Display();
        x11_ = glfwGetX11Window(window);
        if (display_ && x11_)
            set_cardinal(display_, x11_, atom(display_, "_NET_WM_PID"),
                         static_cast<unsigned long>(::getpid()));
    }

    bool has_handle() const override { return x11_ != 0; }
    bool is_visible() const override { return glfwGetWindowAttrib(window_, GLFW_VISIBLE) != 0; }
    bool is_minimised() const override { return glfwGetWindowAttrib(window_, GLFW_ICONIFIED) != 0; }
    bool is_maximised() const override { return glfwGetWindowAttrib(window_, GLFW_MAXIMIZED) != 0; }

    bool has_property(std::string_view name) const override {
        if (is_shared_property(name)) {
            if (!display_ || !x11_) return false;
            return get_cardinal(display_, x11_, atom(display_, name)).has_value();
        }
        return local_.count(std::string(name)) != 0;
    }
    void set_property(std::string_view name) override {
        if (is_shared_property(name)) {
            if (display_ && x11_) set_cardinal(display_, x11_, atom(display_, name), 1);
            return;
        }
        local_.insert(std::string(name));
    }
    void remove_property(std::string_view name) override {
        if (is_shared_property(name)) {
            if (display_ && x11_) {
                XDeleteProperty(display_, x11_, atom(display_, name));
                XFlush(display_);
            }
            return;
        }
        local_.erase(std::string(name));
    }

    void show(bool activate) override {
        glfwSetWindowAttrib(window_, GLFW_FOCUS_ON_SHOW, activate ? GLFW_TRUE : GLFW_FALSE);
        if (is_minimised()) glfwRestoreWindow(window_);
        glfwShowWindow(window_);
        if (activate) glfwFocusWindow(window_);
    }
    void hide() override { glfwHideWindow(window_); }
    void minimise() override { glfwIconifyWindow(window_); }
    void set_maximised(bool maximised) override {
        if (maximised)
            glfwMaximizeWindow(window_);
        else if (is_maximised())
            glfwRestoreWindow(window_);
    }
    void set_resizable(bool resizable) override {
        glfwSetWindowAttrib(window_, GLFW_RESIZABLE, resizable ? GLFW_TRUE : GLFW_FALSE);
    }
    void set_decorated(bool decorated) override {
        glfwSetWindowAttrib(window_, GLFW_DECORATED, decorated ? GLFW_TRUE : GLFW_FALSE);
    }
    void set_min_inner_size(WindowSize size) override {
        glfwSetWindowSizeLimits(window_, static_cast<int>(size.width), static_cast<int>(size.height),
                                GLFW_DONT_CARE, GLFW_DONT_CARE);
    }
    void set_inner_size(WindowSize size) override {
        glfwSetWindowSize(window_, static_cast<int>(size.width), static_cast<int>(size.height));
    }
    void set_outer_position(WindowPosition position) override {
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

    bool fit_to_monitor() override {
        if (!has_handle() || is_maximised()) return false;
        auto outer = outer_rect();
        if (!outer) return false;
        int count = 0;
        GLFWmonitor** monitors = glfwGetMonitors(&count);
        if (!monitors || count == 0) return false;
        // The monitor nearest to the window: the largest overlap, else the first.
        IntRect best_work{};
        long best_overlap = -1;
        for (int i = 0; i < count; ++i) {
            IntRect work;
            glfwGetMonitorWorkarea(monitors[i], &work.x, &work.y, &work.width, &work.height);
            if (work.width <= 0 || work.height <= 0) continue;
            long w = std::min(outer->x + outer->width, work.x + work.width) - std::max(outer->x, work.x);
            long h = std::min(outer->y + outer->height, work.y + work.height) - std::max(outer->y, work.y);
            long overlap = (w > 0 && h > 0) ? w * h : 0;
            if (overlap > best_overlap) {
                best_overlap = overlap;
                best_work = work;
            }
        }
        if (best_overlap < 0) return false;
        IntRect placed = centre_in_work_area(*outer, best_work);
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

private:
    GLFWwindow* window_;
    Display* display_ = nullptr;
    Window x11_ = 0;
    std::set<std::string> local_;
    bool close_requested_ = false;
};

struct LoopState {
    GlfwWindowPort* port = nullptr;
    WindowHooks* hooks = nullptr;
    int frames_pending = 0;
    int frames_after_input = 2;
};

LoopState* loop_state(GLFWwindow* window) {
    return static_cast<LoopState*>(glfwGetWindowUserPointer(window));
}

void mark_input(GLFWwindow* window) {
    if (auto* state = loop_state(window))
        state->frames_pending = std::max(state->frames_pending, state->frames_after_input);
}

void install_input_callbacks(GLFWwindow* window) {
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { mark_input(w); });
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int, int, int) { mark_input(w); });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) { mark_input(w); });
    glfwSetKeyCallback(window, [](GLFWwindow* w, int, int, int, int) { mark_input(w); });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned) { mark_input(w); });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int) { mark_input(w); });
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { mark_input(w); });
    glfwSetWindowSizeCallback(window, [](GLFWwindow* w, int, int) { mark_input(w); });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { mark_input(w); });
    glfwSetWindowIconifyCallback(window, [](GLFWwindow* w, int iconified) {
        mark_input(w);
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

}  // namespace

Status run_window(const char* application_name, const WindowOptions& options,
                  const AppCreator& creator, InstancePort* instance, const LoopLimits& limits) {
    std::optional<WindowIcon> icon;
    if (!options.icon_png.empty()) {
        auto decoded = decode_window_icon(options.icon_png);
        if (!decoded) return decoded.error();
        icon = std::move(decoded.value());
    }
    if (!glfwInit()) return Error{"Не удалось открыть окно: нет доступа к дисплею."};
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_RESIZABLE, options.resizable ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_DECORATED, options.decorations ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, application_name);
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "quorin");
    GLFWwindow* window =
        glfwCreateWindow(static_cast<int>(options.inner_size.width),
                         static_cast<int>(options.inner_size.height), options.title.c_str(),
                         nullptr, nullptr);
    if (!window) {
        glfwTerminate();
        return Error{"Не удалось открыть окно: нет контекста OpenGL 3.3."};
    }
    glfwSetWindowSizeLimits(window, static_cast<int>(options.min_inner_size.width),
                            static_cast<int>(options.min_inner_size.height), GLFW_DONT_CARE,
                            GLFW_DONT_CARE);
    if (icon) {
        GLFWimage image{icon->width, icon->height, icon->rgba.data()};
        glfwSetWindowIcon(window, 1, &image);
    }
    if (options.outer_position) {
        glfwSetWindowPos(window, static_cast<int>(options.outer_position->x),
                         static_cast<int>(options.outer_position->y));
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    LoopState state;
    state.frames_after_input = limits.frames_after_input;
    glfwSetWindowUserPointer(window, &state);
    install_input_callbacks(window);  // before ImGui, which chains to ours

    IMGUI_CHECKVERSION();
    ImGuiContext* gui = ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui::GetIO().LogFilename = nullptr;
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 330 core");

    GlfwWindowPort port(window);
    state.port = &port;
    CreationContext context{gui, &port, Repainter(), instance};
    context.repaint.set_waker([] { glfwPostEmptyEvent(); });
    if (instance) instance->set_wake_callback([] { glfwPostEmptyEvent(); });

    std::unique_ptr<AppOperations> app = creator(context);
    state.hooks = app ? app->hooks() : nullptr;
    glfwShowWindow(window);
    state.frames_pending = limits.frames_after_input;

    Clock::time_point last_frame = Clock::now();
    while (app && !glfwWindowShouldClose(window)) {
        bool hidden = !port.is_visible() || port.is_minimised();
        if (state.frames_pending == 0) {
            auto wait = loop_wait(Clock::now(), context.repaint.due_at(), hidden, last_frame,
                                  limits.hidden_tick);
            if (!wait)
                glfwWaitEvents();
            else if (*wait > Clock::duration::zero())
                glfwWaitEventsTimeout(std::chrono::duration<double>(*wait).count());
            else
                glfwPollEvents();
        } else {
            glfwPollEvents();
        }
        // A close the user asked for gets one more frame, in which the
        // application may cancel it (hiding to the tray instead).
        if (glfwWindowShouldClose(window) && !port.close_requested()) break;
        if (port.close_requested()) state.frames_pending = std::max(state.frames_pending, 1);
        Clock::time_point now = Clock::now();
        if (instance && state.hooks) {
            // The hooks consume the wake themselves, as the frame may too.
            state.hooks->on_wake(port);
        }
        if (context.repaint.take_due(now)) state.frames_pending = std::max(state.frames_pending, 1);
        hidden = !port.is_visible() || port.is_minimised();
        if (hidden && now - last_frame >= limits.hidden_tick) {
            if (state.hooks) state.hooks->on_timer_tick(port);
            state.frames_pending = std::max(state.frames_pending, 1);
        }
        if (state.frames_pending == 0) continue;
        --state.frames_pending;
        last_frame = now;

        if (app->refresh_fonts(gui)) {
            ImGui_ImplOpenGL3_DestroyFontsTexture();
            ImGui_ImplOpenGL3_CreateFontsTexture();
            // This frame still lays out with the sizes it had; the next is exact.
            state.frames_pending = std::max(state.frames_pending, 1);
        }
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        app->update(gui, port);
        port.mark_close_requested(false);
        ImGui::Render();
        if (port.is_visible() && !port.is_minimised()) {
            int width = 0, height = 0;
            glfwGetFramebufferSize(window, &width, &height);
            glViewport(0, 0, width, height);
            auto colour = app->clear_color();
            glClearColor(colour[0], colour[1], colour[2], colour[3]);
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
            glfwSwapBuffers(window);
        }
    }

    if (app) {
        if (state.hooks) state.hooks->on_destroy(port);
        app->on_exit();
    }
    app.reset();
    // Requests from other threads must not reach a terminated GLFW.
    context.repaint.set_waker(nullptr);
    if (instance) instance->set_wake_callback(nullptr);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(gui);
    glfwDestroyWindow(window);
    glfwTerminate();
    return {};
}

}  // namespace quorin
