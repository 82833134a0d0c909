/*
 * Exercises apply_action and apply_actions on a fresh ClientApp with recorded ports, and sometimes
 * a session double, checking what each action changes. Commands are queued only while connected;
 * when refused, the status text explains and no request marker is set. Store writes that fail
 * surface as kStoreWriteFailedText and leave the outbox and drafts as they were. A list of actions
 * applies in order. The reading-position report drops only a scroll target the list actually
 * reached. Update-screen actions move the update phase and start a download only from phases where
 * none runs.
 */
#include "ui/apply_action.h"

#include "release_fixture.h"
#include "session_double.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

namespace quorin {
namespace {

// Signed in and connected with a session double, or not connected at all.
struct ActionCase {
    // Becomes the test's name suffix through the name generator passed to
    // INSTANTIATE_TEST_SUITE_P.
    const char* name;
    Action action;
    bool connected;
    // The older-history marker expected after the action; it is set only in the case that actually
    // queued commands::Older.
    std::optional<std::int64_t> older_request;
    std::optional<SourceRequest> source_request;
    // The one command the far end must receive, or nullopt when the action is expected to be
    // refused and nothing may reach the session.
    std::optional<Command> sent;
    // A message dialog open before the action: waiting once its command is queued.
    bool dialog = false;
};

class QueuedActions : public ::testing::TestWithParam<ActionCase> {};

// Every case gets a new app with account id 1 and a session double, so only `connected` decides
// whether the send goes through.
TEST_P(QueuedActions, RecordsWhatWasQueuedOnly) {
    const ActionCase& c = GetParam();
    test::SessionFarEnds far;
    ClientApp app;
    app.link.session.emplace(test::make_session_double(far));
    app.link.account_id = 1;
    app.link.connected = c.connected;
    test::RecordedPorts ports = test::recorded_ports();
    // The dialog starts with awaiting false, so the check below sees it turn true only when its
    // command was queued.
    if (c.dialog) app.room.message_action = MessageAction{ChatLine{}, std::nullopt, std::nullopt, false};

    apply_action(app, ports.ports, c.action);

    EXPECT_EQ(app.room.older_request, c.older_request);
    EXPECT_EQ(app.room.source_request, c.source_request);
    if (c.dialog) {
        ASSERT_TRUE(app.room.message_action) << "a refusal leaves the dialog open";
        // Awaiting must follow the send exactly: true for "dialog", false for "dialog_offline".
        EXPECT_EQ(app.room.message_action->awaiting, c.sent.has_value());
    }
    // Drains everything the session double received, so a stray second command fails the size
    // check.
    std::vector<Command> sent = far.take_commands();
    if (c.sent) {
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], *c.sent);
        // A queued command leaves no status text behind.
        EXPECT_FALSE(app.link.status_text);
    } else {
        EXPECT_TRUE(sent.empty());
        // A refused command says why; the marker stays unset so the user can ask again.
        EXPECT_TRUE(app.link.status_text);
    }
}

// The empty first argument gives the suite no prefix; the lambda names each case after
// ActionCase::name, e.g. QueuedActions.RecordsWhatWasQueuedOnly/read_offline.
INSTANTIATE_TEST_SUITE_P(
    , QueuedActions,
    ::testing::Values(
        ActionCase{"older", actions::RequestOlder{5, 100}, true, 100, std::nullopt,
                   Command(commands::Older{5, 100})},
        ActionCase{"older_offline", actions::RequestOlder{5, 100}, false, std::nullopt, std::nullopt,
                   std::nullopt},
        ActionCase{"read", actions::ReadMessage{5, 7}, true, std::nullopt, SourceRequest{5, 7},
                   Command(commands::ReadMessage{5, 7})},
        ActionCase{"read_offline", actions::ReadMessage{5, 7}, false, std::nullopt, std::nullopt,
                   std::nullopt},
        ActionCase{"dialog", actions::SendMessageDialog{commands::DeleteMessage{5, 7, 2}}, true, std::nullopt,
                   std::nullopt, Command(commands::DeleteMessage{5, 7, 2}), true},
        ActionCase{"dialog_offline", actions::SendMessageDialog{commands::DeleteMessage{5, 7, 2}}, false,
                   std::nullopt, std::nullopt, std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A store that cannot write says so in the banner and keeps what it holds.
TEST(StoreActions, FailuresReachTheStatusText) {
    struct Case {
        const char* name;
        Action action;
    } cases[] = {
        {"retry", actions::RetryPost{5, "n1"}},
        {"cancel", actions::CancelPost{5, "n1"}},
        {"send", actions::SendDraft{5}},
        {"save", actions::SaveDraft{5, "черновик"}},
    };
    for (const Case& c : cases) {
        ClientApp app;  // its store has no database open
        // The entry carries "n1" and room 5, the values the retry and cancel actions name, so
        // those actions target it; the draft for room 5 is what send and save act on.
        const OutboxEntry entry{std::nullopt, "n1", "текст", std::string("отклонено"), 5, true};
        app.store.outbox = {entry};
        app.store.drafts[5] = "черновик";
        test::RecordedPorts ports = test::recorded_ports();
        apply_action(app, ports.ports, c.action);
        // Every one of the four actions has to reach the store and fail there, not be skipped.
        EXPECT_EQ(app.link.status_text, kStoreWriteFailedText) << c.name;
        // Nothing is removed or changed on failure, so the user keeps the rejected entry and can
        // retry it later.
        EXPECT_EQ(app.store.outbox, std::vector<OutboxEntry>{entry}) << c.name;
        EXPECT_EQ(app.store.drafts[5], "черновик") << c.name;
    }
}

TEST(ActionsInOrder, TogglesApplyOneAfterAnother) {
    ClientApp app;
    test::RecordedPorts ports = test::recorded_ports();
    // Channels is toggled twice and Members once. The expected end state holds only if every
    // action in the list is applied in turn, not just the last one per panel.
    apply_actions(app, ports.ports,
                  {actions::TogglePanel{Drawer::Channels, false}, actions::TogglePanel{Drawer::Members, false},
                   actions::TogglePanel{Drawer::Channels, false}});
    EXPECT_TRUE(app.panel_layout.channels_shown);
    EXPECT_FALSE(app.panel_layout.members_shown);
}

// The message list reports where the reader is after its frame and drops
// the scroll target it moved to, but never one set after it was drawn: a
// search result clicked in the same frame still scrolls the next one.
TEST(ActionsInOrder, ReadingPositionDropsOnlyTheTargetTheListReached) {
    using Target = std::optional<ScrollPoint>;
    // before is the target before the frame, first is an action applied ahead of the position
    // report, reached is what the list says it scrolled to, and after is the target expected to
    // remain.
    struct Case {
        const char* name;
        Target before;
        Action first;
        Target reached;
        Target after;
    } cases[] = {
        {"the target reached", ScrollPoint{7, 0}, actions::ClearStatus{}, ScrollPoint{7, 0}, std::nullopt},
        {"none before, none reached", std::nullopt, actions::ClearStatus{}, std::nullopt, std::nullopt},
        {"a result clicked in the frame", std::nullopt, actions::OpenSearchResult{1, 9}, std::nullopt,
         ScrollPoint{9, 0}},
        {"a result replacing the reached target", ScrollPoint{7, 0}, actions::OpenSearchResult{1, 9},
         ScrollPoint{7, 0}, ScrollPoint{9, 0}},
    };
    for (const Case& c : cases) {
        ClientApp app;
        app.room_selection = RoomSelection::text_channel(1);
        app.room.loaded_lines = {test::line_of(1, 7), test::line_of(1, 9)};
        app.room.scroll_target = c.before;
        // The anchor, last visible id and at-end flag are the same in every case and must be
        // copied into the room whatever happens to the target.
        actions::KeepReadingPosition position;
        position.anchor = ScrollPoint{7, -12};
        position.last_visible = 9;
        position.at_end = true;
        position.reached_target = c.reached;
        // ClearStatus serves as a first action that leaves the scroll target untouched, so only
        // the position report can change it.
        apply_actions(app, test::recorded_ports().ports, {c.first, position});
        EXPECT_EQ(app.room.scroll_target, c.after) << c.name;
        EXPECT_EQ(app.room.scroll_anchor, (ScrollPoint{7, -12})) << c.name;
        EXPECT_EQ(app.room.scroll_last_visible, std::optional<std::int64_t>(9)) << c.name;
        EXPECT_TRUE(app.room.scroll_at_end) << c.name;
    }
}

// The update screen's and the update bar's actions, from the phases they
// come in: the screen closes, and a download starts only where none runs.
TEST(UpdateScreenActions, MoveThePhase) {
    // drawn is the expected drawn_once flag and downloads is how many download threads must be
    // started.
    struct Case {
        const char* name;
        UpdatePhase before;
        Action action;
        UpdatePhase after;
        bool drawn;
        int downloads;
    } cases[] = {
        {"close a failed download", update_phase::Failed{"x"}, actions::CloseUpdateScreen{}, update_phase::Idle{},
         false, 0},
        {"close a failed installation", update_phase::InstallFailed{"x"}, actions::CloseUpdateScreen{},
         update_phase::Idle{}, false, 0},
        {"retry a failed download", update_phase::Failed{"x"}, actions::StartUpdateDownload{},
         update_phase::Downloading{}, false, 1},
        {"the bar while idle", update_phase::Idle{}, actions::StartUpdateDownload{}, update_phase::Downloading{},
         false, 1},
        {"no second download", update_phase::Verifying{}, actions::StartUpdateDownload{}, update_phase::Verifying{},
         false, 0},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        ClientApp app;
        // A temporary settings directory keeps anything the update code writes out of the user's
        // real settings.
        app.settings_dir = dir.path();
        // A release must be present for StartUpdateDownload to have something to download.
        app.update.release = test::release_of("99.0.0");
        int downloads = 0;
        app.update.update_screen.phase = c.before;
        test::RecordedPorts ports = test::recorded_ports();
        // The thread starter is replaced by a counter, so no real download thread runs and the
        // test can count attempts.
        ports.ports.start_update_download_thread = [&](UpdateSender, Release) { ++downloads; };

        apply_action(app, ports.ports, c.action);

        EXPECT_EQ(app.update.update_screen.phase, c.after) << c.name;
        EXPECT_EQ(app.update.update_screen.drawn_once, c.drawn) << c.name;
        // "no second download": while Verifying, StartUpdateDownload neither changes the phase nor
        // starts a thread.
        EXPECT_EQ(downloads, c.downloads) << c.name;
    }
}

}  // namespace
}  // namespace quorin
