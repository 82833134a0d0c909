// A headless ImGui context for testing draw functions, one frame per call.
//
// The context carries the program's theme and font atlas (apply_theme, the
// same code the window runs) and no renderer: the textures the atlas asks
// for are marked made after each frame. Input goes through ImGuiIO's event
// queue as the GLFW backend feeds it: named keys (with the modifier keys'
// flags), characters as UTF-8; all of it reaches the next frame (the
// queue's trickling is off unless a test turns it on). After each frame the test reads
// what was laid out:
//   - item(id): the rectangle of every widget added in the frame, recorded by
//     wrapping ImGui::ItemAdd (and Begin, End for the log) at link time
//     (tests/CMakeLists.txt), so draw code needs no hooks. Ids come from
//     id({"window", "label"}), or id({"window", 3, "label"}) for a PushID(3)
//     in between.
//   - text(): ImGui's own text log of the frame (its capture): every Text,
//     label and title drawn, buttons as "[ label ]", check boxes as
//     "[x] label", input fields as "{ value }"; text clipped away or drawn
//     straight into a draw list is not in it.
//     ImGui lays out every row of a clipped list while its log runs, so a
//     test of clipping (or a benchmark) turns the log off: set_text_log(false).
//   - buttons(), dummies(): every ImGui::Button, SmallButton, Selectable and
//     Dummy the draw code called, wrapped the same way, with the font in force.
//   - laid_out(): every item of the frame in the order it was added, with
//     its window (labels included, which have no id).
//   - window_rect(name): a window drawn in the frame.
//   - text_rect(part): the rectangle of the first item whose logged text
//     holds `part`; labels have no id, so this is how a test finds them.
//   - painted(colour, within): the bounding box of the triangles the frame
//     hands to the renderer in one colour inside a box (a label's glyphs,
//     a frame's fill), for what lies inside an item rather than the item.
// frame(draw) returns what draw returned; click(id, draw) and press(key, draw)
// run the frames of a whole gesture and return what draw returned in them
// (concatenated when draw returns a container, else the last engaged or true
// value).
//
// One harness lives at a time; it owns the current ImGui context.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace quorin::test {

// One step of an id path: a string label or a PushID(int).
struct IdPart {
    IdPart(const char* text) : text(text) {}
    IdPart(std::string_view text) : text(text) {}
    IdPart(int number) : number(number), is_number(true) {}
    std::string_view text;
    int number = 0;
    bool is_number = false;
};

// A rectangle in screen points, comparable and printable for tables of cases.
struct Box {
    float left = 0, top = 0, right = 0, bottom = 0;
    float width() const { return right - left; }
    float height() const { return bottom - top; }
    ImVec2 centre() const { return ImVec2((left + right) / 2, (top + bottom) / 2); }
    bool operator==(const Box&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Box& box);

struct LaidOutItem {
    Box rect;
    std::string window;  // the window it was added in
    bool visible = false;  // not clipped away
};

// A button the draw code asked for (ImGui::Button or ImGui::SmallButton):
// where it was laid out, and the font and size its label was drawn with.
struct DrawnButton {
    std::string label;
    std::string window;
    Box rect;
    ImFont* font = nullptr;
    float text_size = 0;
    bool small = false;       // the toolkit's compact form
    bool selectable = false;  // a Selectable: a selectable button, or an entry of a list
};

// An ImGui::Dummy: where it stood and the size asked for.
struct DrawnDummy {
    std::string window;
    Box rect;
    ImVec2 size;
};

class GuiHarness {
public:
    explicit GuiHarness(ImVec2 display_size = ImVec2(886, 510));
    ~GuiHarness();
    GuiHarness(const GuiHarness&) = delete;
    GuiHarness& operator=(const GuiHarness&) = delete;

    ImGuiContext* context() const { return context_; }
    void set_display_size(ImVec2 size) { display_size_ = size; }
    void set_text_log(bool on) { text_log_ = on; }

    // The id ImGui gives a widget: the top-level window's name, then the
    // pushed ids and the label (a "###" part of a name counts as ImGui counts it).
    static ImGuiID id(std::initializer_list<IdPart> path);
    // The name ImGui gives the child window `child` of window `parent`.
    static std::string child_name(std::string_view parent, std::string_view child);

    // Input for the next frames.
    void mouse_move(ImVec2 at);
    void mouse_down(int button = 0);
    void mouse_up(int button = 0);
    void key_down(ImGuiKey key);
    void key_up(ImGuiKey key);
    void type(const char* utf8);

    template <class Draw>
    auto frame(Draw&& draw) -> std::invoke_result_t<Draw&> {
        using Result = std::invoke_result_t<Draw&>;
        if constexpr (std::is_void_v<Result>) {
            run_frame(draw);
        } else {
            std::optional<Result> result;
            run_frame([&] { result.emplace(draw()); });
            return std::move(*result);
        }
    }

    // Pointer to `at`, then a press and a release there: three frames.
    template <class Draw>
    auto click_at(ImVec2 at, Draw&& draw) {
        return gesture(draw, [&](int step) {
            if (step == 0) mouse_move(at);
            if (step == 1) mouse_down();
            if (step == 2) mouse_up();
            return step < 3;
        });
    }
    // A click on the centre of the item as the last frame laid it out; a
    // test failure (and no input) when the last frame had no such item.
    template <class Draw>
    auto click(ImGuiID item_id, Draw&& draw) {
        return click_at(centre_of(item_id), draw);
    }
    // Key down for one frame, then up for one frame.
    template <class Draw>
    auto press(ImGuiKey key, Draw&& draw) {
        return gesture(draw, [&](int step) {
            if (step == 0) key_down(key);
            if (step == 1) key_up(key);
            return step < 2;
        });
    }

    // What the last frame laid out.
    const LaidOutItem* item(ImGuiID item_id) const;
    const std::string& text() const { return text_; }
    bool drew_text(std::string_view part) const { return text_.find(part) != std::string::npos; }
    std::optional<Box> window_rect(const char* name) const;
    std::optional<Box> text_rect(std::string_view part) const;
    std::optional<Box> painted(ImU32 colour, const Box& within) const;
    const std::vector<DrawnButton>& buttons() const { return buttons_; }
    std::vector<LaidOutItem> laid_out() const;
    const std::vector<DrawnDummy>& dummies() const { return dummies_; }

    // Called from the ImGui wrappers.
    static void record_item(ImGuiID item_id, const ImRect& rect, bool visible);
    static void keep_logging_in_frame();
    static void record_button(const char* label, bool small, bool selectable = false);
    static void record_dummy(ImVec2 at, ImVec2 size);

private:
    void run_frame(const std::function<void()>& draw);
    void keep_logging();
    ImVec2 centre_of(ImGuiID item_id);

    template <class Draw, class Step>
    auto gesture(Draw& draw, Step&& step) {
        using Result = std::invoke_result_t<Draw&>;
        if constexpr (std::is_void_v<Result>) {
            for (int i = 0; step(i); ++i) frame(draw);
        } else {
            Result all{};
            for (int i = 0; step(i); ++i) {
                Result one = frame(draw);
                if constexpr (requires { all.insert(all.end(), one.begin(), one.end()); })
                    all.insert(all.end(), one.begin(), one.end());
                else if constexpr (std::is_constructible_v<bool, Result>) {
                    if (one) all = std::move(one);
                } else {
                    all = std::move(one);
                }
            }
            return all;
        }
    }

    ImGuiContext* context_ = nullptr;
    ImVec2 display_size_;
    std::unordered_map<ImGuiID, LaidOutItem> items_;
    std::string text_;
    // Every item in order, with where its logged text starts in text_.
    struct LoggedItem {
        Box rect;
        std::size_t from = 0, to = 0;
        std::string window;
    };
    std::vector<LoggedItem> logged_;
    std::vector<DrawnButton> buttons_;
    std::vector<DrawnDummy> dummies_;
    std::FILE* log_ = nullptr;  // ImGui's log writes into text_
    bool text_log_ = true;
};

}  // namespace quorin::test
