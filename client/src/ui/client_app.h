// The main window's application object and its per-frame driver. State
// changes are plain functions over the record; the window is reached only
// through WindowPort, time through a clock, so frames run without GL in tests.
#pragma once

#include "audio/audio_engine.h"
#include "audio/devices_window.h"
#include "client_chat/chat_store.h"
#include "client_chat/edit_conflict.h"
#include "design/theme.h"
#include "net/session_link.h"
#include "platform/window.h"
#include "portrait/fox_animation.h"
#include "search/search_state.h"
#include "tray/tray_state.h"
#include "ui/panel_layout.h"
#include "ui/room_selection.h"
#include "ui/chat_widgets.h"
#include "ui/row_heights.h"
#include "ui/saved_login.h"
#include "ui/server_address.h"
#include "platform/files.h"
#include "update/apply.h"
#include "update/update_check.h"
#include "update/update_flow.h"

#include <quorin/manifest.h>
#include <quorin/outage.h>
#include <quorin/protocol.h>
#include <quorin/report.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorin {

// The channel list and whether the channel manager is open (its fields are
// the widgets', ChannelFields).
struct ChannelPanel {
    std::vector<TextChannel> channels;  // from the last "channels"
    bool is_owner = false;
    bool manager_open = false;  // closed by the channel list when ownership ends, and by sign_out
};

// Voice and devices state.
struct AudioPanel {
    std::optional<DevicesWindow> devices_window;
    AudioSettings settings;
    std::optional<Clock::time_point> audio_restart_at;
    std::optional<Clock::time_point> last_audio_reconnect;
    bool mic_off = true;
    bool sound_off = false;
    // Counts engine starts; a start's result applies only while it is the latest.
    std::uint64_t engine_ticket = 0;
    // The last failure or note of the audio put into the status line: an
    // engine that later starts without one takes it out again, unless
    // another text has replaced it meanwhile.
    std::optional<std::string> audio_failure_text;
};

// A "read_message" waiting for its "message_source".
struct SourceRequest {
    std::uint64_t room = 0;
    std::int64_t message_id = 0;
    bool operator==(const SourceRequest&) const = default;
};

// The open text channel's view: its loaded lines and reactions, the reading
// position, the requests for more history and the lines waiting above it.
struct RoomView {
    std::optional<std::uint64_t> loaded_room;
    std::vector<ChatLine> loaded_lines;  // ascending id
    ReactionsMap loaded_reactions;
    std::optional<SourceRequest> source_request;
    std::optional<std::int64_t> older_request;
    std::optional<ScrollPoint> scroll_anchor;
    std::optional<ScrollPoint> scroll_target;
    // The last row reaching into the visible part of the message list, and
    // whether the view sat at the end of the list (new lines keep it there);
    // kept up by the message list for the bound on the loaded lines.
    std::optional<std::int64_t> scroll_last_visible;
    bool scroll_at_end = false;
    bool more_history = false;
    // An older-history answer without lines took the button away: its room
    // stays on top of the list, so the rows under it do not move up.
    bool older_button_room = false;
    // Lines newer than the last loaded one were dropped by the bound. When
    // the reader reaches the last loaded one, the channel's history ("open"
    // again, asked once: newest_request) brings the newest page, then older
    // pages below it ("older": newer_request) follow until they meet the
    // loaded lines. Until then they wait in newer_lines (ascending id, the
    // bound counting them below the reader); newer_lines_to_end: they still
    // end with the channel's newest line, so new lines join them.
    bool newer_missing = false;
    bool newest_request = false;
    std::optional<std::int64_t> newer_request;
    std::vector<ChatLine> newer_lines;
    ReactionsMap newer_reactions;
    bool newer_lines_to_end = false;
    // What earlier fills learned about the lines the bound dropped above the
    // held ones (the fetched newer lines, else the loaded ones): ascending
    // ids where pages of them start, each 100 lines after the one before.
    // The next fill asks for the page before the second one ("older" with
    // that `before`), which starts at the first, instead of coming down
    // again from the channel's newest page; with one left, "open" brings the
    // rest. newer_starts_follow: the first is the line right after the held
    // ones (else the fill asks for the page before it and comes down from
    // there).
    std::vector<std::int64_t> newer_starts;
    bool newer_starts_follow = false;
    // The quoted message's view and the message dialog.
    std::optional<ChatLine> editor_line;
    std::optional<MessageAction> message_action;
};

// Voice: the room asked for and the one joined, the audio engine and the
// devices.
struct VoiceState {
    std::optional<std::uint64_t> wanted_voice_room;
    std::optional<std::uint64_t> voice_room;
    bool voice_request_pending = false;
    bool effective_muted = false;
    AudioPanel audio_panel;
    std::optional<AudioEngine> audio_engine;
};

// The update: its screens' phase, the stored release, the checks.
struct UpdateState {
    UpdateChannel update_events = open_update_channel();
    UpdateScreen update_screen;
    std::optional<Release> release;
    Clock::time_point next_check_at{};
    bool check_running = true;
    bool check_again = false;
    bool last_check_failed = false;
    // The start's update check counts as running but starts with the second
    // frame: the transfer library and the thirty-odd libraries it brings
    // load after the first frame has been shown.
    bool first_check_waits = false;
};

// The window itself: its mode, whether it has painted, the composer's focus
// across frames.
struct WindowState {
    bool chat_window_applied = false;
    bool painted = false;
    bool fit_pending = true;
    // The very first frame of the process has run ("Quorin.Painted" waits for the next).
    bool first_frame_done = false;
    // The composer's field had the keyboard focus in the last frame drawn.
    bool composer_focused = false;
    // It had the focus when the connection was lost: the chat gives it back
    // when it returns after the automatic re-login.
    bool composer_refocus = false;
    // The one colour the last frame drawn lies on, when the window's clear
    // gives it (the sign-in and update screens): clearing to it costs the
    // renderer nothing a pixel, where a fill draws every pixel once more.
    std::optional<Rgba> ground;
};

// Signing in: the server, the form's fields, automatic and repeated logins,
// the server's outage countdown.
struct SignIn {
    ServerSettings server;
    std::optional<ServerSettings> env_server;
    std::string login_name;
    std::string password;
    std::string session_password;
    std::optional<Clock::time_point> outage_retry_at;
    std::uint64_t outage_since = 0;             // Unix seconds; only with outage_retry_at
    std::optional<OutageKind> outage_kind;      // none: neither pause nor update
    std::optional<Clock::time_point> signed_in_at;
    bool first_start = false;
    bool register_mode = false;
    bool remember_login = false;
    bool auto_login_pending = false;
    bool relogin_pending = false;
};

// The main window's application object: the whole client state of the
// window thread, in records by concern. Used only on the window thread.
struct ClientApp {
    bool logout_dialog_open = false;
    SignIn sign_in;

    // The server's chat: channels, members, the store, the shown room.
    ChannelPanel channel_panel;
    SearchState search;
    ChatStore store;
    Game game_state;
    RoomSelection room_selection;
    std::vector<Member> members;
    std::vector<Account> accounts;
    bool accounts_from_server = false;
    bool channels_received = false;
    RoomView room;

    // Who is signed in, the running session, the status line. Declared
    // here: the audio engine ends before the session, and the session
    // before the store.
    SessionLink link;
    VoiceState voice;
    UpdateState update;
    WindowState window;
    TrayState tray;
    PanelLayout panel_layout;

    // Where this window's files live, found once at start-up.
    std::filesystem::path settings_dir;
    std::optional<std::filesystem::path> connection_file;  // "connection.json", when there is a folder
};

// What start-up reads from outside the window besides its ports; tests
// give their own.
struct AppStart {
    std::vector<std::string> args;  // args[0] is the program
    EnvLookup env = process_env;
};

// This process's arguments and environment.
AppStart process_app_start();

struct CorePorts;

// Start-up: reads the settings files, decides the first update screen,
// hands a pending update report to the report worker of `ports` and
// prepares an automatic login. Makes no network connection; never fails.
ClientApp new_client_app(CreationContext& context, const AppStart& start, const CorePorts& ports);

// How long the "updated" screen shows after an installation.
inline constexpr std::chrono::milliseconds kUpdatedScreenTime{1200};

// One frame of the main window, with the ports its window built once and
// the widgets it keeps beside the app.
void update_frame(ClientApp& app, WindowWidgets& widgets, const CorePorts& ports, WindowPort& window);

// Steps of the frame that are plain state changes.
// A new check this long after the previous answer, while idle.
inline constexpr std::chrono::seconds kUpdateCheckInterval{45};
// How long "up to date" shows after a check found nothing newer.
inline constexpr std::chrono::milliseconds kUpToDateScreenTime{350};
// Characters of an update report's detail.
inline constexpr std::size_t kReportDetailChars = 180;
// How long the checking screen shows at most.
inline constexpr std::chrono::seconds kCheckingScreenTime{5};
// The sign-in card shows this long before the chat window.
inline constexpr std::chrono::seconds kSignInCardTime{3};
// The chat view refreshes at least this often while it shows.
inline constexpr std::chrono::milliseconds kChatRefresh{400};

void mark_painted(WindowState& state, WindowPort& window);
// The window handle is known and the window is not visible or minimised.
bool hidden_or_minimised(const ClientApp& app, const WindowPort& window);
// The update phase's own timers; asks for a frame at the next one.
void advance_update_phase(ClientApp& app, const CorePorts& ports, Clock::time_point now);
// ReadyToInstall starts the applier once the screen was drawn or the window
// is hidden; HandingOver closes the window once the applier's window is
// painted, the window is hidden, or more than 8 s have passed.
void advance_install_phase(ClientApp& app, const CorePorts& ports, WindowPort& window, Clock::time_point now);
// The update screen was drawn in this frame: a screen waiting to install
// lets the installation start. Only for that phase: a later one waits for
// its own frame.
void note_update_screen_drawn(UpdateScreen& screen);
inline constexpr std::chrono::seconds kHandOverTime{8};
// The sending end an update thread of this window gets.
UpdateSender update_sender(const UpdateState& update, const Repainter& repaint);
// Takes every waiting update event in order and applies it.
void apply_update_events(ClientApp& app, const CorePorts& ports, Clock::time_point now);
// Starts an update check now through the window's one starter.
void begin_update_check(ClientApp& app, const CorePorts& ports);
// Starts the download of the stored release when it is newer and no
// update work runs.
void start_update_download(ClientApp& app, const CorePorts& ports, Clock::time_point now);
// Builds one update attempt report and sends it through the session, else
// through the report worker; "started" also goes to "update-attempt.json".
void record_update_attempt(ClientApp& app, const CorePorts& ports, UpdateStage stage, std::string_view detail);
// While idle and no check runs: starts the check that is due, or asks for a
// frame when it falls due.
void schedule_update_check(ClientApp& app, const CorePorts& ports, Clock::time_point now);
// Signed in, or an update downloads, verifies, waits to install or is handed over.
bool tray_close_wanted(const SessionLink& link, const UpdateState& update);
void sync_tray_close(const ClientApp& app, WindowPort& window);
// Window modes: the compact update-screen size while signed in, and the
// chat geometry given back when the update screen goes.
void fit_window_to_update_screen(UpdateScreen& screen, WindowPort& window, bool signed_in);

// The AppOperations table of the main window.
std::unique_ptr<AppOperations> create_client_app(CreationContext& context);

}  // namespace quorin
