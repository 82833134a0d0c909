// The text channel's screens on the headless harness: message rows, pending
// entries, reactions, composer, reply bar, dialogs and the central panel.
#include "client_chat/outbox.h"
#include "design/theme.h"
#include "ui/apply_action.h"
#include "ui/apply_events.h"
#include "ui/central_panel.h"
#include "ui/client_state.h"
#include "ui/composer.h"
#include "ui/logout_dialog.h"
#include "ui/message_dialogs.h"
#include "ui/message_list.h"
#include "ui/reactions.h"

#include "drawn_glyphs.h"
#include "gui_harness.h"
#include "session_double.h"
#include <quorin/text.h>
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>

namespace quorin {
namespace {

using test::GuiHarness;

const std::string kHeart = "\u2764", kThumbs = "\U0001F44D";

ChatLine line(std::int64_t id, std::uint64_t user, std::string body, std::uint64_t room = 1) {
    ChatLine l;
    l.id = id;
    l.room = room;
    l.user = user;
    l.name = user == 1 ? "Алиса" : "Боб";
    l.body = std::move(body);
    l.time = 1700000000;
    return l;
}

// The popup window of a popup opened under `path`.
std::string popup_name(std::initializer_list<test::IdPart> path) {
    char name[32];
    std::snprintf(name, sizeof name, "##Popup_%08x", GuiHarness::id(path));
    return name;
}

template <class T>
std::vector<T> of_kind(const Actions& actions) {
    std::vector<T> out;
    for (const Action& a : actions)
        if (auto* x = std::get_if<T>(&a)) out.push_back(*x);
    return out;
}

class TextChannel : public ::testing::Test {
protected:
    void SetUp() override {
        app_.link.account_id = 1;
        app_.link.connected = true;
        app_.channels_received = true;
        app_.channel_panel.channels = {{1, "общий", false}, {2, "новости", false}};
        app_.room_selection = RoomSelection::text_channel(1);
        app_.room.loaded_room = 1;
        steady_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
        app_.store.clock = [this] { return steady_; };
    }
    // The list alone, in a plain window "T" (ids: "T", high, low word, label).
    Actions draw_list() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(886, 510));
        ImGui::Begin("T");
        Actions actions = message_list(app_, widgets_.row_heights, 1, 860, std::nullopt);
        ImGui::End();
        return actions;
    }
    Actions draw_composer(std::uint64_t channel = 1) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(886, 200));
        ImGui::Begin("T");
        std::optional<std::int64_t> target;
        if (auto it = app_.store.draft_replies.find(channel); it != app_.store.draft_replies.end())
            target = it->second;
        Actions actions = composer_panel(app_, channel, target);
        ImGui::End();
        return actions;
    }
    ImGuiID row_item(std::int64_t id, const char* label) { return GuiHarness::id({"T", 0, static_cast<int>(id), label}); }

    GuiHarness gui_;
    ClientApp app_;
    ChatWidgets widgets_;
    CorePorts ports_;
    std::chrono::steady_clock::time_point steady_;
};

TEST(MessageTime, LocalTimeOrEmptyWhenItCannotBeShown) {
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "01.01.1970 · 00:00"},
        {1700000000, "14.11.2023 · 22:13"},
        {-86400, "31.12.1969 · 00:00"},
        {INT64_MAX, ""},
        {INT64_MIN, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(message_time_text(c.seconds), c.text) << c.seconds;
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// Header parts by the message's state and the connection.
TEST_F(TextChannel, RowShowsHeaderPartsByState) {
    struct Case {
        const char* name;
        std::uint64_t revision;
        bool deleted;
        bool connected;
        std::optional<std::int64_t> reply_to;
        bool picker, edited, menu, quote;
        const char* text;
    } cases[] = {
        {"plain", 0, false, true, std::nullopt, true, false, true, false, "текст"},
        {"edited", 2, false, true, std::nullopt, true, true, true, false, "текст"},
        {"answer", 0, false, true, 1, true, false, true, true, "Ответ · Алиса · первое"},
        {"offline", 1, false, false, std::nullopt, false, true, true, false, "текст"},
        {"deleted", 3, true, true, 1, false, false, false, false, "Сообщение удалено"},
    };
    for (const Case& c : cases) {
        ChatLine first = line(1, 1, "первое");
        ChatLine row = line(2, 2, c.deleted ? "" : "текст");
        row.revision = c.revision;
        row.deleted = c.deleted;
        row.reply_to = c.reply_to;
        app_.room.loaded_lines = {first, row};
        app_.link.connected = c.connected;
        gui_.frame([&] { return draw_list(); });
        EXPECT_EQ(gui_.item(row_item(2, "☺+##react")) != nullptr, c.picker) << c.name;
        EXPECT_EQ(gui_.item(row_item(2, "...##actions")) != nullptr, c.menu) << c.name;
        EXPECT_EQ(gui_.drew_text("изменено"), c.edited) << c.name;
        EXPECT_TRUE(gui_.drew_text(c.text)) << c.name << "\n" << gui_.text();
        EXPECT_EQ(gui_.drew_text("Ответ · "), c.quote) << c.name;
    }
}

// "изменено" stands on the header row's middle like the time, whatever
// comes before it on the row: after the reaction picker's button the
// button's text offset once put it 7.5 points lower.
TEST_F(TextChannel, EditedMarkIsCentredLikeTheTime) {
    struct Case {
        const char* name;
        bool connected;  // the picker stands before the mark
    } cases[] = {{"after the picker", true}, {"after the time", false}};
    for (const Case& c : cases) {
        ChatLine row = line(2, 2, "текст");
        row.revision = 1;
        app_.room.loaded_lines = {row};
        app_.link.connected = c.connected;
        gui_.frame([&] { return draw_list(); });
        ASSERT_EQ(gui_.item(row_item(2, "☺+##react")) != nullptr, c.connected) << c.name;
        const std::optional<test::Box> time = gui_.text_rect(message_time_text(row.time));
        const std::optional<test::Box> mark = gui_.text_rect("изменено");
        const std::optional<test::Box> name = gui_.text_rect(row.name);
        ASSERT_TRUE(time && mark && name) << c.name << "\n" << gui_.text();
        EXPECT_NEAR(mark->centre().y, time->centre().y, 1.0f) << c.name << ": mark " << *mark << ", time " << *time;
        EXPECT_NEAR(mark->centre().y, name->centre().y, 1.0f) << c.name << ": mark " << *mark << ", name " << *name;
        EXPECT_GT(mark->left, time->right) << c.name;
    }
}

TEST_F(TextChannel, MenuOffersEditingOnlyForOwnMessagesWhileConnected) {
    struct Case {
        std::uint64_t author;
        bool connected;
        bool edit;
    } cases[] = {{1, true, true}, {2, true, false}, {1, false, false}};
    for (const Case& c : cases) {
        app_.room.loaded_lines = {line(5, c.author, "сообщение")};
        app_.link.connected = c.connected;
        gui_.frame([&] { return draw_list(); });
        gui_.click(row_item(5, "...##actions"), [&] { return draw_list(); });
        const std::string menu = popup_name({"T", 0, 5, "actions-menu"});
        EXPECT_NE(gui_.item(GuiHarness::id({menu.c_str(), "Ответить"})), nullptr);
        EXPECT_EQ(gui_.item(GuiHarness::id({menu.c_str(), "Редактировать"})) != nullptr, c.edit);
        EXPECT_EQ(gui_.item(GuiHarness::id({menu.c_str(), "Удалить"})) != nullptr, c.edit);
        if (c.edit) {
            Actions actions = gui_.click(GuiHarness::id({menu.c_str(), "Редактировать"}), [&] { return draw_list(); });
            auto opened = of_kind<actions::OpenMessageDialog>(actions);
            ASSERT_EQ(opened.size(), 1u);
            EXPECT_EQ(opened[0].dialog.base.id, 5);
            EXPECT_EQ(opened[0].dialog.edit_text, std::optional<std::string>("сообщение"));
        } else {
            Actions actions = gui_.click(GuiHarness::id({menu.c_str(), "Ответить"}), [&] { return draw_list(); });
            auto reply = of_kind<actions::SetReplyTarget>(actions);
            ASSERT_EQ(reply.size(), 1u);
            EXPECT_EQ(reply[0].target, std::optional<std::int64_t>(5));
        }
        gui_.press(ImGuiKey_Escape, [&] { return draw_list(); });
    }
}

TEST_F(TextChannel, EmptyStatesAndTheOlderButton) {
    app_.room.loaded_room.reset();
    gui_.frame([&] { return draw_list(); });
    EXPECT_TRUE(gui_.drew_text("Загрузка переписки…"));
    app_.room.loaded_room = 1;
    gui_.frame([&] { return draw_list(); });
    EXPECT_TRUE(gui_.drew_text("Здесь пока тихо"));
    EXPECT_TRUE(gui_.drew_text("Напиши первое сообщение в этот канал."));
    EXPECT_EQ(gui_.item(GuiHarness::id({"T", "Предыдущие сообщения###older"})), nullptr);

    app_.room.more_history = true;
    for (std::int64_t id = 40; id < 45; ++id) app_.room.loaded_lines.push_back(line(id, 2, "x"));
    gui_.frame([&] { return draw_list(); });
    Actions actions = gui_.click(GuiHarness::id({"T", "Предыдущие сообщения###older"}), [&] { return draw_list(); });
    auto older = of_kind<actions::RequestOlder>(actions);
    ASSERT_EQ(older.size(), 1u);
    EXPECT_EQ(older[0].before, 40);
    app_.room.older_request = 40;
    actions = gui_.click(GuiHarness::id({"T", "Предыдущие сообщения###older"}), [&] { return draw_list(); });
    EXPECT_TRUE(gui_.drew_text("Загрузка…"));
    EXPECT_TRUE(of_kind<actions::RequestOlder>(actions).empty());
}

// A row is measured again when its width, reactions or revision change, and
// the list keeps one height per row: dragging the window across widths or
// reacting again and again adds nothing, and rows that left are forgotten.
TEST_F(TextChannel, RowHeightsKeepOneEntryPerRow) {
    std::string long_body;
    for (int i = 0; i < 40; ++i) long_body += "слово ";
    app_.room.loaded_lines.push_back(line(1, 1, long_body));
    for (std::int64_t id = 2; id <= 40; ++id) app_.room.loaded_lines.push_back(line(id, 2, "строка " + std::to_string(id)));
    app_.store.outbox.push_back(OutboxEntry{std::nullopt, "n1", "ждёт", std::nullopt, 1, false});
    float width = 860;
    auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(886, 510));
        ImGui::Begin("T");
        Actions actions = message_list(app_, widgets_.row_heights, 1, width, std::nullopt);
        ImGui::End();
        return actions;
    };
    auto stored = [] { return ImGui::FindWindowByName("T")->StateStorage.Data.Size; };
    gui_.frame(draw);
    const int own = stored();
    const float wide_top = gui_.item(row_item(2, "...##actions"))->rect.top;

    struct Step {
        const char* what;
        std::function<void()> change;
        std::size_t rows;
    } steps[] = {
        {"200 widths", [&] { for (int w = 0; w < 200; ++w) { width = 300.0f + static_cast<float>(w); gui_.frame(draw); } },
         41},
        {"reactions changed 50 times",
         [&] { for (std::uint64_t n = 1; n <= 50; ++n) { app_.room.loaded_reactions[3] = {{kHeart, n, n % 2 == 0}}; gui_.frame(draw); } },
         41},
        {"50 revisions", [&] { for (int r = 1; r <= 50; ++r) { app_.room.loaded_lines[4].revision = r; gui_.frame(draw); } }, 41},
        {"older lines cut", [&] { app_.room.loaded_lines.erase(app_.room.loaded_lines.begin() + 10, app_.room.loaded_lines.end()); }, 11},
        {"entry confirmed", [&] { app_.store.outbox.clear(); }, 10},
    };
    for (const Step& step : steps) {
        step.change();
        gui_.frame(draw);
        EXPECT_LE(stored(), own + 4) << step.what;
        EXPECT_EQ(widgets_.row_heights.size(), step.rows) << step.what;
    }
    // Measured again at the last width: the long first row wraps onto more
    // lines at 499 points than at 860, so the second row stands lower.
    EXPECT_GT(gui_.item(row_item(2, "...##actions"))->rect.top, wide_top);
}

// Zero-width characters, combining marks and right-to-left text: each body
// is drawn as it came (never cut at a "##" or read as a format), wrapped
// inside the list, and the row keeps its numeric ids.
TEST_F(TextChannel, ZeroWidthCombiningAndRightToLeftBodiesAreDrawnWrapped) {
    auto times = [](std::string_view part, int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += part;
        return out;
    };
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"zero-width spaces, joiners and BOMs", times("слово\u200B\u200Cсло\u200Dво\uFEFF ", 60)},
        {"one word split only by zero-width spaces", times("ab\u200B", 500)},
        {"combining accents", times("e\u0301a\u0300o\u0308 ", 150)},
        {"hundreds of marks on one letter", "a" + times("\u0301", 300) + " " + times("x\u0336", 400)},
        {"hebrew", times("שָׁלוֹם עולם ", 60)},
        {"arabic with vowel marks", times("مَرْحَبًا بالعالم ", 60)},
        {"bidi controls", times("\u202Eabc\u202C \u2067ام\u2069 \u200F", 80)},
        {"id and format lookalikes", times("##x###y%s%n\u202E ", 60)},
    };
    // Where the row below a one-line body starts.
    app_.room.loaded_lines = {line(1, 2, "коротко"), line(2, 1, "ниже")};
    gui_.frame([&] { return draw_list(); });
    const test::LaidOutItem* below_short = gui_.item(row_item(2, "...##actions"));
    ASSERT_TRUE(below_short);
    const float short_top = below_short->rect.top;
    const float line_height = kBodyTextSize;

    std::int64_t id = 10;
    for (const Case& c : cases) {
        app_.room.loaded_lines = {line(id, 2, c.body), line(id + 1, 1, "ниже")};
        gui_.frame([&] { return draw_list(); });
        EXPECT_TRUE(gui_.drew_text(c.body)) << c.name;
        EXPECT_NE(gui_.item(row_item(id, "...##actions")), nullptr) << c.name;
        const test::LaidOutItem* below = gui_.item(row_item(id + 1, "...##actions"));
        ASSERT_TRUE(below) << c.name;
        EXPECT_GT(below->rect.top, short_top + 2 * line_height) << c.name << ": not wrapped";
        id += 2;
    }
}

// A body is drawn as it is, every character its own: the reaction emoji (a
// variation selector after one included), emoji and ideographs above U+FFFF
// and a character no face has; the line itself keeps its bytes.
TEST_F(TextChannel, BodiesAreDrawnWithEveryCharacterAsItIs) {
    const std::string bodies[] = {
        "готово \u2705 и \u2764\uFE0F, " + kThumbs + " 🦊",
        "4 😀 смайлик",
        "中文 𠀀 и \U0010FFFD в конце",
    };
    for (const std::string& body : bodies) {
        app_.room.loaded_lines = {line(1, 2, body)};
        gui_.frame([&] { return draw_list(); });
        EXPECT_TRUE(gui_.drew_text(body)) << gui_.text();
        EXPECT_EQ(app_.room.loaded_lines[0].body, body);
    }
}

// A pending entry opens with a separator of 6 points, its line in the
// middle, as the list's other separators.
TEST_F(TextChannel, PendingEntrySeparatorTakesSixPoints) {
    app_.room.loaded_lines = {line(1, 2, "до")};
    app_.store.outbox = {OutboxEntry{std::nullopt, "00112233445566778899aabbccddeeff", "в пути", std::nullopt, 1, false}};
    gui_.frame([&] { return draw_list(); });
    gui_.frame([&] { return draw_list(); });
    const std::optional<test::Box> body = gui_.text_rect("в пути");
    ASSERT_TRUE(body) << gui_.text();
    const float s = ImGui::GetStyle().ItemSpacing.y;
    const std::optional<test::Box> rule = gui_.painted(
        ImGui::GetColorU32(ImGuiCol_Separator), test::Box{0, body->top - 3 * s, 886, body->top});
    ASSERT_TRUE(rule);
    // The line (a 1-point line taking no room of its own), then half the 6
    // points and the item spacing.
    EXPECT_FLOAT_EQ(body->top - rule->top, s + 3);
}

// Status line and buttons of a pending entry (overdue from 20 whole seconds).
TEST_F(TextChannel, PendingEntriesShowTheirStateAndButtons) {
    struct Case {
        const char* name;
        std::optional<std::string> error;
        bool attempted;
        std::optional<int> in_flight_for;
        const char* status;
        bool retry, cancel;
    } cases[] = {
        {"queued", std::nullopt, false, std::nullopt, "В очереди", false, true},
        {"in flight 19 s", std::nullopt, true, 19, "Отправляется…", false, false},
        {"in flight 20 s", std::nullopt, true, 20, "Подтверждение пока не получено", true, false},
        {"refused", "Канал не найден.", true, std::nullopt, "Не отправлено · Канал не найден.", true, true},
        {"attempted, connection lost", std::nullopt, true, std::nullopt, "В очереди", false, false},
    };
    for (const Case& c : cases) {
        OutboxEntry entry;
        entry.room = 1;
        entry.nonce = "00112233445566778899aabbccddeeff";
        entry.body = "в пути";
        entry.error = c.error;
        entry.attempted = c.attempted;
        app_.store.outbox = {entry, OutboxEntry{std::nullopt, "ff", "другой канал", std::nullopt, 2, false}};
        app_.store.in_flight.clear();
        if (c.in_flight_for)
            app_.store.in_flight[entry.nonce] = steady_ - std::chrono::seconds(*c.in_flight_for);
        gui_.frame([&] { return draw_list(); });
        EXPECT_TRUE(gui_.drew_text(c.status)) << c.name << "\n" << gui_.text();
        EXPECT_FALSE(gui_.drew_text("другой канал")) << c.name;
        EXPECT_EQ(gui_.item(GuiHarness::id({"T", 1, "Повторить"})) != nullptr, c.retry) << c.name;
        EXPECT_EQ(gui_.item(GuiHarness::id({"T", 1, "Отменить"})) != nullptr, c.cancel) << c.name;
        if (c.retry) {
            Actions actions = gui_.click(GuiHarness::id({"T", 1, "Повторить"}), [&] { return draw_list(); });
            auto retry = of_kind<actions::RetryPost>(actions);
            ASSERT_EQ(retry.size(), 1u) << c.name;
            EXPECT_EQ(retry[0].nonce, entry.nonce);
        }
    }
}

TEST(Reactions, TextsTooltipsAndToggles) {
    std::vector<Reaction> reactions = {{kThumbs, 1, true}, {kHeart, 3, false}, {"\U0001F600", 9, true}};
    ChatLine l = line(7, 2, "x");
    EXPECT_EQ(reaction_tooltip(0, true), "Снять реакцию «Сердце»");
    EXPECT_EQ(reaction_tooltip(1, false), "Добавить реакцию «Согласен»");
    // Mine is taken back; what the message lacks is added.
    EXPECT_FALSE(toggle_reaction(l, reactions, 1).active);
    EXPECT_TRUE(toggle_reaction(l, reactions, 0).active);
    EXPECT_TRUE(toggle_reaction(l, reactions, 5).active);
    EXPECT_EQ(toggle_reaction(l, reactions, 1).emoji, kThumbs);
    // Exact bytes: a heart with a variation selector is another emoji.
    EXPECT_EQ(find_reaction(std::vector<Reaction>{{kHeart + "\uFE0F", 1, false}}, kHeart), nullptr);
}

TEST_F(TextChannel, ReactionsRowShowsOnlyTheSixInTableOrder) {
    app_.room.loaded_lines = {line(7, 2, "x")};
    std::vector<Reaction> many;
    for (int i = 0; i < 10000; ++i) many.push_back(Reaction{"e" + std::to_string(i), 1, false});
    many.push_back(Reaction{kThumbs, 1, true});
    many.push_back(Reaction{kHeart, 2, false});
    app_.room.loaded_reactions[7] = many;
    gui_.frame([&] { return draw_list(); });
    const std::string heart_text = reaction_button_text(0, Reaction{kHeart, 2, false});
    const std::string thumbs_text = reaction_button_text(1, Reaction{kThumbs, 1, true});
    EXPECT_TRUE(thumbs_text.ends_with(" 1 · моя"));
    const std::string& log = gui_.text();
    ASSERT_NE(log.find(heart_text), std::string::npos) << log;
    EXPECT_LT(log.find(heart_text), log.find(thumbs_text));
    EXPECT_EQ(log.find("e9999"), std::string::npos);
    Actions actions = gui_.click(GuiHarness::id({"T", 0, 7, 1, (thumbs_text + "##reaction").c_str()}),
                                 [&] { return draw_list(); });
    auto sent = of_kind<actions::SendReaction>(actions);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, (commands::SetReaction{1, 7, kThumbs, false}));

    // Offline: the row's buttons do nothing, the picker is gone.
    app_.link.connected = false;
    actions = gui_.click(GuiHarness::id({"T", 0, 7, 1, (thumbs_text + "##reaction").c_str()}),
                         [&] { return draw_list(); });
    EXPECT_TRUE(of_kind<actions::SendReaction>(actions).empty());
    EXPECT_EQ(gui_.item(row_item(7, "☺+##react")), nullptr);
}

// The reactions row wraps a button only when it would pass the right edge
// at the size its text is drawn: a row that fits exactly stays one line.
TEST_F(TextChannel, ReactionsWrapOnlyWhenTheDrawnButtonWouldNotFit) {
    app_.room.loaded_lines = {line(7, 2, "x")};
    std::vector<Reaction> all;
    for (const ReactionKind& kind : kReactionKinds) all.push_back(Reaction{std::string(kind.emoji), 12, false});
    app_.room.loaded_reactions[7] = all;
    auto draw = [&](float width) {
        return [this, width] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(width, 510));
            ImGui::Begin("T");
            Actions actions = message_list(app_, widgets_.row_heights, 1, width - 26, std::nullopt);
            ImGui::End();
            return actions;
        };
    };
    auto buttons = [&] {
        std::vector<test::Box> boxes;
        for (std::size_t kind = 0; kind < kReactionKinds.size(); ++kind) {
            const std::string label = reaction_button_text(kind, all[kind]) + "##reaction";
            const test::LaidOutItem* item =
                gui_.item(GuiHarness::id({"T", 0, 7, static_cast<int>(kind), label.c_str()}));
            if (item) boxes.push_back(item->rect);
        }
        return boxes;
    };
    gui_.frame(draw(886));
    const std::vector<test::Box> wide = buttons();
    ASSERT_EQ(wide.size(), kReactionKinds.size()) << gui_.text();
    ASSERT_EQ(wide.front().top, wide.back().top) << "six buttons on one line at 886 points";
    // The content's right edge a point past the last button.
    const float exact = wide.back().right + ImGui::GetStyle().WindowPadding.x + 1;
    gui_.frame(draw(exact));
    gui_.frame(draw(exact));
    const std::vector<test::Box> fitted = buttons();
    ASSERT_EQ(fitted.size(), kReactionKinds.size());
    EXPECT_EQ(fitted.back().top, fitted.front().top) << "the last button wrapped though it fits";
    // Two points less and the last one goes to a line of its own.
    gui_.frame(draw(exact - 2));
    gui_.frame(draw(exact - 2));
    const std::vector<test::Box> narrow = buttons();
    ASSERT_EQ(narrow.size(), kReactionKinds.size());
    EXPECT_GT(narrow.back().top, narrow.front().top);
    EXPECT_EQ(narrow[narrow.size() - 2].top, narrow.front().top);
}

TEST_F(TextChannel, PickerSendsTheChosenEmojiAndShowsMineSelected) {
    app_.room.loaded_lines = {line(7, 2, "x")};
    app_.room.loaded_reactions[7] = {{kHeart, 1, true}};
    gui_.frame([&] { return draw_list(); });
    gui_.click(row_item(7, "☺+##react"), [&] { return draw_list(); });
    const std::string menu = popup_name({"T", 0, 7, "react-menu"});
    const std::string heart_label = kHeart + "  Сердце##pick";
    ASSERT_NE(gui_.item(GuiHarness::id({menu.c_str(), 0, heart_label.c_str()})), nullptr) << gui_.text();
    Actions actions = gui_.click(GuiHarness::id({menu.c_str(), 0, heart_label.c_str()}), [&] { return draw_list(); });
    auto sent = of_kind<actions::SendReaction>(actions);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].command, (commands::SetReaction{1, 7, kHeart, false}));
}

// A deleted message is marked in italics: the oblique face, not the upright
// body font in another colour.
TEST_F(TextChannel, DeletedMessageMarkIsDrawnOblique) {
    ChatLine deleted = line(2, 2, "");
    deleted.deleted = true;
    app_.room.loaded_lines = {line(1, 1, "Сообщение удалено"), deleted};
    gui_.frame([&] { return draw_list(); });
    ImFont* oblique = font_for_face(kBodyTextSize, FontFace::oblique);
    ASSERT_NE(oblique, font_for_size(kBodyTextSize)) << "no oblique face baked";
    EXPECT_TRUE(test::drew_with_font(oblique, kBodyTextSize, "Сообщение удалено"));
    // The same words as a body stay upright.
    EXPECT_TRUE(test::drew_with_font(font_for_size(kBodyTextSize), kBodyTextSize, "Сообщение удалено"));
}

// Bold and oblique are fonts of their own, each drawn at any size; the
// regular font is one font for every size.
TEST(FontFaces, OneFontPerFaceDrawnAtAnySize) {
    GuiHarness gui;
    for (FontFace face : {FontFace::bold, FontFace::oblique}) {
        ImFont* font = font_for_face(kBodyTextSize, face);
        ASSERT_NE(font, nullptr);
        EXPECT_NE(font, font_for_size(kBodyTextSize)) << static_cast<int>(face);
        EXPECT_EQ(font_for_face(kButtonTextSize, face), font) << static_cast<int>(face);
        for (float size : {kBodyTextSize, 22.0f}) {
            ImFontBaked* baked = font->GetFontBaked(size);
            EXPECT_FLOAT_EQ(baked->Size, size);
            EXPECT_NE(baked->FindGlyphNoFallback(u'щ'), nullptr);
            EXPECT_NE(baked->FindGlyphNoFallback(u'·'), nullptr);
        }
    }
    EXPECT_EQ(font_for_size(12.0f), font_for_size(42.64f));
    EXPECT_EQ(font_for_face(kBodyTextSize, FontFace::regular), font_for_size(kBodyTextSize));
}

class Composer : public TextChannel {
protected:
    void SetUp() override {
        TextChannel::SetUp();
        auto store = open_chat_store(dir_.path(), "wss://example.test", 1, "alice",
                                     [this] { return steady_; });
        ASSERT_TRUE(store);
        app_.store = std::move(store.value());
    }
    ImGuiID field(int channel = 1) {
        const ImGuiID scroll = GuiHarness::id({"T", 0, channel, "compose-scroll"});
        char name[96];
        std::snprintf(name, sizeof name, "T/compose-scroll_%08X", scroll);
        return GuiHarness::id({name, "##composer"});
    }
    // Focuses the field, then runs the frames of `step`.
    Actions focus() {
        gui_.frame([&] { return draw_composer(); });
        return gui_.click(field(), [&] { return draw_composer(); });
    }
    Actions apply(Actions actions) {
        apply_actions(app_, ports_, actions);
        return actions;
    }
    test::TempDir dir_;
};

TEST_F(Composer, EnterSendsShiftEnterBreaksTheLineOthersDoNothing) {
    focus();
    gui_.type("привет");
    Actions typed = apply(gui_.frame([&] { return draw_composer(); }));
    EXPECT_EQ(of_kind<actions::SaveDraft>(typed).size(), 1u);
    EXPECT_EQ(app_.store.drafts[1], "привет");

    struct Case {
        const char* name;
        ImGuiKey modifier;
        const char* draft_after;
        bool send;
    } cases[] = {
        {"Ctrl+Enter", ImGuiKey_LeftCtrl, "привет", false},
        {"Alt+Enter", ImGuiKey_LeftAlt, "привет", false},
        {"Shift+Enter", ImGuiKey_LeftShift, "привет\n", false},
        {"Enter", ImGuiKey_None, "привет\n", true},
    };
    for (const Case& c : cases) {
        if (c.modifier) gui_.key_down(c.modifier);
        // Applied frame by frame, as the window does.
        Actions actions = gui_.press(ImGuiKey_Enter, [&] { return apply(draw_composer()); });
        if (c.modifier) gui_.key_up(c.modifier);
        EXPECT_EQ(of_kind<actions::SendDraft>(actions).size(), c.send ? 1u : 0u) << c.name;
        if (!c.send) {
            EXPECT_EQ(app_.store.drafts[1], c.draft_after) << c.name;
        }
    }
    ASSERT_EQ(app_.store.outbox.size(), 1u);
    EXPECT_EQ(app_.store.outbox[0].body, "привет");
    gui_.frame([&] { return draw_composer(); });
    EXPECT_EQ(app_.store.drafts.count(1) ? app_.store.drafts[1] : "", "");
}

// The hint shows whenever the field is empty: also while it has the focus,
// as after "Ответить" or after sending.
TEST_F(Composer, HintShowsWheneverTheFieldIsEmpty) {
    auto draw = [&] { return draw_composer(); };
    auto hint_painted = [&] {
        const test::LaidOutItem* item = gui_.item(field());
        return item && gui_.painted(to_im_u32(colours::kSecondaryText), item->rect).has_value();
    };
    gui_.frame(draw);
    EXPECT_TRUE(hint_painted()) << "empty, not focused";
    focus();
    gui_.frame(draw);
    EXPECT_TRUE(hint_painted()) << "empty and focused";
    gui_.type("ку");
    apply(gui_.frame(draw));
    gui_.frame(draw);
    EXPECT_FALSE(hint_painted()) << "holding text";
    apply(gui_.press(ImGuiKey_Enter, draw));
    gui_.frame(draw);
    ASSERT_EQ(app_.store.outbox.size(), 1u);
    EXPECT_TRUE(hint_painted()) << "emptied by sending, still focused";
}

// The tooltip stands above the field, so the pointer resting on the field
// never hides what is written in it; its text keeps the theme's window
// padding, as every other tooltip's (the field's own padding of none left it
// so low that the separator above the composer ran through it).
TEST_F(Composer, TooltipLeavesTheFieldUncovered) {
    auto draw = [&] { return draw_composer(); };
    gui_.frame(draw);
    const test::LaidOutItem* item = gui_.item(field());
    ASSERT_TRUE(item);
    const test::Box box = item->rect;
    for (float y : {box.top + 6, box.centre().y, box.bottom - 6}) {
        gui_.mouse_move(ImVec2(box.left + 40, y));
        gui_.frame(draw);
        gui_.frame(draw);
        const std::optional<test::Box> tip = gui_.window_rect("##Tooltip_00");
        ASSERT_TRUE(tip) << y;
        EXPECT_TRUE(gui_.drew_text(kComposerTooltip));
        EXPECT_LE(tip->bottom, box.top) << "pointer at " << y << ": tooltip " << *tip << ", field " << box;
        const std::optional<test::Box> text = gui_.text_rect(kComposerTooltip);
        ASSERT_TRUE(text) << y;
        const ImVec2 padding = ImGui::GetStyle().WindowPadding;
        EXPECT_GE(text->left - tip->left, padding.x) << "tooltip " << *tip << ", text " << *text;
        EXPECT_GE(text->top - tip->top, padding.y) << "tooltip " << *tip << ", text " << *text;
        EXPECT_GE(tip->right - text->right, padding.x) << "tooltip " << *tip << ", text " << *text;
        EXPECT_GE(tip->bottom - text->bottom, padding.y) << "tooltip " << *tip << ", text " << *text;
    }
}

TEST_F(Composer, HeldEnterSendsOnceAndBlankDraftsAreNotSent) {
    focus();
    gui_.type("  \n ");
    apply(gui_.frame([&] { return draw_composer(); }));
    Actions actions = gui_.press(ImGuiKey_Enter, [&] { return draw_composer(); });
    EXPECT_TRUE(of_kind<actions::SendDraft>(actions).empty());

    gui_.type("раз");
    apply(gui_.frame([&] { return draw_composer(); }));
    gui_.key_down(ImGuiKey_Enter);
    Actions held;
    for (int i = 0; i < 40; ++i) {
        Actions one = gui_.frame([&] { return draw_composer(); });
        held.insert(held.end(), one.begin(), one.end());
        ImGui::GetIO().DeltaTime = 0.05f;
    }
    gui_.key_up(ImGuiKey_Enter);
    EXPECT_EQ(of_kind<actions::SendDraft>(held).size(), 1u);
}

TEST_F(Composer, TextBeyondTwoThousandCharactersIsNotTaken) {
    focus();
    std::string long_text;
    for (int i = 0; i < 1999; ++i) long_text += "ж";
    gui_.type(long_text.c_str());
    apply(gui_.frame([&] { return draw_composer(); }));
    gui_.type("abc");
    apply(gui_.frame([&] { return draw_composer(); }));
    EXPECT_EQ(count_scalars(app_.store.drafts[1]), 2000u);
    EXPECT_TRUE(app_.store.drafts[1].ends_with("жa"));
}

// A draft longer than the field takes (it can only come from the store)
// takes no typed character and loses none of its own: the field holds its
// first 2000 characters, the rest stays after them as it was. Erasing works
// and is saved.
TEST_F(Composer, DraftOverTheLimitKeepsItsTextWhenTypedInto) {
    std::string head, tail;
    for (int i = 0; i < 2500; ++i) (i < 2000 ? head : tail) += i % 50 == 49 ? " " : "ю";
    const std::string long_draft = head + tail;
    app_.store.drafts[1] = long_draft;
    ASSERT_TRUE(save_draft(app_.store, 1));
    focus();
    gui_.key_down(ImGuiKey_LeftCtrl);
    gui_.press(ImGuiKey_End, [&] { return draw_composer(); });
    gui_.key_up(ImGuiKey_LeftCtrl);
    for (const char* typed : {"x", "\n", "ещё"}) {
        gui_.type(typed);
        Actions actions = apply(gui_.frame([&] { return draw_composer(); }));
        EXPECT_TRUE(app_.store.drafts[1] == long_draft) << typed << ": " << count_scalars(app_.store.drafts[1]);
        EXPECT_TRUE(of_kind<actions::SaveDraft>(actions).empty()) << typed;
    }
    const ImGuiInputTextState* state = ImGui::GetInputTextState(field());
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(std::string_view(state->TextA.Data, static_cast<std::size_t>(state->TextLen)) == head);
    Actions erased = gui_.press(ImGuiKey_Backspace, [&] { return apply(draw_composer()); });
    EXPECT_EQ(of_kind<actions::SaveDraft>(erased).size(), 1u);
    const std::string expected = head.substr(0, head.size() - 1) + tail;
    EXPECT_TRUE(app_.store.drafts[1] == expected);
    auto reopened = open_chat_store(dir_.path(), "wss://example.test", 1, "alice");
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(reopened->drafts[1] == expected);
}

// Characters above U+FFFF are kept, typed or pasted, byte for byte in the
// saved draft.
TEST_F(Composer, CharactersAboveUffffAreKeptTypedOrPasted) {
    focus();
    const struct {
        const char* name;
        std::function<void()> enter;
        bool paste;
        const char* draft;
    } ways[] = {
        {"typed", [] { ImGui::GetIO().AddInputCharacter(0x1F98A); }, false, "Лиса🦊"},
        {"typed as a surrogate pair",
         [] {
             ImGui::GetIO().AddInputCharacterUTF16(0xD83D);
             ImGui::GetIO().AddInputCharacterUTF16(0xDE00);
         },
         false, "Лиса😀"},
        {"pasted", [] { ImGui::SetClipboardText("😀 и ✅"); }, true, "Лиса😀 и ✅"},
        {"pasted, with a character no face has", [] { ImGui::SetClipboardText("中 \U0010FFFD 𠀀"); }, true,
         "Лиса中 \U0010FFFD 𠀀"},
    };
    for (const auto& way : ways) {
        app_.store.drafts[1].clear();
        gui_.frame([&] { return draw_composer(); });
        gui_.type("Лиса");
        apply(gui_.frame([&] { return draw_composer(); }));
        way.enter();
        if (way.paste) {
            gui_.key_down(ImGuiKey_LeftCtrl);
            apply(gui_.press(ImGuiKey_V, [&] { return draw_composer(); }));
            gui_.key_up(ImGuiKey_LeftCtrl);
        }
        apply(gui_.frame([&] { return draw_composer(); }));
        EXPECT_EQ(app_.store.drafts[1], way.draft) << way.name;
    }
}

// A draft from the store holding such characters keeps them byte for byte
// when it is edited elsewhere.
TEST_F(Composer, AStoredDraftKeepsItsEmojiWhenEdited) {
    const std::string stored = "смайлик 😀 и " + kThumbs + " конец";
    app_.store.drafts[1] = stored;
    ASSERT_TRUE(save_draft(app_.store, 1));
    focus();
    gui_.key_down(ImGuiKey_LeftCtrl);
    gui_.press(ImGuiKey_End, [&] { return draw_composer(); });
    gui_.key_up(ImGuiKey_LeftCtrl);
    gui_.type("!");
    apply(gui_.frame([&] { return draw_composer(); }));
    EXPECT_TRUE(app_.store.drafts[1] == stored + "!") << app_.store.drafts[1];
    gui_.press(ImGuiKey_Backspace, [&] { return draw_composer(); });
    apply(gui_.frame([&] { return draw_composer(); }));
    EXPECT_TRUE(app_.store.drafts[1] == stored) << app_.store.drafts[1];

    Actions actions = apply(gui_.press(ImGuiKey_Enter, [&] { return draw_composer(); }));
    ASSERT_EQ(of_kind<actions::SendDraft>(actions).size(), 1u);
    ASSERT_EQ(app_.store.outbox.size(), 1u);
    EXPECT_TRUE(app_.store.outbox[0].body == stored) << app_.store.outbox[0].body;
}

TEST_F(Composer, DraftAndReplyTargetSurviveAReopenOfTheStore) {
    app_.room.loaded_lines = {line(3, 2, "вопрос\nвторая строка")};
    focus();
    gui_.type("черновик");
    apply(gui_.frame([&] { return draw_composer(); }));
    apply({actions::SetReplyTarget{1, 3}});
    auto reopened = open_chat_store(dir_.path(), "wss://example.test", 1, "alice");
    ASSERT_TRUE(reopened);
    app_.store = std::move(reopened.value());
    gui_.frame([&] { return draw_composer(); });
    EXPECT_TRUE(gui_.drew_text("черновик"));
    EXPECT_TRUE(gui_.drew_text("Ответ · Боб · вопрос…")) << gui_.text();
}

// Each channel has its own draft and reply target: the composer of one
// never shows the other's.
TEST_F(Composer, EachChannelKeepsItsOwnDraftAndReplyBar) {
    app_.room.loaded_lines = {line(3, 2, "вопрос")};
    focus();
    gui_.type("первому");
    apply(gui_.frame([&] { return draw_composer(1); }));
    apply({actions::SetReplyTarget{1, 3}});

    gui_.frame([&] { return draw_composer(2); });
    apply(gui_.click(field(2), [&] { return draw_composer(2); }));
    gui_.type("второму");
    apply(gui_.frame([&] { return draw_composer(2); }));

    struct Case {
        std::uint64_t channel;
        const char* draft;
        const char* other_draft;
        bool reply_bar;
    } cases[] = {
        {1, "{ первому }", "второму", true},
        {2, "{ второму }", "первому", false},
    };
    for (const Case& c : cases) {
        gui_.frame([&] { return draw_composer(c.channel); });
        EXPECT_TRUE(gui_.drew_text(c.draft)) << c.channel << "\n" << gui_.text();
        EXPECT_FALSE(gui_.drew_text(c.other_draft)) << c.channel;
        EXPECT_EQ(gui_.drew_text("Ответ · Боб · вопрос"), c.reply_bar) << c.channel;
    }
    EXPECT_EQ(app_.store.drafts[1], "первому");
    EXPECT_EQ(app_.store.drafts[2], "второму");
}

// The reply bar names its target however it stands now.
TEST_F(Composer, ReplyBarNamesTheTargetAndItsCrossRemovesIt) {
    struct Case {
        const char* name;
        std::vector<ChatLine> lines;
        const char* text;
    } cases[] = {
        {"loaded", {line(3, 2, "вопрос")}, "Ответ · Боб · вопрос"},
        {"deleted meanwhile", {[] { ChatLine l = line(3, 2, ""); l.deleted = true; l.revision = 1; return l; }()},
         "Ответ на удалённое сообщение"},
        {"not loaded", {}, "Ответ на сообщение №3"},
    };
    for (const Case& c : cases) {
        app_.room.loaded_lines = c.lines;
        apply({actions::SetReplyTarget{1, 3}});
        gui_.frame([&] { return draw_composer(); });
        EXPECT_TRUE(gui_.drew_text(c.text)) << c.name << "\n" << gui_.text();
    }
    Actions actions = apply(gui_.click(GuiHarness::id({"T", "×##unreply"}), [&] { return draw_composer(); }));
    EXPECT_EQ(of_kind<actions::SetReplyTarget>(actions).size(), 1u);
    EXPECT_FALSE(app_.store.draft_replies.contains(1));
}

TEST(MessageDialog, PrimaryButtonRules) {
    struct Case {
        const char* name;
        std::optional<std::string> edit;
        bool valid;
        const char* body = "текст";
    } cases[] = {
        {"delete", std::nullopt, true},
        {"unchanged", "текст", false},
        {"unchanged after trimming", "  текст \n", false},
        {"spaces only", "   ", false},
        {"changed", "новый текст", true},
        {"line ending only", "текст\r\n", false},
        // A body another client wrote with "\r\n" is compared as it is.
        {"crlf body unchanged", "раз\r\nдва", false, "раз\r\nдва"},
        {"crlf body, spaces added", "  раз\r\nдва\n", false, "раз\r\nдва"},
        {"crlf body changed", "раз\r\nдва!", true, "раз\r\nдва"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dialog_input_valid(line(4, 1, c.body), c.edit ? &*c.edit : nullptr), c.valid)
            << c.name;
}

class Dialogs : public TextChannel {
protected:
    Actions draw_panel() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(886, 510));
        ImGui::Begin("C");
        Actions actions = central_panel(app_, widgets_, ports_.now(), ports_.repaint);
        ImGui::End();
        apply_actions(app_, ports_, actions);
        return actions;
    }
};

TEST_F(Dialogs, ConflictDisablesSavingUntilTheNewerVersionIsLoaded) {
    ChatLine base = line(4, 1, "текст");
    app_.room.loaded_lines = {base};
    app_.room.message_action = MessageAction{base, std::nullopt, std::string("правка"), false};
    gui_.frame([&] { return draw_panel(); });
    EXPECT_TRUE(gui_.drew_text("Редактировать сообщение"));
    const ImGuiID save = GuiHarness::id({"message-dialog", "Сохранить###primary"});
    ASSERT_NE(gui_.item(save), nullptr) << gui_.text();

    ChatLine newer = base;
    newer.revision = 1;
    newer.body = "чужая правка";
    ASSERT_FALSE(check_edit_conflict(*app_.room.message_action, newer));
    gui_.frame([&] { return draw_panel(); });
    EXPECT_TRUE(gui_.drew_text("Текст уже изменён в другой сессии."));
    gui_.click(save, [&] { return draw_panel(); });
    EXPECT_FALSE(app_.room.message_action->awaiting);  // disabled: nothing sent

    gui_.click(GuiHarness::id({"message-dialog", "Загрузить актуальную версию"}), [&] { return draw_panel(); });
    ASSERT_TRUE(app_.room.message_action);
    EXPECT_EQ(app_.room.message_action->base.revision, 1u);
    EXPECT_EQ(app_.room.message_action->edit_text, std::optional<std::string>("чужая правка"));
    EXPECT_FALSE(app_.room.message_action->newer);
    ASSERT_TRUE(widgets_.message_edit);
    EXPECT_EQ(widgets_.message_edit->text, "чужая правка") << "the field shows the version taken over";
}

// The field's text is the window's own: the edit sent is what tells the
// user's edit when it comes back, whatever was typed after it was sent.
TEST_F(Dialogs, TheUsersOwnEditClosesTheDialogThoughTheFieldChangedSince) {
    test::SessionFarEnds far;
    app_.link.session.emplace(test::make_session_double(far));
    test::RecordedPorts ports = test::recorded_ports();
    ChatLine base = line(4, 1, "текст");
    app_.room.loaded_lines = {base};
    app_.room.message_action = MessageAction{base, std::nullopt, base.body, false};
    auto draw = [&] { return draw_panel(); };
    for (int i = 0; i < 2; ++i) gui_.frame(draw);
    const ImGuiID field = GuiHarness::id({"message-dialog", "##edit"});
    gui_.click(field, draw);
    gui_.key_down(ImGuiKey_LeftCtrl);
    gui_.press(ImGuiKey_End, draw);
    gui_.key_up(ImGuiKey_LeftCtrl);
    gui_.type(" правка");
    gui_.frame(draw);
    gui_.click(GuiHarness::id({"message-dialog", "Сохранить###primary"}), draw);
    EXPECT_EQ(far.take_commands(), (std::vector<Command>{commands::EditMessage{1, 4, 0, "текст правка"}}));
    ASSERT_TRUE(app_.room.message_action && app_.room.message_action->awaiting);
    gui_.click(field, draw);
    gui_.type(" ещё");
    gui_.frame(draw);
    ASSERT_TRUE(widgets_.message_edit);
    EXPECT_EQ(widgets_.message_edit->text, "текст правка ещё");

    ChatLine echoed = base;
    echoed.revision = 1;
    echoed.body = "текст правка";
    far.push(Event(events::MessageChanged{echoed}));
    apply_events(app_, ports.ports);
    EXPECT_FALSE(app_.room.message_action) << "the awaited edit came back";
    gui_.frame(draw);
    EXPECT_FALSE(widgets_.message_edit) << "a closed dialog keeps no text";
    EXPECT_FALSE(gui_.drew_text("Редактировать сообщение"));
}

// Editing a message another client posted with an emoji: the emoji and every
// other character the user did not touch stay byte for byte, no NUL is added.
TEST_F(Dialogs, EditingKeepsEveryUntouchedCharacterByteForByte) {
    ChatLine base = line(4, 1, "4 😀 смайлик из другого клиента");
    app_.room.loaded_lines = {base};
    app_.room.message_action = MessageAction{base, std::nullopt, base.body, false};
    gui_.frame([&] { return draw_panel(); });
    const ImGuiID field = GuiHarness::id({"message-dialog", "##edit"});
    ASSERT_NE(gui_.item(field), nullptr) << gui_.text();
    gui_.frame([&] { return draw_panel(); });  // the modal settles where it is shown
    gui_.click(field, [&] { return draw_panel(); });
    gui_.key_down(ImGuiKey_LeftCtrl);
    gui_.press(ImGuiKey_End, [&] { return draw_panel(); });
    gui_.key_up(ImGuiKey_LeftCtrl);
    gui_.type(" и правка");
    gui_.frame([&] { return draw_panel(); });
    ImGui::SetClipboardText("🦊");
    gui_.key_down(ImGuiKey_LeftCtrl);
    gui_.press(ImGuiKey_V, [&] { return draw_panel(); });
    gui_.key_up(ImGuiKey_LeftCtrl);
    ASSERT_TRUE(app_.room.message_action && widgets_.message_edit);
    const std::string expected = base.body + " и правка🦊";
    EXPECT_TRUE(widgets_.message_edit->text == expected) << widgets_.message_edit->text;
    EXPECT_EQ(widgets_.message_edit->text.find('\0'), std::string::npos);
}

// Neither Escape nor a click on the dimmed backdrop closes a modal; only
// its own buttons do.
TEST_F(Dialogs, EscapeAndTheBackdropLeaveTheModalsOpen) {
    ChatLine own = line(4, 1, "текст");
    ChatLine deleted = line(2, 2, "");
    deleted.deleted = true;
    struct Case {
        const char* name;
        std::optional<MessageAction> dialog;
        std::optional<ChatLine> quoted;
        const char* shown;
        ImGuiID close;
    } cases[] = {
        {"delete dialog", MessageAction{own, std::nullopt, std::nullopt, false}, std::nullopt, "Удалить сообщение?",
         GuiHarness::id({"message-dialog", "Закрыть"})},
        {"edit dialog", MessageAction{own, std::nullopt, own.body, false}, std::nullopt, "Редактировать сообщение",
         GuiHarness::id({"message-dialog", "Закрыть"})},
        {"quoted message", std::nullopt, line(3, 2, "исходное"), "исходное",
         GuiHarness::id({"quoted-message", "Вернуться к ответу"})},
        {"quoted deleted message", std::nullopt, deleted, "Сообщение удалено",
         GuiHarness::id({"quoted-message", "Вернуться к ответу"})},
    };
    auto draw = [&] { return draw_panel(); };
    for (const Case& c : cases) {
        app_.room.message_action = c.dialog;
        app_.room.editor_line = c.quoted;
        for (int i = 0; i < 2; ++i) gui_.frame(draw);
        gui_.press(ImGuiKey_Escape, draw);
        gui_.click_at(ImVec2(5, 5), draw);
        gui_.frame(draw);
        EXPECT_TRUE(gui_.drew_text(c.shown)) << c.name << "\n" << gui_.text();
        EXPECT_EQ(app_.room.message_action.has_value(), c.dialog.has_value()) << c.name;
        EXPECT_EQ(app_.room.editor_line.has_value(), c.quoted.has_value()) << c.name;
        gui_.click(c.close, draw);
        EXPECT_FALSE(app_.room.message_action || app_.room.editor_line) << c.name;
        gui_.frame(draw);
        EXPECT_FALSE(gui_.drew_text(c.shown)) << c.name;
    }
}

// At most one modal at a time. A quoted message that arrives late (its
// "read_message" went out before the modal opened) waits until the modal on
// screen is answered; until then that modal takes typing and clicks.
TEST_F(Dialogs, ALateQuotedMessageWaitsForTheModalOnScreen) {
    test::SessionFarEnds far;
    app_.link.session.emplace(test::make_session_double(far));
    test::RecordedPorts ports = test::recorded_ports();
    ChatLine own = line(4, 1, "текст");
    auto draw = [&] {
        draw_panel();
        // The logout confirmation comes after the central panel, as in the frame.
        if (app_.logout_dialog_open) apply_actions(app_, ports_, logout_dialog(app_.sign_in));
        return 0;
    };
    struct Case {
        const char* name;
        bool dialog;
        const char* shown;
        ImGuiID answer;
    } cases[] = {
        {"message dialog", true, "Редактировать сообщение", GuiHarness::id({"message-dialog", "Закрыть"})},
        {"logout confirmation", false, "Выйти из аккаунта?", GuiHarness::id({"##logout", "Нет"})},
    };
    for (const Case& c : cases) {
        // A click on the quote of a line that is not loaded asks the server.
        apply_action(app_, ports_, actions::OpenQuote{1, 2});
        ASSERT_EQ(far.take_commands(), (std::vector<Command>{commands::ReadMessage{1, 2}})) << c.name;
        if (c.dialog)
            app_.room.message_action = MessageAction{own, std::nullopt, own.body, false};
        else
            app_.logout_dialog_open = true;
        for (int i = 0; i < 2; ++i) gui_.frame(draw);
        far.push(Event(events::MessageSource{line(2, 2, "исходное")}));
        apply_events(app_, ports.ports);
        ASSERT_TRUE(app_.room.editor_line) << c.name;
        for (int i = 0; i < 3; ++i) gui_.frame(draw);
        EXPECT_TRUE(gui_.drew_text(c.shown)) << c.name << "\n" << gui_.text();
        EXPECT_FALSE(gui_.drew_text("Исходное сообщение")) << c.name;
        if (c.dialog) {
            gui_.click(GuiHarness::id({"message-dialog", "##edit"}), draw);
            gui_.type(" и ещё");
            gui_.frame(draw);
            ASSERT_TRUE(app_.room.message_action && widgets_.message_edit) << c.name;
            EXPECT_EQ(widgets_.message_edit->text, "текст и ещё") << c.name;
        }
        gui_.click(c.answer, draw);
        EXPECT_FALSE(app_.room.message_action) << c.name;
        EXPECT_FALSE(app_.logout_dialog_open) << c.name;
        EXPECT_TRUE(app_.room.editor_line) << c.name << ": kept while it waited";
        for (int i = 0; i < 2; ++i) gui_.frame(draw);
        EXPECT_TRUE(gui_.drew_text("Исходное сообщение")) << c.name << "\n" << gui_.text();
        EXPECT_FALSE(gui_.drew_text(c.shown)) << c.name;
        gui_.click(GuiHarness::id({"quoted-message", "Вернуться к ответу"}), draw);
        EXPECT_FALSE(app_.room.editor_line) << c.name;
    }
}

TEST_F(Dialogs, UnlistedChannelShowsAnEllipsisAndDropsTheDialog) {
    app_.room_selection = RoomSelection::text_channel(9);
    app_.room.message_action = MessageAction{line(4, 1, "текст", 9), std::nullopt, std::nullopt, false};
    app_.room.editor_line = line(4, 1, "текст", 9);
    gui_.frame([&] { return draw_panel(); });
    EXPECT_TRUE(gui_.drew_text("# …"));
    EXPECT_FALSE(app_.room.message_action);
    EXPECT_FALSE(gui_.drew_text("Исходное сообщение"));
    EXPECT_TRUE(app_.room.editor_line);  // kept, not shown
}

TEST_F(Dialogs, MessageAreaLeavesRoomForTheComposer) {
    for (bool reply : {false, true}) {
        if (reply) app_.store.draft_replies[1] = 4;
        gui_.frame([&] { return draw_panel(); });
        const ImGuiID area = GuiHarness::id({"C", 0, 1, "messages"});
        char name[64];
        std::snprintf(name, sizeof name, "C/messages_%08X", area);
        auto list = gui_.window_rect(name);
        auto panel = gui_.window_rect("C");
        ASSERT_TRUE(list && panel);
        const float bottom = panel->bottom - ImGui::GetStyle().WindowPadding.y;
        EXPECT_NEAR(bottom - list->bottom, reply ? 112.0f : 84.0f, 0.5f) << reply;
    }
}

TEST_F(Dialogs, QuoteOfAMissingMessageWhileOfflineAsksNothing) {
    app_.link.connected = false;
    apply_action(app_, ports_, actions::OpenQuote{1, 77});
    EXPECT_FALSE(app_.room.source_request);
    EXPECT_FALSE(app_.room.editor_line);
    EXPECT_TRUE(app_.link.status_text);
    app_.room.loaded_lines = {line(3, 2, "есть")};
    apply_action(app_, ports_, actions::OpenQuote{1, 3});
    ASSERT_TRUE(app_.room.editor_line);
    for (int i = 0; i < 3; ++i) gui_.frame([&] { return draw_panel(); });
    EXPECT_TRUE(gui_.drew_text("Исходное сообщение"));
    EXPECT_TRUE(gui_.drew_text("Боб · №3"));
    // The author line in the body's style: the main text colour.
    const std::optional<test::Box> author = gui_.text_rect("Боб · №3");
    ASSERT_TRUE(author);
    EXPECT_TRUE(gui_.painted(to_im_u32(colours::kMainText), *author));
    EXPECT_FALSE(gui_.painted(to_im_u32(colours::kSecondaryText), *author));
    gui_.click(GuiHarness::id({"quoted-message", "Вернуться к ответу"}), [&] { return draw_panel(); });
    EXPECT_FALSE(app_.room.editor_line);
}

// "Ответить" in a message's menu: the composer shows the reply bar in the
// frame of the click and its field takes the keyboard focus.
TEST_F(Dialogs, ReplyGoesToTheComposerWithTheFocus) {
    test::TempDir dir;
    auto store = open_chat_store(dir.path(), "wss://example.test", 1, "alice", [this] { return steady_; });
    ASSERT_TRUE(store);
    app_.store = std::move(store.value());
    app_.room.loaded_lines = {line(5, 2, "вопрос")};
    char list[96];
    std::snprintf(list, sizeof list, "C/messages_%08X", GuiHarness::id({"C", 0, 1, "messages"}));
    const std::string area = GuiHarness::child_name("C", "composer-area");
    char scroll[160];
    std::snprintf(scroll, sizeof scroll, "%s/compose-scroll_%08X", area.c_str(),
                  GuiHarness::id({std::string_view(area), 0, 1, "compose-scroll"}));
    const ImGuiID field = GuiHarness::id({std::string_view(scroll), "##composer"});
    auto draw = [&] { return draw_panel(); };
    for (int i = 0; i < 3; ++i) gui_.frame(draw);
    gui_.click(GuiHarness::id({std::string_view(list), 0, 5, "...##actions"}), draw);
    const std::string menu = popup_name({std::string_view(list), 0, 5, "actions-menu"});
    Actions clicked = gui_.click(GuiHarness::id({menu.c_str(), "Ответить"}), draw);
    ASSERT_EQ(of_kind<actions::SetReplyTarget>(clicked).size(), 1u) << gui_.text();
    EXPECT_TRUE(gui_.drew_text("Ответ · Боб · вопрос")) << gui_.text();
    EXPECT_EQ(app_.store.draft_replies[1], 5);
    gui_.frame(draw);
    EXPECT_EQ(ImGui::GetActiveID(), field);
}

// Older lines put in front keep the row that was on top at its height.
TEST_F(Dialogs, OlderLinesInFrontKeepTheReadingPosition) {
    for (std::int64_t id = 301; id <= 600; ++id) app_.room.loaded_lines.push_back(line(id, 2, "строка " + std::to_string(id)));
    auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(886, 510));
        ImGui::Begin("S");
        Actions actions = message_scroll(app_, widgets_.row_heights, 1, ImVec2(860, 400), ports_.repaint);
        ImGui::End();
        apply_actions(app_, ports_, std::move(actions));
        return 0;
    };
    for (int i = 0; i < 3; ++i) gui_.frame(draw);
    // Somewhere in the middle.
    gui_.mouse_move(ImVec2(300, 200));
    ImGui::GetIO().MouseWheel = 40;
    gui_.frame(draw);
    for (int i = 0; i < 3; ++i) gui_.frame(draw);
    ASSERT_TRUE(app_.room.scroll_anchor);
    const ScrollPoint before = *app_.room.scroll_anchor;
    ASSERT_GT(before.message_id, 301);
    ASSERT_LT(before.message_id, 590);
    std::vector<ChatLine> older;
    for (std::int64_t id = 201; id <= 300; ++id) older.push_back(line(id, 1, "раньше " + std::to_string(id)));
    app_.room.loaded_lines.insert(app_.room.loaded_lines.begin(), older.begin(), older.end());
    app_.room.scroll_target = app_.room.scroll_anchor;
    for (int i = 0; i < 3; ++i) gui_.frame(draw);
    ASSERT_TRUE(app_.room.scroll_anchor);
    EXPECT_EQ(app_.room.scroll_anchor->message_id, before.message_id);
    EXPECT_NEAR(app_.room.scroll_anchor->offset, before.offset, 1.0f);
}

// The message list of channel 1 in its scroll area, as the central panel
// draws it, and which rows lie in sight.
class ReadingPosition : public TextChannel {
protected:
    void SetUp() override {
        TextChannel::SetUp();
        gui_.set_text_log(false);  // else every row is laid out every frame
        char name[96];
        std::snprintf(name, sizeof name, "S/messages_%08X", GuiHarness::id({"S", 0, 1, "messages"}));
        child_ = name;
    }
    Actions draw() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(886, 510));
        ImGui::Begin("S");
        Actions actions = message_scroll(app_, widgets_.row_heights, 1, ImVec2(860, 400), ports_.repaint);
        ImGui::End();
        apply_actions(app_, ports_, actions);
        return actions;
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i) gui_.frame([&] { return draw(); });
    }
    void load(std::int64_t first, std::int64_t last) {
        for (std::int64_t id = first; id <= last; ++id)
            app_.room.loaded_lines.push_back(line(id, 2, "строка " + std::to_string(id)));
    }
    void arrive(std::int64_t id) { add_line_to_room(app_, line(id, 2, "строка " + std::to_string(id))); }
    // The top of the row's actions button when the last frame showed it
    // inside the scroll area.
    std::optional<float> row_in_sight(std::int64_t id) const {
        const auto* button = gui_.item(GuiHarness::id({std::string_view(child_), 0, static_cast<int>(id), "...##actions"}));
        const auto area = gui_.window_rect(child_.c_str());
        if (!button || !button->visible || !area) return std::nullopt;
        if (button->rect.bottom <= area->top || button->rect.top >= area->bottom) return std::nullopt;
        return button->rect.top;
    }
    std::string child_;
};

// All 1,000 lines of a channel loaded and the reader at the very top: a new
// line leaves the page on screen where it was.
TEST_F(ReadingPosition, AReaderPagedBackKeepsThePageWhenALineArrives) {
    load(1, 1000);
    frames(3);
    gui_.mouse_move(ImVec2(300, 200));
    ImGui::GetIO().MouseWheel = 100000;
    frames(4);
    const std::optional<float> first = row_in_sight(1);
    ASSERT_TRUE(first) << "at the top";
    ASSERT_TRUE(app_.room.scroll_anchor);
    const ScrollPoint top = *app_.room.scroll_anchor;
    ASSERT_EQ(top.message_id, 1);

    arrive(1001);
    frames(3);
    EXPECT_EQ(app_.room.loaded_lines.front().id, 1);
    ASSERT_TRUE(row_in_sight(1)) << "the page under the eyes stays";
    EXPECT_NEAR(*row_in_sight(1), *first, 1.0f);
    EXPECT_EQ(app_.room.scroll_anchor, top);
    EXPECT_FALSE(row_in_sight(1001));
}

// A reader at the end of a channel keeps seeing the newest line while the
// ordinary cut drops the oldest ones, and the view moves at once.
TEST_F(ReadingPosition, AReaderAtTheEndKeepsSeeingTheNewestLine) {
    load(1, 500);
    frames(3);
    ASSERT_TRUE(row_in_sight(500));
    std::int64_t newest = 500;
    struct Step {
        int lines;
        int per_frame;
    } steps[] = {{150, 1}, {1000, 5}};
    for (const Step& step : steps) {
        for (int i = 0; i < step.lines; ++i) {
            arrive(++newest);
            if (i % step.per_frame == step.per_frame - 1) frames(1);
        }
        frames(2);
        EXPECT_TRUE(row_in_sight(newest)) << newest;
        EXPECT_FALSE(row_in_sight(newest - 20)) << newest << ": still at the end";
        EXPECT_LT(app_.room.loaded_lines.size(), kLinesTrimFrom + kLinesTrimCount) << newest << ": the oldest were cut";
    }
    // The frame that brings a row shows it, the list's end at the bottom of
    // the view, whatever the row's height, and asks for no frame after it.
    std::string words;
    for (int i = 0; i < 80; ++i) words += "слово ";
    const struct {
        const char* name;
        std::string body;
        bool pending;
    } rows[] = {
        {"a short line", "коротко", false},
        {"a line wrapped over several rows", words, false},
        {"a line of three rows", "один\nдва\nтри", false},
        {"the reader's own entry waiting to be sent", "моё", true},
        {"a line after it", "ещё", false},
    };
    for (const auto& row : rows) {
        ports_.repaint.take_due(Clock::time_point::max());
        ImGuiID shown = 0;
        if (row.pending) {
            app_.store.outbox.push_back(
                OutboxEntry{std::nullopt, "00112233445566778899aabbccddeeff", row.body, std::nullopt, 1, false});
            shown = GuiHarness::id({std::string_view(child_), 1, "Отменить"});
        } else {
            add_line_to_room(app_, line(++newest, 2, row.body));
            shown = GuiHarness::id({std::string_view(child_), 0, static_cast<int>(newest), "...##actions"});
        }
        frames(1);
        const auto* item = gui_.item(shown);
        const auto area = gui_.window_rect(child_.c_str());
        ASSERT_TRUE(item && area) << row.name;
        EXPECT_TRUE(item->visible && item->rect.top >= area->top && item->rect.bottom <= area->bottom) << row.name;
        const ImGuiWindow* list = ImGui::FindWindowByName(child_.c_str());
        ASSERT_TRUE(list);
        EXPECT_NEAR(list->DC.CursorMaxPos.y, list->InnerRect.Max.y, 1.0f) << row.name << ": the end in sight";
        EXPECT_FALSE(ports_.repaint.due_at()) << row.name;
    }
}

// A row's popup menus stand under their buttons while the list scrolls:
// left where it opened, a menu ended up beside another message, and
// "Удалить" there acted on the one it opened for. The lowest row's menus,
// with the display ending just under the list, stand above their buttons.
TEST_F(ReadingPosition, RowMenusFollowTheirButtonsWhenTheListScrolls) {
    struct Case {
        const char* button;
        const char* popup;
        bool lowest;  // the lowest row in sight, else the highest
    } cases[] = {
        {"...##actions", "actions-menu", false},
        {"☺+##react", "react-menu", false},
        {"...##actions", "actions-menu", true},
        {"☺+##react", "react-menu", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.button << (c.lowest ? ", lowest row" : ", highest row"));
        app_.room.loaded_lines.clear();
        load(1, 60);
        frames(3);
        const auto area = gui_.window_rect(child_.c_str());
        ASSERT_TRUE(area);
        gui_.set_display_size(ImVec2(886, c.lowest ? area->bottom + 10 : 510));
        std::int64_t row = 0;
        for (std::int64_t id = 1; id <= 60; ++id)
            if (const auto top = row_in_sight(id); top && *top > area->top + 10 && (!row || c.lowest)) row = id;
        ASSERT_NE(row, 0);
        const ImGuiID button = GuiHarness::id({std::string_view(child_), 0, static_cast<int>(row), c.button});
        gui_.click(button, [&] { return draw(); });
        frames(2);
        const std::string popup = popup_name({std::string_view(child_), 0, static_cast<int>(row), c.popup});
        const float opened_at = gui_.item(button)->rect.top;
        if (!c.lowest) {
            // The wheel over the list, away from the menu: the rows move down.
            gui_.mouse_move(ImVec2(area->right - 100, area->bottom - 40));
            ImGui::GetIO().MouseWheel = 1;
            frames(3);
        }
        const test::LaidOutItem* shown = gui_.item(button);
        const auto menu = gui_.window_rect(popup.c_str());
        ASSERT_TRUE(shown && shown->visible && menu);
        if (c.lowest) {
            EXPECT_NEAR(menu->bottom, shown->rect.top, 1.0f) << "menu " << *menu << ", button " << shown->rect;
        } else {
            ASSERT_GT(shown->rect.top, opened_at + 20) << "the list scrolled";
            EXPECT_NEAR(menu->top, shown->rect.bottom, 1.0f) << "menu " << *menu << ", button " << shown->rect;
        }
        EXPECT_NEAR(menu->left, shown->rect.left, 1.0f) << "menu " << *menu << ", button " << shown->rect;
        // Closed by a click beside it.
        gui_.click_at(ImVec2(area->right - 100, area->top + 40), [&] { return draw(); });
        frames(1);
        EXPECT_FALSE(gui_.window_rect(popup.c_str()));
    }
}

// Event path with a session double: the list's requests go to `far`, and
// answers are applied as the frame step applies them.
class FillingReadingPosition : public ReadingPosition {
protected:
    void SetUp() override {
        ReadingPosition::SetUp();
        app_.link.session.emplace(test::make_session_double(far_));
    }
    void deliver(EventQueueItem item) {
        far_.push(std::move(item));
        apply_events(app_, ports_);
    }
    static std::vector<ChatLine> lines(std::int64_t first, std::int64_t last) {
        std::vector<ChatLine> out;
        for (std::int64_t id = first; id <= last; ++id) out.push_back(line(id, 2, "строка " + std::to_string(id)));
        return out;
    }
    test::SessionFarEnds far_;
};

// A loaded machine can take in every answer of a fill before the list is
// drawn again: the newest page, the pages below it, the join, and the
// bound dropping 400 lines above the reader. The very next frame shows the
// reader's rows where they were, not the rows 400 lines further down that
// took their place until the list scrolled on the frame after.
TEST_F(FillingReadingPosition, AWholeFillBetweenTwoFramesKeepsTheRowsInSight) {
    constexpr std::int64_t kNewest = 3'300, kLoaded = kNewest - 400;
    app_.room.loaded_lines = lines(1, kLoaded);
    app_.room.newer_missing = true;
    frames(3);
    const std::vector<Command> asked = far_.take_commands();
    const std::vector<Command> open{commands::Open{1}};
    ASSERT_EQ(asked, open) << "the last loaded line is in sight";
    ASSERT_TRUE(app_.room.scroll_anchor);
    const std::int64_t top = app_.room.scroll_anchor->message_id;
    const std::optional<float> top_y = row_in_sight(top);
    ASSERT_TRUE(top_y);

    deliver(Event(events::History{1, lines(kNewest - 99, kNewest), {}}));
    for (int page = 0; page < 10; ++page) {
        const std::vector<Command> sent = far_.take_commands();
        if (sent.empty()) break;
        ASSERT_EQ(sent.size(), 1u);
        const std::int64_t before = std::get<commands::Older>(sent[0]).before;
        deliver(Event(events::Older{1, before, lines(before - 100, before - 1), {}}));
    }
    ASSERT_FALSE(app_.room.newer_missing) << "the fill joined";
    ASSERT_EQ(app_.room.loaded_lines.back().id, kNewest);
    ASSERT_LT(app_.room.loaded_lines.front().id, top);
    ASSERT_GT(app_.room.loaded_lines.front().id, 1) << "lines above the reader went";

    frames(1);
    ASSERT_TRUE(app_.room.scroll_anchor);
    EXPECT_EQ(app_.room.scroll_anchor->message_id, top);
    ASSERT_TRUE(row_in_sight(top)) << "the frame after the answers";
    EXPECT_NEAR(*row_in_sight(top), *top_y, 1.0f);
    EXPECT_FALSE(row_in_sight(kLoaded + 50)) << "no row from below the reader's";
    frames(2);
    ASSERT_TRUE(row_in_sight(top));
    EXPECT_NEAR(*row_in_sight(top), *top_y, 1.0f);
}

// The reader clicked "Предыдущие сообщения" at the top of the list: the
// answer's lines go in front (the button stays after a full page, goes
// after a partial one), or the answer is empty (the channel's size a
// multiple of 100) and the button goes alone. Either way the rows in sight
// stay where they were from the frame that takes the answer on: a frame
// showing the new lines on top would show the button where the pointer
// rests, and record the page's first row as the reading position.
TEST_F(FillingReadingPosition, AnOlderPageKeepsTheRowsStill) {
    struct Case {
        const char* name;
        std::int64_t older;  // lines in the answer
    } cases[] = {{"a full page", 100}, {"a partial last page", 40}, {"an empty last page", 0}};
    for (const Case& c : cases) {
        app_.room.loaded_lines = lines(101, 200);
        app_.room.more_history = true;
        app_.room.older_button_room = false;
        app_.room.scroll_target.reset();
        frames(3);
        gui_.mouse_move(ImVec2(300, 200));
        ImGui::GetIO().MouseWheel = 100000;
        frames(3);
        const std::optional<float> first = row_in_sight(101);
        ASSERT_TRUE(first) << c.name << ": at the top";
        apply_actions(app_, ports_, Actions{actions::RequestOlder{1, 101}});
        const std::vector<Command> older{commands::Older{1, 101}};
        ASSERT_EQ(far_.take_commands(), older) << c.name;
        deliver(Event(events::Older{1, 101, lines(101 - c.older, 100), {}}));
        const bool full = static_cast<std::size_t>(c.older) == kFullPage;
        ASSERT_EQ(app_.room.more_history, full) << c.name;
        for (int frame = 0; frame < 3; ++frame) {
            gui_.frame([&] { return draw(); });
            ASSERT_TRUE(row_in_sight(101)) << c.name << ", frame " << frame;
            EXPECT_NEAR(*row_in_sight(101), *first, 1.0f) << c.name << ", frame " << frame;
            // The row reaching into the view from above, where the button was.
            ASSERT_TRUE(app_.room.scroll_anchor) << c.name << ", frame " << frame;
            EXPECT_EQ(app_.room.scroll_anchor->message_id, c.older > 0 ? 100 : 101) << c.name << ", frame " << frame;
        }
        const auto* button = gui_.item(GuiHarness::id({std::string_view(child_), "Предыдущие сообщения###older"}));
        EXPECT_EQ(button != nullptr, full) << c.name;
        if (button) {
            EXPECT_FALSE(button->visible) << c.name << ": out of sight above the rows";
        }
    }
}

// Newer lines were dropped: the list asks for the newest again once the
// reader sees the last loaded line, once, and only while signed in.
TEST_F(TextChannel, TheLastLoadedLineInSightAsksForTheNewest) {
    struct Case {
        const char* name;
        std::int64_t lines;
        bool newer_missing, requested, connected;
        bool asks;
    } cases[] = {
        {"newer lines missing", 5, true, false, true, true},
        {"nothing missing", 5, false, false, true, false},
        {"already asked", 5, true, true, true, false},
        {"not connected", 5, true, false, false, false},
        {"last line out of sight", 200, true, false, true, false},
    };
    for (const Case& c : cases) {
        app_.room.loaded_lines.clear();
        for (std::int64_t id = 1; id <= c.lines; ++id) app_.room.loaded_lines.push_back(line(id, 2, "x"));
        app_.room.newer_missing = c.newer_missing;
        app_.room.newest_request = c.requested;
        app_.link.connected = c.connected;
        Actions actions;
        for (int i = 0; i < 2; ++i) actions = gui_.frame([&] { return draw_list(); });
        const auto asked = of_kind<actions::RequestNewest>(actions);
        EXPECT_EQ(asked.size(), c.asks ? 1u : 0u) << c.name;
        if (!asked.empty()) {
            EXPECT_EQ(asked[0].room, 1u) << c.name;
        }
    }
}

}  // namespace
}  // namespace quorin
