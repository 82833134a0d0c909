// The sign-in card's name as the screen shows it: cards drawn by a window of
// this process under Xvfb and openbox, each name also drawn whole under its
// card for comparison. The screen is saved under <build>/screens.
#include "design/paint_text.h"
#include "design/theme.h"
#include "platform/process_start.h"
#include "platform/window.h"
#include "platform/window_properties.h"
#include "ui/notices.h"

#include "own_display.h"
#include "x11_window.h"
#include "xvfb_display.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <unistd.h>

namespace quorin {
namespace {

using namespace std::chrono_literals;

constexpr float kCardWidth = 354.0f;
// Where the name's row is read, and how far below it the whole name is drawn.
constexpr int kRowHeight = 30;
constexpr float kReferenceBelow = 100.0f;

struct CardCase {
    const char* name;
    bool cut;
    float left;  // fractional lefts round differently
};
const CardCase kCards[] = {{"Боб", false, 12.0f},
                           {"Лисаx", false, 380.3f},
                           {"Очень_длинное_имя_пользователя_Кворина", true, 750.7f}};

struct CardRow {
    std::vector<unsigned long> card, whole;  // the name's row in the card; the name drawn whole
    int left = 0;
};

// Draws the cards every frame; once its window is on the screen, reads each
// name's row and the whole name's, saves the screen and closes.
class CardProbe final : public AppOperations {
public:
    CardProbe(CreationContext& context, std::vector<CardRow>& rows) : repaint_(context.repaint), rows_(rows) {
        apply_theme(context.gui);
    }
    void update(ImGuiContext*, WindowPort& window) override {
        repaint_.request_after(20ms);
        std::vector<int> tops = draw();
        if (++frames_ > 3000) return window.close();  // never shown
        if (!own_) {
            window.set_property(kPaintedProperty);
            own_ = test::own_painted_window();
            return;
        }
        if (!test::window_geometry(own_).viewable || ++shown_frames_ < 5) return;
        for (std::size_t i = 0; i < std::size(kCards); ++i) {
            CardRow row;
            row.left = static_cast<int>(kCards[i].left);
            const int width = static_cast<int>(kCardWidth) + 2;
            row.card = test::window_pixels(own_, row.left, tops[i], width, kRowHeight);
            row.whole = test::window_pixels(own_, row.left, tops[i] + static_cast<int>(kReferenceBelow), width, kRowHeight);
            rows_.push_back(std::move(row));
        }
        test::save_screen("sign_in_card-names");
        window.close();
    }
    std::array<float, 4> clear_color() const override { return quorin::clear_color(); }

private:
    // The cards, done (progress 1), each with its name drawn whole below;
    // gives the top row of each card's name.
    static std::vector<int> draw() {
        std::vector<int> tops;
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::Begin("##cards", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
        for (std::size_t i = 0; i < std::size(kCards); ++i) {
            const CardCase& c = kCards[i];
            ImGui::SetCursorScreenPos(ImVec2(c.left, 10.0f));
            ImGui::PushID(static_cast<int>(i));
            ImGui::BeginChild("##card", ImVec2(kCardWidth, 300.0f), false, ImGuiWindowFlags_NoScrollbar);
            const ImVec2 min = ImGui::GetCursorScreenPos();
            sign_in_progress(3, c.name, 1.0f);
            const float name_y = min.y + 132.0f + ImGui::GetStyle().ItemSpacing.y;
            const float name_w = std::min(measure_text(c.name, 26.0f).x, kCardWidth);
            paint_text(ImGui::GetWindowDrawList(), ImVec2(min.x + (kCardWidth - name_w) / 2, name_y + kReferenceBelow),
                       c.name, 26.0f, colours::kMainText);
            tops.push_back(static_cast<int>(name_y));
            ImGui::EndChild();
            ImGui::PopID();
        }
        ImGui::End();
        ImGui::PopStyleVar();
        return tops;
    }

    Repainter repaint_;
    std::vector<CardRow>& rows_;
    unsigned long own_ = 0;
    int frames_ = 0, shown_frames_ = 0;
};

class SignInCardScreen : public test::DisplaySuite {};

// "Боб" and "Лисаx" fit the 354-point card and show whole, pixel for pixel
// as drawn without a cut; the long name is cut and stays inside the card.
TEST_F(SignInCardScreen, ShortNamesShowWholeALongOneIsCutInsideTheCard) {
    test::in_child_process([] {
        std::vector<CardRow> rows;
        WindowOptions options = main_window_options();
        options.inner_size = WindowSize{1120, 420};
        auto status = run_window("Кворин", options, [&](CreationContext& context) {
            return std::make_unique<CardProbe>(context, rows);
        });
        ASSERT_TRUE(status.ok()) << status.error().text;
        ASSERT_EQ(rows.size(), std::size(kCards)) << "the window was never shown";
        const unsigned long text = 0xefecf5;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(kCards[i].name);
            const CardRow& row = rows[i];
            ASSERT_FALSE(row.card.empty());
            ASSERT_EQ(row.card.size(), row.whole.size());
            EXPECT_GT(std::count(row.card.begin(), row.card.end(), text), 10) << "no name in the card";
            if (!kCards[i].cut) {
                EXPECT_TRUE(row.card == row.whole) << "the name is not drawn whole";
                continue;
            }
            EXPECT_FALSE(row.card == row.whole);
            // Nothing of the name past the card's right edge.
            const int width = static_cast<int>(row.card.size()) / kRowHeight;
            for (int y = 0; y < kRowHeight; ++y)
                for (int x = static_cast<int>(kCardWidth) + 1; x < width; ++x)
                    EXPECT_NE(row.card[static_cast<std::size_t>(y * width + x)], text) << x << "," << y;
        }
    });
}

}  // namespace
}  // namespace quorin
