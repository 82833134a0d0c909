// The four-in-a-row table of the game room. It shows the server's last
// `Game` record and returns the player's wishes (sit, stand, drop, rematch)
// as actions; the board changes only with the server's next "game" event.
// Seat indexes from the server above 1 name no seat and are never used to
// index anything.
#pragma once

#include "design/theme.h"
#include "ui/actions.h"

#include <quorin/protocol.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quorin {

namespace game_colours {
inline constexpr Rgba kSeat0 = rgb(0xbaa8ff);
inline constexpr Rgba kSeat1 = rgb(0xffc079);
inline constexpr Rgba kRing0 = rgb(0x9175cd);
inline constexpr Rgba kRing1 = rgb(0xd79758);
inline constexpr Rgba kHole = rgb(0x13141b);
inline constexpr Rgba kBoard = rgb(0x302b41);
inline constexpr Rgba kColumnHighlight = rgb(0x483d5c);
inline constexpr Rgba kStatus = rgb(0x9be0c5);
inline constexpr Rgba kOddRing = rgb(0xaba8bc);  // a cell value the table gives no meaning
}  // namespace game_colours

inline constexpr float kCellMin = 28.0f;
inline constexpr float kCellMax = 67.0f;

inline constexpr std::string_view kFreeSeatText = "Свободное место";
inline constexpr std::string_view kWaitingText = "Ожидание игроков";
inline constexpr std::string_view kGameHintText = "Выбери столбец. Собери четыре фишки в линию.";

// ---- Derived values -------------------------------------------------------

// 0 or 1 when the signed-in account sits there; none otherwise.
std::optional<std::uint64_t> own_seat(const Game& game, std::optional<std::uint64_t> account_id);
bool both_seats_taken(const Game& game);
bool game_over(const Game& game);

// The member's name on that seat; "Свободное место" for a free seat, a user
// who is not a member, or an index above 1.
std::string seat_label(const Game& game, std::span<const Member> members, std::uint64_t seat);

// The status line, first matching rule: winner, draw, turn, waiting.
std::string game_status_text(const Game& game, std::span<const Member> members,
                             std::optional<std::uint64_t> own);

// min(width / 7, (height − 28) / 6) clamped to 28 … 67; the width alone
// when the second term is not a number.
float game_cell_size(float free_width, float free_height);

// The column under the pointer: floor((x − left) / c), 0 below the left edge.
std::uint64_t pointed_column(float pointer_x, float board_left, float cell);

// A disc may be dropped into `column` by this player now.
bool drop_allowed(const Game& game, std::optional<std::uint64_t> own, std::uint64_t column);

// ---- Drawing --------------------------------------------------------------

void game_seats(const Game& game, std::span<const Member> members);
// The status text and the buttons the player may use.
Actions game_seat_buttons(const std::string& status, std::optional<std::uint64_t> own, const Game& game,
                          bool both_taken);
// "Реванш", or "Запрошен реванш" once this seat asked; true on a click.
bool rematch_button(bool enabled, const std::array<bool, 2>& again, std::optional<std::uint64_t> own);

// The whole table: seats, status and buttons, board, hint line.
Actions game_table(const Game& game, std::span<const Member> members, std::optional<std::uint64_t> account_id);

}  // namespace quorin
