#include "design/theme.h"

#include "design/atlas_cache.h"

#include <imgui_internal.h>

#include <algorithm>

#include <quorin/text.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace quorin {

ImU32 to_im_u32(Rgba colour) { return IM_COL32(colour.r, colour.g, colour.b, colour.a); }

ImVec4 to_im_vec4(Rgba colour) {
    return ImVec4(static_cast<float>(colour.r) / 255.0f, static_cast<float>(colour.g) / 255.0f,
                  static_cast<float>(colour.b) / 255.0f, static_cast<float>(colour.a) / 255.0f);
}

const std::array<float, 24>& baked_font_sizes() {
    // Text sizes of the screens, the avatar letters (size x 0.52) among them.
    static const std::array<float, 24> sizes = {10.0f, 10.4f, 11.5f, 12.0f, 13.0f, 14.0f,
                                                15.0f, 16.0f, 17.0f, 18.0f, 18.72f, 19.0f,
                                                20.0f, 21.0f, 22.0f, 23.0f, 24.0f, 26.0f,
                                                27.0f, 28.0f, 30.0f, 32.0f, 36.0f, 42.64f};
    return sizes;
}

const ImWchar* font_glyph_ranges() {
    static const ImWchar ranges[] = {
        0x0020, 0x00FF,  // Latin-1 (·, ×, «, »)
        0x0400, 0x052F,  // Cyrillic
        0x2000, 0x206F,  // general punctuation (—, …)
        0x2116, 0x2116,  // №
        0x2190, 0x2193,  // arrows
        0x2212, 0x2212,  // minus
        0x25C6, 0x25C6,  // ◆
        0x25C9, 0x25C9,  // ◉
        0x25CF, 0x25CF,  // ●
        0x263A, 0x263A,  // ☺
        0x2764, 0x2764,  // ❤
        0xFFFD, 0xFFFD,  // replacement character
        0,
    };
    return ranges;
}

namespace {

std::vector<ImFont*>& fonts() {
    static std::vector<ImFont*> list;
    return list;
}

// A font file mapped read-only for the life of the process (the atlas reads
// it at every build): clean pages the kernel may drop, not a heap copy.
struct FontFile {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

std::optional<FontFile> map_font_file(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info{};
    void* data = MAP_FAILED;
    // A font is a few hundred kilobytes; refuse anything absurd.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 && info.st_size < (32 << 20))
        data = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (data == MAP_FAILED) return std::nullopt;
    return FontFile{static_cast<const unsigned char*>(data), static_cast<std::size_t>(info.st_size)};
}

const char* font_path(FontFace face) {
    switch (face) {
        case FontFace::bold: return "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
        case FontFace::oblique: return "/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf";
        case FontFace::regular: break;
    }
    return "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
}

const std::optional<FontFile>& font_file(FontFace face = FontFace::regular) {
    static const std::array<std::optional<FontFile>, 3> files = {
        map_font_file(font_path(FontFace::regular)), map_font_file(font_path(FontFace::bold)),
        map_font_file(font_path(FontFace::oblique))};
    return files[static_cast<std::size_t>(face)];
}

bool& emoji_loaded() {
    static bool loaded = false;
    return loaded;
}

// One emoji in straight (not premultiplied) RGBA, square, `side` pixels.
struct EmojiPixels {
    int side = 0;
    std::vector<std::uint32_t> rgba;  // the atlas's IM_COL32 layout
};

// One emoji as the font renders it: BGRA (premultiplied) or grey, rows packed.
struct EmojiBitmap {
    int width = 0, height = 0;
    bool colour = false;
    std::vector<unsigned char> pixels;
};

// The six emoji bitmaps rendered at `fallback_px` pixels for a scalable face;
// a face with fixed bitmap sizes ignores it. `fixed` tells which it was. Empty
// when no emoji font is found.
std::vector<EmojiBitmap> render_emoji(int fallback_px, bool& fixed) {
    std::vector<EmojiBitmap> out;
    fixed = false;
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return out;
    FT_Face face = nullptr;
    const char* paths[] = {"/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf",
                           "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf"};
    for (const char* path : paths)
        if (FT_New_Face(library, path, 0, &face) == 0) break;
    if (!face) {
        FT_Done_FreeType(library);
        return out;
    }
    fixed = face->num_fixed_sizes > 0;
    if (fixed)
        FT_Select_Size(face, 0);
    else
        FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(fallback_px));
    for (char32_t code : kReactionEmoji) {
        EmojiBitmap emoji;
        if (FT_Load_Char(face, code, FT_LOAD_COLOR | FT_LOAD_RENDER) == 0) {
            const FT_Bitmap& bitmap = face->glyph->bitmap;
            const bool colour = bitmap.pixel_mode == FT_PIXEL_MODE_BGRA;
            const bool grey = bitmap.pixel_mode == FT_PIXEL_MODE_GRAY;
            if ((colour || grey) && bitmap.width > 0 && bitmap.rows > 0) {
                emoji.width = static_cast<int>(bitmap.width);
                emoji.height = static_cast<int>(bitmap.rows);
                emoji.colour = colour;
                const std::size_t row = static_cast<std::size_t>(emoji.width) * (colour ? 4 : 1);
                emoji.pixels.resize(row * static_cast<std::size_t>(emoji.height));
                for (int y = 0; y < emoji.height; ++y)
                    std::copy_n(bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch, row,
                                emoji.pixels.begin() + static_cast<std::ptrdiff_t>(row) * y);
            }
        }
        out.push_back(std::move(emoji));
    }
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    return out;
}

// The colour emoji font keeps bitmaps at one large size (109 ppem), so they
// are rendered once per process and each glyph side is scaled from them; a
// scalable fallback face is rendered at four times the side.
std::vector<EmojiPixels> rasterise_emoji(int side) {
    static std::optional<std::vector<EmojiBitmap>> fixed_bitmaps;
    std::vector<EmojiBitmap> scalable;
    const std::vector<EmojiBitmap>* bitmaps = nullptr;
    if (fixed_bitmaps) {
        bitmaps = &*fixed_bitmaps;
    } else {
        bool fixed = false;
        scalable = render_emoji(side * 4, fixed);
        if (fixed) {
            fixed_bitmaps = std::move(scalable);
            bitmaps = &*fixed_bitmaps;
        } else {
            bitmaps = &scalable;
        }
    }
    std::vector<EmojiPixels> out;
    if (bitmaps->empty()) return out;
    for (const EmojiBitmap& bitmap : *bitmaps) {
        EmojiPixels pixels{side, std::vector<std::uint32_t>(static_cast<std::size_t>(side * side), 0)};
        const int width = bitmap.width, height = bitmap.height;
        const int extent = std::max(width, height);
        const int step = bitmap.colour ? 4 : 1;
        if (extent > 0) {
            // Centred in a square of the larger edge, then averaged down.
            const int left = (extent - width) / 2, top = (extent - height) / 2;
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x) {
                    const int x0 = x * extent / side, x1 = std::max(x0 + 1, (x + 1) * extent / side);
                    const int y0 = y * extent / side, y1 = std::max(y0 + 1, (y + 1) * extent / side);
                    double b = 0, g = 0, r = 0, a = 0;
                    int n = 0;
                    for (int sy = y0; sy < y1; ++sy)
                        for (int sx = x0; sx < x1; ++sx, ++n) {
                            const int bx = sx - left, by = sy - top;
                            if (bx < 0 || by < 0 || bx >= width || by >= height) continue;
                            const unsigned char* p =
                                bitmap.pixels.data() + (static_cast<std::size_t>(by) * width + bx) * step;
                            if (bitmap.colour)
                                b += p[0], g += p[1], r += p[2], a += p[3];
                            else
                                r += p[0], g += p[0], b += p[0], a += p[0];
                        }
                    if (n == 0 || a <= 0) continue;
                    // Premultiplied sums: dividing by alpha gives the straight colour.
                    auto channel = [&](double v) {
                        return static_cast<unsigned>(std::clamp(v * 255.0 / a, 0.0, 255.0));
                    };
                    const auto alpha = static_cast<unsigned>(std::clamp(a / n, 0.0, 255.0));
                    pixels.rgba[static_cast<std::size_t>(y * side + x)] =
                        IM_COL32(channel(r), channel(g), channel(b), alpha);
                }
        }
        out.push_back(std::move(pixels));
    }
    return out;
}

// Pixels per point the atlas is baked for: a font of size n points is
// rasterised at n times this many pixels.
float& atlas_scale() {
    static float scale = 1.0f;
    return scale;
}

// The size each font of fonts() was added at: a font's own size is set only
// by the build.
std::vector<float>& font_sizes() {
    static std::vector<float> sizes;
    return sizes;
}

EmojiSheet& pending_emoji_sheet() {
    static EmojiSheet sheet;
    return sheet;
}

ImTextureID& emoji_texture() {
    static ImTextureID texture = nullptr;
    return texture;
}

// Emoji glyphs point into the sheet with u moved up by this much: no text
// glyph reaches it, so their quads are told apart after the frame.
constexpr float kEmojiUvShift = 2.0f;

// Draws the six emoji at every regular font's side into a new sheet and gives
// each font their glyphs, which take no room in the atlas. False when no
// emoji font was found (the fonts then carry no emoji glyphs).
bool add_emoji_glyphs() {
    struct Row {
        int side = 0, y = 0;
        std::vector<EmojiPixels> emoji;
    };
    std::map<int, Row> rows;
    for (float size : font_sizes()) rows[static_cast<int>(std::lround(size * atlas_scale()))];
    EmojiSheet sheet;
    // A texel of space around every square: sampling never bleeds into a neighbour.
    sheet.height = 1;
    for (auto& [side, row] : rows) {
        row.side = side;
        row.emoji = rasterise_emoji(side);
        if (row.emoji.size() != kReactionEmoji.size()) return false;
        row.y = sheet.height;
        sheet.height += side + 1;
        sheet.width = std::max(sheet.width, 1 + static_cast<int>(kReactionEmoji.size()) * (side + 1));
    }
    if (rows.empty()) return false;
    sheet.rgba.assign(static_cast<std::size_t>(sheet.width) * static_cast<std::size_t>(sheet.height), 0);
    for (const auto& [side, row] : rows)
        for (std::size_t i = 0; i < row.emoji.size(); ++i) {
            const int left = 1 + static_cast<int>(i) * (side + 1);
            for (int y = 0; y < side; ++y)
                std::copy_n(row.emoji[i].rgba.begin() + static_cast<std::ptrdiff_t>(y) * side, side,
                            sheet.rgba.begin() + static_cast<std::ptrdiff_t>(row.y + y) * sheet.width + left);
        }
    const float scale = atlas_scale();
    const float width = static_cast<float>(sheet.width), height = static_cast<float>(sheet.height);
    for (std::size_t f = 0; f < fonts().size() && f < font_sizes().size(); ++f) {
        const Row& row = rows[static_cast<int>(std::lround(font_sizes()[f] * scale))];
        const float side = static_cast<float>(row.side);
        for (std::size_t i = 0; i < kReactionEmoji.size(); ++i) {
            const float left = static_cast<float>(1 + static_cast<int>(i) * (row.side + 1));
            // Half a pixel in from the pen, one pixel of space after, as the
            // glyphs of the text beside them.
            fonts()[f]->AddGlyph(nullptr, static_cast<ImWchar>(kEmojiGlyphBase + i), 0.5f / scale, 0.0f,
                                 (0.5f + side) / scale, side / scale, kEmojiUvShift + left / width,
                                 static_cast<float>(row.y) / height, kEmojiUvShift + (left + side) / width,
                                 static_cast<float>(row.y + row.side) / height, (side + 1.0f) / scale);
        }
        fonts()[f]->BuildLookupTable();
    }
    pending_emoji_sheet() = std::move(sheet);
    return true;
}

}  // namespace

std::string emoji_glyph_text(std::size_t index) {
    std::string out;
    append_utf8(out, kEmojiGlyphBase + static_cast<char32_t>(index));
    return out;
}

namespace {

bool& fonts_wanted() {
    static bool wanted = false;
    return wanted;
}

// The atlas was built for the sign-in screen, without the emoji.
bool& emoji_deferred() {
    static bool deferred = false;
    return deferred;
}

}  // namespace

bool emoji_glyphs_loaded() {
    if (emoji_deferred()) fonts_wanted() = true;
    return emoji_loaded();
}

EmojiSheet take_emoji_sheet() { return std::exchange(pending_emoji_sheet(), EmojiSheet{}); }

void use_emoji_texture(ImTextureID texture) { emoji_texture() = texture; }

void route_emoji_quads(ImDrawList& list, ImTextureID atlas, ImTextureID emoji) {
    if (!emoji || !atlas) return;
    auto vertex = [&](const ImDrawCmd& cmd, unsigned index) -> ImDrawVert& {
        return list.VtxBuffer[static_cast<int>(cmd.VtxOffset + list.IdxBuffer[static_cast<int>(index)])];
    };
    ImVector<ImDrawCmd> routed;
    bool changed = false;
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
        if (cmd.UserCallback || cmd.TextureId != atlas) {
            routed.push_back(cmd);
            continue;
        }
        // Runs of triangles of one kind; every vertex of an emoji quad is
        // shifted, the toolkit's fine clipping keeps its u inside the glyph's.
        const unsigned end = cmd.IdxOffset + cmd.ElemCount;
        ImDrawCmd run = cmd;
        run.ElemCount = 0;
        bool run_emoji = false;
        for (unsigned t = cmd.IdxOffset; t + 3 <= end; t += 3) {
            const bool is_emoji = vertex(cmd, t).uv.x >= kEmojiUvShift * 0.75f &&
                                  vertex(cmd, t + 1).uv.x >= kEmojiUvShift * 0.75f;
            if (run.ElemCount > 0 && is_emoji != run_emoji) {
                routed.push_back(run);
                run.IdxOffset = t;
                run.ElemCount = 0;
                changed = true;
            }
            run_emoji = is_emoji;
            run.TextureId = is_emoji ? emoji : atlas;
            run.ElemCount += 3;
        }
        if (run.ElemCount > 0) routed.push_back(run);
        if (run_emoji) changed = true;
    }
    if (!changed) return;
    for (const ImDrawCmd& cmd : routed) {
        if (cmd.TextureId != emoji || cmd.UserCallback) continue;
        for (unsigned i = cmd.IdxOffset; i < cmd.IdxOffset + cmd.ElemCount; ++i)
            if (ImDrawVert& v = vertex(cmd, i); v.uv.x >= kEmojiUvShift * 0.75f) v.uv.x -= kEmojiUvShift;
    }
    list.CmdBuffer.swap(routed);
}

std::span<const float> start_font_sizes() {
    // The form, the card, the pill and the banner, and the letters of their
    // avatars (36 and 82 points).
    static const std::array<float, 13> sizes = {11.5f, 13.0f, 14.0f, 15.0f, 16.0f, 17.0f, 18.0f,
                                                18.72f, 21.0f, 26.0f, 27.0f, 28.0f, 42.64f};
    return sizes;
}

namespace {

std::optional<std::filesystem::path>& font_cache_folder() {
    static std::optional<std::filesystem::path> folder;
    return folder;
}

// The build measures glyphs in baked pixels; the screens lay out in points.
// Dividing every metric by the scale makes each font a font of its size in
// points whose glyphs carry scale times as many texels.
void densify_fonts(ImFontAtlas* atlas) {
    const float scale = atlas_scale();
    if (scale == 1.0f) return;
    for (ImFont* font : atlas->Fonts) {
        font->FontSize /= scale;
        font->Ascent /= scale;
        font->Descent /= scale;
        for (ImFontGlyph& glyph : font->Glyphs) {
            glyph.X0 /= scale;
            glyph.Y0 /= scale;
            glyph.X1 /= scale;
            glyph.Y1 /= scale;
            glyph.AdvanceX /= scale;
        }
        font->BuildLookupTable();
    }
}

// One file per list of sizes (the start set, the full set, the start set
// grown to the full one); what they were built from is checked inside.
bool build_atlas(ImFontAtlas* atlas) {
    std::optional<std::filesystem::path> file;
    if (font_cache_folder()) {
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (float size : font_sizes()) h = (h ^ static_cast<std::uint64_t>(std::lround(size * 100.0f))) * 0x100000001b3ull;
        h = (h ^ static_cast<std::uint64_t>(std::lround(atlas_scale() * 100.0f))) * 0x100000001b3ull;
        char name[40];
        std::snprintf(name, sizeof name, "font-atlas-%016llx.bin", static_cast<unsigned long long>(h));
        file = *font_cache_folder() / name;
    }
    if (!build_atlas_cached(atlas, file)) return false;
    densify_fonts(atlas);
    return true;
}

bool same_size(float a, float b) { return std::fabs(a - b) < 0.005f; }

// One face at one size, reading the mapped file (the atlas neither copies
// nor frees it).
ImFont* add_font(ImGuiIO& io, FontFace face, float size, const ImWchar* ranges) {
    const std::optional<FontFile>& file = font_file(face);
    if (!file) return nullptr;
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;
    config.OversampleH = 1;
    config.OversampleV = 1;
    std::snprintf(config.Name, sizeof config.Name, "DejaVu Sans %d %.2f", static_cast<int>(face), size);
    auto* data = const_cast<unsigned char*>(file->data);
    ImFont* font = io.Fonts->AddFontFromMemoryTTF(data, static_cast<int>(file->size), size * atlas_scale(), &config,
                                                  ranges);
    if (!font) return nullptr;
    // The atlas copies the font file for every size it is given (24 copies
    // of 750 KB); each size reads the one mapped file instead.
    ImFontConfig& added = io.Fonts->ConfigData.back();
    if (added.FontDataOwnedByAtlas && added.FontData != data) {
        IM_FREE(added.FontData);
        added.FontData = data;
        added.FontDataOwnedByAtlas = false;
    }
    return font;
}

// Adds the sizes the atlas does not carry yet; the body size becomes the default.
bool add_fonts(ImGuiIO& io, std::span<const float> sizes) {
    for (float size : sizes) {
        bool have = std::any_of(fonts().begin(), fonts().end(),
                                [&](const ImFont* f) { return same_size(f->FontSize, size); });
        if (have) continue;
        ImFont* font = add_font(io, FontFace::regular, size, font_glyph_ranges());
        if (!font) return false;
        fonts().push_back(font);
        font_sizes().push_back(size);
        if (same_size(size, kBodyTextSize)) io.FontDefault = font;
    }
    return true;
}

struct FaceFont {
    FontFace face;
    float size;
    const ImWchar* ranges;
    ImFont* font = nullptr;
    bool tried = false;  // a missing file is not asked for again
};

// "Сообщение удалено" is the only oblique text.
const ImWchar* oblique_glyph_ranges() {
    static const ImWchar ranges[] = {0x0020, 0x007E, 0x0401, 0x0401, 0x0410, 0x044F, 0x0451, 0x0451, 0};
    return ranges;
}

// The deleted-message mark and the search results' author line.
std::vector<FaceFont>& face_fonts() {
    static std::vector<FaceFont> list = {
        {FontFace::oblique, kBodyTextSize, oblique_glyph_ranges()},
        {FontFace::bold, kBodyTextSize, font_glyph_ranges()},
    };
    return list;
}

bool face_fonts_missing() {
    return std::any_of(face_fonts().begin(), face_fonts().end(), [](const FaceFont& f) { return !f.tried; });
}

// A face whose file is missing stays unbaked: its text falls back to regular.
void add_face_fonts(ImGuiIO& io) {
    for (FaceFont& f : face_fonts())
        if (!f.tried) {
            f.font = add_font(io, f.face, f.size, f.ranges);
            f.tried = true;
        }
}

void forget_face_fonts() {
    for (FaceFont& f : face_fonts()) {
        f.font = nullptr;
        f.tried = false;
    }
}

}  // namespace

bool load_fonts(ImGuiContext* context, FontSet set) {
    ImGui::SetCurrentContext(context);
    ImGuiIO& io = ImGui::GetIO();
    fonts().clear();
    font_sizes().clear();
    forget_face_fonts();
    pending_emoji_sheet() = EmojiSheet{};
    fonts_wanted() = false;
    emoji_loaded() = false;
    emoji_deferred() = false;
    io.Fonts->Clear();
    // The window's pixels per point, set before its first frame.
    const float scale = io.DisplayFramebufferScale.x;
    atlas_scale() = std::isfinite(scale) && scale > 0.0f ? scale : 1.0f;
    // A texture of just the rows used: every pixel is expanded, copied and
    // uploaded before the first frame.
    io.Fonts->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    io.FontDefault = nullptr;
    const std::span<const float> sizes =
        set == FontSet::all ? std::span<const float>(baked_font_sizes()) : start_font_sizes();
    if (!add_fonts(io, sizes)) {
        fonts().clear();
        font_sizes().clear();
        io.Fonts->Clear();
        return false;
    }
    // The sign-in screen shows no reactions: the emoji wait for the full set.
    if (set == FontSet::start) {
        emoji_deferred() = true;
        return build_atlas(io.Fonts);
    }
    add_face_fonts(io);
    if (!build_atlas(io.Fonts)) return false;
    emoji_loaded() = add_emoji_glyphs();
    return true;
}

void use_font_cache(std::optional<std::filesystem::path> folder) { font_cache_folder() = std::move(folder); }

ImFont* font_for_size(float size) {
    ImFont* best = nullptr;
    for (ImFont* font : fonts())
        if (!best || std::fabs(font->FontSize - size) < std::fabs(best->FontSize - size)) best = font;
    if (best && !same_size(best->FontSize, size)) fonts_wanted() = true;
    return best;
}

ImFont* font_for_face(float size, FontFace face) {
    if (face != FontFace::regular) {
        for (const FaceFont& f : face_fonts())
            if (f.face == face && same_size(f.size, size)) {
                if (f.font) return f.font;
                // Not in the start set: baked with the rest.
                if (!f.tried && !fonts().empty()) fonts_wanted() = true;
            }
    }
    return font_for_size(size);
}

bool bake_wanted_fonts(ImGuiContext* context) {
    if (!fonts_wanted()) return false;
    fonts_wanted() = false;
    ImGui::SetCurrentContext(context);
    ImGuiIO& io = ImGui::GetIO();
    if (fonts().size() >= baked_font_sizes().size() && !emoji_deferred() && !face_fonts_missing()) return false;
    // Fonts already baked keep their objects: the atlas only gains glyphs.
    if (!add_fonts(io, baked_font_sizes())) return false;
    add_face_fonts(io);
    emoji_deferred() = false;
    if (!build_atlas(io.Fonts)) return false;
    emoji_loaded() = add_emoji_glyphs();
    return true;
}

namespace {

void pressed_border_hook(ImGuiContext* context, ImGuiContextHook*) { paint_pressed_border(context); }

void emoji_route_hook(ImGuiContext* context, ImGuiContextHook*) {
    const ImTextureID emoji = emoji_texture();
    if (!emoji) return;
    for (ImGuiViewportP* viewport : context->Viewports) {
        ImDrawData& data = viewport->DrawDataP;
        if (!data.Valid) continue;
        for (int i = 0; i < data.CmdListsCount; ++i)
            route_emoji_quads(*data.CmdLists[i], context->IO.Fonts->TexID, emoji);
    }
}

}  // namespace

void paint_pressed_border(ImGuiContext* context) {
    ImGuiContext& g = *context;
    // Only a widget pressed with the mouse and still held, that was laid out
    // in this frame; a click takes the keyboard focus, so the focus
    // rectangle is the widget's own.
    if (g.ActiveId == 0 || g.ActiveIdIsAlive != g.ActiveId || g.ActiveIdSource != ImGuiInputSource_Mouse ||
        !g.IO.MouseDown[0] || g.NavId != g.ActiveId || !g.NavWindow)
        return;
    ImGuiWindow* window = g.NavWindow;
    const ImRect rel = window->NavRectRel[g.NavLayer];
    const ImVec2 origin = window->DC.CursorStartPos;
    // Border strokes reach a pixel and a half beyond the frame's edge.
    const ImRect frame(rel.Min.x + origin.x - 2.0f, rel.Min.y + origin.y - 2.0f, rel.Max.x + origin.x + 2.0f,
                       rel.Max.y + origin.y + 2.0f);
    const ImU32 border = ImGui::ColorConvertFloat4ToU32(g.Style.Colors[ImGuiCol_Border]) & ~IM_COL32_A_MASK;
    const ImU32 accent = to_im_u32(colours::kAccent) & ~IM_COL32_A_MASK;
    // The border's own vertices keep their alpha (anti-aliased fringes,
    // disabled widgets); nothing else in the frame has the border colour.
    for (ImDrawVert& vertex : window->DrawList->VtxBuffer)
        if ((vertex.col & ~IM_COL32_A_MASK) == border && frame.Contains(vertex.pos))
            vertex.col = accent | (vertex.col & IM_COL32_A_MASK);
}

void apply_theme(ImGuiContext* context, FontSet set) {
    ImGui::SetCurrentContext(context);
    ImGuiStyle style = ImGui::GetStyle();  // keeps sizes the theme does not name
    ImGui::StyleColorsDark(&style);
    ImVec4* c = style.Colors;
    c[ImGuiCol_WindowBg] = to_im_vec4(colours::kWindow);
    c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_PopupBg] = to_im_vec4(colours::kWindow);
    c[ImGuiCol_Text] = to_im_vec4(colours::kMainText);
    c[ImGuiCol_TableRowBgAlt] = to_im_vec4(colours::kWindow);
    c[ImGuiCol_FrameBg] = to_im_vec4(colours::kField);
    c[ImGuiCol_ScrollbarBg] = to_im_vec4(colours::kField);
    c[ImGuiCol_TextSelectedBg] = to_im_vec4(colours::kSelection);
    c[ImGuiCol_Header] = to_im_vec4(colours::kSelection);
    c[ImGuiCol_Button] = to_im_vec4(colours::kField);
    c[ImGuiCol_Border] = to_im_vec4(colours::kInactiveBorder);
    c[ImGuiCol_Separator] = to_im_vec4(colours::kNonInteractiveBorder);
    c[ImGuiCol_FrameBgHovered] = to_im_vec4(colours::kHovered);
    c[ImGuiCol_ButtonHovered] = to_im_vec4(colours::kHovered);
    c[ImGuiCol_HeaderHovered] = to_im_vec4(colours::kHovered);
    c[ImGuiCol_FrameBgActive] = to_im_vec4(colours::kPressed);
    c[ImGuiCol_ButtonActive] = to_im_vec4(colours::kPressed);
    c[ImGuiCol_HeaderActive] = to_im_vec4(colours::kPressed);
    c[ImGuiCol_NavHighlight] = to_im_vec4(colours::kAccent);
    // Marks (a ticked checkbox) are the accent, and nothing keeps the
    // toolkit's own blue.
    c[ImGuiCol_CheckMark] = to_im_vec4(colours::kAccent);
    c[ImGuiCol_SliderGrab] = to_im_vec4(colours::kAccent);
    c[ImGuiCol_SliderGrabActive] = to_im_vec4(colours::kAccent);
    c[ImGuiCol_ResizeGrip] = to_im_vec4(colours::kInactiveBorder);
    c[ImGuiCol_ResizeGripHovered] = to_im_vec4(colours::kHovered);
    c[ImGuiCol_ResizeGripActive] = to_im_vec4(colours::kAccent);
    // Floating windows carry the caption's colour whether focused or not.
    for (ImGuiCol col : {ImGuiCol_TitleBg, ImGuiCol_TitleBgActive, ImGuiCol_TitleBgCollapsed})
        c[col] = to_im_vec4(colours::kCaptionFill);
    // The backdrop of a modal; the toolkit paints it after every window has
    // ended, so it cannot be pushed around the modal itself.
    c[ImGuiCol_ModalWindowDimBg] = to_im_vec4(rgb(0x000000).with_alpha(100));
    style.FrameBorderSize = 1.0f;
    style.ItemSpacing = ImVec2(9, 8);
    style.FramePadding = ImVec2(12, 7);
    style.WindowBorderSize = 1.0f;
    ImGui::GetStyle() = style;
    ImGuiContext& g = *context;
    const bool hooked = std::any_of(g.Hooks.begin(), g.Hooks.end(), [](const ImGuiContextHook& hook) {
        return hook.Callback == pressed_border_hook;
    });
    if (!hooked) {
        ImGuiContextHook hook;
        hook.Type = ImGuiContextHookType_EndFramePre;
        hook.Callback = pressed_border_hook;
        ImGui::AddContextHook(context, &hook);
        ImGuiContextHook route;
        route.Type = ImGuiContextHookType_RenderPost;
        route.Callback = emoji_route_hook;
        ImGui::AddContextHook(context, &route);
    }
    if (fonts().empty() || ImGui::GetIO().Fonts->Fonts.empty() ||
        ImGui::GetIO().Fonts->Fonts[0] != fonts().front())
        load_fonts(context, set);
}

std::array<float, 4> clear_color() {
    return {8.0f / 255.0f, 8.0f / 255.0f, 8.0f / 255.0f, 180.0f / 255.0f};
}

LabelResponse colored_label(std::string_view text, float size, Rgba colour, FontFace face) {
    ImFont* font = font_for_face(size, face);
    float saved_scale = 1.0f;
    if (font) {
        saved_scale = font->Scale;
        font->Scale = size / font->FontSize;
        ImGui::PushFont(font);
    }
    ImGui::PushStyleColor(ImGuiCol_Text, to_im_u32(colour));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
    if (font) {
        ImGui::PopFont();
        font->Scale = saved_scale;
    }
    return {ImGui::IsItemHovered(), ImGui::IsItemClicked()};
}

LabelResponse title_label(std::string_view text, float size) {
    return colored_label(text, size, colours::kMainText);
}

ButtonTextScope::ButtonTextScope() : font_(font_for_size(kButtonTextSize)) {
    if (!font_) return;
    saved_scale_ = font_->Scale;
    font_->Scale = kButtonTextSize / font_->FontSize;  // the nearest size while 15 is not baked
    ImGui::PushFont(font_);
}

ButtonTextScope::~ButtonTextScope() {
    if (!font_) return;
    ImGui::PopFont();
    font_->Scale = saved_scale_;
}

void add_space(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points); }

void spaced_separator(float spacing) {
    add_space(spacing / 2);
    ImGui::Separator();
    add_space(spacing / 2);
}

std::string avatar_letter(std::string_view name) {
    if (name.empty()) return "?";
    std::size_t pos = 0;
    char32_t first = next_scalar(name, pos);
    UChar source[2];
    int32_t length = 0;
    UBool error = false;
    U16_APPEND(source, length, 2, static_cast<UChar32>(first), error);
    UChar upper[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t upper_length = u_strToUpper(upper, 8, source, length, "", &status);
    if (U_FAILURE(status) || error) return std::string(name.substr(0, pos));
    std::string out;
    for (int32_t i = 0; i < upper_length;) {
        UChar32 c;
        U16_NEXT(upper, i, upper_length, c);
        append_utf8(out, static_cast<char32_t>(c));
    }
    return out;
}

AvatarColours avatar_colours(std::uint64_t user_id) {
    static const AvatarColours palette[3] = {
        {rgb(0x312d45), rgb(0xbaa8ff)}, {rgb(0x293e3a), rgb(0x9be0c5)}, {rgb(0x44352b), rgb(0xffc079)}};
    return palette[user_id % 3];
}

void paint_avatar(ImDrawList* painter, ImVec2 centre, std::uint64_t user_id, std::string_view name,
                  float size) {
    AvatarColours palette = avatar_colours(user_id);
    painter->AddCircleFilled(centre, size / 2.0f, to_im_u32(palette.disc), 48);
    std::string letter = avatar_letter(name);
    float text_size = size * 0.52f;
    ImFont* font = font_for_size(text_size);
    if (!font) font = ImGui::GetFont();
    ImVec2 extent = font->CalcTextSizeA(text_size, 1e9f, 0.0f, letter.data(), letter.data() + letter.size());
    ImVec2 at(centre.x - extent.x / 2.0f, centre.y - extent.y / 2.0f);
    painter->AddText(font, text_size, at, to_im_u32(palette.letter), letter.data(), letter.data() + letter.size());
}

}  // namespace quorin
