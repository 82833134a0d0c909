/*
 * Tests how a pending edit or delete of a chat message reacts to an incoming version of that
 * message, and how a reply's one-line preview is built from the lines shown. check_edit_conflict
 * takes a MessageAction holding the base line, an optional newer line, the edit text (none for a
 * delete) and an awaiting flag. It then finishes the action, leaves it as it was, or records the
 * incoming line as a conflicting newer version. same_message_text is checked on its own, since it
 * decides whether an awaited edit came back. reply_preview_text looks a message up by id among the
 * lines.
 */
#include "client_chat/edit_conflict.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorin {
namespace {

// Builds a ChatLine; the default name is the author every preview below expects unless a case
// passes another.
ChatLine line(std::int64_t id, std::uint64_t room, std::uint64_t revision, std::string body,
              bool deleted = false, std::string name = "Вера") {
    ChatLine l;
    l.id = id;
    l.room = room;
    l.revision = revision;
    l.body = std::move(body);
    l.deleted = deleted;
    l.name = std::move(name);
    return l;
}

// ---- check_edit_conflict ----

TEST(CheckEditConflict, DecidesByIdentityRevisionDeletionAndAwaitedText) {
    enum class Outcome { untouched, finished, conflict };
    struct Case {
        const char* name;
        std::optional<std::string> edit_text;  // none: delete confirmation
        bool awaiting;
        ChatLine incoming;
        Outcome outcome;
    };
    // Every action starts from message 10 in room 3 at revision 5, so only a line with that id and
    // room and a revision above 5 counts, and a deleted one finishes the action whatever the text
    // or flag. The largest uint64 revision must still count as newer, which it would not if read
    // as signed -1.
    const Case cases[] = {
        {"another message", "новый", true, line(11, 3, 6, "новый"), Outcome::untouched},
        {"another room", "новый", true, line(10, 4, 6, "новый"), Outcome::untouched},
        {"same revision", "новый", true, line(10, 3, 5, "чужой"), Outcome::untouched},
        {"lower revision", "новый", true, line(10, 3, 4, "чужой"), Outcome::untouched},
        {"deleted, awaiting", "новый", true, line(10, 3, 6, "", true), Outcome::finished},
        {"deleted, not awaiting", "новый", false, line(10, 3, 6, "", true), Outcome::finished},
        {"deleted, delete dialog", std::nullopt, false, line(10, 3, 6, "", true), Outcome::finished},
        {"own edit came back, edit text trimmed", "новый  ", true, line(10, 3, 6, "новый"),
         Outcome::finished},
        {"own edit with CRLF", " а\r\nб\u00a0", true, line(10, 3, 6, "а\nб"), Outcome::finished},
        {"awaiting, other body", "новый", true, line(10, 3, 6, "чужой"), Outcome::conflict},
        {"not awaiting, same body", "новый", false, line(10, 3, 6, "новый"), Outcome::conflict},
        {"delete dialog, newer revision", std::nullopt, true, line(10, 3, 6, "x"), Outcome::conflict},
        {"body is not trimmed for comparing", "новый", true, line(10, 3, 6, "новый "),
         Outcome::conflict},
        {"revision compared unsigned", "новый", true, line(10, 3, 18446744073709551615ULL, "x"),
         Outcome::conflict},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessageAction action{line(10, 3, 5, "старый"), line(10, 3, 5, "ранний"), c.edit_text, c.awaiting};
        // Only conflict cases start with an earlier newer version, so they show it gets replaced;
        // the other outcomes start without one.
        if (c.outcome != Outcome::conflict) action.newer.reset();
        // Kept to prove that an untouched action is not changed at all, and that a conflict keeps
        // the base and the edit text.
        MessageAction before = action;
        bool finished = check_edit_conflict(action, c.incoming);
        switch (c.outcome) {
            case Outcome::untouched:
                EXPECT_FALSE(finished);
                EXPECT_EQ(action, before);
                break;
            case Outcome::finished:
                EXPECT_TRUE(finished);
                break;
            case Outcome::conflict:
                EXPECT_FALSE(finished);
                EXPECT_EQ(action.newer, c.incoming);  // replaces the earlier one
                EXPECT_FALSE(action.awaiting);
                EXPECT_EQ(action.base, before.base);
                EXPECT_EQ(action.edit_text, before.edit_text);
                break;
        }
    }
}

// The incoming revision equals the base's 5, so the action is untouched and the newer version at
// revision 7 it already holds must survive.
TEST(CheckEditConflict, UntouchedKeepsAnEarlierNewerVersion) {
    MessageAction action{line(10, 3, 5, "a"), line(10, 3, 7, "b"), "a", false};
    EXPECT_FALSE(check_edit_conflict(action, line(10, 3, 5, "c")));
    EXPECT_EQ(action.newer, line(10, 3, 7, "b"));
}

// Only the edit text is trimmed of blanks such as tab, no-break and ideographic space, and only it
// has CRLF turned into LF. A lone CR is kept, and a trailing 0xFF byte is not a blank, so neither
// of those matches.
TEST(SameMessageText, TrimsAndNormalisesOnlyTheEditText) {
    EXPECT_TRUE(same_message_text(line(1, 1, 1, "x\ny"), "\t x\r\ny \u3000"));
    EXPECT_FALSE(same_message_text(line(1, 1, 1, "x\r\ny"), "x\r\ny"));  // the body stays as it is
    EXPECT_FALSE(same_message_text(line(1, 1, 1, "x\ry"), "x\ny"));
    EXPECT_TRUE(same_message_text(line(1, 1, 1, "ТЕР"), "ТЕР\u00a0"));  // Р ends in byte 0xA0
    EXPECT_FALSE(same_message_text(line(1, 1, 1, "x"), std::string("x\xff", 2)));
}

// ---- reply_preview_text ----

TEST(ReplyPreviewText, NamesTheAnsweredMessageInOneLine) {
    // A body of exactly these 32 letters is shown whole, while one letter more is cut back to them
    // and gets an ellipsis.
    const std::string s32 = "абвгдеёжзийклмнопрстуфхцчшщъыьэю";  // 32 letters
    // Only the first line of a body is shown, followed by an ellipsis when a line break follows
    // it, even when nothing comes after the break, as for id 9.
    const std::vector<ChatLine> lines = {
        line(-3, 1, 1, "минус"),
        line(2, 1, 1, "первая\r\nвторая"),
        line(4, 1, 1, s32),
        line(5, 1, 1, s32 + "я"),
        line(6, 1, 1, ""),
        line(8, 1, 1, "удалено", true),
        line(9, 1, 1, "одна\n"),
        line(10, 1, 1, s32 + "\nещё"),
        line(12, 1, 1, "конец\r"),
        line(13, 1, 1, "🦊🦊", false, "Лис"),
    };
    struct Case {
        std::int64_t id;
        std::string preview;
    };
    const Case cases[] = {
        {-3, "Ответ · Вера · минус"},
        {2, "Ответ · Вера · первая…"},
        {4, "Ответ · Вера · " + s32},
        {5, "Ответ · Вера · " + s32 + "…"},
        {6, "Ответ · Вера · "},
        {8, "Ответ на удалённое сообщение"},
        {9, "Ответ · Вера · одна…"},
        {10, "Ответ · Вера · " + s32 + "…"},
        {12, "Ответ · Вера · конец\r"},  // no line break: the "\r" is part of the line
        {13, "Ответ · Лис · 🦊🦊"},
        {17, "Ответ на сообщение №17"},
        {1, "Ответ на сообщение №1"},
        {-4, "Ответ на сообщение №-4"},
        {99, "Ответ на сообщение №99"},
    };
    // Lookup is by id, not by position: ids absent from the list fall back to naming the number.
    // That includes 1, which would be a valid index, and negative ones.
    for (const auto& c : cases) {
        EXPECT_EQ(reply_preview_text(lines, c.id), c.preview) << c.id;
    }
    // An empty list always falls back, and a one-element list finds only its own id.
    EXPECT_EQ(reply_preview_text({}, 17), "Ответ на сообщение №17");
    const std::vector<ChatLine> one = {line(5, 1, 1, "x")};
    EXPECT_EQ(reply_preview_text(one, 5), "Ответ · Вера · x");
    EXPECT_EQ(reply_preview_text(one, 6), "Ответ на сообщение №6");
}

}  // namespace
}  // namespace quorin
