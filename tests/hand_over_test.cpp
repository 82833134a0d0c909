// The window's side of an installation: when the applier is started and with
// what, the login handed to the updated client, the close once the applier's
// window is up, and which way each attempt report travels.
#include "ui/client_app.h"

#include "app_fixture.h"
#include "release_fixture.h"
#include "session_double.h"
#include "tar_package.h"
#include "temp_dir.h"
#include "versions.h"

#include <gtest/gtest.h>

#include <quorin/version.h>

namespace quorin {
namespace {

// The running version: the build's, whatever it is raised to.
using test::kRunning;
// Releases beside it: a raised version keeps them newer and older.
using test::kNewer;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::release_of;

struct AppliedStart {
    fs::path folder;
    bool in_tray = false;
    std::optional<ApplierRect> rect;
};

// A window ready to install the next release, with the applier, the window search and
// the report worker replaced by recorders. One per case: nothing carries over.
struct ReadyWindow {
    ReadyWindow() {
        ports.now = [this] { return now; };
        app.settings_dir = dir.path() / "settings";
        app.connection_file = dir.path() / "connection" / "connection.json";
        ports.login_files.key_file = dir.path() / "keys" / "login.key";
        ports.login_files.now = [] { return std::chrono::system_clock::now(); };
        app.sign_in.login_name = "Лиса";
        app.sign_in.server = ServerSettings{"ws://127.0.0.1:9/", ""};
        app.update.release = release_of(kNewer);
        app.update.update_screen.done = 1048576;
        app.update.update_screen.phase = update_phase::ReadyToInstall{"/tmp/release"};
        app.tray.window = &window;
        ports.queue_report = [this](ServerSettings, Command command) {
            reports.push_back(std::get<commands::UpdateReport>(command).report);
        };
        ports.start_applier = [this](const fs::path& folder, bool in_tray,
                                     const std::optional<ApplierRect>& rect) -> Result<std::uint32_t> {
            starts.push_back({folder, in_tray, rect});
            return applier;
        };
        ports.find_painted_window = [this](std::uint32_t pid) {
            searched.push_back(pid);
            return painted;
        };
    }
    ReadyWindow(const ReadyWindow&) = delete;
    ReadyWindow& operator=(const ReadyWindow&) = delete;

    // Where the window's handle is not known yet, the hooks hold none.
    void forget_handle() {
        window.handle = false;
        app.tray.window = nullptr;
    }
    std::optional<std::string> handed_login() {
        return take_update_login(*app.connection_file, display_server_address(app.sign_in.server), app.sign_in.login_name, true,
                                 ports.login_files);
    }

    test::TempDir dir;
    ClientApp app;
    CorePorts ports;
    test::RecordingWindow window;
    Clock::time_point now = Clock::now();
    Result<std::uint32_t> applier = std::uint32_t{4242};
    bool painted = false;
    std::vector<AppliedStart> starts;
    std::vector<std::uint32_t> searched;
    std::vector<Report> reports;
};

// The applier starts once the "preparing" screen has been drawn, or at once
// when the window is hidden or minimised (nobody would see that screen); the
// same flag tells the applier to stay in the tray.
TEST(InstallPhase, TheApplierWaitsForTheScreenUnlessTheWindowIsHidden) {
    struct Case {
        const char* name;
        bool handle_known, visible, minimised, drawn_once;
        bool starts, in_tray;
    } cases[] = {
        {"shown, screen not drawn yet", true, true, false, false, false, false},
        {"shown, screen drawn", true, true, false, true, true, false},
        {"hidden to the tray", true, false, false, false, true, true},
        {"minimised", true, true, true, false, true, true},
        {"hidden and drawn", true, false, false, true, true, true},
        {"no window handle yet, not visible", false, false, false, false, false, false},
        {"no window handle yet, drawn", false, false, false, true, true, false},
    };
    for (const Case& c : cases) {
        ReadyWindow w;
        w.window.visible = c.visible;
        w.window.minimised = c.minimised;
        w.window.scale = 2;
        w.window.outer = IntRect{240, 175, 1772, 1020};
        if (!c.handle_known) w.forget_handle();
        w.app.update.update_screen.drawn_once = c.drawn_once;

        advance_install_phase(w.app, w.ports, w.window, w.now);
        ASSERT_EQ(w.starts.size(), c.starts ? 1u : 0u) << c.name;
        if (!c.starts) {
            EXPECT_TRUE(std::holds_alternative<update_phase::ReadyToInstall>(w.app.update.update_screen.phase)) << c.name;
            EXPECT_TRUE(w.reports.empty()) << c.name;
            continue;
        }
        EXPECT_EQ(w.starts[0].folder, "/tmp/release") << c.name;
        EXPECT_EQ(w.starts[0].in_tray, c.in_tray) << c.name;
        if (!c.in_tray) {
            // The outer rectangle in points.
            ASSERT_TRUE(w.starts[0].rect) << c.name;
            EXPECT_EQ(w.starts[0].rect->left, 120.0f) << c.name;
            EXPECT_EQ(w.starts[0].rect->top, 87.5f) << c.name;
            EXPECT_EQ(w.starts[0].rect->width, 886.0f) << c.name;
            EXPECT_EQ(w.starts[0].rect->height, 510.0f) << c.name;
        }
        EXPECT_EQ(w.app.update.update_screen.phase, UpdatePhase(update_phase::HandingOver{w.now, 4242})) << c.name;
        ASSERT_EQ(w.reports.size(), 1u) << c.name;
        EXPECT_EQ(w.reports[0].stage, UpdateStage::Installing) << c.name;
        EXPECT_EQ(w.reports[0].detail, "") << c.name;
        EXPECT_EQ(w.reports[0].bytes, 1048576u) << c.name;
        EXPECT_EQ(w.reports[0].to, kNewer) << c.name;
        EXPECT_FALSE(w.window.closed) << c.name;
        // One start only.
        advance_install_phase(w.app, w.ports, w.window, w.now);
        EXPECT_EQ(w.starts.size(), 1u) << c.name;
    }
}

// The updated client signs in again by itself only with a login the user had
// in use: signed in, a re-login waiting, or an outage counting down; never
// when the remembered login does it anyway, and never a password nobody
// submitted.
TEST(InstallPhase, TheLoginIsHandedOverOnlyWhileInUse) {
    enum class Outage { none, counting_down, ended_earlier };
    struct Case {
        const char* name;
        bool remember, signed_in, relogin;
        Outage outage;
        bool connection_file_known;
        const char* session_password;
        const char* typed_password;
        std::optional<std::string> handed;
    } cases[] = {
        {"signed in", false, true, false, Outage::none, true, "in-use", "", "in-use"},
        {"signed in: the session's password before the field's", false, true, false, Outage::none, true, "in-use",
         "typed", "in-use"},
        {"remembered login", true, true, false, Outage::none, true, "in-use", "", std::nullopt},
        {"re-login waiting, typed password", false, false, true, Outage::none, true, "", "typed", "typed"},
        {"outage of no kind counting down", false, false, false, Outage::counting_down, true, "in-use", "",
         "in-use"},
        {"signed out after an outage had ended", false, false, false, Outage::ended_earlier, true, "", "typed",
         std::nullopt},
        {"signed out, nothing pending", false, false, false, Outage::none, true, "", "typed", std::nullopt},
        {"signed in without a password", false, true, false, Outage::none, true, "", "", std::nullopt},
        {"no connection folder", false, true, false, Outage::none, false, "in-use", "", std::nullopt},
    };
    for (const Case& c : cases) {
        ReadyWindow w;
        w.app.update.update_screen.drawn_once = true;
        w.app.sign_in.remember_login = c.remember;
        if (c.signed_in) w.app.link.account_id = 7;
        w.app.sign_in.relogin_pending = c.relogin;
        if (c.outage == Outage::counting_down) {
            // A connection lost with the outage text but no marker: no kind.
            w.app.sign_in.outage_retry_at = w.now + 5s;
        } else if (c.outage == Outage::ended_earlier) {
            // A welcome ended that countdown; its kind stays behind.
            w.app.sign_in.outage_kind = OutageKind::Pause;
        }
        w.app.sign_in.session_password = c.session_password;
        w.app.sign_in.password = c.typed_password;
        if (!c.connection_file_known) w.app.connection_file.reset();

        advance_install_phase(w.app, w.ports, w.window, w.now);
        EXPECT_EQ(w.starts.size(), 1u) << c.name;
        if (!c.connection_file_known) {
            EXPECT_TRUE(fs::is_empty(w.dir.path())) << c.name;  // nothing written anywhere
            continue;
        }
        EXPECT_EQ(w.handed_login(), c.handed) << c.name;
    }
}

TEST(InstallPhase, AHandOverThatCannotBeWrittenStillStartsTheApplier) {
    ReadyWindow w;
    // A file where the connection folder should be.
    test::write_whole_file(w.dir.path() / "connection", "not a folder");
    w.app.update.update_screen.drawn_once = true;
    w.app.link.account_id = 7;
    w.app.sign_in.session_password = "in-use";
    advance_install_phase(w.app, w.ports, w.window, w.now);
    EXPECT_EQ(w.starts.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<update_phase::HandingOver>(w.app.update.update_screen.phase));
}

// An applier that cannot be started ends the update as failed, with the
// system's text on the screen, in the report and, while signed in, on the
// update bar.
TEST(InstallPhase, AnApplierThatCannotStartFailsTheUpdate) {
    const std::string text = "Отказано в доступе (os error 13)";
    for (bool signed_in : {true, false}) {
        ReadyWindow w;
        w.applier = Error{text};
        w.app.update.update_screen.drawn_once = true;
        w.app.update.update_screen.retry_at = w.now;
        if (signed_in) w.app.link.account_id = 7;
        advance_install_phase(w.app, w.ports, w.window, w.now);
        EXPECT_EQ(w.app.update.update_screen.phase, UpdatePhase(update_phase::Failed{text})) << signed_in;
        EXPECT_EQ(w.app.update.update_screen.bar_error, signed_in ? std::optional<std::string>(text) : std::nullopt)
            << signed_in;
        EXPECT_FALSE(w.app.update.update_screen.retry_at) << signed_in;
        ASSERT_EQ(w.reports.size(), 1u) << signed_in;
        EXPECT_EQ(w.reports[0].stage, UpdateStage::InstallFailed) << signed_in;
        EXPECT_EQ(w.reports[0].detail, text) << signed_in;
        EXPECT_EQ(w.reports[0].bytes, 1048576u) << signed_in;
        EXPECT_FALSE(w.window.closed) << signed_in;
    }
}

// Handing over: the window closes for good (past the tray) as soon as the
// applier's window is painted, at once when nobody sees this window, and at
// the latest on the first frame more than 8 s after the start.
TEST(InstallPhase, TheWindowClosesOnceTheApplierTookOver) {
    struct Case {
        const char* name;
        bool handle_known, visible, minimised, painted;
        Clock::duration elapsed;
        bool searches, closes;
    } cases[] = {
        {"applier's window not painted yet", true, true, false, false, 0s, true, false},
        {"applier's window painted", true, true, false, true, 0s, true, true},
        {"8 s exactly", true, true, false, false, 8s, true, false},
        {"just past 8 s", true, true, false, false, 8s + 1ms, true, true},
        {"hidden to the tray", true, false, false, false, 0s, false, true},
        {"minimised", true, true, true, false, 0s, false, true},
        {"no window handle, painted", false, true, false, true, 0s, true, true},
        {"no window handle, past 8 s", false, false, false, false, 9s, true, true},
    };
    for (const Case& c : cases) {
        ReadyWindow w;
        w.window.visible = c.visible;
        w.window.minimised = c.minimised;
        if (!c.handle_known) w.forget_handle();
        w.painted = c.painted;
        w.app.update.update_screen.phase = update_phase::HandingOver{w.now, 4242};

        advance_install_phase(w.app, w.ports, w.window, w.now + c.elapsed);
        EXPECT_EQ(w.searched, c.searches ? std::vector<std::uint32_t>{4242} : std::vector<std::uint32_t>{})
            << c.name;
        EXPECT_EQ(w.window.closed, c.closes) << c.name;
        // The close must not end in the tray; without a handle there is
        // nothing to mark.
        EXPECT_EQ(w.window.has_property("Quorin.Quit"), c.closes && c.handle_known) << c.name;
        EXPECT_TRUE(std::holds_alternative<update_phase::HandingOver>(w.app.update.update_screen.phase)) << c.name;
        // Still waiting: the next look comes without any input.
        if (!c.closes) {
            EXPECT_TRUE(w.ports.repaint.due_at()) << c.name;
        }
        EXPECT_TRUE(w.reports.empty()) << c.name;
    }
}

// The applier's command line: its numbers are plain decimals that read back
// as the same floats, and the applier's own reading of the line gives back
// what the window passed.
TEST(ApplierArguments, NumbersArePlainDecimalsThatReadBackExactly) {
    struct Case {
        const char* name;
        std::uint32_t pid;
        bool in_tray;
        std::optional<ApplierRect> rect;
        std::vector<std::string> tail;  // after "--apply-update", the pid and the path
        bool rect_usable;
    } cases[] = {
        {"in the tray: no rectangle", 4242, true, ApplierRect{120, 87.5f, 886, 510}, {"--in-tray"}, false},
        {"rectangle unknown", 4242, false, std::nullopt, {}, false},
        {"whole and half points", 4242, false, ApplierRect{120, 87.5f, 886, 510}, {"120", "87.5", "886", "510"}, true},
        {"fractions of a scaled desktop", 1, false, ApplierRect{-1200.5f, 1.0f / 3.0f, 886.4f, 510.25f},
         {"-1200.5", "0.33333334", "886.4", "510.25"}, true},
        {"large values without an exponent", 4294967295u, false, ApplierRect{100000, -250000, 2000000, 10000000},
         {"100000", "-250000", "2000000", "10000000"}, true},
        {"too narrow for the applier to use", 0, false, ApplierRect{0, 0, 479, 320}, {"0", "0", "479", "320"}, false},
    };
    const std::string path = "/home/лиса/Программы/Кворин 2/quorin";
    for (const Case& c : cases) {
        std::vector<std::string> expected{"--apply-update", std::to_string(c.pid), path};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        const std::vector<std::string> args = applier_arguments(c.pid, path, c.in_tray, c.rect);
        EXPECT_EQ(args, expected) << c.name;

        std::vector<std::string> line{"/tmp/release/apply.exe"};
        line.insert(line.end(), args.begin(), args.end());
        ApplyArguments wanted{c.pid, path, c.in_tray, std::nullopt, std::nullopt};
        if (c.rect_usable) {
            wanted.old_position = WindowPosition{c.rect->left, c.rect->top};
            wanted.old_size = WindowSize{c.rect->width, c.rect->height};
        }
        EXPECT_EQ(choose_start_mode(line), StartMode(wanted)) << c.name;
    }
}

// An attempt report goes through the session while one is signed in and
// takes it; every other way it goes to the report worker.
TEST(AttemptReportRoute, TheSessionWhenItTakesTheCommandElseTheReportWorker) {
    enum class Session { none, open, full, closed };
    struct Case {
        const char* name;
        bool connected, signed_in;
        Session session;
        bool through_session;
    } cases[] = {
        {"signed in", true, true, Session::open, true},
        {"reconnecting", false, true, Session::open, false},
        {"connected, not signed in yet", true, false, Session::open, false},
        {"no session", true, true, Session::none, false},
        {"command queue full", true, true, Session::full, false},
        {"session gone", true, true, Session::closed, false},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        ClientApp app;
        app.settings_dir = dir.path();
        app.sign_in.login_name = "Лиса";
        app.sign_in.server = ServerSettings{"ws://127.0.0.1:9/", ""};
        app.update.release = release_of(kNewer);
        app.update.update_screen.done = 4096;
        app.link.connected = c.connected;
        if (c.signed_in) app.link.account_id = 7;
        std::vector<Report> worker;
        CorePorts ports;
        ports.queue_report = [&](ServerSettings, Command command) {
            worker.push_back(std::get<commands::UpdateReport>(command).report);
        };
        test::SessionFarEnds far;
        if (c.session != Session::none)
            app.link.session.emplace(test::make_session_double(far, c.session == Session::full ? 1 : kCommandQueueCapacity));
        if (c.session == Session::full) {
            ASSERT_EQ(app.link.session->commands.try_send(commands::Sit{}), QueueSend::Queued);
        }
        if (c.session == Session::closed) far.commands.close();

        record_update_attempt(app, ports, UpdateStage::Retrying, "Попытка 2, через 5 с");

        Report expected;
        expected.platform = UpdatePlatform::Windows;
        expected.stage = UpdateStage::Retrying;
        expected.from = kRunning;
        expected.to = kNewer;
        expected.bytes = 4096;
        expected.detail = "Попытка 2, через 5 с";
        expected.saved_name = "Лиса";
        std::vector<Command> sent = c.session == Session::closed ? std::vector<Command>{} : far.take_commands();
        if (c.session == Session::full) {
            ASSERT_FALSE(sent.empty()) << c.name;
            EXPECT_EQ(sent[0], Command(commands::Sit{})) << c.name;
            sent.erase(sent.begin());
        }
        if (c.through_session) {
            EXPECT_EQ(sent, std::vector<Command>{commands::UpdateReport{expected}}) << c.name;
            EXPECT_TRUE(worker.empty()) << c.name;
        } else {
            EXPECT_TRUE(sent.empty()) << c.name;
            EXPECT_EQ(worker, std::vector<Report>{expected}) << c.name;
        }
    }
}

}  // namespace
}  // namespace quorin
