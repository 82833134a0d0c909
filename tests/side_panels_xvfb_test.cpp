// The side panels in the real program under Xvfb with two clients of
// different accounts against the development server, driven with xdotool:
// the owner creates a closed channel and opens it for the member, who sees it
// appear; the member's presence shows in the owner's members panel; a narrow
// window shows the drawer; logout returns to the sign-in window. Click
// positions come from the same frame laid out in the headless harness with
// the state the program shows. Each step leaves a PNG in <build>/screens.
#include "ui/apply_events.h"
#include "ui/client_app.h"

#include "app_fixture.h"
#include "devserver_process.h"
#include "gui_harness.h"
#include "nginx_fixture.h"
#include "temp_dir.h"
#include "window_mirror.h"
#include "x11_window.h"
#include "xvfb_display.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

namespace quorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::click;
using test::eventually;
using test::GuiHarness;
using test::is_maximised;
using test::raise;
using test::window_geometry;
using test::xdotool;

// The window's pixels, raised first: an obscured window has none to read.
std::vector<unsigned long> strip(unsigned long window, int x, int y, int width) {
    raise(window);
    return test::window_pixels(window, x, y, width, 1);
}
unsigned long raised_pixel(unsigned long window, int x, int y) {
    raise(window);
    return test::pixel_at(window, x, y);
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

void screenshot(unsigned long window, const std::string& step) {
    EXPECT_TRUE(test::save_screen_of(window, "side-panels-" + step));
}

TEST(SidePanelsOnScreen, TwoAccountsManageAClosedChannel) {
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
    test::RememberedLoginClient owner(dir.path(), "owner", settings);
    ASSERT_TRUE(owner.wait_for_chat()) << "the owner never reached the chat window";
    const test::WindowGeometry size = window_geometry(owner.window());
    screenshot(owner.window(), "1-owner-signed-in");

    test::WindowMirror mirror;
    ClientApp& shown = mirror.app();
    ChannelFields& fields = mirror.widgets().chat.channel_fields;
    shown.link.account_id = 1;
    shown.sign_in.login_name = "owner";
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
        EXPECT_EQ(raised_pixel(owner.window(), int(block.left) + 3, int(block.top) + 3), 0x222330u) << block;
        EXPECT_EQ(raised_pixel(owner.window(), int(block.left), int(block.centre().y)), 0x353444u) << block;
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
    EXPECT_TRUE(eventually([&] { return raised_pixel(owner.window(), int(member_dot.x), int(member_dot.y)) == 0xaba8bc; }))
        << std::hex << raised_pixel(owner.window(), int(member_dot.x), int(member_dot.y));

    // The member signs in: the dot turns green.
    test::RememberedLoginClient member(dir.path(), "member", settings);
    ASSERT_TRUE(member.wait_for_chat()) << "the member never reached the chat window";
    test::forget_raised();
    EXPECT_TRUE(eventually([&] { return raised_pixel(owner.window(), int(member_dot.x), int(member_dot.y)) == 0x9be0c5; }))
        << std::hex << raised_pixel(owner.window(), int(member_dot.x), int(member_dot.y));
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
    mirror.click_in(owner.window(), manage);
    mirror.frames(size);
    ASSERT_TRUE(shown.channel_panel.manager_open) << mirror.gui().text();
    auto in_dialog = [](const char* label) { return GuiHarness::id({"Управление каналами", label}); };
    click(owner.window(), mirror.centre(in_dialog("##new-channel-name")));
    test::type(owner.window(), "secret");
    click(owner.window(), mirror.centre(in_dialog("Закрытый канал")));
    screenshot(owner.window(), "3-owner-new-channel");
    click(owner.window(), mirror.centre(in_dialog("Создать")));

    // The new channel comes back in the owner's list; it is chosen for its
    // settings and opened for the member.
    shown.channel_panel.channels.push_back(TextChannel{3, "secret", true});
    fields.new_channel_name = "secret";
    fields.new_channel_private = true;
    mirror.frames(size);
    // The owner's list has it once its row's "#" looks like the one above
    // (before, the management button stood there); the dialog covers the rest.
    const auto third = row_in_list(2);
    ASSERT_TRUE(third);
    auto row_start = [&](const test::Box& row) { return strip(owner.window(), int(row.left), int(row.centre().y), 30); };
    EXPECT_TRUE(eventually([&] { return row_start(*third) == row_start(*second); }))
        << "the new channel did not come back to the owner";
    mirror.click_in(owner.window(), in_dialog("##channel-to-manage"));
    mirror.frames(size, 2);  // a popup sizes itself hidden in its first frame
    mirror.click_in(owner.window(), GuiHarness::id({"##Combo_00", 2, "##entry"}));
    mirror.frames(size);
    ASSERT_EQ(fields.managed_channel, 3u);
    mirror.click_in(owner.window(), in_dialog("##channel-access-member"));
    mirror.frames(size, 2);
    mirror.click_in(owner.window(), GuiHarness::id({"##Combo_00", 0, "##entry"}));
    mirror.frames(size);
    ASSERT_EQ(fields.access_member, 2u);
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
    ASSERT_TRUE(eventually([&] { return window_geometry(owner.window()).width == 800; }));
    const test::WindowGeometry narrow = window_geometry(owner.window());
    shown.panel_layout.drawer = Drawer::None;
    mirror.frames(narrow);
    EXPECT_TRUE(eventually([&] { return raised_pixel(owner.window(), 60, 120) == 0x13141b; }))
        << std::hex << raised_pixel(owner.window(), 60, 120);
    const ImGuiID toggle = GuiHarness::id({"##top-bar", 0, "Каналы"});
    click(owner.window(), mirror.centre(toggle));
    EXPECT_TRUE(eventually([&] { return raised_pixel(owner.window(), 60, 120) != 0x13141b; }))
        << "no drawer over the content";
    screenshot(owner.window(), "6-owner-narrow-drawer");
    click(owner.window(), mirror.centre(toggle));

    // Back to a wide window; logout through the footer and its confirmation.
    xdotool("windowsize --sync " + std::to_string(owner.window()) + " " + std::to_string(size.width) + " " +
            std::to_string(size.height));
    ASSERT_TRUE(eventually([&] { return window_geometry(owner.window()).width == size.width; }));
    shown.channel_panel.manager_open = false;
    mirror.frames(size, 4);
    const std::string footer = GuiHarness::child_name("##channels-panel", "##account-footer");
    // An empty spot of the members panel (the window's colour), which the
    // dialog's backdrop dims.
    const int backdrop_x = size.width - 40, backdrop_y = size.height - 120;
    const unsigned long undimmed = 0x181922;
    click(owner.window(), mirror.centre(GuiHarness::id({std::string_view(footer), "Выйти из аккаунта"})));
    shown.logout_dialog_open = true;
    mirror.frames(size, 3);
    EXPECT_TRUE(eventually([&] { return test::is_dimmed(undimmed, raised_pixel(owner.window(), backdrop_x, backdrop_y)); }))
        << "the logout dialog's backdrop never dimmed the window: it shows " << std::hex
        << raised_pixel(owner.window(), backdrop_x, backdrop_y);
    screenshot(owner.window(), "7-owner-logout-dialog");
    click(owner.window(), mirror.centre(GuiHarness::id({"##logout", "Да, выйти"})));
    EXPECT_TRUE(eventually([&] { return window_geometry(owner.window()).width < 1000; }))
        << "the window did not return to the sign-in size";
    EXPECT_FALSE(fs::exists(owner.config() / "remembered-login.bin"));
    screenshot(owner.window(), "8-owner-signed-out");
}

}  // namespace
}  // namespace quorin
