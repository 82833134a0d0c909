/*
 * Drives apply_events through the Events fixture: a signed-in, connected ClientApp with a real
 * chat store in a temporary directory, a manual clock and a session double whose far end takes
 * pushed events and records sent commands. deliver pushes items and runs one apply_events step, so
 * items delivered together are handled within the same step. The tests cover choosing and opening
 * a room from the channel list, merging history and older pages, matching answers to the request
 * they settle, gating until the channel list arrives, presence and voice, pacing of the outbox,
 * ending the session, and keeping loaded lines within their byte and line bounds while paging far
 * back and reading down again.
 */
#include "ui/apply_events.h"

#include "app_fixture.h"
#include "client_chat/outbox.h"
#include "session_double.h"
#include "net/send_command.h"
#include "ui/apply_action.h"
#include "ui/client_state.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorin {
namespace {

using test::line_of;

// Most tests work in channel 5; channel 6 stands in for a channel that is not on screen.
constexpr std::uint64_t kRoom = 5;

// Channels are named "c" plus their id, with the last field false throughout.
std::vector<TextChannel> channel_list(std::initializer_list<std::uint64_t> ids) {
    std::vector<TextChannel> list;
    for (std::uint64_t id : ids) list.push_back(TextChannel{id, "c" + std::to_string(id), false});
    return list;
}

std::vector<ChatLine> lines_of(std::uint64_t room, std::int64_t first, std::size_t count) {
    std::vector<ChatLine> lines;
    for (std::size_t i = 0; i < count; ++i) lines.push_back(line_of(room, first + std::int64_t(i)));
    return lines;
}

// Signed in and connected, with a real store and a session double.
class Events : public ::testing::Test {
protected:
    void SetUp() override {
        // The now port and the store share the manual clock, so pacing tests control time with
        // clock.advance.
        ports.ports.now = clock;
        app.link.session.emplace(test::make_session_double(far));
        app.sign_in.server = default_server_settings();
        app.link.account_id = 42;
        app.sign_in.login_name = "anna";
        app.link.connected = true;
        // The store is keyed by this server URL, account 42 and "anna";
        // HistoryLoadsAndRemembersTheRoom reopens it with the same values to read what was saved.
        auto store = open_chat_store(dir.path(), "ws://127.0.0.1:1/", 42, "anna", clock);
        // A failure here stops SetUp, and the test reports the store's error text.
        ASSERT_TRUE(store) << store.error().text;
        app.store = std::move(*store);
    }

    // All items are queued before a single step, letting tests check ordering and what one step
    // does with several items at once.
    void deliver(std::vector<EventQueueItem> items) {
        for (auto& item : items) far.push(std::move(item));
        apply_events(app, ports.ports);
    }
    void deliver(EventQueueItem item) {
        far.push(std::move(item));
        apply_events(app, ports.ports);
    }

    // The channel list has arrived and channel kRoom shows `count` lines from id 100.
    void show_room(std::size_t count) {
        // The channel list goes first because answers wait until it has arrived; the Open command
        // it produces is then discarded so tests start with an empty command log.
        deliver(Event(events::Channels{channel_list({kRoom, 6}), false}));
        deliver(Event(events::History{kRoom, lines_of(kRoom, 100, count), {}}));
        far.take_commands();
    }

    test::TempDir dir;
    test::ManualClock clock;
    test::SessionFarEnds far;
    test::RecordedPorts ports = test::recorded_ports();
    ClientApp app;
};

TEST_F(Events, ChannelListChoosesTheRoomAndOpensIt) {
    // remembered is the stored navigation, again sets channels_received before the list arrives,
    // and view_reset says the loaded lines must be emptied.
    struct Case {
        const char* name;
        std::optional<std::uint64_t> remembered;  // in the store when the first list comes
        RoomSelection before;
        bool again;
        std::vector<TextChannel> channels;
        RoomSelection after;
        std::vector<Command> sent;
        bool view_reset;
    } cases[] = {
        {"first: remembered room listed", kRoom, RoomSelection::text_channel(0), false, channel_list({4, kRoom}),
         RoomSelection::text_channel(kRoom), {commands::Open{kRoom}}, false},
        {"first: remembered room gone", 9, RoomSelection::text_channel(0), false, channel_list({4, kRoom}),
         RoomSelection::text_channel(4), {commands::Open{4}}, true},
        {"first: no memory, selection listed", std::nullopt, RoomSelection::text_channel(kRoom), false,
         channel_list({4, kRoom}), RoomSelection::text_channel(kRoom), {commands::Open{kRoom}}, false},
        {"again: selection still listed", kRoom, RoomSelection::text_channel(kRoom), true, channel_list({4, kRoom}),
         RoomSelection::text_channel(kRoom), {}, false},
        {"again: selection gone", std::nullopt, RoomSelection::text_channel(kRoom), true, channel_list({4}),
         RoomSelection::text_channel(4), {commands::Open{4}}, true},
        {"empty list", std::nullopt, RoomSelection::text_channel(kRoom), true, {}, RoomSelection::game_room(), {}, true},
        {"voice room stays", kRoom, RoomSelection::voice_room(1), true, channel_list({4}), RoomSelection::voice_room(1),
         {}, false},
    };
    // One fixture app runs every case, so each case first sets all the fields that its outcome
    // depends on.
    for (Case& c : cases) {
        app.channels_received = c.again;
        app.store.navigation = c.remembered;
        app.room_selection = c.before;
        // Three lines of the previous room are preloaded, so an emptied list shows that the view
        // was reset.
        app.room.loaded_room = c.before.value;
        app.room.loaded_lines = lines_of(c.before.value, 1, 3);
        app.room.more_history = true;
        deliver(Event(events::Channels{c.channels, false}));
        EXPECT_EQ(app.room_selection, c.after) << c.name;
        EXPECT_EQ(far.take_commands(), c.sent) << c.name;
        EXPECT_TRUE(app.channels_received) << c.name;
        // Once the first list has used the remembered room, navigation is cleared.
        if (!c.again) {
            EXPECT_FALSE(app.store.navigation) << c.name << ": the memory is used once";
        }
        EXPECT_EQ(app.room.loaded_lines.empty(), c.view_reset) << c.name;
        if (c.view_reset) {
            EXPECT_FALSE(app.room.more_history) << c.name;
        }
    }
}

TEST_F(Events, HistoryLoadsAndRemembersTheRoom) {
    deliver(Event(events::Channels{channel_list({kRoom}), false}));
    far.take_commands();
    ReactionsMap reactions{{101, {Reaction{"👍", 2, true}}}};
    // A full page of 100 lines means older history may exist; the 99-line page in the next test
    // leaves more_history false.
    deliver(Event(events::History{kRoom, lines_of(kRoom, 100, 100), reactions}));
    EXPECT_EQ(app.room.loaded_room, kRoom);
    EXPECT_EQ(app.room.loaded_lines.size(), 100u);
    EXPECT_TRUE(app.room.more_history);
    EXPECT_EQ(app.room.loaded_reactions, reactions);
    EXPECT_FALSE(app.link.status_text);
    // Opened without a clock, only to check that the room just loaded was written to disk as the
    // navigation.
    auto reopened = open_chat_store(dir.path(), "ws://127.0.0.1:1/", 42, "anna");
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->navigation, kRoom);

    // Channel 6 is not the loaded room, so its history must leave the view alone.
    deliver(Event(events::History{6, lines_of(6, 1, 3), {}}));
    EXPECT_EQ(app.room.loaded_room, kRoom) << "history of a channel not on screen is dropped";
}

TEST_F(Events, HistoryWithoutAStoreStillLoadsAndShowsTheWriteFailure) {
    // A default ChatStore has no database, so remembering the room fails, yet the lines are still
    // shown.
    app.store = ChatStore{};
    deliver(Event(events::Channels{channel_list({kRoom}), false}));
    deliver(Event(events::History{kRoom, lines_of(kRoom, 100, 99), {}}));
    EXPECT_EQ(app.room.loaded_lines.size(), 99u);
    EXPECT_FALSE(app.room.more_history);
    EXPECT_EQ(app.link.status_text, kStoreWriteFailedText);
}

// A page out of order is sorted by id and a repeated id kept once, so that
// a lookup by id finds that id's own line.
TEST_F(Events, PagesOutOfOrderAreSortedByIdAndLookupsFindTheirOwnLine) {
    deliver(Event(events::Channels{channel_list({kRoom}), false}));
    std::vector<ChatLine> shuffled = {line_of(kRoom, 105), line_of(kRoom, 101), line_of(kRoom, 109),
                                      line_of(kRoom, 101), line_of(kRoom, 103)};
    // Id 101 appears twice; the second copy gets a different body so the test can tell which copy
    // was kept.
    shuffled[3].body = "second copy";
    deliver(Event(events::History{kRoom, shuffled, {}}));
    std::vector<std::int64_t> ids;
    for (const ChatLine& line : app.room.loaded_lines) ids.push_back(line.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{101, 103, 105, 109}));
    // The first copy of 101 wins; the later duplicate is dropped.
    EXPECT_NE(app.room.loaded_lines[0].body, "second copy");
    for (std::int64_t id : {101, 103, 105, 109}) {
        // Every id is found at its own position, which holds only if the lines are sorted and free
        // of duplicates.
        auto found = lower_bound_by_id(app.room.loaded_lines, id);
        ASSERT_NE(found, app.room.loaded_lines.end()) << id;
        EXPECT_EQ(found->id, id);
    }
    // An Older page applies only when its before matches this pending marker.
    app.room.older_request = 101;
    // The older page is unordered too; it is sorted and placed in front of 101.
    deliver(Event(events::Older{kRoom, 101, {line_of(kRoom, 7), line_of(kRoom, 3), line_of(kRoom, 5)}, {}}));
    ids.clear();
    for (const ChatLine& line : app.room.loaded_lines) ids.push_back(line.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 5, 7, 101, 103, 105, 109}));
}

TEST_F(Events, OlderPutsEarlierLinesInFrontOnlyForTheAwaitedPage) {
    struct Case {
        const char* name;
        std::vector<ChatLine> lines;
        std::int64_t before;
        std::size_t loaded_after;
        bool more_history;
    } cases[] = {
        {"99 lines", lines_of(kRoom, 1, 99), 100, 10 + 99, false},
        {"100 lines", lines_of(kRoom, 0, 100), 100, 10 + 100, true},
        {"100 lines none older", lines_of(kRoom, 100, 100), 100, 10, true},
        {"other room's lines dropped", lines_of(6, 1, 50), 100, 10, false},
    };
    for (Case& c : cases) {
        // show_room sends fresh History, so every case starts from the same ten lines.
        show_room(10);  // ids 100..109
        app.room.older_request = c.before;
        // The anchor becomes the scroll target only when lines were added in front, keeping the
        // reader's top row in place.
        app.room.scroll_anchor = ScrollPoint{100, 4};
        // The loaded 👍 for message 100 is replaced by the answer's 🔥 only when the page was
        // applied.
        app.room.loaded_reactions[100] = {Reaction{"👍", 1, false}};
        ReactionsMap reactions{{100, {Reaction{"🔥", 3, false}}}, {1, {Reaction{"👍", 1, true}}}};
        deliver(Event(events::Older{kRoom, c.before, c.lines, reactions}));
        EXPECT_EQ(app.room.loaded_lines.size(), c.loaded_after) << c.name;
        EXPECT_EQ(app.room.more_history, c.more_history) << c.name;
        EXPECT_FALSE(app.room.older_request) << c.name;
        for (std::size_t i = 1; i < app.room.loaded_lines.size(); ++i)
            ASSERT_LT(app.room.loaded_lines[i - 1].id, app.room.loaded_lines[i].id) << c.name;
        const bool put_in_front = c.loaded_after > 10;
        EXPECT_EQ(app.room.scroll_target, put_in_front ? std::optional<ScrollPoint>(ScrollPoint{100, 4}) : std::nullopt)
            << c.name;
        // An entry of the answer replaces the list of the same message.
        EXPECT_EQ(app.room.loaded_reactions[100].front().emoji, put_in_front ? "🔥" : "👍") << c.name;
        // Cleared so the next case's check sees only its own target.
        app.room.scroll_target.reset();
    }

    show_room(10);
    app.room.older_request = 100;
    // The marker says before 100, so an answer for before 90 is ignored and leaves the marker set.
    deliver(Event(events::Older{kRoom, 90, lines_of(kRoom, 0, 100), {}}));
    EXPECT_EQ(app.room.loaded_lines.size(), 10u) << "another before is ignored entirely";
    EXPECT_EQ(app.room.older_request, 100);
}

TEST_F(Events, MessageChangedReplacesOnlyHigherRevisions) {
    show_room(3);  // 100, 101, 102
    // Revision 0 is not higher than what is loaded, so the body stays "m101".
    ChatLine equal = line_of(kRoom, 101, 0);
    equal.body = "equal";
    deliver(Event(events::MessageChanged{equal}));
    EXPECT_EQ(app.room.loaded_lines[1].body, "m101");

    app.room.loaded_reactions[101] = {Reaction{"👍", 1, false}};
    // Revision 1 marks 101 deleted; the line keeps its place, and its reactions are dropped.
    ChatLine deleted = line_of(kRoom, 101, 1);
    deleted.deleted = true;
    deleted.body = "";
    deliver(Event(events::MessageChanged{deleted}));
    EXPECT_TRUE(app.room.loaded_lines[1].deleted) << "deleted lines stay, marked";
    EXPECT_EQ(app.room.loaded_lines.size(), 3u);
    EXPECT_FALSE(app.room.loaded_reactions.count(101));

    // A reaction on a deleted line is not applied.
    deliver(Event(events::ReactionChanged{kRoom, 101, "👍", 2, true}));
    EXPECT_FALSE(app.room.loaded_reactions.count(101));
}

TEST_F(Events, MessageChangedUpdatesEditorSearchAndDialog) {
    show_room(3);
    app.room.editor_line = line_of(kRoom, 102, 1);
    app.search.open = true;
    app.search.channel = kRoom;
    app.search.phase = search_phase::Searching{7, {}};
    // The dialog awaits an edit whose text is "new  "; when revision 2 of 102 arrives, the dialog
    // is closed.
    app.room.message_action = MessageAction{line_of(kRoom, 102, 1), std::nullopt, std::string("new  "), true};

    ChatLine mine = line_of(kRoom, 102, 2);
    mine.body = "new";
    deliver(Event(events::MessageChanged{mine}));
    EXPECT_EQ(app.room.editor_line, mine);
    // A change to the searched channel's history marks the running search as outdated.
    EXPECT_TRUE(std::holds_alternative<search_phase::HistoryChanged>(app.search.phase));
    EXPECT_FALSE(app.room.message_action) << "the awaited edit came back: the dialog is finished";

    deliver(Event(events::SearchResults{kRoom, 7, lines_of(kRoom, 100, 2)}));
    EXPECT_TRUE(std::holds_alternative<search_phase::HistoryChanged>(app.search.phase))
        << "a late answer to a search whose history changed is ignored";
}

TEST_F(Events, AnswersAreMatchedBeforeTheyApply) {
    show_room(3);
    app.search.open = true;
    app.search.channel = kRoom;
    app.search.phase = search_phase::Searching{7, {}};
    // Search id 6 does not match the running search 7, so the search stays in Searching.
    deliver(Event(events::SearchResults{kRoom, 6, lines_of(kRoom, 100, 2)}));
    EXPECT_TRUE(std::holds_alternative<search_phase::Searching>(app.search.phase));
    deliver(Event(events::SearchResults{kRoom, 7, lines_of(kRoom, 100, 2)}));
    ASSERT_TRUE(std::holds_alternative<search_phase::Results>(app.search.phase));
    EXPECT_EQ(std::get<search_phase::Results>(app.search.phase).lines.size(), 2u);

    app.room.source_request = SourceRequest{kRoom, 50};
    // The request is for message 50, so the source of 51 neither opens the editor nor clears the
    // request.
    deliver(Event(events::MessageSource{line_of(kRoom, 51)}));
    EXPECT_FALSE(app.room.editor_line);
    EXPECT_EQ(app.room.source_request, (SourceRequest{kRoom, 50})) << "another message: the request stays";
    deliver(Event(events::MessageSource{line_of(kRoom, 50)}));
    EXPECT_EQ(app.room.editor_line, line_of(kRoom, 50));
    EXPECT_FALSE(app.room.source_request);

    // Message 555 is not loaded, so no reaction entry is created for it.
    deliver(Event(events::ReactionChanged{kRoom, 555, "👍", 1, true}));
    EXPECT_FALSE(app.room.loaded_reactions.count(555)) << "not loaded";
    deliver(Event(events::ReactionChanged{kRoom, 101, "👍", 1, true}));
    EXPECT_EQ(app.room.loaded_reactions[101], (std::vector<Reaction>{{"👍", 1, true}}));
}

TEST_F(Events, GatedAnswersWaitForTheChannelList) {
    // channels_received is never set here, so both answers fall before the channel list and
    // neither may apply, even though the room and the request match.
    app.room_selection = RoomSelection::text_channel(kRoom);
    app.room.loaded_room = kRoom;
    app.room.loaded_lines = lines_of(kRoom, 100, 3);
    app.room.source_request = SourceRequest{kRoom, 100};
    deliver({Event(events::ReactionChanged{kRoom, 101, "👍", 1, true}),
             Event(events::MessageSource{line_of(kRoom, 100)})});
    EXPECT_TRUE(app.room.loaded_reactions.empty());
    EXPECT_FALSE(app.room.editor_line);
}

TEST_F(Events, PresenceSortsByFoldedNameAndKeepsServerAccounts) {
    auto member = [](std::uint64_t id, const char* name, std::optional<std::uint64_t> voice = std::nullopt) {
        return Member{id, name, voice, false};
    };
    // Sorting by folded name: alice, Bob, bob, ÉVA gives 2, 1, 3, 4; the two spellings of bob fold
    // alike and keep 1 before 3.
    deliver(Event(events::Presence{{member(1, "Bob"), member(2, "alice"), member(3, "bob"), member(4, "ÉVA")},
                                   std::nullopt}));
    std::vector<std::uint64_t> order;
    for (const Member& m : app.members) order.push_back(m.id);
    EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 1, 3, 4}));
    EXPECT_EQ(app.accounts, (std::vector<Account>{{2, "alice"}, {1, "Bob"}, {3, "bob"}, {4, "ÉVA"}}))
        << "before any accounts list, accounts follow the members";
    EXPECT_FALSE(app.accounts_from_server);

    // Once the server sends an accounts list it replaces the derived one, sorted by folded name:
    // amy before Zed.
    deliver(Event(events::Presence{{member(1, "Bob")}, std::vector<Account>{{9, "Zed"}, {8, "amy"}}}));
    EXPECT_EQ(app.accounts, (std::vector<Account>{{8, "amy"}, {9, "Zed"}}));
    EXPECT_TRUE(app.accounts_from_server);

    // A later presence without accounts leaves the server's list alone and replaces only the
    // members.
    deliver(Event(events::Presence{{member(2, "alice")}, std::nullopt}));
    EXPECT_EQ(app.accounts, (std::vector<Account>{{8, "amy"}, {9, "Zed"}}));
    EXPECT_EQ(app.members, (std::vector<Member>{member(2, "alice")}));
}

TEST_F(Events, PresenceKeepsOnlyTheVoicesOfTheCurrentRoom) {
    auto frame = std::vector<std::uint8_t>(640, 0);
    app.voice.voice_room = 3;
    // Playback is set to room 3 and holds a speaker for ids 1, 2 and 3 before presence arrives.
    set_voice_room(*far.playback, 3);
    for (std::uint64_t speaker : {1, 2, 3}) receive_voice_frame(*far.playback, speaker, 3, frame);
    ASSERT_EQ(far.playback->speakers.size(), 3u);
    // Only member 1 is in voice room 3; member 2 is in room 4 and member 3 in none, so their
    // speakers are removed.
    deliver(Event(events::Presence{{Member{1, "a", 3, false}, Member{2, "b", 4, false}, Member{3, "c", {}, false}},
                                   std::nullopt}));
    ASSERT_EQ(far.playback->speakers.size(), 1u);
    EXPECT_EQ(far.playback->speakers.id_at(0), 1u);
}

TEST_F(Events, VoiceStateAndErrorSettleTheVoiceRequest) {
    app.voice.wanted_voice_room = 3;
    // The server reports no voice room while room 3 is wanted, so Voice{3} is sent again and the
    // request is pending.
    deliver(Event(events::VoiceState{std::nullopt}));
    EXPECT_EQ(far.take_commands(), std::vector<Command>{commands::Voice{3}}) << "asks again for the wanted room";
    EXPECT_TRUE(app.voice.voice_request_pending);

    // Reaching the wanted room settles the request, restarts playback for room 3 and sends
    // Mute{true}.
    deliver(Event(events::VoiceState{3}));
    EXPECT_FALSE(app.voice.voice_request_pending);
    EXPECT_EQ(far.playback->room, 3u) << "audio restarted for the room";
    EXPECT_EQ(far.take_commands(), std::vector<Command>{commands::Mute{true}});

    app.voice.wanted_voice_room = 4;
    app.voice.voice_request_pending = true;
    app.room.older_request = 10;
    app.room.source_request = SourceRequest{kRoom, 1};
    app.room.message_action = MessageAction{line_of(kRoom, 1), std::nullopt, std::nullopt, true};
    // An error settles every pending request: the voice wish falls back to the current room 3, the
    // older and source markers clear, and the dialog stops awaiting but stays open.
    deliver(Event(events::Error{"Нет доступа."}));
    EXPECT_FALSE(app.voice.voice_request_pending);
    EXPECT_EQ(app.voice.wanted_voice_room, 3u) << "the current room becomes the wanted one";
    EXPECT_FALSE(app.room.older_request);
    EXPECT_FALSE(app.room.source_request);
    EXPECT_FALSE(app.room.message_action->awaiting);
    EXPECT_EQ(app.link.status_text, "Нет доступа.");
    EXPECT_FALSE(app.link.status_is_login_error);
    EXPECT_EQ(far.take_commands(), std::vector<Command>{commands::Mute{true}});

    // Without an account id, an error is treated as a login error.
    app.link.account_id.reset();
    deliver(Event(events::Error{"Неверный ник или пароль."}));
    EXPECT_TRUE(app.link.status_is_login_error);
}

TEST_F(Events, PostedAndPostFailedSettleTheOutbox) {
    show_room(3);
    app.store.drafts[kRoom] = "hello";
    // send_draft moves the draft into the outbox with a nonce; the two nonces identify the entries
    // below.
    ASSERT_TRUE(send_draft(app.store, kRoom));
    app.store.drafts[kRoom] = "second";
    ASSERT_TRUE(send_draft(app.store, kRoom));
    const std::string first = app.store.outbox[0].nonce, second = app.store.outbox[1].nonce;

    ChatLine posted = line_of(kRoom, 200);
    // Posted for the first nonce appends the line and removes that entry, leaving only the second.
    deliver(Event(events::Posted{kRoom, first, posted}));
    EXPECT_EQ(app.room.loaded_lines.back(), posted);
    ASSERT_EQ(app.store.outbox.size(), 1u);

    // PostFailed keeps the entry, storing the server's reason on it and in the status.
    deliver(Event(events::PostFailed{kRoom, second, "Сообщение отклонено."}));
    EXPECT_EQ(app.link.status_text, "Сообщение отклонено.");
    EXPECT_EQ(app.store.outbox[0].error, "Сообщение отклонено.");

    // Without a database: the line still arrives and the failure is shown.
    app.store = ChatStore{};
    // The store can't remove the entry without a database, but the line is still appended and the
    // failure shown.
    deliver(Event(events::Posted{kRoom, second, line_of(kRoom, 201)}));
    EXPECT_EQ(app.room.loaded_lines.back().id, 201);
    EXPECT_EQ(app.link.status_text, kStoreWriteFailedText);
}

TEST_F(Events, EndedStopsTheStepAndTheRestIsNeverApplied) {
    std::vector<EventQueueItem> items;
    // 33 items, with Ended as the 10th: the status would read "notice 33" if the items after Ended
    // were applied.
    for (int i = 1; i <= 33; ++i) {
        if (i == 10)
            items.emplace_back(SessionNotice(notices::Ended{"Сессия завершена."}));
        else
            items.emplace_back(Event(events::Notice{"notice " + std::to_string(i)}));
    }
    deliver(std::move(items));
    EXPECT_EQ(app.link.status_text, "Сессия завершена.");
    // Ending drops the session and the account.
    EXPECT_FALSE(app.link.session);
    EXPECT_FALSE(app.link.account_id);
    // A second step finds nothing left to apply, so the Ended text stays.
    apply_events(app, ports.ports);
    EXPECT_EQ(app.link.status_text, "Сессия завершена.");
}

TEST_F(Events, OutboxHandOverIsGatedAndPaced) {
    app.store.drafts[kRoom] = "one";
    ASSERT_TRUE(send_draft(app.store, kRoom));
    app.store.drafts[kRoom] = "two";
    ASSERT_TRUE(send_draft(app.store, kRoom));

    // The outbox holds two entries, but none is sent before the channel list arrives.
    apply_events(app, ports.ports);
    EXPECT_TRUE(far.take_commands().empty()) << "nothing before the channel list";

    deliver(Event(events::Channels{channel_list({kRoom}), false}));
    auto sent = far.take_commands();
    // The channel list triggers Open, then the first outbox entry; its nonce goes in flight and
    // last_pump records the time.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], Command(commands::Open{kRoom}));
    const auto& post = std::get<commands::Post>(sent[1]);
    EXPECT_EQ(post.body, "one");
    EXPECT_EQ(app.store.in_flight.count(post.nonce), 1u);
    EXPECT_EQ(app.store.last_pump, clock());

    // The clock has not moved, so the second entry must wait.
    apply_events(app, ports.ports);
    EXPECT_TRUE(far.take_commands().empty()) << "one hand-over per 150 ms";
    clock.advance(kPumpSpacing);
    apply_events(app, ports.ports);
    sent = far.take_commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<commands::Post>(sent[0]).body, "two");

    // Offline, with nothing in flight and the spacing elapsed, only the connection can be what
    // holds the entry back.
    app.link.connected = false;
    clear_in_flight(app.store);
    clock.advance(kPumpSpacing);
    apply_events(app, ports.ports);
    EXPECT_TRUE(far.take_commands().empty()) << "nothing while not connected";
}

TEST_F(Events, AFullCommandQueueMarksNothingInFlight) {
    test::SessionFarEnds small;
    // The second argument sets the double's queue size; the Sit below alone fills it.
    app.link.session.emplace(test::make_session_double(small, 1));
    app.channels_received = true;
    app.store.drafts[kRoom] = "one";
    ASSERT_TRUE(send_draft(app.store, kRoom));
    ASSERT_TRUE(send_command(app.link, commands::Sit{}));  // fills the queue

    apply_events(app, ports.ports);
    // The refused hand-over leaves nothing in flight and last_pump unset, so pacing does not delay
    // the retry.
    EXPECT_TRUE(app.store.in_flight.empty());
    EXPECT_FALSE(app.store.last_pump);
    EXPECT_EQ(small.take_commands(), std::vector<Command>{commands::Sit{}});

    apply_events(app, ports.ports);  // offered again on the next frame
    auto sent = small.take_commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<commands::Post>(sent[0]).body, "one");
    EXPECT_EQ(app.store.in_flight.size(), 1u);
}

// Lines of a hostile or broken server: 400 "line" events of 1.9 MiB while
// the reader has no scroll anchor (so the ordinary cut never applies) hold
// at most kLoadedBytesMax of text; the newest lines stay, the dropped ones
// take their reactions with them and can be fetched again.
TEST_F(Events, HugeLinesKeepTheLoadedTextBoundedWithoutAnAnchor) {
    show_room(10);  // ids 100..109
    deliver(Event(events::ReactionChanged{kRoom, 100, "👍", 2, true}));
    ASSERT_TRUE(app.room.loaded_reactions.count(100));
    ASSERT_FALSE(app.room.scroll_anchor);

    // 400 lines of 1900 KiB each: together far more than kLoadedBytesMax, so trimming has to
    // happen during the loop.
    constexpr std::size_t kBody = 1900 * 1024;
    constexpr std::int64_t kFirst = 1000, kCount = 400;
    std::size_t most_held = 0;
    for (std::int64_t id = kFirst; id < kFirst + kCount; ++id) {
        ChatLine line = line_of(kRoom, id);
        line.body.assign(kBody, 'x');
        deliver(Event(events::Line{std::move(line)}));
        // The second-newest line gets a reaction, to check that kept lines keep theirs.
        if (id == kFirst + kCount - 2) deliver(Event(events::ReactionChanged{kRoom, id, "🔥", 1, false}));
        std::size_t held = 0;
        // Capacity rather than size is summed, so the bound covers the memory actually held.
        for (const ChatLine& loaded : app.room.loaded_lines) held += loaded.body.capacity() + loaded.name.capacity();
        most_held = std::max(most_held, held);
    }
    EXPECT_LE(most_held, kLoadedBytesMax);
    // Trimming may not overshoot: at least as many lines remain as fit in the bound, each counted
    // with its body, the ChatLine itself and 16 bytes.
    ASSERT_GE(app.room.loaded_lines.size(), kLoadedBytesMax / (kBody + sizeof(ChatLine) + 16));
    // The newest lines, without a gap.
    EXPECT_EQ(app.room.loaded_lines.back().id, kFirst + kCount - 1);
    for (std::size_t i = 1; i < app.room.loaded_lines.size(); ++i)
        EXPECT_EQ(app.room.loaded_lines[i].id, app.room.loaded_lines[i - 1].id + 1);
    EXPECT_FALSE(app.room.loaded_reactions.count(100)) << "reactions of dropped lines go with them";
    EXPECT_TRUE(app.room.loaded_reactions.count(kFirst + kCount - 2)) << "reactions of kept lines stay";
    EXPECT_TRUE(app.room.more_history) << "the older-history button fetches the dropped lines again";
}

// A reader paging back far: the pages fetched and the row on top stay, the
// newest lines go instead; a new line then waits. Asked again at the last
// loaded line, the dropped lines come back a page at a time from where
// their pages start, then the channel's history with the page before it
// that reaches the loaded lines brings the newest below them.
TEST_F(Events, PagingFarBackDropsTheNewestLinesUntilTheHistoryComesAgain) {
    deliver(Event(events::Channels{channel_list({kRoom}), false}));
    // The view starts with the newest page, ids 100,000..100,099.
    deliver(Event(events::History{kRoom, lines_of(kRoom, 100'000, 100), {}}));
    far.take_commands();
    std::int64_t oldest = 100'000;
    // Thirty pages back with the anchor on the oldest line: each answer is placed in front and the
    // anchor becomes the target, so when the line bound is hit the newest lines are dropped.
    for (int page = 0; page < 30; ++page) {
        app.room.scroll_anchor = ScrollPoint{oldest, 3};
        app.room.scroll_last_visible = oldest + 5;
        app.room.older_request = oldest;
        deliver(Event(events::Older{kRoom, oldest, lines_of(kRoom, oldest - 100, 100), {}}));
        ASSERT_LE(app.room.loaded_lines.size(), kLoadedLinesMax) << page;
        EXPECT_EQ(app.room.scroll_target, (ScrollPoint{oldest, 3})) << page;
        app.room.scroll_target.reset();
        oldest -= 100;
        ASSERT_EQ(app.room.loaded_lines.front().id, oldest) << page;
    }
    // Dropping the newest lines sets newer_missing, and the last loaded id is now below 100,099.
    EXPECT_TRUE(app.room.newer_missing);
    const std::int64_t last = app.room.loaded_lines.back().id;
    ASSERT_LT(last, 100'099);

    deliver(Event(events::Line{line_of(kRoom, 200'000)}));
    // While newer lines are missing, a live line is not appended; the history fetched later brings
    // it.
    EXPECT_EQ(app.room.loaded_lines.back().id, last) << "it comes with the history";

    app.room.scroll_anchor = ScrollPoint{last - 4, -10};
    app.room.scroll_last_visible = last;
    apply_action(app, ports.ports, actions::RequestNewest{kRoom});
    // Asking twice is meant to send just one command, which the "asked once" check below verifies.
    apply_action(app, ports.ports, actions::RequestNewest{kRoom});
    // The server holds 70,000..100,099 and 199,901..200,000; the reader asks
    // again at each new last line.
    std::vector<std::int64_t> server;
    for (std::int64_t id = 70'000; id <= 100'099; ++id) server.push_back(id);
    for (std::int64_t id = 199'901; id <= 200'000; ++id) server.push_back(id);
    // Returns up to 100 server ids just below before, e.g. before 100,000 gives 99,900..99,999.
    auto page_before = [&](std::int64_t before) {
        auto end = std::lower_bound(server.begin(), server.end(), before);
        std::vector<ChatLine> page;
        for (auto id = end - std::min<std::ptrdiff_t>(100, end - server.begin()); id != end; ++id)
            page.push_back(line_of(kRoom, *id));
        return page;
    };
    std::vector<std::string> asked;
    // An empty command log means nothing is pending, so the reader asks again; 20 rounds caps the
    // loop.
    for (int round = 0; round < 20 && app.room.newer_missing; ++round) {
        std::vector<Command> sent = far.take_commands();
        if (sent.empty()) {
            apply_action(app, ports.ports, actions::RequestNewest{kRoom});
            continue;
        }
        ASSERT_EQ(sent.size(), 1u) << "asked once";
        if (std::holds_alternative<commands::Open>(sent[0])) {
            asked.push_back("open");
            // The newest page 199,901..200,000 is kept apart, not appended, until the older pages
            // reach it.
            deliver(Event(events::History{kRoom, lines_of(kRoom, 199'901, 100), {}}));
            EXPECT_FALSE(app.room.newest_request);
            EXPECT_LT(app.room.loaded_lines.back().id, 199'901) << "the page waits until it meets the loaded lines";
        } else {
            const auto& older = std::get<commands::Older>(sent[0]);
            asked.push_back(std::to_string(older.before));
            deliver(Event(events::Older{kRoom, older.before, page_before(older.before), {}}));
        }
        // The line bound covers the loaded lines and the lines held below them together.
        ASSERT_LE(app.room.loaded_lines.size() + app.room.newer_lines.size(), kLoadedLinesMax);
    }
    // The page of the first dropped line, then the rest from the newest down.
    const std::vector<std::string> pages{"100000", "open", "199901", "100000"};
    EXPECT_EQ(asked, pages);
    EXPECT_FALSE(app.room.newer_missing);
    EXPECT_FALSE(app.room.newer_request);
    EXPECT_TRUE(app.room.newer_lines.empty());
    EXPECT_EQ(app.room.scroll_target, (ScrollPoint{last - 4, -10})) << "the row on top stays";
    auto joined = std::lower_bound(app.room.loaded_lines.begin(), app.room.loaded_lines.end(), last,
                                   [](const ChatLine& line, std::int64_t id) { return line.id < id; });
    ASSERT_NE(joined, app.room.loaded_lines.end());
    // From last to the end: last itself, the 100,099 - last lines after it, and the 100 newest
    // lines.
    ASSERT_EQ(app.room.loaded_lines.end() - joined, 1 + (100'099 - last) + 100);
    for (auto line = joined + 1; line != app.room.loaded_lines.end(); ++line)
        ASSERT_EQ(line->id, line[-1].id == 100'099 ? 199'901 : line[-1].id + 1);
    deliver(Event(events::Line{line_of(kRoom, 200'001)}));
    // Once joined, a live line appends right away.
    EXPECT_EQ(app.room.loaded_lines.back().id, 200'001);
}

// A channel of `lines` lines paged back to its first line and then read
// down, as the message list reports it: every line shows, in order, the
// top row never jumps, and the loaded lines with those fetched below them
// stay within the bound. The server answers "open" with the newest page
// and "older" with the page before a line; one line arrives meanwhile.
// Returns the pages asked for while reading down, and the lines missing
// below the loaded ones when reading began.
class ReadingDown : public Events {
protected:
    // pages counts the commands answered while reading down; gap is how many lines were missing
    // below the loaded ones when reading began.
    struct Fetched {
        int pages = 0;
        std::int64_t gap = 0;
    };
    Fetched read_down_after_paging_back(const std::int64_t kLines);
};

ReadingDown::Fetched ReadingDown::read_down_after_paging_back(const std::int64_t kLines) {
    constexpr std::size_t kRows = 20, kStep = 7;  // rows in sight, rows a scroll moves
    std::int64_t server_newest = kLines;
    auto page_before = [&](std::int64_t before) {
        // Clamped to the server's newest line and never below id 1, so the first page can be
        // short, e.g. before 50 gives ids 1..49.
        const std::int64_t end = std::min(before, server_newest + 1);
        const std::int64_t first = std::max<std::int64_t>(1, end - std::int64_t(kFullPage));
        return lines_of(kRoom, first, std::size_t(end - first));
    };
    std::size_t most_held = 0;
    int pages = 0;
    auto answer = [&] {
        for (Command& command : far.take_commands()) {
            ++pages;
            if (std::holds_alternative<commands::Open>(command)) {
                deliver(Event(events::History{kRoom, page_before(server_newest + 1), {}}));
                // The first Open also brings one live line, so the channel ends at kLines + 1;
                // after that server_newest no longer equals kLines.
                if (server_newest == kLines) deliver(Event(events::Line{line_of(kRoom, ++server_newest)}));
            } else if (auto* older = std::get_if<commands::Older>(&command)) {
                deliver(Event(events::Older{kRoom, older->before, page_before(older->before), {}}));
            } else {
                ADD_FAILURE() << "unexpected command " << command.index();
            }
            most_held = std::max(most_held, app.room.loaded_lines.size() + app.room.newer_lines.size());
        }
    };
    auto index_of = [&](std::int64_t id) {
        auto at = lower_bound_by_id(app.room.loaded_lines, id);
        // Clamped to the last index, so an id past the loaded lines maps to the bottom line.
        return std::min(std::size_t(at - app.room.loaded_lines.begin()), app.room.loaded_lines.size() - 1);
    };
    // One frame of the list with its top row at `top` (as far down as the
    // rows allow); returns the top row's id.
    std::int64_t next_seen = 0;  // 0: not reading yet
    auto frame = [&](std::size_t top) {
        const std::vector<ChatLine>& lines = app.room.loaded_lines;
        // The top row is kept at least kRows rows above the end, e.g. 100 loaded lines allow a top
        // of 80 at most.
        top = std::min(top, lines.size() - std::min(lines.size(), kRows));
        const std::size_t bottom = std::min(top + kRows, lines.size()) - 1;
        // Each row shown must be next_seen or earlier; a larger id means lines were skipped on the
        // way down.
        for (std::size_t i = top; next_seen > 0 && i <= bottom; ++i) {
            if (lines[i].id > next_seen) ADD_FAILURE() << "lines " << next_seen << " to " << lines[i].id - 1 << " skipped";
            next_seen = std::max(next_seen, lines[i].id + 1);
        }
        // Newest lines are requested only from the bottom row with nothing pending, as the message
        // list would do.
        const bool ask_newest = app.room.newer_missing && !app.room.newest_request && !app.room.newer_request &&
                                !app.room.scroll_target && bottom == lines.size() - 1;
        const std::int64_t top_id = lines[top].id;
        apply_action(app, ports.ports,
                     actions::KeepReadingPosition{ScrollPoint{top_id, 0}, lines[bottom].id,
                                                  bottom == lines.size() - 1, app.room.scroll_target});
        if (ask_newest) apply_action(app, ports.ports, actions::RequestNewest{kRoom});
        return top_id;
    };
    // Where the list puts its top row: at the scroll target, else at the
    // end while it follows it, else where the reader left it.
    auto placed = [&](std::int64_t reader_top) {
        if (app.room.scroll_target) return index_of(app.room.scroll_target->message_id);
        // Returning the size pushes the top past the end, so frame clamps it to the last full
        // screen.
        if (app.room.scroll_at_end) return app.room.loaded_lines.size();
        return index_of(reader_top);
    };

    deliver(Event(events::Channels{channel_list({kRoom}), false}));
    far.take_commands();
    deliver(Event(events::History{kRoom, page_before(kLines + 1), {}}));
    int clicks = 0;  // on the older-history button
    // The first frame, at the end of the newest page, before any older pages are asked for.
    std::int64_t top = frame(app.room.loaded_lines.size());
    // Each click shows the top, asks for the page before the oldest line, answers it, and places
    // the top row again; 1000 clicks is the cap.
    for (; app.room.more_history && clicks < 1'000; ++clicks) {
        top = frame(0);
        apply_action(app, ports.ports, actions::RequestOlder{kRoom, app.room.loaded_lines.front().id});
        answer();
        top = frame(placed(top));
        EXPECT_FALSE(app.room.newest_request) << "the reader is at the top";
    }
    // Full pages before the newest, and one empty: the last full one could
    // have had more before it.
    EXPECT_EQ(clicks, kLines / std::int64_t(kFullPage));
    EXPECT_EQ(app.room.loaded_lines.front().id, 1);
    EXPECT_TRUE(app.room.newer_missing) << "paging back this far drops the newest lines";

    pages = 0;
    const std::int64_t gap = server_newest - app.room.loaded_lines.back().id;
    next_seen = 1;
    top = frame(0);
    // Each frame answers the commands sent, then scrolls kStep rows below the current top, until
    // every line up to the newest has been seen.
    for (int frames = 0; next_seen <= server_newest && frames < 100'000; ++frames) {
        answer();
        const std::int64_t shown = frame(placed(app.room.loaded_lines[std::min(index_of(top) + kStep, app.room.loaded_lines.size() - 1)].id));
        EXPECT_GE(shown, top) << "the top row moved back";
        top = shown;
    }
    EXPECT_EQ(next_seen, server_newest + 1) << "the reading stopped before the end";
    // The one live line that arrived during the first Open must also be read.
    EXPECT_EQ(server_newest, kLines + 1);
    EXPECT_LE(most_held, kLoadedLinesMax);
    EXPECT_FALSE(app.room.newer_missing);
    EXPECT_TRUE(app.room.newer_lines.empty());
    return Fetched{pages, gap};
}

// 3,300 lines: enough for paging back to drop the newest lines, with a short gap left below.
TEST_F(ReadingDown, ReadingDownAfterPagingBackShowsEveryLineInOrder) { read_down_after_paging_back(3'300); }

// Each cut of the bound drops lines above the reader that were fetched
// already; where their pages start is kept, so the next fill asks for the
// page just above the loaded lines instead of coming down again from the
// channel's newest: a 10,400-line gap takes about one page per 100 lines
// (coming down from the newest each time took 398).
TEST_F(ReadingDown, AWideGapIsFetchedOncePageByPage) {
    // 13,300 lines leave a gap of at least 10,000 lines below the loaded ones.
    const Fetched fetched = read_down_after_paging_back(13'300);
    ASSERT_GE(fetched.gap, 10'000);
    // At most one page per kFullPage lines of gap plus two, which is what fetching just above the
    // loaded lines gives.
    EXPECT_LE(fetched.pages, fetched.gap / std::int64_t(kFullPage) + 2) << "a gap of " << fetched.gap;
}

TEST_F(Events, GameAndNoticeAreTakenAsTheyCome) {
    Game game;
    game.turn = 1;
    game.board[5][3] = 2;
    // Both events in one step: the game state replaces the app's, and the notice text becomes the
    // status.
    deliver({Event(events::Game{game}), Event(events::Notice{"Сервер перезапустится."})});
    EXPECT_EQ(app.game_state, game);
    EXPECT_EQ(app.link.status_text, "Сервер перезапустится.");
}

}  // namespace
}  // namespace quorin
