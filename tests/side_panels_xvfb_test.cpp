// The side panels in the real program under Xvfb with two clients of
// different accounts against the development server, driven with xdotool:
// the owner creates a closed channel and opens it for the member, who sees it
// appear; the member's presence shows in the owner's members panel; a narrow
// window shows the drawer; logout returns to the sign-in window. Click
// positions come from the same frame laid out in the headless harness with
// the state the program shows. Each step leaves a PNG in <build>/screens.
#include "sanitizer.h"
#include "ui/apply_events.h"
#include "ui/client_app.h"

#include "app_fixture.h"
#include "devserver_process.h"
#include "gui_harness.h"
#include "nginx_fixture.h"
#include "temp_dir.h"
#include "xvfb_display.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef None

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

namespace quorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::GuiHarness;

const std::string kProgram = std::string(QUORIN_BINARY_DIR) + "/client/quorin";
const std::string kScreens = std::string(QUORIN_BINARY_DIR) + "/screens";

struct Geometry {
    int width = 0, height = 0;
};

Geometry window_size(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    XWindowAttributes attributes{};
    Geometry size;
    if (display && XGetWindowAttributes(display, window, &attributes)) size = {attributes.width, attributes.height};
    if (display) XCloseDisplay(display);
    return size;
}

// The window manager's ping goes through the program's event loop after the
// input sent before it. Three in a row, each sent once the one before was
// answered: that input has been read and the two frames it asks for (a
// click's press and its release) are drawn. A loaded machine only makes
// this wait longer, where a fixed pause would end too soon.
bool settle(unsigned long window, std::chrono::milliseconds limit = 60000ms) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool answered = true;
    for (long round = 1; round <= 3 && answered; ++round) {
        // The tag stands where the window manager puts its time stamp.
        const long tag = 0x7e570000 + round;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(ping);
        event.xclient.data.l[1] = tag;
        event.xclient.data.l[2] = static_cast<long>(window);
        XSendEvent(display, window, False, NoEventMask, &event);
        XFlush(display);
        answered = false;
        // The answer goes to the root window, to whoever listens there.
        while (!answered && std::chrono::steady_clock::now() < deadline) {
            while (!answered && XPending(display)) {
                XEvent reply;
                XNextEvent(display, &reply);
                answered = reply.type == ClientMessage && reply.xclient.message_type == protocols &&
                           static_cast<Atom>(reply.xclient.data.l[0]) == ping && reply.xclient.data.l[1] == tag &&
                           static_cast<unsigned long>(reply.xclient.data.l[2]) == window;
            }
            pollfd readable{ConnectionNumber(display), POLLIN, 0};
            if (!answered) ::poll(&readable, 1, 50);
        }
    }
    XCloseDisplay(display);
    EXPECT_TRUE(answered) << "window " << window << " did not answer the ping";
    return answered;
}

void raise(unsigned long window);
// The window raised last; 0 when another may have come on top.
unsigned long g_raised = 0;

// Reading pixels of a window that is not viewable is an X error, which
// would end the test process.
bool viewable(Display* display, unsigned long window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

unsigned long pixel_at(unsigned long window, int x, int y) {
    raise(window);
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 0;
    if (!viewable(display, window)) {
        XCloseDisplay(display);
        return 0;
    }
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    unsigned long pixel = image ? XGetPixel(image, 0, 0) & 0xffffff : 0;
    if (image) XDestroyImage(image);
    XCloseDisplay(display);
    return pixel;
}

// A horizontal strip of the window's pixels; empty when it cannot be read.
std::vector<unsigned long> strip(unsigned long window, int x, int y, int width) {
    raise(window);
    std::vector<unsigned long> out;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return out;
    if (!viewable(display, window)) {
        XCloseDisplay(display);
        return out;
    }
    XImage* image = XGetImage(display, window, x, y, static_cast<unsigned>(width), 1, AllPlanes, ZPixmap);
    for (int i = 0; image && i < width; ++i) out.push_back(XGetPixel(image, i, 0) & 0xffffff);
    if (image) XDestroyImage(image);
    XCloseDisplay(display);
    return out;
}

// How many pixels of a horizontal strip differ from `fill`.
int pixels_unlike(unsigned long window, int x, int y, int width, unsigned long fill) {
    const auto pixels = strip(window, x, y, width);
    if (pixels.empty()) return -1;
    return static_cast<int>(std::count_if(pixels.begin(), pixels.end(), [&](unsigned long p) { return p != fill; }));
}

// A rectangle of the window's pixels, row by row; empty when it cannot be read.
std::vector<unsigned long> area(unsigned long window, const test::Box& box) {
    std::vector<unsigned long> out;
    for (int y = int(box.top); y < int(box.bottom); ++y) {
        const auto row = strip(window, int(box.left), y, int(box.width()));
        if (row.empty()) return {};
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// The box around the light pixels of a rectangle (text over a dark fill).
std::optional<test::Box> light_pixels(unsigned long window, const test::Box& box) {
    const auto pixels = area(window, box);
    const int width = int(box.width());
    std::optional<test::Box> found;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const unsigned long p = pixels[i];
        if (((p >> 16) & 0xff) < 0x90 || ((p >> 8) & 0xff) < 0x90 || (p & 0xff) < 0x90) continue;
        const float x = box.left + float(int(i) % width), y = box.top + float(int(i) / width);
        if (!found) found = test::Box{x, y, x + 1, y + 1};
        found->left = std::min(found->left, x);
        found->top = std::min(found->top, y);
        found->right = std::max(found->right, x + 1);
        found->bottom = std::max(found->bottom, y + 1);
    }
    return found;
}

bool is_maximised(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    const Atom vertical = XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(display, window, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) found |= atoms[i] == vertical;
    }
    if (data) XFree(data);
    XCloseDisplay(display);
    return found;
}

void xdotool(const std::string& args) {
    std::string command = "xdotool " + args + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

unsigned long active_window() {
    FILE* pipe = ::popen("xdotool getactivewindow 2>/dev/null", "r");
    if (!pipe) return 0;
    unsigned long id = 0;
    if (std::fscanf(pipe, "%lu", &id) != 1) id = 0;
    ::pclose(pipe);
    return id;
}

// An obscured window has no pixels to read.
void raise(unsigned long window) {
    if (window == g_raised) return;
    g_raised = window;
    // A loaded machine can let the window manager drop an activation: ask
    // again until the window is the active one.
    const std::string id = std::to_string(window);
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::system(("xdotool windowactivate --sync " + id + " >/dev/null 2>&1").c_str());
        std::system(("xdotool windowraise " + id + " >/dev/null 2>&1").c_str());
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (active_window() != window && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(100ms);
        if (active_window() == window) {
            settle(window);  // drawn again where it was covered
            return;
        }
    }
    ADD_FAILURE() << "window " << id << " never became active";
}

// The pointer stays where the click was until the program has drawn the
// click's frames: it reads the pointer's position when a frame begins.
void click(unsigned long window, ImVec2 at) {
    raise(window);
    xdotool("mousemove --window " + std::to_string(window) + " " + std::to_string(int(at.x)) + " " +
            std::to_string(int(at.y)) + " click 1");
    settle(window);
}

void screenshot(unsigned long window, const std::string& step) {
    raise(window);
    settle(window);
    fs::create_directories(kScreens);
    std::string command = "import -window root " + kScreens + "/side-panels-" + step + ".png";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

// Waits until `check` holds, up to `limit`.
template <class Check>
bool eventually(Check check, std::chrono::milliseconds limit = 15000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return check();
}

// The window as the program lays it out, in the headless harness.
class Mirror {
public:
    Mirror() {
        test::StartRecorder recorder;
        CreationContext context{gui_.context(), &window_, Repainter()};
        app_ = new_client_app(context, test::test_app_start(dir_.path(), {"--skip-update-once"}, {},
                                                            Clock::now(), recorder));
        app_.account_id = 1;
        app_.chat_window_applied = true;
        app_.update_screen.phase = update_phase::Idle{};
        app_.check_running = true;
    }
    ClientApp& app() { return app_; }
    void frames(Geometry size, int count = 3) {
        gui_.set_display_size(ImVec2(float(size.width), float(size.height)));
        for (int i = 0; i < count; ++i) gui_.frame([&] { update_frame(app_, ports_, window_); });
    }
    // Clicks in the mirror too, so its windows follow the program's.
    void click(ImGuiID id) { gui_.click(id, [&] { update_frame(app_, ports_, window_); }); }
    ImVec2 centre(ImGuiID id) {
        const test::LaidOutItem* item = gui_.item(id);
        EXPECT_TRUE(item) << "no item " << id;
        return item ? item->rect.centre() : ImVec2(-1, -1);
    }
    GuiHarness& gui() { return gui_; }

private:
    test::TempDir dir_;
    GuiHarness gui_;
    test::RecordingWindow window_;
    CorePorts ports_ = default_core_ports(&window_);
    ClientApp app_;
};

class Client {
public:
    Client(const fs::path& root, const std::string& name, const ServerSettings& server) : config_(root / name) {
        ::setenv("QUORIN_CONFIG_DIR", config_.c_str(), 1);
        const fs::path connection = config_ / "connection.json";
        EXPECT_TRUE(save_connection(connection, server, name));
        LoginFileOptions files = default_login_file_options();
        EXPECT_TRUE(write_remembered_login(connection, display_server_address(server), name, "correct horse", files));
        pid_ = test::spawn_quiet({kProgram, "--skip-update-once"});
    }
    ~Client() { test::stop_process(pid_); }
    // The chat window: signed in (the welcome writes the remembered login
    // afresh) and, after the sign-in card, maximised. A window manager busy
    // with other tests' windows may miss the maximise request; the window is
    // then sized to the screen by hand.
    bool wait_for_chat() {
        const fs::path remembered = config_ / "remembered-login.bin";
        auto before = read_file_bounded(remembered, 4096, SymbolicLinks::refuse);
        auto found = test::wait_for_window("Quorin.Painted", pid_, 60000ms, 20ms);
        if (!found || !before) return false;
        window_ = found->window;
        bool signed_in = eventually([&] {
            auto now = read_file_bounded(remembered, 4096, SymbolicLinks::refuse);
            return now && *now != *before;
        }, 60000ms);
        if (!signed_in) {
            ADD_FAILURE() << "never signed in";
            screenshot(window_, "failed-" + config_.filename().string());
            return false;
        }
        // The sign-in card shows for 3 s first.
        if (!eventually([&] { return window_size(window_).width > 1000; }, 20000ms))
            xdotool("windowsize --sync " + std::to_string(window_) + " 1280 800");
        return eventually([&] { return window_size(window_).width > 1000; }, 10000ms);
    }
    unsigned long window() const { return window_; }
    const fs::path& config() const { return config_; }

private:
    fs::path config_;
    pid_t pid_ = -1;
    unsigned long window_ = 0;
};

TEST(SidePanelsOnScreen, TwoAccountsManageAClosedChannel) {
    if (QUORIN_UNDER_ASAN) GTEST_SKIP() << "two programs and a window manager under the sanitizer miss the test's time limits; the plain build runs it";
    test::XvfbDisplay display;
    ASSERT_TRUE(display.ok());
    test::TempDir dir;
    test::DevServerProcess server({"--port", "0", "--state", (dir.path() / "state.json").string()});
    const std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    auto checked = validate_server_address("ws://127.0.0.1:" + std::to_string(port), "");
    ASSERT_TRUE(checked);
    const ServerSettings settings = checked.value();
    ASSERT_TRUE(test::register_account(settings, "owner", "correct horse"));
    ASSERT_TRUE(test::register_account(settings, "member", "correct horse"));

    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    ::setenv("QUORIN_SERVER", settings.url.c_str(), 1);
    const test::ClosedPort closed_feed;
    const std::string feed = closed_feed.url();
    ::setenv("QUORIN_FEED", feed.c_str(), 1);

    // The owner signs in through a remembered login (the program offers no
    // typed sign-in on screen yet).
    Client owner(dir.path(), "owner", settings);
    ASSERT_TRUE(owner.wait_for_chat()) << "the owner never reached the chat window";
    const Geometry size = window_size(owner.window());
    screenshot(owner.window(), "1-owner-signed-in");

    Mirror mirror;
    ClientApp& shown = mirror.app();
    shown.login_name = "owner";
    shown.channel_panel.channels = {TextChannel{1, "общий", false}, TextChannel{2, "новости", false}};
    shown.channel_panel.is_owner = true;
    shown.room_selection = RoomSelection::text_channel(1);
    // The client lists accounts by name.
    shown.accounts = {Account{2, "member"}, Account{1, "owner"}};
    shown.members = {Member{1, "owner", std::nullopt, false}};
    mirror.frames(size);

    // Both panels are shown: the top bar's two toggles are selected, each a
    // framed block of its own with the bar between them and its label in
    // the middle.
    const test::LaidOutItem* toggles[] = {mirror.gui().item(GuiHarness::id({"##top-bar", 0, "Каналы"})),
                                          mirror.gui().item(GuiHarness::id({"##top-bar", 1, "Участники"}))};
    ASSERT_TRUE(toggles[0] && toggles[1]);
    for (const test::LaidOutItem* toggle : toggles) {
        const test::Box& block = toggle->rect;
        EXPECT_EQ(pixel_at(owner.window(), int(block.left) + 3, int(block.top) + 3), 0x222330u) << block;
        EXPECT_EQ(pixel_at(owner.window(), int(block.left), int(block.centre().y)), 0x353444u) << block;
        const auto label = light_pixels(owner.window(), block);
        ASSERT_TRUE(label) << block;
        EXPECT_NEAR(label->centre().x, block.centre().x, 2.0f) << *label << " in " << block;
        EXPECT_NEAR(label->centre().y, block.centre().y, 2.0f) << *label << " in " << block;
    }
    const int gap = int(toggles[1]->rect.left - toggles[0]->rect.right);
    EXPECT_GT(gap, 0);
    if (gap > 0) {
        EXPECT_EQ(pixels_unlike(owner.window(), int(toggles[0]->rect.right), int(toggles[0]->rect.centre().y), gap,
                                0x181922),
                  0);
    }

    // The member is offline: a grey dot in the owner's members panel.
    const std::string members = GuiHarness::child_name("##members-panel", "##member-list");
    const ImVec2 member_dot = mirror.centre(GuiHarness::id({std::string_view(members), 0, "##dot"}));
    EXPECT_TRUE(eventually([&] { return pixel_at(owner.window(), int(member_dot.x), int(member_dot.y)) == 0xaba8bc; }))
        << std::hex << pixel_at(owner.window(), int(member_dot.x), int(member_dot.y));

    // The member signs in: the dot turns green.
    Client member(dir.path(), "member", settings);
    ASSERT_TRUE(member.wait_for_chat()) << "the member never reached the chat window";
    g_raised = 0;
    EXPECT_TRUE(eventually([&] { return pixel_at(owner.window(), int(member_dot.x), int(member_dot.y)) == 0x9be0c5; }))
        << std::hex << pixel_at(owner.window(), int(member_dot.x), int(member_dot.y));
    screenshot(member.window(), "2-member-signed-in");

    // Where the member's third channel row would be: one row below the
    // second (the member's list above it is the owner's), empty so far.
    const std::string list = GuiHarness::child_name("##channels-panel", "##channel-list");
    const auto row_in_list = [&](int index) -> std::optional<test::Box> {
        const test::LaidOutItem* row = mirror.gui().item(GuiHarness::id({std::string_view(list), "text", index, "##row"}));
        if (!row) return std::nullopt;
        return row->rect;
    };
    const auto second = row_in_list(1);
    ASSERT_TRUE(second);
    // The badge "закр." at the row's right end: nothing else is drawn there.
    const int strip_y = int(second->centre().y + second->height() + ImGui::GetStyle().ItemSpacing.y);
    const int strip_x = int(second->right - 50);
    EXPECT_TRUE(eventually([&] { return pixels_unlike(member.window(), strip_x, strip_y, 45, 0x181922) == 0; }))
        << pixels_unlike(member.window(), strip_x, strip_y, 45, 0x181922);

    // The owner opens the management window and creates a closed channel.
    const ImGuiID manage = GuiHarness::id({std::string_view(list), "Управление каналами"});
    click(owner.window(), mirror.centre(manage));
    mirror.click(manage);
    mirror.frames(size);
    ASSERT_TRUE(shown.channel_panel.manager_open) << mirror.gui().text();
    auto in_dialog = [](const char* label) { return GuiHarness::id({"Управление каналами", label}); };
    click(owner.window(), mirror.centre(in_dialog("##new-channel-name")));
    xdotool("type --delay 30 secret");
    settle(owner.window());
    click(owner.window(), mirror.centre(in_dialog("Закрытый канал")));
    screenshot(owner.window(), "3-owner-new-channel");
    click(owner.window(), mirror.centre(in_dialog("Создать")));

    // The new channel comes back in the owner's list; it is chosen for its
    // settings and opened for the member.
    shown.channel_panel.channels.push_back(TextChannel{3, "secret", true});
    shown.channel_panel.new_channel_name = "secret";
    shown.channel_panel.new_channel_private = true;
    mirror.frames(size);
    // The owner's list has it once its row's "#" looks like the one above
    // (before, the management button stood there); the dialog covers the rest.
    const auto third = row_in_list(2);
    ASSERT_TRUE(third);
    auto row_start = [&](const test::Box& row) { return strip(owner.window(), int(row.left), int(row.centre().y), 30); };
    EXPECT_TRUE(eventually([&] { return row_start(*third) == row_start(*second); }))
        << "the new channel did not come back to the owner";
    click(owner.window(), mirror.centre(in_dialog("##channel-to-manage")));
    mirror.click(in_dialog("##channel-to-manage"));
    mirror.frames(size, 2);  // a popup sizes itself hidden in its first frame
    click(owner.window(), mirror.centre(GuiHarness::id({"##Combo_00", 2, "##entry"})));
    mirror.click(GuiHarness::id({"##Combo_00", 2, "##entry"}));
    mirror.frames(size);
    ASSERT_EQ(shown.channel_panel.managed_channel, 3u);
    click(owner.window(), mirror.centre(in_dialog("##channel-access-member")));
    mirror.click(in_dialog("##channel-access-member"));
    mirror.frames(size, 2);
    click(owner.window(), mirror.centre(GuiHarness::id({"##Combo_00", 0, "##entry"})));
    mirror.click(GuiHarness::id({"##Combo_00", 0, "##entry"}));
    mirror.frames(size);
    ASSERT_EQ(shown.channel_panel.access_member, 2u);
    screenshot(owner.window(), "4-owner-access");
    click(owner.window(), mirror.centre(in_dialog("Открыть доступ")));

    // The member sees the closed channel appear in the list.
    EXPECT_TRUE(eventually([&] { return pixels_unlike(member.window(), strip_x, strip_y, 45, 0x181922) > 0; }))
        << "the closed channel did not appear for the member";
    screenshot(member.window(), "5-member-sees-channel");

    // A window narrowed below 840 points shows the drawer.
    // Out of the maximised state first, or it would put the size back.
    xdotool("key --window " + std::to_string(owner.window()) + " F11");
    ASSERT_TRUE(eventually([&] { return !is_maximised(owner.window()); })) << "F11 did not end the maximised state";
    xdotool("windowsize --sync " + std::to_string(owner.window()) + " 800 700");
    ASSERT_TRUE(eventually([&] { return window_size(owner.window()).width == 800; }));
    const Geometry narrow = window_size(owner.window());
    shown.panel_layout.drawer = Drawer::None;
    mirror.frames(narrow);
    EXPECT_TRUE(eventually([&] { return pixel_at(owner.window(), 60, 120) == 0x13141b; }))
        << std::hex << pixel_at(owner.window(), 60, 120);
    const ImGuiID toggle = GuiHarness::id({"##top-bar", 0, "Каналы"});
    click(owner.window(), mirror.centre(toggle));
    EXPECT_TRUE(eventually([&] { return pixel_at(owner.window(), 60, 120) != 0x13141b; }))
        << "no drawer over the content";
    screenshot(owner.window(), "6-owner-narrow-drawer");
    click(owner.window(), mirror.centre(toggle));

    // Back to a wide window; logout through the footer and its confirmation.
    xdotool("windowsize --sync " + std::to_string(owner.window()) + " " + std::to_string(size.width) + " " +
            std::to_string(size.height));
    ASSERT_TRUE(eventually([&] { return window_size(owner.window()).width == size.width; }));
    shown.channel_panel.manager_open = false;
    mirror.frames(size, 4);
    const std::string footer = GuiHarness::child_name("##channels-panel", "##account-footer");
    click(owner.window(), mirror.centre(GuiHarness::id({std::string_view(footer), "Выйти из аккаунта"})));
    shown.logout_dialog_open = true;
    mirror.frames(size, 3);
    screenshot(owner.window(), "7-owner-logout-dialog");
    click(owner.window(), mirror.centre(GuiHarness::id({"##logout", "Да, выйти"})));
    EXPECT_TRUE(eventually([&] { return window_size(owner.window()).width < 1000; }))
        << "the window did not return to the sign-in size";
    EXPECT_FALSE(fs::exists(owner.config() / "remembered-login.bin"));
    screenshot(owner.window(), "8-owner-signed-out");
}

}  // namespace
}  // namespace quorin
