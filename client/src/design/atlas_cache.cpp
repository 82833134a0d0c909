/*
 * Saves a built font atlas as a file image and builds an atlas back from such an image. The image
 * is a header (magic, key, checksum of the body) followed by the texture size, each font's metrics
 * and glyphs, the positions of the reserved rectangles, and the alpha-8 pixels. atlas_key hashes
 * every input of the build; build_atlas_cached tries the file first and otherwise builds as usual
 * and writes the result back. Loading swaps the atlas's builder for one that copies the parsed
 * image, reached through g_loading, so Build runs the toolkit's finishing steps without
 * rasterising any glyph.
 */
#include "design/atlas_cache.h"

#include "platform/files.h"

#include <imgui_internal.h>

#include <cstring>
#include <map>
#include <vector>

namespace quorin {

namespace {

constexpr char kMagic[8] = {'Q', 'F', 'A', 'T', 'L', 'A', 'S', '1'};
// Far above any atlas this program builds; a larger header is damage.
constexpr std::uint32_t kMaxSide = 8192;
// Also bounds the size of one font's glyph table before the remaining-bytes check runs.
constexpr std::uint32_t kMaxGlyphs = 0x10000;
// 64 MiB of pixels plus glyph tables.
constexpr std::size_t kMaxFileSize = std::size_t(80) << 20;

// FNV-1a over 64-bit words, then the tail bytes: quick for a few megabytes.
struct Hasher {
    std::uint64_t value = 0xcbf29ce484222325ull;
    void bytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(data);
        std::size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            value = (value ^ word) * 0x100000001b3ull;
            // The extra shift folds each word's high bits into the low ones before the next word
            // is mixed in.
            value ^= value >> 29;
        }
        for (; i < size; ++i) value = (value ^ p[i]) * 0x100000001b3ull;
    }
    // Hashes the raw in-memory bytes of v, so the key follows the machine's type sizes and byte
    // order.
    template <typename T>
    void add(const T& v) {
        bytes(&v, sizeof v);
    }
};

std::uint64_t hash_bytes(const void* data, std::size_t size) {
    Hasher h;
    h.bytes(data, size);
    return h.value;
}

// Appends values in their native layout; Reader reads them back in the same order and layout.
struct Writer {
    std::string out;
    template <typename T>
    void add(const T& v) {
        out.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
};

struct Reader {
    std::span<const unsigned char> in;
    std::size_t at = 0;
    template <typename T>
    bool take(T& v) {
        // Subtracting first keeps the test free of overflow, since `at` never passes the size.
        if (in.size() - at < sizeof v) return false;
        std::memcpy(&v, in.data() + at, sizeof v);
        at += sizeof v;
        return true;
    }
};

// Written and read as one raw block, so its layout is part of the file format: one 32-bit
// codepoint and nine floats, 40 bytes.
struct CachedGlyph {
    std::uint32_t codepoint = 0;
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0, u0 = 0, v0 = 0, u1 = 0, v1 = 0, advance = 0;
};

struct CachedFont {
    float ascent = 0, descent = 0;
    std::vector<CachedGlyph> glyphs;
};

struct CachedAtlas {
    std::uint32_t width = 0, height = 0;
    std::vector<CachedFont> fonts;
    // Only the rectangles' positions, in the order of the atlas's CustomRects.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> rects;
    // A view into the caller's image, not a copy: it is valid only while that image lives.
    std::span<const unsigned char> pixels;
};

// A glyph the atlas adds itself from a reserved rectangle.
bool is_rect_glyph(const ImFontAtlas& atlas, const ImFont* font, unsigned codepoint) {
    for (const ImFontAtlasCustomRect& r : atlas.CustomRects)
        if (r.Font == font && r.GlyphID == codepoint) return true;
    return false;
}

// The font of ConfigData[i] must be its own: one source per font.
bool one_source_per_font(const ImFontAtlas& atlas) {
    // An atlas with no sources is built as usual. A merged source or a source without a font of
    // its own would break the one-to-one match of sources and stored fonts.
    if (atlas.ConfigData.Size == 0) return false;
    for (const ImFontConfig& config : atlas.ConfigData)
        if (config.MergeMode || !config.DstFont) return false;
    return true;
}

// Set while the atlas is built from a file image.
const CachedAtlas* g_loading = nullptr;

bool build_from_loaded(ImFontAtlas* atlas) {
    const CachedAtlas& cached = *g_loading;
    ImFontAtlasBuildInit(atlas);
    atlas->TexID = (ImTextureID) nullptr;
    atlas->ClearTexData();
    atlas->TexWidth = static_cast<int>(cached.width);
    atlas->TexHeight = static_cast<int>(cached.height);
    atlas->TexUvScale = ImVec2(1.0f / static_cast<float>(cached.width), 1.0f / static_cast<float>(cached.height));
    atlas->TexUvWhitePixel = ImVec2(0.0f, 0.0f);
    atlas->TexPixelsAlpha8 = static_cast<unsigned char*>(IM_ALLOC(cached.pixels.size()));
    std::memcpy(atlas->TexPixelsAlpha8, cached.pixels.data(), cached.pixels.size());
    for (int i = 0; i < atlas->ConfigData.Size; ++i) {
        ImFontConfig& config = atlas->ConfigData[i];
        // Stored fonts are taken by source index: parse_atlas checked their count, and
        // one_source_per_font gives each source its own font.
        const CachedFont& font = cached.fonts[static_cast<std::size_t>(i)];
        ImFontAtlasBuildSetupFont(atlas, config.DstFont, &config, font.ascent, font.descent);
        config.DstFont->Glyphs.reserve(static_cast<int>(font.glyphs.size()));
        // The stored values are final: no configuration is applied again.
        for (const CachedGlyph& g : font.glyphs)
            config.DstFont->AddGlyph(nullptr, static_cast<ImWchar>(g.codepoint), g.x0, g.y0, g.x1, g.y1, g.u0,
                                     g.v0, g.u1, g.v1, g.advance);
    }
    for (int i = 0; i < atlas->CustomRects.Size; ++i) {
        // Restores the positions parse_atlas found to lie inside the texture.
        atlas->CustomRects[i].X = cached.rects[static_cast<std::size_t>(i)].first;
        atlas->CustomRects[i].Y = cached.rects[static_cast<std::size_t>(i)].second;
    }
    // Draws the toolkit's own shapes, adds the rectangle glyphs and the lookup tables.
    ImFontAtlasBuildFinish(atlas);
    return true;
}

// Checks every count and bound of an image before anything is built from it.
std::optional<CachedAtlas> parse_atlas(const ImFontAtlas& atlas, std::span<const unsigned char> image,
                                       std::uint64_t key) {
    Reader r{image};
    char magic[8];
    std::uint64_t stored_key = 0, checksum = 0;
    if (!r.take(magic) || std::memcmp(magic, kMagic, sizeof magic) != 0) return std::nullopt;
    if (!r.take(stored_key) || stored_key != key || !r.take(checksum)) return std::nullopt;
    // The checksum covers everything after the header, so damage anywhere in the body rejects the
    // image before any count in it is trusted.
    if (hash_bytes(image.data() + r.at, image.size() - r.at) != checksum) return std::nullopt;
    CachedAtlas cached;
    std::uint32_t font_count = 0, rect_count = 0;
    if (!r.take(cached.width) || !r.take(cached.height) || !r.take(font_count)) return std::nullopt;
    // At most 8192 × 8192 one-byte pixels, 64 MiB, which kMaxFileSize allows for.
    if (cached.width == 0 || cached.height == 0 || cached.width > kMaxSide || cached.height > kMaxSide)
        return std::nullopt;
    if (font_count != static_cast<std::uint32_t>(atlas.ConfigData.Size)) return std::nullopt;
    cached.fonts.resize(font_count);
    for (CachedFont& font : cached.fonts) {
        std::uint32_t glyphs = 0;
        if (!r.take(font.ascent) || !r.take(font.descent) || !r.take(glyphs) || glyphs > kMaxGlyphs)
            return std::nullopt;
        // Checks the bytes left before resizing, so a damaged count cannot force a large
        // allocation; with 1000 bytes left, at most 25 glyphs of 40 bytes fit.
        if ((image.size() - r.at) / sizeof(CachedGlyph) < glyphs) return std::nullopt;
        font.glyphs.resize(glyphs);
        for (CachedGlyph& g : font.glyphs)
            if (!r.take(g) || g.codepoint > IM_UNICODE_CODEPOINT_MAX) return std::nullopt;
    }
    if (!r.take(rect_count) || rect_count != static_cast<std::uint32_t>(atlas.CustomRects.Size)) return std::nullopt;
    cached.rects.resize(rect_count);
    for (std::uint32_t i = 0; i < rect_count; ++i) {
        auto& [x, y] = cached.rects[i];
        std::uint16_t width = 0, height = 0;
        if (!r.take(width) || !r.take(height) || !r.take(x) || !r.take(y)) return std::nullopt;
        // The same rectangle in the same place of the list, lying inside:
        // the toolkit draws its own shapes into them.
        const ImFontAtlasCustomRect& rect = atlas.CustomRects[static_cast<int>(i)];
        if (width != rect.Width || height != rect.Height) return std::nullopt;
        // Both sums are of 16-bit values widened to 32 bits, so they cannot overflow.
        if (std::uint32_t(x) + rect.Width > cached.width || std::uint32_t(y) + rect.Height > cached.height)
            return std::nullopt;
    }
    const std::size_t pixels = std::size_t(cached.width) * cached.height;
    // The pixels must fill exactly what is left of the image: a shorter or longer tail rejects it.
    if (image.size() - r.at != pixels) return std::nullopt;
    cached.pixels = image.subspan(r.at);
    return cached;
}

}  // namespace

// Hashes the toolkit version, the atlas settings, each source's font bytes, settings and glyph
// ranges, and each reserved rectangle that is not the toolkit's own.
std::uint64_t atlas_key(const ImFontAtlas& atlas) {
    Hasher h;
    h.add(IMGUI_VERSION_NUM);
    h.add(atlas.Flags);
    h.add(atlas.TexDesiredWidth);
    h.add(atlas.TexGlyphPadding);
    std::map<const void*, std::uint64_t> font_data;
    for (const ImFontConfig& c : atlas.ConfigData) {
        // A font buffer shared by several sources is hashed once; each source still adds that
        // hash.
        auto [found, fresh] = font_data.try_emplace(c.FontData, 0);
        if (fresh) found->second = hash_bytes(c.FontData, static_cast<std::size_t>(c.FontDataSize));
        h.add(found->second);
        h.add(c.FontDataSize);
        h.add(c.FontNo);
        h.add(c.SizePixels);
        h.add(c.OversampleH);
        h.add(c.OversampleV);
        h.add(c.PixelSnapH);
        h.add(c.GlyphExtraSpacing);
        h.add(c.GlyphOffset);
        h.add(c.GlyphMinAdvanceX);
        h.add(c.GlyphMaxAdvanceX);
        h.add(c.MergeMode);
        h.add(c.FontBuilderFlags);
        h.add(c.RasterizerMultiply);
        h.add(c.EllipsisChar);
        for (const ImWchar* range = c.GlyphRanges; range && range[0]; range += 2) {
            h.add(range[0]);
            h.add(range[1]);
        }
        // Ends each source's ranges, so the ranges of neighbouring sources cannot run together in
        // the hash.
        h.add(ImWchar(0));
    }
    for (int i = 0; i < atlas.CustomRects.Size; ++i) {
        // The toolkit's own rectangles follow from the flags; they may not
        // be reserved yet.
        if (i == atlas.PackIdMouseCursors || i == atlas.PackIdLines) continue;
        const ImFontAtlasCustomRect& r = atlas.CustomRects[i];
        h.add(r.Width);
        h.add(r.Height);
        h.add(r.GlyphID);
        h.add(r.GlyphAdvanceX);
        h.add(r.GlyphOffset);
        // The font is hashed by its index rather than its pointer, with -1 for none, so the key
        // does not depend on addresses.
        int font = -1;
        for (int i = 0; i < atlas.Fonts.Size; ++i)
            if (atlas.Fonts[i] == r.Font) font = i;
        h.add(font);
    }
    return h.value;
}

// Writes the body in the order parse_atlas reads it, then prefixes the header, whose checksum
// needs the finished body.
std::string save_atlas(const ImFontAtlas& atlas, std::uint64_t key) {
    Writer body;
    body.add(static_cast<std::uint32_t>(atlas.TexWidth));
    body.add(static_cast<std::uint32_t>(atlas.TexHeight));
    body.add(static_cast<std::uint32_t>(atlas.ConfigData.Size));
    for (const ImFontConfig& config : atlas.ConfigData) {
        const ImFont* font = config.DstFont;
        body.add(font->Ascent);
        body.add(font->Descent);
        std::vector<CachedGlyph> glyphs;
        for (const ImFontGlyph& g : font->Glyphs) {
            // The tab and the rectangle glyphs are added by the build itself.
            if (g.Codepoint == '\t' || is_rect_glyph(atlas, font, g.Codepoint)) continue;
            glyphs.push_back({g.Codepoint, g.X0, g.Y0, g.X1, g.Y1, g.U0, g.V0, g.U1, g.V1, g.AdvanceX});
        }
        body.add(static_cast<std::uint32_t>(glyphs.size()));
        for (const CachedGlyph& g : glyphs) body.add(g);
    }
    body.add(static_cast<std::uint32_t>(atlas.CustomRects.Size));
    for (const ImFontAtlasCustomRect& r : atlas.CustomRects) {
        body.add(r.Width);
        body.add(r.Height);
        body.add(r.X);
        body.add(r.Y);
    }
    // One byte per pixel: the caller must have built the atlas with alpha-8 pixels, as
    // build_atlas_cached checks.
    body.out.append(reinterpret_cast<const char*>(atlas.TexPixelsAlpha8),
                    std::size_t(atlas.TexWidth) * static_cast<std::size_t>(atlas.TexHeight));
    Writer file;
    file.out.append(kMagic, sizeof kMagic);
    file.add(key);
    file.add(hash_bytes(body.out.data(), body.out.size()));
    file.out += body.out;
    return std::move(file.out);
}

bool build_atlas_from(ImFontAtlas* atlas, std::span<const unsigned char> image, std::uint64_t key) {
    if (!one_source_per_font(*atlas)) return false;
    // Runs before the parse so the rectangle count it compares already includes the toolkit's own
    // rectangles.
    ImFontAtlasBuildInit(atlas);  // the toolkit's own rectangles, before they are counted
    std::optional<CachedAtlas> cached = parse_atlas(*atlas, image, key);
    if (!cached) return false;
    const ImFontBuilderIO* saved_builder = atlas->FontBuilderIO;
    // Static, so the pointer handed to the atlas stays valid; only its build function is set.
    static ImFontBuilderIO loader{build_from_loaded};
    atlas->FontBuilderIO = &loader;
    g_loading = &*cached;
    const bool built = atlas->Build();
    // Cleared after Build so no view into the caller's image is left behind, and the builder is
    // restored so a later rebuild rasterises as usual.
    g_loading = nullptr;
    atlas->FontBuilderIO = saved_builder;
    return built;
}

bool build_atlas_cached(ImFontAtlas* atlas, const std::optional<std::filesystem::path>& file) {
    if (!file || !one_source_per_font(*atlas)) return atlas->Build();
    // Reserves the toolkit's rectangles now, matching what build_atlas_from will see once it is
    // given the same atlas.
    ImFontAtlasBuildInit(atlas);
    const std::uint64_t key = atlas_key(*atlas);
    if (auto image = read_file_bounded(*file, kMaxFileSize, SymbolicLinks::follow)) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(image->data());
        if (build_atlas_from(atlas, {bytes, image->size()}, key)) return true;
    }
    // On a missing or rejected image the atlas is built as usual; a build that left no alpha-8
    // pixels returns false and saves nothing.
    if (!atlas->Build() || !atlas->TexPixelsAlpha8) return false;
    (void)replace_file(*file, save_atlas(*atlas, key), FlushToDisk::no);
    return true;
}

}  // namespace quorin
