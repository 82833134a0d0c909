// Runs the real program under Xvfb with openbox and looks at the screen.
#include "platform/single_instance.h"
#include "platform/window.h"
#include "platform/window_icon.h"

#include "temp_dir.h"
#include "own_display.h"
#include "x11_window.h"
#include "xvfb_display.h"

#include <gtest/gtest.h>
#include <imgui.h>

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#undef Status

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace quorin {
namespace {

using namespace std::chrono_literals;
using test::active_window;
using test::eventually;
using test::pixel_at;
using test::spawn_quiet;
using test::wait_exit;
using test::window_geometry;
using test::wm_state;


class Screen : public test::DisplaySuite {
protected:
    void SetUp() override {
        ::setenv("QUORIN_CONFIG_DIR", config_.c_str(), 1);
        // The start-up update check stays on this machine: a port nobody serves.
        ::setenv("QUORIN_FEED", "http://127.0.0.1:9/", 1);
    }
    void TearDown() override { test::stop_process(client_); }

    std::optional<FoundWindow> wait_for_property(const std::string& name) {
        return test::wait_for_window(name, client_, test::kProgramStart, 20ms);
    }

    void save_screenshot(const char* why) {
        std::string file = "/tmp/quorin-window-test-" + std::to_string(::getpid()) + ".png";
        std::system(("import -display " + display().name() + " -window root " + file).c_str());
        ADD_FAILURE() << why << "; screenshot saved as " << file;
    }

    test::TempDir folder_;
    const std::filesystem::path config_ = folder_.path();
    pid_t client_ = -1;
};


void set_mapped(unsigned long window, bool mapped) {
    Display* display = XOpenDisplay(nullptr);
    if (mapped)
        XMapWindow(display, window);
    else
        XUnmapWindow(display, window);
    XSync(display, False);
    XCloseDisplay(display);
}

// The size of the icon the window offers the window manager; none when it
// has no _NET_WM_ICON.
std::optional<std::pair<long, long>> window_icon_size(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::pair<long, long>> size;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_ICON", False), 0, 2, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        type == XA_CARDINAL && format == 32 && count == 2) {
        const long* values = reinterpret_cast<const long*>(data);
        size = std::make_pair(values[0], values[1]);
    }
    if (data) XFree(data);
    XCloseDisplay(display);
    return size;
}

TEST_F(Screen, FirstStartPaintsTheThemeAndMarksItsWindow) {
    client_ = spawn_quiet({test::kClientProgram});
    ASSERT_GT(client_, 0);
    auto painted = wait_for_property("Quorin.Painted");
    if (!painted) return save_screenshot("no window carries Quorin.Painted");
    // The sign-in screen's panel fill, below the form, once it is on the screen.
    unsigned long pixel = 0;
    eventually([&] { return (pixel = pixel_at(painted->window, 860, 490)) == 0x161127; });
    if (pixel != 0x161127) save_screenshot("unexpected fill");
    EXPECT_EQ(pixel, 0x161127u);
    // The built-in icon reaches the window manager.
    auto icon = decode_window_icon(embedded_window_icon());
    ASSERT_TRUE(icon.ok());
    EXPECT_EQ(window_icon_size(painted->window), std::make_pair(long{icon->width}, long{icon->height}));
    // The single-instance property is on the same window.
    auto name = instance_name_for_settings_dir(config_);
    ASSERT_TRUE(name.ok());
    bool instance = false;
    for (auto& w : find_windows_with_property(*name))
        if (w.window == painted->window) instance = true;
    EXPECT_TRUE(instance);
}

TEST_F(Screen, SecondStartExitsQuietlyAndShowsTheHiddenFirstWindow) {
    client_ = spawn_quiet({test::kClientProgram});
    auto painted = wait_for_property("Quorin.Painted");
    if (!painted) return save_screenshot("no window carries Quorin.Painted");
    set_mapped(painted->window, false);
    ASSERT_TRUE(eventually([&] { return !window_geometry(painted->window).viewable; }));

    pid_t second = spawn_quiet({test::kClientProgram});
    EXPECT_EQ(wait_exit(second, test::kProgramStart), 0);
    const bool shown = eventually([&] { return window_geometry(painted->window).viewable; });
    if (!shown) save_screenshot("the first window stayed hidden");
    // Only one client window exists.
    int windows = 0;
    for (auto& w : find_windows_with_property("Quorin.Painted"))
        if (static_cast<pid_t>(w.pid) == client_) ++windows;
    EXPECT_EQ(windows, 1);
}

// No tray icon can exist yet, so a start in the tray must leave a window the
// user can reach: minimised, and kept so by the frames that follow.
TEST_F(Screen, StartInTrayWithoutATrayIconStartsMinimised) {
    client_ = spawn_quiet({test::kClientProgram, "--start-in-tray"});
    ASSERT_GT(client_, 0);
    auto name = instance_name_for_settings_dir(config_);
    ASSERT_TRUE(name.ok());
    auto found = wait_for_property(*name);
    if (!found) return save_screenshot("no window carries the instance property");
    const bool iconic = eventually([&] { return wm_state(found->window) == IconicState; }, test::kProgramStart);
    if (!iconic) return save_screenshot("the window did not start minimised");
    // The frames that follow keep it so: watched over a span of time that
    // holds several of a hidden window's one-second ticks (the passing time
    // is what is tested here, so it stays a fixed span), it never leaves
    // the minimised state nor shows, and the program keeps running.
    const bool left = eventually(
        [&] { return wm_state(found->window) != IconicState || window_geometry(found->window).viewable; }, 3500ms);
    EXPECT_FALSE(left) << "the window left the minimised state";
    EXPECT_EQ(wm_state(found->window), IconicState);
    EXPECT_FALSE(wait_exit(client_, 0ms));
}

// Windows of other programs come and go while the scan reads them; one gone
// between listing and reading must not end this process.
TEST_F(Screen, ScanSurvivesWindowsClosingMeanwhile) {
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    std::atomic<int> scans{0};
    std::thread churn([&] {
        Display* display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        const Atom painted = XInternAtom(display, "Quorin.Painted", False);
        const Window root = DefaultRootWindow(display);
        while (!stop) {
            std::vector<Window> windows;
            for (int i = 0; i < 20; ++i) {
                Window w = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
                unsigned long one = 1;
                XChangeProperty(display, w, painted, XA_CARDINAL, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&one), 1);
                windows.push_back(w);
            }
            XSync(display, False);
            // Alive through one whole scan at least, so that a scan slower
            // than a window's life (a loaded machine, the sanitizers) still
            // meets them; the next scan then races their closing.
            const int at = scans.load();
            while (!stop && scans.load() < at + 2) std::this_thread::yield();
            for (Window w : windows) XDestroyWindow(display, w);
            XSync(display, False);
            made += 20;
        }
        XCloseDisplay(display);
    });
    std::size_t seen = 0;
    for (int i = 0; i < 300 || (seen == 0 && i < 20000); ++i) {
        seen += find_windows_with_property("Quorin.Painted").size();
        ++scans;
    }
    stop = true;
    churn.join();
    EXPECT_GT(made.load(), 0);
    EXPECT_GT(seen, 0u);
}

// The window toolkit sets Xlib's process-wide error handler around some of
// its own calls on the window thread and puts the default one back after
// them, and the default ends the process on any error. The applier searches
// for the new client's window on its work thread meanwhile: windows closing
// under that search must not reach the handler the toolkit left in place.
// Ends the process: 0 when every scan came through.
[[noreturn]] void scan_beside_a_toolkit_resetting_the_error_handler() {
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        Display* display = XOpenDisplay(nullptr);
        if (!display) std::_Exit(2);
        const Window root = DefaultRootWindow(display);
        while (!stop) {
            std::vector<Window> windows;
            for (int i = 0; i < 50; ++i) windows.push_back(XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0));
            XSync(display, False);
            for (Window w : windows) XDestroyWindow(display, w);
            XSync(display, False);
        }
        XCloseDisplay(display);
    });
    std::thread toolkit([&] {
        while (!stop) {
            XSetErrorHandler(nullptr);
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 100; ++i) find_windows_with_property("Quorin.Painted");
    stop = true;
    churn.join();
    toolkit.join();
    std::_Exit(0);
}

TEST_F(Screen, ScanSurvivesClosingWindowsWhileAnotherThreadResetsTheErrorHandler) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(scan_beside_a_toolkit_resetting_the_error_handler(), ::testing::ExitedWithCode(0), "");
}

// What the window manager sends when the user closes a window.
void send_close_request(unsigned long window) {
    test::send_client_message(window, "WM_PROTOCOLS", {long(test::atom("WM_DELETE_WINDOW")), CurrentTime},
                              test::MessageTo::window);
}

struct CloseRecord {
    int frames = 0;
    int closes_seen = 0;
    int cancelled_at = 0;
};

// Asks for a close on its third frame and cancels it, as a window hidden to
// the tray does; asks again five frames later and lets that one through.
class CloseProbe final : public AppOperations {
public:
    CloseProbe(CreationContext& context, CloseRecord& record)
        : repaint_(context.repaint), record_(record) {}
    void update(ImGuiContext*, WindowPort& window) override {
        int frame = ++record_.frames;
        repaint_.request_after(20ms);
        if (frame == 1) window.set_property("Quorin.Painted");
        if (frame == 3 || (record_.cancelled_at > 0 && frame == record_.cancelled_at + 5)) {
            if (const unsigned long own = test::own_painted_window()) send_close_request(own);
        }
        if (window.close_requested() && ++record_.closes_seen == 1) {
            window.cancel_close();
            record_.cancelled_at = frame;
        }
        if (frame > 500) window.close();  // the requests never arrived
    }

private:
    Repainter repaint_;
    CloseRecord& record_;
};

TEST_F(Screen, CloseRequestReachesAFrameThatMayCancelIt) {
    test::in_child_process([] {
        CloseRecord record;
        auto status = run_window("Кворин", main_window_options(), [&](CreationContext& context) {
            return std::make_unique<CloseProbe>(context, record);
        });
        ASSERT_TRUE(status.ok()) << status.error().text;
        EXPECT_EQ(record.closes_seen, 2);
        ASSERT_GT(record.cancelled_at, 0);
        // The cancelled close kept the window; the second one ended the loop at once.
        EXPECT_GT(record.frames, record.cancelled_at + 5);
        EXPECT_LT(record.frames, 500);
    });
}

// What the window's own framebuffer carries besides its colour, read with
// its context current in the first frame.
struct BufferRecord {
    GLint depth = -1, stencil = -1;  // the attachments' object types
    GLboolean double_buffered = GL_TRUE;
};

class BufferProbe final : public AppOperations {
public:
    explicit BufferProbe(BufferRecord& record) : record_(record) {}
    void update(ImGuiContext*, WindowPort& window) override {
        GLint bound = 0;
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        glGetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, GL_DEPTH, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE,
                                              &record_.depth);
        glGetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, GL_STENCIL,
                                              GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &record_.stencil);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(bound));
        glGetBooleanv(GL_DOUBLEBUFFER, &record_.double_buffered);
        window.close();
    }

private:
    BufferRecord& record_;
};

// Every frame is drawn into the offscreen frame and put into the window as
// an image on this display, and nothing tests depth or stencil: the window
// gets one colour buffer and nothing else, which the software renderer
// would otherwise make and fill at the window's size before the first paint.
TEST_F(Screen, WindowHasOnlyTheBufferItsFramesNeed) {
    test::in_child_process([] {
        BufferRecord record;
        auto status = run_window("Кворин", main_window_options(), [&](CreationContext&) {
            return std::make_unique<BufferProbe>(record);
        });
        ASSERT_TRUE(status.ok()) << status.error().text;
        EXPECT_EQ(record.depth, GL_NONE);
        EXPECT_EQ(record.stencil, GL_NONE);
        EXPECT_FALSE(record.double_buffered);
    });
}

struct RaiseRecord {
    unsigned long own = 0;    // this window
    unsigned long other = 0;  // another program's, mapped after it
    bool other_took_the_front = false;
    bool front_again = false;
};

// Finds its own window, lets a window of another connection take the front,
// then asks for the front itself.
class RaiseProbe final : public AppOperations {
public:
    RaiseProbe(CreationContext& context, RaiseRecord& record) : repaint_(context.repaint), record_(record) {}
    ~RaiseProbe() override {
        if (other_display_) XCloseDisplay(other_display_);
    }
    void update(ImGuiContext*, WindowPort& window) override {
        repaint_.request_after(20ms);
        if (++frames_ > 3000) return window.close();  // the window manager never answered
        if (!record_.own) {
            window.set_property("Quorin.Painted");
            record_.own = test::own_painted_window();
            return;
        }
        if (!other_display_) {
            other_display_ = XOpenDisplay(nullptr);
            if (!other_display_) return window.close();
            record_.other =
                XCreateSimpleWindow(other_display_, DefaultRootWindow(other_display_), 0, 0, 300, 200, 0, 0, 0);
            XMapWindow(other_display_, record_.other);
            XSync(other_display_, False);
            return;
        }
        const unsigned long active = active_window();
        if (!record_.other_took_the_front) {
            if (active != record_.other) return;
            record_.other_took_the_front = true;
            window.bring_to_front();
            return;
        }
        if (active == record_.own) {
            record_.front_again = true;
            window.close();
        }
    }

private:
    Repainter repaint_;
    RaiseRecord& record_;
    Display* other_display_ = nullptr;
    int frames_ = 0;
};

TEST_F(Screen, BringToFrontTakesTheFrontFromAnotherWindow) {
    test::in_child_process([] {
        RaiseRecord record;
        auto status = run_window("Кворин", main_window_options(), [&](CreationContext& context) {
            return std::make_unique<RaiseProbe>(context, record);
        });
        ASSERT_TRUE(status.ok()) << status.error().text;
        ASSERT_NE(record.own, 0u);
        ASSERT_TRUE(record.other_took_the_front);
        EXPECT_TRUE(record.front_again);
    });
}

struct ClickRecord {
    bool sent = false;
    int clicked_frame = 0;        // the frame whose button saw the click
    int frames = 0;
    bool shown_by_input = false;  // a frame after it came before the fallback repaint
};

// Presses and releases the left button over a button as big as the window,
// both written at once so that the loop reads them in one go, as it does
// under load; the toolkit sees them one frame apart. What the click did
// shows only in a frame after the one that saw it (the application acts
// on a click after drawing), and nothing else asks for frames here.
class ClickProbe final : public AppOperations {
public:
    ClickProbe(CreationContext& context, ClickRecord& record) : repaint_(context.repaint), record_(record) {}
    ~ClickProbe() override {
        if (other_) XCloseDisplay(other_);
    }
    void update(ImGuiContext*, WindowPort& window) override {
        const int frame = ++record_.frames;
        if (frame == 1) window.set_property("Quorin.Painted");
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##click", nullptr, ImGuiWindowFlags_NoDecoration);
        const bool clicked = ImGui::Button(record_.clicked_frame ? "done" : "press", ImGui::GetContentRegionAvail());
        ImGui::End();
        if (record_.clicked_frame && frame > record_.clicked_frame) {
            record_.shown_by_input = Clock::now() < fallback_at_;
            return window.close();
        }
        if (clicked) {
            record_.clicked_frame = frame;
            // Only so that the test ends when no frame is owed to the click.
            fallback_at_ = Clock::now() + 10s;
            repaint_.request_at(fallback_at_);
            return;
        }
        if (record_.sent) {
            if (Clock::now() >= fallback_at_) window.close();  // the click never arrived
            return;
        }
        // The first frames settle (enter, focus); then the click.
        if (frame < 4) return repaint_.request_after(100ms);
        const unsigned long own = test::own_painted_window();
        other_ = XOpenDisplay(nullptr);
        if (!own || !other_) return window.close();
        XWarpPointer(other_, None, own, 0, 0, 0, 0, 40, 40);
        for (const int type : {ButtonPress, ButtonRelease}) {
            XEvent event{};
            event.xbutton.type = type;
            event.xbutton.window = own;
            event.xbutton.root = DefaultRootWindow(other_);
            event.xbutton.x = event.xbutton.y = 40;
            event.xbutton.button = Button1;
            event.xbutton.state = type == ButtonRelease ? Button1Mask : 0;
            event.xbutton.same_screen = True;
            XSendEvent(other_, own, False, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &event);
        }
        XSync(other_, False);
        record_.sent = true;
        // Ends the test should the click never arrive.
        fallback_at_ = Clock::now() + 30s;
        repaint_.request_at(fallback_at_);
    }

private:
    Repainter repaint_;
    ClickRecord& record_;
    Display* other_ = nullptr;
    Clock::time_point fallback_at_{};
};

TEST_F(Screen, AClickReadWithItsReleaseIsShownWithoutFurtherInput) {
    test::in_child_process([] {
        ClickRecord record;
        auto status = run_window("Кворин", main_window_options(), [&](CreationContext& context) {
            return std::make_unique<ClickProbe>(context, record);
        });
        ASSERT_TRUE(status.ok()) << status.error().text;
        ASSERT_TRUE(record.sent);
        ASSERT_GT(record.clicked_frame, 0) << "the click never reached the button";
        EXPECT_TRUE(record.shown_by_input) << "no frame after the click's until a repaint 10 s later";
    });
}

TEST_F(Screen, MalformedApplyStartEndsWithoutAWindow) {
    for (auto args : std::vector<std::vector<std::string>>{
             {test::kClientProgram, "--apply-update"}, {test::kClientProgram, "--apply-update", "-5", "/x"},
             {test::kClientProgram, "--apply-update", "42"}}) {
        pid_t pid = spawn_quiet(args);
        EXPECT_EQ(wait_exit(pid, test::kProgramStart), 0);
    }
}

TEST_F(Screen, EmptySettingsFolderIsAnErrorExit) {
    ::setenv("QUORIN_CONFIG_DIR", "", 1);
    pid_t pid = spawn_quiet({test::kClientProgram});
    EXPECT_EQ(wait_exit(pid, test::kProgramStart), 1);
}

}  // namespace
}  // namespace quorin
