#include "gui_harness.h"

#include "design/theme.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace quorin::test {

namespace {

GuiHarness* g_recording = nullptr;

// The keys the GLFW backend maps (imgui_impl_glfw.cpp): the program's
// KeysDown holds GLFW key codes.
void map_keys_as_the_glfw_backend(ImGuiIO& io) {
    const std::pair<ImGuiKey, int> keys[] = {
        {ImGuiKey_Tab, GLFW_KEY_TAB},          {ImGuiKey_LeftArrow, GLFW_KEY_LEFT},
        {ImGuiKey_RightArrow, GLFW_KEY_RIGHT}, {ImGuiKey_UpArrow, GLFW_KEY_UP},
        {ImGuiKey_DownArrow, GLFW_KEY_DOWN},   {ImGuiKey_PageUp, GLFW_KEY_PAGE_UP},
        {ImGuiKey_PageDown, GLFW_KEY_PAGE_DOWN}, {ImGuiKey_Home, GLFW_KEY_HOME},
        {ImGuiKey_End, GLFW_KEY_END},          {ImGuiKey_Insert, GLFW_KEY_INSERT},
        {ImGuiKey_Delete, GLFW_KEY_DELETE},    {ImGuiKey_Backspace, GLFW_KEY_BACKSPACE},
        {ImGuiKey_Space, GLFW_KEY_SPACE},      {ImGuiKey_Enter, GLFW_KEY_ENTER},
        {ImGuiKey_Escape, GLFW_KEY_ESCAPE},    {ImGuiKey_KeyPadEnter, GLFW_KEY_KP_ENTER},
        {ImGuiKey_A, GLFW_KEY_A},              {ImGuiKey_C, GLFW_KEY_C},
        {ImGuiKey_V, GLFW_KEY_V},              {ImGuiKey_X, GLFW_KEY_X},
        {ImGuiKey_Y, GLFW_KEY_Y},              {ImGuiKey_Z, GLFW_KEY_Z},
    };
    for (auto [key, code] : keys) io.KeyMap[key] = code;
}

// As the backend's key callback sets the modifiers.
void sync_modifiers(ImGuiIO& io) {
    io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
    io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
    io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
    io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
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
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    // The GLFW backend's flags: with mouse cursors ImGui offers the window
    // edges for resizing, as in the program.
    io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors | ImGuiBackendFlags_HasSetMousePos;
    map_keys_as_the_glfw_backend(io);
    apply_theme(context_);
    // What the renderer would ask for; no texture is made.
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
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

void GuiHarness::key_down(int glfw_key) {
    ImGui::GetIO().KeysDown[glfw_key] = true;
    sync_modifiers(ImGui::GetIO());
}

void GuiHarness::key_up(int glfw_key) {
    ImGui::GetIO().KeysDown[glfw_key] = false;
    sync_modifiers(ImGui::GetIO());
}

void GuiHarness::type(const char* utf8) { ImGui::GetIO().AddInputCharactersUTF8(utf8); }

void GuiHarness::run_frame(const std::function<void()>& draw) {
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = display_size_;
    io.DeltaTime = 1.0f / 60.0f;
    items_.clear();
    logged_.clear();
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
}

void GuiHarness::keep_logging() {
    ImGuiContext& g = *context_;
    if (!g_recording || g.LogEnabled || !log_ || !text_log_) return;
    // As LogToTTY, into our stream: finishing it only flushes it, so one
    // stream serves every restart. Depth 0: logging must not open tree nodes
    // the draw code left closed.
    ImGui::LogBegin(ImGuiLogType_TTY, 0);
    g.LogFile = log_;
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

void GuiHarness::record_item(ImGuiID item_id, const ImRect& rect, bool visible) {
    if (!g_recording) return;
    // What ImGui logs until the next item is this item's text.
    std::vector<LoggedItem>& logged = g_recording->logged_;
    const std::size_t at = g_recording->text_.size();
    if (!logged.empty()) logged.back().to = at;
    logged.push_back(LoggedItem{Box{rect.Min.x, rect.Min.y, rect.Max.x, rect.Max.y}, at, at});
    if (item_id == 0) return;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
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
