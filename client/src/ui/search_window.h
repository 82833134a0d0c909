// The channel search window: the "Поиск" button of the room header, the
// floating window with its query row, status line and result rows, and the
// plain state changes behind them. Only the answer to the latest search is
// taken (the event step checks the request number).
#pragma once

#include "design/floating_window.h"
#include "platform/window.h"
#include "search/search_state.h"
#include "ui/actions.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorin {

// A search without an answer this long has failed.
inline constexpr std::chrono::seconds kSearchTimeout{15};
// The query, trimmed, has this many characters at least and at most.
inline constexpr std::size_t kSearchQueryMin = 3;
inline constexpr std::size_t kSearchQueryMax = 96;
// A result list of this length is the server's last page of matches.
inline constexpr std::size_t kSearchFullPage = 50;
inline constexpr float kSearchWindowWidth = 430.0f;  // at first; the user may resize it
inline constexpr float kSearchWindowMinWidth = 240.0f;  // the query row still fits
inline constexpr float kSearchResultsHeight = 330.0f;

inline constexpr std::string_view kSearchHintText = "Введи минимум 3 символа. Регистр букв не важен.";
inline constexpr std::string_view kSearchingText = "Ищем сообщения…";
inline constexpr std::string_view kSearchNoMatchesText = "Совпадений нет.";
inline constexpr std::string_view kSearchHistoryChangedText =
    "История изменилась. Нажми «Найти», чтобы обновить результаты.";
inline constexpr std::string_view kSearchFailedText = "Не удалось получить результаты. Повтори поиск.";

// ---- State changes --------------------------------------------------------

// The "Поиск" click: a window open for another channel (or closed) starts
// over with an empty query; then the window is open for `channel`.
void open_search(SearchState& search, std::uint64_t channel);

// Trimmed length 3 to 96 characters, and no control character anywhere.
bool search_query_valid(std::string_view query);

// Sends nothing itself: counts the request up, enters Searching and returns
// the command to send with the query trimmed.
commands::Search start_search(SearchState& search, std::uint64_t channel, std::string_view query,
                              Clock::time_point now);

// Searching for 15 whole seconds or more becomes SearchFailed. True while
// still searching (the caller asks for a repaint to notice the time-out).
bool expire_search(SearchState& search, Clock::time_point now);

// The frame's step for the time-out, before the chat is drawn: a search
// still running asks for the frame that notices its end.
void search_timeout_step(SearchState& search, Clock::time_point now, const Repainter& repaint);

// The session refused the `search` command: a running search fails at once.
void fail_refused_search(SearchState& search);

// The status line of a phase.
std::string search_status_text(const SearchPhase& phase);

// "%d.%m.%Y %H:%M" in the computer's local time zone; "" when the time
// cannot be represented.
std::string search_result_time(std::int64_t unix_seconds);

// ---- Drawing --------------------------------------------------------------

// What the drawing needs besides the state: the frame's instant and the
// window's repaint requests.
struct SearchFrame {
    Clock::time_point now{};
    const Repainter* repaint = nullptr;  // may be null in tests
    FloatingPlace place;                 // where the window opens and stays
};

// The "Поиск" button and, while open for this channel, the window. `query`
// is the query field's text, kept between frames (emptied while the window
// is not open for this channel). What the window's state should become
// returns as actions: OpenSearch, EditSearchQuery, StartSearch (to send),
// CloseSearch, and any OpenSearchResult clicked. The frame in which one of
// them happens is drawn as it will look once they are applied.
Actions search_button(const SearchState& search, std::string& query, std::uint64_t channel,
                      std::string_view channel_name, const SearchFrame& frame);

// The floating window alone (the button's second step).
Actions show_search_window(const SearchState& search, std::string& query, std::uint64_t channel,
                           std::string_view channel_name, const SearchFrame& frame);

// The window's contents: query row, status, results.
Actions search_window_body(const SearchState& search, std::string& query, std::uint64_t channel,
                           const SearchFrame& frame);

// The query field and "Найти": EditSearchQuery when the text changed,
// StartSearch (the query trimmed) on "Найти" or Enter with a valid query.
Actions search_query_row(std::string& query, std::uint64_t channel);

// The result rows; a click on a row asks to open that message.
Actions search_results(std::span<const ChatLine> lines);

}  // namespace quorin
