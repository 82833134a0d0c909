// The window shell without a display: resize borders, the tray icon's
// pictures and tooltip, hiding to the tray and the tray's commands, the
// update-screen window size, the caption bar in the headless harness, and
// keys tapped between two frames.
#include "platform/drag_guard.h"
#include "platform/hit_zone.h"
#include "platform/key_taps.h"
#include "platform/window_icon.h"
#include "platform/window_properties.h"
#include "tray/tray_icon.h"
#include "tray/window_hooks.h"
#include "ui/apply_action.h"
#include "ui/apply_events.h"
#include "ui/caption.h"
#include "ui/client_app.h"

#include "app_fixture.h"
#include "fake_tray_host.h"
#include "gui_harness.h"

#include <gtest/gtest.h>

namespace quorin {
namespace {

using namespace std::chrono_literals;
using test::FakeTrayHost;
using test::RecordingWindow;

// Keys tapped between two frames: the toolkit's event queue lets each frame
// see a key change once, and the loop runs frames while events wait.
TEST(KeyTaps, ATapBetweenFramesIsDownForOneFrame) {
    struct Step {
        ImGuiKey key;
        bool pressed;
    };
    struct Frame {
        std::vector<Step> before;      // delivered before the frame
        std::vector<ImGuiKey> down;    // keys the frame sees down
        bool ctrl = false;
        bool waiting = false;          // a further frame is wanted
    };
    struct Case {
        const char* name;
        std::vector<Frame> frames;
    };
    const Case cases[] = {
        {"F11 tapped", {{{{ImGuiKey_F11, true}, {ImGuiKey_F11, false}}, {ImGuiKey_F11}, false, true}, {{}, {}}}},
        {"Ctrl+Enter tapped together",
         {{{{ImGuiKey_LeftCtrl, true}, {ImGuiKey_Enter, true}, {ImGuiKey_Enter, false}, {ImGuiKey_LeftCtrl, false}},
           {ImGuiKey_Enter, ImGuiKey_LeftCtrl},
           true,
           true},
          {{}, {}}}},
        {"held across the frame", {{{{ImGuiKey_F11, true}}, {ImGuiKey_F11}}, {{{ImGuiKey_F11, false}}, {}}}},
        {"pressed again after the tap",
         {{{{ImGuiKey_F11, true}, {ImGuiKey_F11, false}, {ImGuiKey_F11, true}}, {ImGuiKey_F11}, false, true},
          {{}, {}, false, true},
          {{}, {ImGuiKey_F11}}}},
        {"a release without its press", {{{{ImGuiKey_Enter, false}}, {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::GuiHarness gui;
        ImGui::GetIO().ConfigInputTrickleEventQueue = true;  // as in the window
        for (std::size_t f = 0; f < c.frames.size(); ++f) {
            const Frame& frame = c.frames[f];
            for (const Step& step : frame.before) {
                if (step.pressed)
                    gui.key_down(step.key);
                else
                    gui.key_up(step.key);
            }
            std::vector<ImGuiKey> down;
            bool ctrl = false;
            gui.frame([&] {
                for (ImGuiKey key : {ImGuiKey_F11, ImGuiKey_Enter, ImGuiKey_LeftCtrl})
                    if (ImGui::IsKeyDown(key)) down.push_back(key);
                ctrl = ImGui::GetIO().KeyCtrl;
            });
            EXPECT_EQ(down, frame.down) << "frame " << f;
            EXPECT_EQ(ctrl, frame.ctrl) << "frame " << f;
            EXPECT_EQ(input_events_waiting(*gui.context()), frame.waiting) << "frame " << f;
        }
    }
}

// A press that went to a move or resize, as the window layer feeds it to the
// toolkit: the backend's view of the button and pointer, then the guard.
TEST(DragGuard, APressThatMovesOrResizesNeverClicksTheWidgetUnderIt) {
    test::GuiHarness gui;
    int clicks = 0;
    const ImVec2 on_button(60, 40);
    auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(200, 100));
        ImGui::Begin("under the border", nullptr, ImGuiWindowFlags_NoTitleBar);
        ImGui::SetCursorScreenPos(ImVec2(20, 20));
        if (ImGui::Button("minimise", ImVec2(80, 40))) ++clicks;
        ImGui::End();
    };
    DragGuard guard;
    // One frame: the button as the backend reports it (down when pressed
    // since the last frame or still held), then the guard.
    auto frame = [&](bool backend_down, bool held) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = on_button;
        io.MouseDown[0] = backend_down;
        guard.before_frame(io, held);
        gui.frame(draw);
    };
    struct Case {
        const char* press;
        bool seen_before;   // the toolkit saw the press first (the caption's drag area)
        int frames_held;    // frames drawn while the window manager had the pointer
    };
    const Case cases[] = {
        {"on a border, released between two frames", false, 0},
        {"on a border, held for a drag", false, 3},
        {"on the drag area, then a move", true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.press);
        clicks = 0;
        frame(false, false);
        if (c.seen_before) frame(true, true);
        guard.begin();
        for (int i = 0; i < c.frames_held; ++i) {
            frame(true, true);
            EXPECT_FALSE(ImGui::IsMouseDown(ImGuiMouseButton_Left));
            EXPECT_FALSE(ImGui::IsMousePosValid());
        }
        // The release: the backend still shows a press it saw within the frame.
        frame(c.frames_held == 0, false);
        EXPECT_FALSE(guard.guarding());
        frame(false, false);
        EXPECT_EQ(clicks, 0);
        EXPECT_TRUE(ImGui::IsMousePosValid());
    }
    // Unguarded, the same press and release is a click.
    frame(true, true);
    frame(false, false);
    EXPECT_EQ(clicks, 1);
}

TEST(HitZone, BordersOfTheChatWindowOnly) {
    struct Case {
        int x, y;
        bool chat, maximised;
        HitZone zone;
    };
    // 800 x 600 client area, border 5.
    const Case cases[] = {
        {0, 0, true, false, HitZone::TopLeft},       {4, 4, true, false, HitZone::TopLeft},
        {5, 4, true, false, HitZone::Top},           {795, 0, true, false, HitZone::TopRight},
        {794, 0, true, false, HitZone::Top},         {799, 300, true, false, HitZone::Right},
        {799, 599, true, false, HitZone::BottomRight}, {400, 595, true, false, HitZone::Bottom},
        {400, 594, true, false, HitZone::Client},    {0, 595, true, false, HitZone::BottomLeft},
        {0, 300, true, false, HitZone::Left},        {5, 300, true, false, HitZone::Client},
        {0, 0, true, true, HitZone::Client},         {0, 0, false, false, HitZone::Client},
        {-1, 10, true, false, HitZone::Client},      {800, 10, true, false, HitZone::Client},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hit_zone(c.x, c.y, 800, 600, 5, c.chat, c.maximised), c.zone) << c.x << "," << c.y;
}

TEST(HitZone, BorderAndCloseBoxFollowTheScale) {
    EXPECT_EQ(caption_close_size(44, 30, 1.0f), (30u << 16) | 44u);
    EXPECT_EQ(caption_close_size(44, 30, 1.5f), (45u << 16) | 66u);
    EXPECT_EQ(caption_close_size(44, 30, -1.0f), 0u);
    EXPECT_EQ(resize_border(30), 5);   // 100 %
    EXPECT_EQ(resize_border(45), 7);   // 150 %
    EXPECT_EQ(resize_border(12), 3);   // never under 3
    EXPECT_EQ(resize_border(0), 3);
}

TEST(TrayIcon, PicturesAreTheCroppedIconUnpremultipliedArgb) {
    const int sizes[] = {8, 20, 64, 100};
    auto pictures = tray_pixmaps(embedded_window_icon(), sizes);
    ASSERT_EQ(pictures.size(), 4u);
    EXPECT_EQ(pictures[0].size, 16);  // taken into 16..64
    EXPECT_EQ(pictures[1].size, 20);
    EXPECT_EQ(pictures[3].size, 64);
    for (const auto& p : pictures) EXPECT_EQ(p.argb.size(), static_cast<size_t>(p.size) * p.size * 4);
    // A half-transparent red picture keeps its colour (no premultiplying)
    // and comes out in A, R, G, B order.
    auto icon = decode_window_icon(embedded_window_icon());
    ASSERT_TRUE(icon);
    const WindowIcon& source = icon.value();
    const auto& big = pictures[3].argb;
    // The centre pixel of the picture is the centre of the crop.
    const std::size_t c = (32u * 64 + 32) * 4;
    const std::size_t s = (static_cast<std::size_t>(source.height / 2) * source.width + source.width / 2) * 4;
    EXPECT_NEAR(big[c + 1], source.rgba[s], 40);
    EXPECT_NEAR(big[c], source.rgba[s + 3], 40);
    EXPECT_TRUE(tray_pixmaps(std::span<const unsigned char>(), sizes).empty());
}

TEST(TrayIcon, TooltipTextsAndCuts) {
    EXPECT_EQ(tray_tooltip_text(std::nullopt), "Кворин · Окно входа");
    EXPECT_EQ(tray_tooltip_text(std::string("Лиса")), "Кворин · В сети · Лиса");
    struct Case {
        std::string text;
        std::size_t units;
        std::string cut;
    };
    const std::string fox = "\xF0\x9F\xA6\x8A";  // two UTF-16 units
    const Case cases[] = {
        {"abc", 3, "abc"},          {"abcd", 3, "abc"},       {"ЖЖЖ", 2, "ЖЖ"},
        {"a" + fox, 2, "a"},        {"a" + fox, 3, "a" + fox}, {"ab\xD0", 127, "ab"},  // broken tail dropped
    };
    for (const Case& c : cases) EXPECT_EQ(cut_to_utf16_units(c.text, c.units), c.cut) << c.text;
    std::string long_name(200, 'x');
    EXPECT_EQ(cut_to_utf16_units(tray_tooltip_text(long_name), kTooltipUnits).size(),
              std::string("Кворин · В сети · ").size() + (127 - 18));
}

class InstanceStub final : public InstancePort {
public:
    bool woken = false;
    const std::string& name() const override { return name_; }
    bool consume_wake() override { return std::exchange(woken, false); }
    void set_wake_callback(std::function<void()>) override {}

private:
    std::string name_ = "Quorin.Client." + std::string(64, 'a');
};

class Shell : public ::testing::Test {
protected:
    void SetUp() override {
        tray_.window = &window_;
        tray_.host = host_;
        tray_.instance = &instance_;
        tray_.tooltip_repeat_at = now_;
    }
    void refresh(std::optional<std::string> name = std::nullopt) { refresh_tray(tray_, window_, name, now_); }

    RecordingWindow window_;
    std::shared_ptr<FakeTrayHost> host_ = std::make_shared<FakeTrayHost>();
    InstanceStub instance_;
    TrayState tray_;
    Clock::time_point now_ = Clock::time_point{} + 1h;
};

TEST_F(Shell, TooltipIsSentOnChangeAndAtMostEveryEightSeconds) {
    refresh();
    EXPECT_EQ(host_->adds, 1);  // the first update adds the icon
    EXPECT_TRUE(window_.has_property(kTrayReadyProperty));
    EXPECT_EQ(host_->tooltip, "Кворин · Окно входа");
    EXPECT_EQ(host_->picture_count, tray_icon_sizes().size());
    for (int i = 0; i < 100; ++i) refresh();
    EXPECT_EQ(host_->tooltip_sends, 1);
    refresh(std::string("Лиса"));  // signing in shows at once
    EXPECT_EQ(host_->tooltip, "Кворин · В сети · Лиса");
    EXPECT_TRUE(window_.has_property("Quorin.SignedIn"));
    now_ += 7999ms;
    refresh(std::string("Лиса"));
    EXPECT_EQ(host_->tooltip_sends, 2);
    now_ += 1ms;
    refresh(std::string("Лиса"));
    EXPECT_EQ(host_->tooltip_sends, 3);
    refresh();
    EXPECT_FALSE(window_.has_property("Quorin.SignedIn"));
    EXPECT_EQ(host_->adds, 1);
}

// The very first frame leaves the icon to the next one, unless the window
// starts in the tray and is hidden at once.
TEST_F(Shell, TheIconWaitsForTheNextFrameUnlessTheWindowStartsInTheTray) {
    refresh_tray(tray_, window_, std::nullopt, now_, false);
    EXPECT_EQ(host_->adds, 0);
    EXPECT_FALSE(window_.has_property(kTrayReadyProperty));
    refresh();
    EXPECT_EQ(host_->adds, 1);
    EXPECT_EQ(host_->tooltip, "Кворин · Окно входа");

    TrayState started_hidden;
    started_hidden.window = &window_;
    started_hidden.host = host_;
    started_hidden.instance = &instance_;
    started_hidden.start_hidden = true;
    window_.remove_property(kTrayReadyProperty);
    refresh_tray(started_hidden, window_, std::nullopt, now_, false);
    EXPECT_FALSE(window_.visible);
    EXPECT_EQ(host_->adds, 2);
    EXPECT_TRUE(window_.has_property(kTrayReadyProperty));
}

TEST_F(Shell, NoNotificationAreaNoIconAndCloseMinimises) {
    host_->present = false;
    refresh();
    EXPECT_FALSE(window_.has_property(kTrayReadyProperty));
    window_.set_property(kTrayCloseProperty);
    window_.closing = true;
    EXPECT_TRUE(tray_before_frame(tray_, window_));
    EXPECT_FALSE(window_.closing);
    EXPECT_TRUE(window_.visible);
    EXPECT_TRUE(window_.minimised);
    EXPECT_FALSE(window_.has_property(kHiddenToTrayProperty));
    // A failed tooltip change drops the icon; the next change adds it again.
    host_->present = true;
    now_ += 9s;
    refresh();
    EXPECT_TRUE(window_.has_property(kTrayReadyProperty));
    host_->shown = false;
    refresh(std::string("x"));
    EXPECT_FALSE(window_.has_property(kTrayReadyProperty));
}

TEST_F(Shell, CloseHidesWhileTrayCloseAndQuitsOtherwise) {
    refresh();
    window_.set_property(kTrayCloseProperty);
    window_.closing = true;
    tray_before_frame(tray_, window_);
    EXPECT_FALSE(window_.visible);
    EXPECT_FALSE(window_.closing);
    EXPECT_TRUE(window_.has_property(kHiddenToTrayProperty));
    // Something maps the hidden window: the next frame hides it again.
    window_.visible = true;
    tray_before_frame(tray_, window_);
    EXPECT_FALSE(window_.visible);
    EXPECT_EQ(host_->offers_open, true);
    // Signed out: the close goes ahead, marked as a quit.
    show_from_tray(tray_, window_);
    window_.remove_property(kTrayCloseProperty);
    window_.closing = true;
    tray_before_frame(tray_, window_);
    EXPECT_TRUE(window_.closing);
    EXPECT_TRUE(window_.has_property(kQuitProperty));
}

TEST_F(Shell, TrayCommandsAndActivate) {
    refresh();
    window_.set_property(kTrayCloseProperty);
    host_->queued = {tray_event::MenuCommand{kTrayHide}};
    tray_before_frame(tray_, window_);
    EXPECT_FALSE(window_.visible);
    EXPECT_EQ(host_->offers_open, true);
    host_->queued = {tray_event::Activate{}};
    tray_before_frame(tray_, window_);
    EXPECT_TRUE(window_.visible);
    EXPECT_EQ(window_.focuses, 1);
    EXPECT_FALSE(window_.has_property(kHiddenToTrayProperty));
    EXPECT_EQ(host_->offers_open, false);
    // Quit from a hidden window: shown without focus, then closed although
    // "Quorin.TrayClose" is set.
    hide_to_tray(tray_, window_);
    host_->queued = {tray_event::MenuCommand{kTrayQuit}};
    tray_before_frame(tray_, window_);
    EXPECT_TRUE(window_.closed);
    EXPECT_TRUE(window_.visible);
    EXPECT_EQ(window_.focuses, 1);
    EXPECT_TRUE(window_.has_property(kQuitProperty));
    EXPECT_FALSE(window_.has_property(kHiddenToTrayProperty));
}

TEST_F(Shell, ANotificationAreaThatGoesAndComesBack) {
    refresh();
    window_.set_property(kTrayCloseProperty);
    hide_to_tray(tray_, window_);
    ASSERT_FALSE(window_.visible);
    // Gone while hidden: the window must stay reachable.
    host_->present = false;
    host_->shown = false;
    host_->queued = {tray_event::HostLost{}};
    tray_before_frame(tray_, window_);
    EXPECT_TRUE(window_.visible);
    EXPECT_TRUE(window_.minimised);
    EXPECT_FALSE(window_.has_property(kTrayReadyProperty));
    EXPECT_FALSE(window_.has_property(kHiddenToTrayProperty));
    // Back: the icon is added again with the first tooltip.
    host_->present = true;
    host_->queued = {tray_event::HostRestarted{}};
    tray_before_frame(tray_, window_);
    EXPECT_TRUE(host_->shown);
    EXPECT_EQ(host_->tooltip, kTrayFirstTooltip);
    EXPECT_TRUE(window_.has_property(kTrayReadyProperty));
    // The same frame's refresh gives it the current tooltip, though the
    // last one was sent a moment ago.
    refresh();
    EXPECT_EQ(host_->tooltip, "Кворин · Окно входа");
}

// The notification area answers only after the window's first refresh (its
// bus is read on a thread of its own): the icon and the tooltip follow in the
// frame its arrival wakes, not after the tooltip's repeat time.
TEST_F(Shell, ANotificationAreaThatAnswersLateGetsTheTooltipAtOnce) {
    host_->present = false;
    refresh();
    EXPECT_FALSE(host_->shown);
    host_->present = true;
    host_->queued = {tray_event::HostRestarted{}};
    now_ += 1ms;
    tray_before_frame(tray_, window_);
    refresh();
    EXPECT_TRUE(window_.has_property(kTrayReadyProperty));
    EXPECT_EQ(host_->tooltip, "Кворин · Окно входа");
}

TEST_F(Shell, StartFlagsAndTheWakeOfASecondStart) {
    tray_.start_hidden = true;
    refresh();
    EXPECT_FALSE(window_.visible);
    EXPECT_FALSE(tray_.start_hidden);
    EXPECT_TRUE(window_.has_property(kHiddenToTrayProperty));
    instance_.woken = true;
    refresh();
    EXPECT_TRUE(window_.visible);
    EXPECT_EQ(window_.shows, 1);
    refresh();
    EXPECT_EQ(window_.shows, 1);  // one wake, one show
    tray_.bring_to_front = true;
    window_.visible = false;
    refresh();
    EXPECT_TRUE(tray_.bring_to_front);  // waits until visible
    window_.visible = true;
    refresh();
    refresh();
    EXPECT_FALSE(tray_.bring_to_front);
    EXPECT_EQ(window_.focuses, 2);
}

TEST_F(Shell, DestroyRemovesTheIconAndProperties) {
    refresh(std::string("a"));
    window_.set_property(kTrayCloseProperty);
    set_caption_metrics(tray_, window_, 44, 30, 1.0f, true);
    EXPECT_EQ(window_.property_value("Quorin.CaptionCloseSize"), (30u << 16) | 44u);
    EXPECT_TRUE(window_.has_property("Quorin.ChatCaption"));
    set_caption_metrics(tray_, window_, 44, 30, 1.0f, false);
    EXPECT_FALSE(window_.has_property("Quorin.ChatCaption"));
    window_.set_property(instance_.name());
    close_window_hooks(tray_, window_);
    EXPECT_EQ(host_->removes, 1);
    for (const char* name : {"Quorin.TrayReady", "Quorin.SignedIn", "Quorin.TrayClose", "Quorin.CaptionCloseSize"})
        EXPECT_FALSE(window_.has_property(name)) << name;
    EXPECT_FALSE(window_.has_property(instance_.name()));
}

TEST(WindowModes, UpdateScreenShrinksAroundTheOldWindowAndRestores) {
    struct Case {
        bool maximised;
        bool monitor_known;
        WindowPosition placed;
        float scale = 1.0f;
    };
    const Case cases[] = {
        {false, true, {100 + 500 - 443, 50 + 300 - 255}},
        {true, true, {100 + 500 - 443, 50 + 300 - 255}},
        {false, false, {}},
        // At 150 % the 886 x 510 points are 1329 x 765 pixels around the same centre.
        {false, true, {100 + 500 - 664.5f, 50 + 300 - 382.5f}, 1.5f},
    };
    for (const Case& c : cases) {
        RecordingWindow window;
        window.scale = c.scale;
        window.outer = IntRect{100, 50, 1000, 600};
        window.inner = {1000, 600};
        window.maximised = c.maximised;
        if (c.monitor_known) window.monitor = WindowSize{1280, 800};
        UpdateScreen screen;
        screen.phase = update_phase::Downloading{};
        fit_window_to_update_screen(screen, window, true);
        ASSERT_TRUE(screen.saved_window_geometry);
        EXPECT_EQ(window.inner, (WindowSize{886, 510}));
        EXPECT_FALSE(window.maximised);
        EXPECT_FALSE(window.resizable);
        EXPECT_EQ(window.min_size, (WindowSize{480, 320}));
        if (c.monitor_known)
            EXPECT_EQ(window.position, c.placed);
        else
            EXPECT_FALSE(window.position);
        // Saved once; F11 meanwhile does not change what comes back.
        window.maximised = true;
        fit_window_to_update_screen(screen, window, true);
        window.position.reset();
        screen.phase = update_phase::Idle{};
        fit_window_to_update_screen(screen, window, true);
        EXPECT_FALSE(screen.saved_window_geometry);
        EXPECT_TRUE(window.resizable);
        EXPECT_EQ(window.min_size, (WindowSize{360, 320}));
        EXPECT_EQ(window.maximised, c.maximised);
        if (!c.maximised) {
            EXPECT_EQ(window.inner, (WindowSize{1000, 600}));
            EXPECT_EQ(window.position, (WindowPosition{100, 50}));
        }
    }
    // Signed out meanwhile: the saved geometry is dropped without a restore.
    RecordingWindow window;
    UpdateScreen screen;
    screen.saved_window_geometry = SavedWindowGeometry{1000.0f, 600.0f, 1.0f, 2.0f, false};
    fit_window_to_update_screen(screen, window, false);
    EXPECT_FALSE(screen.saved_window_geometry);
    EXPECT_FALSE(window.position);
    EXPECT_EQ(window.inner, (WindowSize{886, 510}));
}

// The applier gets the old window's rectangle in points, and scales it back
// for the same desktop.
TEST(WindowModes, ApplierGetsTheOldWindowInPoints) {
    for (float scale : {1.0f, 1.5f}) {
        ClientApp app;
        app.update.update_screen.phase = update_phase::ReadyToInstall{"/tmp/release"};
        app.update.update_screen.drawn_once = true;
        std::optional<ApplierRect> sent;
        CorePorts ports;
        ports.start_applier = [&](const std::filesystem::path&, bool, const std::optional<ApplierRect>& rect) {
            sent = rect;
            return Result<std::uint32_t>(std::uint32_t{9});
        };
        RecordingWindow window;
        window.scale = scale;
        window.outer = IntRect{static_cast<int>(150 * scale), static_cast<int>(60 * scale),
                               static_cast<int>(886 * scale), static_cast<int>(510 * scale)};
        advance_install_phase(app, ports, window, Clock::time_point{} + std::chrono::hours(1));
        ASSERT_TRUE(sent) << scale;
        EXPECT_FLOAT_EQ(sent->left, 150) << scale;
        EXPECT_FLOAT_EQ(sent->top, 60) << scale;
        EXPECT_FLOAT_EQ(sent->width, 886) << scale;
        EXPECT_FLOAT_EQ(sent->height, 510) << scale;
    }
}

class Caption : public ::testing::Test {
protected:
    void SetUp() override {
        app_.tray.window = &window_;
        app_.tray.host = host_;
        window_.set_property(kTrayReadyProperty);
        host_->shown = true;
    }
    // The caption as the frame runs it: metrics, the bar, its input applied.
    void caption(bool chat) {
        set_main_caption_metrics(app_.tray, window_, chat);
        CorePorts ports;
        ports.window = &window_;
        apply_actions(app_, ports, draw_caption(app_, window_, chat));
    }
    void draw(bool chat) { gui_.frame([&] { caption(chat); }); }
    static ImGuiID button(CaptionGlyph glyph, const char* tooltip) {
        return test::GuiHarness::id({"##caption", static_cast<int>(glyph), tooltip});
    }
    static ImGuiID close(const char* tooltip) { return button(CaptionGlyph::Close, tooltip); }

    test::GuiHarness gui_{ImVec2(1000, 600)};
    ClientApp app_;
    RecordingWindow window_;
    std::shared_ptr<FakeTrayHost> host_ = std::make_shared<FakeTrayHost>();
};

TEST_F(Caption, ButtonsSitAtTheRightEdge) {
    draw(true);
    struct Case {
        CaptionGlyph glyph;
        const char* tooltip;
        float left;
    };
    for (const Case& c : {Case{CaptionGlyph::Minimise, "Свернуть", 1000 - 132},
                          Case{CaptionGlyph::Maximise, "Развернуть", 1000 - 88},
                          Case{CaptionGlyph::Close, kCloseProgramText, 956}}) {
        const auto* item = gui_.item(button(c.glyph, c.tooltip));
        ASSERT_TRUE(item) << c.tooltip;
        EXPECT_EQ(item->rect, (test::Box{c.left, 0, c.left + 44, 30})) << c.tooltip;
    }
    EXPECT_EQ(window_.property_value("Quorin.CaptionCloseSize"), (30u << 16) | 44u);
    EXPECT_TRUE(window_.has_property("Quorin.ChatCaption"));
    EXPECT_EQ(gui_.item(test::GuiHarness::id({"##caption", "drag"}))->rect, (test::Box{0, 0, 1000 - 132, 30}));
    // Maximised: the middle button restores.
    window_.maximised = true;
    draw(true);
    EXPECT_TRUE(gui_.item(button(CaptionGlyph::Restore, "Восстановить размер")));
    // The sign-in caption has only the close button.
    draw(false);
    EXPECT_FALSE(gui_.item(button(CaptionGlyph::Minimise, "Свернуть")));
    EXPECT_FALSE(window_.has_property("Quorin.ChatCaption"));
    EXPECT_EQ(gui_.item(test::GuiHarness::id({"##caption", "drag"}))->rect, (test::Box{0, 0, 956, 30}));
}

TEST_F(Caption, CloseHidesWhileSignedInOrUpdatingElseQuits) {
    app_.link.account_id = 3;
    window_.set_property(kTrayCloseProperty);
    draw(true);
    gui_.click(close(kCloseToTrayText), [&] { caption(true); });
    EXPECT_FALSE(window_.visible);
    EXPECT_FALSE(window_.closed);
    // Signed out, an update downloading: still hides.
    window_.visible = true;
    app_.link.account_id.reset();
    app_.update.update_screen.phase = update_phase::Downloading{};
    draw(false);
    gui_.click(close(kCloseToTrayText), [&] { caption(false); });
    EXPECT_FALSE(window_.visible);
    // Nothing under way: the program closes.
    window_.visible = true;
    window_.remove_property(kTrayCloseProperty);
    app_.update.update_screen.phase = update_phase::Idle{};
    draw(false);
    gui_.click(close(kCloseProgramText), [&] { caption(false); });
    EXPECT_TRUE(window_.closed);
}

// The close tooltip says what a close does: without a tray icon, a close
// that would hide to the tray minimises the window.
TEST_F(Caption, CloseTooltipFollowsWhatTheCloseDoes) {
    struct Case {
        const char* situation;
        bool signed_in;
        bool downloading;
        bool tray_icon;
        const char* tooltip;
    };
    const Case cases[] = {
        {"signed in, tray icon", true, false, true, "Скрыть в трей"},
        {"signed in, no tray icon", true, false, false, "Свернуть"},
        {"downloading, tray icon", false, true, true, "Скрыть в трей"},
        {"downloading, no tray icon", false, true, false, "Свернуть"},
        {"nothing under way, tray icon", false, false, true, "Закрыть программу"},
        {"nothing under way, no tray icon", false, false, false, "Закрыть программу"},
    };
    gui_.set_text_log(true);
    for (const Case& c : cases) {
        for (bool chat : {true, false}) {
            SCOPED_TRACE(std::string(c.situation) + (chat ? ", chat caption" : ", sign-in caption"));
            if (c.signed_in)
                app_.link.account_id = 3;
            else
                app_.link.account_id.reset();
            app_.update.update_screen.phase =
                c.downloading ? UpdatePhase{update_phase::Downloading{}} : UpdatePhase{update_phase::Idle{}};
            if (c.tray_icon)
                window_.set_property(kTrayReadyProperty);
            else
                window_.remove_property(kTrayReadyProperty);
            // Hovered, the close button shows its tooltip.
            gui_.mouse_move(ImVec2(1000 - 22, 15));
            draw(chat);
            draw(chat);
            EXPECT_TRUE(gui_.drew_text(c.tooltip)) << gui_.text();
            for (const char* other : {"Скрыть в трей", "Закрыть программу"})
                if (std::string_view(other) != c.tooltip) {
                    EXPECT_FALSE(gui_.drew_text(other)) << other;
                }
        }
    }
    // Without a tray icon the close that says "Свернуть" minimises, and the
    // chat caption's minimise button, of the same tooltip, still works too.
    app_.link.account_id = 3;
    app_.update.update_screen.phase = update_phase::Idle{};
    window_.remove_property(kTrayReadyProperty);
    host_->present = false;
    window_.set_property(kTrayCloseProperty);
    auto chat = [&] { caption(true); };
    draw(true);
    gui_.click(close(kMinimiseText), chat);
    EXPECT_TRUE(window_.minimised);
    EXPECT_TRUE(window_.visible);
    EXPECT_FALSE(window_.closed);
    window_.minimised = false;
    draw(true);
    gui_.click(button(CaptionGlyph::Minimise, kMinimiseText), chat);
    EXPECT_TRUE(window_.minimised);
}

TEST_F(Caption, MinimiseMaximiseDoubleClickAndDrag) {
    auto chat = [&] { caption(true); };
    draw(true);
    gui_.click(button(CaptionGlyph::Maximise, "Развернуть"), chat);
    EXPECT_TRUE(window_.maximised);
    draw(true);
    gui_.click(button(CaptionGlyph::Restore, "Восстановить размер"), chat);
    EXPECT_FALSE(window_.maximised);
    gui_.click(button(CaptionGlyph::Minimise, "Свернуть"), chat);
    EXPECT_TRUE(window_.minimised);
    window_.minimised = false;
    // Double click on the drag area toggles maximised in the chat caption only.
    const ImVec2 title(300, 15);
    for (int i = 0; i < 2; ++i) gui_.click_at(title, chat);
    EXPECT_TRUE(window_.maximised);
    auto sign_in = [&] { caption(false); };
    for (int i = 0; i < 2; ++i) gui_.click_at(title, sign_in);
    EXPECT_TRUE(window_.maximised);
    EXPECT_TRUE(window_.drags.empty());
    // A press and a move on the drag area hands the move to the window manager.
    gui_.mouse_move(title);
    gui_.frame(chat);
    gui_.mouse_down();
    gui_.frame(chat);
    gui_.mouse_move(ImVec2(340, 40));
    gui_.frame(chat);
    gui_.mouse_up();
    gui_.frame(chat);
    ASSERT_FALSE(window_.drags.empty());
    EXPECT_EQ(window_.drags.front(), HitZone::Move);
}

}  // namespace
}  // namespace quorin
