// The update screen and the update bar drawn in the headless harness: what
// their buttons return, the screen saying it was drawn before an
// installation, the transfer figures' layout by column width, texts that
// wrap in a narrow window, and the bar's click, tooltip and colours.
#include "design/theme.h"
#include "platform/frame_canvas.h"
#include "portrait/fox_animation.h"
#include "ui/update_screen.h"
#include "update/update_texts.h"

#include "drawn_glyphs.h"
#include "gui_harness.h"
#include "texture_texels.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <string>
#include <variant>

namespace quorin {
namespace {

using test::GuiHarness;

constexpr const char* kWindow = "U";

class UpdateScreenView : public ::testing::Test {
protected:
    // The screen filling a window of `size_`, as the login screen draws it.
    Actions draw() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(size_);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::Begin(kWindow, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        ImGui::PopStyleVar();
        Actions result = show_update_screen(screen_, std::string("0.3.0"), signed_in_, fox_, installer_fox_, now_,
                                            repaint_);
        ImGui::End();
        return result;
    }
    // What the last of `count` frames returned.
    Actions frames(int count = 3) {
        Actions result;
        for (int i = 0; i < count; ++i) result = gui_.frame([this] { return draw(); });
        return result;
    }
    static ImGuiID button(const char* label) {
        const std::string column = GuiHarness::child_name(kWindow, "update-column");
        return GuiHarness::id({std::string_view(column), "transfer", label});
    }
    Actions click(const char* label) { return gui_.click(button(label), [&] { return draw(); }); }
    test::Box window() const { return test::Box{0, 0, size_.x, size_.y}; }

    GuiHarness gui_{ImVec2(1000, 800)};
    ImVec2 size_{886, 510};
    UpdateScreen screen_;
    FoxAnimation fox_;
    FoxAnimation installer_fox_;
    Repainter repaint_;
    bool signed_in_ = true;
    UpdateInstant now_ = UpdateInstant{} + std::chrono::hours(1);
};

TEST_F(UpdateScreenView, ButtonsGiveTheirResults) {
    struct Case {
        const char* name;
        UpdatePhase phase;
        bool signed_in;
        const char* button;
        Action result;
    } cases[] = {
        {"installation failed", update_phase::InstallFailed{"Windows не установила версию 0.3.0."}, true, "Закрыть",
         actions::CloseUpdateScreen{}},
        {"download failed", update_phase::Failed{"Сеть недоступна."}, true, "Повторить",
         actions::StartUpdateDownload{}},
        {"download failed, back", update_phase::Failed{"Сеть недоступна."}, true, "Вернуться в Кворин",
         actions::CloseUpdateScreen{}},
        {"download failed, signed out", update_phase::Failed{"Сеть недоступна."}, false, "Перейти ко входу",
         actions::CloseUpdateScreen{}},
        {"checking", update_phase::Checking{now_}, false, "Перейти ко входу", actions::CloseUpdateScreen{}},
    };
    for (const Case& c : cases) {
        screen_.phase = c.phase;
        signed_in_ = c.signed_in;
        EXPECT_TRUE(frames().empty()) << c.name;
        ASSERT_TRUE(gui_.item(button(c.button))) << c.name << "\n" << gui_.text();
        const Actions got = click(c.button);
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_EQ(got[0].index(), c.result.index()) << c.name;
    }
    // No buttons where there is nothing to choose.
    screen_.phase = update_phase::Downloading{};
    frames();
    for (const char* label : {"Закрыть", "Повторить", "Вернуться в Кворин", "Перейти ко входу"})
        EXPECT_FALSE(gui_.item(button(label))) << label;
}

// A failed download's column: its spaces (9 points before the action
// button, 4 before the link, 3 before the back button) come on top of the
// item spacing once, and the heading and the action button speak in the
// strong face.
TEST_F(UpdateScreenView, FailedColumnHasItsSpacesAndStrongTexts) {
    screen_.phase = update_phase::Failed{"Сеть недоступна."};
    screen_.done = 3 << 20;
    screen_.total = 10 << 20;
    frames();
    const float s = ImGui::GetStyle().ItemSpacing.y;
    const test::LaidOutItem* retry = gui_.item(button("Повторить"));
    const test::LaidOutItem* back = gui_.item(button("Вернуться в Кворин"));
    const std::optional<test::Box> message = gui_.text_rect("Сеть недоступна.");
    const std::optional<test::Box> link = gui_.text_rect("Скачать с сайта");
    ASSERT_TRUE(retry && back && message && link) << gui_.text();
    EXPECT_FLOAT_EQ(retry->rect.top - message->bottom, s + 9);
    EXPECT_FLOAT_EQ(link->top - retry->rect.bottom, s + 4);
    EXPECT_FLOAT_EQ(back->rect.top - link->bottom, s + 3);
    const std::string heading = update_texts(screen_, std::string("0.3.0"), now_).heading;
    EXPECT_TRUE(test::drew_with_font(font_for_face(26, FontFace::bold), 26, heading)) << heading;
    EXPECT_TRUE(test::drew_with_font(font_for_face(kButtonTextSize, FontFace::bold), kButtonTextSize, "Повторить"));
    EXPECT_FALSE(test::drew_with_font(font_for_face(26, FontFace::regular), 26, heading));
}

// The column is the area beside the fox less 28 points, at most 430: at
// 355 points the four figures stand in two rows, from 356 in one.
TEST_F(UpdateScreenView, FiguresTakeTwoRowsUpTo355Points) {
    screen_.phase = update_phase::Downloading{};
    screen_.done = 3 << 20;
    screen_.total = 10 << 20;
    screen_.progress_at = now_;
    screen_.bytes_per_second = 1 << 20;
    // 900 points wide: the fox pane is as wide as the window is high.
    const struct {
        float height;
        float column;
        float box_height;
    } cases[] = {{517, 355, 106}, {516, 356, 57}};
    for (const auto& c : cases) {
        size_ = ImVec2(900, c.height);
        frames();
        const std::optional<test::Box> box = gui_.painted(to_im_u32(rgb(0x201a2d)), window());
        ASSERT_TRUE(box) << c.column;
        // Within the fill's half-point soft edge.
        EXPECT_NEAR(box->width(), c.column, 1.5f);
        EXPECT_NEAR(box->height(), c.box_height, 1.5f) << c.column;
    }
}

// Below about 700 points the column is narrower than the longest headings:
// they wrap, each line centred in the column, and so does the failure
// message.
TEST_F(UpdateScreenView, NarrowWindowsWrapHeadingsAndMessagesCentred) {
    const std::string message =
        "Не удалось проверить подпись выпуска: файл повреждён или сервер обновлений ответил не тем, что ожидалось.";
    struct Case {
        const char* name;
        UpdatePhase phase;
        std::vector<std::string> lines;  // a part of each line, top to bottom
    } cases[] = {
        {"preparing", update_phase::ReadyToInstall{"/tmp/release"}, {"Подготавливаем", "установку"}},
        {"up to date", update_phase::UpToDate{now_ + std::chrono::hours(1)}, {"Установлена", "версия"}},
        {"failed", update_phase::Failed{message}, {"Не удалось", "ожидалось."}},
    };
    size_ = ImVec2(480, 600);
    for (const Case& c : cases) {
        screen_ = UpdateScreen{};
        screen_.phase = c.phase;
        frames();
        // The column lies right of the fox pane, centred in what is left.
        const float pane = std::min({0.575f * size_.x, size_.y, std::max(size_.x - 292.0f, 0.0f)});
        const float area = size_.x - pane;
        const float column = std::clamp(area - 28.0f, 150.0f, 430.0f);
        const float left = pane + (area - column) / 2, right = left + column;
        float above = 0;
        for (const std::string& part : c.lines) {
            const std::optional<test::Box> line = gui_.text_rect(part);
            ASSERT_TRUE(line) << c.name << ": " << part << "\n" << gui_.text();
            EXPECT_GE(line->left, left - 0.5f) << c.name << ": " << part;
            EXPECT_LE(line->right, right + 0.5f) << c.name << ": " << part;
            EXPECT_NEAR(line->left - left, right - line->right, 1.5f) << c.name << ": " << part << " is centred";
            EXPECT_GT(line->top, above) << c.name << ": " << part << " stands on a line of its own";
            above = line->top;
        }
    }
}

// The installer fox's picture (162 x 312) lies in a texture of 256 x 512:
// its 140-pixel square is drawn from just that square's place in it.
TEST_F(UpdateScreenView, TheInstallerFoxIsDrawnFromItsSquareInItsTexture) {
    void* const handle = reinterpret_cast<void*>(std::uintptr_t{0x51});
    RgbaImage uploaded;
    texture_ops().create = [&](const std::string&, const RgbaImage& image, TextureSize storage, bool, bool) {
        uploaded = test::padded_texels(image, storage);
        return handle;
    };
    installer_fox_ = make_fox_animation(FoxPicture::Small, false, kInstallerFoxTexture, now_);
    screen_.phase = update_phase::Checking{now_};  // the first start's first screen
    frames(1);
    texture_ops() = TextureOps{};
    EXPECT_EQ(uploaded.width, 256);
    EXPECT_EQ(uploaded.height, 512);
    ImVec2 uv_min(FLT_MAX, FLT_MAX), uv_max(-FLT_MAX, -FLT_MAX), pos_min = uv_min, pos_max = uv_max;
    int commands = 0;
    const ImDrawData* data = ImGui::GetDrawData();
    ASSERT_TRUE(data);
    for (const ImDrawList* list : data->CmdLists)
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            if (cmd.UserCallback || cmd.GetTexID() != as_texture_id(handle)) continue;
            ++commands;
            for (unsigned i = 0; i < cmd.ElemCount; ++i) {
                const ImDrawVert& v = list->VtxBuffer[static_cast<int>(cmd.VtxOffset + list->IdxBuffer[static_cast<int>(cmd.IdxOffset + i)])];
                uv_min = ImMin(uv_min, v.uv);
                uv_max = ImMax(uv_max, v.uv);
                pos_min = ImMin(pos_min, v.pos);
                pos_max = ImMax(pos_max, v.pos);
            }
        }
    ASSERT_EQ(commands, 1);
    EXPECT_FLOAT_EQ(uv_min.x, 12.0f / 256);
    EXPECT_FLOAT_EQ(uv_min.y, 85.0f / 512);
    EXPECT_FLOAT_EQ(uv_max.x, 152.0f / 256);
    EXPECT_FLOAT_EQ(uv_max.y, 225.0f / 512);
    EXPECT_FLOAT_EQ(pos_max.x - pos_min.x, 69);
    EXPECT_FLOAT_EQ(pos_max.y - pos_min.y, 69);
}

class UpdateBarView : public ::testing::Test {
protected:
    // True when the bar asked for the download.
    bool draw() {
        const Actions got = show_update_bar(screen_, bar_, "0.3.0", fox_, UpdateInstant{}, repaint_);
        return got.size() == 1 && std::holds_alternative<actions::StartUpdateDownload>(got[0]);
    }
    static ImGuiID bar() { return GuiHarness::id({"##update-bar", "update-bar"}); }

    GuiHarness gui_{ImVec2(886, 510)};
    UpdateScreen screen_;
    PanelRect bar_{0, 300, 300, 510};
    FoxAnimation fox_;
    Repainter repaint_;
};

TEST_F(UpdateBarView, ClickTooltipAndColoursByState) {
    const test::Box card{0, 440, 300, 510};
    gui_.frame([this] { return draw(); });
    const test::LaidOutItem* item = gui_.item(bar());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->rect, card);
    EXPECT_TRUE(gui_.painted(to_im_u32(rgb(0x2c233b)), card)) << "normal fill";
    EXPECT_TRUE(gui_.painted(to_im_u32(rgb(0x685386)), card)) << "normal accent";

    struct Case {
        const char* name;
        std::optional<std::string> error;
        const char* tooltip;
    } cases[] = {
        {"ready", std::nullopt, "Скачать и установить обновление"},
        {"after a failure", "Сеть недоступна.", "Сеть недоступна."},
    };
    for (const Case& c : cases) {
        screen_.bar_error = c.error;
        gui_.mouse_move(card.centre());
        gui_.frame([this] { return draw(); });
        EXPECT_TRUE(gui_.drew_text(c.tooltip)) << c.name << "\n" << gui_.text();
        EXPECT_TRUE(gui_.painted(to_im_u32(rgb(0x392d4d)), card)) << c.name << ": hovered fill";
        EXPECT_TRUE(gui_.painted(to_im_u32(rgb(0xbaa8ff)), card)) << c.name << ": hovered accent";
        EXPECT_TRUE(gui_.click(bar(), [this] { return draw(); })) << c.name;
    }
    // A press held on the bar takes the pressed fill and is no click yet.
    gui_.mouse_move(card.centre());
    gui_.mouse_down();
    EXPECT_FALSE(gui_.frame([this] { return draw(); }));
    EXPECT_FALSE(gui_.frame([this] { return draw(); }));
    EXPECT_TRUE(gui_.painted(to_im_u32(rgb(0x41325a)), card));
    gui_.mouse_up();
    EXPECT_TRUE(gui_.frame([this] { return draw(); }));
}

}  // namespace
}  // namespace quorin
