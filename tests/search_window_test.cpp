// The channel search window in the headless harness: query rules, phases
// and their status lines, the time-out, late answers, and long or hostile
// input from the user and the server.
#include "ui/search_window.h"

#include "design/theme.h"

#include "ui/apply_action.h"
#include "ui/apply_events.h"

#include "drawn_glyphs.h"
#include "gui_harness.h"
#include "session_double.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>

namespace quorin {
namespace {

using namespace std::chrono_literals;
using test::GuiHarness;

constexpr std::uint64_t kChannel = 4;

ImGuiID window_item(const char* label) { return GuiHarness::id({"###channel-search", label}); }

// A result row: the results area is a child window named after its id.
ImGuiID row_id(int index) {
    char name[96];
    std::snprintf(name, sizeof name, "###channel-search/##results_%08X",
                  GuiHarness::id({"###channel-search", "##results"}));
    return GuiHarness::id({name, index, "##row"});
}

ChatLine line(std::int64_t id, std::string name, std::string body, std::int64_t time = 1700000000) {
    ChatLine l;
    l.id = id;
    l.room = kChannel;
    l.user = 9;
    l.name = std::move(name);
    l.body = std::move(body);
    l.time = time;
    return l;
}

std::vector<ChatLine> lines(std::size_t count) {
    std::vector<ChatLine> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back(line(static_cast<std::int64_t>(i + 1), "Алиса", "строка " + std::to_string(i)));
    return out;
}

// The window and its button as the room header draws them, in a frame
// that runs the time-out step first and applies what the window returns.
class SearchWindow : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        ports_.ports.now = [this] { return now_; };
        app_.link.session.emplace(test::make_session_double(far_));
        app_.link.account_id = 1;
        app_.link.connected = true;
    }
    Actions draw() {
        search_timeout_step(app_.search, now_, ports_.ports.repaint);
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(600, 60));
        ImGui::Begin("##header", nullptr, ImGuiWindowFlags_NoDecoration);
        const ImVec2 display = ImGui::GetIO().DisplaySize;
        Actions actions = search_button(app_.search, query_, kChannel, name_,
                                        SearchFrame{now_, nullptr, floating_place(display, 0, ImVec2(0, 0), display)});
        ImGui::End();
        apply_actions(app_, ports_.ports, actions);
        return actions;
    }
    // The actions of one kind among `actions`.
    template <class Kind>
    static std::vector<Kind> only(const Actions& actions) {
        std::vector<Kind> out;
        for (const Action& action : actions)
            if (const auto* kind = std::get_if<Kind>(&action)) out.push_back(*kind);
        return out;
    }
    std::function<Actions()> drawer() {
        return [this] { return draw(); };
    }
    Actions click(const char* label) { return gui_.click(window_item(label), drawer()); }
    Actions open() {
        gui_.frame(drawer());
        Actions actions = gui_.click(GuiHarness::id({"##header", "Поиск"}), drawer());
        gui_.frame(drawer());
        return actions;
    }
    // A query put in from outside, as the field takes it once it has lost
    // the focus it gets when the window opens: a focused field keeps its
    // own copy.
    void put_query(std::string text) {
        ImGui::ClearActiveID();
        query_ = std::move(text);
    }
    // Focus the field, type, and leave it with a click elsewhere.
    Actions type(const char* text) {
        Actions all = click("##query");
        gui_.type(text);
        Actions typed = gui_.frame(drawer());
        all.insert(all.end(), typed.begin(), typed.end());
        return all;
    }

    GuiHarness gui_{ImVec2(1000, 800)};
    test::SessionFarEnds far_;
    ClientApp app_;
    test::RecordedPorts ports_ = test::recorded_ports();
    std::string query_;  // the query field's text
    std::string name_ = "общий";
    Clock::time_point now_ = Clock::time_point{} + 10h;
};

struct QueryCase {
    const char* query;
    bool valid;
    const char* sent;  // the trimmed text
};

TEST(SearchQuery, ValidityAndTrimmedText) {
    const std::string cyrillic_96 = [] {
        std::string s;
        for (int i = 0; i < 96; ++i) s += "ж";
        return s;
    }();
    const std::string cyrillic_97 = cyrillic_96 + "ж";
    const QueryCase cases[] = {
        {"ab", false, ""},
        {"  ab  ", false, ""},
        {"  abc  ", true, "abc"},
        {"при", true, "при"},
        {"a\tbc", false, ""},
        {"abc\n", false, ""},
        {"abc\xc2\x85", false, ""},  // U+0085, a C1 control
        {"abc\x7f", false, ""},
        {cyrillic_96.c_str(), true, cyrillic_96.c_str()},
        {cyrillic_97.c_str(), false, ""},
    };
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(search_query_valid(c.query), c.valid);
        if (!c.valid) continue;
        SearchState search;
        search.request = 41;
        commands::Search command = start_search(search, kChannel, c.query, Clock::time_point{});
        EXPECT_EQ(command, (commands::Search{kChannel, c.sent, 42}));
        EXPECT_EQ(search.request, 42u);
        EXPECT_EQ(search.phase, SearchPhase(search_phase::Searching{42, Clock::time_point{}}));
    }
}

TEST(SearchStatus, EveryPhaseHasItsLine) {
    const std::pair<SearchPhase, std::string> cases[] = {
        {search_phase::Hint{}, "Введи минимум 3 символа. Регистр букв не важен."},
        {search_phase::Searching{3, {}}, "Ищем сообщения…"},
        {search_phase::Results{}, "Совпадений нет."},
        {search_phase::Results{lines(1)}, "Совпадений — 1"},
        {search_phase::Results{lines(49)}, "Совпадений — 49"},
        {search_phase::Results{lines(50)}, "Последние 50 совпадений"},
        {search_phase::Results{lines(51)}, "Совпадений — 51"},
        {search_phase::HistoryChanged{}, "История изменилась. Нажми «Найти», чтобы обновить результаты."},
        {search_phase::SearchFailed{}, "Не удалось получить результаты. Повтори поиск."},
    };
    for (const auto& [phase, text] : cases) EXPECT_EQ(search_status_text(phase), text);
}

TEST(SearchTimeout, FifteenWholeSecondsFail) {
    const Clock::time_point start = Clock::time_point{} + 1h;
    const std::pair<Clock::duration, bool> cases[] = {
        {0s, true}, {14999ms, true}, {15s, false}, {1h, false}};
    for (const auto& [elapsed, still] : cases) {
        SearchState search;
        search.phase = search_phase::Searching{1, start};
        EXPECT_EQ(expire_search(search, start + elapsed), still);
        EXPECT_EQ(std::holds_alternative<search_phase::SearchFailed>(search.phase), !still);
    }
    // Only a running search can time out.
    SearchState shown;
    shown.phase = search_phase::Results{lines(2)};
    EXPECT_FALSE(expire_search(shown, start + 1h));
    EXPECT_TRUE(std::holds_alternative<search_phase::Results>(shown.phase));
}

TEST(SearchTime, LocalTimeOrEmpty) {
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(search_result_time(0), "01.01.1970 00:00");
    EXPECT_EQ(search_result_time(1700000000), "14.11.2023 22:13");
    EXPECT_EQ(search_result_time(std::numeric_limits<std::int64_t>::max()), "");
    EXPECT_EQ(search_result_time(std::numeric_limits<std::int64_t>::min()), "");
}

TEST_F(SearchWindow, OpensWithTheHintAndSearchesWithGrowingNumbers) {
    gui_.frame(drawer());
    EXPECT_FALSE(gui_.window_rect("###channel-search"));
    EXPECT_TRUE(gui_.drew_text("[ Поиск ]"));
    open();
    ASSERT_TRUE(gui_.window_rect("###channel-search"));
    EXPECT_GE(gui_.window_rect("###channel-search")->width(), 430.0f);
    EXPECT_TRUE(gui_.drew_text("Поиск в #общий"));
    EXPECT_TRUE(gui_.drew_text("Введи минимум 3 символа. Регистр букв не важен."));

    // Two letters keep "Найти" disabled: a click sends nothing.
    type("ab");
    EXPECT_TRUE(click("Найти").empty());
    EXPECT_EQ(app_.search.request, 0u);

    type("в");
    Actions sent = click("Найти");
    ASSERT_EQ(sent.size(), 1u);
    auto* start = std::get_if<actions::StartSearch>(&sent[0]);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->room, kChannel);
    EXPECT_EQ(start->query, "abв");
    EXPECT_EQ(far_.take_commands(), (std::vector<Command>{commands::Search{kChannel, "abв", 1}}));
    EXPECT_EQ(app_.search.phase, SearchPhase(search_phase::Searching{1, now_}));
    gui_.frame(drawer());
    EXPECT_TRUE(gui_.drew_text("Ищем сообщения…"));

    // Enter in the field starts the next search, number 2.
    click("##query");
    Actions entered = gui_.press(ImGuiKey_Enter, drawer());
    ASSERT_EQ(only<actions::StartSearch>(entered).size(), 1u);
    EXPECT_EQ(far_.take_commands(), (std::vector<Command>{commands::Search{kChannel, "abв", 2}}));

    // Fifteen seconds without an answer fail the search.
    now_ += 15s;
    gui_.frame(drawer());
    EXPECT_TRUE(gui_.drew_text("Не удалось получить результаты. Повтори поиск."));
}

TEST_F(SearchWindow, ResultsShowRowsAndTypingDropsThem) {
    open();
    put_query("строка");
    app_.search.phase = search_phase::Results{{line(7, "Боб", "первая строка"), line(9, "Алиса", "вторая строка", 0)}};
    gui_.frame(drawer());  // the window grows to its content
    gui_.frame(drawer());
    EXPECT_TRUE(gui_.drew_text("Совпадений — 2"));
    EXPECT_TRUE(gui_.drew_text("Боб · 14.11.2023 22:13"));
    EXPECT_TRUE(gui_.drew_text("первая строка"));
    EXPECT_TRUE(gui_.drew_text("Алиса · 01.01.1970 00:00"));
    // The author line is strong; the body is not.
    EXPECT_TRUE(test::drew_with_font(font_for_face(kBodyTextSize, FontFace::bold), kBodyTextSize, "Боб · 14.11.2023 22:13"));
    EXPECT_FALSE(test::drew_with_font(font_for_face(kBodyTextSize, FontFace::bold), kBodyTextSize, "первая"));
    EXPECT_TRUE(test::drew_with_font(font_for_size(kBodyTextSize), kBodyTextSize, "первая строка"));

    // A click on a row asks to open that message.
    Actions opened = gui_.click(row_id(1), drawer());
    ASSERT_EQ(opened.size(), 1u);
    auto* open_result = std::get_if<actions::OpenSearchResult>(&opened[0]);
    ASSERT_TRUE(open_result);
    EXPECT_EQ(open_result->room, kChannel);
    EXPECT_EQ(open_result->id, 9);

    type(" ");
    EXPECT_EQ(app_.search.phase, SearchPhase(search_phase::Hint{}));
    gui_.frame(drawer());
    EXPECT_FALSE(gui_.drew_text("первая строка"));
    EXPECT_TRUE(gui_.drew_text("Введи минимум 3 символа."));
}

TEST_F(SearchWindow, ClosingAndReopeningStartsOver) {
    open();
    type("abc");
    click("Найти");
    EXPECT_EQ(app_.search.request, 1u);
    // The title bar's close button: its centre, a font size wide left of the
    // frame padding.
    const std::optional<test::Box> window = gui_.window_rect("###channel-search");
    ASSERT_TRUE(window);
    gui_.click_at(ImVec2(window->right - 12 - 8, window->top + 15), drawer());
    gui_.frame(drawer());
    EXPECT_FALSE(app_.search.open);
    EXPECT_FALSE(gui_.window_rect("###channel-search"));
    open();
    EXPECT_EQ(query_, "");
    EXPECT_EQ(app_.search.phase, SearchPhase(search_phase::Hint{}));
    EXPECT_EQ(app_.search.request, 1u);  // numbers keep growing
    // Open for another channel, this one's field starts over too.
    query_ = "старое";
    open_search(app_.search, kChannel + 1);
    gui_.frame(drawer());
    EXPECT_EQ(query_, "");
    EXPECT_EQ(app_.search.channel, kChannel + 1);
    EXPECT_FALSE(gui_.window_rect("###channel-search"));
}

// What the user types straight after "Поиск" goes into the query, on every
// opening; Enter then searches.
TEST_F(SearchWindow, OpensWithTheQueryFieldFocused) {
    for (const char* opening : {"first", "after a close"}) {
        SCOPED_TRACE(opening);
        open();
        gui_.type("abc");
        Actions typed = gui_.frame(drawer());
        EXPECT_EQ(query_, "abc");
        EXPECT_EQ(only<actions::EditSearchQuery>(typed).size(), 1u);
        Actions entered = gui_.press(ImGuiKey_Enter, drawer());
        ASSERT_EQ(only<actions::StartSearch>(entered).size(), 1u);
        EXPECT_EQ(only<actions::StartSearch>(entered)[0].query, "abc");
        // Closed with the title bar's button (as in the test above).
        const std::optional<test::Box> window = gui_.window_rect("###channel-search");
        ASSERT_TRUE(window);
        gui_.click_at(ImVec2(window->right - 12 - 8, window->top + 15), drawer());
        gui_.frame(drawer());
        ASSERT_FALSE(app_.search.open);
    }
}

// Whatever it showed when it closed and wherever the user left it, the
// window opens again where it opened first, in every frame it shows: the
// toolkit would centre the size it had when it closed, so that it opened
// higher after a long result list.
TEST_F(SearchWindow, OpensWhereItFirstOpenedEveryTime) {
    auto shown = [] {
        const ImGuiWindow* window = ImGui::FindWindowByName("###channel-search");
        return window && window->Active && !window->Hidden
                   ? std::optional<test::Box>(test::Box{window->Pos.x, window->Pos.y, window->Pos.x + window->Size.x,
                                                        window->Pos.y + window->Size.y})
                   : std::nullopt;
    };
    auto frames = [&] { for (int i = 0; i < 3; ++i) gui_.frame(drawer()); };
    auto close = [&] {
        const std::optional<test::Box> window = gui_.window_rect("###channel-search");
        ASSERT_TRUE(window);
        gui_.click_at(ImVec2(window->right - 12 - 8, window->top + 15), drawer());
        gui_.frame(drawer());
        ASSERT_FALSE(app_.search.open);
    };
    open();
    frames();
    const std::optional<test::Box> first = shown();
    ASSERT_TRUE(first);

    const struct {
        const char* what;
        std::function<void()> before_closing;
    } cases[] = {
        {"eleven results", [&] { app_.search.phase = search_phase::Results{lines(11)}; }},
        {"one result", [&] { app_.search.phase = search_phase::Results{lines(1)}; }},
        {"no match", [&] { app_.search.phase = search_phase::Results{}; }},
        {"a failed search", [&] { app_.search.phase = search_phase::SearchFailed{}; }},
        {"dragged by its title to a corner",
         [&] {
             const test::Box at = shown().value_or(test::Box{});
             gui_.mouse_move(ImVec2(at.left + 60, at.top + 10));
             gui_.frame(drawer());
             gui_.mouse_down();
             gui_.frame(drawer());
             gui_.mouse_move(ImVec2(60 + 5, 10 + 5));
             frames();
             gui_.mouse_up();
             frames();
             EXPECT_LT(shown().value_or(test::Box{}).top, 20.0f) << "the drag did not move it";
         }},
    };
    for (const auto& c : cases) {
        c.before_closing();
        frames();
        close();
        gui_.click(GuiHarness::id({"##header", "Поиск"}), drawer());
        for (int frame = 0; frame < 4; ++frame) {
            if (const std::optional<test::Box> now = shown()) {
                EXPECT_FLOAT_EQ(now->left, first->left) << c.what << ", frame " << frame;
                EXPECT_FLOAT_EQ(now->top, first->top) << c.what << ", frame " << frame;
                EXPECT_FLOAT_EQ(now->width(), first->width()) << c.what << ", frame " << frame;
                EXPECT_FLOAT_EQ(now->height(), first->height()) << c.what << ", frame " << frame;
            }
            gui_.frame(drawer());
        }
        EXPECT_TRUE(shown()) << c.what;
    }
}

// Only typing fills the query, so a huge one can only be put there from
// outside: the field keeps it as it is, takes nothing more and sends nothing.
TEST_F(SearchWindow, HugeQueryIsNeverSentAndTypingStopsAt96Characters) {
    open();
    const std::string huge(100 * 1024, 'x');
    put_query(huge);
    gui_.frame(drawer());
    EXPECT_TRUE(click("Найти").empty());
    click("##query");
    gui_.type("z");
    gui_.frame(drawer());
    EXPECT_TRUE(query_ == huge);
    ImGui::ClearActiveID();
    // Pasted text stops at 96 characters.
    query_.clear();
    gui_.frame(drawer());
    click("##query");
    gui_.type(std::string(100 * 1024, 'y').c_str());
    gui_.frame(drawer());
    EXPECT_EQ(query_, std::string(96, 'y'));
    Actions sent = click("Найти");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<actions::StartSearch>(sent[0]).query, std::string(96, 'y'));
}

// The toolkit turns a character above U+FFFF into U+FFFD: the query takes
// neither, so no replaced text is ever searched for.
TEST_F(SearchWindow, ACharacterAboveUffffIsKeptInTheQuery) {
    open();
    type("лиса🦊");
    EXPECT_EQ(query_, "лиса🦊");
}

TEST_F(SearchWindow, TenThousandResultsLayOutOnlyTheVisibleRows) {
    open();
    app_.search.phase = search_phase::Results{lines(10000)};
    gui_.frame(drawer());
    gui_.frame(drawer());
    EXPECT_TRUE(gui_.drew_text("Совпадений — 10000"));
    EXPECT_TRUE(gui_.drew_text("строка 0"));
    EXPECT_FALSE(gui_.drew_text("строка 9999"));
    // Rows out of sight only keep their place: no widget of their own.
    EXPECT_TRUE(gui_.item(row_id(0)));
    EXPECT_FALSE(gui_.item(row_id(100)));
    EXPECT_FALSE(gui_.item(row_id(9999)));
    const std::optional<test::Box> window = gui_.window_rect("###channel-search");
    ASSERT_TRUE(window);
    EXPECT_LT(window->height(), 330.0f + 200.0f);
}

// The window opens 430 points wide and the user may make it narrower or
// wider; its height follows its contents, and a long author name is cut
// before the time instead of widening the window.
TEST_F(SearchWindow, TheUserSizesItAndALongNameDoesNotWidenIt) {
    auto window = [&] { return gui_.window_rect("###channel-search").value_or(test::Box{}); };
    auto frames = [&] { for (int i = 0; i < 3; ++i) gui_.frame(drawer()); };
    auto drag = [&](ImVec2 from, ImVec2 to) {
        gui_.mouse_move(from);
        gui_.frame(drawer());
        gui_.mouse_down();
        gui_.frame(drawer());
        gui_.mouse_move(to);
        frames();
        gui_.mouse_up();
        frames();
    };
    open();
    frames();
    EXPECT_FLOAT_EQ(window().width(), 430.0f);
    const float hint_height = window().height();

    std::string long_name;
    for (int i = 0; i < 200; ++i) long_name += "Ж";
    app_.search.phase = search_phase::Results{{line(1, long_name, "тело"), line(2, "Боб", "второе")}};
    frames();
    EXPECT_FLOAT_EQ(window().width(), 430.0f);
    EXPECT_TRUE(gui_.drew_text("… · 14.11.2023 22:13")) << gui_.text();
    const float results_height = window().height();
    EXPECT_GT(results_height, hint_height + 40.0f);

    const struct {
        const char* what;
        float dx;
        float width;
    } drags[] = {{"narrower", -120.0f, 310.0f}, {"as narrow as the query row allows", -400.0f, 240.0f},
                 {"wider", 220.0f, 460.0f}};
    for (const auto& d : drags) {
        const test::Box before = window();
        drag(ImVec2(before.right - 3, before.bottom - 3), ImVec2(before.right - 3 + d.dx, before.bottom + 40));
        EXPECT_NEAR(window().width(), d.width, 1.0f) << d.what;
        EXPECT_LE(std::abs(window().height() - before.height()), 40.0f) << d.what << ": the height follows the contents";
    }
    // Typing drops the results: the window shrinks to the hint, keeping the
    // width the user chose.
    type(" ");
    frames();
    EXPECT_NEAR(window().height(), hint_height, 1.0f);
    EXPECT_NEAR(window().width(), 460.0f, 1.0f);
}

TEST_F(SearchWindow, ServerTextsAreNeitherFormatsNorIds) {
    name_ = "%s%n##x###y";
    open();
    ASSERT_TRUE(gui_.window_rect("###channel-search"));
    app_.search.phase = search_phase::Results{{line(1, "%s%n", "%d %s ##body")}};
    gui_.frame(drawer());
    gui_.frame(drawer());
    EXPECT_TRUE(gui_.drew_text("%s%n · "));
    EXPECT_TRUE(gui_.drew_text("%d %s ##body"));
    EXPECT_TRUE(gui_.window_rect("###channel-search"));
}

// The event step and the action meet the window's state in one place.
class SearchFlow : public ::testing::Test {
protected:
    void SetUp() override {
        app_.link.session.emplace(test::make_session_double(far_));
        app_.link.account_id = 1;
        app_.link.connected = true;
        app_.channels_received = true;
        app_.channel_panel.channels = {TextChannel{kChannel, "общий", false}};
        app_.room_selection = RoomSelection::text_channel(kChannel);
        ports_.ports.now = [] { return Clock::time_point{}; };
        open_search(app_.search, kChannel);
    }
    void start() { apply_action(app_, ports_.ports, actions::StartSearch{kChannel, "abc"}); }
    void answer(std::uint64_t request, std::vector<ChatLine> found) {
        far_.push(Event(events::SearchResults{kChannel, request, std::move(found)}));
        apply_events(app_, ports_.ports);
    }

    test::SessionFarEnds far_;
    ClientApp app_;
    test::RecordedPorts ports_ = test::recorded_ports();
};

TEST_F(SearchFlow, OnlyTheLatestAnswerIsTaken) {
    start();
    start();
    std::vector<Command> sent = far_.take_commands();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], Command(commands::Search{kChannel, "abc", 2}));
    // The answer to the first search comes late: ignored.
    answer(1, lines(3));
    EXPECT_TRUE(std::holds_alternative<search_phase::Searching>(app_.search.phase));
    answer(2, lines(50));
    ASSERT_TRUE(std::holds_alternative<search_phase::Results>(app_.search.phase));
    EXPECT_EQ(std::get<search_phase::Results>(app_.search.phase).lines.size(), 50u);
    // A second answer to the same number changes nothing either.
    answer(2, lines(1));
    EXPECT_EQ(std::get<search_phase::Results>(app_.search.phase).lines.size(), 50u);
}

TEST_F(SearchFlow, AnAnswerAfterTheTimeOutIsIgnored) {
    start();
    expire_search(app_.search, Clock::time_point{} + 15s);
    answer(1, lines(3));
    EXPECT_EQ(app_.search.phase, SearchPhase(search_phase::SearchFailed{}));
}

TEST_F(SearchFlow, ARefusedSearchFailsAtOnce) {
    app_.link.connected = false;
    start();
    EXPECT_EQ(app_.search.phase, SearchPhase(search_phase::SearchFailed{}));
    EXPECT_TRUE(app_.link.status_text);
    EXPECT_TRUE(far_.take_commands().empty());
}

TEST_F(SearchFlow, AChangedMessageOfTheChannelInvalidatesResults) {
    start();
    answer(1, lines(3));
    ChatLine changed = line(2, "Алиса", "исправлено");
    changed.revision = 1;
    far_.push(Event(events::MessageChanged{changed}));
    apply_events(app_, ports_.ports);
    EXPECT_EQ(app_.search.phase, SearchPhase(search_phase::HistoryChanged{}));
}

TEST_F(SearchFlow, OpeningAResultScrollsToALoadedLineOnly) {
    app_.room.loaded_lines = lines(5);
    apply_action(app_, ports_.ports, actions::OpenSearchResult{kChannel, 3});
    ASSERT_TRUE(app_.room.scroll_target);
    EXPECT_EQ(app_.room.scroll_target->message_id, 3);
    app_.room.scroll_target.reset();
    apply_action(app_, ports_.ports, actions::OpenSearchResult{kChannel, 99});
    EXPECT_FALSE(app_.room.scroll_target);
    apply_action(app_, ports_.ports, actions::OpenSearchResult{kChannel + 1, 3});
    EXPECT_FALSE(app_.room.scroll_target);
}

}  // namespace
}  // namespace quorin
