/*
 * Tests apply_session_notice against a fully populated ClientApp. The fixture signs in, selects a
 * text room, joins voice, opens search and leaves one pending store entry, and then each test
 * applies a notice and checks which state survives. Disconnected clears connection-bound state but
 * keeps the chat view while signed in. Outage signs out and drives a countdown whose restart
 * depends on the marker, Restart drops the session and may chain an update check, and Ended keeps
 * or sets the status text. Time comes from a manual clock, and update checks are counted through a
 * shared counter.
 */
#include "ui/session_notices.h"

#include "app_fixture.h"
#include "client_chat/outbox.h"
#include "net/connect.h"
#include "session_double.h"
#include "update/update_flow.h"

#include <gtest/gtest.h>

namespace quorin {
namespace {

using test::line_of;

// Room id used for both the selection and the loaded lines, so a disconnect can be seen to leave
// the selected chat in place.
constexpr std::uint64_t kRoom = 5;
// Disconnected text matching the outage text; the outage test checks that such a notice after an
// Outage leaves the cleared status text alone.
const std::string kOutageNotice(kOutageText);

class Notices : public ::testing::Test {
protected:
    // Fills every field a notice may clear, so each EXPECT_FALSE in the tests shows a real change.
    // Loop tests call SetUp again per case, and app is reassigned first so nothing carries over,
    // but clock, far, window and update_checks keep their state.
    void SetUp() override {
        app = ClientApp{};
        app.sign_in.server = default_server_settings();
        app.link.session.emplace(test::make_session_double(far));
        app.link.account_id = 42;
        app.link.connected = true;
        app.channels_received = true;
        app.room_selection = RoomSelection::text_channel(kRoom);
        app.room.loaded_room = kRoom;
        app.room.loaded_lines = {line_of(kRoom, 1), line_of(kRoom, 2)};
        app.members = {Member{1, "a", 3, false}};
        app.accounts = {Account{1, "a"}};
        app.voice.voice_room = 3;
        app.voice.wanted_voice_room = 3;
        app.voice.audio_engine.emplace();
        app.voice.audio_panel.mic_off = false;
        app.room.older_request = 1;
        app.room.editor_line = line_of(kRoom, 2);
        app.search.open = true;
        // A pending store entry whose removal the disconnect tests check.
        app.store.in_flight["n"] = clock();
        // Puts the far end's playback into voice room 3, matching voice_room, so clearing it on
        // disconnect is visible.
        set_voice_room(*far.playback, 3);
        ports = test::recorded_ports(&window);
        // Binding now to the manual clock makes countdown deadlines exact clock() +
        // kOutageCountdown values.
        ports.ports.now = clock;
        // The lambda captures a copy of the shared_ptr, so the count stays readable through
        // update_checks; the UpdateSender argument is ignored.
        ports.ports.start_update_check = [checks = update_checks](UpdateSender) { ++*checks; };
    }

    NoticeOutcome apply(SessionNotice notice) { return apply_session_notice(app, ports.ports, std::move(notice)); }

    // A nullopt kind is what the cases call a lost connection; last_received defaults to
    // 1,600,000,000 unless a case passes another time.
    notices::Outage outage(std::optional<OutageKind> kind, std::uint64_t started,
                           std::optional<std::uint64_t> last_received = 1'600'000'000) {
        return notices::Outage{last_received, kind, started};
    }

    test::ManualClock clock;
    test::SessionFarEnds far;
    test::RecordingWindow window;
    test::RecordedPorts ports;
    // Shared with the start_update_check lambda; SetUp does not reset it, so loop cases zero it
    // themselves.
    std::shared_ptr<int> update_checks = std::make_shared<int>(0);
    ClientApp app;
};

// The outcome is Continue and the session double stays; only state tied to the live connection is
// dropped, and mute ends on.
TEST_F(Notices, DisconnectedWhileSignedInKeepsTheChatViewAndEndsTheRest) {
    EXPECT_EQ(apply(notices::Disconnected{"Соединение потеряно."}), NoticeOutcome::Continue);
    EXPECT_EQ(app.link.status_text, "Соединение потеряно.");
    EXPECT_EQ(app.link.account_id, 42u);
    EXPECT_EQ(app.room.loaded_lines.size(), 2u);
    EXPECT_EQ(app.room_selection, RoomSelection::text_channel(kRoom));
    EXPECT_EQ(app.accounts.size(), 1u);
    EXPECT_TRUE(app.members.empty());
    EXPECT_FALSE(app.link.connected);
    EXPECT_FALSE(app.channels_received);
    EXPECT_FALSE(app.room.older_request);
    EXPECT_FALSE(app.room.editor_line);
    EXPECT_FALSE(app.search.open);
    EXPECT_FALSE(app.voice.audio_engine);
    EXPECT_FALSE(app.voice.voice_room);
    EXPECT_FALSE(app.voice.wanted_voice_room);
    EXPECT_TRUE(app.voice.audio_panel.mic_off);
    EXPECT_TRUE(app.voice.effective_muted);
    EXPECT_EQ(far.playback->room, std::nullopt);
    EXPECT_TRUE(app.store.in_flight.empty()) << "every pending entry goes again";
    EXPECT_TRUE(app.link.session) << "the session reconnects by itself";
}

// Without an account id the notice only replaces the status text; members and the audio engine
// stay as SetUp left them.
TEST_F(Notices, DisconnectedWhileSignedOutOnlySetsTheText) {
    app.link.account_id.reset();
    apply(notices::Disconnected{"Нет соединения."});
    EXPECT_EQ(app.link.status_text, "Нет соединения.");
    EXPECT_EQ(app.members.size(), 1u);
    EXPECT_TRUE(app.voice.audio_engine);
}

TEST_F(Notices, ConnectionLostWithTheOutageTextSignsOutOnceAndStartsTheCountdown) {
    // Set so that clearing it on sign-out can be checked.
    app.sign_in.signed_in_at = clock();
    app.link.status_text = "old";
    // No kind and last received 1,650,000,000: signs out, starts the countdown at clock() +
    // kOutageCountdown, and outage_since takes the last-received time.
    apply(outage(std::nullopt, 0, 1'650'000'000));
    apply(notices::Disconnected{kOutageNotice, FailureKind::Outage});
    EXPECT_FALSE(app.link.account_id) << "the login screen replaces the chat";
    EXPECT_FALSE(app.link.status_text) << "the following Disconnected with the same text changes nothing";
    EXPECT_EQ(app.sign_in.outage_retry_at, clock() + kOutageCountdown);
    EXPECT_EQ(app.sign_in.outage_since, 1'650'000'000u);
    EXPECT_FALSE(app.sign_in.outage_kind);
    EXPECT_FALSE(app.link.connected);
    EXPECT_FALSE(app.sign_in.signed_in_at);
    EXPECT_FALSE(app.voice.audio_engine);
    EXPECT_TRUE(app.store.in_flight.empty());
    EXPECT_EQ(app.members.size(), 1u);
}

// Each case starts from a fresh SetUp and advances the clock one second before every step, so a
// restarted deadline always differs from the previous one. A marker restarts the countdown when
// its time or kind changes. A lost connection after a marker keeps that marker's time and kind
// without restarting, and with no last message the first case expects 1,700,000,000, the time it
// calls now.
TEST_F(Notices, OutageCountdownRestartsOnlyForANewMarker) {
    struct Step {
        notices::Outage notice;
        std::uint64_t since;
        std::optional<OutageKind> kind;
        bool restarted;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"no last message: now",
         {{outage(std::nullopt, 0, std::nullopt), 1'700'000'000, std::nullopt, true}}},
        {"pause, same pause again",
         {{outage(OutageKind::Pause, 100), 100, OutageKind::Pause, true},
          {outage(OutageKind::Pause, 100), 100, OutageKind::Pause, false}}},
        {"pause, then another time",
         {{outage(OutageKind::Pause, 100), 100, OutageKind::Pause, true},
          {outage(OutageKind::Pause, 200), 200, OutageKind::Pause, true}}},
        {"pause, then update",
         {{outage(OutageKind::Pause, 100), 100, OutageKind::Pause, true},
          {outage(OutageKind::Update, 100), 100, OutageKind::Update, true}}},
        {"pause, then a lost connection keeps the marker's time and kind",
         {{outage(OutageKind::Pause, 100), 100, OutageKind::Pause, true},
          {outage(std::nullopt, 0, 555), 100, OutageKind::Pause, false}}},
        {"lost connection, then a marker",
         {{outage(std::nullopt, 0, 555), 555, std::nullopt, true},
          {outage(OutageKind::Update, 555), 555, OutageKind::Update, true}}},
    };
    for (Case& c : cases) {
        SetUp();
        for (Step& step : c.steps) {
            clock.advance(std::chrono::seconds(1));
            // Deadline before the step, expected to stay when the step does not restart the
            // countdown.
            auto before = app.sign_in.outage_retry_at;
            apply(step.notice);
            EXPECT_EQ(app.sign_in.outage_since, step.since) << c.name;
            EXPECT_EQ(app.sign_in.outage_kind, step.kind) << c.name;
            EXPECT_EQ(app.sign_in.outage_retry_at, step.restarted ? clock() + kOutageCountdown : before) << c.name;
        }
    }
}

// A window hidden to the tray or minimised is shown once and ends visible, not minimised and
// without the tray property; a visible window or one with no handle is not shown. The app is not
// reset between cases, so later cases repeat the same Pause marker and still expect the window
// shown.
TEST_F(Notices, OutageShowsAHiddenOrMinimisedWindowWithoutActivatingIt) {
    struct Case {
        const char* name;
        bool handle, visible, minimised, hidden_to_tray;
        bool shown;
    } cases[] = {
        {"hidden to the tray", true, false, false, true, true},
        {"minimised", true, true, true, false, true},
        {"visible", true, true, false, false, false},
        {"no handle yet", false, false, false, false, false},
    };
    for (const Case& c : cases) {
        // Assigning keeps the object's address, so the ports bound in SetUp still record into it.
        window = test::RecordingWindow{};
        window.handle = c.handle;
        window.visible = c.visible;
        window.minimised = c.minimised;
        if (c.hidden_to_tray) window.properties.insert("Quorin.HiddenToTray");
        apply(outage(OutageKind::Pause, 100));
        EXPECT_EQ(window.shows, c.shown ? 1 : 0) << c.name;
        if (c.shown) {
            EXPECT_TRUE(window.visible && !window.minimised) << c.name;
            EXPECT_FALSE(window.properties.count("Quorin.HiddenToTray")) << c.name << ": really back from the tray";
        }
    }
}

// Restart returns Stop, fires the far end's stop, drops the session, sets register mode and
// relogin pending, clears the status text and ends the countdown at clock(). An update check
// starts only when idle with none running; a running check is marked to go again, and a download
// is left in its phase.
TEST_F(Notices, RestartSignsInAgainAndChainsAnUpdateCheck) {
    struct Case {
        const char* name;
        UpdatePhase phase;
        bool check_running;
        int checks_started;
        bool check_again;
        bool checking_after;
    } cases[] = {
        {"idle, no check running", update_phase::Idle{}, false, 1, false, true},
        {"idle, a check running", update_phase::Idle{}, true, 0, true, true},
        {"downloading", update_phase::Downloading{}, false, 0, false, false},
    };
    for (Case& c : cases) {
        SetUp();
        app.update.update_screen.phase = c.phase;
        app.update.check_running = c.check_running;
        app.sign_in.outage_retry_at = clock() + std::chrono::seconds(4);
        app.link.status_text = "Подключение…";
        EXPECT_EQ(apply(notices::Restart{true}), NoticeOutcome::Stop) << c.name;
        EXPECT_FALSE(app.link.session) << c.name;
        EXPECT_TRUE(far.stop->fired()) << c.name;
        EXPECT_TRUE(app.sign_in.register_mode) << c.name;
        EXPECT_TRUE(app.sign_in.relogin_pending) << c.name;
        EXPECT_FALSE(app.link.status_text) << c.name;
        EXPECT_EQ(app.sign_in.outage_retry_at, clock()) << c.name << ": the countdown ends now";
        EXPECT_EQ(*update_checks, c.checks_started) << c.name;
        EXPECT_EQ(app.update.check_again, c.check_again) << c.name;
        // check_running stays set if it was, and becomes set when this notice started a check.
        EXPECT_EQ(app.update.check_running, c.check_running || c.checks_started > 0) << c.name;
        EXPECT_EQ(std::holds_alternative<update_phase::Checking>(app.update.update_screen.phase), c.checking_after) << c.name;
        *update_checks = 0;
        app.update.check_again = false;
    }
}

// While a login error is on show, Ended keeps that text instead of its reason, yet still drops the
// session and the account.
TEST_F(Notices, EndedKeepsALoginErrorOrShowsTheReason) {
    app.link.status_is_login_error = true;
    app.link.status_text = "Неверный ник или пароль.";
    EXPECT_EQ(apply(notices::Ended{"Сервер закрыл соединение."}), NoticeOutcome::Stop);
    EXPECT_EQ(app.link.status_text, "Неверный ник или пароль.");
    EXPECT_FALSE(app.link.session);
    EXPECT_FALSE(app.link.account_id);

    // Otherwise the reason; a session that never signed in was refused,
    // and the refusal is shown as an error.
    struct Case {
        const char* name;
        bool signed_in;
        const char* text;
        bool error_style;
    } cases[] = {
        {"signed in", true, "Сервер закрыл соединение.", false},
        {"sign-in refused", false, "Неверный ник или пароль.", true},
        {"registration refused", false, "В нике может быть не больше 32 символов.", true},
    };
    for (const Case& c : cases) {
        SetUp();
        if (!c.signed_in) app.link.account_id.reset();
        // Cleared so the expected style comes only from whether the session had signed in.
        app.link.status_is_login_error = false;
        apply(notices::Ended{c.text});
        EXPECT_EQ(app.link.status_text, c.text) << c.name;
        EXPECT_EQ(app.link.status_is_login_error, c.error_style) << c.name;
        EXPECT_FALSE(app.link.session) << c.name;
    }
}

}  // namespace
}  // namespace quorin
