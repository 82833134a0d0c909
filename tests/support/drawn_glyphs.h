// Which font drew a text: looks for the glyphs' atlas corners in the draw
// data of the last rendered frame.
#pragma once

#include <quorin/text.h>

#include <imgui.h>

#include <string_view>

namespace quorin::test {

// True when every visible character of `text` has a quad in the last frame's
// draw data taken from `font`'s own glyph at `size` (faces and sizes sit
// apart in the atlas, so another font's glyph never matches).
inline bool drew_with_font(ImFont* font, float size, std::string_view text) {
    const ImDrawData* data = ImGui::GetDrawData();
    if (!font || !data) return false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t c = next_scalar(text, pos);
        if (c == U' ') continue;
        const ImFontGlyph* glyph = font->GetFontBaked(size)->FindGlyphNoFallback(static_cast<ImWchar>(c));
        if (!glyph) return false;
        bool found = false;
        for (int l = 0; l < data->CmdListsCount && !found; ++l)
            for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
                if (v.uv.x == glyph->U0 && v.uv.y == glyph->V0) {
                    found = true;
                    break;
                }
        if (!found) return false;
    }
    return true;
}

}  // namespace quorin::test
