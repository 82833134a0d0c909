// The desktop's display scale without a window: the content scale read as
// pixels per point, points and pixels, the toolkit's frame in points, and
// fonts baked for a dense screen that still measure in points.
#include "design/theme.h"
#include "platform/display_scale.h"
#include "platform/dpi_watch.h"

#include "gui_harness.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>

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

// A scale that grows keeps the window inside its monitor's work area; one
// that shrinks again gives back the size in points it had.
TEST(DisplayScale, RescaledWindowStaysInsideTheWorkArea) {
    const IntRect screen{0, 0, 1280, 800};
    const IntRect right_monitor{1280, 30, 1920, 1170};  // beside the first, below a panel
    const FrameSize none{}, framed{2, 24, 2, 2};
    struct Case {
        const char* what;
        ScaledWindow before;
        FrameSize frame;
        float from, to;
        IntRect work;
        ScaledWindow after;
    } cases[] = {
        {"the issue's window: held to the screen, centred", {{90, 50, 1100, 700}, {}}, none, 1.0f, 1.5f, screen,
         {{0, 0, 1280, 800}, WindowSize{1100, 700}}},
        {"and back: its size in points again", {{0, 0, 1280, 800}, WindowSize{1100, 700}}, none, 1.5f, 1.0f, screen,
         {{0, 0, 1100, 700}, {}}},
        {"held at 150 %, still held at 200 %", {{0, 0, 1280, 800}, WindowSize{1100, 700}}, none, 1.5f, 2.0f, screen,
         {{0, 0, 1280, 800}, WindowSize{1100, 700}}},
        {"the sign-in window, too wide only", {{197, 145, 886, 510}, {}}, none, 1.0f, 1.5f, screen,
         {{0, 17, 1280, 765}, WindowSize{886, 510}}},
        {"fits, grown over the right and bottom edges: moved in", {{600, 500, 600, 300}, {}}, none, 1.0f, 1.25f, screen,
         {{530, 425, 750, 375}, {}}},
        {"fits where it is: only grown", {{10, 10, 400, 300}, {}}, none, 1.0f, 1.5f, screen, {{10, 10, 600, 450}, {}}},
        {"shrinks where it is", {{100, 100, 900, 600}, {}}, none, 1.5f, 1.0f, screen, {{100, 100, 600, 400}, {}}},
        {"a frame counts in the room, not in the points", {{1300, 40, 1004, 626}, {}}, framed, 1.0f, 2.0f, right_monitor,
         {{1280, 30, 1920, 1170}, WindowSize{1000, 600}}},
        {"on the second monitor, moved in from its left", {{1200, 40, 404, 326}, {}}, framed, 1.0f, 1.5f, right_monitor,
         {{1280, 40, 604, 476}, {}}},
        {"no work area known", {{900, 600, 1100, 700}, {}}, none, 1.0f, 1.5f, IntRect{}, {{900, 600, 1650, 1050}, {}}},
    };
    for (const Case& c : cases) {
        const ScaledWindow got = rescale_window(c.before, c.frame, c.from, c.to, c.work);
        EXPECT_EQ(got.outer, c.after.outer) << c.what << ": " << got.outer.x << "," << got.outer.y << " "
                                            << got.outer.width << "x" << got.outer.height;
        EXPECT_EQ(got.wanted, c.after.wanted) << c.what;
    }
}

// The toolkit sizes windows in whole points: the display is whole points
// too, rounded up, so a window as large as the display reaches the last
// pixel column and row. Where the pixels make whole points it is exact.
TEST(DisplayScale, DisplayInWholePointsCoversEveryPixel) {
    struct Case {
        float pixels, scale, points;
    } cases[] = {
        {1280, 1.5f, 854}, {800, 1.5f, 534}, {1329, 1.5f, 886}, {765, 1.5f, 510}, {1366, 1.25f, 1093},
        {1280, 1.25f, 1024}, {1919, 2.0f, 960}, {1080, 1.75f, 618}, {886, 1.0f, 886},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pixels << " pixels at " << c.scale);
        const float points = display_points(c.pixels, c.scale);
        EXPECT_EQ(points, c.points);
        // The renderer's frame, as it rounds: every pixel of the window.
        EXPECT_GE(static_cast<int>(IM_TRUNC(points) * c.scale), static_cast<int>(c.pixels));
        EXPECT_LT(points * c.scale, c.pixels + c.scale);
        ImGuiIO io;
        io.DisplaySize = ImVec2(c.pixels, c.pixels);
        io.DisplayFramebufferScale = ImVec2(1, 1);
        apply_pixels_per_point(io, c.scale);
        EXPECT_EQ(io.DisplaySize.x, c.points);
    }
}

// The backend reports window pixels; the frame the screens see is in points.
TEST(DisplayScale, FrameInPoints) {
    test::GuiHarness gui;
    ImGuiIO io;
    io.DisplaySize = ImVec2(1329, 765);
    io.DisplayFramebufferScale = ImVec2(1, 1);
    apply_pixels_per_point(io, 1.5f);
    EXPECT_FLOAT_EQ(io.DisplaySize.x, 886);
    EXPECT_FLOAT_EQ(io.DisplaySize.y, 510);
    EXPECT_FLOAT_EQ(io.DisplayFramebufferScale.x, 1.5f);
    EXPECT_FLOAT_EQ(io.DisplayFramebufferScale.y, 1.5f);

    // The backend queues the pointer in pixels; each move becomes points
    // once, and a frame with no move keeps the pointer where it was.
    ImGuiIO& live = ImGui::GetIO();
    auto pointer_after_frame = [&](std::optional<ImVec2> move, float scale) {
        if (move) live.AddMousePosEvent(move->x, move->y);
        apply_pixels_per_point(live, scale);
        ImVec2 seen;
        gui.frame([&] { seen = ImGui::GetIO().MousePos; });
        return seen;
    };
    ImVec2 at = pointer_after_frame(ImVec2(1263, 30), 1.5f);
    EXPECT_FLOAT_EQ(at.x, 842);
    EXPECT_FLOAT_EQ(at.y, 20);
    at = pointer_after_frame(std::nullopt, 1.5f);
    EXPECT_FLOAT_EQ(at.x, 842);
    EXPECT_FLOAT_EQ(at.y, 20);
    at = pointer_after_frame(ImVec2(-FLT_MAX, -FLT_MAX), 1.5f);  // the pointer outside the window
    EXPECT_FALSE(ImGui::IsMousePosValid(&at));
    at = pointer_after_frame(ImVec2(3, 4), 1.0f);
    EXPECT_FLOAT_EQ(at.x, 3);

    ImGuiIO plain;
    plain.DisplaySize = ImVec2(886, 510);
    apply_pixels_per_point(plain, 1.0f);
    EXPECT_FLOAT_EQ(plain.DisplaySize.x, 886);
}

// At 150 % every glyph is made at one and a half times its size, yet
// measures in points as at 100 %: the layout is the same, the glyphs carry
// more texels. A change of the scale takes effect at the next frame, with
// the fonts as they were loaded.
TEST(DisplayScale, GlyphsMadeForTheFrameScaleMeasureInPoints) {
    test::GuiHarness gui;
    const char* sample = "Войти в Кворин";
    struct Measure {
        float font_size = 0, width = 0, glyph_width = 0, texels = 0;
    };
    auto measure = [&](float size, FontFace face, float scale) {
        ImGui::GetIO().DisplayFramebufferScale = ImVec2(scale, scale);
        Measure m;
        gui.frame([&] {
            ImGui::Begin("measure");
            ImGui::PushFont(font_for_face(size, face), size);
            ImFontBaked* baked = ImGui::GetFontBaked();
            const ImFontGlyph* glyph = baked->FindGlyphNoFallback(U'Ж');
            const float texels = glyph ? (glyph->U1 - glyph->U0) * static_cast<float>(ImGui::GetIO().Fonts->TexData->Width) : 0;
            const float glyph_width = glyph ? glyph->X1 - glyph->X0 : 0;
            // Measuring makes glyphs, which may move the one found above.
            m = Measure{ImGui::GetFontSize(), ImGui::CalcTextSize(sample).x, glyph_width, texels};
            ImGui::PopFont();
            ImGui::End();
        });
        return m;
    };
    struct Case {
        float size;
        FontFace face;
    } cases[] = {{kBodyTextSize, FontFace::regular}, {14.0f, FontFace::regular}, {kBodyTextSize, FontFace::bold}};
    for (const Case& c : cases) {
        const Measure plain = measure(c.size, c.face, 1.0f);
        const Measure dense = measure(c.size, c.face, 1.5f);
        measure(c.size, c.face, 1.0f);
        EXPECT_FLOAT_EQ(dense.font_size, c.size);
        EXPECT_GT(plain.texels, 0.0f);
        EXPECT_NEAR(dense.width, plain.width, c.size * 0.5f) << c.size;
        EXPECT_NEAR(dense.glyph_width, plain.glyph_width, 1.0f) << c.size;
        EXPECT_NEAR(dense.texels, plain.texels * 1.5f, 1.5f) << c.size;
        EXPECT_NEAR(dense.texels, dense.glyph_width * 1.5f, 1.0f) << c.size;
    }
}

// The scale a settings daemon sets while the program runs, from the root
// window's resources as it writes them.
TEST(DisplayScale, XftDpiFromTheResources) {
    struct Case {
        const char* resources;
        std::optional<float> scale;
    } cases[] = {
        {"Xft.dpi:\t144\n", 1.5f},
        {"Xft.antialias:\t1\nXft.dpi:\t192\nXft.hinting:\t1\n", 2.0f},
        {"Xft.dpi: 120", 1.25f},
        {"Xft.dpi:\t96.0\n", 1.0f},
        {"Xcursor.size:\t24\n", std::nullopt},
        {"Xft.dpi:\tlarge\n", std::nullopt},
        {"Xft.dpi:\t0\n", std::nullopt},
        {"Xft.dpi:\t-96\n", std::nullopt},
        {"xXft.dpi:\t144\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(xft_dpi_scale(c.resources), c.scale) << c.resources;
}

}  // namespace
}  // namespace quorin
