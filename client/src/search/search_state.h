// The channel search window's state, below ui/ so the core reads it; the
// window is drawn by ui/search_window.h and the event step moves its phases.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <quorin/protocol.h>

namespace quorin {

namespace search_phase {
struct Hint {
    bool operator==(const Hint&) const = default;
};
struct Searching {
    std::uint64_t request = 0;
    std::chrono::steady_clock::time_point started{};
    bool operator==(const Searching&) const = default;
};
struct Results {
    std::vector<ChatLine> lines;  // server order
    bool operator==(const Results&) const = default;
};
struct HistoryChanged {
    bool operator==(const HistoryChanged&) const = default;
};
struct SearchFailed {
    bool operator==(const SearchFailed&) const = default;
};
}  // namespace search_phase

using SearchPhase = std::variant<search_phase::Hint, search_phase::Searching, search_phase::Results,
                                 search_phase::HistoryChanged, search_phase::SearchFailed>;

// The query's text is the field's own (ui's ChatWidgets): a window that
// opens after being closed, or for another channel, starts with it empty.
struct SearchState {
    bool open = false;
    std::uint64_t channel = 0;
    SearchPhase phase = search_phase::Hint{};
    std::uint64_t request = 0;  // number of the last search sent
};

// Closes the window: open off, phase Hint; the request number stays.
inline void reset_search(SearchState& search) {
    search.open = false;
    search.phase = search_phase::Hint{};
}

}  // namespace quorin
