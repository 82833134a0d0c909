#include "design/paint_text.h"

#include "design/theme.h"

#include <quorin/text.h>

#include <imgui_internal.h>

#include <algorithm>

namespace quorin {

ImFont* font_at(float size) {
    ImFont* font = font_for_size(size);
    return font ? font : ImGui::GetFont();
}

ImVec2 measure_text(std::string_view text, float size, float wrap_width) {
    return font_at(size)->CalcTextSizeA(size, 1e9f, wrap_width, text.data(), text.data() + text.size());
}

void paint_text(ImDrawList* painter, ImVec2 pos, std::string_view text, float size, Rgba colour,
                float wrap_width) {
    painter->AddText(font_at(size), size, pos, to_im_u32(colour), text.data(), text.data() + text.size(), wrap_width);
}

namespace {

// Far below a pixel, far above what float sums of positions and advances
// can be off by.
constexpr float kFitSlack = 0.05f;

}  // namespace

CutText cut_text(std::string_view text, float size, float room) {
    if (measure_text(text, size).x <= room + kFitSlack) return {text, false};
    const char* begin = text.data();
    const char* end = begin + text.size();
    // The toolkit stops before the character that would reach the width.
    const float avail = std::max(room - measure_text(kEllipsis, size).x + kFitSlack, 0.0f);
    const char* kept_end = begin;
    font_at(size)->CalcTextSizeA(size, avail, 0.0f, begin, end, &kept_end);
    // A trailing space before the ellipsis only pushes it away.
    while (kept_end > begin && (kept_end[-1] == ' ' || kept_end[-1] == '\t')) --kept_end;
    if (kept_end == begin) kept_end = begin + prefix_bytes(text, 1);
    return {std::string_view(begin, static_cast<std::size_t>(kept_end - begin)), true};
}

void paint_text_cut(ImDrawList* painter, ImVec2 pos, std::string_view text, float size, Rgba colour,
                    float max_x) {
    const CutText shown = cut_text(text, size, max_x - pos.x);
    // The whole text goes into the toolkit's log, as its own cut labels do.
    if (ImGui::GetCurrentContext()->LogEnabled && !text.empty())
        ImGui::LogRenderedText(&pos, text.data(), text.data() + text.size());
    if (!shown.cut) return paint_text(painter, pos, text, size, colour);
    // Even the first character alone may not fit: nothing past max_x.
    ImFont* font = font_at(size);
    const ImVec4 clip(pos.x - size, pos.y - size, max_x, pos.y + 2 * size);
    const ImU32 packed = to_im_u32(colour);
    painter->AddText(font, size, pos, packed, shown.kept.data(), shown.kept.data() + shown.kept.size(), 0.0f, &clip);
    const ImVec2 after(pos.x + measure_text(shown.kept, size).x, pos.y);
    painter->AddText(font, size, after, packed, kEllipsis, nullptr, 0.0f, &clip);
}

std::string_view shown_text(std::string_view text) {
    if (text.size() <= kShownTextLimit) return text;
    std::size_t end = kShownTextLimit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace quorin
