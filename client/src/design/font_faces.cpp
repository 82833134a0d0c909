#include "design/font_faces.h"

#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <unicode/uchar.h>

#if defined(__SANITIZE_ADDRESS__)
#define QUORIN_FONT_FACES_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORIN_FONT_FACES_ASAN 1
#endif
#endif
#ifdef QUORIN_FONT_FACES_ASAN
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <unistd.h>

namespace quorin {
namespace {

static_assert(sizeof(ImWchar) == 4, "the toolkit must be built with IMGUI_USE_WCHAR32");

// Reads the fontconfig setup once; false when it cannot be read (no face is
// then found through it). fontconfig 2.14 loses one object while it parses
// Debian's configuration, so the leak check skips what that one call makes.
bool fontconfig_ready() {
    static const bool ready = [] {
#ifdef QUORIN_FONT_FACES_ASAN
        __lsan_disable();
#endif
        const bool ok = FcInit() == FcTrue;
#ifdef QUORIN_FONT_FACES_ASAN
        __lsan_enable();
#endif
        return ok;
    }();
    return ready;
}

// ---------------------------------------------------------------------------
// Glyph pictures

// A glyph's picture in straight RGBA bytes (the atlas's RGBA32), rows packed.
struct Picture {
    int width = 0, height = 0;
    bool colour = false;
    std::vector<unsigned char> rgba;
};

// For each pixel of a row `to` pixels long, the pixels of a row `from` long
// it covers and how much of it each covers: an area average, which shrinks
// without losing thin lines and grows with soft edges.
struct Taps {
    std::vector<int> first;             // per output pixel
    std::vector<int> count;             // per output pixel
    std::vector<float> weights;         // count[i] weights per output pixel, in order
    std::vector<std::size_t> offset;    // where each pixel's weights start
};

Taps box_taps(int from, int to) {
    Taps taps;
    const double step = static_cast<double>(from) / to;
    for (int d = 0; d < to; ++d) {
        const double lo = d * step, hi = (d + 1) * step;
        const int first = std::clamp(static_cast<int>(std::floor(lo)), 0, from - 1);
        const int last = std::clamp(static_cast<int>(std::ceil(hi)) - 1, first, from - 1);
        taps.first.push_back(first);
        taps.offset.push_back(taps.weights.size());
        int n = 0;
        for (int s = first; s <= last; ++s, ++n) {
            const double cover = std::min(hi, s + 1.0) - std::max(lo, static_cast<double>(s));
            taps.weights.push_back(static_cast<float>(std::max(cover, 0.0) / step));
        }
        taps.count.push_back(n);
    }
    return taps;
}

// The bitmap FreeType made, as premultiplied RGBA floats (0..255).
std::vector<float> premultiplied(const FT_Bitmap& bitmap) {
    const int w = static_cast<int>(bitmap.width), h = static_cast<int>(bitmap.rows);
    std::vector<float> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0.0f);
    for (int y = 0; y < h; ++y) {
        const unsigned char* row = bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch;
        float* dst = out.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(w) * 4;
        for (int x = 0; x < w; ++x, dst += 4) {
            float a = 0.0f, r = 0.0f, g = 0.0f, b = 0.0f;
            switch (bitmap.pixel_mode) {
                case FT_PIXEL_MODE_BGRA:  // premultiplied already
                    b = row[x * 4], g = row[x * 4 + 1], r = row[x * 4 + 2], a = row[x * 4 + 3];
                    break;
                case FT_PIXEL_MODE_GRAY:
                    a = r = g = b = row[x];
                    break;
                case FT_PIXEL_MODE_MONO:
                    a = r = g = b = (row[x >> 3] & (0x80 >> (x & 7))) ? 255.0f : 0.0f;
                    break;
                default:
                    break;
            }
            dst[0] = r, dst[1] = g, dst[2] = b, dst[3] = a;
        }
    }
    return out;
}

bool readable_mode(const FT_Bitmap& bitmap) {
    return bitmap.pixel_mode == FT_PIXEL_MODE_BGRA || bitmap.pixel_mode == FT_PIXEL_MODE_GRAY ||
           bitmap.pixel_mode == FT_PIXEL_MODE_MONO;
}

// The bitmap scaled to width x height (its own size copies it); grey and
// mono bitmaps become white with their coverage as alpha, as the toolkit
// draws text.
Picture picture_of(const FT_Bitmap& bitmap, int width, int height) {
    Picture out;
    const int sw = static_cast<int>(bitmap.width), sh = static_cast<int>(bitmap.rows);
    if (sw <= 0 || sh <= 0 || width <= 0 || height <= 0 || !readable_mode(bitmap)) return out;
    out.width = width;
    out.height = height;
    out.colour = bitmap.pixel_mode == FT_PIXEL_MODE_BGRA;
    const std::vector<float> source = premultiplied(bitmap);
    // Rows first, then columns; premultiplied, so transparent pixels lend
    // no colour to their neighbours.
    const Taps across = box_taps(sw, width), down = box_taps(sh, height);
    std::vector<float> rows(static_cast<std::size_t>(sh) * static_cast<std::size_t>(width) * 4, 0.0f);
    for (int y = 0; y < sh; ++y)
        for (int x = 0; x < width; ++x) {
            float* dst = rows.data() + (static_cast<std::size_t>(y) * width + x) * 4;
            const std::size_t at = across.offset[static_cast<std::size_t>(x)];
            for (int t = 0; t < across.count[static_cast<std::size_t>(x)]; ++t) {
                const float w = across.weights[at + static_cast<std::size_t>(t)];
                const float* src =
                    source.data() + (static_cast<std::size_t>(y) * sw + across.first[static_cast<std::size_t>(x)] + t) * 4;
                for (int c = 0; c < 4; ++c) dst[c] += src[c] * w;
            }
        }
    out.rgba.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
    for (int y = 0; y < height; ++y) {
        const std::size_t at = down.offset[static_cast<std::size_t>(y)];
        for (int x = 0; x < width; ++x) {
            float sum[4] = {0, 0, 0, 0};
            for (int t = 0; t < down.count[static_cast<std::size_t>(y)]; ++t) {
                const float w = down.weights[at + static_cast<std::size_t>(t)];
                const float* src =
                    rows.data() + (static_cast<std::size_t>(down.first[static_cast<std::size_t>(y)] + t) * width + x) * 4;
                for (int c = 0; c < 4; ++c) sum[c] += src[c] * w;
            }
            unsigned char* dst = out.rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
            const float a = std::clamp(sum[3], 0.0f, 255.0f);
            if (a < 0.5f) continue;
            for (int c = 0; c < 3; ++c)
                dst[c] = static_cast<unsigned char>(std::lround(std::clamp(sum[c] * 255.0f / a, 0.0f, 255.0f)));
            dst[3] = static_cast<unsigned char>(std::lround(a));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Sizes and placing

// The size of this source's glyphs in a font drawn at baked->Size, as the
// toolkit's own loader reckons it for merged sources.
float source_size(const ImFontConfig* src, const ImFontBaked* baked) {
    float size = baked->Size;
    const float reference = baked->ContainerFont->Sources[0]->SizePixels;
    if (src->MergeMode && src->SizePixels != 0.0f && reference != 0.0f) size *= src->SizePixels / reference;
    return size;
}

float density_of(const ImFontConfig* src, const ImFontBaked* baked) {
    const float density = src->RasterizerDensity * baked->RasterizerDensity;
    return density > 0.0f ? density : 1.0f;
}

// A glyph as it is to be placed: offsets from the pen and the line's top
// in device pixels.
struct Drawn {
    Picture picture;
    float left = 0.0f, top = 0.0f, advance = 0.0f;
};

// Packs the picture into the atlas and fills the toolkit's glyph (in points).
bool store_glyph(ImFontAtlas* atlas, ImFontConfig* src, ImFontBaked* baked, ImWchar codepoint, const Drawn& drawn,
                 float density, ImFontGlyph* out) {
    out->Codepoint = codepoint;
    out->AdvanceX = drawn.advance / density;
    const Picture& picture = drawn.picture;
    if (picture.width == 0 || picture.height == 0) return true;  // a blank glyph: advance only
    const ImFontAtlasRectId pack_id = ImFontAtlasPackAddRect(atlas, picture.width, picture.height);
    if (pack_id == ImFontAtlasRectId_Invalid) return false;
    ImTextureRect* rect = ImFontAtlasPackGetRect(atlas, pack_id);
    out->X0 = drawn.left / density;
    out->Y0 = drawn.top / density;
    out->X1 = (drawn.left + static_cast<float>(picture.width)) / density;
    out->Y1 = (drawn.top + static_cast<float>(picture.height)) / density;
    out->Visible = true;
    out->Colored = picture.colour;
    out->PackId = pack_id;
    ImFontAtlasBakedSetFontGlyphBitmap(atlas, baked, src, out, rect, picture.rgba.data(), ImTextureFormat_RGBA32,
                                       picture.width * 4);
    return true;
}

// The strike to scale from: the smallest at least `pixels` tall, else the
// largest.
int pick_strike(FT_Face face, float pixels) {
    int best = -1;
    for (int i = 0; i < face->num_fixed_sizes; ++i) {
        const int h = face->available_sizes[i].height;
        if (best < 0) {
            best = i;
            continue;
        }
        const int best_h = face->available_sizes[best].height;
        const bool fits = static_cast<float>(h) >= pixels, best_fits = static_cast<float>(best_h) >= pixels;
        if ((fits && (!best_fits || h < best_h)) || (!fits && !best_fits && h > best_h)) best = i;
    }
    return best;
}

// One glyph of a face with bitmaps only (the colour emoji): its strike is
// scaled so that its cell's larger edge is the size drawn, as the reaction
// emoji always were, and its baseline is the text face's (`ascent` pixels
// below the line's top). Empty `drawn.picture` and false when it cannot be
// loaded.
bool draw_from_strike(FT_Face face, FT_UInt index, float pixels, float ascent, bool advance_only, Drawn& drawn) {
    const int strike = pick_strike(face, pixels);
    if (strike < 0 || FT_Select_Size(face, strike) != 0) return false;
    const FT_Size_Metrics& metrics = face->size->metrics;
    float cell_h = static_cast<float>(metrics.ascender - metrics.descender) / 64.0f;
    float cell_w = static_cast<float>(metrics.max_advance) / 64.0f;
    if (cell_h <= 0.0f) cell_h = face->available_sizes[strike].height;
    if (cell_w <= 0.0f) cell_w = face->available_sizes[strike].width;
    const float cell = std::max(cell_h, cell_w);
    if (cell <= 0.0f) return false;
    const float scale = pixels / cell;
    if (FT_Load_Glyph(face, index, FT_LOAD_COLOR) != 0) return false;
    const FT_GlyphSlot slot = face->glyph;
    drawn.advance = std::round(static_cast<float>(slot->advance.x) / 64.0f * scale);
    if (advance_only) return true;
    if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return false;
    const FT_Bitmap& bitmap = slot->bitmap;
    if (bitmap.width == 0 || bitmap.rows == 0) return true;
    const int width = std::max(1, static_cast<int>(std::lround(static_cast<float>(bitmap.width) * scale)));
    const int height = std::max(1, static_cast<int>(std::lround(static_cast<float>(bitmap.rows) * scale)));
    drawn.picture = picture_of(bitmap, width, height);
    drawn.left = std::round(static_cast<float>(slot->bitmap_left) * scale);
    drawn.top = std::round(ascent - static_cast<float>(slot->bitmap_top) * scale);
    return true;
}

// One glyph of a scalable face, sized as the toolkit sizes merged faces
// (ascender to descender is the size drawn), on the text face's baseline.
bool draw_scalable(FT_Face face, FT_UInt index, float pixels, float ascent, bool advance_only, Drawn& drawn) {
    FT_Size_RequestRec request{};
    request.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
    request.height = static_cast<FT_Long>(std::lround(pixels * 64.0f));
    if (FT_Request_Size(face, &request) != 0) return false;
    // Outlines, as the toolkit draws the text face: a CJK face's small
    // bitmaps would come out as hard black and white.
    const FT_Int32 flags = FT_LOAD_TARGET_NORMAL | (FT_HAS_COLOR(face) ? FT_LOAD_COLOR : FT_LOAD_NO_BITMAP);
    if (FT_Load_Glyph(face, index, flags) != 0) return false;
    const FT_GlyphSlot slot = face->glyph;
    drawn.advance = std::round(static_cast<float>(slot->advance.x) / 64.0f);
    if (advance_only) return true;
    if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return false;
    const FT_Bitmap& bitmap = slot->bitmap;
    if (bitmap.width == 0 || bitmap.rows == 0) return true;
    drawn.picture = picture_of(bitmap, static_cast<int>(bitmap.width), static_cast<int>(bitmap.rows));
    drawn.left = static_cast<float>(slot->bitmap_left);
    drawn.top = std::round(ascent) - static_cast<float>(slot->bitmap_top);
    return true;
}

bool draw_glyph(FT_Face face, FT_UInt index, float pixels, float ascent, bool advance_only, Drawn& drawn) {
    if (!FT_IS_SCALABLE(face) && face->num_fixed_sizes > 0)
        return draw_from_strike(face, index, pixels, ascent, advance_only, drawn);
    return draw_scalable(face, index, pixels, ascent, advance_only, drawn);
}

// Loads `codepoint` from `face` for the toolkit: the glyph, or only its
// advance when the toolkit asks for that (large sizes).
bool load_for_toolkit(FT_Face face, ImFontAtlas* atlas, ImFontConfig* src, ImFontBaked* baked, ImWchar codepoint,
                      ImFontGlyph* out_glyph, float* out_advance_x) {
    const FT_UInt index = FT_Get_Char_Index(face, codepoint);
    if (index == 0) return false;
    const float density = density_of(src, baked);
    const float pixels = source_size(src, baked) * density;
    if (pixels < 1.0f) return false;
    Drawn drawn;
    if (!draw_glyph(face, index, pixels, baked->Ascent * density, out_advance_x != nullptr, drawn)) return false;
    if (out_advance_x) {
        *out_advance_x = drawn.advance / density;
        return true;
    }
    return store_glyph(atlas, src, baked, codepoint, drawn, density, out_glyph);
}

// ---------------------------------------------------------------------------
// The colour emoji loader

struct EmojiSource {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    ~EmojiSource() {
        if (face) FT_Done_Face(face);
        if (library) FT_Done_FreeType(library);
    }
};

// The source's FontData is the face's path with its NUL.
std::string path_of(const ImFontConfig* src) {
    if (!src->FontData || src->FontDataSize <= 1) return {};
    const auto* text = static_cast<const char*>(src->FontData);
    if (text[src->FontDataSize - 1] != '\0') return {};
    return std::string(text);
}

bool open_face(FT_Library library, const std::string& path, FT_Long index, FT_Face& face) {
    if (FT_New_Face(library, path.c_str(), index, &face) != 0) {
        face = nullptr;
        return false;
    }
    // Faces with neither outlines nor strikes draw nothing.
    if ((!FT_IS_SCALABLE(face) && face->num_fixed_sizes == 0) || FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0) {
        FT_Done_Face(face);
        face = nullptr;
        return false;
    }
    return true;
}

bool emoji_src_init(ImFontAtlas*, ImFontConfig* src) {
    auto* source = IM_NEW(EmojiSource)();
    const std::string path = path_of(src);
    if (path.empty() || FT_Init_FreeType(&source->library) != 0 ||
        !open_face(source->library, path, static_cast<FT_Long>(src->FontNo), source->face)) {
        IM_DELETE(source);
        return false;
    }
    src->FontLoaderData = source;
    return true;
}

void emoji_src_destroy(ImFontAtlas*, ImFontConfig* src) {
    IM_DELETE(static_cast<EmojiSource*>(src->FontLoaderData));
    src->FontLoaderData = nullptr;
}

bool emoji_contains(ImFontAtlas*, ImFontConfig* src, ImWchar codepoint) {
    const auto* source = static_cast<const EmojiSource*>(src->FontLoaderData);
    return source && FT_Get_Char_Index(source->face, codepoint) != 0;
}

bool emoji_load_glyph(ImFontAtlas* atlas, ImFontConfig* src, ImFontBaked* baked, void*, ImWchar codepoint,
                      ImFontGlyph* out_glyph, float* out_advance_x) {
    const auto* source = static_cast<const EmojiSource*>(src->FontLoaderData);
    return source && load_for_toolkit(source->face, atlas, src, baked, codepoint, out_glyph, out_advance_x);
}

// ---------------------------------------------------------------------------
// The fallback faces

struct FaceKey {
    std::string file;
    int index = 0;
    bool operator==(const FaceKey&) const = default;
};

// One process-wide store: every font's fallback source shares what
// fontconfig answered. The toolkit loads glyphs on the thread of its
// context; the lock is for two windows on two threads.
class FallbackFaces {
public:
    ~FallbackFaces() {
        close_faces();
        if (library_) FT_Done_FreeType(library_);
        if (sorted_) FcFontSetDestroy(sorted_);
    }

    void add_user() {
        std::lock_guard lock(mutex_);
        ++users_;
    }
    // The last source gone closes the faces; the answers stay.
    void remove_user() {
        std::lock_guard lock(mutex_);
        if (users_ > 0 && --users_ == 0) close_faces();
    }

    bool contains(char32_t codepoint) {
        std::lock_guard lock(mutex_);
        return face_id_for(codepoint) >= 0;
    }

    bool load(ImFontAtlas* atlas, ImFontConfig* src, ImFontBaked* baked, ImWchar codepoint, ImFontGlyph* out_glyph,
              float* out_advance_x) {
        std::lock_guard lock(mutex_);
        const int id = face_id_for(codepoint);
        if (id < 0) return false;
        FT_Face face = open(id);
        return face && load_for_toolkit(face, atlas, src, baked, codepoint, out_glyph, out_advance_x);
    }

    FallbackStats stats() {
        std::lock_guard lock(mutex_);
        return {queries_, answers_.size(), open_.size()};
    }

private:
    struct OpenFace {
        int id = -1;
        FT_Face face = nullptr;
        std::uint64_t used = 0;
    };

    // The face that has `codepoint` (an index into faces_), or -1.
    int face_id_for(char32_t codepoint) {
        // No face draws a control character; the toolkit asks for the tab
        // of every size it makes.
        if (codepoint < 0x20 || (codepoint >= 0x7F && codepoint < 0xA0)) return -1;
        if (auto it = answers_.find(codepoint); it != answers_.end()) return it->second;
        if (answers_.size() >= kMaxKnownFallbackCharacters) answers_.clear();
        const int id = ask_fontconfig(codepoint);
        answers_.emplace(codepoint, id);
        return id;
    }

    // fontconfig's faces in its order for a sans-serif face, sorted once as
    // other desktop programs do: asking it to sort for each character took
    // 0.4 ms a character, half a second for a channel of Chinese text.
    FcFontSet* sorted_faces() {
        if (sorted_ || sort_failed_) return sorted_;
        sort_failed_ = true;
        if (!fontconfig_ready()) return nullptr;
        FcPattern* pattern = FcPatternCreate();
        if (!pattern) return nullptr;
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
        FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        sorted_ = FcFontSort(nullptr, pattern, FcFalse, nullptr, &result);
        FcPatternDestroy(pattern);
        sort_failed_ = sorted_ == nullptr;
        return sorted_;
    }

    // The first of those faces that has the character and can be drawn at
    // any size (outlines or colour), or -1.
    int ask_fontconfig(char32_t codepoint) {
        ++queries_;
        FcFontSet* fonts = sorted_faces();
        for (int i = 0; fonts && i < fonts->nfont; ++i) {
            FcPattern* font = fonts->fonts[i];
            FcCharSet* has = nullptr;
            if (FcPatternGetCharSet(font, FC_CHARSET, 0, &has) != FcResultMatch ||
                !FcCharSetHasChar(has, static_cast<FcChar32>(codepoint)))
                continue;
            FcBool scalable = FcFalse, colour = FcFalse;
            FcPatternGetBool(font, FC_SCALABLE, 0, &scalable);
            FcPatternGetBool(font, FC_COLOR, 0, &colour);
            FcChar8* file = nullptr;
            int index = 0;
            if ((!scalable && !colour) || FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || !file)
                continue;
            FcPatternGetInteger(font, FC_INDEX, 0, &index);
            return intern(FaceKey{reinterpret_cast<const char*>(file), index});
        }
        return -1;
    }

    int intern(FaceKey key) {
        const auto it = std::find(faces_.begin(), faces_.end(), key);
        if (it != faces_.end()) return static_cast<int>(it - faces_.begin());
        faces_.push_back(std::move(key));
        return static_cast<int>(faces_.size()) - 1;
    }

    FT_Face open(int id) {
        ++clock_;
        for (OpenFace& f : open_)
            if (f.id == id) {
                f.used = clock_;
                return f.face;
            }
        if (!library_ && FT_Init_FreeType(&library_) != 0) {
            library_ = nullptr;
            return nullptr;
        }
        FT_Face face = nullptr;
        if (!open_face(library_, faces_[static_cast<std::size_t>(id)].file,
                       faces_[static_cast<std::size_t>(id)].index, face))
            return nullptr;
        if (open_.size() >= kMaxOpenFallbackFaces) {
            auto oldest = std::min_element(open_.begin(), open_.end(),
                                           [](const OpenFace& a, const OpenFace& b) { return a.used < b.used; });
            FT_Done_Face(oldest->face);
            open_.erase(oldest);
        }
        open_.push_back({id, face, clock_});
        return face;
    }

    void close_faces() {
        for (OpenFace& f : open_) FT_Done_Face(f.face);
        open_.clear();
    }

    std::mutex mutex_;
    FT_Library library_ = nullptr;
    FcFontSet* sorted_ = nullptr;
    bool sort_failed_ = false;
    int users_ = 0;
    std::size_t queries_ = 0;
    std::uint64_t clock_ = 0;
    std::unordered_map<char32_t, int> answers_;
    std::vector<FaceKey> faces_;
    std::vector<OpenFace> open_;
};

FallbackFaces& fallback_faces() {
    static FallbackFaces faces;
    return faces;
}

bool fallback_src_init(ImFontAtlas*, ImFontConfig* src) {
    fallback_faces().add_user();
    src->FontLoaderData = &fallback_faces();
    return true;
}

void fallback_src_destroy(ImFontAtlas*, ImFontConfig* src) {
    if (src->FontLoaderData) fallback_faces().remove_user();
    src->FontLoaderData = nullptr;
}

bool fallback_contains(ImFontAtlas*, ImFontConfig*, ImWchar codepoint) {
    return fallback_faces().contains(codepoint);
}

bool fallback_load_glyph(ImFontAtlas* atlas, ImFontConfig* src, ImFontBaked* baked, void*, ImWchar codepoint,
                         ImFontGlyph* out_glyph, float* out_advance_x) {
    return fallback_faces().load(atlas, src, baked, codepoint, out_glyph, out_advance_x);
}

// ---------------------------------------------------------------------------
// Finding the emoji face and giving it the emoji

constexpr const char* kDebianEmojiPath = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";

// Debian's file of the colour emoji face, else the face fontconfig gives
// for "Noto Color Emoji". Debian's path first: reading fontconfig's setup
// costs 30 ms, which start-up need not pay while no character asks for a
// fallback face.
FaceKey find_emoji_face() {
    if (::access(kDebianEmojiPath, R_OK) == 0) return FaceKey{kDebianEmojiPath, 0};
    FaceKey found;
    FcPattern* pattern =
        fontconfig_ready() ? FcNameParse(reinterpret_cast<const FcChar8*>("Noto Color Emoji")) : nullptr;
    if (!pattern) return found;
    FcPatternAddBool(pattern, FC_COLOR, FcTrue);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    if (FcPattern* match = FcFontMatch(nullptr, pattern, &result)) {
        FcChar8* family = nullptr;
        FcChar8* file = nullptr;
        FcBool colour = FcFalse;
        int index = 0;
        if (FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch &&
            std::strcmp(reinterpret_cast<const char*>(family), "Noto Color Emoji") == 0 &&
            FcPatternGetBool(match, FC_COLOR, 0, &colour) == FcResultMatch && colour &&
            FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file) {
            FcPatternGetInteger(match, FC_INDEX, 0, &index);
            found = FaceKey{reinterpret_cast<const char*>(file), index};
        }
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
    return found;
}

bool is_wanted_in_colour(char32_t c, std::span<const char32_t> colour_too) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION) ||
           std::find(colour_too.begin(), colour_too.end(), c) != colour_too.end();
}

// The toolkit takes at most 32 ranges of exclusions a source.
constexpr std::size_t kMaxExcludedRanges = 31;

// The characters the text source has, met in order. When the toolkit's
// FreeType loader reads it, the face's own Unicode charmap (the one that
// loader selects) lists them, a few thousand fewer calls than asking for
// each codepoint of the emoji blocks; otherwise, or when the face does not
// open here, its loader is asked for each one.
class TextCharacters {
public:
    TextCharacters(ImFontAtlas* atlas, ImFontConfig* text, const ImFontLoader* loader, FT_Library library)
        : atlas_(atlas), text_(text), loader_(loader) {
        if (!library || loader != ImGuiFreeType::GetFontLoader() || !text->FontData || text->FontDataSize <= 0)
            return;
        if (FT_New_Memory_Face(library, static_cast<const FT_Byte*>(text->FontData),
                               static_cast<FT_Long>(text->FontDataSize), static_cast<FT_Long>(text->FontNo),
                               &face_) != 0) {
            face_ = nullptr;
            return;
        }
        if (FT_Select_Charmap(face_, FT_ENCODING_UNICODE) != 0) {
            FT_Done_Face(face_);
            face_ = nullptr;
        }
    }
    ~TextCharacters() {
        if (face_) FT_Done_Face(face_);
    }
    TextCharacters(const TextCharacters&) = delete;
    TextCharacters& operator=(const TextCharacters&) = delete;

    // The first character from `from` to `to` the text source has.
    std::optional<char32_t> first(char32_t from, char32_t to) const {
        if (from > to) return std::nullopt;
        if (face_) {
            FT_UInt glyph = 0;
            const FT_ULong c = from == 0 ? FT_Get_First_Char(face_, &glyph) : FT_Get_Next_Char(face_, from - 1, &glyph);
            if (glyph == 0 || c > to) return std::nullopt;
            return static_cast<char32_t>(c);
        }
        for (char32_t c = from;; ++c) {
            if (loader_->FontSrcContainsGlyph(atlas_, text_, static_cast<ImWchar>(c))) return c;
            if (c == to) return std::nullopt;
        }
    }

private:
    ImFontAtlas* atlas_;
    ImFontConfig* text_;
    const ImFontLoader* loader_;
    FT_Face face_ = nullptr;
};

// Ranges of characters the text face gives up: those it has that the emoji
// face has too and that are wanted in colour. Characters the text face
// lacks may join a range (excluding them changes nothing), which keeps the
// list short; the ones it keeps never do.
std::vector<ImWchar> colour_exclusions(ImFontAtlas* atlas, ImFontConfig* text, FT_Library library, FT_Face emoji,
                                       std::span<const char32_t> colour_too) {
    const ImFontLoader* loader = text->FontLoader ? text->FontLoader : atlas->FontLoader;
    std::vector<ImWchar> ranges;
    if (!loader || !loader->FontSrcContainsGlyph) return ranges;
    const TextCharacters text_has(atlas, text, loader, library);
    // Emoji of emoji presentation live in these blocks; the heart and the
    // other text-presentation ones the program names are added to them.
    std::vector<std::pair<char32_t, char32_t>> blocks = {{0x2000, 0x2BFF}, {0x1F000, 0x1FAFF}};
    for (char32_t c : colour_too) blocks.emplace_back(c, c);
    std::sort(blocks.begin(), blocks.end());
    bool open = false;
    char32_t start = 0, last = 0;
    auto close = [&] {
        if (open && ranges.size() / 2 < kMaxExcludedRanges) {
            ranges.push_back(static_cast<ImWchar>(start));
            ranges.push_back(static_cast<ImWchar>(last));
        }
        open = false;
    };
    char32_t done = 0;
    for (const auto& [from, to] : blocks) {
        // Characters the text face lacks are passed over: they may sit inside a range.
        for (std::optional<char32_t> c = text_has.first(std::max(from, done), to); c;
             c = *c < to ? text_has.first(*c + 1, to) : std::nullopt) {
            if (is_wanted_in_colour(*c, colour_too) && FT_Get_Char_Index(emoji, *c) != 0) {
                if (!open) start = *c;
                open = true;
                last = *c;
            } else {
                close();
            }
        }
        // Characters between the blocks were not looked at: no range spans them.
        close();
        done = std::max<char32_t>(done, to + 1);
    }
    return ranges;
}

// Adds `ranges` to the text source's exclusions (the atlas frees the list).
void exclude_from_text(ImFontConfig* text, const std::vector<ImWchar>& ranges) {
    std::vector<ImWchar> all;
    if (const ImWchar* old = text->GlyphExcludeRanges)
        for (; old[0] != 0; old += 2) all.insert(all.end(), {old[0], old[1]});
    for (std::size_t i = 0; i < ranges.size() && all.size() / 2 < kMaxExcludedRanges; i += 2)
        all.insert(all.end(), {ranges[i], ranges[i + 1]});
    if (all.empty()) return;
    all.push_back(0);
    auto* list = static_cast<ImWchar*>(IM_ALLOC(all.size() * sizeof(ImWchar)));
    std::copy(all.begin(), all.end(), list);
    if (text->GlyphExcludeRanges) IM_FREE(const_cast<ImWchar*>(text->GlyphExcludeRanges));
    text->GlyphExcludeRanges = list;
}

bool is_last_font(ImFontAtlas* atlas, ImFont* font) {
    return atlas && font && !atlas->Fonts.empty() && atlas->Fonts.back() == font && !font->Sources.empty();
}

}  // namespace

namespace {

// A loader of glyphs from sources of our own: only the four calls they need.
ImFontLoader source_loader(const char* name, decltype(ImFontLoader::FontSrcInit) init,
                           decltype(ImFontLoader::FontSrcDestroy) destroy,
                           decltype(ImFontLoader::FontSrcContainsGlyph) contains,
                           decltype(ImFontLoader::FontBakedLoadGlyph) load_glyph) {
    ImFontLoader loader;
    loader.Name = name;
    loader.FontSrcInit = init;
    loader.FontSrcDestroy = destroy;
    loader.FontSrcContainsGlyph = contains;
    loader.FontBakedLoadGlyph = load_glyph;
    return loader;
}

}  // namespace

const ImFontLoader* colour_emoji_loader() {
    static const ImFontLoader loader =
        source_loader("colour emoji", emoji_src_init, emoji_src_destroy, emoji_contains, emoji_load_glyph);
    return &loader;
}

const ImFontLoader* fallback_face_loader() {
    static const ImFontLoader loader = source_loader("fallback faces", fallback_src_init, fallback_src_destroy,
                                                     fallback_contains, fallback_load_glyph);
    return &loader;
}

bool add_colour_emoji_source(ImFontAtlas* atlas, ImFont* into, std::span<const char32_t> colour_too) {
    if (!is_last_font(atlas, into)) return false;
    const FaceKey key = find_emoji_face();
    if (key.file.empty()) return false;
    // Opened once here to learn which characters it has before the toolkit
    // opens it for itself.
    EmojiSource probe;
    if (FT_Init_FreeType(&probe.library) != 0) {
        probe.library = nullptr;
        return false;
    }
    if (!open_face(probe.library, key.file, key.index, probe.face)) return false;
    ImFontConfig config;
    config.MergeMode = true;
    config.DstFont = into;
    config.FontLoader = colour_emoji_loader();
    config.FontData = const_cast<char*>(key.file.c_str());
    config.FontDataSize = static_cast<int>(key.file.size() + 1);
    config.FontDataOwnedByAtlas = false;  // the atlas keeps a copy of the path
    config.FontNo = static_cast<ImU32>(key.index);
    config.PixelSnapH = true;
    std::snprintf(config.Name, sizeof config.Name, "%s", "Noto Color Emoji");
    const std::vector<ImWchar> exclusions =
        colour_exclusions(atlas, into->Sources[0], probe.library, probe.face, colour_too);
    if (!atlas->AddFont(&config)) return false;
    exclude_from_text(into->Sources[0], exclusions);
    return true;
}

bool add_fallback_source(ImFontAtlas* atlas, ImFont* into) {
    if (!is_last_font(atlas, into)) return false;
    ImFontConfig config;
    config.MergeMode = true;
    config.DstFont = into;
    config.FontLoader = fallback_face_loader();
    config.PixelSnapH = true;
    std::snprintf(config.Name, sizeof config.Name, "%s", "fallback faces");
    return atlas->AddFont(&config) != nullptr;
}

FallbackStats fallback_stats() { return fallback_faces().stats(); }

namespace {

// Before a frame: no glyph pointer of the last frame is used any more.
void bound_atlas_hook(ImGuiContext* context, ImGuiContextHook*) {
    ImFontAtlas* atlas = context->IO.Fonts;
    const ImTextureData* texture = atlas->TexData;
    if (!atlas->Builder || !texture) return;
    // Also before the atlas fills at the limit: it would then grow to twice
    // the limit within a frame.
    const ImFontAtlasBuilder& built = *atlas->Builder;
    const int used = built.RectsPackedSurface - built.RectsDiscardedSurface;
    if (texture->Width * texture->Height <= kAtlasPixelLimit && used <= kAtlasPixelLimit / 4 * 3) return;
    ImFontAtlasBuildDiscardBakes(atlas, 0);
    atlas->CompactCache();
}

}  // namespace

void keep_atlas_bounded(ImGuiContext* context) {
    const bool hooked = std::any_of(context->Hooks.begin(), context->Hooks.end(),
                                    [](const ImGuiContextHook& hook) { return hook.Callback == bound_atlas_hook; });
    if (hooked) return;
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_NewFramePre;
    hook.Callback = bound_atlas_hook;
    ImGui::AddContextHook(context, &hook);
}

}  // namespace quorin
