// Painting text at a given size: measured, cut with an
// ellipsis or wrapped. The text is always drawn as it is, never formatted.
#pragma once

#include "design/theme.h"

#include <imgui.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quorin {

// The font for `size`, or the current one before fonts are loaded.
ImFont* font_at(float size);

ImVec2 measure_text(std::string_view text, float size, float wrap_width = 0.0f);

// Paints `text` with its top-left at `pos`; wrapped at `wrap_width` when > 0.
void paint_text(ImDrawList* painter, ImVec2 pos, std::string_view text, float size, Rgba colour,
                float wrap_width = 0.0f);

// One line from `pos`, cut with an ellipsis at `max_x`; a text that fits is
// drawn whole.
void paint_text_cut(ImDrawList* painter, ImVec2 pos, std::string_view text, float size, Rgba colour,
                    float max_x);

// What paint_text_cut draws of `text` in `room` points: the text itself when
// its measured width fits (within a hair: the room is usually a difference
// of two positions, which floats round), else the longest start that fits
// with "…" after it, and always at least the first character.
struct CutText {
    std::string_view kept;  // a start of the text, at a character boundary
    bool cut = false;       // "…" follows `kept`
};
CutText cut_text(std::string_view text, float size, float room);
inline constexpr const char* kEllipsis = "…";

// A text shown to the user is cut to this many bytes (at a character
// boundary) so that a huge server text costs no more than a long one.
std::string_view shown_text(std::string_view text);
inline constexpr std::size_t kShownTextLimit = 4096;

}  // namespace quorin
