// Start-up of the application object: files, flags and environment in one
// temporary settings folder, without a window.
#include "ui/client_app.h"

#include "app_fixture.h"
#include "file_kinds.h"
#include "release_fixture.h"
#include "versions.h"
#include "update/stored_release.h"

#include <quorin/manifest.h>

#include <gtest/gtest.h>

#include <quorin/version.h>

#include <fstream>

namespace quorin {
namespace {

// The running version: the build's, whatever it is raised to.
using test::kRunning;
// Releases beside it: a raised version keeps them newer and older.
using test::kNewer;
// A version below the running one, built from whatever version the build has.
const std::string kOlder = test::version_before();

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two different 64-character pins. kPin is the one in the environment.
const std::string kPin(64, 'a');
const std::string kOtherPin(64, 'b');
// The server the environment names in every test unless `env_` is changed.
constexpr const char* kEnvUrl = "wss://chat.example.net/ws";

// Creates missing parent folders and replaces any earlier content. Binary mode keeps the bytes as
// given.
void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// An update report that claims an install from kOlder to `to`. The start compares `to` with the
// running version to decide whether the update finished.
std::string attempt_json(std::string_view to) {
    Report report;
    report.stage = UpdateStage::Installing;
    report.from = kOlder;
    report.to = std::string(to);
    report.bytes = 4096;
    report.detail = "msi";
    std::string out;
    serialize_report(report, out);
    return out;
}

// Each test gets its own settings folder, recorder, window and clock. Starting several times in
// one test reuses the same folder.
class Start : public ::testing::Test {
protected:
    // The clock port returns `now_`, so times the app stores can be compared exactly with `now_`.
    Start() { ports_.now = [this] { return now_; }; }
    // A new app is built on each call from the folder, the given arguments and the current `env_`,
    // so a test can change `env_` between starts.
    ClientApp start(std::vector<std::string> args = {}) {
        CreationContext context{nullptr, &window_, Repainter()};
        return new_client_app(context, test::test_app_start(dir_.path(), std::move(args), env_), ports_);
    }
    // A release saved as "release.txt", signed with the test release key.
    void save_release(std::string version, std::string server = "wss://release.example.org/ws",
                      std::string pin = "") {
        test::ManifestFields fields;
        fields.version = version;
        fields.server = server;
        fields.pin = pin;
        // The manifest is verified with the built-in release keys. A failure stops the test before
        // anything is saved.
        auto release = parse_release(test::signed_manifest(fields), built_in_release_keys().release_keys);
        ASSERT_TRUE(release) << release.error().text;
        save_release_in(dir_.path(), *release);
    }
    fs::path connection() const { return dir_.path() / "connection.json"; }
    const LoginFileOptions& login_files() const { return ports_.login_files; }
    // Saves "connection.json" for the server in the environment, with `pin` in the file.
    void save_login(const std::string& name, const std::string& pin) {
        // The connection file records the environment's server with `pin`, so whether the pin
        // matches the environment decides what the start takes from it.
        ASSERT_TRUE(save_connection(connection(), ServerSettings{kEnvUrl, pin}, name));
    }
    // What the start is expected to take from the default `env_`.
    ServerSettings env_settings() const { return ServerSettings{kEnvUrl, kPin}; }

    test::TempDir dir_;
    test::StartRecorder recorder_;
    test::RecordingWindow window_;
    // Members initialise in declaration order, so `dir_`, `recorder_` and `window_` already exist
    // when the ports are built from them.
    CorePorts ports_ = test::test_core_ports(dir_.path(), recorder_, &window_);
    // Both variables are set by default, so the server normally comes from the environment with
    // kPin.
    std::map<std::string, std::string> env_{{"QUORIN_SERVER", kEnvUrl}, {"QUORIN_SERVER_PIN", kPin}};
    // A fixed instant five hours after the clock's epoch.
    Clock::time_point now_ = Clock::time_point{} + 5h;
};

// A clean start is the first, checks for updates and starts no automatic sign-in. It also leaves a
// "launched" marker that makes the next start not the first.
TEST_F(Start, CleanStartChecksForUpdatesAndWaitsForTheUser) {
    ClientApp app = start();
    EXPECT_TRUE(app.sign_in.first_start);
    EXPECT_TRUE(fs::exists(dir_.path() / "launched"));
    // The check phase begins at the start's own time.
    EXPECT_EQ(app.update.update_screen.phase, UpdatePhase(update_phase::Checking{now_}));
    EXPECT_TRUE(app.update.check_running);
    // It starts with the second frame (Frames.TheStartsUpdateCheckBeginsOnceTheFirstFrameWasShown).
    EXPECT_TRUE(app.update.first_check_waits);
    // The check is marked as running but is not handed to the worker yet.
    EXPECT_EQ(recorder_.checks_started, 0);
    EXPECT_EQ(app.update.next_check_at, now_);
    EXPECT_FALSE(app.link.status_text);
    EXPECT_FALSE(app.sign_in.auto_login_pending);
    EXPECT_FALSE(app.sign_in.relogin_pending);
    EXPECT_FALSE(app.sign_in.remember_login);
    EXPECT_TRUE(recorder_.reports.empty());
    EXPECT_TRUE(app.sign_in.login_name.empty());
    EXPECT_FALSE(app.update.release);
    EXPECT_FALSE(app.link.account_id);
    EXPECT_FALSE(app.link.session);
    // With nothing saved, the selected room is text channel 0, with the microphone off and the
    // sound on.
    EXPECT_EQ(app.room_selection, RoomSelection::text_channel(0));
    EXPECT_TRUE(app.voice.audio_panel.mic_off);
    EXPECT_FALSE(app.voice.audio_panel.sound_off);
    EXPECT_FALSE(app.voice.audio_panel.settings.input);
    // The window's foxes come with its widgets.
    const WindowWidgets widgets = new_window_widgets(now_);
    EXPECT_EQ(widgets.chat.fox_moving.texture_name, "Quorin · moving fox");
    EXPECT_TRUE(widgets.chat.fox_moving.cut_out);
    EXPECT_EQ(widgets.installer_fox.texture_name, "Quorin · installer fox");
    EXPECT_FALSE(widgets.installer_fox.cut_out);
    EXPECT_EQ(widgets.fox_breathing.next_frame_at, now_);
    EXPECT_TRUE(app.window.fit_pending);
    // The window is known at start-up: other starts can find it.
    EXPECT_TRUE(window_.has_property("Quorin.Client.SetupQuit"));
    EXPECT_EQ(app.tray.window, &window_);

    // The second start of this connection folder is not the first.
    EXPECT_FALSE(start().sign_in.first_start);
}

// Each case pairs an attempt file and flags with the report sent, if any, and whether the file
// stays. Unparsable files stay. A report whose target is the running version is sent as installed
// even with --update-failed. A newer target is sent as failed only with the flag. A version with
// "+1" build metadata counts as another version.
TEST_F(Start, PendingUpdateReport) {
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file
        std::vector<std::string> args;
        std::optional<UpdateStage> sent;
        bool file_kept;
    };
    const Case cases[] = {
        {"missing", std::nullopt, {"--update-failed"}, std::nullopt, false},
        {"not json", "{\"platform\":", {"--update-failed"}, std::nullopt, true},
        {"not a report", "[1,2,3]", {"--update-failed"}, std::nullopt, true},
        {"installed", attempt_json(kRunning), {}, UpdateStage::Installed, false},
        {"installed beats failed", attempt_json(kRunning), {"--update-failed"}, UpdateStage::Installed, false},
        {"failed", attempt_json(kNewer), {"--update-failed"}, UpdateStage::InstallFailed, false},
        {"still open", attempt_json(kNewer), {}, std::nullopt, true},
        {"version with build metadata is another", attempt_json(kRunning + "+1"), {}, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder_.reports.clear();
        fs::path file = dir_.path() / "update-attempt.json";
        // The file from the previous case is removed, so each case starts from its own.
        fs::remove(file);
        if (c.file) write_file(file, *c.file);
        // The saved login name is expected in the sent report.
        save_login("Лиса", kPin);
        ClientApp app = start(c.args);
        EXPECT_EQ(fs::exists(file), c.file_kept);
        if (!c.sent) {
            EXPECT_TRUE(recorder_.reports.empty());
            continue;
        }
        ASSERT_EQ(recorder_.reports.size(), 1u);
        // The report goes to the same server the sign-in would use.
        EXPECT_EQ(recorder_.reports[0].server, app.sign_in.server);
        auto* command = std::get_if<commands::UpdateReport>(&recorder_.reports[0].command);
        ASSERT_TRUE(command);
        // The expected report is the file's own report with only the stage and the saved name
        // replaced. `*c.file` is set whenever `sent` is.
        Report expected = parse_report(*c.file).value();
        expected.stage = *c.sent;
        expected.saved_name = "Лиса";
        EXPECT_EQ(command->report, expected);
    }
}

TEST_F(Start, ReportGoesToTheAddressTheLoginWouldUse) {
    env_.clear();
    save_release(kNewer, "WSS://Release.Example.org:443/ws", std::string(64, 'B'));
    write_file(dir_.path() / "update-attempt.json", attempt_json(kRunning));
    ClientApp app = start();
    ASSERT_EQ(recorder_.reports.size(), 1u);
    EXPECT_EQ(recorder_.reports[0].server,
              (ServerSettings{"wss://release.example.org/ws", std::string(64, 'b')}));
}

// With no report worker, the attempt file is not deleted, so a later start can still send it.
TEST_F(Start, AttemptFileOutlastsAStartWithoutAReportWorker) {
    write_file(dir_.path() / "update-attempt.json", attempt_json(kRunning));
    CreationContext context{nullptr, &window_, Repainter()};
    // A copy of the ports, so only this start lacks the report worker.
    CorePorts ports = ports_;
    ports.queue_report = nullptr;
    new_client_app(context, test::test_app_start(dir_.path(), {}, env_), ports);
    EXPECT_TRUE(fs::exists(dir_.path() / "update-attempt.json"));
}

// With --skip-update-once, a saved release at the running version shows Updated for 1200 ms,
// flagged true only with --updated-client. A missing or newer release, --update-failed or
// --start-in-tray give Idle. The "=1" form is not the flag and leaves the normal check.
TEST_F(Start, FirstUpdatePhase) {
    const auto updated_until = now_ + 1200ms;
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> release;
        UpdatePhase phase;
    };
    const Case cases[] = {
        {{}, kRunning, update_phase::Checking{now_}},
        {{"--skip-update-once"}, std::nullopt, update_phase::Idle{}},
        {{"--skip-update-once"}, kNewer, update_phase::Idle{}},
        {{"--skip-update-once"}, kRunning, update_phase::Updated{updated_until, false}},
        {{"--skip-update-once", "--updated-client"}, kRunning, update_phase::Updated{updated_until, true}},
        {{"--skip-update-once", "--update-failed"}, kRunning, update_phase::Idle{}},
        {{"--skip-update-once", "--start-in-tray"}, kRunning, update_phase::Idle{}},
        {{"--skip-update-once=1"}, kRunning, update_phase::Checking{now_}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + " " + c.release.value_or("no release"));
        // The release from the previous case is removed before this case saves its own.
        fs::remove(dir_.path() / "release.txt");
        if (c.release) save_release(*c.release);
        recorder_.checks_started = 0;
        ClientApp app = start(c.args);
        EXPECT_EQ(app.update.update_screen.phase, c.phase);
        // The first check is due whatever the flags; the second frame starts it.
        EXPECT_TRUE(app.update.first_check_waits);
        EXPECT_EQ(recorder_.checks_started, 0);
        EXPECT_TRUE(app.update.check_running);
    }
}

// The remembered login applies only when the saved pin matches the environment's. A remembered
// login under another pin shows `again` in place of the `failed` update text, while a mismatch
// with nothing remembered leaves the `failed` text.
TEST_F(Start, StatusTextAndRememberedLogin) {
    struct Case {
        const char* name;
        std::optional<std::string> saved_pin;  // none: no "connection.json"
        bool remembered_file;
        std::vector<std::string> args;
        std::optional<std::string> status;
        bool remember;
    };
    const std::string again = "Для этого подключения введи пароль ещё раз.";
    const std::string failed = "Windows не завершила обновление. Можно повторить установку.";
    const Case cases[] = {
        {"nothing saved", std::nullopt, false, {}, std::nullopt, false},
        {"update failed", std::nullopt, false, {"--update-failed"}, failed, false},
        {"matching and remembered", kPin, true, {}, std::nullopt, true},
        {"matching, nothing remembered", kPin, false, {}, std::nullopt, false},
        {"other pin, remembered", kOtherPin, true, {}, again, false},
        {"other pin wins over update failed", kOtherPin, true, {"--update-failed"}, again, false},
        {"other pin, nothing remembered", kOtherPin, false, {"--update-failed"}, failed, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are removed, so each case sees only what it saves.
        fs::remove(connection());
        fs::remove(dir_.path() / "remembered-login.bin");
        if (c.saved_pin) save_login("Лиса", *c.saved_pin);
        if (c.remembered_file) {
            // The remembered login is keyed by the displayed address of the environment's server.
            ASSERT_TRUE(write_remembered_login(connection(), display_server_address(env_settings()), "Лиса",
                                               "secret", login_files()));
        }
        ClientApp app = start(c.args);
        EXPECT_EQ(app.sign_in.login_name, c.saved_pin ? "Лиса" : "");
        EXPECT_EQ(app.link.status_text, c.status);
        EXPECT_EQ(app.sign_in.remember_login, c.remember);
        EXPECT_EQ(app.sign_in.auto_login_pending, c.remember);
        EXPECT_FALSE(app.sign_in.relogin_pending);
        EXPECT_TRUE(app.sign_in.password.empty());
    }
}

// The password handed over by an update is used only with --updated-client and a pin that matches.
// It replaces automatic sign-in with the remembered one.
TEST_F(Start, HandedOverPasswordTakesPrecedenceOverTheRememberedOne) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string saved_pin;
        bool handed_over;
    };
    const Case cases[] = {
        {"updated client, matching", {"--skip-update-once", "--updated-client"}, kPin, true},
        {"not started by an update", {"--skip-update-once"}, kPin, false},
        {"saved for another pin", {"--updated-client"}, kOtherPin, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        save_login("Лиса", c.saved_pin);
        std::string identity = display_server_address(env_settings());
        ASSERT_TRUE(write_remembered_login(connection(), identity, "Лиса", "remembered", login_files()));
        // Both a remembered and a handed-over password exist in every case, so the case alone
        // decides which wins.
        ASSERT_TRUE(write_update_login(connection(), identity, "Лиса", "handed", login_files()));
        ClientApp app = start(c.args);
        // The handed-over file is deleted in every case, even when its password is not used.
        EXPECT_FALSE(fs::exists(dir_.path() / "update-login.bin"));  // deleted in every case
        EXPECT_EQ(app.sign_in.password, c.handed_over ? "handed" : "");
        EXPECT_EQ(app.sign_in.relogin_pending, c.handed_over);
        // When no handed-over password is used, automatic sign-in still follows the remembered one
        // if the pin matches.
        EXPECT_EQ(app.sign_in.auto_login_pending, !c.handed_over && c.saved_pin == kPin);
    }
}

// The environment's server beats the saved release's, yet the release is still loaded for updates.
// Without the environment the release's server and pin are used, and with no valid release the
// defaults are used.
TEST_F(Start, ServerFollowsTheEnvironmentThenTheSavedRelease) {
    save_release(kNewer, "wss://release.example.org/ws", kOtherPin);

    ClientApp from_env = start();
    EXPECT_EQ(from_env.sign_in.server, env_settings());
    ASSERT_TRUE(from_env.sign_in.env_server);
    EXPECT_EQ(*from_env.sign_in.env_server, env_settings());
    ASSERT_TRUE(from_env.update.release);
    EXPECT_EQ(from_env.update.release->version.to_string(), kNewer);

    // Raw values the login step refuses later are kept as they are.
    env_ = {{"QUORIN_SERVER", "not an address"}};
    ClientApp raw = start();
    EXPECT_EQ(raw.sign_in.server, (ServerSettings{"not an address", ""}));

    env_.clear();
    ClientApp from_release = start();
    EXPECT_FALSE(from_release.sign_in.env_server);
    EXPECT_EQ(from_release.sign_in.server, (ServerSettings{"wss://release.example.org/ws", kOtherPin}));

    // A release that no longer verifies is no release.
    write_file(dir_.path() / "release.txt", "[Update]\nVersion=" + kNewer + "\n");
    ClientApp neither = start();
    EXPECT_FALSE(neither.update.release);
    EXPECT_EQ(neither.sign_in.server, default_server_settings());
}

// A null `output` means no output device. The first panel value hides the channel list and the
// third sets its width to 300.
TEST_F(Start, SettingsFilesFeedAudioAndPanels) {
    write_file(dir_.path() / "audio.json", R"({"input":"Микрофон","output":null})");
    write_file(dir_.path() / "panel-layout.json", "[false,true,300.0,200.0]");
    ClientApp app = start();
    EXPECT_EQ(app.voice.audio_panel.settings.input, "Микрофон");
    EXPECT_FALSE(app.voice.audio_panel.settings.output);
    EXPECT_FALSE(app.panel_layout.channels_shown);
    EXPECT_EQ(app.panel_layout.channels_width, 300.0f);
}

// Dotfile managers keep settings files as links into a repository of their
// own: each file the start reads is read through its link.
TEST_F(Start, SettingsFilesKeptAsLinksAreRead) {
    // Every file the start reads is created first, so the check below shows each one still counts
    // after being replaced by a link.
    save_login("Лиса", kPin);
    save_release(kNewer);
    write_file(dir_.path() / "audio.json", R"({"input":"Микрофон"})");
    write_file(dir_.path() / "panel-layout.json", "[false,true,300.0,200.0]");
    write_file(dir_.path() / "update-attempt.json", attempt_json(kRunning));
    for (const char* name : {"connection.json", "release.txt", "audio.json", "panel-layout.json",
                             "update-attempt.json"}) {
        // Each file is moved into "dotfiles" and its old name becomes a symlink pointing to the
        // moved file.
        fs::path file = dir_.path() / name, kept = dir_.path() / "dotfiles" / name;
        fs::create_directories(kept.parent_path());
        fs::rename(file, kept);
        fs::create_symlink(kept, file);
    }
    ClientApp app = start();
    EXPECT_FALSE(app.sign_in.first_start);
    EXPECT_EQ(app.sign_in.login_name, "Лиса");
    ASSERT_TRUE(app.update.release);
    EXPECT_EQ(app.update.release->version.to_string(), kNewer);
    EXPECT_EQ(app.voice.audio_panel.settings.input, "Микрофон");
    EXPECT_FALSE(app.panel_layout.channels_shown);
    EXPECT_EQ(app.panel_layout.channels_width, 300.0f);
    // One report is sent, so the attempt file was read through its link too.
    EXPECT_EQ(recorder_.reports.size(), 1u);
}

// A FIFO, a folder or a dangling link at a settings file's name counts as a
// file that cannot be read: the start neither waits on it nor takes it for
// data, and goes on with what it would have without the file.
TEST_F(Start, SettingsNamesThatAreNotFilesCountAsUnreadable) {
    using test::FileKind;
    // Every name the start reads or writes in the settings folder, including the "launched" marker
    // and both login files.
    const char* names[] = {"launched",          "connection.json",     "release.txt",
                           "audio.json",        "panel-layout.json",   "update-attempt.json",
                           "remembered-login.bin", "update-login.bin"};
    for (FileKind kind : {FileKind::fifo, FileKind::folder, FileKind::dangling_link}) {
        for (const char* name : names) {
            SCOPED_TRACE(std::string(name) + " as a " + test::name_of(kind));
            fs::path file = dir_.path() / name;
            std::error_code ignored;
            // The error_code overload keeps a failed removal from throwing between cases.
            fs::remove_all(file, ignored);
            test::put_file_kind(file, kind);
            recorder_.reports.clear();
            std::optional<ClientApp> app;
            // A start took under 0.3 s on a loaded sanitized machine; one
            // that waits on the file never returns.
            ASSERT_TRUE(test::finishes_within([&] { app.emplace(start({"--updated-client"})); }, file, 30s));
            EXPECT_TRUE(app->sign_in.login_name.empty());
            EXPECT_FALSE(app->update.release);
            // The server still comes from the environment, which none of these names can change.
            EXPECT_EQ(app->sign_in.server, env_settings());
            EXPECT_FALSE(app->sign_in.remember_login || app->sign_in.auto_login_pending || app->sign_in.relogin_pending);
            EXPECT_TRUE(app->sign_in.password.empty());
            EXPECT_FALSE(app->voice.audio_panel.settings.input);
            // The panel layout falls back to its default, which shows the channel list.
            EXPECT_TRUE(app->panel_layout.channels_shown);
            EXPECT_TRUE(recorder_.reports.empty());
            EXPECT_FALSE(app->link.status_text);
            fs::remove_all(file, ignored);
        }
    }
}

// --start-in-tray hides the window and beats the bring-to-front that --updated-client or
// --show-after-install would ask for.
TEST_F(Start, TrayFlagsComeFromTheArguments) {
    struct Case {
        std::vector<std::string> args;
        bool hidden, front;
    };
    const Case cases[] = {
        {{}, false, false},
        {{"--start-in-tray"}, true, false},
        {{"--updated-client"}, false, true},
        {{"--show-after-install"}, false, true},
        {{"--updated-client", "--start-in-tray"}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        ClientApp app = start(c.args);
        EXPECT_EQ(app.tray.start_hidden, c.hidden);
        EXPECT_EQ(app.tray.bring_to_front, c.front);
        // The tray tooltip is due again at start-up time in every case.
        EXPECT_EQ(app.tray.tooltip_repeat_at, now_);
    }
}

}  // namespace
}  // namespace quorin
