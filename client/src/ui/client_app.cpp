#include "ui/client_app.h"
#include "platform/window_properties.h"

#include "ui/apply_action.h"
#include "ui/apply_events.h"
#include "ui/central_panel.h"
#include "ui/channels_panel.h"
#include "ui/logout_dialog.h"
#include "ui/members_panel.h"
#include "ui/search_window.h"
#include "ui/update_screen.h"
#include "ui/login_screen.h"
#include "ui/voice_audio.h"
#include "ui/voice_devices.h"

#include "design/fixed_window.h"
#include "design/theme.h"
#include "net/report_worker.h"
#include "platform/process_start.h"
#include "platform/instance_port.h"
#include "tray/sni_tray_host.h"
#include "tray/tray_icon.h"
#include "portrait/gl_textures.h"
#include "tray/window_hooks.h"
#include "ui/caption.h"
#include "update/stored_release.h"
#include "update/update_check.h"
#include "update/transfer.h"
#include "ui/login.h"

#include <quorin/text.h>

#include <quorin/report.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <utility>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace quorin {

namespace {

// "update-attempt.json" is a few hundred bytes when this program wrote it.
constexpr std::size_t kAttemptFileLimit = 65536;

constexpr const char* kPasswordAgainText = "Для этого подключения введи пароль ещё раз.";
constexpr const char* kUpdateFailedText = "Windows не завершила обновление. Можно повторить установку.";

// The pending update report, when there is one to send now: a finished
// installation or one Windows did not complete. Otherwise the file stays.
void send_pending_report(const std::filesystem::path& settings_dir, bool update_failed,
                         const std::string& saved_name, const ServerSettings& server,
                         const CorePorts& ports) {
    auto file = settings_dir / "update-attempt.json";
    auto bytes = read_file_bounded(file, kAttemptFileLimit, SymbolicLinks::follow);
    if (!bytes) return;
    auto report = parse_report(*bytes);
    if (!report) return;
    if (report->to == kClientVersion)
        report->stage = UpdateStage::Installed;
    else if (update_failed)
        report->stage = UpdateStage::InstallFailed;
    else
        return;  // still open: a later start reports it
    // Without a report worker the file stays for a start that has one.
    if (!ports.queue_report) return;
    report->saved_name = saved_name;
    // The form the login step would connect with: a release may name its
    // server in another spelling or its pin in capitals, and the pin is
    // compared byte for byte. Refused settings go as they are and fail there.
    auto checked = validate_server_address(server.url, server.pin);
    ports.queue_report(checked ? checked.value() : server, commands::UpdateReport{*report});
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

UpdatePhase first_update_phase(const std::vector<std::string>& args, const std::optional<Release>& release,
                               Clock::time_point now) {
    bool skip = has_argument(args, "--skip-update-once");
    if (!skip) return update_phase::Checking{now};
    if (!has_argument(args, "--update-failed") && !has_argument(args, "--start-in-tray") && release &&
        release->version.to_string() == kClientVersion)
        return update_phase::Updated{now + kUpdatedScreenTime, has_argument(args, "--updated-client")};
    return update_phase::Idle{};
}

}  // namespace

AppStart process_app_start() {
    AppStart start;
    start.args = process_arguments();
    return start;
}

ClientApp new_client_app(CreationContext& context, const AppStart& start, const CorePorts& ports) {
    ClientApp app;
    const Clock::time_point now = ports.now();
    const std::vector<std::string>& args = start.args;

    if (context.gui) apply_theme(context.gui);

    app.settings_dir = settings_dir(start.env);
    app.connection_file = connection_file_path(start.env);
    if (app.connection_file) app.sign_in.first_start = mark_launched(*app.connection_file);

    app.update.release = load_saved_release_from(app.settings_dir);

    app.sign_in.env_server = server_settings_from_env(start.env);
    app.sign_in.server = effective_server_settings(app.sign_in.env_server, app.update.release);

    bool matches = false;
    bool password_again = false;
    if (app.connection_file) {
        if (auto saved = load_saved_connection(*app.connection_file, app.sign_in.server)) {
            app.sign_in.login_name = saved->login_name;
            matches = saved->matches;
        }
        if (!app.sign_in.login_name.empty()) {
            bool remembered = has_remembered_login(*app.connection_file);
            if (remembered && !matches) {
                app.link.status_text = kPasswordAgainText;
                password_again = true;
                app.sign_in.remember_login = false;
            } else {
                app.sign_in.remember_login = remembered && matches;
            }
        }
    }

    app.update.check_running = true;
    app.update.first_check_waits = true;

    std::optional<std::string> handed_over;
    if (app.connection_file) {
        bool allowed = matches && has_argument(args, "--updated-client");
        handed_over = take_update_login(*app.connection_file, display_server_address(app.sign_in.server),
                                        app.sign_in.login_name, allowed, ports.login_files);
        if (handed_over) app.sign_in.password = *handed_over;
    }

    const bool update_failed = has_argument(args, "--update-failed");
    send_pending_report(app.settings_dir, update_failed, app.sign_in.login_name, app.sign_in.server, ports);

    app.update.update_screen.phase = first_update_phase(args, app.update.release, now);

    app.tray = install_window_hooks(context, args, now);

    app.update.next_check_at = now;

    AudioStart audio = load_audio_settings(app.settings_dir);
    app.voice.audio_panel.settings = audio.settings;
    app.voice.audio_panel.audio_restart_at = audio.audio_restart_at;
    app.voice.audio_panel.last_audio_reconnect = audio.last_audio_reconnect;
    app.voice.audio_panel.mic_off = audio.mic_off;
    app.voice.audio_panel.sound_off = audio.sound_off;

    app.sign_in.auto_login_pending = app.sign_in.remember_login && !handed_over;
    app.sign_in.relogin_pending = handed_over.has_value();

    app.panel_layout = load_panel_layout(app.settings_dir);

    if (!password_again && update_failed) app.link.status_text = kUpdateFailedText;
    return app;
}

void mark_painted(WindowState& state, WindowPort& window) {
    // Not on the very first frame: other processes take the property as
    // "this window has really drawn something".
    if (state.first_frame_done && window.has_handle() && !window.has_property(kPaintedProperty) &&
        window.is_visible()) {
        window.set_property(kPaintedProperty);
        state.painted = true;
    }
    state.first_frame_done = true;
}

bool hidden_or_minimised(const ClientApp& app, const WindowPort& window) {
    return app.tray.window && (!window.is_visible() || window.is_minimised());
}

void advance_update_phase(ClientApp& app, const CorePorts& ports, Clock::time_point now) {
    UpdatePhase& phase = app.update.update_screen.phase;
    // Each timer asks for the frame of its own instant: an untouched window
    // gets no other.
    auto until = [&](Clock::time_point due) {
        if (now >= due) {
            phase = update_phase::Idle{};
            return true;
        }
        ports.repaint.request_at(due);
        return false;
    };
    if (auto* checking = std::get_if<update_phase::Checking>(&phase)) {
        // A re-login waits for the check's answer, which wakes the window itself.
        if (!app.sign_in.relogin_pending && until(checking->since + kCheckingScreenTime)) app.update.last_check_failed = true;
    } else if (auto* up_to_date = std::get_if<update_phase::UpToDate>(&phase)) {
        until(up_to_date->until);
    } else if (auto* updated = std::get_if<update_phase::Updated>(&phase)) {
        until(updated->until);
    }
}

void note_update_screen_drawn(UpdateScreen& screen) {
    if (std::holds_alternative<update_phase::ReadyToInstall>(screen.phase)) screen.drawn_once = true;
}

void advance_install_phase(ClientApp& app, const CorePorts& ports, WindowPort& window, Clock::time_point now) {
    UpdatePhase& phase = app.update.update_screen.phase;
    if (auto* ready = std::get_if<update_phase::ReadyToInstall>(&phase)) {
        const bool hidden = hidden_or_minimised(app, window);
        if (!hidden && !app.update.update_screen.drawn_once) return;
        std::optional<ApplierRect> rect;
        // In points: the applier scales it back for the same desktop.
        if (auto outer = window.outer_rect()) {
            const float scale = window.pixels_per_point();
            rect = ApplierRect{static_cast<float>(outer->x) / scale, static_cast<float>(outer->y) / scale,
                               static_cast<float>(outer->width) / scale, static_cast<float>(outer->height) / scale};
        }
        // An outage counts while its countdown runs, whatever its kind; the
        // kind of an earlier one stays behind after it ended.
        if (!app.sign_in.remember_login && (app.link.account_id || app.sign_in.relogin_pending || app.sign_in.outage_retry_at) &&
            app.connection_file) {
            const std::string& password = !app.sign_in.session_password.empty() ? app.sign_in.session_password : app.sign_in.password;
            if (!password.empty())
                [[maybe_unused]] auto written = write_update_login(
                    *app.connection_file, display_server_address(app.sign_in.server), app.sign_in.login_name, password, ports.login_files);
        }
        const std::filesystem::path folder = ready->release_folder;
        Result<std::uint32_t> started =
            ports.start_applier ? ports.start_applier(folder, hidden, rect) : Result<std::uint32_t>(Error{"no applier"});
        if (started) {
            record_update_attempt(app, ports, UpdateStage::Installing, {});
            phase = update_phase::HandingOver{now, *started};
        } else {
            const std::string text = started.error().text;
            record_update_attempt(app, ports, UpdateStage::InstallFailed, text);
            set_update_failed(app.update.update_screen, text, app.link.account_id.has_value());
        }
        ports.repaint.request();
    } else if (auto* handing = std::get_if<update_phase::HandingOver>(&phase)) {
        const bool hidden = hidden_or_minimised(app, window);
        const bool painted = !hidden && ports.find_painted_window && ports.find_painted_window(handing->applier_pid);
        if (hidden || painted || now - handing->since > kHandOverTime) {
            if (window.has_handle()) window.set_property(kQuitProperty);
            window.close();
        } else {
            ports.repaint.request_after(std::chrono::milliseconds(60));
        }
    }
}

UpdateSender update_sender(const UpdateState& update, const Repainter& repaint) {
    return UpdateSender{update.update_events.sender, repaint};
}

void record_update_attempt(ClientApp& app, const CorePorts& ports, UpdateStage stage, std::string_view detail) {
    if (!app.update.release) return;
    Report report;
    report.platform = UpdatePlatform::Windows;
    report.stage = stage;
    report.from = std::string(kClientVersion);
    report.to = app.update.release->version.to_string();
    report.bytes = stage == UpdateStage::Started ? 0 : app.update.update_screen.done;
    report.detail = std::string(detail.substr(0, prefix_bytes(detail, kReportDetailChars)));
    report.saved_name = app.sign_in.login_name;
    if (stage == UpdateStage::Started) {
        std::string json;
        serialize_report(report, json);
        // Best effort: only the later reports of this attempt are lost.
        [[maybe_unused]] auto written =
            replace_file(app.settings_dir / "update-attempt.json", json, FlushToDisk::no);
    }
    Command command(commands::UpdateReport{std::move(report)});
    if (app.link.connected && app.link.account_id && app.link.session &&
        app.link.session->commands.try_send(command) == QueueSend::Queued)
        return;
    if (!ports.queue_report) return;
    // The form the login step connects with, as for the report at start-up.
    auto checked = validate_server_address(app.sign_in.server.url, app.sign_in.server.pin);
    ports.queue_report(checked ? checked.value() : app.sign_in.server, std::move(command));
}

void start_update_download(ClientApp& app, const CorePorts& ports, Clock::time_point now) {
    if (is_update_work(app.update.update_screen.phase) || !app.update.release) return;
    Release release = *app.update.release;
    if (!is_newer_release(release)) return;
    begin_download_phase(app.update.update_screen, release.version.to_string(), now);
    record_update_attempt(app, ports, UpdateStage::Started, {});
    if (ports.start_update_download_thread)
        ports.start_update_download_thread(update_sender(app.update, ports.repaint), std::move(release));
    ports.repaint.request();
}

void begin_update_check(ClientApp& app, const CorePorts& ports) {
    app.update.first_check_waits = false;
    app.update.check_running = true;
    if (ports.start_update_check) ports.start_update_check(update_sender(app.update, ports.repaint));
}

namespace {

void apply_checked(ClientApp& app, const CorePorts& ports, update_event::Checked& checked, Clock::time_point now) {
    if (app.update.check_again) {
        // A check asked for during this one: its answer is the one that counts.
        app.update.check_again = false;
        begin_update_check(app, ports);
        return;
    }
    app.update.check_running = false;
    app.update.next_check_at = now + kUpdateCheckInterval;
    UpdatePhase& phase = app.update.update_screen.phase;
    if (is_update_work(phase)) return;
    const bool checking = std::holds_alternative<update_phase::Checking>(phase);
    if (std::holds_alternative<std::string>(checked.result)) {
        // Silent: the retry link of the login screen offers another check.
        app.update.last_check_failed = true;
        if (checking) phase = update_phase::Idle{};
        return;
    }
    app.update.last_check_failed = false;
    app.update.release = std::move(std::get<Release>(checked.result));
    // The stored release's server may change the settings of a later login.
    if (!app.link.account_id) refresh_connection_settings(app);
    if (is_newer_release(*app.update.release) && (checking || !app.link.account_id)) {
        start_update_download(app, ports, now);
    } else if (checking) {
        auto until = now + kUpToDateScreenTime;
        phase = update_phase::UpToDate{until};
        ports.repaint.request_at(until);
    }
}

void apply_update_event(ClientApp& app, const CorePorts& ports, UpdateEvent& event, Clock::time_point now) {
    UpdateScreen& screen = app.update.update_screen;
    if (auto* checked = std::get_if<update_event::Checked>(&event)) {
        apply_checked(app, ports, *checked, now);
    } else if (auto* progress = std::get_if<update_event::Progress>(&event)) {
        if (progress->total == 0 && screen.total != 0) return;
        if (progress->done > screen.done) screen.progress_at = now;
        screen.retry_at.reset();
        screen.done = progress->done;
        screen.total = progress->total;
        screen.bytes_per_second = progress->bytes_per_second;
    } else if (auto* retrying = std::get_if<update_event::Retrying>(&event)) {
        record_update_attempt(app, ports, UpdateStage::Retrying,
                              "Попытка " + std::to_string(retrying->attempt) + ", через " +
                                  std::to_string(retrying->delay_seconds) + " с");
        screen.retry_attempt = retrying->attempt;
        screen.retry_at = now + std::chrono::seconds(retrying->delay_seconds);
    } else if (std::holds_alternative<update_event::Verifying>(event)) {
        screen.phase = update_phase::Verifying{};
        ports.repaint.request();
    } else if (auto* downloaded = std::get_if<update_event::Downloaded>(&event)) {
        if (auto* error = std::get_if<std::string>(&downloaded->result)) {
            record_update_attempt(app, ports, UpdateStage::Failed, *error);
            set_update_failed(screen, *error, app.link.account_id.has_value());
        } else {
            record_update_attempt(app, ports, UpdateStage::Verified, {});
            screen.phase = update_phase::ReadyToInstall{std::get<std::filesystem::path>(downloaded->result)};
            screen.drawn_once = false;
        }
    }
}

}  // namespace

void apply_update_events(ClientApp& app, const CorePorts& ports, Clock::time_point now) {
    UpdateEvent event;
    while (app.update.update_events.receiver.try_receive(event) == QueueReceive::Item)
        apply_update_event(app, ports, event, now);
}

void schedule_update_check(ClientApp& app, const CorePorts& ports, Clock::time_point now) {
    if (app.update.check_running || !is_update_idle(app.update.update_screen.phase)) return;
    if (now >= app.update.next_check_at)
        begin_update_check(app, ports);
    else
        ports.repaint.request_at(app.update.next_check_at);
}

bool tray_close_wanted(const SessionLink& link, const UpdateState& update) {
    return link.account_id.has_value() || is_update_work(update.update_screen.phase);
}

void sync_tray_close(const ClientApp& app, WindowPort& window) {
    if (!app.tray.window) return;
    bool wanted = tray_close_wanted(app.link, app.update);
    if (window.has_property(kTrayCloseProperty) == wanted) return;
    if (wanted)
        window.set_property(kTrayCloseProperty);
    else
        window.remove_property(kTrayCloseProperty);
}

void fit_window_to_update_screen(UpdateScreen& screen, WindowPort& window, bool signed_in) {
    if (!is_update_idle(screen.phase)) {
        if (!signed_in || screen.saved_window_geometry) return;
        SavedWindowGeometry saved;
        if (auto inner = window.inner_size()) {
            saved.width = inner->width;
            saved.height = inner->height;
        }
        std::optional<IntRect> outer = window.outer_rect();
        if (outer) {
            saved.x = static_cast<float>(outer->x);
            saved.y = static_cast<float>(outer->y);
        }
        saved.maximised = window.is_maximised();
        screen.saved_window_geometry = saved;
        window.set_maximised(false);
        window.set_decorated(false);
        window.set_resizable(false);
        window.set_min_inner_size({480, 320});
        window.set_inner_size({886, 510});
        if (auto monitor = window.monitor_size()) {
            // Centred where the old window was.
            float cx = outer ? outer->x + outer->width / 2.0f : monitor->width / 2;
            float cy = outer ? outer->y + outer->height / 2.0f : monitor->height / 2;
            // The position is in pixels, the 886 x 510 size in points.
            const float scale = window.pixels_per_point();
            window.set_outer_position({cx - 443 * scale, cy - 255 * scale});
        }
        return;
    }
    std::optional<SavedWindowGeometry> saved = std::exchange(screen.saved_window_geometry, std::nullopt);
    if (!saved || !signed_in) return;
    window.set_resizable(true);
    window.set_min_inner_size({360, 320});
    if (!saved->maximised) {
        if (saved->width && saved->height) window.set_inner_size({*saved->width, *saved->height});
        if (saved->x && saved->y) window.set_outer_position({*saved->x, *saved->y});
    }
    window.set_maximised(saved->maximised);
}

namespace {

// The caption: its metrics, the bar, what the user did with it.
void caption_step(ClientApp& app, const CorePorts& ports, WindowPort& window, bool chat) {
    set_main_caption_metrics(app.tray, window, chat);
    apply_actions(app, ports, draw_caption(app, window, chat));
}

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoCollapse |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoSavedSettings;

// A fixed frame over a rectangle of the window, filled with `fill`.
bool begin_panel(const char* id, ImVec2 min, ImVec2 max, Rgba fill, ImVec4 margins,
                 ImGuiWindowFlags extra = ImGuiWindowFlags_NoResize) {
    return begin_fixed_window(id, min, ImVec2(max.x - min.x, max.y - min.y), ImVec2(margins.x, margins.y),
                              kPanelFlags | extra, fill);
}

// The login screen, or the update screen while an update phase runs; what
// the user did is applied in the same frame.
void login_frame(ClientApp& app, WindowWidgets& widgets, const CorePorts& ports, WindowPort& window) {
    caption_step(app, ports, window, false);
    // Both screens lie on one colour under the caption: the clear gives it.
    app.window.ground = colours::kScreenGround;
    ImVec2 size = ImGui::GetIO().DisplaySize;
    if (!is_update_idle(app.update.update_screen.phase)) {
        std::optional<std::string> version;
        if (app.update.release) version = app.update.release->version.to_string();
        begin_panel("##screen", ImVec2(0, kCaptionHeight), size, colours::kPanel, ImVec4(0, 0, 0, 0),
                    ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoBackground);
        Actions actions = show_update_screen(app.update.update_screen, version, app.link.account_id.has_value(),
                                             widgets.fox_breathing, widgets.installer_fox, ports.now(), ports.repaint,
                                             false);
        ImGui::End();
        note_update_screen_drawn(app.update.update_screen);
        apply_actions(app, ports, std::move(actions));
        return;
    }
    begin_panel("##screen", ImVec2(0, kCaptionHeight), size, colours::kPanel, ImVec4(0, 0, 0, 0),
                ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                    ImGuiWindowFlags_NoBackground);
    Actions actions = draw_login_screen(app, widgets.fox_breathing, ports.unix_now ? ports.unix_now() : unix_now_secs(),
                                        ports.now(), ports.repaint, false);
    ImGui::End();
    apply_actions(app, ports, std::move(actions));
}

bool pointer_down() {
    for (bool down : ImGui::GetIO().MouseDown)
        if (down) return true;
    return false;
}

constexpr const char* kChannelsPanelName = "##channels-panel";
constexpr const char* kMembersPanelName = "##members-panel";

// A side panel: its size is ours alone (no toolkit resizing, no border); the
// one edge that resizes it is drawn and handled below.
void begin_side_panel(const char* name, ImVec2 pos, ImVec2 size, ImGuiWindowFlags flags) {
    begin_fixed_window(name, pos, size, ImVec2(12, 10), flags | ImGuiWindowFlags_NoResize, colours::kWindow);
}

// The panel's inner edge before the panel begins, so that the panel and the
// content beside it take a dragged width in the same frame. A window above
// the panel (a popup, a dialog) keeps the pointer from the edge.
float inner_edge_step(PanelLayout& layout, Drawer side, const char* name, const PanelRect& panel, float min_width,
                      float max_width) {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiWindow* window = ImGui::FindWindowByName(name);
    const EdgePointer pointer{g.IO.MousePos.x, g.IO.MousePos.y, g.IO.MouseClicked[0], g.IO.MouseDown[0],
                              window && g.HoveredWindow && g.HoveredWindow->RootWindow == window};
    const float width = follow_inner_edge(layout.edge_drag, side, panel, pointer, min_width, max_width);
    if ((layout.edge_drag && layout.edge_drag->side == side) || over_inner_edge(panel, side, pointer))
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    return width;
}

// The inner edge's 1-point line, inside the current panel: one colour
// whether idle, hovered or dragged.
void draw_inner_edge(Drawer side) {
    const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    const float x = side == Drawer::Members ? pos.x : pos.x + size.x - 1.0f;
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->PushClipRect(pos, ImVec2(pos.x + size.x, pos.y + size.y));
    list->AddRectFilled(ImVec2(x, pos.y), ImVec2(x + 1.0f, pos.y + size.y), to_im_u32(colours::kNonInteractiveBorder));
    list->PopClipRect();
}

// One side panel over its rectangle: its contents, then its inner edge.
Actions side_panel(const ClientApp& app, ChatWidgets& widgets, Drawer side, const PanelRect& rect,
                   Clock::time_point now, const Repainter& repaint) {
    const bool channels = side == Drawer::Channels;
    begin_side_panel(channels ? kChannelsPanelName : kMembersPanelName, ImVec2(rect.left, rect.top),
                     ImVec2(rect.right - rect.left, rect.bottom - rect.top),
                     channels ? kPanelFlags & ~ImGuiWindowFlags_NoBringToFrontOnFocus : kPanelFlags);
    Actions out;
    if (channels)
        out = channels_panel(app, widgets, now, repaint);
    else
        members_panel(app);
    draw_inner_edge(side);
    ImGui::End();
    return out;
}

// The bar of the panel toggles under the caption.
constexpr float kTopBarHeight = 4.0f + kInteractiveHeight + 4.0f;

// The geometry of this frame, with the side panels' inner edges followed
// first so that a panel and the content beside it take a dragged width in
// the same frame.
ChatGeometry chat_geometry_step(PanelLayout& layout, ImVec2 size) {
    const PanelRect area{0, kCaptionHeight, size.x, size.y};
    fit_layout_to_mode(layout, size.x < kNarrowWidth);
    ChatGeometry geometry = chat_geometry(layout, area, kTopBarHeight);
    if (geometry.channels) {
        layout.channels_width = inner_edge_step(layout, Drawer::Channels, kChannelsPanelName, *geometry.channels,
                                                kChannelsWidthMin, kChannelsWidthMax);
        geometry = chat_geometry(layout, area, kTopBarHeight);
    }
    if (geometry.members) {
        layout.members_width = inner_edge_step(layout, Drawer::Members, kMembersPanelName, *geometry.members,
                                               kMembersWidthMin, geometry.members_max);
        geometry = chat_geometry(layout, area, kTopBarHeight);
    }
    layout.members_rect = geometry.members;
    return geometry;
}

// The narrow window's drawer; Escape or its close button closes it.
Actions drawer(const ClientApp& app, ChatWidgets& widgets, const PanelRect& content, Clock::time_point now,
               const Repainter& repaint) {
    const PanelLayout& layout = app.panel_layout;
    if (layout.drawer == Drawer::None) return {};
    if (ImGui::IsKeyPressed(ImGuiKey_Escape)) return {actions::CloseDrawer{}};
    // Whatever the window adds around the contents counts against the room.
    const ImGuiStyle& style = ImGui::GetStyle();
    std::optional<PanelRect> rect = drawer_rect(content, layout.drawer, 2 * style.WindowPadding.x,
                                                2 * style.WindowPadding.y + ImGui::GetFrameHeight());
    if (!rect) return {};
    ImGui::SetNextWindowPos(ImVec2(rect->left, rect->top));
    ImGui::SetNextWindowSize(ImVec2(rect->right - rect->left, rect->bottom - rect->top));
    bool open = true;
    // Fixed titles; "###" keeps the id apart from the shown text.
    ImGui::Begin(layout.drawer == Drawer::Channels ? "Каналы###drawer" : "Участники###drawer", &open,
                 ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse);
    Actions actions = drawer_contents(layout.drawer, app, widgets, now, repaint);
    ImGui::End();
    if (!open) actions.push_back(actions::CloseDrawer{});
    return actions;
}

// The chat window below the caption; each panel's actions are applied as
// soon as it is drawn, so the next panel shows their effect.
void chat_layout(ClientApp& app, ChatWidgets& widgets, const CorePorts& ports) {
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    begin_panel("##top-bar", ImVec2(0, kCaptionHeight), ImVec2(size.x, kCaptionHeight + kTopBarHeight),
                colours::kWindow, ImVec4(10, 4, 10, 4));
    Actions toggles = top_bar(app.panel_layout, size.x < kNarrowWidth);
    ImGui::End();
    apply_actions(app, ports, std::move(toggles));

    const ChatGeometry geometry = chat_geometry_step(app.panel_layout, size);
    const std::pair<Drawer, std::optional<PanelRect>> sides[] = {{Drawer::Channels, geometry.channels},
                                                                  {Drawer::Members, geometry.members}};
    for (const auto& [side, rect] : sides) {
        if (!rect) continue;
        Actions actions = side_panel(app, widgets, side, *rect, ports.now(), ports.repaint);
        apply_actions(app, ports, std::move(actions));
    }
    if (geometry.narrow) apply_actions(app, ports, drawer(app, widgets, geometry.content, ports.now(), ports.repaint));
    if (!app.link.account_id) {
        ports.repaint.request();
        return;
    }
    const ImVec4 margins = geometry.narrow ? ImVec4(10, 6, 10, 6) : ImVec4(24, 18, 24, 18);
    const PanelRect& central = geometry.central;
    app.panel_layout.central_rect = central;
    begin_panel("##central", ImVec2(central.left, central.top), ImVec2(central.right, central.bottom), colours::kPanel,
                margins);
    Actions actions = central_panel(app, widgets, ports.now(), ports.repaint);
    ImGui::End();
    // Given to the first chat frame after a re-login only.
    app.window.composer_refocus = false;
    apply_actions(app, ports, std::move(actions));
    // The update bar lies over the members panel, else over the right
    // edge of the content area.
    if (app.update.release && is_newer_release(*app.update.release) && !app.logout_dialog_open)
        apply_actions(app, ports,
                      show_update_bar(app.update.update_screen, geometry.update_bar, app.update.release->version.to_string(),
                                      widgets.fox_moving, ports.now(), ports.repaint));
    // The logout question, over the chat.
    if (app.logout_dialog_open) apply_actions(app, ports, logout_dialog(app.sign_in));
    // Some of the chat changes with the clock alone (a pending entry turns
    // overdue), so it is drawn again now and then.
    ports.repaint.request_after(kChatRefresh);
}

// After drawing: a changed layout goes to its file once the pointer lets go
// of the panels (a drag writes once, at its end).
void save_layout_step(ClientApp& app, float display_width) {
    if (display_width < kNarrowWidth || pointer_down()) return;
    if (auto saved = save_panel_layout(app.panel_layout, app.settings_dir); !saved) {
        app.link.status_text = "Не удалось сохранить расположение панелей: " + saved.error().text;
        mark_panel_layout_saved(app.panel_layout);
    }
}

}  // namespace

void update_frame(ClientApp& app, WindowWidgets& widgets, const CorePorts& ports, WindowPort& window) {
    // The tray's reports and a close request come first: either may hide
    // the window before anything is drawn.
    tray_before_frame(app.tray, window);
    // The start's update check waits for a frame after the first one shown.
    const bool shown_before = app.window.first_frame_done;
    mark_painted(app.window, window);
    if (shown_before && app.update.first_check_waits) begin_update_check(app, ports);
    // One reading of the clock for the whole frame.
    const Clock::time_point now = ports.now();
    // The update: its screens' timers, the install, the checker's results
    // and the next check when it is due.
    advance_update_phase(app, ports, now);
    advance_install_phase(app, ports, window, now);
    apply_update_events(app, ports, now);
    schedule_update_check(app, ports, now);
    // Automatic logins and the network events.
    run_core_frame(app, ports);
    // Finished audio work (engine starts, device lists, test streams).
    if (ports.audio.jobs) ports.audio.jobs->apply_finished(app);
    // Signed out, the chat's fields are forgotten for the next sign-in.
    if (!app.link.account_id) forget_chat_fields(widgets.chat);
    // A close hides to the tray while signed in or updating; the tray's
    // tooltip names the signed-in account. Its icon, like the update check,
    // waits for a frame after the first one shown.
    sync_tray_close(app, window);
    refresh_tray(app.tray, window, app.link.account_id ? std::optional<std::string>(app.sign_in.login_name) : std::nullopt,
                 now, shown_before);
    // Set again by the composer if this frame draws it focused.
    app.window.composer_focused = false;
    // Hidden or minimised: the state above is kept up, nothing is drawn.
    if (hidden_or_minimised(app, window)) return;
    app.window.ground.reset();  // the screen drawn below says
    // The window's mode: sized for an update screen, the sign-in card for a
    // moment, then the resizable chat window; after a logout the fixed
    // login window again.
    fit_window_to_update_screen(app.update.update_screen, window, app.link.account_id.has_value());
    if (app.sign_in.signed_in_at) {
        if (now - *app.sign_in.signed_in_at < kSignInCardTime) {
            login_frame(app, widgets, ports, window);
            ports.repaint.request_after(std::chrono::milliseconds(16));
            return;
        }
        app.sign_in.signed_in_at.reset();
        app.window.chat_window_applied = true;
        window.set_resizable(true);
        window.set_min_inner_size({360, 320});
        window.set_maximised(true);
    } else if (app.window.chat_window_applied && !app.link.account_id) {
        app.window.chat_window_applied = false;
        window.set_decorated(false);
        window.set_resizable(false);
        window.set_maximised(false);
        window.set_min_inner_size({480, 320});
        window.set_inner_size({886, 510});
        app.window.fit_pending = true;
        ports.repaint.request();
    } else if (!app.link.account_id && app.window.fit_pending && window.fit_to_monitor()) {
        app.window.fit_pending = false;
    }
    if (!app.link.account_id) {
        login_frame(app, widgets, ports, window);
        return;
    }
    // F11 toggles maximising.
    if (ImGui::IsKeyPressed(ImGuiKey_F11, false)) window.set_maximised(!window.is_maximised());
    // An update screen takes the whole window.
    if (!is_update_idle(app.update.update_screen.phase)) {
        login_frame(app, widgets, ports, window);
        return;
    }
    // The caption, the audio engine's upkeep and the devices window come
    // before the panels.
    caption_step(app, ports, window, true);
    audio_upkeep(app, ports.audio, ports.now(), ports.repaint);
    search_timeout_step(app.search, now, ports.repaint);
    devices_window_step(app, ports);
    chat_layout(app, widgets.chat, ports);
    save_layout_step(app, ImGui::GetIO().DisplaySize.x);
}

namespace {

// The ports of this process's main window: its repaint handle, the real
// clocks, session thread, audio work, login protection, update and report
// workers.
CorePorts main_window_ports(const Repainter& repaint) {
    CorePorts ports = default_core_ports(nullptr);
    ports.repaint = repaint;
    ports.login_files = default_login_file_options();
    ports.queue_report = [](ServerSettings server, Command command) {
        queue_report(std::move(server), std::move(command));
    };
    ports.start_update_check = update_check_starter();
    ports.start_update_download_thread = spawn_update_download;
    ports.audio.jobs = std::make_shared<AudioJobs>([repaint] { repaint.request(); });
    return ports;
}

class MainWindowApp final : public AppOperations {
public:
    explicit MainWindowApp(CreationContext& context) : MainWindowApp(context, main_window_ports(context.repaint)) {}
    MainWindowApp(CreationContext& context, CorePorts ports)
        : app_(new_client_app(context, process_app_start(), ports)),
          widgets_(new_window_widgets(ports.now())),
          ports_(std::move(ports)),
          hooks_(app_.tray) {}
    void update(ImGuiContext*, WindowPort& window) override {
        // The window is known from the first frame on.
        if (!ports_.window) ports_.window = &window;
        // The tray's bus (and libsystemd) waits until its icon is due: from
        // the frame after the first one shown, at once for a hidden window.
        if (!tray_started_ && (app_.window.first_frame_done || app_.tray.start_hidden || !window.is_visible())) {
            tray_started_ = true;
            Repainter repaint = ports_.repaint;
            app_.tray.host = start_sni_tray_host([repaint] { repaint.request(); });
        }
        update_frame(app_, widgets_, ports_, window);
    }
    std::array<float, 4> clear_color() const override {
        return app_.window.ground ? clear_color_of(*app_.window.ground) : quorin::clear_color();
    }
    WindowHooks* hooks() override { return &hooks_; }
    std::optional<std::vector<void*>> animate(Clock::time_point now, const std::vector<void*>& shown) override {
        return advance_shown_foxes({&widgets_.fox_breathing, &widgets_.chat.fox_moving, &widgets_.installer_fox},
                                   now, shown, ports_.repaint);
    }
    std::int64_t frame_mark() const override {
        return app_.room_selection.kind == RoomKind::TextChannel ? app_.room.scroll_last_visible.value_or(0) : 0;
    }

private:
    ClientApp app_;
    WindowWidgets widgets_;
    CorePorts ports_;
    MainWindowHooks hooks_;
    bool tray_started_ = false;
};

}  // namespace

std::unique_ptr<AppOperations> create_client_app(CreationContext& context) {
    // The window's GL context is current here: the fox pictures become GL textures.
    if (context.gui) install_gl_textures();
    return std::make_unique<MainWindowApp>(context);
}

}  // namespace quorin
