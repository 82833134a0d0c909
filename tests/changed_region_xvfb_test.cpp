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
#include "xvfb_display.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

#include <algorithm>
#include <array>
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
            for (auto& found : find_windows_with_property("Quorin.Painted"))
                if (static_cast<pid_t>(found.pid) == ::getpid()) own_ = found.window;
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

}  // namespace
}  // namespace quorin
