/*
 * Cuts server texts to one-line labels: fit_one_line measures each character's advance in the
 * baked font at `size`, and clip_scalars counts characters without measuring.
 */
#include "design/one_line.h"

#include "design/theme.h"

#include <quorin/text.h>

#include <imgui.h>

namespace quorin {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

char32_t shown_as(char32_t c) {
    // C0 and C1 controls, DEL and the line and paragraph separators all show as spaces.
    if (c < 0x20 || c == 0x7f || c == 0x2028 || c == 0x2029 || (c >= 0x80 && c < 0xa0)) return U' ';
    return c;
}

}  // namespace

std::string fit_one_line(std::string_view text, float size, float width) {
    ImFont* font = font_for_size(size);
    if (!font) font = ImGui::GetFont();
    ImFontBaked* baked = font->GetFontBaked(size);
    auto advance = [&](char32_t c) { return baked->GetCharAdvance(static_cast<ImWchar>(c)); };
    const float ellipsis = advance(U'\u2026');
    std::string out;
    std::size_t cut = 0;  // length of `out` that still leaves room for "…"
    float x = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t c = shown_as(next_scalar(text, pos));
        float next = x + advance(c);
        // Past kOneLineScanLimit bytes the label is cut even if every advance is zero.
        if (next > width || pos > kOneLineScanLimit) {
            out.resize(cut);
            out += kEllipsis;
            return out;
        }
        append_utf8(out, c);
        x = next;
        // With width 100 and "…" 10 wide, `cut` stops advancing once x passes 90, so an overflow
        // falls back to the last end at x ≤ 90.
        if (x + ellipsis <= width) cut = out.size();
    }
    return out;
}

std::string clip_scalars(std::string_view text, std::size_t limit) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < limit && pos < text.size(); ++n) next_scalar(text, pos);
    std::string out(text.substr(0, pos));
    if (pos < text.size()) out += kEllipsis;
    return out;
}

}  // namespace quorin
