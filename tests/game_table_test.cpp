// The four-in-a-row table in the headless harness: what each board state
// shows, which wish a click sends, and hostile records from the server.
#include "ui/game_table.h"

#include "ui/apply_action.h"

#include "gui_harness.h"
#include "session_double.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorin {
namespace {

using test::GuiHarness;

// Account ids of the three members; every fixture views the table as kMe unless a test changes
// account_.
constexpr std::uint64_t kMe = 10, kOther = 20, kThird = 30;

// The members the table resolves seat ids against, so kOther at a seat shows as "Боб" in turn and
// winner texts; the last two fields are left empty and false throughout.
const std::vector<Member> kMembers = {Member{kMe, "Алиса", std::nullopt, false},
                                      Member{kOther, "Боб", std::nullopt, false},
                                      Member{kThird, "Вера", std::nullopt, false}};

// Sets only the two seats and leaves every other field at Game's defaults; the my_turn case
// expects seat 0 to move without calling with_turn, so it relies on the default turn.
Game seated(std::optional<std::uint64_t> seat0, std::optional<std::uint64_t> seat1) {
    Game game;
    game.seats = {seat0, seat1};
    return game;
}

// The panel the table is drawn in, as the central panel gives it.
class Table : public ::testing::Test {
protected:
    // Draws the table once in a borderless window at the origin sized by size_, named "##central"
    // so that item ids match the ones built with GuiHarness::id; returns whatever game_table
    // reported in that frame.
    Actions draw() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(size_);
        ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration);
        Actions actions = game_table(game_, members_, account_);
        ImGui::End();
        return actions;
    }
    // The harness calls this on every frame it steps, including the press and release frames of a
    // click, so each of those frames draws the current game_.
    std::function<Actions()> drawer() {
        return [this] { return draw(); };
    }
    // Null when no board was laid out in the last frame drawn.
    const test::LaidOutItem* board() const { return gui_.item(GuiHarness::id({"##central", "##board"})); }
    // A click at the middle of a column of the board.
    Actions click_column(int column) {
        // One frame is drawn first so the board's rectangle is known before aiming; click_at then
        // steps its own frames with the same drawer.
        gui_.frame(drawer());
        const test::LaidOutItem* b = board();
        if (!b) {
            ADD_FAILURE() << "no board";
            return {};
        }
        // Board width over seven columns is the cell size; the click lands half a cell into the
        // column and one cell below the board's top, e.g. board 469 wide at left 0, column 3: c =
        // 67, x = 3.5 * 67 = 234.5, y = top + 67.
        const float c = b->rect.width() / 7;
        return gui_.click_at(ImVec2(b->rect.left + (static_cast<float>(column) + 0.5f) * c, b->rect.top + c),
                             drawer());
    }
    // Draws a frame first so the item is in the harness's layout before the click is aimed at it.
    Actions click_button(ImGuiID id) {
        gui_.frame(drawer());
        return gui_.click(id, drawer());
    }
    // The label is used as the ImGui id string and looked up in the last frame's layout, so
    // "###rematch" finds the rematch button whatever its visible text.
    bool shows_button(const char* label) const { return gui_.item(GuiHarness::id({"##central", label})) != nullptr; }

    // The panel of 900x700 fits inside the harness's 1000x800 screen; tests that resize the panel
    // keep it within that.
    GuiHarness gui_{ImVec2(1000, 800)};
    ImVec2 size_{900, 700};
    Game game_;
    std::vector<Member> members_ = kMembers;
    std::optional<std::uint64_t> account_ = kMe;
};

// One row of the parametrized table: the game and viewer, the status text expected, which of the
// three known button ids must appear (any not listed must be absent), and whether a click in
// column 3 yields a drop.
struct StatusCase {
    const char* name;
    Game game;
    std::optional<std::uint64_t> account;
    std::string status;
    std::vector<const char*> buttons;  // shown
    bool can_drop;                     // into an empty column
};

// Winner is a seat index: with_winner(seated(kMe, kOther), 1) shows the name at seat 1, "Боб".
Game with_winner(Game game, std::uint64_t winner) {
    game.winner = winner;
    return game;
}
Game with_draw(Game game) {
    game.draw = true;
    return game;
}
// Turn is a seat index as well; values other than 0 and 1 make the hostile cases below.
Game with_turn(Game game, std::uint64_t turn) {
    game.turn = turn;
    return game;
}
// Per-seat rematch wishes, in seat order.
Game with_again(Game game, bool seat0, bool seat1) {
    game.again = {seat0, seat1};
    return game;
}

class TableStates : public Table, public ::testing::WithParamInterface<StatusCase> {};

// Every case draws one frame, checks status and buttons, then tries a drop in column 3, which none
// of the builders fills, so the drop result depends only on seats, turn and the end of the game.
TEST_P(TableStates, StatusButtonsAndDrops) {
    const StatusCase& c = GetParam();
    game_ = c.game;
    account_ = c.account;
    gui_.frame(drawer());
    EXPECT_TRUE(gui_.drew_text(c.status)) << gui_.text();
    // "###rematch" carries no visible label part, so the rematch button keeps one id while its
    // text switches between the plain and the requested forms.
    const char* all[] = {"###rematch", "Встать из-за стола", "Занять место"};
    for (const char* button : all) {
        // A button is expected only if its label is listed in the case, compared as strings since
        // the pointers may differ.
        bool expected = std::find_if(c.buttons.begin(), c.buttons.end(), [&](const char* b) {
                            return std::string_view(b) == button;
                        }) != c.buttons.end();
        EXPECT_EQ(shows_button(button), expected) << button;
        // The status text sits in the middle of the buttons' row.
        const std::optional<test::Box> status = gui_.text_rect(c.status);
        const test::LaidOutItem* shown = gui_.item(GuiHarness::id({"##central", button}));
        // The centring is checked only for buttons actually shown in this state.
        if (status && shown) {
            EXPECT_NEAR(status->centre().y, shown->rect.centre().y, 0.5f) << button;
        }
    }
    EXPECT_TRUE(gui_.text_rect(c.status)) << c.status;
    Actions clicked = click_column(3);
    if (c.can_drop) {
        ASSERT_EQ(clicked.size(), 1u);
        EXPECT_EQ(std::get<actions::DropDisc>(clicked[0]).column, 3u);
    } else {
        EXPECT_TRUE(clicked.empty());
    }
    // The instruction line appears in every state, including signed-out, watching and finished
    // games.
    EXPECT_TRUE(gui_.drew_text("Выбери столбец. Собери четыре фишки в линию."));
}

// Test names come from the name field. signed_out still offers the seat; watching shows no button;
// player_left_members lets kMe drop although seat 1's id is no member; a turn naming no seat shows
// the free-seat text and takes no drop, and a winner naming no seat still ends the game.
INSTANTIATE_TEST_SUITE_P(
    , TableStates,
    ::testing::Values(
        StatusCase{"empty_table", Game{}, kMe, "Ожидание игроков", {"Занять место"}, false},
        StatusCase{"signed_out", Game{}, std::nullopt, "Ожидание игроков", {"Занять место"}, false},
        StatusCase{"other_waits", seated(kOther, std::nullopt), kMe, "Ожидание игроков", {"Занять место"}, false},
        StatusCase{"i_wait", seated(kMe, std::nullopt), kMe, "Ожидание игроков", {"Встать из-за стола"}, false},
        StatusCase{"my_turn", seated(kMe, kOther), kMe, "Твой ход", {"Встать из-за стола"}, true},
        StatusCase{"my_turn_seat1", with_turn(seated(kOther, kMe), 1), kMe, "Твой ход", {"Встать из-за стола"},
                   true},
        StatusCase{"their_turn", with_turn(seated(kMe, kOther), 1), kMe, "Ходит Боб", {"Встать из-за стола"},
                   false},
        StatusCase{"watching", seated(kOther, kThird), kMe, "Ходит Боб", {}, false},
        StatusCase{"winner", with_winner(seated(kMe, kOther), 1), kMe, "Победа · Боб",
                   {"###rematch", "Встать из-за стола"}, false},
        StatusCase{"draw", with_draw(seated(kMe, kOther)), kMe, "Ничья", {"###rematch", "Встать из-за стола"},
                   false},
        StatusCase{"winner_watched", with_winner(seated(kOther, kThird), 0), kMe, "Победа · Боб", {}, false},
        StatusCase{"player_left_members", seated(kMe, 999), kMe, "Твой ход", {"Встать из-за стола"}, true},
        // Hostile records: turn and winner naming no seat.
        StatusCase{"turn_7", with_turn(seated(kMe, kOther), 7), kMe, "Ходит Свободное место",
                   {"Встать из-за стола"}, false},
        StatusCase{"turn_max", with_turn(seated(kMe, kOther), std::numeric_limits<std::uint64_t>::max()), kMe,
                   "Ходит Свободное место", {"Встать из-за стола"}, false},
        StatusCase{"winner_7", with_winner(seated(kMe, kOther), 7), kMe, "Победа · Свободное место",
                   {"###rematch", "Встать из-за стола"}, false},
        StatusCase{"winner_7_watched", with_winner(with_turn(seated(kOther, kThird), 9), 7), std::nullopt,
                   "Победа · Свободное место", {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// seat_label takes a seat index; any index past seat 1, up to the largest uint64, gives the
// free-seat text rather than reading outside the seats.
TEST_F(Table, SeatsShowNamesOrFreeSeats) {
    game_ = seated(std::nullopt, kOther);
    gui_.frame(drawer());
    EXPECT_TRUE(gui_.drew_text("Свободное место"));
    EXPECT_TRUE(gui_.drew_text("Боб"));
    EXPECT_EQ(seat_label(game_, members_, 0), "Свободное место");
    EXPECT_EQ(seat_label(game_, members_, 1), "Боб");
    EXPECT_EQ(seat_label(game_, members_, 2), "Свободное место");
    EXPECT_EQ(seat_label(game_, members_, std::numeric_limits<std::uint64_t>::max()), "Свободное место");
    // A player who is no member shows as a free seat.
    members_.erase(members_.begin() + 1);
    EXPECT_EQ(seat_label(game_, members_, 1), "Свободное место");
}

// Each button returns exactly one action and leaves game_ as it was; the state changes only when a
// new record arrives.
TEST_F(Table, ButtonsSendTheWishesOnly) {
    game_ = seated(kOther, std::nullopt);
    Actions sit = click_button(GuiHarness::id({"##central", "Занять место"}));
    ASSERT_EQ(sit.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<actions::TakeSeat>(sit[0]));
    EXPECT_EQ(game_, seated(kOther, std::nullopt));  // nothing changes before the server answers

    // kMe sits at seat 1 while seat 0 moves: the stand button is offered off-turn as well.
    game_ = with_turn(seated(kOther, kMe), 0);
    Actions stand = click_button(GuiHarness::id({"##central", "Встать из-за стола"}));
    ASSERT_EQ(stand.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<actions::LeaveSeat>(stand[0]));

    // Seat 0 won, so kMe lost; the rematch button is still offered to the loser.
    game_ = with_winner(seated(kOther, kMe), 0);
    gui_.frame(drawer());
    EXPECT_TRUE(gui_.drew_text("[ Реванш ]"));
    Actions again = click_button(GuiHarness::id({"##central", "###rematch"}));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<actions::AskRematch>(again[0]));
    // The server has our wish: the button says so and is disabled.
    game_ = with_again(game_, false, true);
    gui_.frame(drawer());
    EXPECT_TRUE(gui_.drew_text("[ Запрошен реванш ]"));
    EXPECT_TRUE(click_button(GuiHarness::id({"##central", "###rematch"})).empty());
    // The other player's wish alone leaves ours open.
    game_ = with_again(game_, true, false);
    gui_.frame(drawer());
    EXPECT_TRUE(gui_.drew_text("[ Реванш ]"));
}

// Column 3 is filled in every row with alternating values 2 and 1; only column 0 gets a disc
// elsewhere.
TEST_F(Table, FullColumnsAreNeitherHighlightedNorDroppable) {
    game_ = seated(kMe, kOther);
    for (std::size_t row = 0; row < kBoardRows; ++row) game_.board[row][3] = row % 2 ? 1 : 2;
    game_.board[5][0] = 1;  // a column with room left
    EXPECT_TRUE(click_column(3).empty());
    // Asked directly for seat 0, which is kMe and is to move.
    EXPECT_FALSE(drop_allowed(game_, 0, 3));
    Actions drop = click_column(0);
    ASSERT_EQ(drop.size(), 1u);
    EXPECT_EQ(std::get<actions::DropDisc>(drop[0]).column, 0u);
    // Every column full: a draw the server has not called yet still takes no drop.
    for (std::size_t column = 0; column < kBoardColumns; ++column) game_.board[0][column] = 2;
    for (int column = 0; column < 7; ++column) EXPECT_TRUE(click_column(column).empty()) << column;
}

TEST_F(Table, AWinnerLineEndsTheGame) {
    game_ = seated(kMe, kOther);
    // A diagonal of value 1 from [5][0] up to [2][3], with the 2s placed beneath it.
    for (std::size_t i = 0; i < 4; ++i) game_.board[5 - i][i] = 1;
    game_.board[5][1] = 2;
    game_.board[5][2] = 2;
    game_.board[4][2] = 2;
    // The winner field is set by hand; column 5 stays empty yet takes no drop because the game has
    // a winner.
    game_.winner = 0;
    gui_.frame(drawer());
    EXPECT_TRUE(gui_.drew_text("Победа · Алиса"));
    EXPECT_TRUE(click_column(5).empty());
}

TEST_F(Table, CellValuesOutsideTheTableDrawWithoutIndexing) {
    // Turn 7 names no seat, so no column takes a drop whatever the cells hold.
    game_ = with_turn(seated(kMe, kOther), 7);
    for (auto& row : game_.board) row.fill(9);
    // 9 and 255 are neither empty nor either seat's value, and must be drawn without being used as
    // an index.
    game_.board[0][6] = 255;
    gui_.frame(drawer());
    EXPECT_TRUE(gui_.drew_text("Ходит Свободное место"));
    for (int column = 0; column < 7; ++column) EXPECT_TRUE(click_column(column).empty());
    // Cell value 9 on our turn: the column counts as full.
    game_.turn = 0;
    EXPECT_FALSE(drop_allowed(game_, 0, 2));
}

// The board stands 4 points below the row of seat buttons, on top of the
// item spacing once.
TEST_F(Table, BoardStandsFourPointsBelowTheButtons) {
    game_ = seated(kOther, std::nullopt);
    gui_.frame(drawer());
    // Measured after a second frame, as in the centring test below; the rectangles read back are
    // those of the last frame drawn.
    gui_.frame(drawer());
    const test::LaidOutItem* sit = gui_.item(GuiHarness::id({"##central", "Занять место"}));
    ASSERT_TRUE(sit && board()) << gui_.text();
    // The gap from the sit button's bottom to the board's top is ItemSpacing.y plus 4.
    EXPECT_FLOAT_EQ(board()->rect.top - sit->rect.bottom, ImGui::GetStyle().ItemSpacing.y + 4);
}

// Beside its button the status text sits in the middle of the button's
// height; where the button wraps below, it stands at the row's top.
TEST_F(Table, StatusTextCentresOnlyOnAButtonBesideIt) {
    game_ = seated(kOther, std::nullopt);
    // 900 wide keeps the sit button beside the status text; 280 is narrow enough to wrap it below.
    for (float width : {900.0f, 280.0f}) {
        size_ = ImVec2(width, 700);
        gui_.frame(drawer());
        gui_.frame(drawer());
        const test::LaidOutItem* sit = gui_.item(GuiHarness::id({"##central", "Занять место"}));
        const std::optional<test::Box> status = gui_.text_rect("Ожидание игроков");
        const std::optional<test::Box> seat = gui_.text_rect("Свободное место");
        ASSERT_TRUE(sit && status && seat) << gui_.text();
        // The button starts above the status text's bottom only when the two share a row.
        if (sit->rect.top < status->bottom) {
            EXPECT_NEAR(status->centre().y, sit->rect.centre().y, 0.5f) << width;
        } else {
            EXPECT_LT(width, 300.0f) << "wrapped only in the narrow panel";
            // Wrapped, the status sits one item spacing below the seat labels' text.
            EXPECT_FLOAT_EQ(status->top - seat->bottom, ImGui::GetStyle().ItemSpacing.y) << width;
        }
    }
}

TEST_F(Table, CellSizeFollowsThePanelWithinItsBounds) {
    // Only the 28 and 67 rows are checked exactly; 46.4 is checked just against the bounds and the
    // square-cell height.
    const std::pair<ImVec2, float> cases[] = {
        {ImVec2(700, 600), 95.3f < 67 ? 95.3f : 67.0f},  // large: capped at 67
        {ImVec2(350, 500), 46.4f},                          // free width about 325
        {ImVec2(150, 500), 28.0f},                          // too narrow: still 28
        {ImVec2(900, 250), 28.0f},                          // too short: still 28
    };
    for (const auto& [panel, expected] : cases) {
        size_ = panel;
        gui_.frame(drawer());
        const test::LaidOutItem* b = board();
        ASSERT_TRUE(b);
        const float c = b->rect.width() / 7;
        EXPECT_GE(c, 28.0f);
        EXPECT_LE(c, 67.0f);
        // Six rows of square cells: the board's height is six times the width of one column.
        EXPECT_FLOAT_EQ(b->rect.height(), 6 * c);
        if (expected == 28.0f || expected == 67.0f) {
            EXPECT_FLOAT_EQ(c, expected) << panel.x << "x" << panel.y;
        }
    }
    // game_cell_size(width, height): 350 wide with ample height gives 350 / 7 = 50; at 700x328 the
    // width would allow the cap of 67, so the height is what limits it to 50.
    EXPECT_FLOAT_EQ(game_cell_size(7000, 7000), 67.0f);
    EXPECT_FLOAT_EQ(game_cell_size(70, 7000), 28.0f);
    EXPECT_FLOAT_EQ(game_cell_size(350, 7000), 50.0f);
    EXPECT_FLOAT_EQ(game_cell_size(700, 328), 50.0f);
    // A NaN height leaves the width to decide (50); with both NaN the result is the minimum of 28.
    EXPECT_FLOAT_EQ(game_cell_size(350, std::nanf("")), 50.0f);
    EXPECT_FLOAT_EQ(game_cell_size(std::nanf(""), std::nanf("")), 28.0f);
}

TEST(PointedColumn, SaturatesBelowTheLeftEdge) {
    // pointed_column(x, left, cell): x left of the board saturates to 0; (150 - 100) / 50 = 1 and
    // 149.9 stays in column 0; 450 gives 7, one past the last column.
    EXPECT_EQ(pointed_column(99, 100, 50), 0u);
    EXPECT_EQ(pointed_column(100, 100, 50), 0u);
    EXPECT_EQ(pointed_column(149.9f, 100, 50), 0u);
    EXPECT_EQ(pointed_column(150, 100, 50), 1u);
    EXPECT_EQ(pointed_column(450, 100, 50), 7u);
    // Column 7 is refused by drop_allowed even on a seated board.
    EXPECT_FALSE(drop_allowed(seated(1, 2), 0, 7));
}

TEST_F(Table, ServerNamesAreNeitherFormatsNorIds) {
    // The first name holds printf conversions and ImGui's "##" separator, the second 300
    // characters; both come from the server as data.
    members_ = {Member{kMe, "%s%n##x", std::nullopt, false}, Member{kOther, std::string(300, 'W'), std::nullopt, false}};
    game_ = with_winner(seated(kMe, kOther), 0);
    gui_.frame(drawer());
    // The name is drawn literally, so it is passed neither as a format string nor as part of an
    // ImGui label.
    EXPECT_TRUE(gui_.drew_text("Победа · %s%n##x"));
    // A long name is cut with an ellipsis on the seats row.
    EXPECT_TRUE(gui_.drew_text("W…"));
    // The rematch button is still found under its own id, so the "##" in the name does not change
    // the button's id.
    EXPECT_TRUE(shows_button("###rematch"));
}

// The wishes go through send_command; a refusal says why.
TEST(TableActions, EachWishIsOneCommand) {
    // Each action maps to exactly one command with the same column where it has one.
    const std::pair<Action, Command> cases[] = {
        {actions::TakeSeat{}, commands::Sit{}},
        {actions::LeaveSeat{}, commands::Stand{}},
        {actions::DropDisc{4}, commands::Drop{4}},
        {actions::AskRematch{}, commands::Rematch{}},
    };
    for (const auto& [action, command] : cases) {
        // A fresh far end and app for each case, so commands from one case never reach the next.
        test::SessionFarEnds far;
        ClientApp app;
        app.link.session.emplace(test::make_session_double(far));
        app.link.account_id = kMe;
        app.link.connected = true;
        test::RecordedPorts ports = test::recorded_ports();
        // The game state must be the same after the command is sent: an action is only a wish
        // until the server answers.
        const Game before = app.game_state;
        apply_action(app, ports.ports, action);
        std::vector<Command> sent = far.take_commands();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], command);
        EXPECT_EQ(app.game_state, before);
        // Disconnected, the same action sends nothing and leaves a status text explaining the
        // refusal.
        app.link.connected = false;
        apply_action(app, ports.ports, action);
        EXPECT_TRUE(far.take_commands().empty());
        EXPECT_TRUE(app.link.status_text);
    }
}

// A board of the wrong size never reaches the table: the whole event is refused.
TEST(TableRecords, WrongDimensionsAreRefused) {
    const std::string row = "[0,0,0,0,0,0,0]";
    // A game event whose fields are all valid except, in the cases below, the board passed in.
    auto game_event = [](const std::string& board) {
        return R"({"op":"game","game":{"seats":[1,null],"board":)" + board +
               R"(,"turn":0,"winner":null,"draw":false,"again":[false,false]}})";
    };
    std::string six = "[" + row + "," + row + "," + row + "," + row + "," + row + "," + row + "]";
    // Six rows of seven parse, so each refusal below comes from the board alone.
    ASSERT_TRUE(parse_event(game_event(six)));
    // Five rows, then seven rows, then a last row of six cells, then one of eight, then a cell of
    // 256: each makes the whole event fail to parse.
    EXPECT_FALSE(parse_event(game_event("[" + row + "," + row + "," + row + "," + row + "," + row + "]")));
    EXPECT_FALSE(parse_event(game_event("[" + row + "," + row + "," + row + "," + row + "," + row + "," + row +
                                        "," + row + "]")));
    EXPECT_FALSE(parse_event(game_event("[" + row + "," + row + "," + row + "," + row + "," + row +
                                        ",[0,0,0,0,0,0]]")));
    EXPECT_FALSE(parse_event(game_event("[" + row + "," + row + "," + row + "," + row + "," + row +
                                        ",[0,0,0,0,0,0,0,0]]")));
    EXPECT_FALSE(parse_event(game_event("[" + row + "," + row + "," + row + "," + row + "," + row +
                                        ",[0,0,0,0,0,0,256]]")));
}

}  // namespace
}  // namespace quorin
