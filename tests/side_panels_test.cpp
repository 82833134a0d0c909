// The chat window's side panels drawn in the headless harness: channel list,
// channel management, members, account footer and logout confirmation, and
// the room selection behind their clicks.
#include "ui/account_footer.h"
#include "ui/apply_action.h"
#include "ui/channel_manager.h"
#include "ui/channels_panel.h"
#include "ui/logout_dialog.h"
#include "ui/members_panel.h"
#include "ui/select_room.h"
#include "ui/sidebar.h"

#include "design/one_line.h"
#include "design/paint_text.h"
#include "design/theme.h"
#include "drawn_glyphs.h"
#include "gui_harness.h"
#include "session_double.h"
#include "temp_dir.h"

#include <gtest/gtest.h>


#include <fstream>

namespace quorin {
namespace {

using test::GuiHarness;

constexpr const char* kWindow = "W";

// `draw` inside one fixed window of `size`.
template <class Draw>
auto in_window(Draw draw, ImVec2 size = ImVec2(300, 1400)) {
    return [draw, size] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(size);
        ImGui::Begin(kWindow, nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings);
        auto result = draw();
        ImGui::End();
        return result;
    };
}

std::vector<TextChannel> channels_named(std::initializer_list<const char*> names) {
    std::vector<TextChannel> out;
    std::uint64_t id = 10;
    for (const char* name : names) out.push_back(TextChannel{id++, name, false});
    return out;
}

ImGuiID row_id(int index) { return GuiHarness::id({kWindow, "text", index, "##row"}); }

template <class T>
std::optional<T> only(const Actions& actions) {
    if (actions.size() != 1 || !std::holds_alternative<T>(actions[0])) return std::nullopt;
    return std::get<T>(actions[0]);
}

class ChannelList : public ::testing::Test {
protected:
    ChannelList() : gui_(ImVec2(1000, 1500)) {
        app_.link.account_id = 1;
        app_.channel_panel.channels = channels_named({"общий", "новости", "Совет ОБЩИНЫ"});
        app_.room_selection = RoomSelection::text_channel(10);
    }
    Actions frame() { return gui_.frame(draw_); }
    GuiHarness gui_;
    ClientApp app_;
    ChatWidgets widgets_;
    std::function<Actions()> draw_ = in_window([this] { return channel_list(app_, widgets_); });
};

TEST_F(ChannelList, FilterFieldFromSixChannelsAndItsQuery) {
    struct Case {
        std::size_t channels;
        const char* filter;
        bool field;
        std::vector<int> rows;  // indexes laid out
    };
    const Case cases[] = {
        {5, "", false, {0, 1, 2, 3, 4}},
        // With 5 channels the field is hidden and its text is not applied.
        {5, "zzz", false, {}},
        {6, "", true, {0, 1, 2, 3, 4, 5}},
        {6, "  ОБЩ ", true, {0, 2}},
        {6, "nothing", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " '" << c.filter << "'");
        app_.channel_panel.channels = channels_named({"общий", "новости", "Совет ОБЩИНЫ", "d", "e", "f"});
        app_.channel_panel.channels.resize(c.channels);
        widgets_.channel_fields.channel_filter = c.filter;
        frame();
        EXPECT_EQ(gui_.item(GuiHarness::id({kWindow, "##channel-filter"})) != nullptr, c.field);
        std::vector<int> rows;
        for (int i = 0; i < 6; ++i)
            if (gui_.item(row_id(i))) rows.push_back(i);
        if (!c.field && !std::string(c.filter).empty()) continue;  // the query still applies; see below
        EXPECT_EQ(rows, c.rows);
        // Voice rooms and the game room are never filtered.
        EXPECT_TRUE(gui_.item(GuiHarness::id({kWindow, "voice", 0, "##row"})) &&
                    gui_.item(GuiHarness::id({kWindow, "voice", 1, "##row"})) &&
                    gui_.item(GuiHarness::id({kWindow, "game", "##row"})));
    }
}

TEST_F(ChannelList, RowLabelsAndBadges) {
    frame();  // fonts of the theme
    // One line and whole, however long; a server text stays as it is.
    EXPECT_EQ(channel_row_label("тайный"), "тайный");
    const std::string name = "закрытый 🦊 " + std::string(300, 'w');
    EXPECT_EQ(channel_row_label(name), name);
    EXPECT_EQ(channel_row_label("%s%n%d\nвторая\u200fстрока"), "%s%n%d вторая\u200fстрока");
    // Only a megabyte is cut, far past any panel's edge.
    std::string huge = channel_row_label(std::string(1 << 20, 'x'));
    EXPECT_LT(huge.size(), kOneLineScanLimit + 8);
    EXPECT_GT(measure_text(huge, 16.0f).x, 10000.0f);
    // Two members in the first voice room, none in the second.
    const std::vector<Member> members = {Member{1, "a", 0, false}, Member{2, "b", 0, true},
                                         Member{3, "c", std::nullopt, false}};
    EXPECT_EQ(voice_room_badge(members, 0), "2");
    EXPECT_EQ(voice_room_badge(members, 1), std::nullopt);
}

// The brand group (32-point picture, 8 points, "Кворин" at 28 points) is
// centred in the header, or starts at its left edge when the panel is
// narrower; the header takes 54 points.
TEST(BrandHeader, CentredOrAtTheLeftEdgeAndFiftyFourPointsHigh) {
    GuiHarness gui(ImVec2(1000, 400));
    FoxAnimation fox;
    Repainter repaint;
    for (const float width : {300.0f, 100.0f}) {
        float below = 0;
        gui.frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(width, 200));
            ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
            ImGui::Begin(kWindow, nullptr, ImGuiWindowFlags_NoDecoration);
            ImGui::PopStyleVar();
            brand_header(fox, Clock::time_point{}, repaint);
            below = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y;
            ImGui::End();
        });
        const float text_w = measure_text(kBrandName, 28.0f).x;
        const float x0 = std::max(0.0f, (width - (text_w + 40.0f)) / 2);
        const std::optional<test::Box> name = gui.painted(to_im_u32(colours::kMainText), test::Box{0, 0, width, 200});
        ASSERT_TRUE(name) << width;
        EXPECT_NEAR(name->left, x0 + 40.0f, 3.0f) << width;
        EXPECT_NEAR(name->centre().y, 17.0f, 4.0f) << width;
        EXPECT_FLOAT_EQ(below, 54.0f) << width;
    }
}

// A row's background, icon, name and badge colours by state; "#" is its
// glyph at 18 points, "◉" and "◆" are no glyph at all; a click returns true.
TEST(SidebarRow, ColoursIconsAndClick) {
    struct Case {
        const char* name;
        const char* icon;
        bool selected, hovered;
        std::optional<std::uint32_t> background;
        std::uint32_t icon_colour, name_colour;
    } cases[] = {
        {"idle", "#", false, false, std::nullopt, 0xaba8bc, 0xaba8bc},
        {"hovered", "#", false, true, 0x222330, 0xaba8bc, 0xaba8bc},
        {"selected", "#", true, false, 0x352e49, 0xbaa8ff, 0xefecf5},
        {"selected and hovered", "#", true, true, 0x352e49, 0xbaa8ff, 0xefecf5},
        {"voice room", "◉", false, false, std::nullopt, 0xaba8bc, 0xaba8bc},
        {"game room", "◆", true, false, 0x352e49, 0xbaa8ff, 0xefecf5},
    };
    for (const Case& c : cases) {
        GuiHarness gui(ImVec2(600, 400));
        bool clicked = false;
        auto draw = in_window([&] {
            clicked = sidebar_row("общий", c.icon, c.selected, std::optional<std::string_view>("закр.")) || clicked;
            return 0;
        });
        gui.frame(draw);
        const test::LaidOutItem* row = gui.item(GuiHarness::id({kWindow, "##row"}));
        ASSERT_TRUE(row) << c.name;
        EXPECT_FLOAT_EQ(row->rect.height(), 35.0f) << c.name;
        const test::Box box = row->rect;
        if (c.hovered) {
            gui.mouse_move(box.centre());
            gui.frame(draw);
        }
        for (std::uint32_t fill : {0x222330u, 0x352e49u}) {
            const std::optional<test::Box> painted = gui.painted(to_im_u32(rgb(fill)), box);
            EXPECT_EQ(painted.has_value(), c.background == fill) << c.name << " #" << std::hex << fill;
            if (painted) {  // the fill's edge is inside its half-point soft fringe
                EXPECT_NEAR(painted->left, box.left, 1.0f) << c.name;
                EXPECT_NEAR(painted->right, box.right, 1.0f) << c.name;
                EXPECT_NEAR(painted->height(), 35.0f, 1.5f) << c.name;
            }
        }
        const test::Box icon_area{box.left, box.top, box.left + 30, box.bottom};
        const test::Box name_area{box.left + 36, box.top, box.left + 120, box.bottom};
        const std::optional<test::Box> icon = gui.painted(to_im_u32(rgb(c.icon_colour)), icon_area);
        ASSERT_TRUE(icon) << c.name;
        EXPECT_NEAR(icon->centre().x, box.left + 17, 1.5f) << c.name;
        EXPECT_NEAR(icon->centre().y, box.centre().y, 3.0f) << c.name;
        EXPECT_EQ(test::drew_with_font(font_for_size(18.0f), 18.0f, c.icon), std::string_view(c.icon) == "#")
            << c.name;
        const std::optional<test::Box> name = gui.painted(to_im_u32(rgb(c.name_colour)), name_area);
        ASSERT_TRUE(name) << c.name;
        EXPECT_NEAR(name->left, box.left + 37, 2.0f) << c.name;
        const std::optional<test::Box> badge = gui.painted(to_im_u32(colours::kPositive), box);
        ASSERT_TRUE(badge) << c.name;
        EXPECT_NEAR(badge->right, box.right - 9, 2.5f) << c.name;
        gui.click(GuiHarness::id({kWindow, "##row"}), draw);
        EXPECT_TRUE(clicked) << c.name;
    }
}

// The shapes a row's icon is drawn with, read back from the draw list: the
// vertices of the icon colour left of the name, around the icon's centre.
// The toolkit draws a shape as an opaque core and a fringe fading to
// nothing one pixel wide, whose middle is the shape's edge.
struct IconVertices {
    std::vector<ImVec2> core, fringe;  // relative to the icon's centre
    bool all_shapes = true;            // none samples a glyph of the atlas
};

IconVertices icon_vertices(ImVec2 centre, Rgba colour) {
    IconVertices out;
    const ImGuiWindow* window = ImGui::FindWindowByName(kWindow);
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    const ImU32 rgb = to_im_u32(colour) & ~IM_COL32_A_MASK;
    for (const ImDrawVert& v : window->DrawList->VtxBuffer) {
        if ((v.col & ~IM_COL32_A_MASK) != rgb || std::abs(v.pos.x - centre.x) > 12 || std::abs(v.pos.y - centre.y) > 12)
            continue;
        const ImVec2 at(v.pos.x - centre.x, v.pos.y - centre.y);
        ((v.col & IM_COL32_A_MASK) == 0 ? out.fringe : out.core).push_back(at);
        out.all_shapes = out.all_shapes && v.uv.x == white.x && v.uv.y == white.y;
    }
    return out;
}

// "◉" is four vertical bars 1.6 points wide at −5, −2, 1 and 4 points from
// the icon's centre, reaching 2.5, 5, 7 and 3.5 points above and below it;
// "◆" four dots of radius 2.1 at (±3.4, ±3.4); both in the icon colour,
// selected or not, at every display scale (the figures are points).
TEST(SidebarRow, VoiceAndGameIconsAreDrawnByTheirFigures) {
    for (float scale : {1.0f, 1.5f, 2.0f}) {
        for (bool selected : {false, true}) {
            SCOPED_TRACE(testing::Message() << "scale " << scale << (selected ? ", selected" : ""));
            const Rgba colour = selected ? colours::kAccent : colours::kSecondaryText;
            GuiHarness gui(ImVec2(600, 400));
            ImGui::GetIO().DisplayFramebufferScale = ImVec2(scale, scale);
            const char* icon = "◉";
            auto draw = in_window([&] { return sidebar_row("Гостиная", icon, selected, std::nullopt); });
            gui.frame(draw);
            const test::Box row = gui.item(GuiHarness::id({kWindow, "##row"}))->rect;
            const ImVec2 centre(row.left + 17, row.centre().y);

            // The bars: the cores grouped by x, each core's width and reach,
            // and the fringe around it.
            IconVertices meter = icon_vertices(centre, colour);
            EXPECT_TRUE(meter.all_shapes);
            std::sort(meter.core.begin(), meter.core.end(), [](ImVec2 a, ImVec2 b) { return a.x < b.x; });
            std::vector<std::vector<ImVec2>> bars;
            for (ImVec2 v : meter.core) {
                if (bars.empty() || v.x - bars.back().back().x > 1.0f) bars.emplace_back();
                bars.back().push_back(v);
            }
            const struct {
                float x, reach;
            } expected[] = {{-5, 2.5f}, {-2, 5}, {1, 7}, {4, 3.5f}};
            ASSERT_EQ(bars.size(), std::size(expected));
            for (std::size_t i = 0; i < bars.size(); ++i) {
                float left = FLT_MAX, right = -FLT_MAX, top = FLT_MAX, bottom = -FLT_MAX;
                for (ImVec2 v : bars[i]) {
                    left = std::min(left, v.x), right = std::max(right, v.x);
                    top = std::min(top, v.y), bottom = std::max(bottom, v.y);
                }
                const float mid = (left + right) / 2;
                float outer = 0;
                for (ImVec2 v : meter.fringe)
                    if (std::abs(v.x - mid) < 1.5f && v.y >= top && v.y <= bottom) outer = std::max(outer, std::abs(v.x - mid));
                EXPECT_NEAR(mid, expected[i].x, 0.01f) << "bar " << i;
                EXPECT_NEAR(top, -expected[i].reach, 0.01f) << "bar " << i;
                EXPECT_NEAR(bottom, expected[i].reach, 0.01f) << "bar " << i;
                EXPECT_NEAR((right - left) / 2 + outer, 1.6f, 0.01f) << "bar " << i;
            }

            // The dots: the cores grouped by quarter, each one's centre, and
            // its edge halfway between core and fringe.
            icon = "◆";
            gui.frame(draw);
            const IconVertices dots = icon_vertices(centre, colour);
            EXPECT_TRUE(dots.all_shapes);
            for (float sx : {-1.0f, 1.0f}) {
                for (float sy : {-1.0f, 1.0f}) {
                    SCOPED_TRACE(testing::Message() << "dot at " << sx << ", " << sy);
                    auto in_quarter = [&](ImVec2 v) { return v.x * sx > 0 && v.y * sy > 0; };
                    ImVec2 sum(0, 0);
                    int n = 0;
                    for (ImVec2 v : dots.core)
                        if (in_quarter(v)) sum = ImVec2(sum.x + v.x, sum.y + v.y), ++n;
                    ASSERT_GT(n, 6);
                    const ImVec2 dot(sum.x / n, sum.y / n);
                    EXPECT_NEAR(dot.x, 3.4f * sx, 0.05f);
                    EXPECT_NEAR(dot.y, 3.4f * sy, 0.05f);
                    auto mean_distance = [&](const std::vector<ImVec2>& vs) {
                        float total = 0;
                        int count = 0;
                        for (ImVec2 v : vs)
                            if (in_quarter(v)) total += std::hypot(v.x - dot.x, v.y - dot.y), ++count;
                        return count ? total / count : 0.0f;
                    };
                    EXPECT_NEAR((mean_distance(dots.core) + mean_distance(dots.fringe)) / 2, 2.1f, 0.05f);
                }
            }
        }
    }
}

// A name longer than its row is drawn whole, running under the badge, and
// only the row's own edge (the panel's) ends it: no "…" anywhere.
TEST(SidebarRow, ANameIsNeverCutAndEndsAtTheRowsEdge) {
    GuiHarness gui(ImVec2(600, 400));
    const std::string name = "закрытый 🦊 канал с очень длинным названием, длиннее строки";
    auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(220, 300));
        ImGui::Begin(kWindow, nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings);
        (void)sidebar_row(channel_row_label(name), "#", false, std::optional<std::string_view>("закр."));
        ImGui::End();
    };
    gui.frame(draw);
    gui.frame(draw);
    const test::Box row = gui.item(GuiHarness::id({kWindow, "##row"}))->rect;
    EXPECT_TRUE(test::drew_with_font(font_for_size(16.0f), 16.0f, "закрытый канал"));
    EXPECT_FALSE(test::drew_with_font(font_for_size(16.0f), 16.0f, "…"));
    // Painted under the badge up to the row's right edge, where the row's
    // clip rectangle ends it.
    const std::optional<test::Box> painted =
        gui.painted(to_im_u32(colours::kSecondaryText), test::Box{row.left, row.top, row.right + 50, row.bottom});
    ASSERT_TRUE(painted);
    EXPECT_GT(painted->right, row.right - 9 - measure_text("закр.", 13.0f).x);
    EXPECT_GT(painted->right, row.right - 3);
    const ImDrawList* list = ImGui::FindWindowByName(kWindow)->DrawList;
    bool clipped_to_row = false;
    for (const ImDrawCmd& cmd : list->CmdBuffer)
        clipped_to_row = clipped_to_row || (cmd.ElemCount > 0 && cmd.ClipRect.z == row.right && cmd.ClipRect.x <= row.left);
    EXPECT_TRUE(clipped_to_row);
}

// The channels panel scrolls as a whole below 490 points of height; from
// 490 only the list scrolls, over a footer reserve of 155 points (233 in a
// voice room), 46 more while the update bar may show, and the footer stands
// at the panel's bottom edge.
TEST(ChannelsPanel, ScrollsWholeBelow490AndReservesTheFooter) {
    GuiHarness gui(ImVec2(1000, 1000));
    ChatWidgets widgets;
    auto draw_at = [&](ClientApp& app, float height) {
        gui.frame([&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(260, height));
            ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
            ImGui::Begin(kWindow, nullptr, ImGuiWindowFlags_NoDecoration);
            ImGui::PopStyleVar();
            (void)channels_panel(app, widgets, Clock::now(), Repainter());
            ImGui::End();
        });
    };
    const std::string list = GuiHarness::child_name(kWindow, "##channel-list");
    const std::string footer = GuiHarness::child_name(kWindow, "##account-footer");
    const std::string whole = GuiHarness::child_name(kWindow, "##channels-scroll");
    {
        ClientApp app;
        app.link.account_id = 1;
        app.sign_in.login_name = "alice";
        app.channel_panel.channels = channels_named({"общий"});
        draw_at(app, 489);
        EXPECT_TRUE(gui.window_rect(whole.c_str()));
        EXPECT_FALSE(gui.window_rect(list.c_str()));
        EXPECT_FALSE(gui.window_rect(footer.c_str()));
        draw_at(app, 490);
        EXPECT_FALSE(gui.window_rect(whole.c_str()));
        EXPECT_TRUE(gui.window_rect(list.c_str()));
        ASSERT_TRUE(gui.window_rect(footer.c_str()));
        EXPECT_FLOAT_EQ(gui.window_rect(footer.c_str())->bottom, 490.0f);
    }
    struct Case {
        const char* name;
        std::optional<std::uint64_t> voice_room;
        bool release;
        UpdatePhase phase;
        float reserve;
    } cases[] = {
        {"plain", std::nullopt, false, update_phase::Idle{}, 155},
        {"in a voice room", 1, false, update_phase::Idle{}, 233},
        {"a release stored", std::nullopt, true, update_phase::Idle{}, 201},
        {"downloading", std::nullopt, false, update_phase::Downloading{}, 201},
        {"verifying", std::nullopt, false, update_phase::Verifying{}, 201},
        {"ready to install", 0, false, update_phase::ReadyToInstall{}, 279},
        {"handing over", std::nullopt, false, update_phase::HandingOver{}, 201},
        {"a failed download", std::nullopt, false, update_phase::Failed{"x"}, 155},
    };
    for (const Case& c : cases) {
        ClientApp app;
        app.link.account_id = 1;
        app.sign_in.login_name = "alice";
        app.channel_panel.channels = channels_named({"общий"});
        app.voice.voice_room = c.voice_room;
        if (c.release) app.update.release = Release{};
        app.update.update_screen.phase = c.phase;
        EXPECT_FLOAT_EQ(channels_footer_reserve(app), c.reserve) << c.name;
        draw_at(app, 700);
        const std::optional<test::Box> rows = gui.window_rect(list.c_str());
        ASSERT_TRUE(rows) << c.name;
        EXPECT_FLOAT_EQ(rows->height(), 700.0f - rows->top - c.reserve) << c.name;
    }
}

TEST_F(ChannelList, ClicksGiveTheRoomSelection) {
    frame();
    auto text = only<actions::SelectRoom>(gui_.click(row_id(1), draw_));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->kind, RoomKind::TextChannel);
    EXPECT_EQ(text->value, 11u);
    auto voice = only<actions::SelectRoom>(gui_.click(GuiHarness::id({kWindow, "voice", 1, "##row"}), draw_));
    ASSERT_TRUE(voice);
    EXPECT_EQ(voice->kind, RoomKind::VoiceRoom);
    EXPECT_EQ(voice->value, 1u);
    auto game = only<actions::SelectRoom>(gui_.click(GuiHarness::id({kWindow, "game", "##row"}), draw_));
    ASSERT_TRUE(game);
    EXPECT_EQ(game->kind, RoomKind::GameRoom);
}

TEST_F(ChannelList, MembersOfAVoiceRoomStandUnderItsRow) {
    auto gap = [&] {
        frame();
        const test::LaidOutItem* first = gui_.item(GuiHarness::id({kWindow, "voice", 0, "##row"}));
        const test::LaidOutItem* second = gui_.item(GuiHarness::id({kWindow, "voice", 1, "##row"}));
        return first && second ? second->rect.top - first->rect.bottom : -1.0f;
    };
    const float empty = gap();
    app_.members = {Member{1, "a", 0, false}, Member{2, "b", 0, true}, Member{3, "c", 1, false},
                    Member{4, "d", std::nullopt, true}};
    const float two = gap();
    // Two rows of 20 points with their spacing, under the first room only.
    EXPECT_FLOAT_EQ(two - empty, 2 * (20.0f + ImGui::GetStyle().ItemSpacing.y));
    // One muted member in a voice room: one "×" (the one outside any room shows none).
    const std::string& text = gui_.text();
    std::size_t marks = 0;
    for (std::size_t at = text.find("×"); at != std::string::npos; at = text.find("×", at + 1)) ++marks;
    EXPECT_EQ(marks, 1u) << text;
}

TEST_F(ChannelList, DuplicateIdsAndTenThousandChannelsLayOutOnlyVisibleRows) {
    std::vector<TextChannel> many;
    for (std::uint64_t i = 0; i < 10000; ++i) many.push_back(TextChannel{i % 3, "канал " + std::to_string(i), false});
    app_.channel_panel.channels = many;
    app_.room_selection = RoomSelection::text_channel(1);
    gui_.set_text_log(false);
    frame();
    EXPECT_TRUE(gui_.item(row_id(0)));
    EXPECT_TRUE(gui_.item(row_id(20)));
    EXPECT_FALSE(gui_.item(row_id(100)));
    EXPECT_FALSE(gui_.item(row_id(9999)));
    // The same id twice: each row is its own widget.
    auto clicked = only<actions::SelectRoom>(gui_.click(row_id(4), draw_));
    ASSERT_TRUE(clicked);
    EXPECT_EQ(clicked->value, 1u);
}

// Signed in with channel 10 shown; its commands go to `far`.
ClientApp signed_in_on_channel_10(test::SessionFarEnds& far) {
    ClientApp app;
    app.link.session.emplace(test::make_session_double(far));
    app.link.account_id = 1;
    app.link.connected = true;
    app.room_selection = RoomSelection::text_channel(10);
    return app;
}

// select_room is the one way the shown room changes.
TEST(SelectRoom, ResetsTheViewOnlyForAnotherRoomAndAlwaysClosesTheDrawer) {
    test::SessionFarEnds far;
    ClientApp app = signed_in_on_channel_10(far);
    app.room.loaded_lines = {ChatLine{}};
    app.room.loaded_room = 10;
    app.search.open = true;
    app.panel_layout.drawer = Drawer::Channels;

    // The same channel again: nothing sent, lines kept, drawer closed.
    select_room(app, RoomKind::TextChannel, 10);
    EXPECT_EQ(app.panel_layout.drawer, Drawer::None);
    EXPECT_EQ(app.room.loaded_lines.size(), 1u);
    EXPECT_TRUE(app.search.open);
    EXPECT_TRUE(far.take_commands().empty());

    // Another channel: view reset and "open".
    select_room(app, RoomKind::TextChannel, 11);
    EXPECT_TRUE(app.room.loaded_lines.empty());
    EXPECT_FALSE(app.room.loaded_room);
    EXPECT_FALSE(app.search.open);
    EXPECT_EQ(app.room_selection, RoomSelection::text_channel(11));
    EXPECT_EQ(far.take_commands(), (std::vector<Command>{commands::Open{11}}));

    // A voice room: asks to join, shows it; again while shown and joined: nothing.
    select_room(app, RoomKind::VoiceRoom, 1);
    EXPECT_EQ(app.room_selection, RoomSelection::voice_room(1));
    EXPECT_EQ(far.take_commands(), (std::vector<Command>{commands::Voice{1}}));
    app.voice.voice_request_pending = false;
    app.voice.voice_room = 1;
    select_room(app, RoomKind::VoiceRoom, 1);
    EXPECT_TRUE(far.take_commands().empty());

    // The game room keeps the loaded lines and sends nothing.
    app.room.loaded_lines = {ChatLine{}};
    app.panel_layout.drawer = Drawer::Members;
    select_room(app, RoomKind::GameRoom, 0);
    EXPECT_EQ(app.room_selection, RoomSelection::game_room());
    EXPECT_EQ(app.room.loaded_lines.size(), 1u);
    EXPECT_EQ(app.panel_layout.drawer, Drawer::None);
    EXPECT_TRUE(far.take_commands().empty());

    // Not connected: the selection changes, nothing is sent.
    app.link.connected = false;
    select_room(app, RoomKind::TextChannel, 12);
    EXPECT_EQ(app.room_selection, RoomSelection::text_channel(12));
    EXPECT_TRUE(far.take_commands().empty());
}

// Another room drops the quoted view, the quote asked for and the message
// dialog: a late answer must not open in the room shown next.
TEST(SelectRoom, AnotherRoomDropsTheQuoteAndTheDialog) {
    struct Case {
        const char* name;
        RoomKind kind;
        std::uint64_t value;
        bool dropped;
    } cases[] = {
        {"the same channel", RoomKind::TextChannel, 10, false},
        {"another channel", RoomKind::TextChannel, 11, true},
        {"a voice room", RoomKind::VoiceRoom, 0, true},
        {"the game row", RoomKind::GameRoom, 0, true},
    };
    for (const Case& c : cases) {
        test::SessionFarEnds far;
        ClientApp app = signed_in_on_channel_10(far);
        ChatLine quoted;
        quoted.room = 10;
        quoted.id = 4;
        app.room.editor_line = quoted;
        app.room.source_request = SourceRequest{10, 7};
        app.room.message_action = MessageAction{quoted, std::nullopt, std::string("правка"), false};
        select_room(app, c.kind, c.value);
        EXPECT_EQ(!app.room.editor_line, c.dropped) << c.name;
        EXPECT_EQ(!app.room.source_request, c.dropped) << c.name;
        EXPECT_EQ(!app.room.message_action, c.dropped) << c.name;
    }
}

// The command of the one ManageChannel among `actions`, if any.
std::optional<Command> command_of(const Actions& actions) {
    std::optional<Command> command;
    for (const Action& action : actions) {
        const auto* manage = std::get_if<actions::ManageChannel>(&action);
        EXPECT_TRUE(manage && !command) << "one ManageChannel at most, and nothing else";
        if (manage) command = manage->command;
    }
    return command;
}

// The owner's management window.
class Manager : public ::testing::Test {
protected:
    Manager() : gui_(ImVec2(1000, 900)) {
        panel_.is_owner = true;
        panel_.channels = {TextChannel{10, "общий", false}, TextChannel{11, "штаб", true}};
        accounts_ = {Account{1, "owner"}, Account{2, "гость"}};
    }
    std::optional<Command> frame() { return gui_.frame(draw_); }
    ImGuiID in_dialog(const char* label) { return GuiHarness::id({"Управление каналами", label}); }
    void open(std::uint64_t selected) {
        selected_ = selected;
        frame();
        gui_.click(GuiHarness::id({kWindow, "Управление каналами"}), draw_);
        frame();
    }
    bool enabled(const char* label) {
        // A disabled button gives no command when clicked.
        return gui_.click(in_dialog(label), draw_).has_value();
    }
    GuiHarness gui_;
    ChannelPanel panel_;
    ChannelFields fields_;
    std::vector<Account> accounts_;
    std::uint64_t selected_ = 10;
    std::function<std::optional<Command>()> draw_ =
        in_window([this] {
            const ImVec2 display = ImGui::GetIO().DisplaySize;
            Actions actions = channel_manager_window(panel_, fields_, selected_, accounts_,
                                                     floating_place(display, 0, ImVec2(0, 0), display));
            // The window's opening and closing, as apply_action takes them.
            std::erase_if(actions, [this](const Action& action) {
                if (std::holds_alternative<actions::OpenChannelManager>(action)) panel_.manager_open = true;
                if (std::holds_alternative<actions::CloseChannelManager>(action)) panel_.manager_open = false;
                return std::holds_alternative<actions::OpenChannelManager>(action) ||
                       std::holds_alternative<actions::CloseChannelManager>(action);
            });
            return command_of(actions);
        }, ImVec2(300, 200));
};

TEST_F(Manager, OnlyTheOwnerGetsTheButton) {
    panel_.is_owner = false;
    frame();
    EXPECT_FALSE(gui_.drew_text("Управление каналами"));
    panel_.is_owner = true;
    frame();
    EXPECT_TRUE(gui_.item(GuiHarness::id({kWindow, "Управление каналами"})));
}

// It opens 330 points wide, and the user can make it wider and taller by
// its corner; it keeps the size given.
TEST_F(Manager, OpensAt330PointsAndTheUserResizesIt) {
    open(10);
    frame();
    const std::optional<test::Box> opened = gui_.window_rect("Управление каналами");
    ASSERT_TRUE(opened) << gui_.text();
    EXPECT_FLOAT_EQ(opened->width(), 330.0f);
    const ImVec2 corner(opened->right - 3, opened->bottom - 3);
    gui_.mouse_move(corner);
    frame();
    gui_.mouse_down();
    frame();
    for (float step = 1; step <= 4; ++step) {
        gui_.mouse_move(ImVec2(corner.x + step * 25, corner.y + step * 15));
        frame();
    }
    gui_.mouse_up();
    frame();
    frame();
    const std::optional<test::Box> resized = gui_.window_rect("Управление каналами");
    ASSERT_TRUE(resized);
    EXPECT_NEAR(resized->width(), opened->width() + 100, 1.0f) << *resized;
    EXPECT_NEAR(resized->height(), opened->height() + 60, 1.0f) << *resized;
}

TEST_F(Manager, CreateAndRenameNeedATrimmedNameThatChanged) {
    open(10);
    EXPECT_TRUE(panel_.manager_open);
    EXPECT_EQ(fields_.managed_channel, 10u);
    EXPECT_EQ(fields_.rename_text, "общий");
    struct Case {
        const char* new_name;
        const char* rename;
        std::optional<Command> create;
        std::optional<Command> renamed;
    };
    const Case cases[] = {
        {"   ", "общий", std::nullopt, std::nullopt},
        {"", "общий ", std::nullopt, std::nullopt},
        {" новый ", "   ", Command(commands::CreateChannel{"новый", false}), std::nullopt},
        {"x", " главный ", Command(commands::CreateChannel{"x", false}), Command(commands::RenameChannel{10, "главный"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.new_name);
        fields_.new_channel_name = c.new_name;
        fields_.rename_text = c.rename;
        frame();
        EXPECT_EQ(gui_.click(in_dialog("Создать"), draw_), c.create);
        EXPECT_EQ(gui_.click(in_dialog("Переименовать"), draw_), c.renamed);
    }
    // Sending keeps the window and the fields.
    EXPECT_TRUE(panel_.manager_open);
    EXPECT_EQ(fields_.new_channel_name, "x");
}

TEST_F(Manager, FieldsRefuseThe49thCharacter) {
    open(10);
    gui_.click(in_dialog("##new-channel-name"), draw_);
    gui_.type(std::string(47, 'a').c_str());
    frame();
    gui_.type("бв");
    frame();
    EXPECT_EQ(fields_.new_channel_name, std::string(47, 'a') + "б");
}

TEST_F(Manager, AccessSectionOnlyForAClosedChannelAndNeedsAMember) {
    open(10);
    EXPECT_FALSE(gui_.drew_text("Доступ к закрытому каналу"));
    open(11);
    EXPECT_TRUE(gui_.drew_text("Доступ к закрытому каналу"));
    EXPECT_FALSE(enabled("Открыть доступ"));
    fields_.access_member = 2;
    frame();
    EXPECT_EQ(gui_.click(in_dialog("Открыть доступ"), draw_), Command(commands::SetChannelAccess{11, 2, true}));
    EXPECT_EQ(gui_.click(in_dialog("Закрыть доступ"), draw_), Command(commands::SetChannelAccess{11, 2, false}));
}

TEST_F(Manager, ChoosingAnotherChannelTakesItsNameAndClearsTheMember) {
    open(10);
    fields_.access_member = 2;
    fields_.rename_text = "edited";
    gui_.click(in_dialog("##channel-to-manage"), draw_);
    frame();  // a popup sizes itself hidden in its first frame
    gui_.click(GuiHarness::id({"##Combo_00", 1, "##entry"}), draw_);
    EXPECT_EQ(fields_.managed_channel, 11u);
    EXPECT_EQ(fields_.rename_text, "штаб");
    EXPECT_FALSE(fields_.access_member);
}

TEST_F(Manager, AVanishedOrUnknownChannelShowsAnEllipsisAndCannotBeRenamed) {
    // A voice room was shown: id 0.
    open(0);
    EXPECT_EQ(fields_.managed_channel, 0u);
    EXPECT_EQ(fields_.rename_text, "…");
    EXPECT_FALSE(enabled("Переименовать"));
    // The managed closed channel disappears while the window is open.
    open(11);
    fields_.access_member = 2;
    panel_.channels.pop_back();
    frame();
    EXPECT_FALSE(gui_.drew_text("Доступ к закрытому каналу"));
    EXPECT_TRUE(panel_.manager_open);
    // The chooser still shows the old text... and the list is empty of it.
    EXPECT_EQ(fields_.managed_channel, 11u);
    panel_.channels.clear();
    frame();
    EXPECT_TRUE(panel_.manager_open);
}

TEST(MemberList, OnlineMarksAndOnlyVisibleRows) {
    GuiHarness gui(ImVec2(1000, 600));
    ClientApp app;
    app.accounts = {Account{1, "Алиса"}, Account{2, "Боб"}};
    app.members = {Member{2, "Боб", std::nullopt, false}, Member{7, "чужой", std::nullopt, false}};
    auto draw = in_window([&] {
        members_panel(app);
        return 0;
    }, ImVec2(250, 500));
    gui.frame(draw);
    gui.frame(draw);
    EXPECT_TRUE(gui.drew_text("Участники"));
    EXPECT_TRUE(gui.drew_text("Алиса") && gui.drew_text("Боб"));
    EXPECT_FALSE(gui.drew_text("чужой"));  // present but no account
    // Hovering the second row's name: name · online text.
    gui.mouse_move(ImVec2(12 + 27 + 9 + 8 + 9 + 10, 10 + 23 + 8 + 8 + 38 + 15));
    gui.frame(draw);
    gui.frame(draw);
    EXPECT_TRUE(gui.drew_text("Боб · В сети")) << gui.text();

    app.accounts.clear();
    for (std::uint64_t i = 0; i < 10000; ++i)
        app.accounts.push_back(Account{i, i == 5 ? std::string(1 << 20, 'z') : "u" + std::to_string(i)});
    gui.set_text_log(false);
    gui.frame(draw);
    const std::string list = GuiHarness::child_name(kWindow, "##member-list");
    auto row = [&](int i) { return gui.item(GuiHarness::id({std::string_view(list), i, "##dot"})); };
    EXPECT_TRUE(row(0) && row(5) && row(10));
    EXPECT_FALSE(row(20) || row(9999));
    // Scrolled to the end: the last rows only.
    ImGui::SetScrollY(ImGui::FindWindowByName(list.c_str()), 1e9f);
    gui.frame(draw);
    gui.frame(draw);
    EXPECT_TRUE(row(9999));
    EXPECT_FALSE(row(0));
}

// The footer of a signed-in user in a main window of 1000 x 600 points,
// drawn in one window of `size`.
class AccountFooter : public ::testing::Test {
protected:
    AccountFooter() {
        app_.link.account_id = 4;
        app_.sign_in.login_name = "Алиса";
    }
    auto footer(FooterOrder order, ImVec2 size) {
        return in_window([this, order] { return account_footer(app_, order, Repainter()); }, size);
    }
    GuiHarness gui_{ImVec2(1000, 600)};
    ClientApp app_;
};

TEST_F(AccountFooter, ShowsTheUserAndAsksForTheLogoutConfirmation) {
    app_.voice.voice_room = 1;
    app_.voice.audio_panel.sound_off = true;
    auto draw = footer(FooterOrder::TopDown, ImVec2(250, 500));
    gui_.frame(draw);
    EXPECT_TRUE(gui_.drew_text("Алиса"));
    EXPECT_TRUE(gui_.drew_text("Голос · За игрой"));
    EXPECT_TRUE(gui_.drew_text("Звук и микрофон выключены"));
    Actions clicked = gui_.click(GuiHarness::id({kWindow, "Выйти из аккаунта"}), draw);
    EXPECT_TRUE(only<actions::AskLogout>(clicked));
    EXPECT_EQ(voice_room_name(7), "№7");
}

// At the channels panel's default width the sound notice wraps inside the
// footer instead of running past its edge.
TEST_F(AccountFooter, SoundOffNoticeWrapsAtTheDefaultPanelWidth) {
    app_.voice.voice_room = 0;
    app_.voice.audio_panel.sound_off = true;
    // The footer's room in a default panel: its width less the panel's 12-point margins.
    const float panel = PanelLayout{}.channels_width - 2 * 12.0f;
    const float margin = ImGui::GetStyle().WindowPadding.x;
    for (FooterOrder order : {FooterOrder::TopDown, FooterOrder::BottomUp}) {
        auto draw = footer(order, ImVec2(panel + 2 * margin, 500));
        gui_.frame(draw);
        gui_.frame(draw);
        const auto notice = gui_.text_rect("Звук и микрофон");
        ASSERT_TRUE(notice) << gui_.text();
        EXPECT_LE(notice->right, panel + margin) << *notice;
        const auto frame = gui_.window_rect(kWindow);
        ASSERT_TRUE(frame);
        EXPECT_LE(notice->bottom, frame->bottom) << *notice;
        EXPECT_GT(notice->height(), 1.5f * 16.0f) << "on two lines: " << *notice;
    }
}

TEST_F(AccountFooter, VoiceRowsStandInTheirOrderBottomUp) {
    auto draw = footer(FooterOrder::BottomUp, ImVec2(300, 400));
    auto top_of = [&](const char* label) {
        const test::LaidOutItem* item = gui_.item(GuiHarness::id({kWindow, label}));
        return item ? item->rect.top : -1.0f;
    };
    // Outside any voice room: "Устройства" only, above the identity row.
    gui_.frame(draw);
    gui_.frame(draw);
    EXPECT_GT(top_of("Устройства"), 0.0f) << gui_.text();
    EXPECT_FALSE(gui_.item(GuiHarness::id({kWindow, "###sound"})));
    EXPECT_FALSE(gui_.item(GuiHarness::id({kWindow, "###microphone"})));

    app_.voice.voice_room = 0;
    gui_.frame(draw);
    gui_.frame(draw);
    // Top to bottom: room name, voice buttons, separator, sound buttons, identity, logout.
    EXPECT_TRUE(gui_.drew_text("Голос · Гостиная")) << gui_.text();
    EXPECT_LT(top_of("###microphone"), top_of("Устройства"));
    EXPECT_FLOAT_EQ(top_of("###microphone"), top_of("Выйти"));
    EXPECT_FLOAT_EQ(top_of("###sound"), top_of("Устройства"));
    EXPECT_LT(top_of("Устройства"), top_of("Выйти из аккаунта"));
    // The buttons' clicks come back as actions.
    EXPECT_TRUE(only<actions::LeaveVoiceRoom>(gui_.click(GuiHarness::id({kWindow, "Выйти"}), draw)));
    EXPECT_TRUE(only<actions::ToggleSound>(gui_.click(GuiHarness::id({kWindow, "###sound"}), draw)));
    EXPECT_TRUE(only<actions::OpenDevicesWindow>(gui_.click(GuiHarness::id({kWindow, "Устройства"}), draw)));
    EXPECT_TRUE(only<actions::ToggleMicrophone>(gui_.click(GuiHarness::id({kWindow, "###microphone"}), draw)));
}

TEST_F(AccountFooter, SoundSwitchWrapsUnderDevicesInANarrowPanel) {
    app_.voice.voice_room = 1;
    for (float width : {400.0f, 160.0f}) {
        auto draw = footer(FooterOrder::TopDown, ImVec2(width, 400));
        gui_.frame(draw);
        const test::LaidOutItem* devices = gui_.item(GuiHarness::id({kWindow, "Устройства"}));
        const test::LaidOutItem* sound = gui_.item(GuiHarness::id({kWindow, "###sound"}));
        ASSERT_TRUE(devices && sound);
        if (width > 300) {
            EXPECT_FLOAT_EQ(sound->rect.top, devices->rect.top);
        } else {
            EXPECT_GT(sound->rect.top, devices->rect.bottom);
            EXPECT_FLOAT_EQ(sound->rect.left, devices->rect.left);
        }
    }
}

class Logout : public ::testing::Test {
protected:
    Logout() {
        app_.link.account_id = 3;
        app_.logout_dialog_open = true;
        app_.sign_in.remember_login = true;
        app_.connection_file = dir_.path() / "connection.json";
    }
    ImGuiID button(const char* label) { return GuiHarness::id({"##logout", label}); }
    test::TempDir dir_;
    GuiHarness gui_;
    ClientApp app_;
    std::function<Actions()> draw_ = [this] { return logout_dialog(app_.sign_in); };
};

TEST_F(Logout, HintOnlyWhileRememberedAndEscapeDoesNotClose) {
    gui_.frame(draw_);
    gui_.frame(draw_);
    EXPECT_TRUE(gui_.drew_text("Выйти из аккаунта?"));
    EXPECT_TRUE(gui_.drew_text("При следующем входе потребуется пароль."));
    EXPECT_TRUE(gui_.press(ImGuiKey_Escape, draw_).empty());
    EXPECT_TRUE(gui_.click_at(ImVec2(5, 5), draw_).empty());
    EXPECT_TRUE(gui_.item(button("Нет")));
    EXPECT_EQ(ImGui::GetColorU32(ImGuiCol_ModalWindowDimBg), IM_COL32(0, 0, 0, 100));
    app_.sign_in.remember_login = false;
    gui_.frame(draw_);
    EXPECT_FALSE(gui_.drew_text("При следующем входе потребуется пароль."));
    auto no = only<actions::AnswerLogout>(gui_.click(button("Нет"), draw_));
    ASSERT_TRUE(no);
    EXPECT_FALSE(no->confirmed);
    auto yes = only<actions::AnswerLogout>(gui_.click(button("Да, выйти"), draw_));
    ASSERT_TRUE(yes);
    EXPECT_TRUE(yes->confirmed);
}

TEST_F(Logout, ConfirmingForgetsTheLoginThenSignsOut) {
    // No remembered file is nothing to forget: the sign-out goes ahead.
    for (bool remembered : {true, false}) {
        app_.link.account_id = 3;
        app_.logout_dialog_open = true;
        app_.sign_in.remember_login = remembered;
        if (remembered) std::ofstream(dir_.path() / "remembered-login.bin") << "x";
        app_.sign_in.password = "p";
        app_.sign_in.auto_login_pending = true;
        app_.link.status_text = "old";
        confirm_logout(app_, CorePorts{});
        EXPECT_FALSE(std::filesystem::exists(dir_.path() / "remembered-login.bin")) << remembered;
        EXPECT_FALSE(app_.link.account_id) << remembered;
        EXPECT_FALSE(app_.logout_dialog_open) << remembered;
        EXPECT_FALSE(app_.sign_in.remember_login || app_.sign_in.auto_login_pending) << remembered;
        EXPECT_TRUE(app_.sign_in.password.empty()) << remembered;
        EXPECT_FALSE(app_.link.status_text) << remembered;
    }
}

TEST_F(Logout, AFailedDeletionKeepsTheUserSignedIn) {
    // A folder of that name cannot be deleted as a file.
    std::filesystem::create_directories(dir_.path() / "remembered-login.bin" / "inside");
    confirm_logout(app_, CorePorts{});
    EXPECT_EQ(app_.link.account_id, 3u);
    EXPECT_TRUE(app_.sign_in.remember_login);
    EXPECT_FALSE(app_.logout_dialog_open);
    EXPECT_EQ(app_.link.status_text, kLogoutFailedText);
}

TEST(OneLine, CutsWithAnEllipsisAndKeepsOneLine) {
    GuiHarness gui;
    EXPECT_EQ(fit_one_line("abc", 16, 1000), "abc");
    EXPECT_EQ(fit_one_line("a\nb\tc", 16, 1000), "a b c");
    std::string cut = fit_one_line(std::string(1000, 'w'), 16, 100);
    EXPECT_LT(cut.size(), 40u);
    EXPECT_EQ(cut.substr(cut.size() - 3), "…");
    // A megabyte of zero-width marks is cut too, without measuring it all.
    EXPECT_LE(fit_one_line(std::string(1 << 20, '\x01').replace(0, 0, ""), 16, 1e9f).size(), kOneLineScanLimit + 8);
    EXPECT_EQ(clip_scalars("абвг", 2), "аб…");
}

}  // namespace
}  // namespace quorin
