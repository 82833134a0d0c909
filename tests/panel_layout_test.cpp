/*
 * Tests for the chat's side panels: the layout file's text form, loading and saving it in a
 * settings folder, dragging a panel's inner edge, the toggles, and the chat's areas. Loading
 * always yields a whole layout: text that is unreadable in any way gives the defaults (both panels
 * shown, widths 225 and 210), and widths it reads are clamped. panel_layout_changed tells whether
 * a layout differs from what was last saved or loaded. save_panel_layout writes only in that case,
 * and a successful write marks the layout saved. The Folder fixture gives each such test a fresh
 * folder and exact-text access to panel-layout.json.
 */
#include "ui/panel_layout.h"

#include "ui/channels_panel.h"

#include "gui_harness.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace quorin {
namespace {

// dir_ is initialised from folder_, so folder_ must stay declared above it; members are built in
// declaration order.
class Folder : public ::testing::Test {
protected:
    // A test may take the write permission away; the folder must go anyway.
    void TearDown() override { ::chmod(dir_.c_str(), 0700); }
    // Replaces the file's whole text as given, with no newline added, so tests can plant malformed
    // or oversized content.
    void write(const std::string& text) { std::ofstream(dir_ / "panel-layout.json") << text; }
    std::string read() {
        std::ifstream in(dir_ / "panel-layout.json");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    test::TempDir folder_;
    const std::filesystem::path dir_ = folder_.path();
};

// Each text must give either a whole parsed layout or the whole defaults, never a partial one. The
// first five rows show the clamp limits: channels 175 to 355, members 150 to 330. Extra or missing
// elements, trailing text, null, a number where a bool goes, a quoted width, an object, empty text
// and a leading byte-order mark all fall back to the defaults.
TEST(PanelLayoutText, Table) {
    struct Case {
        std::string text;
        bool channels_shown, members_shown;
        float channels, members;
        bool defaults;
    };
    // For example, "[true,false,500,100]" keeps both flags and clamps 500 down to 355 and 100 up
    // to 150.
    const Case cases[] = {
        {"[true,false,500,100]", true, false, 355, 150, false},
        {"[false,true,230.4,200.5]", false, true, 230.4f, 200.5f, false},
        {" [true,true,-1e9,1e9]\n\t", true, true, 175, 330, false},
        // Beyond a float's range: clamped like any other width, never a bad cast.
        {"[true,true,1e39,-1e39]", true, true, 355, 150, false},
        {"[true,true,-1.7976931348623157e308,1.7976931348623157e308]", true, true, 175, 330, false},
        {"[true,true,225,210,1]", true, true, 225, 210, true},
        {"[true,true,225]", true, true, 225, 210, true},
        {"[true,true,225,210]x", true, true, 225, 210, true},
        {"[true,true,null,210]", true, true, 225, 210, true},
        {"[1,true,225,210]", true, true, 225, 210, true},
        {"[true,true,\"225\",210]", true, true, 225, 210, true},
        {"{\"a\":1}", true, true, 225, 210, true},
        {"", true, true, 225, 210, true},
        {"\xEF\xBB\xBF[true,true,225,210]", true, true, 225, 210, true},
    };
    for (const auto& c : cases) {
        PanelLayout layout = panel_layout_from_text(c.text);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(layout.channels_shown, c.channels_shown);
        EXPECT_EQ(layout.members_shown, c.members_shown);
        EXPECT_FLOAT_EQ(layout.channels_width, c.channels);
        EXPECT_FLOAT_EQ(layout.members_width, c.members);
        EXPECT_EQ(layout.drawer, Drawer::None);
        EXPECT_FALSE(layout.members_rect);
        // Only fallback rows are checked for being unchanged; a clamped row differs from its file
        // and is written back (see ClampedValuesAreWrittenBackOnce).
        if (c.defaults) {
            EXPECT_FALSE(panel_layout_changed(layout));
        }
    }
}

TEST(PanelLayoutText, WrittenFormIsExact) {
    EXPECT_EQ(panel_layout_text(true, true, 225, 210), "[true,true,225.0,210.0]");
    // Widths are rounded to whole points and printed with one decimal: 259.5 gives 260.0 and
    // 150.49 gives 150.0.
    EXPECT_EQ(panel_layout_text(true, false, 259.5f, 150.49f), "[true,false,260.0,150.0]");
    // NaN is written as null, which the reader rejects, so such a file loads as the defaults.
    EXPECT_EQ(panel_layout_text(false, false, NAN, 210), "[false,false,null,210.0]");
}

// With no file, the defaults count as saved, so the save succeeds without creating a file.
TEST_F(Folder, MissingFileGivesDefaultsAndWritesNothing) {
    PanelLayout layout = load_panel_layout(dir_);
    EXPECT_TRUE(layout.channels_shown && layout.members_shown);
    EXPECT_EQ(layout.channels_width, 225);
    EXPECT_EQ(layout.members_width, 210);
    ASSERT_TRUE(save_panel_layout(layout, dir_).ok());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "panel-layout.json"));
}

// 500 and 100 load as 355 and 150; the file still says otherwise, so the layout counts as changed
// until the save.
TEST_F(Folder, ClampedValuesAreWrittenBackOnce) {
    write("[true,false,500,100]");
    PanelLayout layout = load_panel_layout(dir_);
    ASSERT_TRUE(panel_layout_changed(layout));
    ASSERT_TRUE(save_panel_layout(layout, dir_).ok());
    EXPECT_EQ(read(), "[true,false,355.0,150.0]");
    EXPECT_FALSE(panel_layout_changed(layout));
}

// 230 differs from the default 225, so the first save writes the file.
TEST_F(Folder, DragWritesOnceWithTheRoundedWidth) {
    PanelLayout layout = load_panel_layout(dir_);
    layout.channels_width = 230;
    ASSERT_TRUE(save_panel_layout(layout, dir_).ok());
    // Intermediate widths only change memory; the next save writes the last one, 259.6, rounded to
    // 260.
    for (float w : {240.2f, 251.7f, 259.6f}) {
        layout.channels_width = w;  // dragging: the caller does not save while a button is down
    }
    ASSERT_TRUE(save_panel_layout(layout, dir_).ok());
    EXPECT_EQ(read(), "[true,true,260.0,210.0]");
    auto before = std::filesystem::last_write_time(dir_ / "panel-layout.json");
    // 260.3 also rounds to 260, so save finds nothing changed and leaves the file's modification
    // time as it was.
    layout.channels_width = 260.3f;  // same rounded width: nothing to write
    ASSERT_TRUE(save_panel_layout(layout, dir_).ok());
    EXPECT_EQ(std::filesystem::last_write_time(dir_ / "panel-layout.json"), before);
    // No temporary files are left behind.
    int entries = 0;
    // A single entry means the write went through no leftover side file.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 1);
}

// A write that fails leaves what stood there and no temporary file, and the
// layout stays unsaved for the caller. A folder in the file's place fails the
// rename for root too; a read-only folder fails only for other users.
TEST_F(Folder, FailedWriteKeepsWhatStoodThereAndReportsTheError) {
    // break_folder makes the save fail, mend_folder removes the cause, and check_untouched checks
    // that what stood there before is still intact.
    struct Case {
        const char* name;
        bool needs_non_root;
        std::function<void()> break_folder;
        std::function<void()> mend_folder;
        std::function<void()> check_untouched;
    };
    const auto file = dir_ / "panel-layout.json";
    const Case cases[] = {
        {"a folder where the file goes", false, [&] { std::filesystem::create_directories(file / "inside"); },
         [&] { std::filesystem::remove_all(file); },
         [&] {
             // The blocking folder and its empty subfolder survive the failed save unchanged.
             EXPECT_TRUE(std::filesystem::is_directory(file / "inside"));
             EXPECT_TRUE(std::filesystem::is_empty(file / "inside"));
         }},
        {"a read-only settings folder", true,
         [&] {
             // An existing file is written first; mode 0500 then stops anything new from being
             // created in the folder.
             write("[true,true,225,210]");
             ::chmod(dir_.c_str(), 0500);
         },
         [&] {
             ::chmod(dir_.c_str(), 0700);
             std::filesystem::remove(file);
         },
         [&] { EXPECT_EQ(read(), "[true,true,225,210]"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_non_root && ::geteuid() == 0) continue;  // root ignores folder permissions
        // members_shown false differs from the defaults, so the layout counts as changed and save
        // must really write.
        PanelLayout layout;
        layout.members_shown = false;
        c.break_folder();
        auto saved = save_panel_layout(layout, dir_);
        ASSERT_FALSE(saved.ok());
        EXPECT_FALSE(saved.error().text.empty());
        // A failed save leaves the layout unsaved, so a later save tries again.
        EXPECT_TRUE(panel_layout_changed(layout));  // the caller decides to mark it saved
        // Only what stood there: no temporary file is left behind.
        ::chmod(dir_.c_str(), 0700);
        // The one entry is the obstacle or the old file, not a temporary file.
        int entries = 0;
        for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
        EXPECT_EQ(entries, 1);
        c.check_untouched();
        c.mend_folder();
        // Once the obstacle is gone the same layout is written.
        ASSERT_TRUE(save_panel_layout(layout, dir_).ok());
        // The same layout is then written out in its rounded written form.
        EXPECT_EQ(read(), "[true,false,225.0,210.0]");
        // Removes the file so the next case starts from an empty folder.
        std::filesystem::remove(file);
    }
}

// A drag of the inner edge frame by frame, without a window: only a press on
// the edge's strip of a panel no other window covers starts it; the edge then
// keeps the point where it was grabbed, within the limits, until the release.
TEST(InnerEdge, FollowsThePointerFromAPressOnItsStripOnly) {
    // When no drag is active, each call returns its rect's own width: 225 for channels and 1200 -
    // 990 = 210 for members.
    const PanelRect channels{0, 68, 225, 800}, members{990, 68, 1200, 800};
    struct Step {
        float x;
        bool pressed, down, over_panel;
        float channels_width, members_width;
        bool dragging;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"channels edge grabbed 2 points in",
         {{223, true, true, true, 225, 210, true},
          {253, false, true, true, 255, 210, true},
          {900, false, true, true, 355, 210, true},
          {0, false, true, true, 175, 210, true},
          {263, false, false, true, 225, 210, false}}},
        {"members edge grabbed 3 points in",
         {{993, true, true, true, 225, 210, true},
          {943, false, true, true, 225, 260, true},
          {0, false, true, true, 225, 330, true},
          {1300, false, true, true, 225, 150, true}}},
        {"a press just outside the strip",
         {{219, true, true, true, 225, 210, false}, {300, false, true, true, 225, 210, false}}},
        {"a press on the strip under another window",
         {{223, true, true, false, 225, 210, false}, {300, false, true, true, 225, 210, false}}},
        {"a held button moved onto the strip",
         {{100, true, true, true, 225, 210, false}, {223, false, true, true, 225, 210, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One drag state serves both sides and every step of a case, since a drag records which
        // side it holds.
        std::optional<EdgeDrag> drag;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.x);
            EdgePointer pointer{step.x, 400, step.pressed, step.down, step.over_panel};
            // Channels is asked first each frame. For example, a press at 223 grabs the channels
            // edge 2 points in, so the pointer at 253 gives 253 + 2 = 255. On the members side, a
            // press at 993 keeps 3 points, so 943 gives 1200 - 940 = 260.
            EXPECT_FLOAT_EQ(follow_inner_edge(drag, Drawer::Channels, channels, pointer, 175, 355),
                            step.channels_width);
            EXPECT_FLOAT_EQ(follow_inner_edge(drag, Drawer::Members, members, pointer, 150, 330), step.members_width);
            // A drag starts only on the press frame itself: a press 6 points in (219), a press
            // over another window, or a held button moved onto the strip never starts one.
            EXPECT_EQ(drag.has_value(), step.dragging);
        }
    }
}

// The file's false for members_shown is not taken: the oversized file as a whole gives the
// defaults.
TEST_F(Folder, OversizedFileGivesDefaults) {
    write("[true,false,300,200]" + std::string(70000, ' '));
    PanelLayout layout = load_panel_layout(dir_);
    EXPECT_TRUE(layout.members_shown);
}

}  // namespace
// Narrow: a click opens that side's drawer, closes it if already open, or switches to the other
// side. Wide: a click flips that side's shown flag and leaves the drawer alone; step 5 keeps
// Members open while hiding members.
TEST(PanelToggle, NarrowSwitchesTheDrawerWideTheShownFlags) {
    struct Step {
        bool narrow;
        Drawer side;
        Drawer drawer;
        bool channels_shown, members_shown;
    };
    // One layout through a sequence of clicks.
    const Step steps[] = {
        {true, Drawer::Channels, Drawer::Channels, true, true},
        {true, Drawer::Channels, Drawer::None, true, true},
        {true, Drawer::Channels, Drawer::Channels, true, true},
        {true, Drawer::Members, Drawer::Members, true, true},
        {false, Drawer::Members, Drawer::Members, true, false},
        {false, Drawer::Channels, Drawer::Members, false, false},
        {false, Drawer::Channels, Drawer::Members, true, false},
    };
    // A single layout carries through every step, so each expectation depends on all earlier
    // clicks.
    quorin::PanelLayout layout;
    int i = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(i++);
        quorin::toggle_panel(layout, step.narrow, step.side);
        EXPECT_EQ(layout.drawer, step.drawer);
        EXPECT_EQ(layout.channels_shown, step.channels_shown);
        EXPECT_EQ(layout.members_shown, step.members_shown);
    }
}

// Drives the drawn toggles through the harness: panel_toggles draws one button per side and
// returns the actions, which the draw function applies the way a caller would.
TEST(PanelToggle, ClickOnTheDrawnToggle) {
    struct Case {
        bool narrow;
        Drawer drawer_before;
        Drawer clicked;
        Drawer drawer;
        bool channels_shown, members_shown;
    };
    const Case cases[] = {
        {false, Drawer::None, Drawer::Channels, Drawer::None, false, true},
        {false, Drawer::None, Drawer::Members, Drawer::None, true, false},
        {true, Drawer::None, Drawer::Channels, Drawer::Channels, true, true},
        {true, Drawer::Members, Drawer::Members, Drawer::None, true, true},
        {true, Drawer::Members, Drawer::Channels, Drawer::Channels, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.narrow << " " << int(c.drawer_before) << " " << int(c.clicked));
        // A fresh harness and layout per case, so no ImGui state carries over between cases.
        test::GuiHarness gui;
        PanelLayout layout;
        layout.drawer = c.drawer_before;
        auto draw = [&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::Begin("##bar", nullptr, ImGuiWindowFlags_NoDecoration);
            Actions actions = panel_toggles(layout, c.narrow);
            ImGui::End();
            for (const Action& action : actions)
                if (const auto* toggle = std::get_if<actions::TogglePanel>(&action))
                    toggle_panel(layout, toggle->narrow, toggle->side);
            return actions;
        };
        // The first frame lays the buttons out, so the click that follows can find them.
        gui.frame(draw);
        EXPECT_TRUE(gui.drew_text("Каналы") && gui.drew_text("Участники")) << gui.text();
        const char* label = c.clicked == Drawer::Channels ? "Каналы" : "Участники";
        // The id path is the bar window, then the side's number, then its label; panel_toggles
        // must draw each button under that scope for the click to hit it.
        const Actions clicked = gui.click(test::GuiHarness::id({"##bar", int(c.clicked), label}), draw);
        // One action per click, and only the clicked side's.
        ASSERT_EQ(clicked.size(), 1u) << "one click, one toggle";
        const auto* toggle = std::get_if<actions::TogglePanel>(&clicked[0]);
        ASSERT_TRUE(toggle);
        EXPECT_EQ(toggle->side, c.clicked);
        EXPECT_EQ(toggle->narrow, c.narrow);
        EXPECT_EQ(layout.drawer, c.drawer);
        EXPECT_EQ(layout.channels_shown, c.channels_shown);
        EXPECT_EQ(layout.members_shown, c.members_shown);
    }
}

namespace {

// Rectangles compared as text: a failing case shows both whole.
std::string text(const std::optional<PanelRect>& r) {
    // An absent rectangle prints as "none", so it compares unequal to any real one.
    if (!r) return "none";
    std::ostringstream out;
    out << "{" << r->left << ", " << r->top << ", " << r->right << ", " << r->bottom << "}";
    return out.str();
}

}  // namespace

// The chat's areas below a 30-point caption, the top bar 40 points high.
TEST(ChatGeometry, PanelsCentralAreaAndUpdateBar) {
    // The window starts at y 30 and the top bar is 40 high, so content starts at 70. The members
    // panel is its width taken from the right edge: 1280 - 210 = 1070. The update bar covers the
    // members panel when that is shown and is otherwise 286 points wide at the right edge (1280 -
    // 994, 839 - 553, 1000 - 714).
    struct Case {
        const char* name;
        float width, height;
        bool channels_shown, members_shown;
        float channels_width, members_width;
        std::optional<PanelRect> channels, members;
        PanelRect central, update_bar;
    } cases[] = {
        {"both panels", 1280, 800, true, true, 225, 210, PanelRect{0, 70, 225, 800}, PanelRect{1070, 70, 1280, 800},
         PanelRect{225, 70, 1070, 800}, PanelRect{1070, 70, 1280, 800}},
        {"widths clamped", 1280, 800, true, true, 1000, 20, PanelRect{0, 70, 355, 800}, PanelRect{1130, 70, 1280, 800},
         PanelRect{355, 70, 1130, 800}, PanelRect{1130, 70, 1280, 800}},
        // 860 - 355 - 324 leaves the members panel 181 points.
        {"members held by the room left", 860, 800, true, true, 355, 330, PanelRect{0, 70, 355, 800},
         PanelRect{679, 70, 860, 800}, PanelRect{355, 70, 679, 800}, PanelRect{679, 70, 860, 800}},
        {"members only", 1280, 800, false, true, 225, 210, std::nullopt, PanelRect{1070, 70, 1280, 800},
         PanelRect{0, 70, 1070, 800}, PanelRect{1070, 70, 1280, 800}},
        {"channels only: the bar at the right edge", 1280, 800, true, false, 225, 210, PanelRect{0, 70, 225, 800},
         std::nullopt, PanelRect{225, 70, 1280, 800}, PanelRect{994, 70, 1280, 800}},
        {"narrow: no panels whatever is shown", 839, 600, true, true, 225, 210, std::nullopt, std::nullopt,
         PanelRect{0, 70, 839, 600}, PanelRect{553, 70, 839, 600}},
        {"lower than the top bar: no height, not a negative one", 1000, 50, true, false, 225, 210,
         PanelRect{0, 70, 225, 70}, std::nullopt, PanelRect{225, 70, 1000, 70}, PanelRect{714, 70, 1000, 70}},
    };
    for (const Case& c : cases) {
        PanelLayout layout;
        layout.channels_shown = c.channels_shown;
        layout.members_shown = c.members_shown;
        layout.channels_width = c.channels_width;
        layout.members_width = c.members_width;
        const ChatGeometry g = chat_geometry(layout, PanelRect{0, 30, c.width, c.height}, 40);
        // 839 is narrow and 860 is not, so kNarrowWidth lies above 839 and at most 860.
        EXPECT_EQ(g.narrow, c.width < kNarrowWidth) << c.name;
        EXPECT_EQ(text(g.top_bar), text(PanelRect{0, 30, c.width, 70})) << c.name;
        // The content's bottom never goes above its top: with a height of 50 it stays at 70,
        // giving zero height.
        EXPECT_EQ(text(g.content), text(PanelRect{0, 70, c.width, std::max(c.height, 70.0f)})) << c.name;
        EXPECT_EQ(text(g.channels), text(c.channels)) << c.name;
        EXPECT_EQ(text(g.members), text(c.members)) << c.name;
        EXPECT_EQ(text(g.central), text(c.central)) << c.name;
        EXPECT_EQ(text(g.update_bar), text(c.update_bar)) << c.name;
    }
}

// A narrow window drops a drag in progress, a wide one its drawer; neither
// touches the shown flags.
TEST(ChatGeometry, ModeChangeKeepsTheShownFlags) {
    PanelLayout layout;
    layout.channels_shown = false;
    layout.drawer = Drawer::Members;
    layout.edge_drag = EdgeDrag{Drawer::Channels, 2};
    fit_layout_to_mode(layout, true);
    EXPECT_FALSE(layout.edge_drag);
    EXPECT_EQ(layout.drawer, Drawer::Members);
    // The drag is set again so the wide call is seen to keep one, not just to find none.
    layout.edge_drag = EdgeDrag{Drawer::Channels, 2};
    fit_layout_to_mode(layout, false);
    EXPECT_TRUE(layout.edge_drag);
    EXPECT_EQ(layout.drawer, Drawer::None);
    EXPECT_FALSE(layout.channels_shown);
    EXPECT_TRUE(layout.members_shown);
}

}  // namespace quorin
