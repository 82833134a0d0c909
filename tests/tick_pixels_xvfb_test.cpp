// An animation tick draws only what reaches into its picture's rectangle
// and leaves out what an opaque picture hides, and a list that scrolled by
// whole pixels is shown by moving its kept pixels and drawing only what
// that leaves wrong: the window either shows must be, pixel for pixel, what
// a whole frame of the same state shows.
#include "design/theme.h"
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

#include <cstdint>
#include <span>
#include <string>
#include <thread>
#include <unistd.h>

namespace quorin {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 480, kHeight = 420;

struct Shot {
    std::vector<unsigned long> pixels;
    unsigned long at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * kWidth + x]; }
};

Shot look(Display* display, unsigned long window) {
    Shot screen;
    XImage* image = XGetImage(display, window, 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
    if (!image) return screen;
    screen.pixels.reserve(static_cast<std::size_t>(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) screen.pixels.push_back(XGetPixel(image, x, y) & 0xffffff);
    XDestroyImage(image);
    return screen;
}

// A picture of squares, an eighth of its side wide, in two colours;
// `see_through` makes those of one colour fully transparent (the first or
// the second).
RgbaImage stripes(int side, std::uint32_t one, std::uint32_t two, bool see_through, bool first_clear) {
    RgbaImage image{side, side, {}};
    const int square = side / 8;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const bool first = (x / square + y / square) % 2 == 0;
            const std::uint32_t rgb = first ? one : two;
            const std::uint8_t alpha = see_through && first == first_clear ? 0 : 255;
            image.rgba.insert(image.rgba.end(), {static_cast<std::uint8_t>(rgb >> 16),
                                                 static_cast<std::uint8_t>(rgb >> 8), static_cast<std::uint8_t>(rgb),
                                                 alpha});
        }
    return image;
}

struct Case {
    const char* name;
    ImVec2 picture_min, picture_max;
    bool see_through_a, see_through_b;
    int side;  // of the picture in texels: shrunk (linear) or grown (nearest)
};

struct Outcome {
    bool ticked = false;  // a tick with no whole frame between it and the last
    Shot whole, tick;
    std::string failure;
};

// Draws a background of bands in several colours, the picture, a frame
// around where it lies drawn after it, and a toolkit window over its lower
// right corner with text. The picture's first loop shows A (whole frame),
// then B and A again by ticks; the screen after the last tick is compared
// with the whole frame's.
class TickProbe final : public AppOperations {
public:
    TickProbe(CreationContext& context, const Case& c, Outcome& outcome)
        : repaint_(context.repaint), case_(c), outcome_(outcome) {
        install_gl_textures();
        display_ = XOpenDisplay(nullptr);
    }
    ~TickProbe() override {
        texture_ops() = TextureOps{};
        if (display_) XCloseDisplay(display_);
    }

    void update(ImGuiContext*, WindowPort& window) override {
        window_ = &window;
        ++whole_frames_;
        if (!texture_) texture_ = texture_ops().create("probe", picture(0), {}, false, true);
        if (!own_) {
            window.set_property("Quorin.Painted");
            own_ = test::own_painted_window();
        }
        ImDrawList* back = ImGui::GetBackgroundDrawList();
        for (int band = 0; band < 12; ++band)
            back->AddRectFilled(ImVec2(0, band * 35.0f), ImVec2(kWidth, band * 35.0f + 35),
                                IM_COL32(40 + band * 15, 90, 200 - band * 12, 255));
        back->AddImage(as_texture_id(texture_), case_.picture_min, case_.picture_max);
        back->AddRect(ImVec2(case_.picture_min.x + 10, case_.picture_min.y + 10),
                      ImVec2(case_.picture_max.x - 10, case_.picture_max.y - 10), IM_COL32(250, 250, 250, 255), 0,
                      0, 3.0f);
        ImGui::SetNextWindowPos(ImVec2(220, 230));
        ImGui::SetNextWindowSize(ImVec2(200, 150));
        ImGui::Begin("over", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::TextUnformatted("Кворин над картинкой");
        ImGui::End();
        if (whole_frames_ > 2000) window.close();  // the ticks never came
        if (step_ == 0) repaint_.request_animation_at(Clock::now() + 50ms);
    }

    std::optional<std::vector<void*>> animate(Clock::time_point now, const std::vector<void*>& shown) override {
        if (std::find(shown.begin(), shown.end(), texture_) == shown.end() || !own_) {
            repaint_.request();
            repaint_.request_animation_at(now + 50ms);
            return std::vector<void*>{};
        }
        const int step = step_++;
        const int picture_now = step % 2;  // 0: A (whole frame first), 1: B
        if (!wait_for_probe(picture_now)) {
            outcome_.failure = "the picture never reached the screen, step " + std::to_string(step);
            window_->close();
            return std::vector<void*>{};
        }
        if (step == 0) {
            outcome_.whole = look(display_, own_);
        } else if (step % 2 == 0) {
            // A again, drawn by ticks alone since the last look.
            if (whole_frames_ == frames_at_b_) {
                outcome_.tick = look(display_, own_);
                outcome_.ticked = true;
            }
            if (outcome_.ticked || step >= 10) {
                window_->close();
                return std::vector<void*>{};
            }
        } else {
            frames_at_b_ = whole_frames_;
        }
        texture_ops().replace(texture_, picture(1 - picture_now), {});
        repaint_.request_animation_at(now + 50ms);
        return std::vector<void*>{texture_};
    }

private:
    // The two pictures see through in different places, so a tick that
    // draws the picture over the last one instead of over the background
    // shows the wrong pixels.
    RgbaImage picture(int which) const {
        return which == 0 ? stripes(case_.side, 0xe03020, 0x20e040, case_.see_through_a, false)
                          : stripes(case_.side, 0x2040f0, 0xf0f040, case_.see_through_b, true);
    }

    // A square opaque in the picture: A's first, B's second.
    bool wait_for_probe(int which) {
        const unsigned long want = which == 0 ? 0xe03020 : 0xf0f040;
        const int x = static_cast<int>(case_.picture_min.x) + (which == 0 ? 2 : 27);
        const int y = static_cast<int>(case_.picture_min.y) + 2;
        const auto deadline = std::chrono::steady_clock::now() + test::kFrameOnScreen;
        while (std::chrono::steady_clock::now() < deadline) {
            XImage* image = XGetImage(display_, own_, x, y, 1, 1, AllPlanes, ZPixmap);
            const unsigned long seen = image ? XGetPixel(image, 0, 0) & 0xffffff : 0;
            if (image) XDestroyImage(image);
            if (seen == want) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    Repainter repaint_;
    const Case& case_;
    Outcome& outcome_;
    Display* display_ = nullptr;
    WindowPort* window_ = nullptr;
    void* texture_ = nullptr;
    unsigned long own_ = 0;
    int whole_frames_ = 0, frames_at_b_ = -1, step_ = 0;
};

// Each case in a window of its own; `shared`: whether the frames must reach
// the window through memory shared with the X server, else through the
// connection.
void expect_ticks_show_whole_frames(std::span<const Case> cases, bool shared) {
    for (const Case& c : cases) {
        test::in_child_process([&] {
            Outcome outcome;
            auto status = test::run_probe_window("tick probe", kWidth, kHeight, [&](CreationContext& context) {
                return std::make_unique<TickProbe>(context, c, outcome);
            });
            ASSERT_TRUE(status.ok()) << status.error().text;
            ASSERT_TRUE(outcome.failure.empty()) << c.name << ": " << outcome.failure;
            ASSERT_TRUE(outcome.ticked) << c.name << ": every tick came with a whole frame";
            ASSERT_EQ(outcome.whole.pixels.size(), outcome.tick.pixels.size()) << c.name;
            int differ = 0, first_x = -1, first_y = -1;
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x)
                    if (outcome.whole.at(x, y) != outcome.tick.at(x, y) && differ++ == 0) first_x = x, first_y = y;
            EXPECT_EQ(differ, 0) << c.name << ": first at (" << first_x << ", " << first_y << "), whole frame "
                                 << std::hex << (differ ? outcome.whole.at(first_x, first_y) : 0) << ", tick "
                                 << (differ ? outcome.tick.at(first_x, first_y) : 0);
            if (shared)
                EXPECT_GT(shared_puts(), 0u) << c.name << ": no frame went through shared memory";
            else
                EXPECT_EQ(shared_puts(), 0u) << c.name << ": frames went through memory the server does not share";
        });
    }
}

TEST(TickPixels, ATickShowsWhatAWholeFrameOfTheSamePictureShows) {
    const Case cases[] = {
        {"opaque, on whole pixels", ImVec2(100, 100), ImVec2(300, 300), false, false, 32},
        {"opaque, shrunk as the large fox is", ImVec2(100, 100), ImVec2(299, 299), false, false, 256},
        {"opaque, off the pixel grid", ImVec2(100.5f, 99.25f), ImVec2(300.5f, 299.75f), false, false, 32},
        {"see-through squares", ImVec2(100, 100), ImVec2(300, 300), true, true, 32},
        // The tick after an opaque picture must not keep treating it as one.
        {"see-through after opaque", ImVec2(100, 100), ImVec2(300, 300), true, false, 32},
    };
    test::XvfbDisplay display;
    ASSERT_TRUE(display.ok());
    expect_ticks_show_whole_frames(cases, true);
}

// A server that cannot share memory with the program (one elsewhere) is
// sent the same pixels through the connection.
TEST(TickPixels, WithoutSharedMemoryTheSamePixelsGoThroughTheConnection) {
    const Case cases[] = {
        {"opaque, off the pixel grid", ImVec2(100.5f, 99.25f), ImVec2(300.5f, 299.75f), false, false, 32},
        {"see-through after opaque", ImVec2(100, 100), ImVec2(300, 300), true, false, 32},
    };
    test::XvfbDisplay display("1280x800x24", {"-extension", "MIT-SHM"});
    ASSERT_TRUE(display.ok());
    expect_ticks_show_whole_frames(cases, false);
}

constexpr float kListRowHeight = 40;

// The list before and after one frame: its rows and how far it is scrolled.
struct ListState {
    int rows = 0;
    float scroll = 0;
};

// The corner that says which frame is shown, and so differs.
bool in_marker(int x, int y) { return x >= kWidth - 30 && y >= kHeight - 30; }

struct ScrollCase {
    const char* name;
    ListState before, after;
    bool window_over = false;  // a window of its own over the middle of the list
    bool discs = false;        // a letter disc from the atlas in each row
};

struct ScrollOutcome {
    Shot moved, whole;
    unsigned long scrolled = 0;  // frames drawn by moving, at the step
    std::string failure;
};

// A pane with a bordered child list of rows (a round avatar off the pixel
// grid, a name standing on a fraction of a pixel across, a bordered button,
// a line, and where asked a letter disc from the atlas), scrolled by hand;
// a marker in a corner window of its own tells which frame is on the
// screen.
class ScrollProbe final : public AppOperations {
public:
    ScrollProbe(CreationContext& context, const ScrollCase& c, ScrollOutcome& outcome)
        : repaint_(context.repaint), case_(c), outcome_(outcome) {
        display_ = XOpenDisplay(nullptr);
    }
    ~ScrollProbe() override {
        if (display_) XCloseDisplay(display_);
    }

    void update(ImGuiContext*, WindowPort& window) override {
        if (!own_) {
            window.set_property("Quorin.Painted");
            own_ = test::own_painted_window();
        }
        if (++frames_ > 2000) return window.close();  // the steps never came
        // What the last frame drew is on the screen now, or soon.
        int next = drawn_;
        if (drawn_ == 0 && own_ && frames_ > 5 && on_screen(0)) {
            scrolled_before_ = scrolled_frames();
            next = 1;
        } else if (drawn_ == 1) {
            if (!on_screen(1)) return fail(window, "the scrolled frame never reached the screen");
            outcome_.moved = look(display_, own_);
            outcome_.scrolled = scrolled_frames() - scrolled_before_;
            next = 2;
        } else if (drawn_ == 2) {
            next = 3;
        } else if (drawn_ == 3) {
            if (!on_screen(3)) return fail(window, "the whole frame never reached the screen");
            outcome_.whole = look(display_, own_);
            return window.close();
        }
        drawn_ = next;
        draw(drawn_ == 0 ? case_.before : case_.after);
        repaint_.request();
    }

    // The third frame has another clear colour, so that it and the fourth
    // are drawn whole; nothing shows it, as the pane covers the window.
    std::array<float, 4> clear_color() const override {
        return drawn_ == 2 ? std::array<float, 4>{0.5f, 0.1f, 0.1f, 1.0f} : std::array<float, 4>{0.1f, 0.1f, 0.1f, 1.0f};
    }

private:
    static constexpr std::uint32_t kMarkers[4] = {0x10e010, 0xe01010, 0x1010e0, 0xe0e010};

    void draw(const ListState& state) {
        const ImVec2 size = ImGui::GetIO().DisplaySize;
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(size);
        ImGui::Begin("pane", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        ImGui::SetCursorScreenPos(ImVec2(40, 40));
        ImGui::SetNextWindowContentSize(ImVec2(0, static_cast<float>(state.rows) * kListRowHeight));
        ImGui::SetNextWindowScroll(ImVec2(-1, state.scroll));
        if (ImGui::BeginChild("rows", ImVec2(360, 250), ImGuiChildFlags_Borders)) {
            ImDrawList* painter = ImGui::GetWindowDrawList();
            const ImVec2 origin = ImGui::GetCursorScreenPos();
            for (int row = 0; row < state.rows; ++row) {
                const ImVec2 top(origin.x, origin.y + static_cast<float>(row) * kListRowHeight);
                ImGui::PushID(row);
                painter->AddCircleFilled(ImVec2(top.x + 17.3f, top.y + 19.6f), 15.7f,
                                         IM_COL32(90 + row * 11 % 120, 60, 200, 255), 48);
                if (case_.discs)
                    paint_avatar(painter, ImVec2(top.x + 262.4f, top.y + 19.7f), static_cast<std::uint64_t>(row), "ёж",
                                 30.0f);
                ImGui::SetCursorScreenPos(ImVec2(top.x + 40.4f, top.y + 8));
                ImGui::TextUnformatted(("Строка " + std::to_string(row + 1) + " · Кворин").c_str());
                ImGui::SameLine();
                ImGui::SmallButton("...");
                painter->AddLine(ImVec2(top.x, top.y + kListRowHeight - 1), ImVec2(top.x + 300, top.y + kListRowHeight - 1),
                                 IM_COL32(200, 200, 200, 120));
                ImGui::PopID();
            }
        }
        ImGui::EndChild();
        ImGui::End();
        if (case_.window_over) {
            ImGui::SetNextWindowPos(ImVec2(150, 120));
            ImGui::SetNextWindowSize(ImVec2(160, 70));
            ImGui::Begin("over", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            ImGui::TextUnformatted("Поверх списка");
            ImGui::End();
        }
        ImGui::SetNextWindowPos(ImVec2(static_cast<float>(kWidth) - 30, static_cast<float>(kHeight) - 30));
        ImGui::SetNextWindowSize(ImVec2(20, 20));
        ImGui::Begin("marker", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground);
        const std::uint32_t rgb = kMarkers[drawn_];
        ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(static_cast<float>(kWidth) - 30, static_cast<float>(kHeight) - 30),
                                                  ImVec2(static_cast<float>(kWidth) - 10, static_cast<float>(kHeight) - 10),
                                                  IM_COL32(rgb >> 16, (rgb >> 8) & 0xff, rgb & 0xff, 255));
        ImGui::End();
    }

    bool on_screen(int drawn) {
        const auto deadline = std::chrono::steady_clock::now() + test::kFrameOnScreen;
        while (std::chrono::steady_clock::now() < deadline) {
            if (test::pixel_at(display_, own_, kWidth - 20, kHeight - 20) == kMarkers[drawn]) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    void fail(WindowPort& window, const char* what) {
        outcome_.failure = what;
        window.close();
    }

    Repainter repaint_;
    const ScrollCase& case_;
    ScrollOutcome& outcome_;
    Display* display_ = nullptr;
    unsigned long own_ = 0;
    int frames_ = 0, drawn_ = 0;
    unsigned long scrolled_before_ = 0;
};

TEST(ScrolledPixels, AMovedListShowsWhatAWholeFrameOfTheSameStateShows) {
    const ScrollCase cases[] = {
        {"a row added at the end, the list following it", {12, 230}, {13, 270}, false},
        {"scrolled back by an odd number of pixels", {12, 230}, {12, 193}, false},
        {"a row added under a window over the list", {12, 230}, {13, 270}, true},
        {"a row added, letter discs in the rows", {12, 230}, {13, 270}, false, true},
    };
    test::XvfbDisplay display;
    ASSERT_TRUE(display.ok());
    for (const ScrollCase& c : cases) {
        test::in_child_process([&] {
            ScrollOutcome outcome;
            auto status = test::run_probe_window("scroll probe", kWidth, kHeight, [&](CreationContext& context) {
                return std::make_unique<ScrollProbe>(context, c, outcome);
            });
            ASSERT_TRUE(status.ok()) << status.error().text;
            ASSERT_TRUE(outcome.failure.empty()) << c.name << ": " << outcome.failure;
            EXPECT_EQ(outcome.scrolled, 1u) << c.name << ": the scrolled frame was not drawn by moving the list";
            ASSERT_EQ(outcome.moved.pixels.size(), outcome.whole.pixels.size()) << c.name;
            int differ = 0, first_x = -1, first_y = -1;
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x)
                    if (!in_marker(x, y) && outcome.moved.at(x, y) != outcome.whole.at(x, y) && differ++ == 0)
                        first_x = x, first_y = y;
            EXPECT_EQ(differ, 0) << c.name << ": first at (" << first_x << ", " << first_y << "), whole frame "
                                 << std::hex << (differ ? outcome.whole.at(first_x, first_y) : 0) << ", moved "
                                 << (differ ? outcome.moved.at(first_x, first_y) : 0);
        });
    }
}

}  // namespace
}  // namespace quorin
