/*
 * Tests for the client state functions: how add_line_to_room admits, orders, replaces and trims
 * the loaded lines of the text channel on screen under a line count bound and a byte bound; how
 * update_reaction changes reaction counts; how the channel list and the fields that follow it
 * react to ownership; and how voice requests, sign-out and audio restarts change the app. Most
 * tests build a ClientApp with app_with_lines, call one function and check the resulting fields. A
 * session double's far ends record the commands sent and the playback's room, so the voice and
 * audio tests can check what reached the other side of the session.
 */
#include "ui/channel_manager.h"
#include "ui/client_state.h"

#include "session_double.h"
#include "net/send_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace quorin {
namespace {

using test::line_of;

// Room id of the selected and loaded text channel in every fixture; room 6 stands for some other
// channel in the filtering cases.
constexpr std::uint64_t kStateRoom = 5;

// A text channel on screen with `count` lines loaded, ids 1000, 1010, ...
ClientApp app_with_lines(std::size_t count) {
    ClientApp app;
    // Both the selection and loaded_room are set because a line is kept only when the text channel
    // on screen is also the one whose lines are loaded, as the first test's table shows.
    app.room_selection = RoomSelection::text_channel(kStateRoom);
    app.room.loaded_room = kStateRoom;
    // Ids step by 10 so a test can insert a line between two neighbours, e.g. 1015 between 1010
    // and 1020; line i gets id 1000 + 10 * i, so with 600 lines the newest is 6990.
    for (std::size_t i = 0; i < count; ++i) app.room.loaded_lines.push_back(line_of(kStateRoom, 1000 + 10 * std::int64_t(i)));
    return app;
}

// Strictly rising ids prove the order and the absence of duplicates at once; an empty or one-line
// list passes.
bool ascending_unique(const std::vector<ChatLine>& lines) {
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (lines[i - 1].id >= lines[i].id) return false;
    return true;
}

TEST(AddLineToRoom, KeepsOnlyLinesOfTheLoadedChannelOnScreen) {
    // kept means the list grows from two lines to three; every other field says what is on screen
    // and what is loaded.
    struct Case {
        const char* name;
        RoomSelection selection;
        std::optional<std::uint64_t> loaded_room;
        std::uint64_t line_room;
        bool kept;
    } cases[] = {
        {"shown and loaded", RoomSelection::text_channel(kStateRoom), kStateRoom, kStateRoom, true},
        {"other channel's line", RoomSelection::text_channel(kStateRoom), kStateRoom, 6, false},
        {"history not arrived yet", RoomSelection::text_channel(kStateRoom), std::nullopt, kStateRoom, false},
        {"voice room on screen", RoomSelection::voice_room(kStateRoom), kStateRoom, kStateRoom, false},
        {"game room on screen", RoomSelection::game_room(), kStateRoom, kStateRoom, false},
        {"loaded other than selected", RoomSelection::text_channel(kStateRoom), 6, kStateRoom, false},
    };
    // Each case starts from a fresh two-line app and overrides only the selection and loaded room,
    // so just the new line's admission is measured.
    for (const Case& c : cases) {
        ClientApp app = app_with_lines(2);
        app.room_selection = c.selection;
        app.room.loaded_room = c.loaded_room;
        // Id 2000 is newer than both loaded lines (1000, 1010), so a kept line lands at the end.
        add_line_to_room(app, line_of(c.line_room, 2000));
        EXPECT_EQ(app.room.loaded_lines.size(), c.kept ? 3u : 2u) << c.name;
    }
}

TEST(AddLineToRoom, InsertsInIdOrderAndReplacesOnlyWithAHigherRevision) {
    ClientApp app = app_with_lines(3);  // 1000, 1010, 1020
    // After these three calls the list is 990, 1000, 1010, 1015, 1020, 1030, so index 2 holds 1010
    // and index 3 holds 1015 in the checks below.
    add_line_to_room(app, line_of(kStateRoom, 1015));
    add_line_to_room(app, line_of(kStateRoom, 1030));
    add_line_to_room(app, line_of(kStateRoom, 990));  // more_history false: goes in front
    ASSERT_EQ(app.room.loaded_lines.size(), 6u);
    EXPECT_TRUE(ascending_unique(app.room.loaded_lines));
    EXPECT_EQ(app.room.loaded_lines.front().id, 990);

    ChatLine same = line_of(kStateRoom, 1010, 0);
    same.body = "same revision";
    add_line_to_room(app, same);
    ChatLine newer = line_of(kStateRoom, 1015, 2);
    newer.body = "edited";
    add_line_to_room(app, newer);
    // Revision 1 is older than the 2 stored for 1015 just above, so "stale" never replaces
    // "edited"; replacements never add a line, so the count stays 6.
    ChatLine older = line_of(kStateRoom, 1015, 1);
    older.body = "stale";
    add_line_to_room(app, older);
    EXPECT_EQ(app.room.loaded_lines[2].body, "m1010");
    EXPECT_EQ(app.room.loaded_lines[3].body, "edited");
    EXPECT_EQ(app.room.loaded_lines.size(), 6u);
}

TEST(AddLineToRoom, ALineOlderThanAllIsLeftForOlderHistoryWhenMoreExists) {
    ClientApp app = app_with_lines(3);
    // With older history still on the server, a line older than every loaded one would leave a gap
    // before it; it is not inserted and arrives instead with the older page.
    app.room.more_history = true;
    add_line_to_room(app, line_of(kStateRoom, 990));
    EXPECT_EQ(app.room.loaded_lines.front().id, 1000);
    // 1005 lies inside the loaded range (1000..1020), so it is inserted even though more history
    // exists: 3 + 1 = 4 lines.
    add_line_to_room(app, line_of(kStateRoom, 1005));  // between: kept
    EXPECT_EQ(app.room.loaded_lines.size(), 4u);
}

TEST(AddLineToRoom, TrimsTheHundredOldestOnlyPastTheReadersAnchor) {
    // Id 2010 is index 101 of the list, one past index 100 (id 2000), where a trim of the 100
    // oldest would make the new top row.
    const ScrollPoint anchor_past_100{1000 + 10 * 101, 12.5f};  // newer than position 100
    struct Case {
        const char* name;
        std::size_t loaded;
        std::optional<ScrollPoint> anchor;
        std::optional<ScrollPoint> target;
        std::optional<std::int64_t> older_request;
        std::size_t lines_after;
        bool at_end;
    } cases[] = {
        {"599 -> 600: nothing trimmed", 599, anchor_past_100, std::nullopt, std::nullopt, 600, false},
        {"600 -> 601: trimmed to 501", 600, anchor_past_100, std::nullopt, std::nullopt, 501, false},
        // Position 100 after the insertion (of a newest line) is id 2000.
        {"anchor on position 100", 600, ScrollPoint{2000, 0}, std::nullopt, std::nullopt, 601, false},
        {"anchor older than position 100", 600, ScrollPoint{1500, 0}, std::nullopt, std::nullopt, 601, false},
        {"no anchor", 600, std::nullopt, std::nullopt, std::nullopt, 601, false},
        {"a scroll target pending", 600, anchor_past_100, ScrollPoint{1200, 0}, std::nullopt, 601, false},
        {"an older page pending", 600, anchor_past_100, std::nullopt, 1000, 601, false},
        // Sticking to the end wins over keeping the top row.
        {"view following the end", 600, ScrollPoint{1000 + 10 * 590, 0}, std::nullopt, std::nullopt, 501, true},
    };
    for (const Case& c : cases) {
        ClientApp app = app_with_lines(c.loaded);
        app.room.scroll_anchor = c.anchor;
        app.room.scroll_target = c.target;
        app.room.scroll_at_end = c.at_end;
        app.room.older_request = c.older_request;
        // A reaction on id 1000, one of the lines a trim removes, shows whether reactions of
        // trimmed lines survive.
        app.room.loaded_reactions[1000] = {Reaction{"👍", 1, false}};
        // Id 100000 is newer than every loaded line, so it is appended and pushes the count one
        // past the loaded size.
        add_line_to_room(app, line_of(kStateRoom, 100000));
        ASSERT_EQ(app.room.loaded_lines.size(), c.lines_after) << c.name;
        // A trim removes kLinesTrimCount lines; for 600 loaded, 501 + 100 == 600 + 1 marks the
        // case as trimmed, while for 599 the 600 lines after do not.
        const bool trimmed = c.lines_after + kLinesTrimCount == c.loaded + 1;
        EXPECT_EQ(app.room.more_history, trimmed) << c.name;
        if (trimmed) {
            // After trimming, the former index 100 (id 2000) becomes the top row, and more_history
            // turns true because the dropped lines are again older history.
            EXPECT_EQ(app.room.loaded_lines.front().id, 2000) << c.name;
            // The anchor becomes the scroll target so the reader's rows stay where they were after
            // the top lines go; a view following the end gets no target.
            EXPECT_EQ(app.room.scroll_target, c.at_end ? std::nullopt : c.anchor) << c.name;
            // Reactions of trimmed lines stay.
            EXPECT_TRUE(app.room.loaded_reactions.count(1000)) << c.name;
        } else {
            // Cases without a trim must leave a pending target as it was, including none.
            EXPECT_EQ(app.room.scroll_target, c.target) << c.name;
        }
    }
}

TEST(AddLineToRoom, AReplacementNeverTrimsHoweverLongTheList) {
    // 700 lines already exceed the trim point, and the anchor at index 650 lies past index 100, so
    // only the fact that the call is a replacement keeps the trim from happening.
    ClientApp app = app_with_lines(700);
    app.room.scroll_anchor = ScrollPoint{1000 + 10 * 650, 0};
    // The id is that of the newest loaded line, so revision 3 replaces it in place at the back.
    add_line_to_room(app, line_of(kStateRoom, 1000 + 10 * 699, 3));
    EXPECT_EQ(app.room.loaded_lines.size(), 700u);
    EXPECT_EQ(app.room.loaded_lines.back().revision, 3u);
    EXPECT_FALSE(app.room.scroll_target);
}

// The hard bound never takes the rows in sight: a reader paged back to the
// oldest loaded line keeps that page however many lines arrive, and the
// lines go from the newest end instead (they come again with the channel's
// history); without a drawn list, or while the view follows the end, the
// oldest go.
TEST(AddLineToRoom, AHardBoundNeverTakesTheRowsInSight) {
    // Each case sets how many lines are loaded and arrive, what the view last drew, and the
    // expected count, top row and newer_missing after all arrivals.
    struct Case {
        const char* name;
        // An empty lines_after stands for the cases where the oldest lines go; they only get lower
        // bounds below.
        std::size_t loaded;  // ids 1000, 1010, ...
        std::size_t arriving;
        std::optional<ScrollPoint> anchor;
        std::optional<std::int64_t> last_visible;
        bool at_end;
        std::size_t lines_after;
        std::int64_t first_after;
        bool newer_missing;
    } cases[] = {
        {"paged back to the top, one line arrives", 1000, 1, ScrollPoint{1000, 0}, 1050, false, 1001, 1000, false},
        {"paged back to the top, lines keep coming", 10, 2 * kLoadedLinesMax, ScrollPoint{1000, -3}, 1050, false,
         kLoadedLinesKept, 1000, true},
        {"no list drawn", 10, 2 * kLoadedLinesMax, std::nullopt, std::nullopt, false, 0, 0, false},
        // A stale anchor: the list was not drawn while the lines came.
        {"view following the end", 10, 2 * kLoadedLinesMax, ScrollPoint{1080, 0}, 1090, true, 0, 0, false},
    };
    // Each case is built anew with a reaction on id 1000, the oldest line, to see whether it goes
    // with its line.
    for (const Case& c : cases) {
        ClientApp app = app_with_lines(c.loaded);
        app.room.scroll_anchor = c.anchor;
        app.room.scroll_last_visible = c.last_visible;
        app.room.scroll_at_end = c.at_end;
        app.room.loaded_reactions[1000] = {Reaction{"👍", 1, false}};
        // most keeps the peak size after any single arrival, so kLoadedLinesMax must hold after
        // every call, not just after the last one.
        std::size_t most = 0;
        // Arrivals start far above the loaded ids and rise by one, so each one is the newest line
        // of the channel.
        const std::int64_t first_new = 1'000'000;
        for (std::size_t i = 0; i < c.arriving; ++i) {
            add_line_to_room(app, line_of(kStateRoom, first_new + std::int64_t(i)));
            most = std::max(most, app.room.loaded_lines.size());
        }
        EXPECT_LE(most, kLoadedLinesMax) << c.name;
        EXPECT_TRUE(ascending_unique(app.room.loaded_lines)) << c.name;
        EXPECT_EQ(app.room.newer_missing, c.newer_missing) << c.name;
        if (c.lines_after) {
            // The page in sight, at the same place: no older line went.
            EXPECT_EQ(app.room.loaded_lines.size(), c.lines_after) << c.name;
            // The top row is still id 1000, so the page the reader paged back to stays and the
            // newest lines were dropped instead, which turns newer_missing true in the flood case.
            EXPECT_EQ(app.room.loaded_lines.front().id, c.first_after) << c.name;
            EXPECT_FALSE(app.room.more_history) << c.name;
            EXPECT_FALSE(app.room.scroll_target) << c.name;
            EXPECT_TRUE(app.room.loaded_reactions.count(1000)) << c.name;
        } else {
            EXPECT_GE(app.room.loaded_lines.size(), kLoadedLinesKept) << c.name;
            // Here the newest arrival is kept at the back and older lines went from the front, so
            // more_history turns true.
            EXPECT_EQ(app.room.loaded_lines.back().id, first_new + std::int64_t(c.arriving) - 1) << c.name;
            EXPECT_TRUE(app.room.more_history) << c.name;
            // Unlike the 100-line trim of the earlier test, lines dropped under the hard bound
            // take their reactions with them.
            EXPECT_FALSE(app.room.loaded_reactions.count(1000)) << c.name;
            EXPECT_FALSE(app.room.scroll_target) << c.name << ": the end stays in view";
        }
    }
}

// Lines newer than the loaded ones wait while newer lines are missing; the
// loaded ones still take their edits.
TEST(AddLineToRoom, WhileNewerLinesAreMissingOnlyLoadedOnesChange) {
    ClientApp app = app_with_lines(3);  // 1000, 1010, 1020
    // With newer lines missing, a line newer than the loaded ones would leave a gap before it, so
    // 1030 is not inserted.
    app.room.newer_missing = true;
    add_line_to_room(app, line_of(kStateRoom, 1030));
    EXPECT_EQ(app.room.loaded_lines.size(), 3u);
    // 1015 falls inside the loaded range and 1020 revision 2 replaces the newest loaded line, so
    // the list grows to four and ends with revision 2.
    add_line_to_room(app, line_of(kStateRoom, 1015));
    add_line_to_room(app, line_of(kStateRoom, 1020, 2));
    ASSERT_EQ(app.room.loaded_lines.size(), 4u);
    EXPECT_EQ(app.room.loaded_lines.back().revision, 2u);
}

// A flood of 200,000 new lines while the lines below the reader are being
// fetched again: they join the fetched ones only while those reach the
// channel's end, the loaded and fetched lines together stay within the
// bound, and the rows in sight stay; the fetch goes on from its front.
TEST(AddLineToRoom, AFloodWhileNewerLinesAreFetchedStaysWithinTheBound) {
    // The reader sits 19 lines above the newest loaded one, with the view marked as following the
    // end; a fetch of newer lines from id 500000 is under way.
    ClientApp app = app_with_lines(kLoadedLinesKept);  // 1000 .. 1000 + 10 * 2899
    const std::int64_t last = app.room.loaded_lines.back().id;
    app.room.scroll_anchor = ScrollPoint{last - 190, 0};
    app.room.scroll_last_visible = last;
    app.room.scroll_at_end = true;
    app.room.newer_missing = true;
    app.room.newer_request = 500'000;
    // newer_lines_to_end says the fetched lines reach the channel's end, which is when new
    // arrivals may join them.
    app.room.newer_lines_to_end = true;
    // 100 lines of the fetch have already come in, ids 500000..500099, so the flood continues
    // right after them.
    for (std::int64_t id = 500'000; id < 500'100; ++id) app.room.newer_lines.push_back(line_of(kStateRoom, id));
    std::size_t most = 0, most_bytes = 0;
    for (std::int64_t id = 500'100; id < 700'100; ++id) {
        // Read before the call, since the call may clear newer_lines_to_end; once it is false,
        // arrivals no longer join and the byte sums need not be recomputed.
        const bool joining = app.room.newer_lines_to_end;
        add_line_to_room(app, line_of(kStateRoom, id));
        // The line bound covers the loaded and fetched lines together, so their sizes are summed
        // after every arrival.
        most = std::max(most, app.room.loaded_lines.size() + app.room.newer_lines.size());
        if (!joining) continue;  // nothing changes once they stop joining
        std::size_t bytes = 0;
        for (const ChatLine& line : app.room.loaded_lines) bytes += loaded_line_bytes(line);
        for (const ChatLine& line : app.room.newer_lines) bytes += loaded_line_bytes(line);
        most_bytes = std::max(most_bytes, bytes);
    }
    // The limits hold after all 200000 arrivals because fetched lines stopped joining:
    // newer_lines_to_end is false and newer lines are left for a later fetch.
    EXPECT_LE(most, kLoadedLinesMax);
    EXPECT_LE(most_bytes, kLoadedBytesMax);
    EXPECT_LE(app.room.loaded_lines.size() + app.room.newer_lines.size(), kLoadedLinesMax);
    EXPECT_FALSE(app.room.newer_lines_to_end) << "newer lines than the fetched ones come with a later fetch";
    EXPECT_TRUE(app.room.newer_missing);
    // The newest loaded line and the anchor's line stay; any lines dropped came from the fetched
    // lines' newer end, since the fetch still begins at 500000 and newer_request is unchanged.
    EXPECT_EQ(app.room.loaded_lines.back().id, last) << "the rows in sight stay";
    EXPECT_LE(app.room.loaded_lines.front().id, last - 190);
    ASSERT_FALSE(app.room.newer_lines.empty());
    EXPECT_EQ(app.room.newer_lines.front().id, 500'000) << "the fetch goes on from its front";
    EXPECT_EQ(app.room.newer_request, 500'000);
    EXPECT_TRUE(ascending_unique(app.room.newer_lines));
}

// Long lines with the reader in the middle: the bytes hold, the rows in
// sight stay, lines go from the end farther from them first, and the top
// row is kept where it was.
TEST(AddLineToRoom, TheByteBoundCutsAroundTheRowsInSight) {
    ClientApp app;
    app.room_selection = RoomSelection::text_channel(kStateRoom);
    app.room.loaded_room = kStateRoom;
    // Each line's body is a two-hundredth of the byte bound, so the 150 lines loaded below hold
    // about three quarters of it and the arrivals soon overflow it.
    const std::size_t body = kLoadedBytesMax / 200;  // 200 lines fill the bytes
    for (std::int64_t id = 1; id <= 150; ++id) {
        ChatLine line = line_of(kStateRoom, id);
        line.body.assign(body, 'x');
        app.room.loaded_lines.push_back(std::move(line));
    }
    // The anchor (id 120) and the last visible id (125) mark the rows in sight, which must stay
    // whatever else goes.
    app.room.scroll_anchor = ScrollPoint{120, -7};
    app.room.scroll_last_visible = 125;
    for (std::int64_t id = 151; id <= 400; ++id) {
        ChatLine line = line_of(kStateRoom, id);
        line.body.assign(body, 'x');
        // Each arrival is checked right away, so the byte bound holds after every call and not
        // just at the end.
        add_line_to_room(app, std::move(line));
        std::size_t bytes = 0;
        for (const ChatLine& loaded : app.room.loaded_lines) bytes += loaded_line_bytes(loaded);
        ASSERT_LE(bytes, kLoadedBytesMax) << id;
    }
    ASSERT_TRUE(ascending_unique(app.room.loaded_lines));
    // Both ends of the list shrank toward the rows in sight: lines older than 120 went first, and
    // the newest went too, which turns both more_history and newer_missing true.
    EXPECT_LE(app.room.loaded_lines.front().id, 120);
    EXPECT_GE(app.room.loaded_lines.back().id, 125);
    EXPECT_GT(app.room.loaded_lines.front().id, 1) << "lines above the reader went first";
    EXPECT_TRUE(app.room.more_history);
    EXPECT_TRUE(app.room.newer_missing);
    // The top row moved, so the anchor is set as the target to keep the rows in sight in place.
    EXPECT_EQ(app.room.scroll_target, app.room.scroll_anchor);
}

TEST(AddLineToRoom, AnEditThatGrowsPastTheByteBoundDropsTheOldest) {
    ClientApp app = app_with_lines(5);  // 1000..1040
    ChatLine edited = line_of(kStateRoom, 1040, 1);
    // Replacing the newest line (1040) with a body the size of the whole byte bound leaves no room
    // for any other line; a replacement is exempt from the count trim but not from the byte bound.
    edited.body.assign(kLoadedBytesMax, 'x');
    add_line_to_room(app, std::move(edited));
    ASSERT_EQ(app.room.loaded_lines.size(), 1u) << "only the newest line stays";
    EXPECT_EQ(app.room.loaded_lines[0].revision, 1u);
    EXPECT_TRUE(app.room.more_history);
}

TEST(UpdateReaction, CountsReplaceAppendAndRemove) {
    ReactionsMap reactions;
    // Arguments are the map, a message id, an emoji, the new count and an optional flag for
    // whether the reaction is the user's own.
    update_reaction(reactions, 1, "👍", 0, std::nullopt);
    EXPECT_TRUE(reactions.empty()) << "count 0 for an unknown emoji leaves no entry";

    // The first emoji gets count 2, mine true; the next call appends a new emoji after it, with
    // mine false when none is given.
    update_reaction(reactions, 1, "👍", 2, true);
    update_reaction(reactions, 1, "🔥", 1, std::nullopt);  // new, no mine: false
    // A known emoji with no mine given keeps its stored true, and only the count changes from 2 to
    // 3.
    update_reaction(reactions, 1, "👍", 3, std::nullopt);  // known, no mine: kept
    ASSERT_EQ(reactions[1].size(), 2u);
    EXPECT_EQ(reactions[1][0], (Reaction{"👍", 3, true}));
    EXPECT_EQ(reactions[1][1], (Reaction{"🔥", 1, false}));

    // An explicit false replaces the stored mine flag along with the count.
    update_reaction(reactions, 1, "👍", 4, false);
    EXPECT_EQ(reactions[1][0], (Reaction{"👍", 4, false}));

    // Count 0 for a known emoji removes it; removing the last one removes the message's key,
    // whatever mine is passed.
    update_reaction(reactions, 1, "👍", 0, std::nullopt);
    ASSERT_EQ(reactions[1].size(), 1u);
    update_reaction(reactions, 1, "🔥", 0, true);
    EXPECT_FALSE(reactions.count(1)) << "the last emoji removed removes the message's entry";
}

// The list and, following it, the widgets' fields.
TEST(ApplyChannelList, OwnerKeepsInputsOthersLoseThemFilterBySize) {
    // Builds n channels with ids 1..n and names c0, c1, ...
    auto channels = [](std::size_t n) {
        std::vector<TextChannel> list;
        for (std::size_t i = 0; i < n; ++i) list.push_back(TextChannel{i + 1, "c" + std::to_string(i), false});
        return list;
    };
    ChannelFields filled;
    filled.managed_channel = 3;
    filled.access_member = 9;
    filled.channel_filter = "ge";
    filled.new_channel_name = "new";
    filled.rename_text = "renamed";
    filled.new_channel_private = true;
    ChannelPanel owner;
    owner.manager_open = true;
    ChannelFields owner_fields = filled;
    // apply_channel_list sets the list and the owner flag; follow_channel_list then brings the
    // input fields in line with that panel.
    apply_channel_list(owner, channels(6), true);
    follow_channel_list(owner, owner_fields);
    EXPECT_TRUE(owner.is_owner);
    EXPECT_EQ(owner.channels.size(), 6u);
    EXPECT_EQ(owner_fields.managed_channel, 3u);
    EXPECT_EQ(owner_fields.access_member, 9u);
    EXPECT_EQ(owner_fields.new_channel_name, "new");
    EXPECT_EQ(owner_fields.rename_text, "renamed");
    EXPECT_TRUE(owner_fields.new_channel_private);
    EXPECT_TRUE(owner.manager_open);
    EXPECT_EQ(owner_fields.channel_filter, "ge") << "6 channels keep the filter";

    ChannelPanel other;
    other.manager_open = true;
    ChannelFields other_fields = filled;
    // Both the owner flag and the list size differ from the owner case above, so each of them may
    // play a part in what the fields lose here.
    apply_channel_list(other, channels(5), false);
    follow_channel_list(other, other_fields);
    EXPECT_FALSE(other.is_owner);
    EXPECT_FALSE(other_fields.managed_channel);
    EXPECT_FALSE(other_fields.access_member);
    EXPECT_EQ(other_fields.new_channel_name, "");
    EXPECT_EQ(other_fields.rename_text, "");
    EXPECT_FALSE(other_fields.new_channel_private);
    EXPECT_FALSE(other.manager_open) << "the window closes, or it reappears when ownership returns";
    EXPECT_EQ(other_fields.channel_filter, "") << "5 channels clear the filter";
}

// A connected session double and a running audio engine, so each test sees whether
// request_voice_room stops the engine and what it sends.
class VoiceRequest : public ::testing::Test {
protected:
    void SetUp() override {
        app.link.session.emplace(test::make_session_double(far));
        app.link.connected = true;
        app.voice.audio_engine.emplace();
    }
    // Far ends of the session double: the queued commands, the playback's room and the stop
    // signal.
    test::SessionFarEnds far;
    ClientApp app;
};

TEST_F(VoiceRequest, SendsTheWishAndSilencesPlaybackUntilConfirmed) {
    // Playback starts out in room 4 so that pointing it nowhere is visible afterwards.
    set_voice_room(*far.playback, 4);
    app.voice.voice_room = 4;
    app.voice.wanted_voice_room = 8;
    // The wish (8) differs from the current room (4) and nothing is pending, so Voice{8} is sent
    // and playback stays silent until the server confirms.
    request_voice_room(app.link, app.voice);
    EXPECT_TRUE(app.voice.voice_request_pending);
    EXPECT_FALSE(app.voice.audio_engine);
    EXPECT_EQ(far.playback->room, std::nullopt);
    auto sent = far.take_commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], Command(commands::Voice{8}));
}

// Two cases: a wish equal to the current room, then a differing wish while a request is pending;
// neither sends anything or stops the engine.
TEST_F(VoiceRequest, NothingWhenMetOrPending) {
    app.voice.voice_room = 4;
    app.voice.wanted_voice_room = 4;
    request_voice_room(app.link, app.voice);
    EXPECT_TRUE(app.voice.audio_engine) << "a met wish keeps the engine running";

    app.voice.wanted_voice_room = 8;
    app.voice.voice_request_pending = true;
    request_voice_room(app.link, app.voice);
    EXPECT_TRUE(app.voice.audio_engine);
    EXPECT_TRUE(far.take_commands().empty());
}

TEST_F(VoiceRequest, WithoutSessionEndsAudioAndLeavesNoPendingRequest) {
    // With no session nothing can be sent: audio ends, nothing is left pending and the status
    // shows kReconnectingText.
    app.link.session.reset();
    app.link.connected = false;
    app.voice.wanted_voice_room = 8;
    request_voice_room(app.link, app.voice);
    EXPECT_FALSE(app.voice.audio_engine);
    EXPECT_FALSE(app.voice.voice_request_pending);
    EXPECT_EQ(app.link.status_text, kReconnectingText);
}

TEST_F(VoiceRequest, AFullCommandQueueLeavesNoPendingRequest) {
    // Fills the command queue with Sit commands so the Voice command finds no room.
    for (std::size_t i = 0; i < kCommandQueueCapacity; ++i) ASSERT_TRUE(send_command(app.link, commands::Sit{}));
    app.voice.wanted_voice_room = 8;
    request_voice_room(app.link, app.voice);
    // A command that was not queued leaves no pending flag, so a later call can ask again.
    EXPECT_FALSE(app.voice.voice_request_pending);
    EXPECT_EQ(app.link.status_text, kCommandNotSentText);
}

TEST(SignOut, ResetsEverythingAndEndsTheSessionWithoutSendingAnything) {
    test::SessionFarEnds far;
    ClientApp app = app_with_lines(3);
    app.link.session.emplace(test::make_session_double(far));
    // Server settings equal to the defaults mean sign_out has no changed settings to take over,
    // unlike the next test.
    app.sign_in.server = default_server_settings();  // the effective server: nothing to take over
    app.link.account_id = 42;
    app.link.connected = true;
    app.channels_received = true;
    app.sign_in.login_name = "anna";
    app.sign_in.password = "typed";
    app.sign_in.session_password = "secret";
    app.sign_in.relogin_pending = true;
    app.sign_in.remember_login = true;
    app.link.status_text = "set by the caller";
    // Fields from every part of the app are filled so the checks below can show which ones
    // sign_out clears and which it keeps.
    app.sign_in.outage_retry_at = Clock::now();
    app.voice.audio_engine.emplace();
    app.voice.audio_panel.devices_window.emplace();
    app.voice.audio_panel.mic_off = false;
    app.voice.voice_room = 1;
    app.voice.wanted_voice_room = 1;
    app.voice.effective_muted = true;
    app.members = {Member{1, "a", std::nullopt, false}};
    app.accounts = {Account{1, "a"}};
    app.accounts_from_server = true;
    app.channel_panel.channels = {TextChannel{kStateRoom, "general", false}};
    app.channel_panel.is_owner = true;
    app.channel_panel.manager_open = true;
    app.search.open = true;
    app.search.phase = search_phase::Results{{line_of(kStateRoom, 1)}};
    app.game_state.turn = 1;
    app.game_state.board[5][0] = 1;
    app.room.editor_line = line_of(kStateRoom, 1000);
    app.room.source_request = SourceRequest{kStateRoom, 1001};
    app.room.message_action = MessageAction{line_of(kStateRoom, 1000), std::nullopt, std::nullopt, true};
    app.room.more_history = true;
    app.room.older_request = 1000;
    app.room.scroll_anchor = ScrollPoint{1000, 1};
    app.room.scroll_target = ScrollPoint{1000, 1};
    app.store.navigation = kStateRoom;

    // The stop signal fires and no command is queued, so the session ends without a farewell
    // message.
    sign_out(app);

    EXPECT_FALSE(app.link.session);
    EXPECT_TRUE(far.stop->fired());
    EXPECT_TRUE(far.take_commands().empty());
    EXPECT_FALSE(app.link.account_id);
    EXPECT_FALSE(app.link.connected);
    EXPECT_FALSE(app.channels_received);
    EXPECT_FALSE(app.sign_in.outage_retry_at);
    EXPECT_EQ(app.sign_in.session_password, "");
    EXPECT_FALSE(app.sign_in.relogin_pending);
    EXPECT_FALSE(app.voice.audio_engine);
    EXPECT_FALSE(app.voice.audio_panel.devices_window);
    EXPECT_TRUE(app.voice.audio_panel.mic_off);
    EXPECT_FALSE(app.voice.voice_room);
    EXPECT_FALSE(app.voice.wanted_voice_room);
    EXPECT_FALSE(app.voice.effective_muted);
    EXPECT_TRUE(app.members.empty());
    EXPECT_TRUE(app.accounts.empty());
    EXPECT_FALSE(app.accounts_from_server);
    EXPECT_TRUE(app.channel_panel.channels.empty());
    EXPECT_FALSE(app.channel_panel.is_owner);
    EXPECT_FALSE(app.channel_panel.manager_open) << "else it opens by itself at the next sign-in as owner";
    EXPECT_FALSE(app.search.open);
    EXPECT_TRUE(std::holds_alternative<search_phase::Hint>(app.search.phase));
    EXPECT_TRUE(app.room.loaded_lines.empty());
    EXPECT_EQ(app.game_state, Game{});
    EXPECT_FALSE(app.store.connection);
    EXPECT_FALSE(app.store.navigation);
    EXPECT_FALSE(app.room.editor_line);
    EXPECT_FALSE(app.room.source_request) << "a new session must not take an old answer";
    EXPECT_FALSE(app.room.message_action);
    EXPECT_FALSE(app.room.more_history);
    EXPECT_FALSE(app.room.older_request);
    EXPECT_FALSE(app.room.scroll_anchor);
    EXPECT_FALSE(app.room.scroll_target);
    EXPECT_FALSE(app.room.loaded_room);
    // The room selection falls back to text channel 0.
    EXPECT_EQ(app.room_selection, RoomSelection::text_channel(0));
    // Kept for the login screen.
    EXPECT_EQ(app.sign_in.login_name, "anna");
    EXPECT_EQ(app.sign_in.password, "typed");
    EXPECT_TRUE(app.sign_in.remember_login);
    EXPECT_EQ(app.link.status_text, "set by the caller");
}

TEST(SignOut, TakesOverServerSettingsThatChangedMeanwhile) {
    ClientApp app;
    // Settings from the environment that differ from those in use are taken over at sign-out, even
    // when no session is running.
    app.sign_in.server = ServerSettings{"wss://old.example/", ""};
    app.sign_in.env_server = ServerSettings{"wss://new.example/", ""};
    app.sign_in.password = "typed";
    app.sign_in.remember_login = true;
    app.sign_in.auto_login_pending = true;
    sign_out(app);  // also while signed out
    // With the new settings the remembered login and the typed password are dropped, auto login is
    // cancelled and a status text asks for the password again.
    EXPECT_EQ(app.sign_in.server.url, "wss://new.example/");
    EXPECT_EQ(app.sign_in.password, "");
    EXPECT_FALSE(app.sign_in.remember_login);
    EXPECT_FALSE(app.sign_in.auto_login_pending);
    EXPECT_EQ(app.link.status_text, "Параметры подключения обновились. Введи пароль ещё раз.");

    app.link.status_text.reset();
    app.sign_in.password = "again";
    // The settings now match, so the second sign_out keeps the password and sets no text.
    sign_out(app);
    EXPECT_EQ(app.sign_in.password, "again") << "unchanged settings change nothing";
    EXPECT_FALSE(app.link.status_text);
}

// Reuses the connected session double and running engine of VoiceRequest.
class AudioRestart : public VoiceRequest {};

TEST_F(AudioRestart, InARoomStartsAnEngineAndSendsTheMuteState) {
    app.voice.voice_room = 3;
    app.voice.audio_panel.mic_off = false;
    int tests_stopped = 0;
    // An open devices window is what makes restart_audio stop its device tests, counted through
    // stop_device_tests.
    app.voice.audio_panel.devices_window.emplace();
    AudioPort audio;
    audio.stop_device_tests = [&](DevicesWindow&) { ++tests_stopped; };
    std::uint64_t started_room = 0;
    // Records the room the engine is started for and reports a working input.
    audio.start_engine = [&](const AudioEngineRequest& request) -> Result<AudioEngineStart> {
        const std::uint64_t room = request.room;
        started_room = room;
        AudioEngineStart started;
        started.engine.input_ok = true;
        return started;
    };
    app.voice.audio_panel.audio_restart_at = Clock::now();
    // With no jobs queue set on this port, the start's result is applied during the call: the
    // engine is present right after it.
    restart_audio(app, audio);
    EXPECT_EQ(tests_stopped, 1);
    EXPECT_FALSE(app.voice.audio_panel.audio_restart_at);
    ASSERT_TRUE(app.voice.audio_engine);
    EXPECT_EQ(started_room, 3u);
    EXPECT_EQ(far.playback->room, 3u);
    EXPECT_FALSE(app.voice.effective_muted);
    // The microphone is on and the input works, so the user is unmuted and Mute{false} is the only
    // command sent.
    EXPECT_EQ(far.take_commands(), std::vector<Command>{commands::Mute{false}});

    // A microphone that fell back: muted, its notice shown.
    audio.start_engine = [](const AudioEngineRequest&) -> Result<AudioEngineStart> {
        AudioEngineStart started;
        started.status = "fallback";
        started.engine.input_ok = true;
        started.engine.mic_fell_back = true;
        return started;
    };
    // mic_fell_back turns the microphone off and shows the start's status text, so the user ends
    // up muted.
    restart_audio(app, audio);
    EXPECT_TRUE(app.voice.audio_panel.mic_off);
    EXPECT_EQ(app.link.status_text, "fallback");
    EXPECT_TRUE(app.voice.effective_muted);

    // A failed start: no engine, its text shown, muted.
    audio.start_engine = [](const AudioEngineRequest&) -> Result<AudioEngineStart> { return Error{"no sound"}; };
    app.voice.audio_panel.mic_off = false;
    restart_audio(app, audio);
    EXPECT_FALSE(app.voice.audio_engine);
    EXPECT_TRUE(app.voice.audio_panel.mic_off);
    EXPECT_EQ(app.link.status_text, "no sound");
    // Two Mute{true}: one from the fallback start and one from the failed start, since commands
    // were last taken after the first restart.
    EXPECT_EQ(far.take_commands(), (std::vector<Command>{commands::Mute{true}, commands::Mute{true}}));
}

// Starts that run on the audio thread land in a later frame, and only the
// latest one: a start overtaken by another restart, by leaving the room or
// by signing out brings no engine and sends no "mute".
TEST_F(AudioRestart, OnlyTheLatestStartLands) {
    struct Case {
        const char* name;
        // meanwhile runs after the first restart is queued and before any finished start is
        // applied.
        std::function<void(const AudioPort&)> meanwhile;
        std::vector<std::uint64_t> started;
        bool engine;
        std::vector<Command> commands;
    };
    const std::vector<Case> cases = {
        {"nothing", [](const AudioPort&) {}, {3}, true, {commands::Mute{false}}},
        {"room changed",
         [&](const AudioPort& audio) {
             app.voice.voice_room = 4;
             restart_audio(app, audio);
         },
         {3, 4}, true, {commands::Mute{false}}},
        {"room left",
         [&](const AudioPort& audio) {
             app.voice.voice_room.reset();
             restart_audio(app, audio);
         },
         {3}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts in room 3 with the microphone on and no engine, so an engine afterwards
        // can only come from a landed start.
        app.voice.voice_room = 3;
        app.voice.audio_panel.mic_off = false;
        app.voice.audio_engine.reset();
        std::vector<std::uint64_t> started;
        AudioPort audio;
        // A jobs queue makes the engine start run as a job whose result is applied later by
        // apply_finished.
        audio.jobs = std::make_shared<AudioJobs>(nullptr);
        audio.start_engine = [&](const AudioEngineRequest& request) -> Result<AudioEngineStart> {
            started.push_back(request.room);
            AudioEngineStart start;
            start.engine.input_ok = true;
            return start;
        };
        restart_audio(app, audio);
        EXPECT_FALSE(app.voice.audio_engine) << "the engine lands in a later frame";
        // After meanwhile, finished jobs are applied until none is busy; only the latest start may
        // set the engine and send "mute".
        c.meanwhile(audio);
        while (audio.jobs->busy()) audio.jobs->apply_finished(app);
        // When the room changes, both starts run (3 and 4) yet only one engine and one Mute{false}
        // result; when the room is left, only the start for 3 runs and nothing lands.
        EXPECT_EQ(started, c.started);
        EXPECT_EQ(app.voice.audio_engine.has_value(), c.engine);
        EXPECT_EQ(far.take_commands(), c.commands);
    }
}

TEST_F(AudioRestart, OutOfVoiceEndsTheEngineAndPointsPlaybackNowhere) {
    // The fixture sets no voice room, so restart_audio ends the engine; playback starts in room 3
    // so its move to nowhere is visible.
    set_voice_room(*far.playback, 3);
    app.voice.audio_panel.sound_off = true;
    restart_audio(app, AudioPort{});
    EXPECT_FALSE(app.voice.audio_engine);
    EXPECT_EQ(far.playback->room, std::nullopt);
    // Playback takes the panel's sound_off, and with no voice room the user counts as muted.
    EXPECT_TRUE(far.playback->sound_off);
    EXPECT_TRUE(app.voice.effective_muted);
}

}  // namespace
}  // namespace quorin
