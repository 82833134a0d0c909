#include "ui/client_app.h"

#include "design/theme.h"
#include "platform/single_instance.h"

#include <imgui.h>

#include <algorithm>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace quorin {

std::filesystem::path client_settings_dir() {
    if (const char* dir = std::getenv("QUORIN_CONFIG_DIR")) return dir;
    if (const char* local = std::getenv("LOCALAPPDATA")) return std::filesystem::path(local) / "Quorin";
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        return std::filesystem::path(xdg) / "quorin";
    if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / ".config/quorin";
    return "/tmp/quorin-" + std::to_string(::getuid());
}

ClientApp new_client_app(CreationContext& context, const std::filesystem::path& settings_dir) {
    ClientApp app;
    apply_theme(context.gui);
    app.settings_dir = settings_dir;
    app.repaint = context.repaint;
    app.next_check_at = app.now();
    // Window hooks: other processes find this window by these properties.
    if (context.window) {
        context.window->set_property("Quorin.Client.SetupQuit");
        if (InstanceOwner* owner = instance_slot()) context.window->set_property(owner->name());
    }
    app.panel_layout = load_panel_layout(settings_dir);
    return app;
}

void mark_painted(ClientApp& app, WindowPort& window) {
    // Not on the very first frame: other processes take the property as
    // "this window has really drawn something".
    if (app.first_frame_done && window.has_handle() && !window.has_property("Quorin.Painted") &&
        window.is_visible()) {
        window.set_property("Quorin.Painted");
        app.painted = true;
    }
    app.first_frame_done = true;
}

bool tray_close_wanted(const ClientApp& app) { return app.account_id.has_value(); }

void sync_tray_close(const ClientApp& app, WindowPort& window) {
    if (!window.has_handle()) return;
    bool wanted = tray_close_wanted(app);
    if (window.has_property("Quorin.TrayClose") == wanted) return;
    if (wanted)
        window.set_property("Quorin.TrayClose");
    else
        window.remove_property("Quorin.TrayClose");
}

void take_instance_wake(WindowPort& window) {
    InstanceOwner* owner = instance_slot();
    if (!owner || !owner->consume_wake()) return;
    window.remove_property("Quorin.HiddenToTray");
    window.show(true);
}

float members_width_max(float width_left) {
    return std::clamp(width_left - 324.0f, kMembersWidthMin, kMembersWidthMax);
}

namespace {

// The GLFW backend indexes KeysDown by GLFW key codes; F11 has no ImGuiKey here.
constexpr int kKeyF11 = 300;

// Entry points of screens built elsewhere; they show nothing yet.
void draw_login_screen(ClientApp&) {}
void top_bar(ClientApp&, bool /*narrow*/) {}
void channels_panel(ClientApp&) {}
void members_panel(ClientApp&) {}
void drawer_contents(ClientApp&, Drawer) {}
void central_panel(ClientApp&) {}

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoCollapse |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoSavedSettings;

// A fixed frame over a rectangle of the window, filled with `fill`.
bool begin_panel(const char* id, ImVec2 min, ImVec2 max, std::uint32_t fill, ImVec4 margins,
                 ImGuiWindowFlags extra = ImGuiWindowFlags_NoResize) {
    ImGui::SetNextWindowPos(min);
    ImGui::SetNextWindowSize(ImVec2(max.x - min.x, max.y - min.y));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, rgb(fill));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(margins.x, margins.y));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    bool open = ImGui::Begin(id, nullptr, kPanelFlags | extra);
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor();
    return open;
}

void full_window_panel(ClientApp& app, void (*draw)(ClientApp&)) {
    ImVec2 size = ImGui::GetIO().DisplaySize;
    begin_panel("##screen", ImVec2(0, 0), size, colours::kPanel, ImVec4(0, 0, 0, 0));
    draw(app);
    ImGui::End();
}

bool pointer_down() {
    for (bool down : ImGui::GetIO().MouseDown)
        if (down) return true;
    return false;
}

void chat_layout(ClientApp& app) {
    ImVec2 size = ImGui::GetIO().DisplaySize;
    bool narrow = size.x < kNarrowWidth;
    PanelLayout& layout = app.panel_layout;
    layout.members_rect.reset();

    const float top_height = 4.0f + kInteractiveHeight + 4.0f;
    begin_panel("##top-bar", ImVec2(0, 0), ImVec2(size.x, top_height), colours::kWindow,
                ImVec4(10, 4, 10, 4));
    top_bar(app, narrow);
    ImGui::End();

    float left = 0, right = size.x;
    const float content_top = top_height;
    if (!narrow) {
        layout.drawer = Drawer::None;
        if (layout.channels_shown) {
            float width = std::clamp(layout.channels_width, kChannelsWidthMin, kChannelsWidthMax);
            ImGui::SetNextWindowSizeConstraints(ImVec2(kChannelsWidthMin, 0),
                                                ImVec2(kChannelsWidthMax, 1e9f));
            ImGui::SetNextWindowPos(ImVec2(0, content_top));
            ImGui::SetNextWindowSize(ImVec2(width, size.y - content_top), ImGuiCond_Appearing);
            ImGui::PushStyleColor(ImGuiCol_WindowBg, rgb(colours::kWindow));
            ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 10));
            ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
            ImGui::Begin("##channels-panel", nullptr,
                         kPanelFlags & ~ImGuiWindowFlags_NoBringToFrontOnFocus);
            ImGui::PopStyleVar(2);
            ImGui::PopStyleColor();
            channels_panel(app);
            layout.channels_width = ImGui::GetWindowWidth();
            ImGui::End();
            left = layout.channels_width;
        }
        if (layout.members_shown) {
            float max_width = members_width_max(right - left);
            float width = std::clamp(layout.members_width, kMembersWidthMin, max_width);
            ImGui::SetNextWindowSizeConstraints(ImVec2(kMembersWidthMin, 0), ImVec2(max_width, 1e9f));
            ImGui::SetNextWindowPos(ImVec2(right - width, content_top));
            ImGui::SetNextWindowSize(ImVec2(width, size.y - content_top), ImGuiCond_Appearing);
            ImGui::PushStyleColor(ImGuiCol_WindowBg, rgb(colours::kWindow));
            ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 10));
            ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
            ImGui::Begin("##members-panel", nullptr, kPanelFlags);
            ImGui::PopStyleVar(2);
            ImGui::PopStyleColor();
            members_panel(app);
            layout.members_width = ImGui::GetWindowWidth();
            ImVec2 pos = ImGui::GetWindowPos();
            layout.members_rect = PanelRect{pos.x, pos.y, pos.x + layout.members_width, size.y};
            ImGui::End();
            right -= layout.members_width;
        }
        if (!pointer_down()) {
            if (auto saved = save_panel_layout(layout, app.settings_dir); !saved) {
                app.status_text = "Не удалось сохранить расположение панелей: " + saved.error().text;
                mark_panel_layout_saved(layout);
            }
        }
    } else if (layout.drawer != Drawer::None) {
        if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) {
            layout.drawer = Drawer::None;
        } else {
            float top = content_top + 4, bottom = size.y - 4 - 86, l = 4, r = size.x - 4;
            if (bottom - top >= 72) {
                bool channels = layout.drawer == Drawer::Channels;
                float w = std::clamp(r - l - 18, 120.0f, 285.0f);
                float h = std::clamp(bottom - top - 44, 40.0f, 560.0f);
                ImGui::SetNextWindowPos(channels ? ImVec2(l, top) : ImVec2(r, top), ImGuiCond_Always,
                                        channels ? ImVec2(0, 0) : ImVec2(1, 0));
                ImGui::SetNextWindowContentSize(ImVec2(w, h));
                bool open = true;
                // Fixed titles; "###" keeps the id apart from the shown text.
                ImGui::Begin(channels ? "Каналы###drawer" : "Участники###drawer", &open,
                             ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize |
                                 ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse);
                drawer_contents(app, layout.drawer);
                ImGui::End();
                if (!open) layout.drawer = Drawer::None;
            }
        }
    }
    if (!app.account_id) {
        app.repaint.request();
        return;
    }
    ImVec4 margins = narrow ? ImVec4(10, 6, 10, 6) : ImVec4(24, 18, 24, 18);
    begin_panel("##central", ImVec2(narrow ? 0 : left, content_top),
                ImVec2(narrow ? size.x : right, size.y), colours::kPanel, margins);
    central_panel(app);
    ImGui::End();
    app.repaint.request_after(std::chrono::milliseconds(400));
}

}  // namespace

void update_frame(ClientApp& app, WindowPort& window) {
    // 1. Window hooks: a close asked for while hiding to the tray is wanted.
    if (window.close_requested() && window.has_handle() && window.has_property("Quorin.TrayClose") &&
        !window.has_property("Quorin.Quit")) {
        window.cancel_close();
        window.set_property("Quorin.HiddenToTray");
        window.hide();
    }
    // 2. Painted marker.
    mark_painted(app, window);
    // 3.
    Clock::time_point now = app.now();
    bool hidden = window.has_handle() && (!window.is_visible() || window.is_minimised());
    // 4 to 8 belong to the updater, the login step and the event step.
    // 9, 10.
    sync_tray_close(app, window);
    take_instance_wake(window);
    hidden = window.has_handle() && (!window.is_visible() || window.is_minimised());
    // 11.
    if (hidden) return;
    // 12, 13. Window modes.
    if (app.signed_in_at) {
        if (now - *app.signed_in_at < std::chrono::seconds(3)) {
            full_window_panel(app, draw_login_screen);
            app.repaint.request_after(std::chrono::milliseconds(16));
            return;
        }
        app.signed_in_at.reset();
        app.chat_window_applied = true;
        window.set_resizable(true);
        window.set_min_inner_size({360, 320});
        window.set_maximised(true);
    } else if (app.chat_window_applied && !app.account_id) {
        app.chat_window_applied = false;
        window.set_decorated(false);
        window.set_resizable(false);
        window.set_maximised(false);
        window.set_min_inner_size({480, 320});
        window.set_inner_size({886, 510});
        app.fit_pending = true;
        app.repaint.request();
    } else if (!app.account_id && app.fit_pending) {
        if (window.fit_to_monitor()) app.fit_pending = false;
    }
    if (!app.account_id) {
        full_window_panel(app, draw_login_screen);
        return;
    }
    // 14. F11 toggles maximising.
    if (ImGui::IsKeyPressed(kKeyF11, false))
        window.set_maximised(!window.is_maximised());
    // 16 to 26.
    chat_layout(app);
}

namespace {

class MainWindowApp final : public AppOperations {
public:
    explicit MainWindowApp(CreationContext& context)
        : app_(new_client_app(context, client_settings_dir())) {}
    void update(ImGuiContext*, WindowPort& window) override { update_frame(app_, window); }
    std::array<float, 4> clear_color() const override { return quorin::clear_color(); }
    WindowHooks* hooks() override { return &hooks_; }

private:
    // A second start shows the window between frames as well.
    struct Hooks final : WindowHooks {
        void on_wake(WindowPort& window) override { take_instance_wake(window); }
    };
    ClientApp app_;
    Hooks hooks_;
};

}  // namespace

std::unique_ptr<AppOperations> create_client_app(CreationContext& context) {
    return std::make_unique<MainWindowApp>(context);
}

}  // namespace quorin
