/*
 * Tests quorin's protocol layer. parse_event reads a server message into the Event variant, either
 * from an object whose "op" tag may sit anywhere or from an array whose first element is the tag.
 * encode_command and serialize_command write commands. The helpers accepted and event_of wrap
 * parse_event, and event_of keeps a test running after a parse failure or a wrong kind by
 * returning a default value. The tests cover integer ranges, byte-exact texts and escapes, object
 * and positional record forms, reaction-map keys, envelope boundaries, nesting depth, the tag of
 * every kind, repeated parsing of random mutations, and the golden bytes of every command.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quorin/protocol.h"

namespace {

using namespace quorin;

// A complete ChatLine object for building messages.
const std::string kLine =
    R"({"reply_to":null,"revision":2,"deleted":false,"id":-7,"room":3,"name":"Лиса","user":9,"body":"привет","time":1700000000})";

// reply_to and deleted keep ChatLine's defaults here, so comparing against kLine also checks that
// null reply_to and false deleted read into those defaults.
ChatLine line_value() {
    ChatLine l;
    l.revision = 2;
    l.id = -7;
    l.room = 3;
    l.name = "Лиса";
    l.user = 9;
    l.body = "привет";
    l.time = 1700000000;
    return l;
}

// Uses EXPECT rather than ASSERT because ASSERT needs a void function. On failure it returns T{},
// so the caller's own comparison usually fails too, but the test goes on.
template <class T>
T event_of(const std::string& text) {
    Result<Event> e = parse_event(text);
    EXPECT_TRUE(e.ok()) << text;
    if (!e.ok()) return T{};
    const T* v = std::get_if<T>(&*e);
    EXPECT_NE(v, nullptr) << text;
    return v ? *v : T{};
}

bool accepted(const std::string& text) { return parse_event(text).ok(); }

// ---- Value rules -----------------------------------------------------------

TEST(ProtocolValues, IntegerFieldsTakeOnlyIntegerTokensInTheirRange) {
    // Each template puts the value at one field of a given integer type.
    struct Field {
        const char* name;
        std::string before, after;
    };
    // The value lands in post_failed's room (u64), older's before (i64), welcome's protocol (u16),
    // or the last cell of a game board (u8).
    const Field u64{"u64", R"({"op":"post_failed","nonce":"n","message":"m","room":)", "}"};
    const Field i64{"i64", R"({"op":"older","room":1,"lines":[],"before":)", "}"};
    const Field u16{"u16", R"({"op":"welcome","id":1,"name":"a","server_version":"v","protocol":)", "}"};
    // The before text holds five zero rows plus six zeros of the sixth row, so the value becomes
    // that row's seventh cell.
    const Field u8{"u8",
                   R"({"op":"game","game":{"seats":[null,null],"turn":0,"draw":false,"again":[false,false],"board":[[0,0,0,0,0,0,0],[0,0,0,0,0,0,0],[0,0,0,0,0,0,0],[0,0,0,0,0,0,0],[0,0,0,0,0,0,0],[0,0,0,0,0,0,)",
                   "]]}}"};
    struct Case {
        const Field* field;
        const char* value;
        bool ok;
    };
    // Only plain integer tokens within range pass. "-0", "5.0" and "1e2" are rejected even though
    // they name whole numbers. The u64 maximum 18446744073709551615 passes and one more fails.
    const Case cases[] = {
        {&u64, "0", true},
        {&u64, "18446744073709551615", true},
        {&u64, "18446744073709551616", false},
        {&u64, "-1", false},
        {&u64, "-0", false},
        {&u64, "5.0", false},
        {&u64, "1e2", false},
        {&u64, "\"5\"", false},
        {&u64, "true", false},
        {&u64, "null", false},
        {&u64, "[5]", false},
        {&u64, "{}", false},
        {&i64, "-9223372036854775808", true},
        {&i64, "9223372036854775807", true},
        {&i64, "-1", true},
        {&i64, "0", true},
        {&i64, "9223372036854775808", false},
        {&i64, "-9223372036854775809", false},
        {&i64, "-0", false},
        {&i64, "-1.0", false},
        {&i64, "\"-1\"", false},
        {&i64, "null", false},
        {&u16, "0", true},
        {&u16, "2", true},
        {&u16, "65535", true},
        {&u16, "65536", false},
        {&u16, "-1", false},
        {&u16, "2.0", false},
        {&u16, "2e0", false},
        {&u16, "\"2\"", false},
        {&u8, "0", true},
        {&u8, "3", true},
        {&u8, "255", true},
        {&u8, "256", false},
        {&u8, "-1", false},
        {&u8, "true", false},
        {&u8, "1.0", false},
    };
    for (const Case& c : cases) {
        std::string text = c.field->before + c.value + c.field->after;
        EXPECT_EQ(accepted(text), c.ok) << c.field->name << " " << c.value;
    }
    // The extreme values are read back exactly, not merely accepted.
    EXPECT_EQ(event_of<events::Older>(i64.before + "-9223372036854775808}").before,
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(event_of<events::PostFailed>(u64.before + "18446744073709551615}").room,
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(event_of<events::Welcome>(u16.before + "65535}").protocol, 65535);
}

TEST(ProtocolValues, BooleansStringsAndNullFollowTheirTypes) {
    // Booleans take only true or false, never 1 or "true". A required field rejects null, another
    // type, or its absence.
    const std::pair<std::string, bool> cases[] = {
        {R"({"op":"channels","rooms":[],"owner":true})", true},
        {R"({"op":"channels","rooms":[],"owner":1})", false},
        {R"({"op":"channels","rooms":[],"owner":"true"})", false},
        {R"({"op":"channels","rooms":[],"owner":null})", false},
        {R"({"op":"channels","rooms":null,"owner":false})", false},
        {R"({"op":"channels","rooms":{},"owner":false})", false},
        {R"({"op":"notice","message":""})", true},
        {R"({"op":"notice","message":null})", false},
        {R"({"op":"notice","message":5})", false},
        {R"({"op":"notice","message":["a"]})", false},
        {R"({"op":"notice"})", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(accepted(text), ok) << text;

    // Texts are taken as they are: no trimming, NUL and escapes kept.
    EXPECT_EQ(event_of<events::Notice>(R"({"op":"notice","message":" a\u0000\"b\n "})").message,
              std::string(" a\0\"b\n ", 7));
}

// Texts reach the reader whole or in pieces (around escapes, and in chunks
// when unescaping a long run); each comes out byte for byte, next to
// neighbours of the other sort, and keys spelled with escapes still match.
TEST(ProtocolValues, TextsWithAndWithoutEscapesKeepTheirBytes) {
    // The 5000-byte run puts one escape between long plain stretches. The 10000 alternating
    // escapes make the reader unescape a long run that is mostly escapes.
    const std::string plain_run(5000, 'a');
    std::string many_escapes_text;
    std::string many_escapes_value;
    for (int i = 0; i < 10000; ++i) {
        many_escapes_text += i % 2 ? "\\n" : "\\u0416";
        many_escapes_value += i % 2 ? "\n" : "Ж";
    }
    struct Case {
        std::string json;  // the text as written in the message
        std::string value;
    };
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"\\nfirst", "\nfirst"},
        {"last\\t", "last\t"},
        {"in\\\"the\\/middle", "in\"the/middle"},
        {"\\u0000", std::string(1, '\0')},
        {"\\ud83d\\ude00 смайл", "\xF0\x9F\x98\x80 смайл"},
        {plain_run + "\\n" + plain_run, plain_run + "\n" + plain_run},
        {many_escapes_text, many_escapes_value},
    };
    std::string lines;
    std::vector<ChatLine> expected;
    for (const Case& c : cases) {
        // Each escaped text between plain ones, in keys and values alike.
        lines += std::string(lines.empty() ? "" : ",") + R"({"id":1,"room":1,"n\u0061me":")" +
                 c.json + R"(","user":2,"body":"b","time":0})";
        ChatLine line;
        line.id = 1;
        line.room = 1;
        line.name = c.value;
        line.user = 2;
        line.body = "b";
        expected.push_back(line);
        EXPECT_EQ(event_of<events::Notice>(R"({"\u006fp":"notice","message":")" + c.json + "\"}")
                      .message,
                  c.value)
            << c.json.substr(0, 40);
    }
    // All names sit in one History, so escaped and plain texts are neighbours within one message.
    EXPECT_EQ(event_of<events::History>(R"({"op":"history","room":1,"lines":[)" + lines + "]}").lines,
              expected);
}

// ---- Records ---------------------------------------------------------------

TEST(ProtocolRecords, TextChannelForms) {
    const std::string pre = R"({"op":"channels","owner":false,"rooms":[)";
    const std::string post = "]}";
    struct Case {
        std::string channel;
        bool ok;
    };
    // A channel is an object or [id, name, private]. Unknown keys, even repeated ones, are
    // skipped, but a repeated known key or a differently cased key fails. id accepts
    // 9223372036854775808, which is above the int64 range.
    const Case cases[] = {
        {R"({"id":4,"name":"общий","private":true})", true},
        {R"({"private":true,"name":"общий","id":4})", true},
        {R"([4,"общий",true])", true},
        {R"({"id":4,"name":"общий","private":true,"x":{"a":[1,{}]},"y":[[]],"x":null})", true},
        {R"([4,"общий"])", false},
        {R"([4,"общий",true,1])", false},
        {R"({"id":4,"name":"общий"})", false},
        {R"({"id":4,"name":"общий","private":null})", false},
        {R"({"ID":4,"name":"общий","private":true})", false},
        {R"({"id":4,"name":"a","name":"a","private":true})", false},
        {R"({"id":9223372036854775808,"name":"a","private":false})", true},
        {"null", false},
        {"\"x\"", false},
        {"4", false},
    };
    for (const Case& c : cases) EXPECT_EQ(accepted(pre + c.channel + post), c.ok) << c.channel;

    // The array-form and object-form entries read to equal values.
    auto e = event_of<events::Channels>(pre + cases[2].channel + "," + cases[0].channel + post);
    ASSERT_EQ(e.rooms.size(), 2u);
    EXPECT_EQ(e.rooms[0], (TextChannel{4, "общий", true}));
    EXPECT_EQ(e.rooms[0], e.rooms[1]);
    EXPECT_EQ(event_of<events::Channels>(pre + post).rooms.size(), 0u);
}

// reply_to, revision and deleted may be absent. Only reply_to may be null. The array form needs
// all nine positions, in the order reply_to, revision, deleted, id, room, name, user, body, time.
TEST(ProtocolRecords, ChatLineDefaultsAndNulls) {
    const std::string pre = R"({"op":"line","line":)";
    const std::string required = R"("id":5,"room":1,"name":"n","user":2,"body":"b","time":-1)";
    ChatLine base;
    base.id = 5;
    base.room = 1;
    base.name = "n";
    base.user = 2;
    base.body = "b";
    base.time = -1;

    EXPECT_EQ(event_of<events::Line>(pre + "{" + required + "}}").line, base);
    ChatLine with = base;
    with.reply_to = -3;
    with.revision = 4;
    with.deleted = true;
    EXPECT_EQ(event_of<events::Line>(pre + R"({"reply_to":-3,"revision":4,"deleted":true,)" +
                                     required + "}}")
                  .line,
              with);
    EXPECT_EQ(event_of<events::Line>(pre + R"({"reply_to":null,)" + required + "}}").line, base);
    EXPECT_EQ(event_of<events::Line>(pre + R"([-3,4,true,5,1,"n",2,"b",-1]})").line, with);
    EXPECT_EQ(event_of<events::Line>(pre + R"([null,0,false,5,1,"n",2,"b",-1]})").line, base);
    EXPECT_EQ(event_of<events::Line>(pre + kLine + "}").line, line_value());

    // room -1 fails, so room takes no negative values. id 2^63 fails, so id is signed. Missing id
    // or time, a null body, eight or ten positions, and a null revision all fail.
    const std::string rejected[] = {
        R"({"revision":null,)" + required + "}",
        R"({"deleted":null,)" + required + "}",
        R"({"reply_to":1.0,)" + required + "}",
        R"({"id":5,"room":-1,"name":"n","user":2,"body":"b","time":-1})",
        R"({"id":9223372036854775808,"room":1,"name":"n","user":2,"body":"b","time":-1})",
        R"({"room":1,"name":"n","user":2,"body":"b","time":-1})",
        R"({"id":5,"room":1,"name":"n","user":2,"body":"b"})",
        R"({"id":5,"room":1,"name":"n","user":2,"body":null,"time":1})",
        R"([-3,4,true,5,1,"n",2,"b"])",
        R"([-3,4,true,5,1,"n",2,"b",-1,0])",
        R"([null,null,false,5,1,"n",2,"b",-1])",
    };
    for (const std::string& line : rejected) EXPECT_FALSE(accepted(pre + line + "}")) << line;
}

// A Member is an object with an optional, nullable voice and a required muted, or a four-position
// array [id, name, voice, muted]. An Account is {id, name} or [id, name].
TEST(ProtocolRecords, MemberAndAccountInPresence) {
    auto e = event_of<events::Presence>(
        R"({"op":"presence","members":[{"id":1,"name":"a","muted":false},)"
        R"({"id":2,"name":"b","voice":null,"muted":true},{"id":3,"name":"c","voice":1,"muted":false},)"
        R"([4,"d",null,true]],"accounts":[{"id":7,"name":"x"},[8,"y"]]})");
    ASSERT_EQ(e.members.size(), 4u);
    EXPECT_EQ(e.members[0], (Member{1, "a", std::nullopt, false}));
    EXPECT_EQ(e.members[1], (Member{2, "b", std::nullopt, true}));
    EXPECT_EQ(e.members[2], (Member{3, "c", 1, false}));
    EXPECT_EQ(e.members[3], (Member{4, "d", std::nullopt, true}));
    ASSERT_TRUE(e.accounts.has_value());
    EXPECT_EQ(*e.accounts, (std::vector<Account>{{7, "x"}, {8, "y"}}));

    // None and an empty list are different values.
    EXPECT_FALSE(event_of<events::Presence>(R"({"op":"presence","members":[]})").accounts);
    EXPECT_FALSE(
        event_of<events::Presence>(R"({"op":"presence","members":[],"accounts":null})").accounts);
    auto empty = event_of<events::Presence>(R"({"op":"presence","members":[],"accounts":[]})");
    ASSERT_TRUE(empty.accounts.has_value());
    EXPECT_TRUE(empty.accounts->empty());

    // The rejected cases are a member without muted, a three-position member, a negative voice, an
    // account without name, a three-position account, and members that are null or absent.
    const char* rejected[] = {
        R"({"op":"presence","members":[{"id":1,"name":"a"}]})",
        R"({"op":"presence","members":[[4,"d",null]]})",
        R"({"op":"presence","members":[{"id":1,"name":"a","muted":false,"voice":-1}]})",
        R"({"op":"presence","members":[],"accounts":[{"id":7}]})",
        R"({"op":"presence","members":[],"accounts":[[7,"x",1]]})",
        R"({"op":"presence","members":null})",
        R"({"op":"presence"})",
    };
    for (const char* text : rejected) EXPECT_FALSE(accepted(text)) << text;
}

// Writes rows − 1 zero rows and then last_row, which becomes board[rows − 1]; with the default of
// 6 that is board[5].
std::string board_json(const std::string& last_row, std::size_t rows = 6) {
    std::string b = "[";
    for (std::size_t r = 0; r + 1 < rows; ++r) b += "[0,0,0,0,0,0,0],";
    return b + last_row + "]";
}

TEST(ProtocolRecords, GameShapesAndRanges) {
    auto game_text = [](const std::string& seats, const std::string& board,
                        const std::string& rest) {
        // The object form takes seats and board from the arguments, and `rest` supplies turn, an
        // optional winner, draw and again.
        return R"({"op":"game","game":{"seats":)" + seats + R"(,"board":)" + board + rest + "}}";
    };
    const std::string rest = R"(,"turn":1,"draw":false,"again":[true,false])";
    auto g = event_of<events::Game>(game_text("[null,42]", board_json("[1,2,3,0,0,0,255]"), rest)).game;
    EXPECT_FALSE(g.seats[0].has_value());
    EXPECT_EQ(g.seats[1], 42u);
    EXPECT_EQ(g.board[5][0], 1);
    EXPECT_EQ(g.board[5][1], 2);
    EXPECT_EQ(g.board[5][2], 3);
    EXPECT_EQ(g.board[5][6], 255);
    EXPECT_EQ(g.board[0][0], 0);
    EXPECT_EQ(g.turn, 1u);
    EXPECT_FALSE(g.winner.has_value());
    EXPECT_EQ(g.again, (std::array<bool, 2>{true, false}));

    auto w = event_of<events::Game>(game_text("[1,2]", board_json("[0,0,0,0,0,0,0]"),
                                              R"(,"turn":9,"winner":7,"draw":true,"again":[false,false])"))
                 .game;
    EXPECT_EQ(w.winner, 7u);
    EXPECT_EQ(w.turn, 9u);

    // Array form, winner null.
    auto a = event_of<events::Game>(R"({"op":"game","game":[[null,null],)" +
                                    board_json("[0,0,0,0,0,0,0]") +
                                    R"(,0,null,false,[false,false]]})")
                 .game;
    // A game with every null, zero and false field equals Game{}, so these are its defaults.
    EXPECT_EQ(a, Game{});

    const std::string zero_row = "[0,0,0,0,0,0,0]";
    // The bad cases use one or three seats, null seats, 5 or 7 rows, 6 or 8 columns, cells of 256,
    // −1 or true, non-boolean or one-element again, a missing draw, and a negative turn.
    const std::string bad[] = {
        game_text("[1]", board_json(zero_row), rest),
        game_text("[1,2,3]", board_json(zero_row), rest),
        game_text("null", board_json(zero_row), rest),
        game_text("[null,null]", board_json(zero_row, 5), rest),
        game_text("[null,null]", board_json(zero_row, 7), rest),
        game_text("[null,null]", board_json("[0,0,0,0,0,0]"), rest),
        game_text("[null,null]", board_json("[0,0,0,0,0,0,0,0]"), rest),
        game_text("[null,null]", board_json("[0,0,0,0,0,0,256]"), rest),
        game_text("[null,null]", board_json("[0,0,0,0,0,0,-1]"), rest),
        game_text("[null,null]", board_json("[0,0,0,0,0,0,true]"), rest),
        game_text("[null,null]", board_json(zero_row), R"(,"turn":1,"draw":false,"again":[1,0])"),
        game_text("[null,null]", board_json(zero_row), R"(,"turn":1,"draw":false,"again":[true])"),
        game_text("[null,null]", board_json(zero_row), R"(,"turn":1,"again":[true,true])"),
        game_text("[null,null]", board_json(zero_row), R"(,"turn":-1,"draw":false,"again":[true,true])"),
    };
    for (const std::string& text : bad) EXPECT_FALSE(accepted(text)) << text;
}

// ---- Reactions map ---------------------------------------------------------

TEST(ProtocolReactions, KeysAreDecimalIdsOrderedWithTheLastTextWinning) {
    // Keys are decimal int64 texts with an optional sign and leading zeros. The map iterates
    // numerically, so the order is −3, 4, 10 rather than the order in the text. Reaction entries
    // are {emoji, count, mine} objects or [emoji, count, mine] arrays.
    auto history = [](const std::string& reactions) {
        return R"({"op":"history","room":1,"lines":[],"reactions":)" + reactions + "}";
    };
    const std::string A = R"([{"emoji":"👍","count":1,"mine":true}])";
    const std::string B = R"([["🔥",2,false]])";
    const Reaction a{"👍", 1, true};
    const Reaction b{"🔥", 2, false};

    auto r = event_of<events::History>(history("{\"10\":" + A + ",\"-3\":" + B + ",\"+4\":[]}")).reactions;
    ASSERT_EQ(r.size(), 3u);
    auto it = r.begin();
    EXPECT_EQ(it->first, -3);
    EXPECT_EQ(it->second, std::vector<Reaction>{b});
    EXPECT_EQ((++it)->first, 4);
    EXPECT_TRUE(it->second.empty());
    EXPECT_EQ((++it)->first, 10);
    EXPECT_EQ(it->second, std::vector<Reaction>{a});

    struct Same {
        std::string map;
        std::int64_t id;
        Reaction kept;
    };
    // When several key texts name one id, the text greatest in byte order wins, and identical
    // texts fall back to the later entry. For "+5", "05" and "5" the bytes '+' < '0' < '5' make
    // "5" the winner, and "0" beats "-0".
    const Same same[] = {
        {"{\"5\":" + A + ",\"05\":" + B + "}", 5, a},   // "5" sorts after "05"
        {"{\"05\":" + B + ",\"5\":" + A + "}", 5, a},
        {"{\"5\":" + A + ",\"5\":" + B + "}", 5, b},    // same text: the later entry
        {"{\"+5\":" + B + ",\"5\":" + A + ",\"05\":" + B + "}", 5, a},
        {"{\"-0\":" + A + ",\"0\":" + B + "}", 0, b},
        {"{\"007\":" + A + "}", 7, a},
        {"{\"9223372036854775807\":" + A + "}", std::numeric_limits<std::int64_t>::max(), a},
        {"{\"-9223372036854775808\":" + A + "}", std::numeric_limits<std::int64_t>::min(), a},
    };
    for (const Same& c : same) {
        auto m = event_of<events::History>(history(c.map)).reactions;
        ASSERT_EQ(m.size(), 1u) << c.map;
        EXPECT_EQ(m.begin()->first, c.id) << c.map;
        EXPECT_EQ(m.begin()->second, std::vector<Reaction>{c.kept}) << c.map;
    }

    EXPECT_TRUE(event_of<events::History>(history("{}")).reactions.empty());
    EXPECT_TRUE(event_of<events::History>(R"({"op":"history","room":1,"lines":[]})").reactions.empty());

    // The rejected keys are non-numeric, empty, a bare sign, padded with a space, doubly signed,
    // containing a NUL, outside int64, or in exponent form. Lists fail when null, holding null, or
    // missing mine.
    const std::string bad[] = {
        "null", "[]", "{\"x\":[]}", "{\"\":[]}", "{\"+\":[]}", "{\"-\":[]}", "{\" 5\":[]}",
        "{\"5 \":[]}", "{\"+-5\":[]}", "{\"-+5\":[]}", "{\"--5\":[]}", "{\"++5\":[]}", "{\"5\\u0000\":[]}",
        "{\"9223372036854775808\":[]}", "{\"-9223372036854775809\":[]}",
        "{\"1e2\":[]}", "{\"5\":null}", "{\"5\":[null]}", "{\"5\":[{\"emoji\":\"x\",\"count\":1}]}",
        // A bad list fails even when a later entry replaces it.
        "{\"5\":[1],\"5\":[]}",
    };
    for (const std::string& map : bad) EXPECT_FALSE(accepted(history(map))) << map;
}

// ---- Envelope --------------------------------------------------------------

TEST(ProtocolEnvelope, TagPlacementAndMessageBoundaries) {
    // The tag may come before or after other fields. Only space, tab, CR and LF may surround the
    // value, so \v and a BOM fail. A repeated unknown key passes, but a repeated "op" or field
    // fails, and the tag must match exactly. Invalid UTF-8 or a lone surrogate fails even inside
    // an ignored field.
    const std::string notice = R"({"op":"notice","message":"m"})";
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {notice, true},
        {R"({"message":"m","op":"notice"})", true},
        {" \t\r\n" + notice + " \t\r\n", true},
        {R"({"message":"m","x":1,"x":[{}],"op":"notice"})", true},
        {R"({"op":"notice","message":"m","op":"notice"})", false},
        {R"({"op":"notice","message":"m","message":"m"})", false},
        {R"({"op":"Notice","message":"m"})", false},
        {R"({"op":"notice ","message":"m"})", false},
        {R"({"Op":"notice","message":"m"})", false},
        {R"({"message":"m"})", false},
        {R"({"op":1,"message":"m"})", false},
        {R"({"op":null,"message":"m"})", false},
        {R"({"op":["notice"],"message":"m"})", false},
        {R"({"op":"unknown","message":"m"})", false},
        {"", false},
        {"   ", false},
        {"\"notice\"", false},
        {"null", false},
        {"5", false},
        {"true", false},
        {notice + "x", false},
        {notice + notice, false},
        {notice + " " + notice, false},
        {notice + "\v", false},
        {"\xEF\xBB\xBF" + notice, false},
        // Cut short: more values than a whole text of this size could hold.
        {std::string(100, '[') + "0", false},
        {"[[[[[[0,0,0,0,0,0,0]x", false},
        {R"({"op":"notice","message":"\ud800"})", false},
        {"{\"op\":\"notice\",\"message\":\"\xC3\"}", false},
        {"{\"op\":\"notice\",\"message\":\"m\",\"x\":\"\xFF\"}", false},
        // Fields of another kind are ignored.
        {R"({"op":"notice","message":"m","room":"not a number","line":7})", true},
    };
    for (const Case& c : cases) EXPECT_EQ(accepted(c.text), c.ok) << c.text;

    EXPECT_EQ(event_of<events::Notice>(R"({"message":"m","op":"notice"})").message, "m");
    auto first = parse_event(R"({"op":"posted","room":3,"nonce":"n","line":)" + kLine + "}");
    auto last = parse_event(R"({"room":3,"nonce":"n","line":)" + kLine + R"(,"op":"posted"})");
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(last.ok());
    // Events read with "op" first or last compare equal.
    EXPECT_EQ(*first, *last);
    EXPECT_EQ(std::get<events::Posted>(*first), (events::Posted{3, "n", line_value()}));
}

TEST(ProtocolEnvelope, NestingLimitHoldsInsideIgnoredValues) {
    auto with_ignored = [](std::size_t inner) {
        // The event object is level 1, so `inner` arrays reach level inner + 1.
        return R"({"op":"notice","message":"m","x":)" + std::string(inner, '[') +
               std::string(inner, ']') + "}";
    };
    // 126 inner arrays reach 127 levels and pass; one more fails, so the depth count also applies
    // inside values that are otherwise skipped.
    EXPECT_TRUE(accepted(with_ignored(126)));
    EXPECT_FALSE(accepted(with_ignored(127)));
}

TEST(ProtocolEnvelope, ArrayForm) {
    struct Case {
        std::string text;
        bool ok;
    };
    // The tag comes first, then the fields in order. Trailing optional fields such as older's
    // reactions, reaction_changed's mine and presence's accounts may be left out. voice_state's
    // room must be present but may be null. Extra positions fail.
    const Case cases[] = {
        {R"(["notice","m"])", true},
        {R"(["notice"])", false},
        {R"(["notice","m","extra"])", false},
        {R"([])", false},
        {R"([1,"m"])", false},
        {R"(["nope","m"])", false},
        {R"(["voice_state"])", false},
        {R"(["voice_state",null])", true},
        {R"(["voice_state",3])", true},
        {R"(["voice_state",3,null])", false},
        {R"(["older",1,-5,[]])", true},
        {R"(["older",1,-5,[],{}])", true},
        {R"(["older",1,-5,[],null])", false},
        {R"(["older",1,-5])", false},
        {R"(["history",1,[]])", true},
        {R"(["reaction_changed",1,2,"x",3])", true},
        {R"(["reaction_changed",1,2,"x",3,null])", true},
        {R"(["reaction_changed",1,2,"x"])", false},
        {R"(["presence",[]])", true},
        {R"(["presence",[],[],1])", false},
        {R"(["channels",[],true])", true},
        {R"(["channels",[]])", false},
        {R"(["welcome",1,"a",2,"v"])", true},
        {R"(["game"])", false},
    };
    for (const Case& c : cases) EXPECT_EQ(accepted(c.text), c.ok) << c.text;

    EXPECT_EQ(event_of<events::VoiceState>(R"(["voice_state",3])").room, 3u);
    EXPECT_EQ(event_of<events::Welcome>(R"(["welcome",1,"a",2,"v"])"),
              (events::Welcome{1, "a", 2, "v"}));
    EXPECT_EQ(event_of<events::ReactionChanged>(R"(["reaction_changed",1,-2,"x",3,false])"),
              (events::ReactionChanged{1, -2, "x", 3, false}));
}

// ---- Every kind ------------------------------------------------------------

TEST(ProtocolEvents, EveryKindReadsItsFields) {
    EXPECT_EQ(event_of<events::Channels>(R"({"op":"channels","rooms":[[1,"a",false]],"owner":true})"),
              (events::Channels{{{1, "a", false}}, true}));
    EXPECT_EQ(event_of<events::PostFailed>(R"({"op":"post_failed","room":1,"nonce":"n","message":"нет"})"),
              (events::PostFailed{1, "n", "нет"}));

    auto older = event_of<events::Older>(R"({"op":"older","room":3,"before":-1,"lines":[)" + kLine +
                                         R"(],"reactions":{"-7":[["x",1,true]]}})");
    EXPECT_EQ(older.room, 3u);
    EXPECT_EQ(older.before, -1);
    EXPECT_EQ(older.lines, std::vector<ChatLine>{line_value()});
    EXPECT_EQ(older.reactions.at(-7), (std::vector<Reaction>{{"x", 1, true}}));
    // reactions may be absent from a message, but if present it must not be null.
    EXPECT_FALSE(accepted(R"({"op":"older","room":3,"before":-1,"lines":[],"reactions":null})"));

    // mine is nullopt when absent or null and a bool otherwise; 0 is rejected.
    const std::pair<std::string, std::optional<bool>> mine[] = {
        {"", std::nullopt}, {R"(,"mine":null)", std::nullopt}, {R"(,"mine":false)", false},
        {R"(,"mine":true)", true}};
    for (const auto& [field, value] : mine) {
        auto e = event_of<events::ReactionChanged>(
            R"({"op":"reaction_changed","room":1,"id":-2,"emoji":"🔥","count":0)" + field + "}");
        EXPECT_EQ(e, (events::ReactionChanged{1, -2, "🔥", 0, value})) << field;
    }
    EXPECT_FALSE(accepted(R"({"op":"reaction_changed","room":1,"id":-2,"emoji":"x","count":0,"mine":0})"));

    EXPECT_EQ(event_of<events::SearchResults>(R"({"op":"search_results","room":1,"request":9,"lines":[]})"),
              (events::SearchResults{1, 9, {}}));
    EXPECT_EQ(event_of<events::MessageChanged>(R"({"op":"message_changed","line":)" + kLine + "}").line,
              line_value());
    EXPECT_EQ(event_of<events::MessageSource>(R"({"op":"message_source","line":)" + kLine + "}").line,
              line_value());
    EXPECT_EQ(event_of<events::Welcome>(R"({"op":"welcome","id":5,"name":"лиса","protocol":3,"server_version":"1.0"})"),
              (events::Welcome{5, "лиса", 3, "1.0"}));
    EXPECT_EQ(event_of<events::VoiceState>(R"({"op":"voice_state"})").room, std::nullopt);
    EXPECT_EQ(event_of<events::VoiceState>(R"({"op":"voice_state","room":null})").room, std::nullopt);
    EXPECT_EQ(event_of<events::VoiceState>(R"({"op":"voice_state","room":1})").room, 1u);
    EXPECT_EQ(event_of<events::Error>(R"({"op":"error","message":"Неверный пароль."})").message,
              "Неверный пароль.");
    EXPECT_EQ(event_of<events::History>(R"({"op":"history","room":2,"lines":[)" + kLine + "," + kLine + "]}")
                  .lines.size(),
              2u);
    EXPECT_EQ(event_of<events::Line>(R"({"op":"line","line":)" + kLine + "}").line, line_value());

    // event_op names each kind by its wire tag.
    const std::string ops[] = {"channels", "notice", "posted", "post_failed", "older",
                               "reaction_changed", "search_results", "message_changed",
                               "message_source", "welcome", "voice_state", "error",
                               "presence", "history", "line", "game"};
    ASSERT_EQ(std::size(ops), std::variant_size_v<Event>);
    Event e = events::Game{};
    EXPECT_EQ(event_op(e), "game");
    e = events::Channels{};
    EXPECT_EQ(event_op(e), "channels");
}

// Each tag reads into its own kind and event_op gives the tag back, also for
// kinds of the same shape (notice and error; line, message_changed and
// message_source): a tag or a reader out of step with Event's order fails.
TEST(ProtocolEvents, EachTagReadsItsOwnKind) {
    const std::string line = R"("line":)" + kLine;
    const std::string game = R"("game":[[null,null],)" + board_json("[0,0,0,0,0,0,0]") +
                             R"(,0,null,false,[false,false]])";
    struct Case {
        std::string_view op;
        std::string fields;
        Event expected;
    };
    const Case cases[] = {
        {"channels", R"("rooms":[],"owner":true)", events::Channels{{}, true}},
        {"notice", R"("message":"m")", events::Notice{"m"}},
        {"posted", R"("room":1,"nonce":"x",)" + line, events::Posted{1, "x", line_value()}},
        {"post_failed", R"("room":1,"nonce":"x","message":"m")", events::PostFailed{1, "x", "m"}},
        {"older", R"("room":1,"before":-2,"lines":[])", events::Older{1, -2, {}, {}}},
        {"reaction_changed", R"("room":1,"id":2,"emoji":"e","count":3)",
         events::ReactionChanged{1, 2, "e", 3, std::nullopt}},
        {"search_results", R"("room":1,"request":4,"lines":[])", events::SearchResults{1, 4, {}}},
        {"message_changed", line, events::MessageChanged{line_value()}},
        {"message_source", line, events::MessageSource{line_value()}},
        {"welcome", R"("id":1,"name":"a","protocol":2,"server_version":"v")",
         events::Welcome{1, "a", 2, "v"}},
        {"voice_state", R"("room":5)", events::VoiceState{5}},
        {"error", R"("message":"m")", events::Error{"m"}},
        {"presence", R"("members":[])", events::Presence{{}, std::nullopt}},
        {"history", R"("room":1,"lines":[])", events::History{1, {}, {}}},
        {"line", line, events::Line{line_value()}},
        {"game", game, events::Game{}},
    };
    // Every variant index must be hit by one case, so a kind left out of the table fails.
    std::vector<bool> seen(std::variant_size_v<Event>, false);
    for (const Case& c : cases) {
        std::string text = R"({"op":")" + std::string(c.op) + "\"," + c.fields + "}";
        Result<Event> e = parse_event(text);
        ASSERT_TRUE(e.ok()) << text;
        EXPECT_EQ(e->index(), c.expected.index()) << c.op;
        EXPECT_EQ(*e, c.expected) << c.op;
        EXPECT_EQ(event_op(*e), c.op);
        seen[c.expected.index()] = true;
    }
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "kind " << i;
}

// ---- Robustness ------------------------------------------------------------

// Mutated valid messages: whatever is accepted reads the same way twice, and
// nothing crashes (the sanitizer build checks the rest).
TEST(ProtocolRobustness, MutatedMessagesNeverCrashAndReadStably) {
    // The seeds cover signed reaction keys, array-form members, an array-form game, a null mine,
    // and escapes, so mutations reach each reader.
    const std::string seeds[] = {
        R"({"op":"history","room":1,"lines":[)" + kLine + R"(],"reactions":{"-7":[["👍",1,true]],"+5":[]}})",
        R"({"op":"presence","members":[[1,"a",null,false]],"accounts":[{"id":1,"name":"a"}]})",
        R"(["game",[[null,1],)" + board_json("[1,2,0,0,0,0,0]") + R"(,0,null,false,[true,false]]])",
        R"({"op":"reaction_changed","room":1,"id":-2,"emoji":"x","count":0,"mine":null})",
        R"({"op":"welcome","id":5,"name":"\u0000\ud83d\ude00","protocol":2,"server_version":"1"})",
    };
    // A fixed seed gives the same mutations on every run, so a failure reproduces.
    std::mt19937 rng(20240613);
    // JSON punctuation, digits, letters of the literals, and some non-ASCII bytes. `sizeof
    // alphabet - 1` leaves out the terminating NUL.
    const char alphabet[] = "{}[]\":,-+0123456789.eE \\unlltrfa\xD0\x9F\xFF";
    int accepted_count = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = seeds[rng() % std::size(seeds)];
        int edits = 1 + static_cast<int>(rng() % 4);
        // The empty check keeps `rng() % text.size()` from dividing by zero. Case 3 copies up to
        // 15 bytes at `at`, and substr clamps the count at the end of the text.
        for (int i = 0; i < edits && !text.empty(); ++i) {
            std::size_t at = rng() % text.size();
            char c = alphabet[rng() % (sizeof alphabet - 1)];
            switch (rng() % 4) {
                case 0: text[at] = c; break;
                case 1: text.insert(at, 1, c); break;
                case 2: text.erase(at, 1); break;
                case 3: text.insert(at, text.substr(at, rng() % 16)); break;
            }
        }
        // Parsing the same text twice must agree on success and on the value, so no state can
        // carry over from one parse to the next.
        Result<Event> once = parse_event(text);
        Result<Event> twice = parse_event(text);
        ASSERT_EQ(once.ok(), twice.ok()) << text;
        if (once.ok()) {
            ++accepted_count;
            ASSERT_EQ(*once, *twice) << text;
        }
    }
    // At least one mutation must be accepted, or the equality branch would never run.
    EXPECT_GT(accepted_count, 0);
}

// ---- Commands --------------------------------------------------------------

TEST(ProtocolCommands, GoldenBytesOfEveryKind) {
    // bytes, detail and saved_name are left unset, and the golden text shows them written as 0 and
    // "". Enums are written as lowercase words.
    Report report;
    report.platform = UpdatePlatform::Windows;
    report.stage = UpdateStage::Started;
    report.from = "0.2.18";
    report.to = "0.2.19";
    struct Case {
        Command command;
        std::string text;
    };
    // Fields come out in a fixed order. A nullopt client_version or reply_to is left out, while
    // Voice writes an absent room as null. The u64 maximum and int64 minimum are written in full,
    // and non-ASCII text is written raw.
    const Case cases[] = {
        {commands::UpdateReport{report},
         R"({"op":"update_report","report":{"platform":"windows","stage":"started","from":"0.2.18","to":"0.2.19","bytes":0,"detail":"","saved_name":""}})"},
        {commands::Auth{2, "1.20.3-rc.1", true, "лиса", "p\"w"},
         R"({"op":"auth","protocol":2,"client_version":"1.20.3-rc.1","register":true,"name":"лиса","password":"p\"w"})"},
        {commands::Auth{65535, std::nullopt, false, "a", ""},
         R"({"op":"auth","protocol":65535,"register":false,"name":"a","password":""})"},
        {commands::Open{18446744073709551615ULL}, R"({"op":"open","room":18446744073709551615})"},
        {commands::CreateChannel{"новости", true}, R"({"op":"create_channel","name":"новости","private":true})"},
        {commands::RenameChannel{3, "x/y"}, R"({"op":"rename_channel","room":3,"name":"x/y"})"},
        {commands::SetChannelAccess{3, 4, false}, R"({"op":"set_channel_access","room":3,"user":4,"allow":false})"},
        {commands::Post{1, "abc", "hi", std::nullopt}, R"({"op":"post","room":1,"nonce":"abc","body":"hi"})"},
        {commands::Post{1, "abc", "", -5}, R"({"op":"post","room":1,"nonce":"abc","body":"","reply_to":-5})"},
        {commands::ReadMessage{2, -9}, R"({"op":"read_message","room":2,"id":-9})"},
        {commands::Older{2, std::numeric_limits<std::int64_t>::min()},
         R"({"op":"older","room":2,"before":-9223372036854775808})"},
        {commands::SetReaction{2, 10, "👍", true}, R"({"op":"set_reaction","room":2,"id":10,"emoji":"👍","active":true})"},
        {commands::Search{2, "q", 0}, R"({"op":"search","room":2,"query":"q","request":0})"},
        {commands::EditMessage{2, 10, 3, "new"}, R"({"op":"edit_message","room":2,"id":10,"revision":3,"body":"new"})"},
        {commands::DeleteMessage{2, 10, 3}, R"({"op":"delete_message","room":2,"id":10,"revision":3})"},
        {commands::Say{2, "s"}, R"({"op":"say","room":2,"body":"s"})"},
        {commands::Voice{std::nullopt}, R"({"op":"voice","room":null})"},
        {commands::Voice{7}, R"({"op":"voice","room":7})"},
        {commands::Mute{true}, R"({"op":"mute","muted":true})"},
        {commands::Sit{}, R"({"op":"sit"})"},
        {commands::Stand{}, R"({"op":"stand"})"},
        {commands::Drop{9}, R"({"op":"drop","column":9})"},
        {commands::Rematch{}, R"({"op":"rematch"})"},
    };
    std::vector<bool> seen(std::variant_size_v<Command>, false);
    for (const Case& c : cases) {
        // The repeated encoding must match too, so nothing from one call leaks into the next.
        EXPECT_EQ(encode_command(c.command), c.text);
        // Nothing of one encoding is left for the next.
        EXPECT_EQ(encode_command(c.command), c.text) << "encoded again";
        seen[c.command.index()] = true;
        // Whatever we write is compact JSON any reader accepts.
        EXPECT_TRUE(parse_json(c.text).ok()) << c.text;
    }
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "kind " << i;
}

TEST(ProtocolCommands, BodyEscapingIsByteExact) {
    std::string body = std::string("a\tb\nc\"d\\e\x01/") + "\x7f" + "Ж" + std::string(1, '\0');
    EXPECT_EQ(encode_command(commands::Say{1, body}),
              "{\"op\":\"say\",\"room\":1,\"body\":\"a\\tb\\nc\\\"d\\\\e\\u0001/\x7f\xD0\x96\\u0000\"}");

    // serialize_command appends to `out` and keeps what was already there.
    std::string out = "prefix";
    serialize_command(commands::Sit{}, out);
    EXPECT_EQ(out, "prefix{\"op\":\"sit\"}");
}

}  // namespace
