// Single-line labels of server texts: what fits a width, cut with "…".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorin {

// Past this many bytes a label is cut whatever it measures, so a megabyte of
// zero-width characters costs no more per frame than a short name.
inline constexpr std::size_t kOneLineScanLimit = 4096;

// The part of `text` that fits `width` points at `size` points of the
// proportional family, followed by "…" when something was cut. Line breaks
// and other control characters show as spaces: the label stays one line.
std::string fit_one_line(std::string_view text, float size, float width);

// At most `limit` characters of `text`, followed by "…" when cut (tooltips of
// server texts).
std::string clip_scalars(std::string_view text, std::size_t limit);

}  // namespace quorin
