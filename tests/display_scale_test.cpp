// The desktop's display scale without a window: the content scale read as
// pixels per point, points and pixels, the toolkit's frame in points, and
// fonts baked for a dense screen that still measure in points.
#include "design/theme.h"
#include "platform/display_scale.h"

#include "gui_harness.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <cfloat>
#include <cmath>
#include <limits>

namespace quorin {
namespace {

TEST(DisplayScale, ContentScaleAsPixelsPerPoint) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float x, y, expected;
    } cases[] = {
        {1.0f, 1.0f, 1.0f},    // 96 dpi
        {1.5f, 1.5f, 1.5f},    // 144 dpi
        {1.25f, 1.25f, 1.25f}, // 120 dpi
        {2.0f, 2.0f, 2.0f},    // 192 dpi
        {0.0f, 0.0f, 1.0f},    // unknown
        {-1.5f, 1.5f, 1.0f},   {nan, 1.0f, 1.0f}, {inf, inf, 1.0f},
        {0.1f, 0.1f, 0.5f},    // a broken Xft.dpi never makes text vanish
        {40.0f, 40.0f, 4.0f},  // nor fills the screen with one letter
    };
    for (const Case& c : cases) EXPECT_FLOAT_EQ(pixels_per_point(c.x, c.y), c.expected) << c.x;
}

TEST(DisplayScale, PointsAsWholePixels) {
    struct Case {
        float points, scale;
        int pixels;
    } cases[] = {
        {886, 1.0f, 886}, {886, 1.5f, 1329}, {510, 1.5f, 765}, {44, 1.5f, 66},
        {30, 1.5f, 45},   {30, 1.25f, 38},   {360, 2.0f, 720},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_pixels(c.points, c.scale), c.pixels) << c.points << " x " << c.scale;
        EXPECT_NEAR(to_points(c.pixels, c.scale), c.points, 0.5f / c.scale);
    }
}

// The backend reports window pixels; the frame the screens see is in points.
TEST(DisplayScale, FrameInPoints) {
    ImGuiIO io;
    io.DisplaySize = ImVec2(1329, 765);
    io.DisplayFramebufferScale = ImVec2(1, 1);
    io.MousePos = ImVec2(1263, 30);
    apply_pixels_per_point(io, 1.5f);
    EXPECT_FLOAT_EQ(io.DisplaySize.x, 886);
    EXPECT_FLOAT_EQ(io.DisplaySize.y, 510);
    EXPECT_FLOAT_EQ(io.DisplayFramebufferScale.x, 1.5f);
    EXPECT_FLOAT_EQ(io.DisplayFramebufferScale.y, 1.5f);
    EXPECT_FLOAT_EQ(io.MousePos.x, 842);
    EXPECT_FLOAT_EQ(io.MousePos.y, 20);

    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);  // the pointer outside the window
    apply_pixels_per_point(io, 1.5f);
    EXPECT_EQ(io.MousePos.x, -FLT_MAX);

    ImGuiIO plain;
    plain.DisplaySize = ImVec2(886, 510);
    plain.MousePos = ImVec2(3, 4);
    apply_pixels_per_point(plain, 1.0f);
    EXPECT_FLOAT_EQ(plain.DisplaySize.x, 886);
    EXPECT_FLOAT_EQ(plain.MousePos.x, 3);
}

// At 150 % every font is rasterised at one and a half times its size, yet
// measures in points as at 100 %: the layout is the same, the glyphs carry
// more texels.
TEST(DisplayScale, FontsBakedForTheScaleMeasureInPoints) {
    test::GuiHarness gui;
    ImGuiContext* context = ImGui::GetCurrentContext();
    const char* sample = "Войти в Кворин";
    auto measure = [&](float size, FontFace face) {
        ImFont* font = font_for_face(size, face);
        const ImFontGlyph* glyph = font->FindGlyphNoFallback(u'Ж');
        const float texels = (glyph->U1 - glyph->U0) * static_cast<float>(ImGui::GetIO().Fonts->TexWidth);
        struct {
            float font_size, width, glyph_width, texels;
        } m{font->FontSize, font->CalcTextSizeA(size, FLT_MAX, 0, sample).x, glyph->X1 - glyph->X0, texels};
        return m;
    };
    struct Case {
        float size;
        FontFace face;
    } cases[] = {{kBodyTextSize, FontFace::regular}, {14.0f, FontFace::regular}, {kBodyTextSize, FontFace::bold}};
    for (const Case& c : cases) {
        const auto plain = measure(c.size, c.face);
        ImGui::GetIO().DisplayFramebufferScale = ImVec2(1.5f, 1.5f);
        ASSERT_TRUE(load_fonts(context, FontSet::all));
        const auto dense = measure(c.size, c.face);
        ImGui::GetIO().DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
        ASSERT_TRUE(load_fonts(context, FontSet::all));
        EXPECT_FLOAT_EQ(dense.font_size, c.size);
        EXPECT_NEAR(dense.width, plain.width, c.size * 0.5f) << c.size;
        EXPECT_NEAR(dense.glyph_width, plain.glyph_width, 1.0f) << c.size;
        EXPECT_NEAR(dense.texels, plain.texels * 1.5f, 1.5f) << c.size;
        EXPECT_NEAR(dense.texels, dense.glyph_width * 1.5f, 1.0f) << c.size;
    }
    // The reaction emoji too.
    ImGui::GetIO().DisplayFramebufferScale = ImVec2(1.5f, 1.5f);
    ASSERT_TRUE(load_fonts(context, FontSet::all));
    const ImFontGlyph* heart = font_for_size(kBodyTextSize)->FindGlyphNoFallback(static_cast<ImWchar>(kEmojiGlyphBase));
    const float heart_width = heart ? heart->X1 - heart->X0 : 0.0f;
    const bool emoji = emoji_glyphs_loaded();
    ImGui::GetIO().DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
    ASSERT_TRUE(load_fonts(context, FontSet::all));
    if (emoji) {
        EXPECT_NEAR(heart_width, kBodyTextSize, 1.0f);
    }
}

}  // namespace
}  // namespace quorin
