/*
 * Applies the table's rules to a quorin::Game record passed in by reference. Each rule finds the
 * caller's seat through seat_of and makes all of its refusal checks before it writes anything, so
 * a refused move leaves the record untouched. sit and stand clear the round through new_round.
 * drop places a disc, then asks wins_at about that disc only, and on no win checks for a draw or
 * passes the turn. rematch collects one wish per seat.
 */
#include "game_rules.h"

namespace devserver {
namespace {

std::optional<std::size_t> seat_of(const quorin::Game& game, std::uint64_t user) {
    // Comparing the optional seat with `user` is true only when the seat is taken by that user.
    for (std::size_t seat = 0; seat < 2; ++seat)
        if (game.seats[seat] == user) return seat;
    return std::nullopt;
}

// An empty board with seat 0 to move; the seats stay.
void new_round(quorin::Game& game) {
    game.board = {};
    game.turn = 0;
    game.winner.reset();
    game.draw = false;
    // Old rematch wishes are cleared so they cannot start the next round early.
    game.again = {};
}

}  // namespace

GameRefusal sit(quorin::Game& game, std::uint64_t user) {
    // Checked first so one user can never hold both seats.
    if (seat_of(game, user)) return "Ты уже за столом.";
    for (std::size_t seat = 0; seat < 2; ++seat)
        if (!game.seats[seat]) {
            // Seat 0 is filled before seat 1, and any board left from an earlier game is cleared.
            game.seats[seat] = user;
            new_round(game);
            return std::nullopt;
        }
    return "Оба места заняты.";
}

GameRefusal stand(quorin::Game& game, std::uint64_t user) {
    auto seat = seat_of(game, user);
    if (!seat) return "Ты не сидишь за столом.";
    game.seats[*seat].reset();
    new_round(game);
    return std::nullopt;
}

GameRefusal drop(quorin::Game& game, std::uint64_t user, std::uint64_t column) {
    auto seat = seat_of(game, user);
    if (!seat) return "Сначала займи место.";
    // Checks run in this order, so the player hears the first rule broken.
    if (!game.seats[0] || !game.seats[1]) return "Ждём второго игрока.";
    if (game.winner || game.draw) return "Игра окончена.";
    if (game.turn != *seat) return "Сейчас не твой ход.";
    if (column >= quorin::kBoardColumns) return "Такого столбца нет.";
    // A disc in the top row means the column is full; this also guarantees the scan below stops at
    // an empty cell.
    if (game.board[0][column] != 0) return "Столбец заполнен.";
    std::size_t row = quorin::kBoardRows - 1;
    while (game.board[row][column] != 0) --row;
    // A cell stores the seat plus one, so 0 stays empty: seat 0 drops 1s and seat 1 drops 2s.
    game.board[row][column] = static_cast<std::uint8_t>(*seat + 1);
    // Only lines through the new disc are checked, because any earlier four would already have
    // ended the game; the turn is not passed after a win.
    if (wins_at(game, row, column)) {
        game.winner = *seat;
        return std::nullopt;
    }
    bool full = true;
    // Discs fill from the bottom, so the board is full exactly when the top row is.
    for (std::uint8_t cell : game.board[0]) full = full && cell != 0;
    if (full)
        game.draw = true;
    else
        game.turn = 1 - *seat;
    return std::nullopt;
}

GameRefusal rematch(quorin::Game& game, std::uint64_t user) {
    auto seat = seat_of(game, user);
    if (!seat) return "Сначала займи место.";
    if (!game.winner && !game.draw) return "Игра ещё идёт.";
    game.again[*seat] = true;
    // The second wish starts the round, and new_round clears both wishes again.
    if (game.again[0] && game.again[1]) new_round(game);
    return std::nullopt;
}

bool wins_at(const quorin::Game& game, std::size_t row, std::size_t column) {
    const std::uint8_t disc = game.board[row][column];
    if (disc == 0) return false;
    // Horizontal, vertical and both diagonals, each walked both ways from the disc, which counts
    // once. With equal discs in columns 2 to 5 of a row and the new one in column 3, the forward
    // walk adds 2 and the backward walk adds 1, so count is 4.
    const int directions[4][2] = {{0, 1}, {1, 0}, {1, 1}, {1, -1}};
    for (const auto& d : directions) {
        int count = 1;
        for (int sign : {1, -1}) {
            int r = static_cast<int>(row) + sign * d[0], c = static_cast<int>(column) + sign * d[1];
            while (r >= 0 && r < static_cast<int>(quorin::kBoardRows) && c >= 0 &&
                   c < static_cast<int>(quorin::kBoardColumns) && game.board[r][c] == disc) {
                ++count;
                r += sign * d[0];
                c += sign * d[1];
            }
        }
        if (count >= 4) return true;
    }
    return false;
}

bool valid_game(const quorin::Game& game) {
    // Only ranges are checked; a board that could not arise from play still passes.
    if (game.turn > 1 || (game.winner && *game.winner > 1)) return false;
    for (const auto& row : game.board)
        for (std::uint8_t cell : row)
            if (cell > 2) return false;
    return true;
}

}  // namespace devserver
