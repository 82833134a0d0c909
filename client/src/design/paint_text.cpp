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

void paint_text_cut(ImDrawList* painter, ImVec2 pos, std::string_view text, float size, Rgba colour,
                    float max_x) {
    ImFont* font = font_at(size);
    ImVec2 extent = measure_text(text, size);
    // The ellipsis is drawn with the current font at its current size.
    const float saved_scale = font->Scale;
    font->Scale = size / font->FontSize;
    ImGui::PushFont(font);
    ImGui::PushStyleColor(ImGuiCol_Text, to_im_u32(colour));
    ImGui::RenderTextEllipsis(painter, pos, ImVec2(max_x, pos.y + extent.y), max_x, max_x, text.data(),
                              text.data() + text.size(), &extent);
    ImGui::PopStyleColor();
    ImGui::PopFont();
    font->Scale = saved_scale;
}

std::string_view shown_text(std::string_view text) {
    if (text.size() <= kShownTextLimit) return text;
    std::size_t end = kShownTextLimit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string_view with_emoji_glyphs(std::string_view text, std::string& scratch) {
    // Every one of the six starts with 0xE2 or 0xF0; most texts hold neither.
    if (text.find_first_of("\xE2\xF0") == std::string_view::npos || !emoji_glyphs_loaded()) return text;
    scratch.clear();
    bool swapped = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t c = next_scalar(text, pos);
        auto emoji = std::find(kReactionEmoji.begin(), kReactionEmoji.end(), c);
        if (emoji == kReactionEmoji.end()) {
            scratch.append(text.substr(start, pos - start));
            continue;
        }
        append_utf8(scratch, kEmojiGlyphBase + static_cast<char32_t>(emoji - kReactionEmoji.begin()));
        swapped = true;
        std::size_t after = pos;
        if (after < text.size() && next_scalar(text, after) == 0xFE0F) pos = after;
    }
    return swapped ? std::string_view(scratch) : text;
}

}  // namespace quorin
