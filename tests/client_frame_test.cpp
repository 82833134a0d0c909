// Frame logic of the main window with a headless GUI context (no GL).
#include "design/theme.h"
#include "ui/apply_events.h"
#include "ui/client_app.h"
#include "ui/client_state.h"
#include "ui/message_list.h"
#include "ui/search_window.h"

#include "app_fixture.h"
#include "session_double.h"
#include "fake_tray_host.h"
#include "gui_harness.h"

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>

namespace quorin {
namespace {

using test::RecordingWindow;

class Frames : public ::testing::Test {
protected:
    void SetUp() override { start_app(); }
    // A new window on the same settings folder, as a restart would make it.
    void start_app() {
        app_ = ClientApp{};
        gui_.reset();
        gui_ = std::make_unique<test::GuiHarness>();
        window_ = RecordingWindow{};
        ports_.now = [this] { return now_; };
        ports_.repaint = Repainter();
        CreationContext context{gui_->context(), &window_, ports_.repaint};
        app_ = new_client_app(context, test::test_app_start(dir_.path(), {"--skip-update-once"}, {}), ports_);
        widgets_ = new_window_widgets(now_);
    }
    void frame(ImVec2 size = ImVec2(886, 510), bool mouse_down = false) {
        gui_->set_display_size(size);
        if (mouse_down)
            gui_->mouse_down();
        else
            gui_->mouse_up();
        gui_->frame(draw_);
    }
    void sign_in() {
        app_.link.account_id = 1;
        app_.window.chat_window_applied = true;
    }
    // Signed in over a session whose far ends the test holds, the channel
    // list received.
    void sign_in_connected(test::SessionFarEnds& far) {
        sign_in();
        app_.link.session.emplace(test::make_session_double(far));
        app_.link.connected = true;
        app_.channels_received = true;
    }
    std::optional<test::Box> window_rect(const char* name) const { return gui_->window_rect(name); }

    test::TempDir dir_;
    std::unique_ptr<test::GuiHarness> gui_;
    test::StartRecorder recorder_;
    RecordingWindow window_;
    CorePorts ports_ = test::test_core_ports(dir_.path(), recorder_, &window_);
    ClientApp app_;
    WindowWidgets widgets_;
    Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
    std::function<void()> draw_ = [this] {
        update_frame(app_, widgets_, ports_, window_);
        now_ += std::chrono::milliseconds(16);
    };
};

TEST_F(Frames, PaintedAppearsOnTheFirstVisibleFrameAfterTheFirst) {
    frame();
    EXPECT_FALSE(window_.has_property("Quorin.Painted"));
    window_.visible = false;
    frame();
    EXPECT_FALSE(window_.has_property("Quorin.Painted"));
    window_.visible = true;
    frame();
    EXPECT_TRUE(window_.has_property("Quorin.Painted"));
    EXPECT_TRUE(app_.window.painted);
}

// The update check of the start loads the transfer library and its own: it
// starts once the first frame has been shown, shown or hidden, and only once.
TEST_F(Frames, TheStartsUpdateCheckBeginsOnceTheFirstFrameWasShown) {
    for (const bool visible : {true, false}) {
        SCOPED_TRACE(visible ? "visible" : "hidden");
        recorder_.checks_started = 0;
        start_app();
        window_.visible = visible;
        EXPECT_TRUE(app_.update.check_running);
        EXPECT_EQ(recorder_.checks_started, 0);
        frame();
        EXPECT_EQ(recorder_.checks_started, 0);
        EXPECT_TRUE(app_.update.check_running);
        frame();
        EXPECT_EQ(recorder_.checks_started, 1);
        EXPECT_EQ(window_.has_property("Quorin.Painted"), visible);
        frame();
        EXPECT_EQ(recorder_.checks_started, 1);
        EXPECT_TRUE(app_.update.check_running);
    }
}

TEST_F(Frames, NoHandleNoPaintedAndNoTrayClose) {
    window_.handle = false;
    app_.tray = TrayState{};  // the window was not known at start-up either
    app_.link.account_id = 5;
    frame();
    frame();
    EXPECT_TRUE(window_.properties.empty() ||
                !window_.has_property("Quorin.Painted"));
    EXPECT_FALSE(window_.has_property("Quorin.TrayClose"));
}

TEST_F(Frames, TrayCloseFollowsTheSignInAndCancelsACloseWhileSet) {
    app_.link.account_id = 7;
    app_.tray.host = std::make_shared<test::FakeTrayHost>();
    frame();
    EXPECT_TRUE(window_.has_property("Quorin.TrayClose"));
    window_.closing = true;
    frame();
    EXPECT_FALSE(window_.closing);  // close cancelled
    EXPECT_FALSE(window_.visible);  // hidden instead
    EXPECT_TRUE(window_.has_property("Quorin.HiddenToTray"));
    app_.link.account_id.reset();
    frame();  // hidden frames still keep the property in step
    EXPECT_FALSE(window_.has_property("Quorin.TrayClose"));
    window_.visible = true;
    window_.closing = true;
    frame();
    EXPECT_TRUE(window_.closing);  // signed out: the close goes ahead
}

TEST_F(Frames, CloseWithoutATrayIconMinimisesInstead) {
    app_.link.account_id = 7;
    frame();
    window_.closing = true;
    frame();
    EXPECT_FALSE(window_.closing);
    EXPECT_TRUE(window_.visible);
    EXPECT_TRUE(window_.minimised);
    EXPECT_FALSE(window_.has_property("Quorin.HiddenToTray"));
    // "Quorin.Quit" lets the close through.
    window_.minimised = false;
    window_.set_property("Quorin.Quit");
    window_.closing = true;
    frame();
    EXPECT_TRUE(window_.closing);
}

// "--start-in-tray" hides the window on the first frame that sees it
// visible: to the tray while an icon exists, else minimised so it stays
// reachable. "--updated-client" and "--show-after-install" raise it once.
TEST_F(Frames, StartFlagsActOnceOnTheFirstVisibleFrame) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool tray_ready;
        bool visible, minimised, hidden_to_tray;
        int shows;
    } cases[] = {
        {"plain start", {}, false, true, false, false, 0},
        {"in the tray, no icon: minimised", {"--start-in-tray"}, false, true, true, false, 0},
        {"in the tray, icon ready: hidden", {"--start-in-tray"}, true, false, false, true, 0},
        {"updated client: raised", {"--updated-client"}, false, true, false, false, 1},
        {"after install: raised", {"--show-after-install"}, false, true, false, false, 1},
        {"updated into the tray: minimised, not raised", {"--updated-client", "--start-in-tray"}, false, true, true,
         false, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--skip-update-once");
        window_ = RecordingWindow{};
        window_.visible = false;  // not mapped yet
        test::StartRecorder recorder;
        test::TempDir dir;
        ports_ = test::test_core_ports(dir.path(), recorder, &window_);
        ports_.now = [this] { return now_; };
        CreationContext context{gui_->context(), &window_, ports_.repaint};
        app_ = new_client_app(context, test::test_app_start(dir.path(), args, {}), ports_);
        // A notification area that takes the icon.
        if (c.tray_ready) app_.tray.host = std::make_shared<test::FakeTrayHost>();

        frame();
        EXPECT_EQ(window_.shows, 0) << c.name << ": nothing before the window is visible";
        EXPECT_FALSE(window_.minimised) << c.name;
        window_.visible = true;
        frame();
        EXPECT_EQ(window_.visible, c.visible) << c.name;
        EXPECT_EQ(window_.minimised, c.minimised) << c.name;
        EXPECT_EQ(window_.has_property("Quorin.HiddenToTray"), c.hidden_to_tray) << c.name;
        EXPECT_EQ(window_.shows, c.shows) << c.name;
        EXPECT_FALSE(app_.tray.start_hidden) << c.name;
        EXPECT_FALSE(app_.tray.bring_to_front) << c.name;

        // Once: the user brings the window back (as the tray's Activate
        // does) and it stays.
        window_.remove_property("Quorin.HiddenToTray");
        window_.visible = true;
        window_.minimised = false;
        frame();
        frame();
        EXPECT_TRUE(window_.visible) << c.name;
        EXPECT_FALSE(window_.minimised) << c.name;
        EXPECT_EQ(window_.shows, c.shows) << c.name;
    }
}

TEST_F(Frames, StartFlagsWaitForTheWindowHandle) {
    app_.tray = TrayState{};
    app_.tray.start_hidden = true;
    window_.handle = false;
    frame();
    EXPECT_FALSE(window_.minimised);
    EXPECT_EQ(window_.shows, 0);
    EXPECT_TRUE(app_.tray.start_hidden);
    window_.handle = true;
    frame();  // the hooks attach, then the flags act
    EXPECT_TRUE(window_.minimised);
    EXPECT_FALSE(app_.tray.start_hidden);
}

TEST_F(Frames, UpdateWorkKeepsTheTrayCloseWhileSignedOut) {
    const UpdatePhase phases[] = {update_phase::Downloading{}, update_phase::Verifying{},
                                  update_phase::ReadyToInstall{"/tmp/r"}, update_phase::HandingOver{now_, 9}};
    for (const UpdatePhase& phase : phases) {
        app_.update.update_screen.phase = phase;
        frame();
        EXPECT_TRUE(window_.has_property("Quorin.TrayClose")) << phase.index();
    }
    app_.update.update_screen.phase = update_phase::Failed{"x"};
    frame();
    EXPECT_FALSE(window_.has_property("Quorin.TrayClose"));
}

TEST_F(Frames, UpdateScreenReplacesTheChatAndF11StillWorks) {
    app_.link.account_id = 1;
    app_.window.chat_window_applied = true;
    app_.panel_layout.members_shown = false;
    app_.update.update_screen.phase = update_phase::Downloading{};
    frame(ImVec2(1200, 800));
    // No chat layout was drawn, so the layout was not written.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "panel-layout.json"));
    gui_->press(ImGuiKey_F11, draw_);
    EXPECT_TRUE(window_.maximised);
    gui_->press(ImGuiKey_F11, draw_);
    EXPECT_FALSE(window_.maximised);
}

// The state machine starts the applier only once the screen waiting to
// install was shown: a frame that draws it says so, a hidden frame or a
// screen of another phase does not.
TEST_F(Frames, OnlyADrawnScreenWaitingToInstallCountsAsShown) {
    const struct {
        const char* name;
        UpdatePhase phase;
        bool visible;
        bool drawn;
    } cases[] = {{"waiting to install", update_phase::ReadyToInstall{"/tmp/r"}, true, true},
                 {"waiting to install, hidden", update_phase::ReadyToInstall{"/tmp/r"}, false, false},
                 {"verifying", update_phase::Verifying{}, true, false},
                 {"downloading", update_phase::Downloading{}, true, false}};
    for (const auto& c : cases) {
        start_app();
        // Not the applier's start itself: only whether the screen counted.
        ports_.start_applier = [](const std::filesystem::path&, bool,
                                const std::optional<ApplierRect>&) -> Result<std::uint32_t> { return 4242u; };
        ports_.find_painted_window = [](std::uint32_t) { return false; };
        app_.update.update_screen.phase = c.phase;
        window_.visible = c.visible;
        frame();
        EXPECT_EQ(app_.update.update_screen.drawn_once, c.drawn) << c.name;
    }
}

TEST_F(Frames, UpdatePhaseTimersAndTheCheckSchedule) {
    // Checking gives way after 5 s unless a re-login waits.
    app_.update.check_running = true;
    app_.update.update_screen.phase = update_phase::Checking{now_};
    app_.sign_in.relogin_pending = true;
    now_ += std::chrono::seconds(6);
    frame();
    EXPECT_TRUE(std::holds_alternative<update_phase::Checking>(app_.update.update_screen.phase));
    app_.sign_in.relogin_pending = false;
    app_.update.update_screen.phase = update_phase::Checking{now_ - std::chrono::milliseconds(4999)};
    frame();
    EXPECT_TRUE(std::holds_alternative<update_phase::Checking>(app_.update.update_screen.phase));
    frame();
    EXPECT_TRUE(is_update_idle(app_.update.update_screen.phase));

    app_.update.update_screen.phase = update_phase::Updated{now_ + std::chrono::milliseconds(10), true};
    frame();
    EXPECT_FALSE(is_update_idle(app_.update.update_screen.phase));
    frame();
    EXPECT_TRUE(is_update_idle(app_.update.update_screen.phase));

    // No second check while one runs; once it ended, the next starts when due.
    int started = recorder_.checks_started;
    ports_.start_update_check = [&](UpdateSender) { ++started; };
    app_.update.next_check_at = now_;
    frame();
    EXPECT_EQ(started, recorder_.checks_started);
    app_.update.check_running = false;
    app_.update.next_check_at = now_ + std::chrono::seconds(45);
    // The frames the phase timers asked for are taken, as the window loop would.
    ports_.repaint.take_due(Clock::time_point::max());
    ports_.repaint.take_animation_due(Clock::time_point::max());
    widgets_.fox_breathing = FoxAnimation{};  // the login fox asks for its own frames; this looks at the check's
    frame();
    EXPECT_FALSE(app_.update.check_running);
    EXPECT_EQ(ports_.repaint.due_at(), app_.update.next_check_at);
    now_ = app_.update.next_check_at;
    frame();
    EXPECT_TRUE(app_.update.check_running);
    EXPECT_EQ(started, recorder_.checks_started + 1);
}

TEST(FrameDefaults, EqualTheDocumentedValues) {
    EXPECT_EQ(kCheckingScreenTime, std::chrono::seconds(5));
    EXPECT_EQ(kSignInCardTime, std::chrono::seconds(3));
    EXPECT_EQ(kChatRefresh, std::chrono::milliseconds(400));
    EXPECT_EQ(kUpdatedScreenTime, std::chrono::milliseconds(1200));
    EXPECT_EQ(kNarrowWidth, 840.0f);
}

TEST_F(Frames, SignedOutWindowIsCentredUntilPlacementSucceeds) {
    window_.fit_result = false;
    frame();
    frame();
    EXPECT_EQ(window_.fit_calls, 2);
    EXPECT_TRUE(app_.window.fit_pending);
    window_.fit_result = true;
    frame();
    frame();
    EXPECT_EQ(window_.fit_calls, 3);
    EXPECT_FALSE(app_.window.fit_pending);
}

TEST_F(Frames, HiddenFramesDrawNothingAndDoNotPlace) {
    window_.minimised = true;
    frame();
    EXPECT_EQ(window_.fit_calls, 0);
}

TEST_F(Frames, ChatSwitchesThreeSecondsAfterSignIn) {
    app_.link.account_id = 1;
    app_.sign_in.signed_in_at = now_;
    frame();
    EXPECT_FALSE(app_.window.chat_window_applied);
    now_ += std::chrono::seconds(3);
    frame();
    EXPECT_TRUE(app_.window.chat_window_applied);
    EXPECT_TRUE(window_.maximised);
    EXPECT_FALSE(app_.sign_in.signed_in_at);
    app_.link.account_id.reset();
    frame();
    EXPECT_FALSE(app_.window.chat_window_applied);
    EXPECT_FALSE(window_.maximised);
    EXPECT_TRUE(app_.window.fit_pending);
}

// After an automatic re-login (the outage, the restart notice, the update
// check, the new session's welcome and the sign-in card) the user goes on
// typing: into the composer when its field had the focus at the loss, and
// nowhere when it had not.
TEST_F(Frames, ComposerGetsItsFocusBackAfterAnAutomaticRelogin) {
    const ImVec2 size(1200, 800);
    const std::string area = test::GuiHarness::child_name("##central", "composer-area");
    char scroll[160];
    std::snprintf(scroll, sizeof scroll, "%s/compose-scroll_%08X", area.c_str(),
                  test::GuiHarness::id({std::string_view(area), 0, 1, "compose-scroll"}));
    const ImGuiID field = test::GuiHarness::id({std::string_view(scroll), "##composer"});
    for (bool focused : {true, false}) {
        SCOPED_TRACE(focused ? "the field had the focus" : "the field had no focus");
        start_app();
        test::SessionFarEnds before, after;
        ports_.spawn_session = [&](std::string, std::string, Command, RepaintRequest, SessionStart) {
            return test::make_session_double(after);
        };
        sign_in();
        app_.link.session.emplace(test::make_session_double(before));
        app_.sign_in.login_name = "alice";
        app_.sign_in.session_password = "correct horse";
        app_.link.connected = true;
        app_.channels_received = true;
        app_.channel_panel.channels = {{1, "общий", false}};
        app_.room_selection = RoomSelection::text_channel(1);
        frame(size);
        frame(size);
        if (focused) gui_->click(field, draw_);
        ASSERT_EQ(ImGui::GetActiveID() == field, focused);

        before.push(SessionNotice(notices::Outage{std::nullopt, std::nullopt, 0}));
        frame(size);
        ASSERT_FALSE(app_.link.account_id) << "the sign-in screen replaces the chat";
        before.push(SessionNotice(notices::Restart{false}));
        frame(size);
        // The re-login waits for the update check (and one asked for meanwhile).
        for (int i = 0; i < 3 && !app_.link.session; ++i) {
            send_update_event(update_sender(app_.update, ports_.repaint),
                              update_event::Checked{std::string("Нет связи.")});
            frame(size);
        }
        ASSERT_TRUE(app_.link.session) << "the re-login has begun";
        after.push(Event(events::Welcome{1, "alice", kProtocolVersion, "test"}));
        frame(size);
        ASSERT_EQ(app_.link.account_id, 1u);
        now_ += kSignInCardTime;
        frame(size);
        frame(size);
        // The store keeps the draft of the case before.
        const std::string draft = app_.store.drafts[1];
        gui_->type("x");
        frame(size);
        EXPECT_EQ(app_.store.drafts[1], focused ? draft + "x" : draft);
    }
}

// The frame applies what the central panel returns, with its own ports.
TEST_F(Frames, CentralPanelClicksReachTheSession) {
    const ImVec2 size(1200, 800);
    test::SessionFarEnds far;
    sign_in_connected(far);
    app_.room_selection = RoomSelection::voice_room(1);
    for (int i = 0; i < 3; ++i) frame(size);
    const std::string scroll = test::GuiHarness::child_name("##central", "voice-room");
    const std::string card = test::GuiHarness::child_name(scroll, "##voice-frame");
    gui_->click(test::GuiHarness::id({std::string_view(card), "Подключиться"}), draw_);
    EXPECT_EQ(app_.voice.wanted_voice_room, std::optional<std::uint64_t>(1));
    auto sent = far.take_commands();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<commands::Voice>(sent[0]));
    EXPECT_EQ(std::get<commands::Voice>(sent[0]).room, std::optional<std::uint64_t>(1));
}

// A running search fails after 15 s in the frame's own step, not in the
// drawing of its window.
TEST_F(Frames, SearchTimesOutInItsFrameStep) {
    const ImVec2 size(1200, 800);
    test::SessionFarEnds far;
    sign_in_connected(far);
    app_.channel_panel.channels = {{1, "общий", false}};
    app_.room_selection = RoomSelection::text_channel(1);
    app_.search.open = true;
    app_.search.channel = 1;
    app_.search.request = 4;
    const Clock::time_point started = now_;
    app_.search.phase = search_phase::Searching{4, started};
    frame(size);
    EXPECT_EQ(app_.search.phase, SearchPhase(search_phase::Searching{4, started}));
    now_ = started + std::chrono::seconds(15);
    frame(size);
    EXPECT_EQ(app_.search.phase, SearchPhase(search_phase::SearchFailed{}));
    frame(size);
    EXPECT_TRUE(gui_->drew_text(std::string(kSearchFailedText))) << gui_->text();
}

// The chat's fields are the widgets', beside the app: a signed-out frame
// forgets them, so the next sign-in starts with them empty.
TEST_F(Frames, ASignedOutFrameForgetsTheChatFields) {
    const ImVec2 size(1200, 800);
    sign_in();
    app_.channel_panel.channels = {{1, "общий", false}};
    app_.channel_panel.is_owner = true;
    widgets_.chat.search_query = "лиса";
    widgets_.chat.channel_fields.new_channel_name = "новый";
    widgets_.chat.channel_fields.managed_channel = 1;
    frame(size);
    EXPECT_EQ(widgets_.chat.channel_fields.new_channel_name, "новый");
    EXPECT_EQ(widgets_.chat.channel_fields.managed_channel, 1u);
    sign_out(app_);
    frame(size);
    EXPECT_EQ(widgets_.chat.search_query, "");
    EXPECT_EQ(widgets_.chat.channel_fields.new_channel_name, "");
    EXPECT_FALSE(widgets_.chat.channel_fields.managed_channel);
    EXPECT_FALSE(widgets_.chat.fox_moving.texture_name.empty()) << "the brand fox's player stays";
}

TEST_F(Frames, PanelLayoutIsWrittenOnceWhenThePointerIsReleased) {
    app_.link.account_id = 1;
    app_.window.chat_window_applied = true;
    app_.panel_layout.members_shown = false;
    frame(ImVec2(1200, 800), true);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "panel-layout.json"));
    frame(ImVec2(1200, 800), false);
    ASSERT_TRUE(std::filesystem::exists(dir_.path() / "panel-layout.json"));
    EXPECT_FALSE(panel_layout_changed(app_.panel_layout));
}

TEST_F(Frames, SidePanelsReachTheBottomAsTheWindowChangesHeight) {
    app_.link.account_id = 1;
    app_.window.chat_window_applied = true;
    for (float height : {600.0f, 900.0f, 700.0f}) {
        frame(ImVec2(1200, height));
        for (const char* name : {"##channels-panel", "##members-panel"}) {
            auto panel = window_rect(name);
            ASSERT_TRUE(panel) << name;
            EXPECT_EQ(panel->bottom, height) << name << " at " << height;
        }
    }
}

TEST_F(Frames, NarrowWindowKeepsTheShownFlags) {
    app_.link.account_id = 1;
    app_.window.chat_window_applied = true;
    app_.panel_layout.drawer = Drawer::Members;
    frame(ImVec2(839, 600));
    EXPECT_EQ(app_.panel_layout.drawer, Drawer::Members);
    EXPECT_TRUE(app_.panel_layout.channels_shown);
    frame(ImVec2(840, 600));
    EXPECT_EQ(app_.panel_layout.drawer, Drawer::None);
}

// The chat window's frame: the top bar over the whole width, the side panels
// at their stored widths, the central panel between them.
TEST_F(Frames, SignedInLayoutTakesTheStoredWidths) {
    struct Case {
        const char* file;  // "" for none
        float width;
        float channels, members;  // 0: hidden
    };
    const Case cases[] = {
        {"", 1200, 225, 210},
        {"[true,true,300,250]", 1200, 300, 250},
        {"[false,true,300,250]", 1200, 0, 250},
        {"[true,false,300,250]", 1200, 300, 0},
        {"[false,false,300,250]", 1200, 0, 0},
        // The members panel leaves 324 points to the content.
        {"[true,true,355,330]", 860, 355, 181},
        {"[true,true,500,100]", 1200, 355, 150},
    };
    // The caption (30) and the top bar (38) lie above the panels.
    const float height = 700, caption = 30, top = caption + 38;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << " at " << c.width);
        std::filesystem::remove(dir_.path() / "panel-layout.json");
        if (*c.file) std::ofstream(dir_.path() / "panel-layout.json") << c.file;
        start_app();
        sign_in();
        frame(ImVec2(c.width, height));
        auto bar = window_rect("##top-bar");
        ASSERT_TRUE(bar);
        EXPECT_EQ(*bar, (test::Box{0, caption, c.width, top}));
        auto channels = window_rect("##channels-panel");
        ASSERT_EQ(channels.has_value(), c.channels > 0);
        if (channels) {
            EXPECT_EQ(*channels, (test::Box{0, top, c.channels, height}));
        }
        auto members = window_rect("##members-panel");
        ASSERT_EQ(members.has_value(), c.members > 0);
        if (members) {
            EXPECT_EQ(*members, (test::Box{c.width - c.members, top, c.width, height}));
        }
        auto central = window_rect("##central");
        ASSERT_TRUE(central);
        EXPECT_EQ(*central, (test::Box{c.channels, top, c.width - c.members, height}));
    }
}

// Below 840 points no side panel is laid out; a drawer shows one side over
// the content and closes with Escape or its close button.
TEST_F(Frames, NarrowLayoutShowsDrawersInsteadOfPanels) {
    sign_in();
    frame(ImVec2(839, 600));
    EXPECT_FALSE(window_rect("##channels-panel"));
    EXPECT_FALSE(window_rect("##members-panel"));
    EXPECT_EQ(window_rect("##central"), (test::Box{0, 30 + 38, 839, 600}));
    EXPECT_FALSE(window_rect("###drawer"));

    app_.panel_layout.drawer = Drawer::Channels;
    frame(ImVec2(839, 600));
    auto drawer = window_rect("###drawer");
    ASSERT_TRUE(drawer);
    EXPECT_EQ(drawer->left, 4);
    EXPECT_EQ(drawer->top, 30 + 42);
    EXPECT_TRUE(gui_->drew_text("Каналы")) << gui_->text();
    gui_->press(ImGuiKey_Escape, draw_);
    EXPECT_EQ(app_.panel_layout.drawer, Drawer::None);

    app_.panel_layout.drawer = Drawer::Members;
    frame(ImVec2(839, 600));
    drawer = window_rect("###drawer");
    ASSERT_TRUE(drawer);
    EXPECT_EQ(drawer->right, 835);
    EXPECT_TRUE(gui_->drew_text("Участники")) << gui_->text();
    gui_->click(test::GuiHarness::id({"###drawer", "#CLOSE"}), draw_);
    EXPECT_EQ(app_.panel_layout.drawer, Drawer::None);
    EXPECT_TRUE(app_.panel_layout.channels_shown && app_.panel_layout.members_shown);
}

// Each toggle of the top bar is its own 30-point block inside the bar's
// margins with the label in its middle; a selected one is framed, and two
// selected ones stay two blocks with the item spacing between them.
TEST_F(Frames, TopBarTogglesCentreTheirLabelsAndStayApart) {
    struct Case {
        float width;
        bool channels_shown, members_shown;
        Drawer drawer;
        bool channels_selected, members_selected;
    };
    const Case cases[] = {
        {1200, true, true, Drawer::None, true, true},
        {1200, false, true, Drawer::None, false, true},
        {1200, true, false, Drawer::None, true, false},
        {1200, false, false, Drawer::None, false, false},
        {700, true, true, Drawer::Members, false, true},
    };
    const char* labels[] = {"Каналы", "Участники"};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " shown " << c.channels_shown << c.members_shown << " drawer "
                                        << int(c.drawer));
        sign_in();
        app_.panel_layout.channels_shown = c.channels_shown;
        app_.panel_layout.members_shown = c.members_shown;
        app_.panel_layout.drawer = c.drawer;
        frame(ImVec2(c.width, 600));
        const auto bar = window_rect("##top-bar");
        ASSERT_TRUE(bar);
        test::Box blocks[2];
        for (int side = 0; side < 2; ++side) {
            SCOPED_TRACE(labels[side]);
            const test::LaidOutItem* toggle = gui_->item(test::GuiHarness::id({"##top-bar", side, labels[side]}));
            ASSERT_TRUE(toggle);
            blocks[side] = toggle->rect;
            EXPECT_EQ(blocks[side].top, bar->top + 4);
            EXPECT_EQ(blocks[side].bottom, bar->bottom - 4);
            const auto label = gui_->painted(to_im_u32(colours::kMainText), blocks[side]);
            ASSERT_TRUE(label);
            EXPECT_NEAR(label->centre().x, blocks[side].centre().x, 1.5f) << *label << " in " << blocks[side];
            EXPECT_NEAR(label->centre().y, blocks[side].centre().y, 1.5f) << *label << " in " << blocks[side];
            const bool selected = side == 0 ? c.channels_selected : c.members_selected;
            const auto slab = gui_->painted(to_im_u32(colours::kField), blocks[side]);
            // A 1-point line's smoothing reaches past the block's edge.
            const test::Box& b = blocks[side];
            const auto border = gui_->painted(to_im_u32(colours::kInactiveBorder),
                                              test::Box{b.left - 2, b.top - 2, b.right + 2, b.bottom + 2});
            EXPECT_EQ(slab.has_value(), selected);
            EXPECT_EQ(border.has_value(), selected);
            if (slab) {
                EXPECT_EQ(*slab, blocks[side]);
            }
        }
        EXPECT_EQ(blocks[1].left - blocks[0].right, ImGui::GetStyle().ItemSpacing.x);
    }
}

// A selected toggle keeps the inactive fill under the pointer and while
// pressed; one that is not selected shows the pointer as any button does.
TEST_F(Frames, SelectedTogglesKeepTheirInactiveFillUnderThePointer) {
    struct Case {
        const char* name;
        bool channels_shown;
        bool pressed;
        ImU32 fill;
    };
    const Case cases[] = {
        {"selected, hovered", true, false, to_im_u32(colours::kField)},
        {"selected, pressed", true, true, to_im_u32(colours::kField)},
        {"not selected, hovered", false, false, to_im_u32(colours::kHovered)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_app();
        sign_in();
        app_.panel_layout.channels_shown = c.channels_shown;
        frame(ImVec2(1200, 600));
        const test::LaidOutItem* toggle = gui_->item(test::GuiHarness::id({"##top-bar", 0, "Каналы"}));
        ASSERT_TRUE(toggle);
        const test::Box block = toggle->rect;
        gui_->mouse_move(block.centre());
        frame(ImVec2(1200, 600), c.pressed);
        frame(ImVec2(1200, 600), c.pressed);
        const auto fill = gui_->painted(c.fill, block);
        ASSERT_TRUE(fill);
        EXPECT_EQ(*fill, block);
        EXPECT_EQ(app_.panel_layout.channels_shown, c.channels_shown) << "a press alone changes nothing";
    }
}

// A message header is one row however narrow the window: the author and
// the time keep one line each (at 360 points the time once broke after
// the hour).
TEST_F(Frames, MessageHeaderNeverWraps) {
    struct Case {
        ImVec2 size;
        const char* name;
    };
    const Case cases[] = {
        {ImVec2(886, 510), "Алиса"},
        {ImVec2(360, 320), "Алиса"},
        {ImVec2(360, 320), "Мария-Александровна-Юрьевна"},
        {ImVec2(360, 320), "Очень-Длинное-Имя-Участника-Чата"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size.x << "x" << c.size.y << " " << c.name);
        sign_in();
        app_.link.connected = true;
        app_.channels_received = true;
        app_.channel_panel.channels = {{1, "общий", false}};
        app_.room_selection = RoomSelection::text_channel(1);
        app_.room.loaded_room = 1;
        ChatLine line;
        line.id = 7;
        line.room = 1;
        line.user = 2;
        line.name = c.name;
        line.body = "Привет";
        line.time = 1700000000;
        app_.room.loaded_lines = {line};
        frame(c.size);
        frame(c.size);
        const auto name = gui_->text_rect(c.name);
        const auto time = gui_->text_rect(message_time_text(line.time));
        ASSERT_TRUE(name && time) << gui_->text();
        EXPECT_EQ(name->height(), 16.0f) << *name;
        EXPECT_EQ(time->height(), 12.0f) << *time;
        EXPECT_GT(time->left, name->right);
        EXPECT_LT(time->top, name->bottom);
    }
}

// Dragging a panel edge from 230 to 260 points writes the file once, when
// the button is released, with 260.0.
TEST_F(Frames, DraggedPanelEdgeIsWrittenOnRelease) {
    const auto file = dir_.path() / "panel-layout.json";
    std::ofstream(file) << "[true,true,230,210]";
    start_app();
    sign_in();
    const ImVec2 size(1200, 800);
    frame(size);
    ASSERT_EQ(window_rect("##channels-panel")->right, 230);
    auto text = [&] {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    gui_->set_display_size(size);
    gui_->mouse_move(ImVec2(228, 400));  // on the edge, inside the panel
    gui_->frame(draw_);
    gui_->mouse_down();
    gui_->frame(draw_);
    gui_->mouse_move(ImVec2(258, 400));
    gui_->frame(draw_);
    EXPECT_FLOAT_EQ(app_.panel_layout.channels_width, 260);
    EXPECT_EQ(window_rect("##central")->left, 260);
    EXPECT_EQ(text(), "[true,true,230,210]");
    gui_->mouse_up();
    gui_->frame(draw_);
    EXPECT_EQ(text(), "[true,true,260.0,210.0]");
}

// A folder where the layout file goes fails the write for any user, root
// included: the status shows the reason once, and the write waits for the
// layout to change again.
TEST_F(Frames, FailedLayoutWriteShowsItsReasonOnceUntilTheLayoutChanges) {
    const auto file = dir_.path() / "panel-layout.json";
    std::filesystem::create_directories(file / "inside");
    const std::string prefix = "Не удалось сохранить расположение панелей: ";
    sign_in();
    app_.panel_layout.members_shown = false;
    frame(ImVec2(1200, 800));
    ASSERT_TRUE(app_.link.status_text);
    EXPECT_EQ(app_.link.status_text->rfind(prefix, 0), 0u) << *app_.link.status_text;
    EXPECT_GT(app_.link.status_text->size(), prefix.size());
    EXPECT_FALSE(panel_layout_changed(app_.panel_layout));  // taken as saved
    app_.link.status_text.reset();
    frame(ImVec2(1200, 800));
    frame(ImVec2(1200, 800));
    EXPECT_FALSE(app_.link.status_text);
    app_.panel_layout.channels_width = 300;
    frame(ImVec2(1200, 800));
    EXPECT_TRUE(app_.link.status_text);
    EXPECT_TRUE(std::filesystem::is_directory(file / "inside"));
}

// Only a side panel's inner edge resizes it: a drag that starts on any other
// edge or corner changes nothing, and the inner edge keeps to the limits.
TEST_F(Frames, OnlyTheInnerEdgeResizesASidePanel) {
    struct Case {
        const char* name;
        ImVec2 from, to;
        float channels, members;
        bool logout_dialog = false;
    };
    // 1200 x 800: the panels stand from y = 68 down; channels 0..225, members 990..1200.
    const Case cases[] = {
        {"channels outer edge", {1, 400}, {51, 400}, 225, 210},
        {"channels top edge", {100, 69}, {100, 200}, 225, 210},
        {"channels bottom edge", {100, 799}, {100, 600}, 225, 210},
        {"channels outer bottom corner", {1, 799}, {60, 700}, 225, 210},
        {"members outer edge", {1199, 400}, {1100, 400}, 225, 210},
        {"members top edge", {1100, 69}, {1100, 300}, 225, 210},
        {"members bottom edge", {1100, 799}, {1100, 500}, 225, 210},
        {"members outer bottom corner", {1199, 799}, {1100, 700}, 225, 210},
        {"channels inner edge", {223, 400}, {273, 400}, 275, 210},
        {"channels inner edge past its maximum", {223, 400}, {700, 400}, 355, 210},
        {"channels inner edge past its minimum", {223, 400}, {10, 400}, 175, 210},
        {"members inner edge", {992, 400}, {942, 400}, 225, 260},
        {"members inner edge past its maximum", {992, 400}, {300, 400}, 225, 330},
        {"members inner edge past its minimum", {992, 400}, {1190, 400}, 225, 150},
        {"channels inner edge under the logout dialog", {223, 400}, {273, 400}, 225, 210, true},
    };
    const ImVec2 size(1200, 800);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir_.path() / "panel-layout.json");
        start_app();
        sign_in();
        app_.logout_dialog_open = c.logout_dialog;
        gui_->set_display_size(size);
        gui_->mouse_move(c.from);
        gui_->frame(draw_);
        gui_->frame(draw_);
        gui_->mouse_down();
        gui_->frame(draw_);
        gui_->mouse_move(ImVec2((c.from.x + c.to.x) / 2, (c.from.y + c.to.y) / 2));
        gui_->frame(draw_);
        gui_->mouse_move(c.to);
        gui_->frame(draw_);
        gui_->mouse_up();
        gui_->frame(draw_);
        gui_->frame(draw_);
        EXPECT_FLOAT_EQ(app_.panel_layout.channels_width, c.channels);
        EXPECT_FLOAT_EQ(app_.panel_layout.members_width, c.members);
        EXPECT_EQ(window_rect("##channels-panel"), (test::Box{0, 68, c.channels, 800}));
        EXPECT_EQ(window_rect("##members-panel"), (test::Box{1200 - c.members, 68, 1200, 800}));
        EXPECT_EQ(window_rect("##central"), (test::Box{c.channels, 68, 1200 - c.members, 800}));
    }
}

// What a side panel's own draw list puts along its edges: the inner edge has
// its one line over the fill, the other three sides only the fill.
struct PanelEdges {
    std::set<ImU32> inner, outer;
};

PanelEdges panel_edges(const char* name, bool left_panel) {
    PanelEdges edges;
    ImGuiWindow* window = ImGui::FindWindowByName(name);
    if (!window) return edges;
    const float left = window->Pos.x, right = left + window->Size.x;
    const float top = window->Pos.y, bottom = top + window->Size.y;
    const float inner = left_panel ? right : left, outer = left_panel ? left : right;
    auto near = [](float a, float b) { return std::abs(a - b) <= 1.5f; };
    for (const ImDrawVert& v : window->DrawList->VtxBuffer) {
        if (near(v.pos.x, inner))
            edges.inner.insert(v.col);
        else if (near(v.pos.x, outer) || near(v.pos.y, top) || near(v.pos.y, bottom))
            edges.outer.insert(v.col);
    }
    return edges;
}

TEST_F(Frames, SidePanelEdgesLookTheSameIdleHoveredAndDragged) {
    sign_in();
    const ImVec2 size(1200, 800);
    gui_->set_display_size(size);
    const ImU32 fill = to_im_u32(colours::kWindow), line = to_im_u32(colours::kNonInteractiveBorder);
    struct Panel {
        const char* name;
        bool left_panel;
        ImVec2 inner, outer;  // a point on each edge
        float inner_travel;
    };
    const Panel panels[] = {
        {"##channels-panel", true, {223, 400}, {1, 400}, 30},
        {"##members-panel", false, {992, 400}, {1199, 400}, -30},
    };
    for (const Panel& panel : panels) {
        struct State {
            const char* name;
            ImVec2 at;
            bool down;
            ImGuiMouseCursor cursor;
        };
        const ImVec2 dragged(panel.inner.x + panel.inner_travel, panel.inner.y);
        const State states[] = {
            {"idle", {600, 400}, false, ImGuiMouseCursor_Arrow},
            {"inner edge hovered", panel.inner, false, ImGuiMouseCursor_ResizeEW},
            {"inner edge pressed", panel.inner, true, ImGuiMouseCursor_ResizeEW},
            {"inner edge dragged", dragged, true, ImGuiMouseCursor_ResizeEW},
            {"released", dragged, false, ImGuiMouseCursor_ResizeEW},
            {"idle again", {600, 400}, false, ImGuiMouseCursor_Arrow},
            {"outer edge hovered", panel.outer, false, ImGuiMouseCursor_Arrow},
            {"outer edge pressed", panel.outer, true, ImGuiMouseCursor_Arrow},
            {"outer edge dragged", {panel.outer.x + panel.inner_travel, panel.outer.y}, true, ImGuiMouseCursor_Arrow},
            {"outer edge released", {panel.outer.x + panel.inner_travel, panel.outer.y}, false,
             ImGuiMouseCursor_Arrow},
        };
        for (const State& state : states) {
            SCOPED_TRACE(testing::Message() << panel.name << ", " << state.name);
            gui_->mouse_move(state.at);
            if (state.down)
                gui_->mouse_down();
            else
                gui_->mouse_up();
            // Long enough for the toolkit's hover feedback to show.
            for (int i = 0; i < 4; ++i) gui_->frame(draw_);
            PanelEdges edges = panel_edges(panel.name, panel.left_panel);
            EXPECT_EQ(edges.inner, (std::set<ImU32>{fill, line}));
            EXPECT_EQ(edges.outer, (std::set<ImU32>{fill}));
            EXPECT_EQ(ImGui::GetMouseCursor(), state.cursor);
        }
    }
}

// The narrow window's drawer stays inside the room the frame gives it: 4
// points in from the sides, below the top bar, 90 points above the bottom.
TEST_F(Frames, NarrowDrawerStaysInsideItsRectangle) {
    sign_in();
    const float top_bar_bottom = 30 + 38;
    for (float width : {360.0f, 500.0f, 839.0f})
        for (float height : {233.0f, 234.0f, 240.0f, 246.0f, 300.0f, 600.0f, 800.0f, 1200.0f})
            for (Drawer side : {Drawer::Channels, Drawer::Members}) {
                SCOPED_TRACE(testing::Message() << width << "x" << height << " side " << static_cast<int>(side));
                app_.panel_layout.drawer = side;
                frame(ImVec2(width, height));
                frame(ImVec2(width, height));
                const test::Box room{4, top_bar_bottom + 4, width - 4, height - 4 - 86};
                auto drawer = window_rect("###drawer");
                EXPECT_EQ(app_.panel_layout.drawer, side);
                if (room.height() < 72) {
                    EXPECT_FALSE(drawer);
                    continue;
                }
                ASSERT_TRUE(drawer);
                EXPECT_GE(drawer->left, room.left);
                EXPECT_GE(drawer->top, room.top);
                EXPECT_LE(drawer->right, room.right);
                EXPECT_LE(drawer->bottom, room.bottom);
                EXPECT_EQ(drawer->top, room.top);
                if (side == Drawer::Channels)
                    EXPECT_EQ(drawer->left, room.left);
                else
                    EXPECT_EQ(drawer->right, room.right);
            }
}

TEST(MembersWidth, MaximumIsClamped) {
    EXPECT_EQ(members_width_max(400), 150);
    EXPECT_EQ(members_width_max(600), 276);
    EXPECT_EQ(members_width_max(2000), 330);
}

TEST(Theme, ValuesAndGlyphs) {
    test::GuiHarness gui;  // applies the theme as the window does
    const ImGuiStyle& style = ImGui::GetStyle();
    EXPECT_EQ(style.ItemSpacing.x, 9);
    EXPECT_EQ(style.ItemSpacing.y, 8);
    EXPECT_EQ(style.FramePadding.x, 12);
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_Text]), to_im_u32(rgb(0xefecf5)));
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_FrameBg]), to_im_u32(rgb(0x222330)));
    auto clear = clear_color();
    EXPECT_FLOAT_EQ(clear[0], 8.0f / 255.0f);
    EXPECT_FLOAT_EQ(clear[3], 180.0f / 255.0f);
    // Every size is drawn, and every symbol the screens draw has a glyph.
    for (float size : {12.0f, 14.0f, 16.0f, 20.0f, 28.0f}) {
        ImFont* font = font_for_size(size);
        ASSERT_NE(font, nullptr);
        ImFontBaked* baked = font->GetFontBaked(size);
        EXPECT_FLOAT_EQ(baked->Size, size);
        for (ImWchar c : {ImWchar('A'), ImWchar(0x0416), ImWchar(0x00B7), ImWchar(0x00D7),
                          ImWchar(0x2014), ImWchar(0x2026), ImWchar(0x2116), ImWchar(0x25CF),
                          ImWchar(0x263A), ImWchar(0x00AB), ImWchar(0x00BB)})
            EXPECT_NE(baked->FindGlyphNoFallback(c), nullptr) << std::hex << c;
    }
    // The frame height of a body-size widget is the interactive height.
    EXPECT_FLOAT_EQ(ImGui::GetStyle().FontSizeBase + 2 * style.FramePadding.y, kInteractiveHeight);
}

// Every colour the screens can show is the theme's: none is left at the
// toolkit's dark default (blue title bars, check marks, grips).
TEST(Theme, NoShownColourKeepsTheToolkitDefault) {
    test::GuiHarness gui;
    ImGuiStyle defaults;
    ImGui::StyleColorsDark(&defaults);
    const ImGuiStyle& style = ImGui::GetStyle();
    for (ImGuiCol col : {ImGuiCol_WindowBg, ImGuiCol_PopupBg, ImGuiCol_Border, ImGuiCol_FrameBg,
                         ImGuiCol_FrameBgHovered, ImGuiCol_FrameBgActive, ImGuiCol_TitleBg, ImGuiCol_TitleBgActive,
                         ImGuiCol_TitleBgCollapsed, ImGuiCol_CheckMark, ImGuiCol_SliderGrab,
                         ImGuiCol_SliderGrabActive, ImGuiCol_Button, ImGuiCol_ButtonHovered, ImGuiCol_ButtonActive,
                         ImGuiCol_Header, ImGuiCol_HeaderHovered, ImGuiCol_HeaderActive, ImGuiCol_Separator,
                         ImGuiCol_ResizeGrip, ImGuiCol_ResizeGripHovered, ImGuiCol_ResizeGripActive,
                         ImGuiCol_TextSelectedBg, ImGuiCol_NavCursor}) {
        SCOPED_TRACE(ImGui::GetStyleColorName(col));
        EXPECT_NE(ImGui::ColorConvertFloat4ToU32(style.Colors[col]),
                  ImGui::ColorConvertFloat4ToU32(defaults.Colors[col]));
    }
    EXPECT_EQ(ImGui::ColorConvertFloat4ToU32(style.Colors[ImGuiCol_CheckMark]), to_im_u32(colours::kAccent));
}

// Labels take the theme's RGBA colours whole: a translucent colour reaches
// the draw list with its alpha, an opaque one stays opaque.
TEST(Theme, ColoredLabelDrawsItsColourWithAlpha) {
    ImGuiContext* gui = ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    apply_theme(gui);
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
    ImGui::GetIO().DisplaySize = ImVec2(400, 300);
    ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 300));
    ImGui::Begin("labels");
    ImDrawList* list = ImGui::GetWindowDrawList();
    for (Rgba colour : {rgba(0x11223380), rgba(0xefecf519), colours::kSecondaryText,
                        colours::kAccent.with_alpha(200)}) {
        const int first = list->VtxBuffer.Size;
        colored_label("Жx", 13.0f, colour);
        ASSERT_GT(list->VtxBuffer.Size, first);
        for (int i = first; i < list->VtxBuffer.Size; ++i)
            ASSERT_EQ(list->VtxBuffer[i].col, to_im_u32(colour))
                << int(colour.r) << "," << int(colour.g) << "," << int(colour.b) << "," << int(colour.a);
    }
    EXPECT_EQ(rgba(0x11223380), (Rgba{0x11, 0x22, 0x33, 0x80}));
    EXPECT_EQ(rgb(0x112233), (Rgba{0x11, 0x22, 0x33, 0xff}));
    ImGui::End();
    ImGui::Render();
    ImGui::DestroyContext(gui);
}

TEST(Avatar, LetterAndPalette) {
    EXPECT_EQ(avatar_letter(""), "?");
    EXPECT_EQ(avatar_letter("anna"), "A");
    EXPECT_EQ(avatar_letter("ёж"), "Ё");
    EXPECT_EQ(avatar_letter("ßig"), "SS");  // full upper-casing may give two letters
    EXPECT_EQ(avatar_letter("\xff" "x"), "\xEF\xBF\xBD");
    EXPECT_EQ(avatar_colours(3).disc, rgb(0x312d45));
    EXPECT_EQ(avatar_colours(4).letter, rgb(0x9be0c5));
    EXPECT_EQ(avatar_colours(5).letter, rgb(0xffc079));
}

}  // namespace
}  // namespace quorin
