// Text fields keep every character typed, pasted or loaded byte for byte:
// above U+FFFF too (the toolkit's characters are 32-bit), and the units its
// fields cannot hold (a NUL, bytes that are not UTF-8) where loaded.
#include "design/theme.h"
#include "ui/channel_manager.h"
#include "ui/client_app.h"
#include "ui/search_window.h"
#include "ui/text_field.h"

#include "gui_harness.h"

#include <quorin/text.h>

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorin {
namespace {

using test::GuiHarness;

// Three characters above U+FFFF, each four bytes in UTF-8; the loaded-text test relies on
// kFox.size() being 4 when it erases the fox whole.
const std::string kFox = "\U0001F98A", kGrin = "\U0001F600", kThumbs = "\U0001F44D";

// Builds the UTF-8 bytes of one code point with append_utf8, so the cases can name code points
// such as 0x10FFFD or 0x20000 by number.
std::string utf8(char32_t c) {
    std::string out;
    append_utf8(out, c);
    return out;
}

// Each case has to pass through hold_text and back through release_text unchanged. The placeholder
// count is the number of distinct units the toolkit cannot hold. A NUL used twice shares one
// placeholder. The bytes \xff and \xc3 (whose next byte is '(' and not a continuation byte) need
// two.
TEST(HeldText, EveryUnitTheToolkitCannotHoldComesBackAsItWas) {
    // The length argument keeps the NUL and the 'b' after it; built from the literal alone, the
    // string would stop at the NUL.
    const std::string nul("a\0b", 3);
    const struct {
        const char* name;
        std::string text;
        std::size_t placeholders;
    } cases[] = {
        {"plain Cyrillic", "Лиса и ёж", 0},
        {"emoji above U+FFFF", "4 " + kGrin + " смайлик", 0},
        {"a character no face has", utf8(0x10FFFD) + " и " + utf8(0x20000), 0},
        {"a NUL byte", nul, 1},
        {"the same NUL twice", nul + kFox + nul, 1},
        {"bytes that are not UTF-8", "x\xff\xc3(y", 2},
        {"a text already holding private-use characters", utf8(0xF8FF) + nul + utf8(0xF8FE), 1},
    };
    for (const auto& c : cases) {
        HeldText held = hold_text(c.text);
        EXPECT_TRUE(held.complete) << c.name;
        EXPECT_EQ(held.placeholders.size(), c.placeholders) << c.name;
        // Releasing the unedited shown text must give back the original bytes exactly, including
        // NULs and invalid bytes.
        EXPECT_EQ(release_text(held.shown, held), c.text) << c.name;
        // What the toolkit gets: UTF-8 only, no NUL.
        std::size_t pos = 0;
        while (pos < held.shown.size()) {
            const std::size_t start = pos;
            const char32_t ch = next_scalar(held.shown, pos);
            // next_scalar advances pos past one character. A U+FFFD is accepted only when it took
            // three bytes, the length of its own encoding; a shorter one would mean a byte that
            // does not decode reached the toolkit.
            EXPECT_TRUE(ch != 0 && (ch != 0xFFFD || pos - start == 3)) << c.name;
        }
    }
    // A placeholder never repeats a private-use character of the text itself.
    HeldText held = hold_text(utf8(0xF8FF) + std::string(1, '\0'));
    ASSERT_EQ(held.placeholders.size(), 1u);
    EXPECT_NE(held.placeholders[0].first, U'\uF8FF');
}

// More distinct characters above U+FFFF than there are private-use
// placeholders: the toolkit holds them all, so the field is edited as usual.
TEST(HeldText, ManyDistinctCharactersAboveUffffStayEditable) {
    std::string text;
    // 6500 distinct code points starting at U+10000, more than the 6400 in the Basic Multilingual
    // Plane's private-use area (U+E000–U+F8FF).
    for (char32_t c = 0x10000; c < 0x10000 + 6500; ++c) append_utf8(text, c);
    // The toolkit's characters are 32-bit, so characters above U+FFFF need no placeholder at all,
    // however many distinct ones there are.
    EXPECT_TRUE(hold_text(text).complete);
    EXPECT_TRUE(hold_text(text).placeholders.empty());

    GuiHarness gui;
    const std::string before = text;
    auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(600, 300));
        ImGui::Begin("F");
        FieldOptions options;
        options.multiline = true;
        options.size = ImVec2(500, 200);
        text_input("##field", text, options);
        ImGui::End();
    };
    gui.frame(draw);
    // Ctrl+End moves the cursor past the last of the 6500 characters. The typed "x" must then land
    // at the very end, and one Backspace must remove exactly that one byte.
    gui.click(GuiHarness::id({"F", "##field"}), draw);
    gui.key_down(ImGuiKey_LeftCtrl);
    gui.press(ImGuiKey_End, draw);
    gui.key_up(ImGuiKey_LeftCtrl);
    gui.type("x");
    // The extra frame lets the field consume the queued character before the bound string is
    // checked.
    gui.frame(draw);
    EXPECT_TRUE(text == before + "x");
    gui.press(ImGuiKey_Backspace, draw);
    gui.frame(draw);
    EXPECT_TRUE(text == before);
}

// One field of each kind, fed the ways a character reaches the toolkit.
class Fields : public ::testing::Test {
protected:
    // Both fields sit in window "F" at a fixed position and size, so the harness can click them by
    // their id path. The multi-line field's 2000-character limit is far above anything these tests
    // type.
    void draw() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(600, 300));
        ImGui::Begin("F");
        FieldOptions single;
        single.hint = "подсказка";
        text_input("##single", single_, single);
        limited_text_field("##multi", multi_, ImVec2(500, 80), 2000);
        ImGui::End();
    }
    // Wraps draw so each harness event can redraw the window after it is applied.
    std::function<void()> drawer() {
        return [this] { draw(); };
    }
    // One frame is drawn first so the widget exists before it is clicked by id.
    void focus(const char* field) {
        gui_.frame(drawer());
        gui_.click(GuiHarness::id({"F", field}), drawer());
    }
    // The modifier is held only around the one key press, so later typing is not read as
    // shortcuts.
    void key_chord(ImGuiKey modifier, ImGuiKey key) {
        gui_.key_down(modifier);
        gui_.press(key, drawer());
        gui_.key_up(modifier);
    }
    // Maps a field id to the string it edits; any id other than "##single" gives multi_.
    std::string& bound(const char* field) { return std::string_view(field) == "##single" ? single_ : multi_; }

    GuiHarness gui_;
    std::string single_, multi_;
};

TEST_F(Fields, ACharacterAboveUffffIsKeptTypedOrPasted) {
    const struct {
        const char* name;
        std::function<void(GuiHarness&)> enter;
        std::string expected;
    } ways[] = {
        {"typed as a code point", [](GuiHarness&) { ImGui::GetIO().AddInputCharacter(0x1F98A); }, "Лиса🦊"},
        {"typed as a surrogate pair",
         [](GuiHarness&) {
             // U+1F98A as a UTF-16 pair: 0x1F98A − 0x10000 = 0xF98A. The high surrogate is 0xD800
             // + (0xF98A >> 10) = 0xD83E, and the low one is 0xDC00 + (0xF98A & 0x3FF) = 0xDD8A.
             // The field must join them into one character.
             ImGui::GetIO().AddInputCharacterUTF16(0xD83E);
             ImGui::GetIO().AddInputCharacterUTF16(0xDD8A);
         },
         "Лиса🦊"},
        {"typed as UTF-8", [](GuiHarness& gui) { gui.type("🦊!"); }, "Лиса🦊!"},
        {"pasted", [](GuiHarness&) { ImGui::SetClipboardText("и🦊й"); }, "Лисаи🦊й"},
        {"a character no face has, pasted", [](GuiHarness&) { ImGui::SetClipboardText("\U0010FFFD中"); },
         "Лиса\U0010FFFD中"},
        {"U+FFFD typed", [](GuiHarness& gui) { gui.type("a\uFFFDb"); }, "Лисаa\uFFFDb"},
        {"U+FFFD typed as a code point", [](GuiHarness&) { ImGui::GetIO().AddInputCharacter(0xFFFD); },
         "Лиса\uFFFD"},
        {"U+FFFD pasted", [](GuiHarness&) { ImGui::SetClipboardText("a\uFFFDb"); }, "Лисаa\uFFFDb"},
    };
    for (const char* field : {"##single", "##multi"}) {
        for (const auto& way : ways) {
            // Clearing the string and the active id makes the field lose focus. The next click
            // then loads it fresh from the empty string instead of keeping the toolkit's buffer
            // from the previous case.
            bound(field).clear();
            // The harness owns the ImGui context, so it is made current before calling ImGui
            // directly.
            ImGui::SetCurrentContext(gui_.context());
            ImGui::ClearActiveID();
            focus(field);
            gui_.type("Лиса");
            gui_.frame(drawer());
            way.enter(gui_);
            // The pasted ways only fill the clipboard; Ctrl+V is what inserts it, at the end after
            // "Лиса".
            if (std::string_view(way.name).find("pasted") != std::string_view::npos) key_chord(ImGuiKey_LeftCtrl, ImGuiKey_V);
            gui_.frame(drawer());
            EXPECT_EQ(bound(field), way.expected) << field << ", " << way.name;
        }
    }
}

// A text loaded with characters the toolkit cannot hold keeps them, byte for
// byte, whatever is edited around them; a placeholder's own code point
// cannot be pasted in to stand for them.
TEST_F(Fields, LoadedTextKeepsWhatTheUserDidNotTouch) {
    // Built with an explicit length so the string holds one NUL byte.
    const std::string nul("\0", 1);
    for (const char* field : {"##single", "##multi"}) {
        const std::string loaded = "4 " + kGrin + " смайлик " + nul + "\xff" + kFox;
        bound(field) = loaded;
        ImGui::SetCurrentContext(gui_.context());
        ImGui::ClearActiveID();
        gui_.frame(drawer());
        // Merely drawing an unfocused field must leave the bound string untouched, even though the
        // field shows placeholders for the NUL and \xff.
        EXPECT_TRUE(bound(field) == loaded) << field << ": shown is not stored";
        focus(field);
        key_chord(ImGuiKey_LeftCtrl, ImGuiKey_End);
        gui_.type(" и правка");
        gui_.frame(drawer());
        EXPECT_TRUE(bound(field) == loaded + " и правка") << field;

        // Ctrl+Home then Delete removes the leading '4', so everything from index 1 on must
        // survive.
        key_chord(ImGuiKey_LeftCtrl, ImGuiKey_Home);
        gui_.press(ImGuiKey_Delete, drawer());
        EXPECT_TRUE(bound(field) == loaded.substr(1) + " и правка") << field;

        // Erasing one removes all of its bytes.
        key_chord(ImGuiKey_LeftCtrl, ImGuiKey_End);
        // " и правка" is nine characters, so nine Backspaces undo the edit. The tenth removes
        // kFox, all four of its bytes, leaving the NUL and \xff just before it intact.
        for (int i = 0; i < 9; ++i) gui_.press(ImGuiKey_Backspace, drawer());
        gui_.press(ImGuiKey_Backspace, drawer());
        EXPECT_TRUE(bound(field) == loaded.substr(1, loaded.size() - 1 - kFox.size())) << field;

        // hold_text of the same loaded text assigns the same placeholders the field uses. Pasting
        // the first one's character must leave the bound text as it was.
        HeldText held = hold_text(loaded);
        ImGui::SetClipboardText(utf8(held.placeholders[0].first).c_str());
        key_chord(ImGuiKey_LeftCtrl, ImGuiKey_V);
        EXPECT_TRUE(bound(field) == loaded.substr(1, loaded.size() - 1 - kFox.size())) << field;
    }
}

// Repeats text count times; a count of zero gives an empty string.
std::string times(std::string_view text, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += text;
    return out;
}

// Every field with a character limit, the forms' single-line ones and the
// multi-line one, keeps to it the same way, counting characters, not bytes.
class LimitedFields : public ::testing::Test {
public:  // the tables' cases drive the fixture
    // One row of the limited-field table: the window and id to click, the limit in characters, and
    // the fixture string the field edits.
    struct Field {
        const char* name;
        const char* window;
        const char* id;
        std::size_t limit;
        std::string* bound;
    };

    // A 900×700 harness fits both windows side by side. The single channel, id 1, is the one
    // marked in managed_channel, which the tests rely on to reach the rename field in the channel
    // dialog.
    LimitedFields() : gui_(ImVec2(900, 700)) {
        panel_.channels = {TextChannel{1, "общий", false}};
        fields_.managed_channel = 1;
    }

    void draw() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(440, 200));
        ImGui::Begin("Поля");
        // The limit of 10 here and on the next line must match the limits listed for these two
        // fields in fields().
        single_line_field("##line", line_, "подсказка", 10);
        limited_text_field("##multi", multi_, ImVec2(400, 60), 10);
        (void)search_query_row(query_, 4);
        ImGui::End();
        ImGui::SetNextWindowPos(ImVec2(450, 0));
        ImGui::SetNextWindowSize(ImVec2(440, 680));
        ImGui::Begin("Каналы");
        (void)channel_dialog(panel_.channels, fields_, {});
        ImGui::End();
    }
    std::function<void()> drawer() {
        return [this] { draw(); };
    }
    void key_chord(ImGuiKey modifier, ImGuiKey key) {
        gui_.key_down(modifier);
        gui_.press(key, drawer());
        gui_.key_up(modifier);
    }
    void paste(const std::string& text) {
        ImGui::SetClipboardText(text.c_str());
        key_chord(ImGuiKey_LeftCtrl, ImGuiKey_V);
    }

    // The pointers point into this fixture, so the table is only valid while the fixture lives.
    std::vector<Field> fields() {
        return {
            {"single-line field", "Поля", "##line", 10, &line_},
            {"multi-line field", "Поля", "##multi", 10, &multi_},
            {"search query", "Поля", "##query", kSearchQueryMax, &query_},
            {"new channel name", "Каналы", "##new-channel-name", kChannelNameLimit, &fields_.new_channel_name},
            {"channel rename", "Каналы", "##rename", kChannelNameLimit, &fields_.rename_text},
        };
    }

    GuiHarness gui_;
    std::string line_, multi_;
    std::string query_;
    ChannelPanel panel_;
    ChannelFields fields_;
};

// Each case builds its starting text from the field's own limit, so one table serves every field.
// For a limit of 10, the middle paste starts from six 'а' with the cursor after two. Only four of
// the seven pasted characters fit, giving "аа1234" followed by four 'а'. The four-byte case ends
// with limit characters, though 3 × 4 bytes exceeds 3.
TEST_F(LimitedFields, TypingAndPastingStopAtTheLimit) {
    enum class Cursor { End, AfterTwo, All };
    const struct {
        const char* name;
        std::function<std::string(std::size_t)> before;
        Cursor cursor;
        std::function<void(LimitedFields&)> act;
        std::function<std::string(std::size_t)> after;
    } cases[] = {
        {"typed past the limit", [](std::size_t) { return std::string(); }, Cursor::End,
         [](LimitedFields& t) { t.gui_.type(times("ж", 200).c_str()); },
         [](std::size_t limit) { return times("ж", limit); }},
        // The paste's own end goes; the text after the cursor stays.
        {"pasted into the middle", [](std::size_t limit) { return times("а", limit - 4); }, Cursor::AfterTwo,
         [](LimitedFields& t) { t.paste("1234567"); },
         [](std::size_t limit) { return "аа1234" + times("а", limit - 6); }},
        {"a paste of three-byte characters", [](std::size_t limit) { return times("€", limit - 4); }, Cursor::End,
         [](LimitedFields& t) { t.paste(times("€", 40)); }, [](std::size_t limit) { return times("€", limit); }},
        {"a paste of four-byte characters", [](std::size_t limit) { return times("а", limit - 3); }, Cursor::End,
         [](LimitedFields& t) { t.paste(times("🦊", 40)); },
         [](std::size_t limit) { return times("а", limit - 3) + times("🦊", 3); }},
        {"pasted into a full field", [](std::size_t limit) { return times("а", limit); }, Cursor::End,
         [](LimitedFields& t) { t.paste("xyz"); }, [](std::size_t limit) { return times("а", limit); }},
        {"pasted over the whole text", [](std::size_t limit) { return times("а", limit); }, Cursor::All,
         [](LimitedFields& t) { t.paste("новое"); }, [](std::size_t) { return std::string("новое"); }},
        // A longer text put in from elsewhere loses nothing to an edit.
        {"typed into a longer text", [](std::size_t limit) { return times("а", limit + 5); }, Cursor::End,
         [](LimitedFields& t) { t.gui_.type("x"); }, [](std::size_t limit) { return times("а", limit + 5); }},
        {"erased from a longer text", [](std::size_t limit) { return times("а", limit + 5); }, Cursor::End,
         [](LimitedFields& t) { t.gui_.press(ImGuiKey_Backspace, t.drawer()); },
         [](std::size_t limit) { return times("а", limit + 4); }},
    };
    for (const Field& field : fields()) {
        for (const auto& c : cases) {
            ImGui::SetCurrentContext(gui_.context());
            ImGui::ClearActiveID();
            *field.bound = c.before(field.limit);
            gui_.frame(drawer());
            gui_.click(GuiHarness::id({field.window, field.id}), drawer());
            // Cursor::All selects everything so the paste replaces it. AfterTwo goes home and
            // steps right twice, placing the paste between the second and third characters.
            if (c.cursor == Cursor::All) {
                key_chord(ImGuiKey_LeftCtrl, ImGuiKey_A);
            } else {
                key_chord(ImGuiKey_LeftCtrl, ImGuiKey_End);
                if (c.cursor == Cursor::AfterTwo) {
                    key_chord(ImGuiKey_LeftCtrl, ImGuiKey_Home);
                    gui_.press(ImGuiKey_RightArrow, drawer());
                    gui_.press(ImGuiKey_RightArrow, drawer());
                }
            }
            c.act(*this);
            gui_.frame(drawer());
            EXPECT_EQ(*field.bound, c.after(field.limit)) << field.name << ", " << c.name;
        }
    }
}

// A text longer than the limit (an older program's draft) reaches the field
// only up to the limit, so the toolkit never measures more per frame; what
// lies beyond stays byte for byte after whatever the field holds, and moves
// in once the field is left with room in it.
TEST_F(LimitedFields, ALongerTextIsEditedFromItsStartAndKeptWhole) {
    // The part beyond the first ten characters mixes two-byte characters, an invalid byte, a NUL
    // and a four-byte emoji, none of which may be altered while out of view.
    const std::string rest = std::string("абвгдежзийклмн\xff") + '\0' + "KLM" + kFox;
    const std::string longer = "0123456789" + rest;
    for (const Field& field : fields()) {
        // The expected strings below assume a limit of exactly ten, so only the two fields with
        // that limit run.
        if (field.limit != 10) continue;
        const ImGuiID id = GuiHarness::id({field.window, field.id});
        // Reads what the toolkit itself holds for the field, not the bound string; "-" means the
        // field has no state.
        auto held = [&] {
            const ImGuiInputTextState* state = ImGui::GetInputTextState(id);
            return state ? std::string(state->TextA.Data, static_cast<std::size_t>(state->TextLen)) : std::string("-");
        };
        // Dropping focus and clicking again makes the field load from the bound string, which is
        // when characters from beyond the limit can move in.
        auto enter = [&] {
            ImGui::SetCurrentContext(gui_.context());
            ImGui::ClearActiveID();
            gui_.frame(drawer());
            gui_.click(id, drawer());
            key_chord(ImGuiKey_LeftCtrl, ImGuiKey_End);
        };
        *field.bound = longer;
        enter();
        gui_.type("x");
        gui_.frame(drawer());
        // The field is full at ten characters, so the typed "x" is refused and only the first ten
        // characters were ever given to the toolkit.
        EXPECT_EQ(held(), "0123456789") << field.name;
        EXPECT_EQ(*field.bound, longer) << field.name << ": a full field takes nothing";
        gui_.press(ImGuiKey_Backspace, drawer());
        gui_.press(ImGuiKey_Backspace, drawer());
        // The two Backspaces remove '9' and '8' from the field; rest still follows what the field
        // holds.
        EXPECT_EQ(*field.bound, "01234567" + rest) << field.name;
        gui_.type("y");
        gui_.frame(drawer());
        EXPECT_EQ(*field.bound, "01234567y" + rest) << field.name << ": the field has room for one";
        enter();
        // With nine characters held, re-entering fills the tenth slot from rest, taking its first
        // character "а". The bound string itself is unchanged.
        EXPECT_EQ(held(), "01234567yа") << field.name << ": the next character moved in";
        EXPECT_EQ(*field.bound, "01234567y" + rest) << field.name;
        key_chord(ImGuiKey_LeftCtrl, ImGuiKey_A);
        gui_.press(ImGuiKey_Delete, drawer());
        // Deleting everything held removes "01234567yа", so only rest without its first character
        // is left.
        EXPECT_EQ(*field.bound, rest.substr(std::string("а").size())) << field.name;
        enter();
        // The next ten characters of what remains fill the field.
        EXPECT_EQ(held(), "бвгдежзийк") << field.name;
    }
}

// Emoji, ideographs above U+FFFF and a character no face has reach every
// form field byte for byte, typed or pasted.
TEST_F(LimitedFields, CharactersAboveUffffAreKeptInEveryField) {
    const struct {
        const char* name;
        std::function<void(LimitedFields&)> act;
        std::string expected;
    } ways[] = {
        {"typed", [](LimitedFields& t) { t.gui_.type("😀🦊"); }, "ok😀🦊"},
        {"typed as code points",
         [](LimitedFields&) {
             // Code points handed over as 32-bit values directly, with no surrogate pair.
             ImGui::GetIO().AddInputCharacter(0x20000);
             ImGui::GetIO().AddInputCharacter(0x10FFFD);
         },
         "ok\U00020000\U0010FFFD"},
        {"pasted", [](LimitedFields& t) { t.paste("中😀"); }, "ok中😀"},
        {"U+FFFD typed", [](LimitedFields& t) { t.gui_.type("a\uFFFDb"); }, "oka\uFFFDb"},
        {"U+FFFD pasted", [](LimitedFields& t) { t.paste("a\uFFFDb"); }, "oka\uFFFDb"},
    };
    for (const Field& field : fields()) {
        for (const auto& way : ways) {
            ImGui::SetCurrentContext(gui_.context());
            ImGui::ClearActiveID();
            *field.bound = "ok";
            gui_.frame(drawer());
            gui_.click(GuiHarness::id({field.window, field.id}), drawer());
            key_chord(ImGuiKey_LeftCtrl, ImGuiKey_End);
            way.act(*this);
            gui_.frame(drawer());
            EXPECT_EQ(*field.bound, way.expected) << field.name << ", " << way.name;
        }
    }
}

// Copying from such a text gives the characters themselves, never the
// placeholders that stand for them in the field.
TEST_F(Fields, CopyingGivesTheTextItself) {
    const std::string loaded = kGrin + " ок " + kThumbs;
    multi_ = loaded;
    focus("##multi");
    key_chord(ImGuiKey_LeftCtrl, ImGuiKey_A);
    key_chord(ImGuiKey_LeftCtrl, ImGuiKey_C);
    // Made current before reading the clipboard through ImGui.
    ImGui::SetCurrentContext(gui_.context());
    // The clipboard must hold the emoji's own UTF-8 bytes.
    EXPECT_EQ(std::string(ImGui::GetClipboardText()), loaded);
    // Copying must not change the bound text.
    EXPECT_EQ(multi_, loaded);
}

}  // namespace
}  // namespace quorin
