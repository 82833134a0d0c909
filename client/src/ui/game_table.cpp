/*
 * Draws a two-seat game table and turns clicks into actions: seat names, a status line with seat
 * or rematch buttons, the board of discs and a hint sentence. game_table runs these in that order
 * each frame and returns the buttons' actions first, then a DropDisc from the board. The pure
 * helpers (own_seat, game_status_text, game_cell_size, pointed_column, drop_allowed) hold the
 * rules and sizes. The drawing helpers wrap items into rows with next_in_row and size fonts
 * through FontScope, which pops what it pushed when it leaves scope. Every function takes the Game
 * as const and only reads it.
 */
#include "ui/game_table.h"

#include "design/cursor.h"
#include "design/theme.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

namespace quorin {

// Gives seat index 0 or 1 for the signed-in account, or none for a spectator or when signed out.
// The early return keeps an empty account from matching an empty seat, because two empty optionals
// compare equal.
std::optional<std::uint64_t> own_seat(const Game& game, std::optional<std::uint64_t> account_id) {
    if (!account_id) return std::nullopt;
    if (game.seats[0] == account_id) return 0;
    if (game.seats[1] == account_id) return 1;
    return std::nullopt;
}

bool both_seats_taken(const Game& game) { return game.seats[0].has_value() && game.seats[1].has_value(); }

bool game_over(const Game& game) { return game.winner.has_value() || game.draw; }

// A seat above 1, an empty seat and an occupant missing from `members` all show kFreeSeatText.
std::string seat_label(const Game& game, std::span<const Member> members, std::uint64_t seat) {
    if (seat > 1 || !game.seats[seat]) return std::string(kFreeSeatText);
    for (const Member& member : members)
        if (member.id == *game.seats[seat]) return member.name;
    return std::string(kFreeSeatText);
}

// Checks a winner, then a draw, then the turn once both seats are taken, and otherwise gives
// kWaitingText. Winner and turn are passed to seat_label as seat indices.
std::string game_status_text(const Game& game, std::span<const Member> members,
                             std::optional<std::uint64_t> own) {
    if (game.winner) return "Победа · " + seat_label(game, members, *game.winner);
    if (game.draw) return "Ничья";
    if (both_seats_taken(game)) {
        if (own && *own == game.turn) return "Твой ход";
        return "Ходит " + seat_label(game, members, game.turn);
    }
    return std::string(kWaitingText);
}

// Sets the cell side from the free area: the width holds 7 cells and the height 6 after 28 is
// taken off. Example: 700×400 gives min(100, 62) = 62, which is then clamped to [kCellMin,
// kCellMax]. A NaN height falls back to the width alone; a NaN width comes back out of std::min
// and ends in kCellMin.
float game_cell_size(float free_width, float free_height) {
    const float by_width = free_width / 7.0f;
    const float by_height = (free_height - 28.0f) / 6.0f;
    const float c = std::isnan(by_height) ? by_width : std::min(by_width, by_height);
    if (std::isnan(c)) return kCellMin;
    return std::clamp(c, kCellMin, kCellMax);
}

// Finds the column under the pointer, counted from the board's left edge. Example: pointer 250,
// left 100, cell 50 gives 3. Negative results and NaN (for which `column > 0` is false) become 0.
// The cap at 1000000 keeps the float-to-integer conversion in range, and drop_allowed rejects any
// column past kBoardColumns.
std::uint64_t pointed_column(float pointer_x, float board_left, float cell) {
    const float column = std::floor((pointer_x - board_left) / cell);
    if (!(column > 0)) return 0;
    if (column >= 1e6f) return 1000000;
    return static_cast<std::uint64_t>(column);
}

// A disc may go in only while both seats are taken, the game still runs, it is the caller's turn,
// and the column exists with an empty top cell (row 0, drawn uppermost). So a full column is
// refused.
bool drop_allowed(const Game& game, std::optional<std::uint64_t> own, std::uint64_t column) {
    return both_seats_taken(game) && !game_over(game) && own && *own == game.turn &&
           column < kBoardColumns && game.board[0][column] == 0;
}

namespace {

constexpr float kTableButtonHeight = 35.0f;

// Pushes the font for `size` and pops it at scope end. When font_for_size gives none, neither
// happens and the current font stays.
struct FontScope {
    explicit FontScope(float size) : font(font_for_size(size)) {
        if (font) ImGui::PushFont(font, size);
    }
    ~FontScope() {
        if (font) ImGui::PopFont();
    }
    ImFont* font;
};

// Items of a wrapping row go on the same line while they fit.
void next_in_row(bool first, float width, float spacing = -1.0f) {
    // The first item starts the row. Each later item goes on the same line, where spacing -1 keeps
    // the style's item spacing, and moves to a new line when `width` would pass the window's
    // content edge.
    if (first) return;
    ImGui::SameLine(0, spacing);
    const float right = ImGui::GetCurrentWindow()->ContentRegionRect.Max.x;
    if (ImGui::GetCursorScreenPos().x + width > right) ImGui::NewLine();
}

// A server name cut with an ellipsis to fit `width` at the current font.
std::string fitted(const std::string& text, float width) {
    // Drops whole UTF-8 characters from the end until the rest plus "…" fits; when nothing fits,
    // only "…" is left. Widths come from the font active at the call, so the caller must push the
    // font the text will be drawn with.
    if (ImGui::CalcTextSize(text.data(), text.data() + text.size()).x <= width) return text;
    const char* ellipsis = "…";
    const float ellipsis_width = ImGui::CalcTextSize(ellipsis).x;
    std::size_t end = text.size();
    while (end > 0) {
        // Step back one UTF-8 character.
        do --end;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80);
        if (ImGui::CalcTextSize(text.data(), text.data() + end).x + ellipsis_width <= width) break;
    }
    return text.substr(0, end) + ellipsis;
}

void label_in_row(bool first, std::string_view text, float size, Rgba colour) {
    // The font is pushed before measuring, so the wrap decision uses the same width as the drawn
    // text.
    FontScope font(size);
    next_in_row(first, ImGui::CalcTextSize(text.data(), text.data() + text.size()).x);
    ImGui::PushStyleColor(ImGuiCol_Text, to_im_u32(colour));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
}

// Extra room between items, on top of the usual item spacing.
void space_in_row(float width) {
    // SameLine(0, 0) adds no spacing, so the dummy alone sets the gap; the next item in the row
    // still adds its usual spacing.
    ImGui::SameLine(0, 0);
    ImGui::Dummy(ImVec2(width, 0));
}

// Sizes the button to its label, leaving out text after "##", with a height of at least
// kTableButtonHeight. Hover and press show the fill at alpha 225 and 200. A disabled button is
// drawn disabled and never reports a click.
bool table_button(bool first, const char* label, bool primary, bool enabled = true) {
    FontScope font(kButtonTextSize);
    const ImGuiStyle& style = ImGui::GetStyle();
    const float label_width = ImGui::CalcTextSize(label, nullptr, true).x;
    const ImVec2 size(label_width + style.FramePadding.x * 2, std::max(kTableButtonHeight, ImGui::GetFrameHeight()));
    next_in_row(first, size.x);
    const Rgba fill = primary ? colours::kPrimaryFill : colours::kSecondaryFill;
    ImGui::PushStyleColor(ImGuiCol_Button, to_im_u32(fill));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, to_im_u32(fill.with_alpha(225)));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, to_im_u32(fill.with_alpha(200)));
    ImGui::PushStyleColor(ImGuiCol_Text, to_im_u32(primary ? colours::kPrimaryText : colours::kSecondaryButtonText));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7.0f);
    ImGui::BeginDisabled(!enabled);
    const bool clicked = ImGui::Button(label, size);
    ImGui::EndDisabled();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(4);
    return clicked && enabled;
}

// Cell values are 0 for empty, 1 for seat 0's disc and 2 for seat 1's. Any other value is drawn as
// a hole, and board adds kOddRing to it.
ImU32 disc_colour(std::uint8_t cell) {
    if (cell == 1) return to_im_u32(game_colours::kSeat0);
    if (cell == 2) return to_im_u32(game_colours::kSeat1);
    return to_im_u32(game_colours::kHole);
}

// Makes the whole board one invisible button 7×6 cells large, so a click anywhere is read against
// the column under the pointer. That column is highlighted, and the click becomes DropDisc, only
// where drop_allowed agrees.
Actions board(const Game& game, std::optional<std::uint64_t> own) {
    Actions actions;
    const ImVec2 free = ImGui::GetContentRegionAvail();
    const float c = game_cell_size(free.x, free.y);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 size(7 * c, 6 * c);
    const bool clicked = ImGui::InvisibleButton("##board", size);
    const bool hovered = ImGui::IsItemHovered();
    ImDrawList* painter = ImGui::GetWindowDrawList();
    painter->AddRectFilled(min, ImVec2(min.x + size.x, min.y + size.y), to_im_u32(game_colours::kBoard), 12.0f);

    const ImVec2 pointer = ImGui::GetIO().MousePos;
    // Skips the highlight when ImGui has no valid pointer position, because its coordinates are
    // then unusable.
    if (hovered && ImGui::IsMousePosValid(&pointer)) {
        const std::uint64_t column = pointed_column(pointer.x, min.x, c);
        if (drop_allowed(game, own, column)) {
            const float left = min.x + static_cast<float>(column) * c;
            painter->AddRectFilled(ImVec2(left, min.y), ImVec2(left + c, min.y + size.y),
                                   to_im_u32(game_colours::kColumnHighlight), 9.0f);
            if (clicked) actions.push_back(actions::DropDisc{column});
        }
    }
    for (std::size_t row = 0; row < kBoardRows; ++row)
        for (std::size_t column = 0; column < kBoardColumns; ++column) {
            const std::uint8_t cell = game.board[row][column];
            const ImVec2 centre(min.x + (static_cast<float>(column) + 0.5f) * c,
                                min.y + (static_cast<float>(row) + 0.5f) * c);
            // Gives every cell a filled circle, a hole when empty; an occupied cell also gets an
            // inner ring in its seat's ring colour.
            painter->AddCircleFilled(centre, 0.357f * c, disc_colour(cell), 32);
            if (cell == 0) continue;
            const Rgba ring = cell == 1   ? game_colours::kRing0
                                       : cell == 2 ? game_colours::kRing1
                                                   : game_colours::kOddRing;
            painter->AddCircle(centre, 0.27f * c, to_im_u32(ring), 32, 1.3f);
        }
    return actions;
}

}  // namespace

// Puts both seats in one wrapping row, each as a coloured dot and the occupant's name cut with an
// ellipsis to the width less 40. The name is measured under FontScope at kBodyTextSize, the size
// label_in_row draws it at.
void game_seats(const Game& game, std::span<const Member> members) {
    const float width = ImGui::GetContentRegionAvail().x;
    for (std::uint64_t seat = 0; seat < 2; ++seat) {
        label_in_row(seat == 0, "●", kBodyTextSize, seat == 0 ? game_colours::kSeat0 : game_colours::kSeat1);
        FontScope font(kBodyTextSize);
        const std::string label = fitted(seat_label(game, members, seat), width - 40.0f);
        label_in_row(false, label, kBodyTextSize, colours::kMainText);
        space_in_row(12.0f);
    }
}

namespace {

// Whether the first button stays on the status text's row; when it wraps
// below, the text has no button beside it to sit in the middle of.
bool first_button_fits_beside(std::string_view status, const char* button) {
    // Adds up the status at size 19, the 4 from space_in_row, the item spacing next_in_row puts
    // before the button, and the button's width at kButtonTextSize. This follows the way
    // game_seat_buttons lays out the row.
    const ImGuiStyle& style = ImGui::GetStyle();
    float width = 0;
    {
        FontScope font(19.0f);
        width += ImGui::CalcTextSize(status.data(), status.data() + status.size()).x;
    }
    {
        FontScope font(kButtonTextSize);
        width += 4.0f + style.ItemSpacing.x + ImGui::CalcTextSize(button).x +
                 style.FramePadding.x * 2;
    }
    return ImGui::GetCursorScreenPos().x + width <= ImGui::GetCurrentWindow()->ContentRegionRect.Max.x;
}

}  // namespace

// The "###rematch" part keeps one widget ID for both labels, so switching between the two texts
// keeps the button's identity. An `own` above seat 1 counts as not asked.
bool rematch_button(bool enabled, const std::array<bool, 2>& again, std::optional<std::uint64_t> own) {
    const bool asked = own && *own < 2 && again[*own];
    return table_button(false, asked ? "Запрошен реванш###rematch" : "Реванш###rematch", true, enabled);
}

Actions game_seat_buttons(const std::string& status, std::optional<std::uint64_t> own, const Game& game,
                          bool both_taken) {
    // A seated player gets the rematch button once the game is over, and the leave button at any
    // time. A spectator gets "Занять место" only while a seat is free; at a full table a spectator
    // gets no button.
    Actions actions;
    const bool seated = own.has_value();
    const bool rematch = seated && game_over(game);
    const bool sit = !seated && !both_taken;
    // The status text sits in the middle of the buttons' row. It goes into a
    // group that starts at the row's top, so the buttons beside it do too.
    const float row_top = ImGui::GetCursorPosY();
    ImGui::BeginGroup();
    const bool asked = seated && *own < 2 && game.again[*own];
    const char* first = rematch ? (asked ? "Запрошен реванш" : "Реванш") : seated ? "Встать из-за стола" : "Занять место";
    // Moves the status down only when a button follows on the same row, by half of the button
    // height minus the line height; e.g. (35 − 23) / 2 = 6 for a 23-pixel line, which centres it
    // on the buttons. The check measures `first`, the button drawn first.
    if ((seated || sit) && first_button_fits_beside(status, first)) {
        FontScope font(19.0f);
        set_cursor_pos_y(row_top + std::max(0.0f, (kTableButtonHeight - ImGui::GetTextLineHeight()) / 2));
    }
    label_in_row(true, status, 19.0f, game_colours::kStatus);
    ImGui::EndGroup();
    space_in_row(4.0f);
    if (rematch) {
        // The button is disabled once this seat has asked, so the request cannot be sent twice.
        if (rematch_button(!asked, game.again, own)) actions.push_back(actions::AskRematch{});
    }
    if (seated && table_button(false, "Встать из-за стола", false)) actions.push_back(actions::LeaveSeat{});
    if (sit && table_button(false, "Занять место", true)) actions.push_back(actions::TakeSeat{});
    return actions;
}

// Lays out the seats, the status with its buttons, 4 of space, the board and a hint at size 14.
// Actions come back with the buttons' ones first and the board's after.
Actions game_table(const Game& game, std::span<const Member> members, std::optional<std::uint64_t> account_id) {
    const std::optional<std::uint64_t> own = own_seat(game, account_id);
    game_seats(game, members);
    Actions actions = game_seat_buttons(game_status_text(game, members, own), own, game, both_seats_taken(game));
    add_space(4.0f);
    append(actions, board(game, own));
    FontScope font(14.0f);
    ImGui::PushStyleColor(ImGuiCol_Text, to_im_u32(colours::kSecondaryText));
    // A sentence: wrapped in a narrow panel rather than cut at its edge.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(kGameHintText.data(), kGameHintText.data() + kGameHintText.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    return actions;
}

}  // namespace quorin
