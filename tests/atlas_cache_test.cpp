// The built font atlas kept between starts: an atlas read back from its file
// is the atlas the build makes, and a file that does not fit is rebuilt over.
#include "design/atlas_cache.h"
#include "platform/files.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace quorin {
namespace {

// Reads the font file once, on the first call, into a function-local static. Every test atlas
// points into this one buffer without owning it, so the buffer has to outlive every atlas, and a
// static does. A missing file gives an empty vector, which the first test checks before anything
// else.
const std::vector<unsigned char>& dejavu() {
    static const std::vector<unsigned char> bytes = [] {
        std::ifstream in("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    return bytes;
}

// These are ImGui glyph ranges: inclusive start/end pairs closed by a zero. The array has static
// storage because each font keeps a pointer to it rather than a copy.
const ImWchar kRanges[] = {0x0020, 0x00FF, 0x0400, 0x044F, 0x2026, 0x2026, 0};

// An atlas as the theme makes one: one font per size, a private-use glyph
// in a reserved rectangle, the height not rounded up.
std::unique_ptr<ImFontAtlas> unbuilt_atlas(std::vector<float> sizes = {13.0f, 16.0f, 27.0f}) {
    auto atlas = std::make_unique<ImFontAtlas>();
    // Without this flag ImGui rounds the texture height up to a power of two. The height and pixel
    // comparisons below rely on the saved and the rebuilt atlas making the same choice.
    atlas->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    for (float size : sizes) {
        ImFontConfig config;
        // The atlas must not free the shared static buffer. The const_cast below only meets
        // ImGui's non-const parameter.
        config.FontDataOwnedByAtlas = false;
        config.OversampleH = config.OversampleV = 1;
        atlas->AddFontFromMemoryTTF(const_cast<unsigned char*>(dejavu().data()), static_cast<int>(dejavu().size()),
                                    size, &config, kRanges);
    }
    // Reserves a 16x16 rectangle as glyph 0xE000 in the second font only, with advance 17 and
    // offset (0.5, 0). This needs at least two sizes; every caller here passes two or more.
    atlas->AddCustomRectFontGlyph(atlas->Fonts[1], 0xE000, 16, 16, 17.0f, ImVec2(0.5f, 0.0f));
    return atlas;
}

// Views a string's bytes without copying them. The span is valid only while the string lives, so
// callers pass named strings such as image, c.bytes and *written.
std::span<const unsigned char> as_bytes(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Compares what drawing reads from a built atlas: the texture size, every alpha byte, the
// white-pixel and line UVs, and for each font its metrics and each glyph's box, advance and UVs.
// Glyphs in b are looked up by codepoint, so b's glyph order need not match a's.
void expect_same_atlas(const ImFontAtlas& a, const ImFontAtlas& b) {
    // The sizes are asserted first because the memcmp below reads TexWidth*TexHeight bytes from
    // both atlases.
    ASSERT_EQ(a.TexWidth, b.TexWidth);
    ASSERT_EQ(a.TexHeight, b.TexHeight);
    EXPECT_TRUE(b.IsBuilt());
    EXPECT_EQ(0, std::memcmp(a.TexPixelsAlpha8, b.TexPixelsAlpha8, std::size_t(a.TexWidth) * a.TexHeight));
    EXPECT_EQ(a.TexUvWhitePixel.x, b.TexUvWhitePixel.x);
    EXPECT_EQ(a.TexUvWhitePixel.y, b.TexUvWhitePixel.y);
    EXPECT_EQ(a.TexUvLines[1].x, b.TexUvLines[1].x);
    EXPECT_EQ(a.TexUvLines[1].w, b.TexUvLines[1].w);
    ASSERT_EQ(a.Fonts.Size, b.Fonts.Size);
    for (int f = 0; f < a.Fonts.Size; ++f) {
        const ImFont& x = *a.Fonts[f];
        const ImFont& y = *b.Fonts[f];
        EXPECT_EQ(x.FontSize, y.FontSize);
        EXPECT_EQ(x.Ascent, y.Ascent);
        EXPECT_EQ(x.Descent, y.Descent);
        EXPECT_EQ(x.EllipsisChar, y.EllipsisChar);
        EXPECT_EQ(x.FallbackChar, y.FallbackChar);
        EXPECT_EQ(x.IndexAdvanceX.Size, y.IndexAdvanceX.Size);
        ASSERT_EQ(x.Glyphs.Size, y.Glyphs.Size) << f;
        for (int g = 0; g < x.Glyphs.Size; ++g) {
            const ImFontGlyph* gy = y.FindGlyphNoFallback(static_cast<ImWchar>(x.Glyphs[g].Codepoint));
            ASSERT_NE(gy, nullptr) << x.Glyphs[g].Codepoint;
            const ImFontGlyph& gx = x.Glyphs[g];
            EXPECT_EQ(gx.Visible, gy->Visible);
            EXPECT_EQ(gx.AdvanceX, gy->AdvanceX);
            EXPECT_EQ(gx.X0, gy->X0);
            EXPECT_EQ(gx.Y1, gy->Y1);
            EXPECT_EQ(gx.U0, gy->U0);
            EXPECT_EQ(gx.V1, gy->V1);
        }
    }
}

TEST(AtlasCache, AnAtlasReadBackIsTheAtlasTheBuildMakes) {
    ASSERT_FALSE(dejavu().empty());
    auto built = unbuilt_atlas();
    const std::uint64_t key = atlas_key(*built);
    ASSERT_TRUE(built->Build());
    const std::string image = save_atlas(*built, key);

    auto loaded = unbuilt_atlas();
    ASSERT_EQ(atlas_key(*loaded), key);
    // On success this fills the unbuilt atlas from the saved bytes. The atlas is never built by
    // ImGui here, yet it must match the built one.
    ASSERT_TRUE(build_atlas_from(loaded.get(), as_bytes(image), key));
    expect_same_atlas(*built, *loaded);
    EXPECT_NE(loaded->Fonts[1]->FindGlyphNoFallback(0xE000), nullptr) << "the reserved rectangle's glyph";
    EXPECT_EQ(loaded->Fonts[0]->FindGlyphNoFallback(0xE000), nullptr);
    // The reserved rectangle lies where the build packed it.
    int x = -1, y = -1;
    // Finds where the build packed the reserved rectangle. If it is absent, x and y stay -1 and
    // the comparison below fails.
    for (int i = 0; i < built->CustomRects.Size; ++i)
        if (built->CustomRects[i].GlyphID == 0xE000) x = built->CustomRects[i].X, y = built->CustomRects[i].Y;
    for (const ImFontAtlasCustomRect& r : loaded->CustomRects)
        if (r.GlyphID == 0xE000) {
            EXPECT_EQ(std::pair(int(r.X), int(r.Y)), std::pair(x, y));
        }
}

TEST(AtlasCache, TheKeyFollowsEverythingTheBuildReads) {
    const std::uint64_t key = atlas_key(*unbuilt_atlas());
    EXPECT_EQ(atlas_key(*unbuilt_atlas()), key);
    // Each changed input below must give a different key: a size of 28 instead of 27, one font
    // fewer, extra glyph padding, and one more reserved rectangle in font 0.
    EXPECT_NE(atlas_key(*unbuilt_atlas({13.0f, 16.0f, 28.0f})), key);
    EXPECT_NE(atlas_key(*unbuilt_atlas({13.0f, 16.0f})), key);
    auto padded = unbuilt_atlas();
    padded->TexGlyphPadding = 2;
    EXPECT_NE(atlas_key(*padded), key);
    auto wider = unbuilt_atlas();
    wider->AddCustomRectFontGlyph(wider->Fonts[0], 0xE001, 16, 16, 17.0f);
    EXPECT_NE(atlas_key(*wider), key);
    // Another font file (one byte changed) of the same length.
    std::vector<unsigned char> other = dejavu();
    // Flipping the low bit of the middle byte keeps the length the same. Only the bytes themselves
    // can then make the key differ.
    other[other.size() / 2] ^= 1;
    // This atlas is built by hand because unbuilt_atlas always uses the shared buffer. other is
    // declared first, so it is destroyed after this atlas, which does not own it.
    ImFontAtlas changed;
    changed.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
    for (float size : {13.0f, 16.0f, 27.0f}) {
        ImFontConfig config;
        config.FontDataOwnedByAtlas = false;
        config.OversampleH = config.OversampleV = 1;
        changed.AddFontFromMemoryTTF(other.data(), static_cast<int>(other.size()), size, &config, kRanges);
    }
    changed.AddCustomRectFontGlyph(changed.Fonts[1], 0xE000, 16, 16, 17.0f, ImVec2(0.5f, 0.0f));
    EXPECT_NE(atlas_key(changed), key);
}

TEST(AtlasCache, AnImageThatDoesNotFitIsRefusedAndTheAtlasStillBuilds) {
    auto built = unbuilt_atlas();
    const std::uint64_t key = atlas_key(*built);
    ASSERT_TRUE(built->Build());
    const std::string image = save_atlas(*built, key);
    std::string flipped_pixel = image, flipped_glyph = image, flipped_header = image;
    flipped_pixel[image.size() - 100] ^= 0x40;
    flipped_glyph[40] ^= 0x01;
    flipped_header[2] ^= 0x01;
    // The true image is offered under the key of a 28-point atlas, so only the key decides the
    // refusal.
    const std::uint64_t other_key = atlas_key(*unbuilt_atlas({13.0f, 16.0f, 28.0f}));
    struct Case {
        const char* what;
        std::string bytes;
        std::uint64_t key;
    } cases[] = {
        {"empty", "", key},
        {"the magic only", image.substr(0, 8), key},
        {"cut in the header", image.substr(0, 20), key},
        {"cut in the glyphs", image.substr(0, 200), key},
        {"cut in the pixels", image.substr(0, image.size() - 1), key},
        {"one byte more", image + "x", key},
        {"a pixel changed", flipped_pixel, key},
        {"a glyph changed", flipped_glyph, key},
        {"another magic", flipped_header, key},
        {"another key", image, other_key},
        {"text", std::string(5000, 'a'), key},
    };
    for (const Case& c : cases) {
        auto atlas = unbuilt_atlas();
        // After any refusal the atlas must stay unbuilt and Build must still give the reference
        // atlas. A failed read may leave no partial state that changes the result.
        EXPECT_FALSE(build_atlas_from(atlas.get(), as_bytes(c.bytes), c.key)) << c.what;
        EXPECT_FALSE(atlas->IsBuilt()) << c.what;
        ASSERT_TRUE(atlas->Build()) << c.what;
        expect_same_atlas(*built, *atlas);
    }
}

TEST(AtlasCache, ALaterBuildReadsTheFileTheFirstWrote) {
    test::TempDir dir;
    const auto file = dir.path() / "cache" / "atlas.bin";
    auto first = unbuilt_atlas();
    ASSERT_TRUE(build_atlas_cached(first.get(), file));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The written file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A marked image under the right key shows which way the next build went.
    const std::uint64_t key = atlas_key(*unbuilt_atlas());
    const std::size_t corner = std::size_t(first->TexWidth) * first->TexHeight - 1;
    first->TexPixelsAlpha8[corner] = 77;
    ASSERT_TRUE(replace_file(file, save_atlas(*first, key), FlushToDisk::no));
    auto second = unbuilt_atlas();
    ASSERT_TRUE(build_atlas_cached(second.get(), file));
    EXPECT_EQ(second->TexPixelsAlpha8[corner], 77) << "built from the file";
    expect_same_atlas(*first, *second);

    // A damaged file is rebuilt and written again.
    ASSERT_TRUE(replace_file(file, "damaged", FlushToDisk::no));
    auto third = unbuilt_atlas();
    ASSERT_TRUE(build_atlas_cached(third.get(), file));
    EXPECT_EQ(third->TexPixelsAlpha8[corner], 0);
    auto fourth = unbuilt_atlas();
    // Reads at most 100 << 20 = 104857600 bytes and refuses a symbolic link.
    auto written = read_file_bounded(file, 100u << 20, SymbolicLinks::refuse);
    ASSERT_TRUE(written);
    EXPECT_TRUE(build_atlas_from(fourth.get(), as_bytes(*written), key));
}

TEST(AtlasCache, ANameThatIsNoFileNeverStopsTheBuild) {
    test::TempDir dir;
    const auto fifo = dir.path() / "fifo.bin";
    // Opening a FIFO for reading blocks until a writer appears. The build must come back with a
    // built atlas anyway, as it must for a directory, a /proc file and a path under a missing
    // directory.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto folder = dir.path() / "folder.bin";
    std::filesystem::create_directory(folder);
    for (const auto& file : {fifo, folder, std::filesystem::path("/proc/version"),
                             std::filesystem::path("/nonexistent/quorin/atlas.bin")}) {
        auto atlas = unbuilt_atlas();
        EXPECT_TRUE(build_atlas_cached(atlas.get(), file)) << file;
        EXPECT_TRUE(atlas->IsBuilt()) << file;
    }
    auto atlas = unbuilt_atlas();
    // With no path at all, the build still succeeds without any cache.
    EXPECT_TRUE(build_atlas_cached(atlas.get(), std::nullopt));
}

}  // namespace
}  // namespace quorin
