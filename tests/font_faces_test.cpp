// The font loaders of design/font_faces in a toolkit context with no
// renderer: one font of DejaVu Sans, the colour emoji and the fallback
// faces, glyphs made at the sizes drawn and the texture requests served as
// a renderer would. What a glyph looks like is read back from the atlas.
#include "design/font_faces.h"
#include "support/served_textures.h"

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quorin {
namespace {

constexpr const char* kTextFace = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// The six reactions the program shows; the heart is of text presentation.
constexpr std::array<char32_t, 6> kReactions = {0x2764, 0x1F44D, 0x1F389, 0x1F604, 0x1F440, 0x2705};

enum Source : int { kText = 0, kEmoji = 1, kFallback = 2 };

std::string utf8(char32_t c) {
    char buffer[8] = {};
    ImTextCharToUtf8(buffer, static_cast<unsigned>(c));
    return buffer;
}

std::string hex(char32_t c) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
    return buffer;
}

// What a glyph's rectangle in the atlas holds.
struct Ink {
    int visible = 0;    // alpha above a quarter
    int chromatic = 0;  // of those, red, green and blue apart by more than 48
    int painted = 0;    // of those, not white: a grey glyph's ink is all white
};

class FontFaces : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1200, 800);
        io.DeltaTime = 1.0f / 60.0f;
        io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
        atlas_ = io.Fonts;
        font_ = atlas_->AddFontFromFileTTF(kTextFace, 16.0f);
        ASSERT_NE(font_, nullptr) << kTextFace;
        ASSERT_TRUE(add_colour_emoji_source(atlas_, font_, kReactions));
        ASSERT_TRUE(add_fallback_source(atlas_, font_));
        ASSERT_EQ(font_->Sources.Size, 3);
    }

    void TearDown() override { ImGui::DestroyContext(context_); }

    // One frame that draws each text at each size, then its texture
    // requests served.
    void draw_frame(const std::vector<std::string>& texts, const std::vector<float>& sizes) {
        ImGui::NewFrame();
        ImGui::Begin("text");
        for (float size : sizes) {
            ImGui::PushFont(font_, size);
            for (const std::string& text : texts) ImGui::TextUnformatted(text.c_str());
            ImGui::PopFont();
        }
        ImGui::End();
        ImGui::Render();
        test::serve_texture_requests();
    }

    ImFontBaked* baked(float size, float density = 1.0f) { return font_->GetFontBaked(size, density); }

    // The glyph the font has for `c`, or null when it draws the replacement.
    const ImFontGlyph* glyph(char32_t c, float size, float density = 1.0f) {
        return baked(size, density)->FindGlyphNoFallback(static_cast<ImWchar>(c));
    }

    Ink ink_of(const ImFontGlyph& glyph) {
        Ink ink;
        if (glyph.PackId == ImFontAtlasRectId_Invalid) return ink;
        const ImTextureRect* r = ImFontAtlasPackGetRect(atlas_, glyph.PackId);
        ImTextureData* texture = atlas_->TexData;
        EXPECT_EQ(texture->Format, ImTextureFormat_RGBA32);
        for (int y = 0; y < r->h; ++y)
            for (int x = 0; x < r->w; ++x) {
                const auto* p = static_cast<const unsigned char*>(texture->GetPixelsAt(r->x + x, r->y + y));
                if (p[3] < 64) continue;
                ++ink.visible;
                const int hi = std::max({p[0], p[1], p[2]}), lo = std::min({p[0], p[1], p[2]});
                ink.chromatic += hi - lo > 48;
                ink.painted += lo < 200;
            }
        return ink;
    }

    // The width in atlas pixels of the glyph's picture.
    int pixel_width(const ImFontGlyph& glyph) {
        return glyph.PackId == ImFontAtlasRectId_Invalid ? 0 : ImFontAtlasPackGetRect(atlas_, glyph.PackId)->w;
    }

    ImGuiContext* context_ = nullptr;
    ImFontAtlas* atlas_ = nullptr;
    ImFont* font_ = nullptr;
};

// Every emoji, the heart and the smile DejaVu also has among them, comes in
// colour from the emoji face at every size and density, about a square of
// the size, on the line as the text beside it.
TEST_F(FontFaces, EmojiAreColouredSquaresOfTheSizeOnTheLine) {
    struct Case {
        float size, density;
    };
    // 140: past the size where the toolkit asks for advances alone first.
    const Case cases[] = {{12, 1}, {16, 1}, {26, 1}, {40, 1}, {16, 2}, {13, 1.5f}, {140, 1}};
    struct Emoji {
        char32_t c;
        bool chromatic;  // 👀 is drawn in greys and black
    };
    const Emoji emoji[] = {{0x1F600, true}, {0x2764, true},  {0x1F44D, true}, {0x1F389, true},
                           {0x1F604, true}, {0x1F440, false}, {0x2705, true}};
    static_assert(std::size(emoji) == kReactions.size() + 1);
    std::vector<std::string> texts;
    for (const Emoji& e : emoji) texts.push_back("A" + utf8(e.c));
    for (const Case& k : cases) {
        // Drawn first, as the program does; then read back.
        ImGui::GetIO().DisplayFramebufferScale = ImVec2(k.density, k.density);
        draw_frame(texts, {k.size});
        for (const auto& [c, chromatic] : emoji) {
            SCOPED_TRACE(hex(c) + " at " + std::to_string(k.size) + " x" + std::to_string(k.density));
            const ImFontGlyph* g = glyph(c, k.size, k.density);
            ASSERT_NE(g, nullptr);
            EXPECT_EQ(g->SourceIdx, kEmoji);
            EXPECT_TRUE(g->Colored);
            EXPECT_TRUE(g->Visible);
            EXPECT_NEAR(g->AdvanceX, k.size, k.size * 0.15f);
            EXPECT_NEAR(g->X1 - g->X0, k.size, k.size * 0.15f);
            // Made at the density drawn, not stretched from a smaller one.
            EXPECT_NEAR(static_cast<float>(pixel_width(*g)), (g->X1 - g->X0) * k.density, 1.0f);
            const Ink ink = ink_of(*g);
            const int area = static_cast<int>((g->X1 - g->X0) * (g->Y1 - g->Y0) * k.density * k.density);
            EXPECT_GT(ink.visible, area / 3);
            EXPECT_GT(ink.painted, ink.visible / 10);
            if (chromatic) {
                EXPECT_GT(ink.chromatic, ink.visible / 4);
            }
            // Inside the line, reaching above the capital's top and below
            // the baseline the capital stands on.
            const ImFontGlyph* a = glyph('A', k.size, k.density);
            ASSERT_NE(a, nullptr);
            EXPECT_GE(g->Y0, -1.0f);
            EXPECT_LE(g->Y1, k.size + 1.0f);
            EXPECT_LE(g->Y0, a->Y0);
            EXPECT_GT(g->Y1, a->Y1 + k.size * 0.08f);
            EXPECT_LT(g->Y1, a->Y1 + k.size * 0.35f);
        }
    }
}

// Which source draws a character: text from DejaVu, emoji in colour, a
// character none of the loaded faces has from the face fontconfig finds,
// and one no face has as the replacement mark.
TEST_F(FontFaces, EachCharacterComesFromItsFace) {
    struct Case {
        char32_t c;
        int source;  // -1: the replacement mark
        bool colour;
    };
    const Case cases[] = {
        {'A', kText, false},
        {0x0416, kText, false},   // Ж
        {0x263A, kText, false},   // ☺ of the picker button: text presentation stays text
        {0x2764, kEmoji, true},   // ❤ a reaction, though DejaVu has one
        {0x1F604, kEmoji, true},  // 😄 emoji presentation, though DejaVu has one
        {0x1F680, kEmoji, true},  // 🚀 DejaVu has none
        {0x4E2D, kFallback, false},  // 中
        {0x65E5, kFallback, false},  // 日
        {0x10FFFD, -1, false},       // private use: no face
        {0xE123, -1, false},         // private use
    };
    for (float size : {12.0f, 26.0f}) {
        std::vector<std::string> texts;
        for (const Case& k : cases) texts.push_back(utf8(k.c));
        draw_frame(texts, {size});
        for (const Case& k : cases) {
            SCOPED_TRACE(hex(k.c) + " at " + std::to_string(size));
            const ImFontGlyph* g = glyph(k.c, size);
            if (k.source < 0) {
                EXPECT_EQ(g, nullptr);
                // Drawn as the font's fallback, the replacement mark.
                EXPECT_EQ(font_->FallbackChar, static_cast<ImWchar>(0xFFFD));
                const ImFontGlyph* shown = baked(size)->FindGlyph(static_cast<ImWchar>(k.c));
                ASSERT_NE(shown, nullptr);
                EXPECT_EQ(shown->Codepoint, 0xFFFDu);
                continue;
            }
            ASSERT_NE(g, nullptr);
            EXPECT_EQ(g->SourceIdx, k.source);
            EXPECT_EQ(static_cast<bool>(g->Colored), k.colour);
            EXPECT_TRUE(g->Visible);
            EXPECT_GT(ink_of(*g).visible, 4);
            EXPECT_GT(g->AdvanceX, size * 0.3f);
            // Standing on the text's line.
            EXPECT_GE(g->Y0, -1.0f);
            EXPECT_LE(g->Y1, size + 1.0f);
        }
    }
}

// fontconfig is asked once per character, whatever the sizes and fonts
// that draw it; the answer "no face" is kept too. Text the loaded faces
// have never asks.
TEST_F(FontFaces, FontconfigIsAskedOncePerCharacter) {
    const FallbackStats start = fallback_stats();
    draw_frame({"Sign in \t\xD0\x96 \xE2\x9D\xA4 \xF0\x9F\x98\x84 \xE2\x80\xA6"}, {11.5f, 16, 42.64f});
    EXPECT_EQ(fallback_stats().fontconfig_queries, start.fontconfig_queries);

    const std::vector<std::string> texts = {utf8(0x4E09), utf8(0x4E0A) + utf8(0x4E09), utf8(0x10FFFC)};
    const FallbackStats before = fallback_stats();
    draw_frame(texts, {12, 16, 26, 40});
    const FallbackStats first = fallback_stats();
    EXPECT_EQ(first.fontconfig_queries - before.fontconfig_queries, 3u);
    draw_frame(texts, {14, 16, 30});
    EXPECT_EQ(fallback_stats().fontconfig_queries, first.fontconfig_queries);
    // A new context and atlas, as a second window has.
    ImGui::DestroyContext(context_);
    SetUp();
    draw_frame(texts, {18});
    EXPECT_EQ(fallback_stats().fontconfig_queries, first.fontconfig_queries);
    EXPECT_NE(glyph(0x4E09, 18), nullptr);
    EXPECT_EQ(glyph(0x10FFFC, 18), nullptr);
}

TEST_F(FontFaces, SourcesMergeOnlyIntoTheLastFont) {
    ImFont* second = atlas_->AddFontFromFileTTF(kTextFace, 20.0f);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(add_colour_emoji_source(atlas_, font_));
    EXPECT_FALSE(add_fallback_source(atlas_, font_));
    EXPECT_FALSE(add_fallback_source(atlas_, nullptr));
    EXPECT_EQ(font_->Sources.Size, 3);
    EXPECT_TRUE(add_colour_emoji_source(atlas_, second));
    EXPECT_EQ(second->Sources.Size, 2);
    // Without the heart named, it stays the text face's; emoji of emoji
    // presentation are still in colour.
    const ImFontGlyph* heart = second->GetFontBaked(20)->FindGlyphNoFallback(0x2764);
    ASSERT_NE(heart, nullptr);
    EXPECT_EQ(heart->SourceIdx, kText);
    const ImFontGlyph* smile = second->GetFontBaked(20)->FindGlyphNoFallback(0x1F604);
    ASSERT_NE(smile, nullptr);
    EXPECT_EQ(smile->SourceIdx, kEmoji);
}

using CharacterRanges = std::vector<std::pair<char32_t, char32_t>>;

// The ranges the text face gives up, found the plain way: every codepoint
// of the emoji blocks and of `colour_too` asked of the text source's loader
// and of the emoji face. A character the text face lacks neither opens nor
// ends a range; the blocks end one; at most 31 are kept.
CharacterRanges scan_every_codepoint(ImFontAtlas* atlas, ImFontConfig* text, FT_Face emoji,
                                     std::span<const char32_t> colour_too) {
    const ImFontLoader* loader = text->FontLoader ? text->FontLoader : atlas->FontLoader;
    std::vector<std::pair<char32_t, char32_t>> blocks = {{0x2000, 0x2BFF}, {0x1F000, 0x1FAFF}};
    for (char32_t c : colour_too) blocks.emplace_back(c, c);
    std::sort(blocks.begin(), blocks.end());
    std::vector<bool> seen(0x20000);
    CharacterRanges ranges;
    bool open = false;
    auto close = [&] {
        if (open && ranges.size() > 31) ranges.pop_back();
        open = false;
    };
    for (const auto& [from, to] : blocks) {
        for (char32_t c = from; c <= to; ++c) {
            if (seen[c]) continue;
            seen[c] = true;
            if (!loader->FontSrcContainsGlyph(atlas, text, static_cast<ImWchar>(c))) continue;
            const bool colour = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION) ||
                                std::find(colour_too.begin(), colour_too.end(), c) != colour_too.end();
            if (colour && FT_Get_Char_Index(emoji, c) != 0) {
                if (!open) ranges.emplace_back(c, c);
                open = true;
                ranges.back().second = c;
            } else {
                close();
            }
        }
        close();
    }
    return ranges;
}

CharacterRanges excluded_ranges(const ImFontConfig* text) {
    CharacterRanges ranges;
    if (const ImWchar* r = text->GlyphExcludeRanges)
        for (; r[0] != 0; r += 2) ranges.emplace_back(r[0], r[1]);
    return ranges;
}

std::string ranges_text(const CharacterRanges& ranges) {
    std::string text;
    for (const auto& [first, last] : ranges) text += hex(first) + "-" + hex(last) + " ";
    return text;
}

// The text face gives up to the emoji face exactly the ranges a scan of
// every codepoint finds: for the program's three DejaVu Sans faces and one
// with fewer characters; with and without characters named to be in colour
// (the heart inside the blocks, the adjacent (c) and (R) outside them, one
// the text face lacks, or so many that ranges are dropped); and with a text
// source of another loader, which alone answers which characters it has.
// DejaVu Sans's ranges span characters it lacks.
TEST(FontFacesColourExclusions, AreThoseOfAScanOfEveryCodepoint) {
    constexpr const char* kMonoFace = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
    constexpr const char* kBoldFace = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
    constexpr const char* kObliqueFace = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf";
    constexpr std::array<char32_t, 4> kNamed = {0x00AE, 0x2764, 0x00A9, 0x3297};
    // The toolkit's FreeType loader, but without (c) and the heart: the
    // text face's charmap is not what a loader of its own answers.
    static const ImFontLoader own_loader = [] {
        ImFontLoader loader = *ImGuiFreeType::GetFontLoader();
        loader.Name = "FreeType without (c) and the heart";
        // A source's own loader sets nothing up: the atlas's FreeType loader
        // made the library its faces are opened in.
        loader.LoaderInit = nullptr;
        loader.LoaderShutdown = nullptr;
        loader.FontSrcContainsGlyph = [](ImFontAtlas* atlas, ImFontConfig* src, ImWchar c) {
            return c != 0x00A9 && c != 0x2764 && ImGuiFreeType::GetFontLoader()->FontSrcContainsGlyph(atlas, src, c);
        };
        return loader;
    }();
    // Every emoji of text presentation named: more ranges than are kept.
    std::vector<char32_t> all_named;
    for (char32_t c = 0; c <= 0x1FAFF; ++c)
        if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI) &&
            !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION))
            all_named.push_back(c);
    struct Case {
        const char* face;
        const ImFontLoader* loader;
        std::span<const char32_t> colour_too;
        bool capped;  // ranges past the 31st dropped
    };
    const Case cases[] = {
        {kTextFace, nullptr, {}, false},
        {kTextFace, nullptr, kReactions, false},
        {kBoldFace, nullptr, kReactions, false},
        {kObliqueFace, nullptr, kReactions, false},
        {kTextFace, nullptr, kNamed, false},
        {kMonoFace, nullptr, kNamed, false},
        {kTextFace, &own_loader, kNamed, false},
        {kTextFace, nullptr, all_named, true},
        {kTextFace, &own_loader, all_named, true},
    };
    struct FreeType {
        FT_Library library = nullptr;
        FT_Face emoji = nullptr;
        ~FreeType() {
            if (emoji) FT_Done_Face(emoji);
            if (library) FT_Done_FreeType(library);
        }
    } freetype;
    ASSERT_EQ(FT_Init_FreeType(&freetype.library), 0);
    constexpr const char* kEmojiFace = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf";
    ASSERT_EQ(FT_New_Face(freetype.library, kEmojiFace, 0, &freetype.emoji), 0);
    ASSERT_EQ(FT_Select_Charmap(freetype.emoji, FT_ENCODING_UNICODE), 0);
    FT_Face emoji = freetype.emoji;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.face) + (k.loader ? " own loader" : "") + ", " +
                     std::to_string(k.colour_too.size()) + " named");
        ImGuiContext* context = ImGui::CreateContext();
        ImFontAtlas* atlas = ImGui::GetIO().Fonts;
        ImFontConfig config;
        config.FontLoader = k.loader;
        ImFont* font = atlas->AddFontFromFileTTF(k.face, 16.0f, &config);
        ASSERT_NE(font, nullptr);
        ImFontConfig* text = font->Sources[0];
        const ImFontLoader* loader = text->FontLoader ? text->FontLoader : atlas->FontLoader;
        const CharacterRanges expected = scan_every_codepoint(atlas, text, emoji, k.colour_too);
        ASSERT_TRUE(add_colour_emoji_source(atlas, font, k.colour_too));
        const CharacterRanges found = excluded_ranges(text);
        EXPECT_EQ(found, expected) << "found:    " << ranges_text(found) << "\nexpected: " << ranges_text(expected);

        // The reference is not empty-handed: it excludes the characters
        // named, and in DejaVu Sans, which has emoji of the second block,
        // spans characters the text face lacks.
        if (k.capped) {
            EXPECT_EQ(expected.size(), 31u);
        } else {
            auto excluded = [&](char32_t c) {
                return std::any_of(expected.begin(), expected.end(),
                                   [c](const auto& r) { return r.first <= c && c <= r.second; });
            };
            for (char32_t c : {char32_t{0x2764}, char32_t{0x00A9}}) {
                const bool named = std::find(k.colour_too.begin(), k.colour_too.end(), c) != k.colour_too.end() &&
                                   loader->FontSrcContainsGlyph(atlas, text, static_cast<ImWchar>(c));
                EXPECT_EQ(excluded(c), named) << hex(c);
            }
            if (k.face == kTextFace) {
                EXPECT_TRUE(excluded(0x1F604));
                bool spans_lacking = false;
                for (const auto& [first, last] : expected)
                    for (char32_t c = first; c <= last; ++c)
                        spans_lacking |= !loader->FontSrcContainsGlyph(atlas, text, static_cast<ImWchar>(c));
                EXPECT_TRUE(spans_lacking);
            }
        }
        ImGui::DestroyContext(context);
    }
}

// A channel of 1,000 distinct CJK characters and 300 emoji at one size:
// the atlas holds them in a few megabytes, and the fallback keeps a few
// faces open.
TEST_F(FontFaces, AtlasStaysBoundedForAThousandCharactersAndThreeHundredEmoji) {
    constexpr float kSize = 16.0f;
    std::vector<std::string> lines;
    std::string line;
    for (char32_t c = 0x4E00; c < 0x4E00 + 1000; ++c) {
        line += utf8(c);
        if (line.size() >= 120) lines.push_back(std::move(line)), line.clear();
    }
    int emoji = 0;
    for (char32_t c = 0x1F300; c < 0x1FAFF && emoji < 300; ++c) {
        const ImFontGlyph* g = glyph(c, kSize);
        if (!g || g->SourceIdx != kEmoji) continue;
        line += utf8(c);
        ++emoji;
        if (line.size() >= 120) lines.push_back(std::move(line)), line.clear();
    }
    lines.push_back(line);
    ASSERT_EQ(emoji, 300);
    const FallbackStats before = fallback_stats();
    for (int frame = 0; frame < 3; ++frame) draw_frame(lines, {kSize});

    int cjk = 0;
    for (char32_t c = 0x4E00; c < 0x4E00 + 1000; ++c)
        if (const ImFontGlyph* g = glyph(c, kSize); g && g->SourceIdx == kFallback && g->Visible) ++cjk;
    EXPECT_GE(cjk, 990);
    const ImTextureData* texture = atlas_->TexData;
    const std::size_t bytes = static_cast<std::size_t>(texture->Width) * texture->Height * texture->BytesPerPixel;
    const FallbackStats after = fallback_stats();
    std::printf("atlas %dx%d, %.1f MiB; %d CJK from the fallback, %d emoji; fontconfig asked %zu times, %zu faces open\n",
                texture->Width, texture->Height, static_cast<double>(bytes) / (1 << 20), cjk, emoji,
                after.fontconfig_queries - before.fontconfig_queries, after.open_faces);
    RecordProperty("atlas_width", texture->Width);
    RecordProperty("atlas_height", texture->Height);
    EXPECT_LE(bytes, std::size_t{8} << 20);
    EXPECT_LE(after.fontconfig_queries - before.fontconfig_queries, 1000u);
    EXPECT_LE(after.open_faces, kMaxOpenFallbackFaces);
}

// Channel after channel of 1,000 distinct CJK characters and 300 emoji, each
// shown for a few frames, as a user reading one channel after another: the
// size in use keeps every glyph it drew, so without a bound the atlas grows
// with every channel (2048x4096, 32 MiB, by the seventeenth). With it the
// atlas a channel is shown from stays under the limit, and the channel's
// characters are all drawn from their faces.
TEST_F(FontFaces, AtlasStaysBoundedAsChannelsOfDistinctCharactersAreShownInTurn) {
    constexpr float kSize = 16.0f;
    constexpr int kChannels = 20;
    keep_atlas_bounded(context_);
    keep_atlas_bounded(context_);  // hooked once
    int hooks = 0;
    for (const ImGuiContextHook& hook : context_->Hooks) hooks += hook.Type == ImGuiContextHookType_NewFramePre;
    EXPECT_EQ(hooks, 1);
    std::vector<char32_t> emoji;
    for (char32_t c = 0x1F300; c < 0x1FAFF; ++c)
        if (const ImFontGlyph* g = glyph(c, kSize); g && g->SourceIdx == kEmoji) emoji.push_back(c);
    ASSERT_GE(emoji.size(), 900u);
    std::size_t largest = 0;
    for (int channel = 0; channel < kChannels; ++channel) {
        SCOPED_TRACE("channel " + std::to_string(channel));
        const char32_t first = 0x4E00 + static_cast<char32_t>(channel) * 1000;
        std::vector<std::string> lines;
        std::string line;
        auto add = [&](char32_t c) {
            line += utf8(c);
            if (line.size() >= 120) lines.push_back(std::move(line)), line.clear();
        };
        for (char32_t c = first; c < first + 1000; ++c) add(c);
        for (std::size_t i = 0; i < 300; ++i) add(emoji[(static_cast<std::size_t>(channel) * 300 + i) % emoji.size()]);
        lines.push_back(line);
        for (int frame = 0; frame < 3; ++frame) {
            draw_frame(lines, {kSize});
            largest = std::max(largest, static_cast<std::size_t>(atlas_->TexData->Width) * atlas_->TexData->Height);
        }
        const ImTextureData* texture = atlas_->TexData;
        ASSERT_LE(texture->Width * texture->Height, kAtlasPixelLimit) << texture->Width << "x" << texture->Height;
        int drawn = 0;
        for (char32_t c = first; c < first + 1000; ++c) {
            const ImFontGlyph* g = glyph(c, kSize);
            if (!g || g->SourceIdx != kFallback || !g->Visible) continue;
            const ImTextureRect* r = ImFontAtlasPackGetRect(atlas_, g->PackId);
            drawn += r && r->x + r->w <= texture->Width && r->y + r->h <= texture->Height;
        }
        EXPECT_GE(drawn, 990);
    }
    // Emptied before it fills, it does not even grow past the limit within a frame.
    EXPECT_LE(largest, static_cast<std::size_t>(kAtlasPixelLimit));
    std::printf("largest atlas: %.1f MiB\n", static_cast<double>(largest * 4) / (1 << 20));
}

}  // namespace
}  // namespace quorin
