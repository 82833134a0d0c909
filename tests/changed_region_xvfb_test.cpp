// The window loop on the test display draws again and shows only what
// changed between whole frames: a toolkit window that changes colour, one
// that moves away (where it was must not keep its old pixels), a picture
// whose texture changed while its draw commands stayed the same, and a
// clear colour that changed while nothing else did.
#include "platform/frame_canvas.h"
#include "platform/window.h"
#include "portrait/fox_animation.h"
#include "portrait/gl_textures.h"

#include "own_display.h"
#include "temp_dir.h"
#include "x11_window.h"
#include "xvfb_display.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace quorin {
namespace {

using namespace std::chrono_literals;
using test::solid;
using test::pixel_at;


constexpr std::uint32_t kBackground = 0x404040;

// One whole frame of the probe: where its toolkit window is, its colour,
// the picture's colour and the clear colour (seen where nothing draws).
struct RegionStep {
    const char* what;
    ImVec2 at;
    std::uint32_t colour, picture, clear;
};
constexpr RegionStep kSteps[] = {
    {"first frame", {50, 50}, 0x2040c0, 0xff0000, 0x101010},
    {"the window's colour changed", {50, 50}, 0x20c040, 0xff0000, 0x101010},
    {"the window moved away", {250, 200}, 0xc02040, 0xff0000, 0x101010},
    {"only the picture's texture changed", {250, 200}, 0xc02040, 0x00ffff, 0x101010},
    {"only the clear colour changed", {250, 200}, 0xc02040, 0x00ffff, 0x161127},
};
// The background leaves a strip at the right for the clear colour.
constexpr float kClearStrip = 20;
constexpr int kStepCount = static_cast<int>(std::size(kSteps));

// The pixels seen after each step: inside the window, where it was first,
// the picture, and a corner nobody drew on after the first frame.
struct Seen {
    unsigned long inside = 0, first_place = 0, picture = 0, corner = 0, uncovered = 0;
};

class ChangeProbe final : public AppOperations {
public:
    ChangeProbe(CreationContext& context, std::vector<Seen>& seen) : repaint_(context.repaint), seen_(seen) {
        install_gl_textures();
        display_ = XOpenDisplay(nullptr);
    }
    ~ChangeProbe() override {
        texture_ops() = TextureOps{};
        if (display_) XCloseDisplay(display_);
    }

    void update(ImGuiContext*, WindowPort& window) override {
        if (!texture_) texture_ = texture_ops().create("probe", solid(kSteps[0].picture), {}, true, true);
        if (!own_) {
            window.set_property("Quorin.Painted");
            own_ = test::own_painted_window();
        }
        if (++frames_ > 2000) window.close();  // the steps never came
        // The step drawn last is on the screen: look, then draw the next.
        if (own_ && step_ >= 0 && step_ < kStepCount && frames_ > 3) {
            look(kSteps[step_]);
            ++step_;
            if (step_ == kStepCount) return window.close();
            if (kSteps[step_].picture != kSteps[step_ - 1].picture)
                texture_ops().replace(texture_, solid(kSteps[step_].picture), {});
        }
        if (own_ && step_ < 0) step_ = 0;
        const RegionStep& step = kSteps[std::max(step_, 0)];
        const ImVec2 size = ImGui::GetIO().DisplaySize;
        ImDrawList* back = ImGui::GetBackgroundDrawList();
        back->AddRectFilled(ImVec2(0, 0), ImVec2(size.x - kClearStrip, size.y), colour(kBackground));
        back->AddImage(as_texture_id(texture_), ImVec2(300, 20), ImVec2(400, 120));
        ImGui::SetNextWindowPos(step.at);
        ImGui::SetNextWindowSize(ImVec2(100, 100));
        ImGui::Begin("changing", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
        ImGui::GetWindowDrawList()->AddRectFilled(step.at, ImVec2(step.at.x + 100, step.at.y + 100),
                                                  colour(step.colour));
        ImGui::End();
        repaint_.request();
    }
    std::array<float, 4> clear_color() const override {
        // Asked once more after the last step closed the window.
        const std::uint32_t rgb = kSteps[std::clamp(step_, 0, kStepCount - 1)].clear;
        return {static_cast<float>(rgb >> 16) / 255.0f, static_cast<float>((rgb >> 8) & 0xff) / 255.0f,
                static_cast<float>(rgb & 0xff) / 255.0f, 1.0f};
    }

private:
    static ImU32 colour(std::uint32_t rgb) { return IM_COL32(rgb >> 16, (rgb >> 8) & 0xff, rgb & 0xff, 255); }

    void look(const RegionStep& step) {
        Seen seen;
        const int x = static_cast<int>(step.at.x) + 50, y = static_cast<int>(step.at.y) + 50;
        const auto deadline = std::chrono::steady_clock::now() + test::kFrameOnScreen;
        while (((seen.inside = pixel_at(display_, own_, x, y)) != step.colour ||
                (seen.uncovered = pixel_at(display_, own_, 470, 410)) != step.clear) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        seen.first_place = pixel_at(display_, own_, 100, 100);
        seen.picture = pixel_at(display_, own_, 350, 70);
        seen.corner = pixel_at(display_, own_, 5, 400);
        seen_.push_back(seen);
    }

    Repainter repaint_;
    std::vector<Seen>& seen_;
    Display* display_ = nullptr;
    void* texture_ = nullptr;
    unsigned long own_ = 0;
    int frames_ = 0;
    int step_ = -1;
};

TEST(ChangedRegion, EveryChangedRegionIsShownAndNothingStale) {
    test::XvfbDisplay display;
    ASSERT_TRUE(display.ok());
    test::in_child_process([] {
        std::vector<Seen> seen;
        auto status = test::run_probe_window("change probe", 480, 420, [&](CreationContext& context) {
            return std::make_unique<ChangeProbe>(context, seen);
        });
        ASSERT_TRUE(status.ok()) << status.error().text;
        ASSERT_EQ(seen.size(), std::size(kSteps));
        for (int i = 0; i < kStepCount; ++i) {
            const RegionStep& step = kSteps[i];
            const bool moved = step.at.x != kSteps[0].at.x;
            EXPECT_EQ(seen[i].inside, step.colour) << step.what;
            EXPECT_EQ(seen[i].first_place, moved ? kBackground : step.colour) << step.what << ": where it was first";
            EXPECT_EQ(seen[i].picture, step.picture) << step.what << ": the picture";
            EXPECT_EQ(seen[i].corner, kBackground) << step.what;
            EXPECT_EQ(seen[i].uncovered, step.clear) << step.what << ": where only the clear colour shows";
        }
    });
}

// Whether any of the pixels is lit: white text on black.
bool any_lit(const std::vector<unsigned long>& pixels) {
    return std::any_of(pixels.begin(), pixels.end(), [](unsigned long p) { return p > 0x808080; });
}

// New glyphs: a text at a size of the font not drawn before appears in one
// toolkit window while another keeps its text. The frame that draws it
// draws only that part (its glyphs go where nothing shown samples the
// atlas), and the atlas's upload comes with that part.
class GlyphProbe final : public AppOperations {
public:
    static constexpr int kSteadyX = 20, kSteadyY = 20, kNewX = 20, kNewY = 200, kBox = 160;

    GlyphProbe(CreationContext& context, std::vector<unsigned long>& steady_before,
               std::vector<unsigned long>& steady_after, std::vector<unsigned long>& new_text)
        : repaint_(context.repaint), steady_before_(steady_before), steady_after_(steady_after),
          new_text_(new_text) {}

    void update(ImGuiContext*, WindowPort& window) override {
        if (!own_) {
            window.set_property("Quorin.Painted");
            own_ = test::own_painted_window();
        }
        if (++frames_ > 2000) return window.close();  // never shown
        if (own_ && frames_ > 3 && step_ == 0) {
            steady_before_ = test::window_pixels(own_, kSteadyX, kSteadyY, kBox, 40);
            step_ = 1;
        } else if (step_ == 1) {
            // Shown once any pixel of the box is lit.
            const auto deadline = std::chrono::steady_clock::now() + test::kFrameOnScreen;
            do {
                new_text_ = test::window_pixels(own_, kNewX, kNewY, kBox, 80);
                if (any_lit(new_text_)) break;
                std::this_thread::sleep_for(10ms);
            } while (std::chrono::steady_clock::now() < deadline);
            steady_after_ = test::window_pixels(own_, kSteadyX, kSteadyY, kBox, 40);
            step_ = 2;  // the last frame, drawn as the one before
            window.close();
        }
        const ImVec2 size = ImGui::GetIO().DisplaySize;
        ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), size, IM_COL32(0, 0, 0, 255));
        text_window("steady", kSteadyX, kSteadyY, [] { ImGui::TextUnformatted("steady text"); });
        // The window draws from the start: a list that appears changes the
        // frame's list of lists, which is drawn whole.
        text_window("new", kNewX, kNewY, [&] {
            ImGui::TextUnformatted(".");
            if (step_ == 0) return;
            ImGui::PushFont(nullptr, 61.0f);
            ImGui::TextUnformatted("WM");
            ImGui::PopFont();
        });
        repaint_.request();
    }
    std::int64_t frame_mark() const override { return step_; }

private:
    template <class Draw>
    static void text_window(const char* name, int x, int y, Draw draw) {
        ImGui::SetNextWindowPos(ImVec2(static_cast<float>(x), static_cast<float>(y)));
        ImGui::SetNextWindowSize(ImVec2(kBox, 80));
        ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 255, 255));
        ImGui::Begin(name, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
        draw();
        ImGui::End();
        ImGui::PopStyleColor();
    }

    Repainter repaint_;
    std::vector<unsigned long>&steady_before_, &steady_after_, &new_text_;
    unsigned long own_ = 0;
    int frames_ = 0;
    int step_ = 0;
};

TEST(ChangedRegion, NewGlyphsShowInAFrameThatDrawsOnlyTheirPart) {
    test::XvfbDisplay display;
    ASSERT_TRUE(display.ok());
    test::TempDir folder;
    const std::string trace = (folder.path() / "frames").string();
    test::in_child_process([&] {
        ::setenv("QUORIN_FRAME_TRACE", trace.c_str(), 1);
        std::vector<unsigned long> steady_before, steady_after, new_text;
        auto status = test::run_probe_window("glyph probe", 480, 420, [&](CreationContext& context) {
            return std::make_unique<GlyphProbe>(context, steady_before, steady_after, new_text);
        });
        ASSERT_TRUE(status.ok()) << status.error().text;
        ASSERT_FALSE(steady_before.empty());
        EXPECT_TRUE(any_lit(steady_before)) << "the steady text never showed";
        EXPECT_EQ(steady_after, steady_before) << "the steady text changed";
        EXPECT_TRUE(any_lit(new_text)) << "the new glyphs never showed";
    });
    // The frames that drew the new text: each drawn in part, or whole only
    // because the window was damaged (reason 1), never for a texture
    // change that cannot be told (2) or any other reason.
    std::ifstream lines(trace);
    std::string line;
    int frames = 0;
    std::vector<int> whole;
    while (std::getline(lines, line)) {
        char kind = 0;
        long long at = 0, requested = 0, began = 0, pixels = 0, window = 0, mark = 0;
        int why = 0;
        if (std::sscanf(line.c_str(), "%c %lld %lld %lld %lld %lld %lld %d", &kind, &at, &requested, &began, &pixels,
                        &window, &mark, &why) != 8 ||
            kind != 'F' || mark != 1)
            continue;
        ++frames;
        if (why > 1) whole.push_back(why);
    }
    EXPECT_GE(frames, 1) << "no frame drew the new text";
    EXPECT_TRUE(whole.empty()) << "the new text drawn whole for reason " << whole.front() << "\n" << [&] {
        std::ifstream again(trace);
        return std::string(std::istreambuf_iterator<char>(again), {});
    }();
}

}  // namespace
}  // namespace quorin
