// The window's font texture under Xvfb: the toolkit's renderer makes the
// atlas (colour glyphs live in it beside the text's), and text and reaction
// emoji still look as they did.
#include "design/theme.h"
#include "platform/process_start.h"
#include "platform/window.h"
#include "platform/window_properties.h"

#include "own_display.h"
#include "xvfb_display.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <GL/gl.h>
#include <GL/glext.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef None

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace quorin {
namespace {

using namespace std::chrono_literals;

const std::string kScreens = std::string(QUORIN_BINARY_DIR) + "/screens";
// Where the probe draws: a heart and a light letter at the largest size.
constexpr int kLeft = 10, kTop = 10, kWidth = 160, kHeight = 70;
constexpr float kSize = 42.64f;

struct TextureRecord {
    GLint atlas_format = 0;
    bool emoji = false;  // the heart has a colour glyph
    int red = 0;    // heart pixels
    int light = 0;  // letter pixels
    int frames = 0;
};

// Counts the heart's red and the letter's light pixels in its own window.
void count_pixels(unsigned long window, TextureRecord& record) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    XImage* image = XGetImage(display, window, kLeft, kTop, kWidth, kHeight, AllPlanes, ZPixmap);
    if (image) {
        record.red = record.light = 0;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                const int r = static_cast<int>((p >> 16) & 0xFF), g = static_cast<int>((p >> 8) & 0xFF),
                          b = static_cast<int>(p & 0xFF);
                record.red += r > 180 && g < 90 && b < 90;
                record.light += r > 200 && g > 200 && b > 200;
            }
        XDestroyImage(image);
    }
    XCloseDisplay(display);
}

// Draws a heart and a letter, reads how the atlas was uploaded, then looks
// at its own window until the heart shows (or gives up) and closes.
class TextureProbe final : public AppOperations {
public:
    TextureProbe(CreationContext& context, TextureRecord& record) : repaint_(context.repaint), record_(record) {
        apply_theme(context.gui);
    }
    void update(ImGuiContext*, WindowPort& window) override {
        const int frame = ++record_.frames;
        repaint_.request_after(20ms);
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 200));
        ImGui::Begin("##probe", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        ImGui::SetCursorScreenPos(ImVec2(kLeft + 4, kTop + 4));
        colored_label("\u2764 Ж", kSize, rgb(0xffffff));
        if (const ImFontGlyph* heart = font_for_size(kSize)->GetFontBaked(kSize)->FindGlyphNoFallback(0x2764))
            record_.emoji = heart->Colored;
        ImGui::End();
        if (frame == 2) {
            // Made by the renderer as the first frame was drawn.
            window.set_property(kPaintedProperty);
            GLint bound = 0;
            glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
            glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(ImGui::GetIO().Fonts->TexRef.GetTexID()));
            glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &record_.atlas_format);
            glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
        }
        if (frame < 5) return;
        if (!own_) {
            own_ = test::own_painted_window();
            if (!own_ && frame < 3000) return;
        }
        if (own_) count_pixels(own_, record_);
        const bool seen = record_.light > 20 && (!record_.emoji || record_.red > 40);
        if (seen || frame > 3000) {
            std::filesystem::create_directories(kScreens);
            (void)std::system(("import -window root " + kScreens + "/font-textures.png").c_str());
            window.close();
        }
    }

private:
    Repainter repaint_;
    TextureRecord& record_;
    unsigned long own_ = 0;
};

// The window runs in a child process: the GL driver it loads keeps a few
// allocations of its own past its unloading, which are none of ours.
TEST(FontTextures, AtlasIsMadeByTheRendererAndEmojiStayInColour) {
    test::XvfbDisplay display;
    ASSERT_TRUE(display.ok());
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_ends[0]);
        TextureRecord record;
        auto status = run_window("Кворин", main_window_options(), [&](CreationContext& context) {
            return std::make_unique<TextureProbe>(context, record);
        });
        if (!status.ok()) record.frames = -1;
        const bool written = ::write(pipe_ends[1], &record, sizeof record) == static_cast<ssize_t>(sizeof record);
        ::_exit(written ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    TextureRecord record;
    const ssize_t read = ::read(pipe_ends[0], &record, sizeof record);
    ::close(pipe_ends[0]);
    int exit_status = 0;
    ::waitpid(child, &exit_status, 0);
    ASSERT_EQ(read, static_cast<ssize_t>(sizeof record)) << "the window's process said nothing";
    ASSERT_GT(record.frames, 0) << "the window did not open";
    EXPECT_TRUE(record.atlas_format == GL_RGBA || record.atlas_format == GL_RGBA8) << std::hex << record.atlas_format;
    EXPECT_GT(record.light, 20) << "the letter is white";
    if (record.emoji) {
        EXPECT_GT(record.red, 40) << "the heart is red";
    }
    EXPECT_LE(record.frames, 3000);
}

}  // namespace
}  // namespace quorin
