#include "gui_harness.h"

#include "design/theme.h"
#include "served_textures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace quorin::test {

namespace {

GuiHarness* g_recording = nullptr;

// As the GLFW backend reports the modifiers: a modifier key and its flag.
void key_event(ImGuiIO& io, ImGuiKey key, bool down) {
    const std::pair<ImGuiKey, ImGuiKey> modifiers[] = {
        {ImGuiKey_LeftCtrl, ImGuiMod_Ctrl},   {ImGuiKey_RightCtrl, ImGuiMod_Ctrl},
        {ImGuiKey_LeftShift, ImGuiMod_Shift}, {ImGuiKey_RightShift, ImGuiMod_Shift},
        {ImGuiKey_LeftAlt, ImGuiMod_Alt},     {ImGuiKey_RightAlt, ImGuiMod_Alt},
        {ImGuiKey_LeftSuper, ImGuiMod_Super}, {ImGuiKey_RightSuper, ImGuiMod_Super},
    };
    for (auto [side, flag] : modifiers)
        if (side == key) io.AddKeyEvent(flag, down);
    io.AddKeyEvent(key, down);
}

// ImGui's text log goes to a stream that appends to the harness's text.
ssize_t append_log(void* cookie, const char* bytes, size_t size) {
    static_cast<std::string*>(cookie)->append(bytes, size);
    return static_cast<ssize_t>(size);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Box& box) {
    return out << "(" << box.left << ", " << box.top << ")-(" << box.right << ", " << box.bottom << ")";
}

GuiHarness::GuiHarness(ImVec2 display_size) : display_size_(display_size) {
    IMGUI_CHECKVERSION();
    context_ = ImGui::CreateContext();
    // A context made while another is current leaves that one current.
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    // The GLFW backend's flags: with mouse cursors ImGui offers the window
    // edges for resizing, as in the program.
    io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors | ImGuiBackendFlags_HasSetMousePos;
    // The OpenGL 3 renderer's: the atlas grows as glyphs are made.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
    // Every event given between two frames reaches the next one, as each
    // step of a gesture is a frame of its own; the window instead lets the
    // toolkit spread a quick tap over frames and runs them.
    io.ConfigInputTrickleEventQueue = false;
    // A misuse the toolkit reports (a cursor move that ends a window, an
    // unbalanced push) fails the test in every build, not only where its
    // assertions are compiled in.
    io.ConfigErrorRecoveryEnableAssert = false;
    io.ConfigErrorRecoveryEnableDebugLog = true;
    apply_theme(context_);
    log_ = fopencookie(&text_, "w", cookie_io_functions_t{nullptr, append_log, nullptr, nullptr});
    if (log_) std::setvbuf(log_, nullptr, _IONBF, 0);
}

GuiHarness::~GuiHarness() {
    if (g_recording == this) g_recording = nullptr;
    ImGui::DestroyContext(context_);
    if (log_) std::fclose(log_);
}

ImGuiID GuiHarness::id(std::initializer_list<IdPart> path) {
    ImGuiID seed = 0;
    for (const IdPart& part : path) {
        seed = part.is_number ? ImHashData(&part.number, sizeof part.number, seed)
                              : ImHashStr(part.text.data(), part.text.size(), seed);
    }
    return seed;
}

std::string GuiHarness::child_name(std::string_view parent, std::string_view child) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_%08X", id({parent, child}));
    return std::string(parent) + "/" + std::string(child) + suffix;
}

void GuiHarness::mouse_move(ImVec2 at) { ImGui::GetIO().MousePos = at; }
void GuiHarness::mouse_down(int button) { ImGui::GetIO().MouseDown[button] = true; }
void GuiHarness::mouse_up(int button) { ImGui::GetIO().MouseDown[button] = false; }

void GuiHarness::key_down(ImGuiKey key) { key_event(ImGui::GetIO(), key, true); }

void GuiHarness::key_up(ImGuiKey key) { key_event(ImGui::GetIO(), key, false); }

void GuiHarness::type(const char* utf8) { ImGui::GetIO().AddInputCharactersUTF8(utf8); }

void GuiHarness::run_frame(const std::function<void()>& draw) {
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = display_size_;
    io.DeltaTime = 1.0f / 60.0f;
    items_.clear();
    logged_.clear();
    buttons_.clear();
    dummies_.clear();
    text_.clear();
    ImGui::NewFrame();
    // Only what the draw function lays out and writes.
    g_recording = this;
    keep_logging();
    draw();
    g_recording = nullptr;
    if (!logged_.empty()) logged_.back().to = text_.size();
    ImGui::LogFinish();
    ImGui::Render();
    serve_texture_requests();
    if (!context_->ErrorFirst) {
        ADD_FAILURE() << "the toolkit reported a misuse: " << context_->DebugLogBuf.c_str();
        context_->ErrorFirst = true;
        context_->DebugLogBuf.clear();
    }
}

void GuiHarness::keep_logging() {
    ImGuiContext& g = *context_;
    if (!g_recording || g.LogEnabled || !log_ || !text_log_) return;
    // As LogToTTY, into our stream: finishing it only flushes it, so one
    // stream serves every restart. Depth 0: logging must not open tree nodes
    // the draw code left closed.
    ImGui::LogBegin(ImGuiLogFlags_OutputTTY, 0);
    g.LogFile = log_;
}

std::vector<LaidOutItem> GuiHarness::laid_out() const {
    std::vector<LaidOutItem> out;
    out.reserve(logged_.size());
    for (const LoggedItem& logged : logged_) out.push_back(LaidOutItem{logged.rect, logged.window, true});
    return out;
}

const LaidOutItem* GuiHarness::item(ImGuiID item_id) const {
    auto found = items_.find(item_id);
    return found == items_.end() ? nullptr : &found->second;
}

ImVec2 GuiHarness::centre_of(ImGuiID item_id) {
    const LaidOutItem* found = item(item_id);
    if (!found) {
        ADD_FAILURE() << "no item " << item_id << " in the last frame";
        return ImVec2(-FLT_MAX, -FLT_MAX);  // ImGui's "no pointer"
    }
    return found->rect.centre();
}

std::optional<Box> GuiHarness::window_rect(const char* name) const {
    ImGuiWindow* window = ImGui::FindWindowByName(name);
    if (!window || !window->Active) return std::nullopt;
    return Box{window->Pos.x, window->Pos.y, window->Pos.x + window->Size.x, window->Pos.y + window->Size.y};
}

std::optional<Box> GuiHarness::text_rect(std::string_view part) const {
    for (const LoggedItem& item : logged_)
        if (std::string_view(text_).substr(item.from, item.to - item.from).find(part) != std::string_view::npos)
            return item.rect;
    return std::nullopt;
}

std::optional<Box> GuiHarness::painted(ImU32 colour, const Box& within) const {
    const ImDrawData* data = ImGui::GetDrawData();
    std::optional<Box> box;
    auto inside = [&](const ImDrawVert& v) {
        return v.col == colour && v.pos.x >= within.left - 0.5f && v.pos.x <= within.right + 0.5f &&
               v.pos.y >= within.top - 0.5f && v.pos.y <= within.bottom + 0.5f;
    };
    for (int i = 0; data && i < data->CmdListsCount; ++i) {
        const ImDrawList* list = data->CmdLists[i];
        for (int t = 0; t + 2 < list->IdxBuffer.Size; t += 3) {
            const ImDrawVert* v[3];
            bool all = true;
            for (int k = 0; k < 3; ++k) {
                v[k] = &list->VtxBuffer[list->IdxBuffer[t + k]];
                all = all && inside(*v[k]);
            }
            if (!all) continue;
            if (!box) box = Box{v[0]->pos.x, v[0]->pos.y, v[0]->pos.x, v[0]->pos.y};
            for (const ImDrawVert* p : v) {
                box->left = std::min(box->left, p->pos.x);
                box->top = std::min(box->top, p->pos.y);
                box->right = std::max(box->right, p->pos.x);
                box->bottom = std::max(box->bottom, p->pos.y);
            }
        }
    }
    return box;
}

void GuiHarness::keep_logging_in_frame() {
    if (g_recording) g_recording->keep_logging();
}

void GuiHarness::record_button(const char* label, bool small, bool selectable) {
    if (!g_recording) return;
    ImGuiContext& g = *GImGui;
    const ImRect& r = g.LastItemData.Rect;
    // The label as shown: up to a "##" or "###" id part.
    const char* end = ImGui::FindRenderedTextEnd(label);
    g_recording->buttons_.push_back(DrawnButton{std::string(label, end), g.CurrentWindow ? g.CurrentWindow->Name : "",
                                                Box{r.Min.x, r.Min.y, r.Max.x, r.Max.y}, g.Font, g.FontSize, small,
                                                selectable});
}

void GuiHarness::record_dummy(ImVec2 at, ImVec2 size) {
    if (!g_recording) return;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    g_recording->dummies_.push_back(
        DrawnDummy{window ? window->Name : "", Box{at.x, at.y, at.x + size.x, at.y + size.y}, size});
}

void GuiHarness::record_item(ImGuiID item_id, const ImRect& rect, bool visible) {
    if (!g_recording) return;
    // What ImGui logs until the next item is this item's text.
    std::vector<LoggedItem>& logged = g_recording->logged_;
    const std::size_t at = g_recording->text_.size();
    if (!logged.empty()) logged.back().to = at;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    logged.push_back(LoggedItem{Box{rect.Min.x, rect.Min.y, rect.Max.x, rect.Max.y}, at, at, window ? window->Name : ""});
    if (item_id == 0) return;
    g_recording->items_[item_id] =
        LaidOutItem{Box{rect.Min.x, rect.Min.y, rect.Max.x, rect.Max.y}, window ? window->Name : "", visible};
}

}  // namespace quorin::test

// Linked with --wrap (tests/CMakeLists.txt). Every widget ImGui adds passes
// through ItemAdd. ImGui ends its text log at the End of every top-level
// window; it is started again before the next window or item.
extern "C" bool __real__ZN5ImGui7ItemAddERK6ImRectjPS1_i(const ImRect& bb, ImGuiID id,
                                                          const ImRect* nav_bb, ImGuiItemFlags flags);
extern "C" bool __real__ZN5ImGui5BeginEPKcPbi(const char* name, bool* open, ImGuiWindowFlags flags);
extern "C" void __real__ZN5ImGui3EndEv();
extern "C" bool __real__ZN5ImGui6ButtonEPKcRK6ImVec2(const char* label, const ImVec2& size);
extern "C" bool __real__ZN5ImGui11SmallButtonEPKc(const char* label);
extern "C" void __real__ZN5ImGui5DummyERK6ImVec2(const ImVec2& size);

extern "C" bool __wrap__ZN5ImGui6ButtonEPKcRK6ImVec2(const char* label, const ImVec2& size) {
    const bool clicked = __real__ZN5ImGui6ButtonEPKcRK6ImVec2(label, size);
    quorin::test::GuiHarness::record_button(label, false);
    return clicked;
}

extern "C" bool __real__ZN5ImGui10SelectableEPKcbiRK6ImVec2(const char* label, bool selected, ImGuiSelectableFlags flags,
                                                              const ImVec2& size);
extern "C" bool __wrap__ZN5ImGui10SelectableEPKcbiRK6ImVec2(const char* label, bool selected, ImGuiSelectableFlags flags,
                                                              const ImVec2& size) {
    const bool clicked = __real__ZN5ImGui10SelectableEPKcbiRK6ImVec2(label, selected, flags, size);
    quorin::test::GuiHarness::record_button(label, false, true);
    return clicked;
}

extern "C" bool __wrap__ZN5ImGui11SmallButtonEPKc(const char* label) {
    const bool clicked = __real__ZN5ImGui11SmallButtonEPKc(label);
    quorin::test::GuiHarness::record_button(label, true);
    return clicked;
}

extern "C" void __wrap__ZN5ImGui5DummyERK6ImVec2(const ImVec2& size) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    __real__ZN5ImGui5DummyERK6ImVec2(size);
    quorin::test::GuiHarness::record_dummy(at, size);
}

extern "C" bool __wrap__ZN5ImGui7ItemAddERK6ImRectjPS1_i(const ImRect& bb, ImGuiID id,
                                                          const ImRect* nav_bb, ImGuiItemFlags flags) {
    quorin::test::GuiHarness::keep_logging_in_frame();
    bool visible = __real__ZN5ImGui7ItemAddERK6ImRectjPS1_i(bb, id, nav_bb, flags);
    quorin::test::GuiHarness::record_item(id, bb, visible);
    return visible;
}

extern "C" bool __wrap__ZN5ImGui5BeginEPKcPbi(const char* name, bool* open, ImGuiWindowFlags flags) {
    quorin::test::GuiHarness::keep_logging_in_frame();
    return __real__ZN5ImGui5BeginEPKcPbi(name, open, flags);
}

extern "C" void __wrap__ZN5ImGui3EndEv() {
    __real__ZN5ImGui3EndEv();
    quorin::test::GuiHarness::keep_logging_in_frame();
}
