// Heights of the message list's rows as last laid out, so that a row out of
// sight only moves the cursor. One entry per row: a row whose width,
// reactions or revision changed is measured again in place of the old entry,
// and rows that left the list are forgotten.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace quorin {

// A row of the message list: the message and the vertical offset within it.
struct ScrollPoint {
    std::int64_t message_id = 0;
    float offset = 0;
    bool operator==(const ScrollPoint&) const = default;
};

class RowHeights {
public:
    // The height of a loaded line (by message id) or a pending entry (by
    // nonce), when it was measured with the same `shape`: a hash of
    // everything that changes the row's height.
    std::optional<float> line(std::int64_t id, std::uint32_t shape);
    std::optional<float> entry(const std::string& nonce, std::uint32_t shape);
    // The same without counting the row as asked for in this pass.
    std::optional<float> known_line(std::int64_t id, std::uint32_t shape) const;
    void keep_line(std::int64_t id, std::uint32_t shape, float height);
    void keep_entry(const std::string& nonce, std::uint32_t shape, float height);

    // One pass of the list: rows asked for between these two calls stay,
    // the others are dropped at the end.
    void begin_pass();
    void end_pass();

    std::size_t size() const { return lines_.size() + entries_.size(); }

    // Where the list began in its scroll area's content when it was last
    // drawn.
    void keep_list_top(float y) { list_top_ = y; }
    std::optional<float> list_top() const { return list_top_; }
    // How far below the top of the list's content its rows began, as last
    // laid out (the content above them: the older-history button). None
    // before the list was laid out with every row measured.
    std::optional<float> rows_top() const { return rows_top_; }
    void keep_rows_top(std::optional<float> top) { rows_top_ = top; }
    // The scroll the list asked the toolkit for to reach its end a frame
    // late (where its rows were not foreseen), until the next frame.
    std::optional<float> end_asked() const { return end_asked_; }
    void keep_end_asked(std::optional<float> scroll) { end_asked_ = scroll; }

private:
    struct Row {
        std::uint32_t shape = 0;
        float height = 0;
        std::uint64_t pass = 0;
    };
    template <class Map, class Key>
    std::optional<float> find(Map& rows, const Key& key, std::uint32_t shape);

    std::unordered_map<std::int64_t, Row> lines_;
    std::unordered_map<std::string, Row> entries_;
    std::uint64_t pass_ = 0;
    std::size_t seen_ = 0;  // rows asked for in this pass
    std::optional<float> list_top_;
    std::optional<float> rows_top_;
    std::optional<float> end_asked_;
};

}  // namespace quorin
