// The headless GUI harness itself: input reaches the widgets, ids and
// rectangles match ImGui's, the text log holds what was drawn.
#include "design/theme.h"

#include "gui_harness.h"

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_stdlib.h>

#include <string>
#include <vector>

namespace quorin {
namespace {

using test::GuiHarness;

// Which widget reported a click during the frame.
enum class Clicked { Submit, Channels };

// The state the form edits through the input field and checkbox.
struct Form {
    std::string name;
    bool remember = false;
};

// A small screen: fixed window, a few widgets, the clicks returned.
std::vector<Clicked> draw_form(Form& form) {
    std::vector<Clicked> clicked;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(420, 400));
    // NoSavedSettings keeps ImGui from storing this window's position and size between runs.
    ImGui::Begin("##form", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ImGui::TextUnformatted("Вход в Quorin");
    ImGui::TextWrapped("Пароль хранится только на этом компьютере — «зашифрованным».");
    ImGui::InputText("Имя", &form.name);
    ImGui::Checkbox("Запомнить меня", &form.remember);
    if (ImGui::Button("Войти")) clicked.push_back(Clicked::Submit);
    // The numeric id scope puts the selectable's id under 7, so the fixture builds it as
    // {"##form", 7, "Каналы"}.
    ImGui::PushID(7);
    if (ImGui::Selectable("Каналы")) clicked.push_back(Clicked::Channels);
    ImGui::PopID();
    ImGui::End();
    return clicked;
}

class Harness : public ::testing::Test {
protected:
    GuiHarness gui_;
    Form form_;
    std::function<std::vector<Clicked>()> draw_ = [this] { return draw_form(form_); };
    // Ids computed by the harness from the id path, without a frame; the first test checks them
    // against ImGui's own GetID.
    const ImGuiID button_ = GuiHarness::id({"##form", "Войти"});
    const ImGuiID field_ = GuiHarness::id({"##form", "Имя"});
    const ImGuiID checkbox_ = GuiHarness::id({"##form", "Запомнить меня"});
    const ImGuiID selectable_ = GuiHarness::id({"##form", 7, "Каналы"});
};

TEST_F(Harness, IdsAndRectanglesAreImGuisOwn) {
    ImGuiID seen_button = 0, seen_selectable = 0;
    gui_.frame([&] {
        draw_form(form_);
        // Begin on a window already open this frame appends to it, so GetID hashes under the same
        // id stack that draw_form used.
        ImGui::Begin("##form");
        seen_button = ImGui::GetID("Войти");
        ImGui::PushID(7);
        seen_selectable = ImGui::GetID("Каналы");
        ImGui::PopID();
        ImGui::End();
    });
    EXPECT_EQ(button_, seen_button);
    EXPECT_EQ(selectable_, seen_selectable);
    for (ImGuiID id : {button_, field_, checkbox_, selectable_}) {
        const test::LaidOutItem* item = gui_.item(id);
        ASSERT_NE(item, nullptr) << id;
        EXPECT_EQ(item->window, "##form");
        EXPECT_TRUE(item->visible);
        EXPECT_GT(item->rect.width(), 0);
    }
    // Body-size widgets are the interactive height, one under the other.
    EXPECT_FLOAT_EQ(gui_.item(button_)->rect.height(), kInteractiveHeight);
    EXPECT_FLOAT_EQ(gui_.item(field_)->rect.height(), kInteractiveHeight);
    EXPECT_LT(gui_.item(field_)->rect.bottom, gui_.item(checkbox_)->rect.top);
    // An id never drawn returns null rather than any item.
    EXPECT_EQ(gui_.item(GuiHarness::id({"##form", "Нет такого"})), nullptr);
    ASSERT_TRUE(gui_.window_rect("##form"));
    EXPECT_FLOAT_EQ(gui_.window_rect("##form")->width(), 420);
    EXPECT_FALSE(gui_.window_rect("##other"));
}

TEST_F(Harness, ClicksReachTheItemUnderThePointerOnly) {
    gui_.frame(draw_);
    EXPECT_EQ(gui_.click(button_, draw_), std::vector{Clicked::Submit});
    EXPECT_EQ(gui_.click(selectable_, draw_), std::vector{Clicked::Channels});
    // Inside the 420x400 window but below all widgets, so the click hits no item.
    EXPECT_TRUE(gui_.click_at(ImVec2(400, 390), draw_).empty());
    // The checkbox reports no Clicked value, but the click toggles form_.remember.
    EXPECT_TRUE(gui_.click(checkbox_, draw_).empty());
    EXPECT_TRUE(form_.remember);
    // Pressed but released elsewhere: no click.
    gui_.mouse_move(gui_.item(button_)->rect.centre());
    gui_.mouse_down();
    EXPECT_TRUE(gui_.frame(draw_).empty());
    gui_.mouse_move(ImVec2(400, 390));
    gui_.mouse_up();
    EXPECT_TRUE(gui_.frame(draw_).empty());
}

TEST_F(Harness, TypedCyrillicAndKeysReachTheField) {
    gui_.frame(draw_);
    gui_.click(field_, draw_);
    // The typed characters are queued and reach the field in the next frame drawn.
    gui_.type("Привет, ёж");
    gui_.frame(draw_);
    EXPECT_EQ(form_.name, "Привет, ёж");
    gui_.press(ImGuiKey_Backspace, draw_);
    EXPECT_EQ(form_.name, "Привет, ё");
    // Ctrl+A then a character replaces the whole text.
    gui_.key_down(ImGuiKey_LeftCtrl);
    gui_.press(ImGuiKey_A, draw_);
    gui_.key_up(ImGuiKey_LeftCtrl);
    gui_.type("Ж");
    gui_.frame(draw_);
    EXPECT_EQ(form_.name, "Ж");
    // The log writes an input field's text as "{ text }", like "[ label ]" for buttons and "[x]"
    // or "[ ]" for checkboxes.
    EXPECT_TRUE(gui_.drew_text("{ Ж }"));
}

TEST_F(Harness, KeysAreNamedKeysThroughTheEventQueue) {
    int escapes = 0, f11 = 0;
    auto draw = [&] {
        if (ImGui::IsKeyPressed(ImGuiKey_Escape)) ++escapes;
        // Without repeat, F11 counts once per press.
        if (ImGui::IsKeyPressed(ImGuiKey_F11, false)) ++f11;
    };
    gui_.press(ImGuiKey_Escape, draw);
    gui_.press(ImGuiKey_F11, draw);
    EXPECT_EQ(escapes, 1);
    EXPECT_EQ(f11, 1);
    bool shift = false;
    gui_.key_down(ImGuiKey_RightShift);
    // Holding the right shift alone sets io.KeyShift for the frame.
    gui_.frame([&] { shift = ImGui::GetIO().KeyShift; });
    EXPECT_TRUE(shift);
    gui_.key_up(ImGuiKey_RightShift);
    gui_.frame([&] { shift = ImGui::GetIO().KeyShift; });
    EXPECT_FALSE(shift);
}

TEST_F(Harness, TextLogHoldsEveryLabelDrawn) {
    form_.name = "Анна";
    gui_.frame(draw_);
    // The wrapped sentence is checked by two fragments, not as one string.
    for (const char* drawn : {"Вход в Quorin", "Пароль хранится", "«зашифрованным».", "{ Анна }", "Имя",
                              "[ ] Запомнить меня", "[ Войти ]", "Каналы"})
        EXPECT_TRUE(gui_.drew_text(drawn)) << drawn << " in\n" << gui_.text();
    gui_.click(checkbox_, draw_);
    EXPECT_TRUE(gui_.drew_text("[x] Запомнить меня")) << gui_.text();
    // Each frame has its own log.
    gui_.frame([] {});
    EXPECT_FALSE(gui_.drew_text("Войти"));
}

TEST_F(Harness, ThemeFontsCarryTheCyrillicAndSymbolGlyphs) {
    std::vector<ImWchar> wanted;
    // The Cyrillic capital and small letters А..я; Ё and ё sit outside that range and are added
    // one by one.
    for (ImWchar c = 0x0410; c <= 0x044F; ++c) wanted.push_back(c);  // А..я
    wanted.push_back(0x0401);  // Ё
    wanted.push_back(0x0451);  // ё
    // Printable ASCII, then the Latin-1 range from the no-break space to ÿ.
    for (ImWchar c = 0x20; c <= 0x7E; ++c) wanted.push_back(c);
    for (ImWchar c = 0xA0; c <= 0xFF; ++c) wanted.push_back(c);
    // Every symbol the screens draw on its own: № ← ↑ → ↓ − ◆ ◉ ● ☺ ❤, the
    // replacement mark, — and ….
    for (ImWchar c : {0x2116, 0x2190, 0x2191, 0x2192, 0x2193, 0x2212, 0x25C6, 0x25C9, 0x25CF, 0x263A, 0x2764,
                      0xFFFD, 0x2014, 0x2026})
        wanted.push_back(c);
    // The text sizes of the screens, the avatar letters (size x 0.52) among them.
    for (float size : {10.0f, 10.4f, 11.5f, 12.0f, 13.0f, 14.0f, 15.0f, 16.0f, 17.0f, 18.0f, 18.72f, 19.0f, 20.0f,
                       21.0f, 22.0f, 23.0f, 24.0f, 26.0f, 27.0f, 28.0f, 30.0f, 32.0f, 36.0f, 42.64f}) {
        // Each font must belong to the io atlas, so it is the one ImGui draws with.
        ImFont* font = font_for_size(size);
        ASSERT_NE(font, nullptr);
        EXPECT_EQ(font->ContainerAtlas, ImGui::GetIO().Fonts);
        // The font is baked at the exact size asked, and FindGlyphNoFallback yields null for any
        // glyph the font lacks instead of a substitute.
        ImFontBaked* baked = font->GetFontBaked(size);
        for (ImWchar c : wanted)
            EXPECT_NE(baked->FindGlyphNoFallback(c), nullptr) << std::hex << c << " at " << size;
    }
    // The body size font is ImGui's default, and the style's base font size matches it.
    EXPECT_EQ(ImGui::GetIO().FontDefault, font_for_size(kBodyTextSize));
    EXPECT_FLOAT_EQ(ImGui::GetStyle().FontSizeBase, kBodyTextSize);
}

}  // namespace
}  // namespace quorin
