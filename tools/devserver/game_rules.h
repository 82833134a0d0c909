// The one four-in-a-row table of the development server: seats, turns, win
// and draw detection and rematch, as plain changes of a `Game` record. Each
// change either applies whole or returns the refusal the player is told.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <quorin/protocol.h>

namespace devserver {

// Fails with the text for the player; the game is unchanged then.
using GameRefusal = std::optional<std::string>;

// Takes the first free seat; a new game starts on the board.
GameRefusal sit(quorin::Game& game, std::uint64_t user);
// Leaves the seat; whatever game was running ends with an empty board.
GameRefusal stand(quorin::Game& game, std::uint64_t user);
// The player whose turn it is drops a disc into `column` (0 … 6).
GameRefusal drop(quorin::Game& game, std::uint64_t user, std::uint64_t column);
// After a win or draw: records the wish; when both seats wish, a new game
// starts with seat 0 to move.
GameRefusal rematch(quorin::Game& game, std::uint64_t user);

// Four equal discs in a line through (row, column).
bool wins_at(const quorin::Game& game, std::size_t row, std::size_t column);

// Seats, turn and winner name seats 0 or 1, cells hold 0 to 2.
bool valid_game(const quorin::Game& game);

}  // namespace devserver
