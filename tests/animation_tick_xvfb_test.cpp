// The window loop on the test display: between whole frames an animated
// picture changes on the screen while the rest of the window, a window of
// the toolkit over the picture included, stays as the last frame drew it.
#include "platform/frame_canvas.h"
#include "platform/window.h"
#include "portrait/fox_animation.h"
#include "portrait/gl_textures.h"

#include "eventually.h"
#include "own_display.h"
#include "xvfb_display.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

// From GLFW's native access: the window's own connection to the X server.
extern "C" Display* glfwGetX11Display(void);

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace quorin {
namespace {

using namespace std::chrono_literals;
using test::solid;
using test::pixel_at;


constexpr std::uint32_t kTickBackground = 0x404040, kFloating = 0x2040c0;
constexpr std::uint32_t kPictures[] = {0xff0000, 0x00ff00, 0xffff00, 0x00ffff, 0xff00ff, 0xffffff};
constexpr int kTicks = 5;

// What the probe saw on the screen after each tick.
struct TickRecord {
    std::vector<int> whole_frames;  // run before each tick
    int ticks = 0;
    std::vector<unsigned long> picture, covered, outside, floating;
    std::string screenshot;
};

// Draws a background, a picture from a texture at (100, 100)-(300, 300) and
// a toolkit window over its lower right quarter; the picture changes only
// through animate().
class AnimationProbe final : public AppOperations {
public:
    AnimationProbe(CreationContext& context, TickRecord& record) : repaint_(context.repaint), record_(record) {
        install_gl_textures();
        display_ = XOpenDisplay(nullptr);
    }
    ~AnimationProbe() override {
        texture_ops() = TextureOps{};
        if (display_) XCloseDisplay(display_);
    }

    void update(ImGuiContext*, WindowPort& window) override {
        window_ = &window;
        ++whole_frames_;
        if (!texture_) texture_ = texture_ops().create("probe", solid(kPictures[0]), {}, true, true);
        if (!own_) {
            window.set_property("Quorin.Painted");
            own_ = test::own_painted_window();
        }
        const ImVec2 size = ImGui::GetIO().DisplaySize;
        ImDrawList* back = ImGui::GetBackgroundDrawList();
        back->AddRectFilled(ImVec2(0, 0), size, colour(kTickBackground));
        back->AddImage(as_texture_id(texture_), ImVec2(100, 100), ImVec2(300, 300));
        ImGui::SetNextWindowPos(ImVec2(200, 200));
        ImGui::SetNextWindowSize(ImVec2(200, 200));
        ImGui::Begin("over", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
        ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(200, 200), ImVec2(400, 400), colour(kFloating));
        ImGui::End();
        if (whole_frames_ > 2000) window.close();  // the ticks never came
        if (record_.ticks == 0) repaint_.request_animation_at(Clock::now() + 50ms);
    }

    std::optional<std::vector<void*>> animate(Clock::time_point now, const std::vector<void*>& shown) override {
        if (std::find(shown.begin(), shown.end(), texture_) == shown.end() || !own_) {
            // Not on the screen yet: a whole frame first.
            repaint_.request();
            repaint_.request_animation_at(now + 50ms);
            return std::vector<void*>{};
        }
        const int tick = record_.ticks++;
        record_.whole_frames.push_back(whole_frames_);
        look_at_screen(kPictures[tick]);
        if (tick == kTicks) {
            record_.screenshot = std::string(QUORIN_BINARY_DIR) + "/animation-tick.png";
            std::system(("import -window root " + record_.screenshot).c_str());
            window_->close();
            return std::vector<void*>{};
        }
        texture_ops().replace(texture_, solid(kPictures[tick + 1]), {});
        repaint_.request_animation_at(now + 50ms);
        return std::vector<void*>{texture_};
    }

private:
    static ImU32 colour(std::uint32_t rgb) { return IM_COL32(rgb >> 16, (rgb >> 8) & 0xff, rgb & 0xff, 255); }

    // What the last tick (or whole frame) put on the screen.
    void look_at_screen(std::uint32_t picture) {
        unsigned long seen = 0;
        test::eventually([&] { return (seen = pixel_at(display_, own_, 150, 150)) == picture; }, test::kFrameOnScreen,
                         10ms);
        record_.picture.push_back(seen);
        record_.covered.push_back(pixel_at(display_, own_, 250, 250));
        record_.floating.push_back(pixel_at(display_, own_, 350, 350));
        record_.outside.push_back(pixel_at(display_, own_, 50, 350));
    }

    Repainter repaint_;
    TickRecord& record_;
    Display* display_ = nullptr;
    WindowPort* window_ = nullptr;
    void* texture_ = nullptr;
    unsigned long own_ = 0;
    int whole_frames_ = 0;
};

TEST(AnimationTick, ThePictureChangesAndTheRestOfTheWindowStays) {
    test::XvfbDisplay display;
    ASSERT_TRUE(display.ok());
    test::in_child_process([] {
        TickRecord record;
        auto status = test::run_probe_window("animation probe", 480, 420, [&](CreationContext& context) {
            return std::make_unique<AnimationProbe>(context, record);
        });
        ASSERT_TRUE(status.ok()) << status.error().text;
        ASSERT_EQ(record.ticks, kTicks + 1) << "screenshot: " << record.screenshot;
        for (int tick = 0; tick <= kTicks; ++tick) {
            EXPECT_EQ(record.picture[tick], kPictures[tick]) << "tick " << tick << ", screenshot " << record.screenshot;
            EXPECT_EQ(record.covered[tick], kFloating) << "the window over the picture, tick " << tick;
            EXPECT_EQ(record.floating[tick], kFloating) << "tick " << tick;
            EXPECT_EQ(record.outside[tick], kTickBackground) << "tick " << tick;
        }
        // The window manager may still send a late focus or expose; most ticks
        // follow each other with no frame of the toolkit between them.
        int bare_ticks = 0;
        for (int tick = 1; tick <= kTicks; ++tick) bare_ticks += record.whole_frames[tick] == record.whole_frames[tick - 1];
        EXPECT_GE(bare_ticks, kTicks - 2);
    });
}

// What an idle window costs between two ticks: the loop's wakes (counted
// by the wake hook, which runs once a round) and the requests sent to the X
// server on the window's connection (each question of the window's state
// was a round trip).
struct IdleRecord {
    std::vector<int> wakes, requests;
};

class OneStart final : public InstancePort {
public:
    const std::string& name() const override { return name_; }
    bool consume_wake() override { return false; }
    void set_wake_callback(std::function<void()>) override {}

private:
    std::string name_ = "Quorin.Instance.idle-probe";
};

class IdleProbe final : public AppOperations, public WindowHooks {
public:
    IdleProbe(CreationContext& context, IdleRecord& record) : repaint_(context.repaint), record_(record) {
        install_gl_textures();
    }
    ~IdleProbe() override { texture_ops() = TextureOps{}; }

    WindowHooks* hooks() override { return this; }
    void on_wake(WindowPort&) override { ++wakes_; }

    void update(ImGuiContext*, WindowPort& window) override {
        window_ = &window;
        if (!texture_) texture_ = texture_ops().create("idle", solid(kPictures[0]), {}, true, true);
        ImDrawList* back = ImGui::GetBackgroundDrawList();
        back->AddRectFilled(ImVec2(0, 0), ImGui::GetIO().DisplaySize, IM_COL32(64, 64, 64, 255));
        back->AddImage(as_texture_id(texture_), ImVec2(100, 100), ImVec2(160, 160));
        if (++whole_frames_ > 2000) window.close();  // the ticks never came
        repaint_.request_animation_at(Clock::now() + 30ms);
    }

    std::optional<std::vector<void*>> animate(Clock::time_point now, const std::vector<void*>& shown) override {
        if (std::find(shown.begin(), shown.end(), texture_) == shown.end()) {
            repaint_.request();
            return std::vector<void*>{};
        }
        const unsigned long sent = NextRequest(glfwGetX11Display());
        // The first ticks may still meet the window manager's last events.
        if (++ticks_ > 10) {
            record_.wakes.push_back(wakes_);
            record_.requests.push_back(static_cast<int>(sent - sent_before_));
        }
        wakes_ = 0;
        if (ticks_ == 40) {
            window_->close();
            return std::vector<void*>{};
        }
        texture_ops().replace(texture_, solid(kPictures[ticks_ % 6]), {});
        repaint_.request_animation_at(now + 30ms);
        // What this tick sends to show its picture counts for the next one.
        sent_before_ = sent;
        return std::vector<void*>{texture_};
    }

private:
    Repainter repaint_;
    IdleRecord& record_;
    WindowPort* window_ = nullptr;
    void* texture_ = nullptr;
    int whole_frames_ = 0, ticks_ = 0, wakes_ = 0;
    unsigned long sent_before_ = 0;
};

TEST(AnimationTick, AnIdleTickWakesTheLoopOnceAndAsksTheServerNothing) {
    test::XvfbDisplay display;
    ASSERT_TRUE(display.ok());
    test::in_child_process([] {
        IdleRecord record;
        OneStart instance;
        auto status = test::run_probe_window("idle probe", 320, 240, [&](CreationContext& context) {
            return std::make_unique<IdleProbe>(context, record);
        }, &instance);
        ASSERT_TRUE(status.ok()) << status.error().text;
        ASSERT_EQ(record.wakes.size(), 30u);
        // A tick's own request for the next picture must not wake the loop
        // a second time, and nothing the server said of the window changed.
        EXPECT_EQ(test::median_of(record.wakes), 1);
        int woken = 0;
        for (int wakes : record.wakes) woken += wakes;
        EXPECT_LE(woken, 36) << "wakes between 30 ticks";
        // Putting the picture on the screen takes a request or two; a
        // question of the window's state was one more each.
        EXPECT_LE(test::median_of(record.requests), 2);
    });
}

// Whole frames with the same commands, every other one with a new picture
// in the texture it draws (as the chat's refresh does with the fox's next
// picture): the requests sent to the X server from one frame to the next.
struct RefreshRecord {
    std::vector<int> after_picture, after_none;
};

class RefreshProbe final : public AppOperations {
public:
    RefreshProbe(CreationContext& context, RefreshRecord& record) : repaint_(context.repaint), record_(record) {
        install_gl_textures();
    }
    ~RefreshProbe() override { texture_ops() = TextureOps{}; }

    void update(ImGuiContext*, WindowPort& window) override {
        const unsigned long sent = NextRequest(glfwGetX11Display());
        if (!texture_) texture_ = texture_ops().create("refresh", solid(kPictures[0]), {}, true, true);
        ImDrawList* back = ImGui::GetBackgroundDrawList();
        back->AddRectFilled(ImVec2(0, 0), ImGui::GetIO().DisplaySize, IM_COL32(64, 64, 64, 255));
        back->AddImage(as_texture_id(texture_), ImVec2(100, 100), ImVec2(160, 160));
        // What the last frame sent to show itself, and this one to begin.
        if (++frames_ > 10)
            (picture_changed_ ? record_.after_picture : record_.after_none).push_back(static_cast<int>(sent - sent_));
        sent_ = sent;
        picture_changed_ = frames_ % 2 == 0;
        if (picture_changed_) texture_ops().replace(texture_, solid(kPictures[frames_ / 2 % 6]), {});
        if (frames_ == 50) window.close();
        repaint_.request_after(30ms);
    }

private:
    Repainter repaint_;
    RefreshRecord& record_;
    void* texture_ = nullptr;
    int frames_ = 0;
    bool picture_changed_ = false;
    unsigned long sent_ = 0;
};

TEST(AnimationTick, AWholeFrameThatChangesOnlyAPictureShowsItAsATickDoes) {
    test::XvfbDisplay display;
    ASSERT_TRUE(display.ok());
    test::in_child_process([] {
        RefreshRecord record;
        auto status = test::run_probe_window("refresh probe", 320, 240, [&](CreationContext& context) {
            return std::make_unique<RefreshProbe>(context, record);
        });
        ASSERT_TRUE(status.ok()) << status.error().text;
        ASSERT_EQ(record.after_picture.size() + record.after_none.size(), 40u);
        // The toolkit's own questions are the same in both; the picture is
        // one request more, with no wait for the server to draw it.
        EXPECT_LE(test::median_of(record.after_picture) - test::median_of(record.after_none), 1)
            << "after a new picture " << test::median_of(record.after_picture) << ", after none "
            << test::median_of(record.after_none);
    });
}

}  // namespace
}  // namespace quorin
