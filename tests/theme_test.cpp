// The theme as the screens show it, in the headless harness: the border of
// a pressed widget, the text size of buttons, vertical spaces in points, and
// the title bars and places of the floating windows.
#include "design/floating_window.h"
#include "design/theme.h"
#include "platform/frame_canvas.h"
#include "ui/account_footer.h"
#include "ui/channel_manager.h"
#include "ui/client_app.h"
#include "ui/login_screen.h"
#include "ui/voice_devices.h"
#include "update/update_flow.h"

#include "app_fixture.h"
#include "gui_harness.h"
#include "session_double.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quorin {
namespace {

using test::Box;
using test::GuiHarness;

ImU32 rgb_of(ImU32 colour) { return colour & ~IM_COL32_A_MASK; }
ImU32 rgb_of(Rgba colour) { return rgb_of(to_im_u32(colour)); }

// The vertices the last frame left in the draw list of window `name`.
const ImVector<ImDrawVert>& vertices_of(const std::string& name) {
    static const ImVector<ImDrawVert> none;
    ImGuiWindow* window = ImGui::FindWindowByName(name.c_str());
    return window ? window->DrawList->VtxBuffer : none;
}

bool inside(ImVec2 p, const Box& box, float margin = 0.0f) {
    return p.x >= box.left - margin && p.x <= box.right + margin && p.y >= box.top - margin &&
           p.y <= box.bottom + margin;
}

// How many vertices of colour `rgb` (alpha aside) window `name` has inside `box`.
int count_colour(const std::string& name, ImU32 rgb, const Box& box, float margin = 2.0f) {
    int n = 0;
    for (const ImDrawVert& v : vertices_of(name)) n += rgb_of(v.col) == rgb && inside(v.pos, box, margin);
    return n;
}

// The text sizes of the glyphs drawn inside `box`: each glyph's quad starts
// at the top-left corner of that glyph in the atlas, so the size it was made
// for is known, and its height gives the size it was drawn at.
std::set<float> glyph_sizes_in(const Box& box, const ImDrawList* only = nullptr) {
    std::map<std::pair<float, float>, std::pair<const ImFontBaked*, const ImFontGlyph*>> by_corner;
    ImFontAtlasBuilder* builder = ImGui::GetIO().Fonts->Builder;
    for (int b = 0; builder && b < builder->BakedPool.Size; ++b)
        for (const ImFontGlyph& glyph : builder->BakedPool[b].Glyphs)
            if (glyph.Visible) by_corner[{glyph.U0, glyph.V0}] = {&builder->BakedPool[b], &glyph};
    std::set<float> sizes;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; data && l < data->CmdListsCount; ++l) {
        if (only && data->CmdLists[l] != only) continue;
        const ImVector<ImDrawVert>& vertices = data->CmdLists[l]->VtxBuffer;
        for (int i = 0; i + 2 < vertices.Size; ++i) {
            auto found = by_corner.find({vertices[i].uv.x, vertices[i].uv.y});
            if (found == by_corner.end() || !inside(vertices[i].pos, box)) continue;
            const auto [font, glyph] = found->second;
            const float drawn = vertices[i + 2].pos.y - vertices[i].pos.y;
            sizes.insert(std::round(font->Size * drawn / (glyph->Y1 - glyph->Y0) * 100.0f) / 100.0f);
        }
    }
    return sizes;
}

// The sign-in screen as the window draws it, in a screen-sized window
// "##screen" without padding.
void draw_login_in_screen(ClientApp& app, FoxAnimation& fox, Clock::time_point now) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::Begin("##screen", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        ImGui::PopStyleVar();
        (void)draw_login_screen(app, fox, 1000, now, Repainter());
        ImGui::End();
}

// ---- Avatars ----------------------------------------------------------------

// Rows as a channel draws them, each an avatar whose centre lies between
// pixels and a line of text standing on a fraction of a pixel across; the
// list follows its end.
void draw_avatar_rows(int rows, float scroll) {
    constexpr float kRow = 48;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("pane", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ImGui::SetNextWindowContentSize(ImVec2(0, static_cast<float>(rows) * kRow));
    ImGui::SetNextWindowScroll(ImVec2(-1, scroll));
    if (ImGui::BeginChild("rows", ImVec2(400, 300), ImGuiChildFlags_None, ImGuiWindowFlags_NoScrollbar)) {
        const ImVec2 origin = ImGui::GetCursorScreenPos();
        for (int r = 0; r < rows; ++r) {
            const ImVec2 top(origin.x, origin.y + static_cast<float>(r) * kRow);
            paint_avatar(ImGui::GetWindowDrawList(), ImVec2(top.x + 18.3f, top.y + 18.7f), static_cast<std::uint64_t>(r),
                         r % 2 ? "борис" : "alice", 36.0f);
            ImGui::SetCursorScreenPos(ImVec2(top.x + 44.4f, top.y + 10));
            ImGui::TextUnformatted(("Сообщение №" + std::to_string(r + 1)).c_str());
        }
    }
    ImGui::EndChild();
    ImGui::End();
}

// A row scrolled into sight: the discs and text already shown move with
// the list. Only the strip that came into sight is drawn anew, and the
// discs' letters, which the toolkit scales from the size it made them at.
TEST(Avatars, AScrolledListMovesItsDiscsAndText) {
    GuiHarness harness(ImVec2(600, 400));
    DrawnFrame drawn;
    const auto changes = [&] {
        const ImDrawData& data = *ImGui::GetDrawData();
        return drawn.changes_since_last(data, list_scrolls(data));
    };
    for (int i = 0; i < 3; ++i) harness.frame([] { draw_avatar_rows(10, 180); });  // the atlas settles
    (void)changes();
    harness.frame([] { draw_avatar_rows(11, 228); });
    const FrameChange change = changes();
    ASSERT_TRUE(change.scrolled) << "not drawn by moving the list";
    const PixelRect& to = change.scrolled->to;
    EXPECT_EQ(to.height, 300 - 48);
    const float letter_width = ImGui::GetFont()->CalcTextSizeA(18.72f, 1e9f, 0.0f, "Б").x;
    for (const PixelRect& r : change.scrolled->drawn)
        if (r.y < to.y + to.height) {
            EXPECT_LE(r.width, std::ceil(letter_width) + 1)
                << "more than a letter drawn anew among the moved rows: " << r.x << "," << r.y << " " << r.width << "x"
                << r.height;
        }
}

// The disc is one square of the atlas on whole pixels, solid in the middle,
// clear at its corners, part covered at its edge; drawn again into an
// atlas made anew.
TEST(Avatars, TheDiscIsASquareOfTheAtlasOnWholePixels) {
    GuiHarness harness;
    for (const bool again : {false, true}) {
        const char* when = again ? "after the fonts were loaded again" : "first";
        if (again) {
            ASSERT_TRUE(load_fonts(harness.context()));
        }
        for (int i = 0; i < 2; ++i)  // a new window shows from its second frame
            harness.frame([] {
                ImGui::SetNextWindowPos(ImVec2(0, 0));
                ImGui::SetNextWindowSize(ImVec2(300, 200));
                ImGui::Begin("one", nullptr, ImGuiWindowFlags_NoSavedSettings);
                paint_avatar(ImGui::GetWindowDrawList(), ImVec2(100.3f, 80.6f), 3, "alice", 36.0f);
                ImGui::End();
            });
        const ImDrawData& data = *ImGui::GetDrawData();
        const ImDrawVert* corner = nullptr;
        for (int l = 0; l < data.CmdListsCount && !corner; ++l)
            for (const ImDrawVert& v : data.CmdLists[l]->VtxBuffer)
                if (v.col == to_im_u32(avatar_colours(3).disc)) {
                    corner = &v;
                    break;
                }
        ASSERT_NE(corner, nullptr) << when << ": no disc drawn";
        EXPECT_EQ(corner->pos.x, 82.0f) << when;
        EXPECT_EQ(corner->pos.y, 63.0f) << when;
        ImTextureData& texture = *ImGui::GetIO().Fonts->TexData;
        const int x = static_cast<int>(std::lround(corner->uv.x * static_cast<float>(texture.Width)));
        const int y = static_cast<int>(std::lround(corner->uv.y * static_cast<float>(texture.Height)));
        const auto alpha = [&](int dx, int dy) {
            const auto* pixel = static_cast<const unsigned char*>(texture.GetPixelsAt(x + dx, y + dy));
            return texture.Format == ImTextureFormat_RGBA32 ? pixel[3] : pixel[0];
        };
        EXPECT_EQ(alpha(18, 18), 255) << when << ": the middle";
        EXPECT_EQ(alpha(0, 18), 255) << when << ": the middle of the left edge";
        EXPECT_EQ(alpha(0, 0), 0) << when << ": a corner";
        EXPECT_EQ(alpha(35, 35), 0) << when << ": the far corner";
        EXPECT_GT(alpha(5, 5), 0) << when << ": the edge across a diagonal";
        EXPECT_LT(alpha(5, 5), 255) << when << ": the edge across a diagonal";
    }
}

// ---- The pressed widget's border ------------------------------------------

// Held down with the mouse, a framed widget's border turns #baa8ff; hovered
// or released it keeps the inactive #353444, and so do the others.
TEST(PressedBorder, OnlyTheWidgetHeldDownTakesTheAccent) {
    GuiHarness gui;
    bool checked = false;
    std::string text = "текст";
    auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 300));
        ImGui::Begin("P", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        ImGui::Button("Кнопка");
        ImGui::Checkbox("Флажок", &checked);
        ImGui::InputText("##поле", text.data(), text.size() + 1);
        ImGui::End();
    };
    const std::vector<const char*> widgets = {"Кнопка", "Флажок", "##поле"};
    const ImU32 accent = rgb_of(colours::kAccent), border = rgb_of(colours::kInactiveBorder);
    // On the frame's edge only: the tick of a checked box is the accent too.
    auto on_edge = [&](ImU32 colour, const Box& box) {
        const Box inner{box.left + 3, box.top + 3, box.right - 3, box.bottom - 3};
        return count_colour("P", colour, box) - count_colour("P", colour, inner);
    };
    gui.frame(draw);
    for (const char* pressed : widgets) {
        SCOPED_TRACE(pressed);
        const Box target = gui.item(GuiHarness::id({"P", pressed}))->rect;
        gui.mouse_move(target.centre());
        gui.frame(draw);
        EXPECT_EQ(on_edge(accent, target), 0) << "hovered only";
        gui.mouse_down();
        gui.frame(draw);
        for (const char* widget : widgets) {
            const Box box = gui.item(GuiHarness::id({"P", widget}))->rect;
            if (widget == pressed) {
                EXPECT_GT(on_edge(accent, box), 0) << widget;
                EXPECT_EQ(on_edge(border, box), 0) << widget;
            } else {
                EXPECT_EQ(on_edge(accent, box), 0) << widget;
                EXPECT_GT(on_edge(border, box), 0) << widget;
            }
        }
        gui.mouse_up();
        gui.frame(draw);
        for (const char* widget : widgets)
            EXPECT_EQ(on_edge(accent, gui.item(GuiHarness::id({"P", widget}))->rect), 0) << "released " << widget;
        EXPECT_GT(count_colour("P", border, target), 0) << "released";
        gui.mouse_move(ImVec2(390, 290));
        gui.frame(draw);
    }
}

// ---- Vertical spaces ------------------------------------------------------

// The sign-in column's 4-, 5- and 2-point spaces come on top of the item
// spacing once, as the screen gives them.
TEST(Spacing, SignInColumnHasItsPoints) {
    GuiHarness gui;
    ClientApp app;
    const Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
    FoxAnimation fox = make_fox_animation(FoxPicture::Large, false, kLargeFoxTexture, now);
    app.link.status_text = "Введи ник и пароль.";
    auto draw = [&] { draw_login_in_screen(app, fox, now); };
    gui.frame(draw);
    gui.frame(draw);
    const std::string column = GuiHarness::child_name("##screen", "##login-column");
    auto item = [&](const char* label) {
        const test::LaidOutItem* found = gui.item(GuiHarness::id({std::string_view(column), "login-form", label}));
        return found ? found->rect : Box{};
    };
    auto close = gui.item(GuiHarness::id({std::string_view(column), "##close-notice"}));
    ASSERT_TRUE(close) << gui.text();
    const float top = login_layout(app.link, app.sign_in, ImVec2(0, 0), ImVec2(886, 510)).min.y;
    // Items stand 8 points apart. Brand line 36, 4 points, heading 27,
    // greeting 15, 5 points, "Ник" 13: 36+8+4+27+8+15+8+5+13+8. The toolkit
    // puts each line on a whole point, so the column's top may lie half a
    // point off.
    EXPECT_NEAR(item("##login-nick").top - top, 132.0f, 0.5f);
    // 4 points between the password field and the checkbox: 8+4.
    EXPECT_FLOAT_EQ(item("Запомнить вход").top - item("##login-password").bottom, 12.0f);
    // After the mode switch (14 points) 2 points, then the banner, whose
    // close button is 6 points inside it: 8+14+8+2+6.
    EXPECT_FLOAT_EQ(close->rect.top - item("Войти").bottom, 38.0f);
}

// The devices window's separators take 6 points, the line in their middle;
// the channel manager's likewise, where the height handed to a Dummy was
// negative and counted as none.
TEST(Spacing, SeparatorsTakeSixPointsWithTheLineInTheMiddle) {
    struct Case {
        const char* what;
        std::string window;
        std::function<void()> draw;
        const char* above;  // the item above the separator
        const char* below;  // the first item below it with an id
        float between;      // what lies between the separator and `below`
    };
    DevicesWindow devices;
    ChannelPanel panel;
    panel.is_owner = true;
    panel.manager_open = true;
    panel.channels = {{10, "общий", false}};
    ChannelFields fields;
    const std::vector<Account> accounts;
    auto place = [] {
        const ImVec2 display = ImGui::GetIO().DisplaySize;
        return floating_place(display, 0, ImVec2(0, 0), display);
    };
    const float s = 8.0f;
    const Case cases[] = {
        {"devices, under the refresh button", kDevicesWindowTitle,
         [&] { (void)show_devices_window(devices, false, nullptr, std::nullopt, place()); },
         "Обновить список устройств", "Проверить микрофон (5 с)", 0},
        {"devices, above the save button", kDevicesWindowTitle,
         [&] { (void)show_devices_window(devices, false, nullptr, std::nullopt, place()); },
         "Проверить динамики", "Сохранить", 0},
        {"channel manager", "Управление каналами",
         [&] {
             ImGui::Begin("W", nullptr, ImGuiWindowFlags_NoSavedSettings);
             (void)channel_manager_window(panel, fields, 10, accounts, place());
             ImGui::End();
         },
         "Создать", "##channel-to-manage", 20 + s},  // the 20-point heading
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GuiHarness gui(ImVec2(1000, 800));
        gui.frame(c.draw);
        gui.frame(c.draw);
        const test::LaidOutItem* above = gui.item(GuiHarness::id({std::string_view(c.window), c.above}));
        const test::LaidOutItem* below = gui.item(GuiHarness::id({std::string_view(c.window), c.below}));
        ASSERT_TRUE(above && below) << gui.text();
        EXPECT_FLOAT_EQ(below->rect.top - above->rect.bottom, s + 6 + s + c.between);
        // The line: the separator colour between the two items, 3 points
        // into the separator's 6.
        float line_top = FLT_MAX, line_bottom = -FLT_MAX;
        for (const ImDrawVert& v : vertices_of(c.window))
            if (rgb_of(v.col) == rgb_of(colours::kNonInteractiveBorder) && v.pos.y > above->rect.bottom &&
                v.pos.y < below->rect.top) {
                line_top = std::min(line_top, v.pos.y);
                line_bottom = std::max(line_bottom, v.pos.y);
            }
        ASSERT_LT(line_top, line_bottom);
        EXPECT_NEAR((line_top + line_bottom) / 2, above->rect.bottom + s + 3, 1.0f);
    }
}

// ---- Floating windows -----------------------------------------------------

// The toolkit's dark title bars: focused, and otherwise.
const ImU32 kToolkitTitleColours[] = {IM_COL32(0x29, 0x4a, 0x7a, 0), IM_COL32(0x0a, 0x0a, 0x0a, 0)};

// The chat window with its three floating windows open.
class FloatingWindows : public ::testing::Test {
protected:
    void SetUp() override {
        ports_.now = [this] { return now_; };
        CreationContext context{gui_.context(), &window_, ports_.repaint};
        app_ = new_client_app(context, test::test_app_start(dir_.path(), {"--skip-update-once"}, {}), ports_);
        widgets_ = new_window_widgets(now_);
        app_.link.session.emplace(test::make_session_double(far_));
        app_.link.account_id = 1;
        app_.window.chat_window_applied = true;
        app_.sign_in.login_name = "alice";
        app_.link.connected = true;
        app_.channels_received = true;
        app_.channel_panel.channels = {{1, "общий", false}};
        app_.channel_panel.is_owner = true;
        app_.room_selection = RoomSelection::text_channel(1);
        app_.room.loaded_room = 1;
    }
    void open_all() {
        app_.voice.audio_panel.devices_window.emplace();
        app_.channel_panel.manager_open = true;
        app_.search.open = true;
        app_.search.channel = 1;
    }
    void frames(ImVec2 size, int count = 3) {
        gui_.set_display_size(size);
        for (int i = 0; i < count; ++i) gui_.frame(draw_);
    }

    const std::vector<std::string> windows_ = {kDevicesWindowTitle, "Управление каналами",
                                               "Поиск в #общий###channel-search"};
    GuiHarness gui_;
    test::TempDir dir_;
    test::StartRecorder recorder_;
    test::RecordingWindow window_;
    CorePorts ports_ = test::test_core_ports(dir_.path(), recorder_, &window_);
    test::SessionFarEnds far_;
    ClientApp app_;
    WindowWidgets widgets_;
    Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
    std::function<void()> draw_ = [this] {
        update_frame(app_, widgets_, ports_, window_);
        now_ += std::chrono::milliseconds(16);
    };
};

// Each opens centred over the central panel, off the brand header and the
// channel list, and inside the window under the caption.
TEST_F(FloatingWindows, OpenCentredOverTheCentralPanel) {
    const ImVec2 size(1400, 900);
    frames(size, 2);
    open_all();
    app_.voice.audio_panel.devices_window->status_line =
        "Не удалось сохранить устройства: длинная причина, которая займёт не одну строку окна";
    frames(size);
    const auto central = gui_.window_rect("##central");
    const auto channels = gui_.window_rect("##channels-panel");
    ASSERT_TRUE(central && channels);
    for (const std::string& name : windows_) {
        SCOPED_TRACE(name);
        const auto rect = gui_.window_rect(name.c_str());
        ASSERT_TRUE(rect) << gui_.text();
        EXPECT_NEAR(rect->centre().x, central->centre().x, 1.0f) << *rect;
        EXPECT_NEAR(rect->centre().y, central->centre().y, 1.0f) << *rect;
        EXPECT_GE(rect->left, channels->right) << *rect;
        EXPECT_GE(rect->top, 30) << *rect;
        EXPECT_LE(rect->bottom, size.y) << *rect;
    }
    // Its wrapped lines do not stretch the devices window down to the bottom.
    const auto devices = gui_.window_rect(kDevicesWindowTitle);
    ASSERT_TRUE(devices);
    EXPECT_LT(devices->height(), size.y / 2) << *devices;
}

// Dragged out of the window, or left outside when the window shrinks, each
// comes back inside, never wider or taller than the room under the caption.
TEST_F(FloatingWindows, StayInsideTheMainWindow) {
    const ImVec2 size(1400, 900);
    frames(size, 2);
    open_all();
    frames(size);
    // The devices window's title bar dragged far to the right and down.
    const auto devices = gui_.window_rect(kDevicesWindowTitle);
    ASSERT_TRUE(devices);
    gui_.mouse_move(ImVec2(devices->left + 40, devices->top + 8));
    gui_.frame(draw_);
    gui_.mouse_down();
    gui_.frame(draw_);
    for (float step = 1; step <= 4; ++step) {
        gui_.mouse_move(ImVec2(devices->left + 40 + step * 300, devices->top + 8 + step * 300));
        gui_.frame(draw_);
    }
    gui_.mouse_up();
    frames(size);
    for (ImVec2 shrunk : {size, ImVec2(700, 420), ImVec2(360, 320)}) {
        app_.panel_layout.drawer = Drawer::Channels;  // where a narrow window keeps the manager
        frames(shrunk);
        for (const std::string& name : windows_) {
            SCOPED_TRACE(name + " at " + std::to_string(shrunk.x) + "x" + std::to_string(shrunk.y));
            const auto rect = gui_.window_rect(name.c_str());
            ASSERT_TRUE(rect) << gui_.text();
            EXPECT_GE(rect->left, 0) << *rect;
            EXPECT_GE(rect->top, 30) << *rect;
            EXPECT_LE(rect->right, shrunk.x) << *rect;
            EXPECT_LE(rect->bottom, shrunk.y) << *rect;
        }
    }
}

// Once open, the search window keeps its place as it grows with results
// and as they go again: only its bottom edge moves.
TEST_F(FloatingWindows, SearchWindowKeepsItsPlaceAsResultsArrive) {
    const ImVec2 size(886, 510);
    frames(size, 2);
    app_.search.open = true;
    app_.search.channel = 1;
    frames(size);
    const char* name = "Поиск в #общий###channel-search";
    const auto opened = gui_.window_rect(name);
    ASSERT_TRUE(opened) << gui_.text();
    ChatLine found;
    found.room = 1;
    found.id = 5;
    found.name = "борис";
    found.body = "Сегодня играем?";
    app_.search.phase = search_phase::Results{std::vector<ChatLine>(8, found)};
    frames(size);
    const auto grown = gui_.window_rect(name);
    ASSERT_TRUE(grown);
    EXPECT_GT(grown->height(), opened->height());
    EXPECT_EQ(grown->top, opened->top) << *grown;
    EXPECT_EQ(grown->left, opened->left) << *grown;
    EXPECT_LE(grown->bottom, size.y) << *grown;
    app_.search.phase = search_phase::Results{};
    frames(size);
    const auto shrunk = gui_.window_rect(name);
    ASSERT_TRUE(shrunk);
    EXPECT_EQ(shrunk->top, opened->top) << *shrunk;
}

// Every floating window, the narrow window's drawer among them, has the
// caption's title bar, focused or not; none keeps the toolkit's blue.
TEST_F(FloatingWindows, TitleBarsHaveTheCaptionColourFocusedOrNot) {
    open_all();
    frames(ImVec2(1400, 900));
    std::vector<std::string> all = windows_;
    // Narrow: the channel manager lives in the channels drawer.
    app_.panel_layout.drawer = Drawer::Channels;
    frames(ImVec2(800, 700));
    all.push_back("###drawer");
    const ImGuiWindow* focused = GImGui->NavWindow;
    int unfocused = 0;
    for (const std::string& name : all) {
        SCOPED_TRACE(name);
        ImGuiWindow* window = ImGui::FindWindowByName(name.c_str());
        ASSERT_TRUE(window && window->Active) << gui_.text();
        unfocused += window != focused;
        const Box title{window->Pos.x, window->Pos.y, window->Pos.x + window->Size.x,
                        window->Pos.y + window->TitleBarHeight};
        EXPECT_GT(count_colour(name, rgb_of(colours::kCaptionFill), title, 0.0f), 0);
        for (ImU32 colour : kToolkitTitleColours) EXPECT_EQ(count_colour(name, colour, title, 0.0f), 0);
    }
    EXPECT_GE(unfocused, 3);
}


// ---- Every screen at once -------------------------------------------------

// Each screen the window shows, drawn by the window's own frame: one state
// of the app a case.
class EveryScreen : public FloatingWindows {
protected:
    void sign_out() {
        app_.link.account_id.reset();
        app_.link.session.reset();
        app_.window.chat_window_applied = false;
        app_.link.connected = false;
        app_.sign_in.login_name.clear();
    }
    static ChatLine line(std::int64_t id, std::string body) {
        ChatLine l;
        l.room = 1;
        l.id = id;
        l.user = id % 2 ? 1 : 2;
        l.name = id % 2 ? "alice" : "борис";
        l.body = std::move(body);
        l.time = 1'700'000'000 + id * 60;
        return l;
    }
    void text_channel_with_its_windows() {
        app_.members = {Member{1, "alice", std::nullopt, false}, Member{2, "борис", std::nullopt, false}};
        app_.room.loaded_lines = {line(1, "Привет всем"), line(2, "Сегодня играем?")};
        app_.room.loaded_reactions[2] = {Reaction{"👍", 2, true}};
        app_.room.more_history = true;
        app_.store.outbox = {OutboxEntry{std::nullopt, "00112233445566778899aabbccddeeff", "не ушло",
                                         std::string("Канал не найден."), 1, true}};
        open_all();
        app_.search.phase = search_phase::Results{{line(1, "Привет всем")}};
    }
    void game_room(std::optional<std::uint64_t> second_seat, std::optional<std::uint64_t> winner) {
        app_.members = {Member{1, "alice", std::nullopt, false}, Member{2, "борис", std::nullopt, false}};
        app_.room_selection = RoomSelection::game_room();
        app_.game_state.seats = {std::uint64_t{2}, second_seat};
        app_.game_state.winner = winner;
    }
};

// The buttons that are the toolkit's compact form, by their text: the
// footer rows and the logout button of the account footer, and the reply
// bar's close button (the composer's heights leave it no more room). Every
// other button, selectable buttons too, is the theme's.
const std::set<std::string> kCompactButtons = {"Выйти из аккаунта", "Устройства", "Выкл. звук", "Вкл. звук",
                                               "Выкл. микр.", "Вкл. микр.", "Выйти", "×"};

// Horizontal lines in the separator colour that window `name` drew: their
// top edges, with their left and right ends.
std::vector<Box> separator_lines(const std::string& name) {
    std::vector<Box> lines;
    const ImU32 colour = rgb_of(ImGui::GetColorU32(ImGuiCol_Separator));
    const ImVector<ImDrawVert>& vertices = vertices_of(name);
    for (int i = 0; i < vertices.Size;) {
        if (rgb_of(vertices[i].col) != colour) {
            ++i;
            continue;
        }
        Box shape{FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX};
        for (; i < vertices.Size && rgb_of(vertices[i].col) == colour; ++i) {
            const ImVec2 p = vertices[i].pos;
            shape = Box{std::min(shape.left, p.x), std::min(shape.top, p.y), std::max(shape.right, p.x),
                        std::max(shape.bottom, p.y)};
        }
        // A line drawn with the toolkit's line texture spreads 1.5 points each side.
        if (shape.height() <= 3.5f && shape.width() >= 40.0f) lines.push_back(shape);
    }
    return lines;
}

// The theme's rules, read from what the toolkit drew on every screen: each
// button's label, selectable buttons' too, is drawn at the button text size
// in one of the program's faces; each button is the theme's (its padding
// around the text, at least the 30-point interactive height) but for the
// compact buttons named above, which are the compact form. A vertical space
// is never an empty item, which would put the item spacing on top of it
// once more; "N points of space" after a message row come on top of the
// item spacing, as everywhere; a separator of 6 points has the item spacing
// and half of them on each side of its line.
TEST_F(EveryScreen, ButtonsAndSpacesFollowTheTheme) {
    struct Case {
        const char* what;
        std::function<void()> set_up;
        ImVec2 size{1400, 900};
        // Run after the first frames: a click that opens a menu.
        std::function<void()> then = nullptr;
    };
    auto open_reaction_picker = [&] {
        for (const test::DrawnButton& button : gui_.buttons())
            if (button.label == "☺+") {
                gui_.click_at(button.rect.centre(), draw_);
                return;
            }
        ADD_FAILURE() << "no reaction picker";
    };
    const Case cases[] = {
        {"sign-in", [&] { sign_out(); }},
        {"sign-in, registration", [&] {
             sign_out();
             app_.sign_in.register_mode = true;
             app_.link.status_text = "Введи ник и пароль.";
         }},
        {"update screen, download failed", [&] {
             sign_out();
             app_.update.update_screen.phase = update_phase::Failed{"Сеть недоступна."};
             app_.update.update_screen.total = 1000;
             app_.update.update_screen.done = 400;
         }},
        {"update screen, install failed", [&] {
             sign_out();
             app_.update.update_screen.phase = update_phase::InstallFailed{"Не удалось заменить файлы."};
         }},
        {"text channel with its floating windows", [&] { text_channel_with_its_windows(); }},
        {"text channel, the reaction picker open", [&] { text_channel_with_its_windows(); }, ImVec2(1400, 900),
         open_reaction_picker},
        {"text channel at 1280 x 800", [&] {
             text_channel_with_its_windows();
             app_.store.outbox.push_back(OutboxEntry{std::nullopt, "ffeeddccbbaa99887766554433221100", "ещё одно",
                                                     std::nullopt, 1, false});
         }, ImVec2(1280, 800)},
        {"narrow window, channels drawer", [&] {
             text_channel_with_its_windows();
             app_.panel_layout.drawer = Drawer::Channels;
         }, ImVec2(800, 700)},
        {"voice room", [&] {
             app_.room_selection = RoomSelection::voice_room(0);
             app_.voice.voice_room = 0;
             app_.voice.audio_panel.mic_off = false;
         }},
        {"game room, a free seat", [&] { game_room(std::nullopt, std::nullopt); }},
        {"game room, seated after a win", [&] { game_room(std::uint64_t{1}, std::uint64_t{0}); }},
        {"edit dialog with a newer version", [&] {
             app_.room.loaded_lines = {line(1, "Привет всем")};
             app_.room.message_action = MessageAction{line(1, "Привет всем"), line(1, "Привет всем!"),
                                                 std::string("Привет"), false};
         }},
        {"quoted message", [&] {
             app_.room.loaded_lines = {line(1, "Привет всем"), line(2, "ответ")};
             app_.room.editor_line = line(1, "Привет всем");
         }},
        {"logout dialog", [&] { app_.logout_dialog_open = true; }},
    };
    ImFont* const faces[] = {font_for_face(kButtonTextSize, FontFace::regular),
                             font_for_face(kButtonTextSize, FontFace::bold)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.set_up();
        frames(c.size, 4);
        if (c.then) {
            c.then();
            frames(c.size, 2);
        }
        ASSERT_FALSE(gui_.buttons().empty()) << gui_.text();
        const float spacing = ImGui::GetStyle().ItemSpacing.y;
        for (const test::DrawnButton& button : gui_.buttons()) {
            SCOPED_TRACE(button.label + " in " + button.window);
            // The entries of a drop-down list are a list's, not buttons.
            if (button.selectable && button.window.starts_with("##Combo_")) continue;
            EXPECT_EQ(button.text_size, kButtonTextSize);
            EXPECT_TRUE(button.font == faces[0] || button.font == faces[1]);
            EXPECT_EQ(button.small, kCompactButtons.contains(button.label)) << button.rect;
            if (!button.small) {
                EXPECT_GE(button.rect.height(), kInteractiveHeight) << button.rect;
                if (button.font) {
                    const float text = button.font->CalcTextSizeA(kButtonTextSize, FLT_MAX, 0.0f, button.label.c_str()).x;
                    EXPECT_GE(button.rect.width() + 0.5f, text + 2 * ImGui::GetStyle().FramePadding.x) << button.rect;
                }
            }
            // What the toolkit drew in the button's own window.
            ImGuiWindow* window = ImGui::FindWindowByName(button.window.c_str());
            ASSERT_TRUE(window);
            const std::set<float> sizes = glyph_sizes_in(button.rect, window->DrawList);
            if (!sizes.empty()) {
                EXPECT_EQ(sizes, std::set<float>{kButtonTextSize}) << button.rect;
            }
        }
        for (const test::DrawnDummy& dummy : gui_.dummies())
            EXPECT_FALSE(dummy.size.x == 0 && dummy.size.y != 0)
                << "a " << dummy.size.y << "-point space as an item in " << dummy.window;
        const std::vector<test::LaidOutItem> items = gui_.laid_out();
        // Message rows: each begins with its 36-point avatar, 6 points of
        // space and the item spacing below the lowest item of the row before.
        std::optional<float> row_bottom;
        std::string rows_window;
        for (const test::LaidOutItem& item : items) {
            if (item.window.find("/messages_") == std::string::npos) continue;
            const bool avatar = item.rect.width() == 36 && item.rect.height() == 36;
            if (avatar && row_bottom && item.window == rows_window) {
                EXPECT_NEAR(item.rect.top - *row_bottom, spacing + 6, 0.01f) << "message row at " << item.rect;
            }
            if (avatar) {
                rows_window = item.window;
                row_bottom = item.rect.bottom;
            } else if (row_bottom && item.window == rows_window) {
                row_bottom = std::max(*row_bottom, item.rect.bottom);
            }
        }
        // Separators: the next item below the line the item spacing and 3
        // points away, the one above at least that.
        std::set<std::string> windows;
        for (const test::LaidOutItem& item : items) windows.insert(item.window);
        for (const std::string& window : windows) {
            for (const Box& line : separator_lines(window)) {
                std::optional<float> above, below;
                for (const test::LaidOutItem& item : items) {
                    if (item.window != window || item.rect.right <= line.left || item.rect.left >= line.right ||
                        item.rect.height() <= 0)
                        continue;
                    if (item.rect.bottom <= line.top) above = std::max(above.value_or(-FLT_MAX), item.rect.bottom);
                    if (item.rect.top > line.top) below = std::min(below.value_or(FLT_MAX), item.rect.top);
                }
                if (below) {
                    EXPECT_NEAR(*below - line.top, spacing + 3, 0.5f) << "below the separator " << line << " in " << window;
                }
                if (above) {
                    EXPECT_GE(line.top - *above, spacing + 3 - 0.5f) << "above the separator " << line << " in " << window;
                }
            }
        }
        app_ = ClientApp{};
    }
}

// The account footer is laid out to fit its area at the bottom of the
// channels panel and never scrolls: not in the frames where it first shows
// (a window maximised from the sign-in size) nor where it grows (a voice
// room joined with the sound off), at the common screen sizes in points,
// 1.0 and 1.5 pixels a point. A frame that placed it by a height it no
// longer has asks for the next at once, which puts its logout button on
// the panel's bottom edge.
TEST_F(EveryScreen, TheAccountFooterNeverScrolls) {
    struct Case {
        const char* what;
        ImVec2 size;
    };
    const Case cases[] = {
        {"1280 x 800", ImVec2(1280, 800)},
        {"1920 x 1080", ImVec2(1920, 1080)},
        {"1920 x 1080 at 1.5", ImVec2(1280, 720)},
        {"2560 x 1440 at 1.5", ImVec2(2560.0f / 1.5f, 960)},
        {"1366 x 768", ImVec2(1366, 768)},
    };
    const std::string footer = GuiHarness::child_name("##channels-panel", "##account-footer");
    const std::string logout = "Выйти из аккаунта";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // False when the frame drew no footer.
        auto frame_without_scrolling = [&](const char* when) {
            (void)ports_.repaint.take_due(Clock::now() + std::chrono::hours(1));
            frames(c.size, 1);
            ImGuiWindow* window = ImGui::FindWindowByName(footer.c_str());
            if (!window || !window->WasActive) return false;
            EXPECT_FALSE(window->ScrollbarY) << when;
            EXPECT_EQ(window->Scroll.y, 0.0f) << when;
            return true;
        };
        auto on_the_bottom_edge = [&](const char* when) {
            const auto area = gui_.window_rect(footer.c_str());
            const auto button = gui_.text_rect(logout);
            ASSERT_TRUE(area && button) << when;
            EXPECT_EQ(button->bottom, area->bottom) << when << ": " << *button << " in " << *area;
        };
        auto asks_for_a_frame = [&](bool now, const char* when) {
            const auto due = ports_.repaint.frame_due_at();
            EXPECT_EQ(due && *due <= Clock::now(), now) << when;
        };
        // The chat window takes a frame or two to apply; then the footer's
        // first frames.
        int frames_with_it = 0;
        for (int frame = 0; frame < 8 && frames_with_it < 2; ++frame)
            frames_with_it += frame_without_scrolling("first frames");
        ASSERT_EQ(frames_with_it, 2) << gui_.text();
        on_the_bottom_edge("shown");
        ASSERT_TRUE(frame_without_scrolling("settled"));
        asks_for_a_frame(false, "settled");
        app_.voice.voice_room = 0;
        app_.voice.audio_panel.sound_off = true;
        ASSERT_TRUE(frame_without_scrolling("grown"));
        asks_for_a_frame(true, "grown");
        ASSERT_TRUE(frame_without_scrolling("after growing"));
        on_the_bottom_edge("grown");
        ASSERT_TRUE(gui_.text_rect("Голос · Гостиная")) << gui_.text();
        app_ = ClientApp{};
    }
}

}  // namespace
}  // namespace quorin
