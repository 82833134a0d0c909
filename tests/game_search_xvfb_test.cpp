// The four-in-a-row table and the channel search window drawn by the real
// window loop and renderer under Xvfb, one screen per state, each saved
// under <build>/screens for a look at colours, sizes and glyphs.
#include "sanitizer.h"
#include "design/theme.h"
#include "platform/process_start.h"
#include "platform/window.h"
#include "ui/client_app.h"
#include "ui/game_table.h"
#include "ui/message_list.h"
#include "ui/search_window.h"

#include "xvfb_display.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Bool
#undef Status
#undef None

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quorin {
namespace {

using namespace std::chrono_literals;

// One picture: set mutates the table, the search state and the query when the step begins, and
// size is the window size the picture waits for.
struct Step {
    const char* name;
    std::function<void(Game&, SearchState&, std::string&)> set;  // the last: the query field's text
    // The window's size, and a message row of a text channel in place of
    // the table.
    WindowSize size{1000, 720};
    // When true, this draws the message list of a narrow window instead of the table and the
    // search button.
    bool message_row = false;
};

// The screen as it was when a step's picture was taken.
struct Screen {
    // These stay 0 and pixels stays empty when the grab fails.
    int width = 0, height = 0;
    std::vector<unsigned long> pixels;  // 0xRRGGBB, row by row
    // There is no bounds check; callers keep x and y inside the screen.
    unsigned long at(int x, int y) const { return pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
};

// This reads the whole root window of the display through Xlib and keeps 24 bits per pixel; it
// returns an empty Screen if the display cannot be opened or the image cannot be read.
Screen grab(const std::string& display_name) {
    Screen screen;
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return screen;
    XWindowAttributes root{};
    XGetWindowAttributes(display, DefaultRootWindow(display), &root);
    XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, unsigned(root.width), unsigned(root.height),
                              AllPlanes, ZPixmap);
    if (image) {
        screen.width = root.width;
        screen.height = root.height;
        for (int y = 0; y < root.height; ++y)
            for (int x = 0; x < root.width; ++x) screen.pixels.push_back(XGetPixel(image, x, y) & 0xffffff);
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return screen;
}

struct Rows {
    // The bounds start inverted, so found() is false until some pixel matches.
    int top = INT_MAX, bottom = INT_MIN, left = INT_MAX, right = INT_MIN;
    bool found() const { return top <= bottom; }
    // bottom is inclusive, so the +1 gives the true centre; for example, rows 10..13 give 12.
    float middle() const { return (float(top) + float(bottom) + 1) / 2; }
};

// Where the pixels that `match` lie inside a rectangle of the screen.
template <class Match>
Rows pixels_of(const Screen& screen, Match match, int left, int top, int right, int bottom) {
    Rows rows;
    // The rectangle is clamped to the screen, with right and bottom exclusive.
    for (int y = std::max(top, 0); y < std::min(bottom, screen.height); ++y)
        for (int x = std::max(left, 0); x < std::min(right, screen.width); ++x)
            if (match(screen.at(x, y))) {
                rows.top = std::min(rows.top, y);
                rows.bottom = std::max(rows.bottom, y);
                rows.left = std::min(rows.left, x);
                rows.right = std::max(rows.right, x);
            }
    return rows;
}

ChatLine result(std::int64_t id, std::string name, std::string body, std::int64_t time) {
    ChatLine line;
    line.id = id;
    line.room = 1;
    line.user = 2;
    line.name = std::move(name);
    line.body = std::move(body);
    line.time = time;
    return line;
}

// A signed-in client with one line in channel 1.
ClientApp message_of(std::string name) {
    ClientApp app;
    app.link.account_id = 1;
    app.link.connected = true;
    app.room.loaded_room = 1;
    ChatLine line = result(7, std::move(name), "Привет всем!", 1700000000);
    app.room.loaded_lines = {line};
    return app;
}

// Draws the central panel's shape with the table or the search window, one
// step after another, and saves a screenshot of each.
class Gallery final : public AppOperations {
public:
    // steps, saved and grabbed are held by reference and must outlive the window loop that owns
    // this object.
    Gallery(CreationContext& context, const std::vector<Step>& steps, std::string display, std::vector<std::string>& saved,
            std::map<std::string, Screen>& grabbed)
        : repaint_(context.repaint), steps_(steps), display_(std::move(display)), saved_(saved), grabbed_(grabbed) {
        apply_theme(context.gui);
    }
    void update(ImGuiContext*, WindowPort& window) override {
        ++frame_;
        // A repaint asked for on every frame keeps the loop running with no input.
        repaint_.request_after(20ms);
        // Only the first frame sets the sizes and the property other tests look for.
        if (frame_ == 1) {
            window.set_min_inner_size({360, 320});
            window.set_inner_size({1000, 720});
            window.set_property("Quorin.Painted");
        }
        const std::size_t step = step_;
        // The 2000-frame limit ends the run even if a step's size never arrives.
        if (step >= steps_.size() || frame_ > 2000) return window.close();
        // On a step's first frame its set runs once; the window is resized only when the size
        // differs from the previous step's.
        if (in_step_ == 0) {
            steps_[step].set(game_, search_, query_);
            if (step > 0 && (steps_[step].size.width != steps_[step - 1].size.width ||
                             steps_[step].size.height != steps_[step - 1].size.height))
                window.set_inner_size(steps_[step].size);
        }
        // Frames of the step's size in a row: the window manager resizes the
        // window when it gets to it, which a busy machine delays.
        const ImVec2 display = ImGui::GetIO().DisplaySize;
        const bool sized = display.x == static_cast<float>(steps_[step].size.width) &&
                           display.y == static_cast<float>(steps_[step].size.height);
        // This counts consecutive frames at the step's size; any frame of another size restarts
        // it.
        sized_frames_ = sized ? sized_frames_ + 1 : 0;
        // The picture of the previous frames is on the screen by now.
        if (++in_step_ >= kFramesPerStep && sized_frames_ >= kSizedFrames) {
            const std::string file = std::string(QUORIN_BINARY_DIR) + "/screens/game_search-" + steps_[step].name + ".png";
            // Only a PNG that the external import command wrote with exit status 0 is listed; the
            // in-memory grab is taken either way.
            if (std::system(("import -display " + display_ + " -window root " + file).c_str()) == 0)
                saved_.push_back(file);
            grabbed_[steps_[step].name] = grab(display_);
            ++step_;
            in_step_ = sized_frames_ = 0;
        }
        // step is still the captured index here, so the frame right after a capture draws the old
        // step, and the next frame applies the new one.
        const ImVec2 size = ImGui::GetIO().DisplaySize;
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(size);
        if (steps_[step].message_row) {
            // The central panel of a narrow window.
            ImGui::PushStyleColor(ImGuiCol_WindowBg, to_im_vec4(colours::kPanel));
            ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 6));
            ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
            ImGui::PopStyleVar();
            ImGui::PopStyleColor();
            (void)message_scroll(chat_, row_heights_, 1, ImGui::GetContentRegionAvail(), repaint_);
            ImGui::End();
            return;
        }
        ImGui::PushStyleColor(ImGuiCol_WindowBg, to_im_vec4(colours::kPanel));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24, 18));
        ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
        ImGui::PopStyleVar();
        ImGui::PopStyleColor();
        colored_label("Игротека", 13.0f, colours::kSecondaryText);
        title_label("Четыре в ряд", 28.0f);
        ImGui::SameLine();
        (void)search_button(search_, query_, 1, "общий",
                            SearchFrame{Clock::now(), &repaint_, floating_place(size, 0, ImVec2(0, 0), size)});
        ImGui::Separator();
        (void)game_table(game_, members_, 10);
        ImGui::End();
    }

private:
    // See the capture condition in update.
    static constexpr int kFramesPerStep = 12, kSizedFrames = 4;
    Repainter repaint_;
    const std::vector<Step>& steps_;
    std::string display_;
    std::vector<std::string>& saved_;
    std::map<std::string, Screen>& grabbed_;
    int frame_ = 0, in_step_ = 0, sized_frames_ = 0;
    std::size_t step_ = 0;
    Game game_;
    SearchState search_;
    std::string query_;
    RowHeights row_heights_;
    // This long name is the one that has to push the time to the edge at 360 points.
    ClientApp chat_ = message_of("Мария-Александровна-Юрьевна");
    std::vector<Member> members_ = {Member{10, "Алиса", std::nullopt, false},
                                    Member{20, "Борис Очень-Длинное-Имя-Игрока", std::nullopt, false}};
};

TEST(GameAndSearchScreens, EveryStateDrawsUnderXvfb) {
    // Under AddressSanitizer the test is skipped.
    if (QUORIN_UNDER_ASAN) GTEST_SKIP() << "Mesa, drawn in-process, leaves allocations the leak check reports";
    test::XvfbDisplay display;
    ASSERT_TRUE(display.ok());
    std::filesystem::create_directories(std::string(QUORIN_BINARY_DIR) + "/screens");
    ::setenv("TZ", "UTC", 1);
    const std::vector<Step> steps = {
        {"1-empty", [](Game& g, SearchState&, std::string&) { g = Game{}; }},
        {"2-my-turn",
         [](Game& g, SearchState&, std::string&) {
             g = Game{};
             g.seats = {10, 20};
             g.board[5] = {1, 2, 1, 2, 0, 0, 0};
             g.board[4] = {2, 1, 0, 0, 0, 0, 0};
             // Column 6 is full, with seats 1 and 2 alternating.
             for (std::size_t r = 0; r < 6; ++r) g.board[r][6] = r % 2 ? 1 : 2;  // a full column
         }},
        {"3-winner-rematch",
         [](Game& g, SearchState&, std::string&) {
             g = Game{};
             g.seats = {10, 20};
             // A diagonal of seat 1 runs from row 5, column 0 up to row 2, column 3; only seat 0
             // has asked for a rematch.
             for (std::size_t i = 0; i < 4; ++i) g.board[5 - i][i] = 1;
             g.board[5][1] = g.board[5][2] = g.board[4][2] = g.board[5][3] = g.board[4][3] = 2;
             g.board[3][3] = 2;
             g.winner = 0;
             g.again = {true, false};
         }},
        {"4-hostile",
         [](Game& g, SearchState&, std::string&) {
             g = Game{};
             g.seats = {10, 20};
             // Cell values and the turn lie outside any seat number, to check that the table still
             // draws.
             for (auto& row : g.board) row.fill(9);
             g.turn = 7;
         }},
        {"5-search-results",
         [](Game& g, SearchState& s, std::string& query) {
             g = Game{};
             open_search(s, 1);
             query = "привет";
             s.phase = search_phase::Results{{result(12, "Алиса", "Привет всем! Как дела у вас сегодня?", 1700000000),
                                              result(9, "Борис", "привет, это длинное сообщение, которое должно переноситься на "
                                                                 "следующую строку в окне поиска без обрезки текста",
                                                     1699990000),
                                              result(3, "Вера", "ПРИВЕТ", 1699900000)}};
         }},
        {"6-search-failed",
         [](Game&, SearchState& s, std::string& query) {
             // This step keeps the game and the open search from the previous step and replaces
             // only the query and the phase.
             query = "ab";
             s.phase = search_phase::SearchFailed{};
         }},
        {"7-search-long-author",
         [](Game& g, SearchState& s, std::string& query) {
             g = Game{};
             open_search(s, 1);
             query = "привет";
             s.phase = search_phase::Results{
                 {result(5, "Александра Владимировна Константинопольская-Преображенская из Верхнеудинска",
                         "привет от длинного имени", 1700000000),
                  result(4, "Вера", "привет", 1699900000)}};
         }},
        {"8-narrow-message-row", [](Game&, SearchState&, std::string&) {}, WindowSize{360, 320}, true},
    };
    std::vector<std::string> saved;
    std::map<std::string, Screen> grabbed;
    // The loop runs Gallery frame by frame until update closes the window.
    auto status = run_window("Кворин", main_window_options(), [&](CreationContext& context) {
        return std::make_unique<Gallery>(context, steps, display.name(), saved, grabbed);
    });
    ASSERT_TRUE(status.ok()) << status.error().text;
    // Every step must have produced a PNG.
    EXPECT_EQ(saved.size(), steps.size());
    for (const std::string& file : saved) EXPECT_GT(std::filesystem::file_size(file), 1000u) << file;

    // The status text (the only text in its colour) sits in the middle of
    // the "Встать из-за стола" button beside it.
    for (const char* step : {"2-my-turn", "3-winner-rematch"}) {
        SCOPED_TRACE(step);
        const Screen& screen = grabbed[step];
        ASSERT_FALSE(screen.pixels.empty());
        // Its glyphs' edges blend with the panel: any clearly green pixel.
        const auto green = [](unsigned long p) {
            const int r = int(p >> 16) & 0xff, g = int(p >> 8) & 0xff;
            // A pixel counts as green when its green channel is at least 0x50 and exceeds red by
            // at least 0x18.
            return g >= 0x50 && g - r >= 0x18;
        };
        const Rows text = pixels_of(screen, green, 0, 0, screen.width, screen.height);
        ASSERT_TRUE(text.found());
        const auto fill = [](unsigned long p) { return p == 0x222330; };
        // The button fill is looked for to the right of the text, up to 500 pixels wide and 25
        // rows above and below it.
        const Rows button = pixels_of(screen, fill, text.right, text.top - 25, text.right + 500, text.bottom + 25);
        ASSERT_TRUE(button.found());
        // Both centres must lie within 2.5 rows of each other.
        EXPECT_NEAR(text.middle(), button.middle(), 2.5f)
            << "text rows " << text.top << ".." << text.bottom << ", button rows " << button.top << ".." << button.bottom;
    }

    // At 360 points a long name pushes the time to the window's edge: it
    // runs out of sight on its one line and never breaks onto more (the
    // only text in its colour; the body's glyph edges are bluer).
    {
        const Screen& screen = grabbed["8-narrow-message-row"];
        ASSERT_FALSE(screen.pixels.empty());
        const auto time_colour = [](unsigned long p) {
            const int r = int(p >> 16) & 0xff, g = int(p >> 8) & 0xff, b = int(p) & 0xff;
            // Each channel must be within 6 of the time's colour, and blue must exceed red by at
            // least 0x0e.
            return std::abs(r - 0xab) <= 6 && std::abs(g - 0xa8) <= 6 && std::abs(b - 0xbc) <= 6 && b - r >= 0x0e;
        };
        const Rows time = pixels_of(screen, time_colour, 0, 0, screen.width, screen.height);
        ASSERT_TRUE(time.found());
        // At most 14 rows means the time stays on one line.
        EXPECT_LE(time.bottom - time.top + 1, 14) << "time rows " << time.top << ".." << time.bottom;
    }
}

}  // namespace
}  // namespace quorin
