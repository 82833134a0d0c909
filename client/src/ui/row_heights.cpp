/*
 * Caches measured row heights, keyed by message id or by pending nonce, each with the shape hash
 * it was measured under and the pass that last touched it. begin_pass advances the pass. Each
 * lookup or keep in that pass stamps the row and counts it once in seen_, and end_pass erases
 * unstamped rows.
 */
#include "ui/row_heights.h"

#include <iterator>

namespace quorin {

// The row is stamped even when its shape differs, so it survives the pass. The caller gets none
// back, remeasures, and overwrites it with keep_line or keep_entry.
template <class Map, class Key>
std::optional<float> RowHeights::find(Map& rows, const Key& key, std::uint32_t shape) {
    auto found = rows.find(key);
    if (found == rows.end()) return std::nullopt;
    if (found->second.pass != pass_) {
        found->second.pass = pass_;
        ++seen_;
    }
    if (found->second.shape != shape) return std::nullopt;
    return found->second.height;
}

std::optional<float> RowHeights::line(std::int64_t id, std::uint32_t shape) { return find(lines_, id, shape); }

std::optional<float> RowHeights::entry(const std::string& nonce, std::uint32_t shape) {
    return find(entries_, nonce, shape);
}

std::optional<float> RowHeights::known_line(std::int64_t id, std::uint32_t shape) const {
    auto found = lines_.find(id);
    if (found == lines_.end() || found->second.shape != shape) return std::nullopt;
    return found->second.height;
}

void RowHeights::keep_line(std::int64_t id, std::uint32_t shape, float height) {
    Row& row = lines_[id];
    // Counted only on the first touch in this pass, so that seen_ can equal size() when nothing
    // left the list.
    if (row.pass != pass_) ++seen_;
    row = Row{shape, height, pass_};
}

void RowHeights::keep_entry(const std::string& nonce, std::uint32_t shape, float height) {
    Row& row = entries_[nonce];
    if (row.pass != pass_) ++seen_;
    row = Row{shape, height, pass_};
}

void RowHeights::begin_pass() {
    ++pass_;
    seen_ = 0;
}

void RowHeights::end_pass() {
    // Only when something left the list: most passes drop nothing.
    if (seen_ == size()) return;
    // Erases from both maps every row whose pass is not the current one.
    auto drop = [this](auto& rows) { std::erase_if(rows, [this](const auto& row) { return row.second.pass != pass_; }); };
    drop(lines_);
    drop(entries_);
}

}  // namespace quorin
