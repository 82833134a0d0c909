// The update state machine of the window: events from the update threads,
// the phase timers and the attempt reports, over a plain application object.
#include "ui/apply_events.h"
#include "ui/client_app.h"

#include "release_fixture.h"
#include "temp_dir.h"
#include "versions.h"

#include <gtest/gtest.h>

#include <quorin/version.h>

#include <quorin/text.h>

namespace quorin {
namespace {

// The running version: the build's, whatever it is raised to.
using test::kRunning;
// Releases beside it: a raised version keeps them newer and older.
using test::kNewer;
using test::kNewerStill;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::release_of;

// Fixture over a plain ClientApp whose settings live in a temporary directory. Its CorePorts have
// the clock, the check starter and the report queue replaced by recorders, so each test drives the
// state machine by hand and then reads what it asked for.
class UpdateState : public ::testing::Test {
protected:
    // One test calls SetUp again inside its loop. That reassigns these hooks and fields but leaves
    // checks_, senders_ and reports_ as they were, so whatever must start empty is cleared there
    // by hand.
    void SetUp() override {
        // Time is whatever now_ holds, so tests move the clock by adding to now_.
        ports_.now = [this] { return now_; };
        app_.settings_dir = dir_.path();
        app_.sign_in.login_name = "tester";
        app_.sign_in.server = ServerSettings{"ws://127.0.0.1:9/", ""};
        app_.sign_in.env_server = app_.sign_in.server;
        // No thread is started: each check is only counted and its sender kept, and answers arrive
        // through deliver alone.
        ports_.start_update_check = [this](UpdateSender sender) {
            ++checks_;
            senders_.push_back(std::move(sender));
        };
        // Every queued command must be an UpdateReport; std::get throws on any other alternative
        // and so fails the test. The server it was meant for is kept alongside.
        ports_.queue_report = [this](ServerSettings server, Command command) {
            reports_.push_back(std::get<commands::UpdateReport>(command).report);
            report_servers_.push_back(std::move(server));
        };
        // Each test begins as if a check had already been started; the failed-check test reads it
        // back as cleared after the answer.
        app_.update.check_running = true;
    }

    // Sends the event the way the update threads would, through a sender built over app_.update
    // and the repainter.
    void deliver(UpdateEvent event) {
        send_update_event(update_sender(app_.update, ports_.repaint), std::move(event));
        // The window takes the wake-up, then runs the frame that applies it.
        EXPECT_TRUE(ports_.repaint.take_due(Clock::now()));
        // Applied at now_ rather than Clock::now(), so stamps such as progress_at equal the test's
        // own time.
        apply_update_events(app_, ports_, now_);
    }
    // Checked carries either a release or a message; the string alternative is a failed check.
    void checked(const std::string& version) { deliver(update_event::Checked{release_of(version)}); }
    void check_failed() { deliver(update_event::Checked{std::string("Не удалось подключиться к серверу обновлений.")}); }

    // Holds update-attempt.json, which only the started stage writes.
    test::TempDir dir_;
    ClientApp app_;
    CorePorts ports_;
    Clock::time_point now_ = Clock::now();
    int checks_ = 0;
    std::vector<UpdateSender> senders_;
    std::vector<Report> reports_;
    std::vector<ServerSettings> report_servers_;
};

// A failed check leaves the screen idle, with no status text and no report, and sets the next
// check 45 s later (kUpdateCheckInterval).
TEST_F(UpdateState, AFailedCheckIsSilentAndScheduledAgain) {
    app_.update.update_screen.phase = update_phase::Checking{now_};
    check_failed();
    EXPECT_TRUE(is_update_idle(app_.update.update_screen.phase));
    EXPECT_TRUE(app_.update.last_check_failed);
    EXPECT_FALSE(app_.update.check_running);
    EXPECT_EQ(app_.update.next_check_at, now_ + 45s);
    EXPECT_FALSE(app_.link.status_text);
    EXPECT_TRUE(reports_.empty());

    // The schedule asks for the frame of the next check and starts it then.
    schedule_update_check(app_, ports_, now_);
    // now_ is before next_check_at, so nothing starts; only a repaint is booked for that instant.
    EXPECT_EQ(checks_, 0);
    EXPECT_EQ(ports_.repaint.due_at(), now_ + 45s);
    now_ += 45s;
    schedule_update_check(app_, ports_, now_);
    EXPECT_EQ(checks_, 1);
    EXPECT_TRUE(app_.update.check_running);
    schedule_update_check(app_, ports_, now_);
    EXPECT_EQ(checks_, 1);  // never two at once
}

// With check_again set, the answer is discarded and a fresh check starts at once, so the screen
// stays in Checking.
TEST_F(UpdateState, ACheckAskedForDuringAnotherFollowsItsAnswer) {
    app_.update.check_again = true;
    app_.update.update_screen.phase = update_phase::Checking{now_};
    checked(kNewer);
    EXPECT_EQ(checks_, 1);
    EXPECT_TRUE(app_.update.check_running);
    EXPECT_FALSE(app_.update.check_again);
    EXPECT_FALSE(app_.update.release);  // the first answer is dropped
    EXPECT_TRUE(std::holds_alternative<update_phase::Checking>(app_.update.update_screen.phase));
}

TEST_F(UpdateState, NothingNewerShowsUpToDateBrieflyWithItsOwnFrame) {
    app_.update.update_screen.phase = update_phase::Checking{now_};
    checked(kRunning);
    ASSERT_TRUE(std::holds_alternative<update_phase::UpToDate>(app_.update.update_screen.phase));
    // Up to date lasts kUpToDateScreenTime (350 ms), and a repaint is booked for that same instant
    // so the screen leaves on time without input.
    EXPECT_EQ(std::get<update_phase::UpToDate>(app_.update.update_screen.phase).until, now_ + 350ms);
    EXPECT_EQ(ports_.repaint.due_at(), now_ + 350ms);
    EXPECT_FALSE(app_.update.last_check_failed);
    // The answer is kept even when it names the running version.
    ASSERT_TRUE(app_.update.release);
    EXPECT_EQ(app_.update.release->version.to_string(), kRunning);
    now_ += 350ms;
    advance_update_phase(app_, ports_, now_);
    EXPECT_TRUE(is_update_idle(app_.update.update_screen.phase));
}

TEST_F(UpdateState, ANewerReleaseDownloadsByItselfOnlyWhenCheckingOrSignedOut) {
    struct Case {
        const char* name;
        bool checking;
        bool signed_in;
        bool downloads;
    } cases[] = {
        {"checking, signed out", true, false, true},
        {"checking, signed in", true, true, true},
        {"idle, signed out (--skip-update-once)", false, false, true},
        {"idle, signed in: only the bar offers it", false, true, false},
    };
    for (const Case& c : cases) {
        // Rebuilds the fixture for each case; reports_ is cleared by hand, while checks_ keeps
        // counting across cases.
        SetUp();
        reports_.clear();
        app_.update.update_screen = UpdateScreen{};
        // The ternary needs both arms cast to UpdatePhase because they are different alternatives.
        app_.update.update_screen.phase = c.checking ? UpdatePhase(update_phase::Checking{now_}) : UpdatePhase(update_phase::Idle{});
        // A set account_id is what counts as signed in here.
        if (c.signed_in) app_.link.account_id = 7;
        else app_.link.account_id.reset();
        checked(kNewer);
        EXPECT_EQ(std::holds_alternative<update_phase::Downloading>(app_.update.update_screen.phase), c.downloads) << c.name;
        EXPECT_EQ(is_update_idle(app_.update.update_screen.phase), !c.downloads) << c.name;
        ASSERT_EQ(reports_.size(), c.downloads ? 1u : 0u) << c.name;
        if (c.downloads) {
            EXPECT_EQ(reports_[0].stage, UpdateStage::Started);
            EXPECT_EQ(reports_[0].to, kNewer);
            EXPECT_EQ(reports_[0].from, kRunning);
            EXPECT_EQ(reports_[0].bytes, 0u);
            EXPECT_EQ(reports_[0].saved_name, "tester");
            EXPECT_EQ(app_.update.update_screen.version_text, kNewer);
            // The apply process and the next start read the "started" report.
            auto file = parse_report(read_file_bounded(dir_.path() / "update-attempt.json", 65536, SymbolicLinks::refuse).value());
            ASSERT_TRUE(file) << c.name;
            EXPECT_EQ(*file, reports_[0]);
        }
        // Removed so the next case starts without a file; when none was written, fs::remove just
        // returns false.
        fs::remove(dir_.path() / "update-attempt.json");
    }
}

// While a download runs, a newer answer neither replaces the stored release nor changes the phase,
// yet the next check is still set 45 s on.
TEST_F(UpdateState, AnswersDuringUpdateWorkAreDroppedButTheNextIsScheduled) {
    app_.update.update_screen.phase = update_phase::Downloading{};
    app_.update.release = release_of(kNewer);
    checked(kNewerStill);
    EXPECT_TRUE(std::holds_alternative<update_phase::Downloading>(app_.update.update_screen.phase));
    EXPECT_EQ(app_.update.release->version.to_string(), kNewer);
    EXPECT_EQ(app_.update.next_check_at, now_ + 45s);
    EXPECT_FALSE(app_.update.check_running);
    // 60 s is past next_check_at, so only the download phase holds the check back.
    schedule_update_check(app_, ports_, now_ + 60s);
    EXPECT_EQ(checks_, 0);  // not while downloading
    // And no second download over the first.
    start_update_download(app_, ports_, now_);
    EXPECT_TRUE(reports_.empty());
}

TEST_F(UpdateState, DownloadEventsMoveThePhaseAndReportEachStage) {
    app_.update.release = release_of(kNewer);
    app_.link.account_id = 7;
    start_update_download(app_, ports_, now_);
    ASSERT_EQ(reports_.size(), 1u);

    now_ += 1s;
    // Progress carries done, total and rate: 100 of 1000 bytes at 50 bytes per second.
    deliver(update_event::Progress{100, 1000, 50.0});
    EXPECT_EQ(app_.update.update_screen.progress_at, now_);
    const auto first = now_;
    now_ += 1s;
    deliver(update_event::Progress{100, 1000, 40.0});
    // progress_at moves only when done changes: done stays 100, so the time from the first event
    // is kept while the rate becomes 40.
    EXPECT_EQ(app_.update.update_screen.progress_at, first);  // the same done keeps the time
    EXPECT_EQ(app_.update.update_screen.bytes_per_second, 40.0);
    // A total of 0 means unknown and leaves the known 1000.
    deliver(update_event::Progress{0, 0, 1.0});
    EXPECT_EQ(app_.update.update_screen.total, 1000u);  // an unknown total does not replace a known one

    // Retrying{5, 2} is a 5 s wait before attempt 2: it gives the detail "Попытка 2, через 5 с",
    // retry_at now_ + 5 s, and a report carrying the last done, 100 bytes.
    deliver(update_event::Retrying{5, 2});
    ASSERT_EQ(reports_.size(), 2u);
    EXPECT_EQ(reports_[1].stage, UpdateStage::Retrying);
    EXPECT_EQ(reports_[1].detail, "Попытка 2, через 5 с");
    EXPECT_EQ(reports_[1].bytes, 100u);
    EXPECT_EQ(app_.update.update_screen.retry_attempt, 2u);
    EXPECT_EQ(app_.update.update_screen.retry_at, now_ + 5s);

    deliver(update_event::Verifying{});
    EXPECT_TRUE(std::holds_alternative<update_phase::Verifying>(app_.update.update_screen.phase));

    // A failure while signed in stays for the update bar; signed out it does not.
    const std::string long_error(200, 'e');
    // The report's detail is cut to 180 characters, while the screen message and bar_error keep
    // all 200.
    deliver(update_event::Downloaded{long_error});
    ASSERT_EQ(reports_.size(), 3u);
    EXPECT_EQ(reports_[2].stage, UpdateStage::Failed);
    EXPECT_EQ(reports_[2].detail, std::string(180, 'e'));
    EXPECT_EQ(std::get<update_phase::Failed>(app_.update.update_screen.phase).message, long_error);
    EXPECT_EQ(app_.update.update_screen.bar_error, long_error);
    // A failure also clears any pending retry time.
    EXPECT_FALSE(app_.update.update_screen.retry_at);

    app_.link.account_id.reset();
    // Signed out, the same failure leaves no error for the bar.
    start_update_download(app_, ports_, now_);  // from Failed
    deliver(update_event::Downloaded{std::string("x")});
    EXPECT_FALSE(app_.update.update_screen.bar_error);

    start_update_download(app_, ports_, now_);
    // Set by hand to check that a verified release clears it and writes a Verified report.
    app_.update.update_screen.drawn_once = true;
    deliver(update_event::Downloaded{fs::path("/tmp/release")});
    EXPECT_EQ(reports_.back().stage, UpdateStage::Verified);
    EXPECT_EQ(std::get<update_phase::ReadyToInstall>(app_.update.update_screen.phase).release_folder, "/tmp/release");
    EXPECT_FALSE(app_.update.update_screen.drawn_once);
}

TEST_F(UpdateState, ReportDetailsAreCutAtCharactersAndNeedAStoredRelease) {
    // Without a stored release there is nothing to report against, so nothing is queued.
    record_update_attempt(app_, ports_, UpdateStage::Failed, "nothing stored");
    EXPECT_TRUE(reports_.empty());
    app_.update.release = release_of(kNewer);
    std::string cyrillic;
    for (int i = 0; i < 200; ++i) cyrillic += "ж";
    // Each "ж" is two bytes in UTF-8: 200 of them are cut to 180 characters, which is 360 bytes,
    // never splitting a character.
    record_update_attempt(app_, ports_, UpdateStage::Failed, cyrillic);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(count_scalars(reports_[0].detail), 180u);
    EXPECT_EQ(reports_[0].detail.size(), 360u);
    EXPECT_FALSE(fs::exists(dir_.path() / "update-attempt.json"));  // only "started" writes it
}

// The checking screen gives up after 5 s. Asked at +1 s, it books a repaint for +5 s, and at +5 s
// it turns idle and counts as a failed check.
TEST_F(UpdateState, EachPhaseTimerAsksForTheFrameOfItsInstant) {
    // Checking gives way after 5 s: the window is asked for exactly that frame.
    app_.update.update_screen.phase = update_phase::Checking{now_};
    advance_update_phase(app_, ports_, now_ + 1s);
    EXPECT_EQ(ports_.repaint.due_at(), now_ + 5s);
    advance_update_phase(app_, ports_, now_ + 5s);
    EXPECT_TRUE(is_update_idle(app_.update.update_screen.phase));
    EXPECT_TRUE(app_.update.last_check_failed);

    // A waiting re-login holds the checking screen until the answer.
    ports_.repaint.take_due(Clock::time_point::max());
    app_.update.last_check_failed = false;
    // With a re-login waiting, Checking outlasts the 5 s limit, here at +6 s, and no failure is
    // recorded.
    app_.sign_in.relogin_pending = true;
    app_.update.update_screen.phase = update_phase::Checking{now_};
    advance_update_phase(app_, ports_, now_ + 6s);
    EXPECT_TRUE(std::holds_alternative<update_phase::Checking>(app_.update.update_screen.phase));
    EXPECT_FALSE(app_.update.last_check_failed);

    // Updated holds until its instant, booking a repaint for exactly then.
    app_.update.update_screen.phase = update_phase::Updated{now_ + 1200ms, true};
    advance_update_phase(app_, ports_, now_);
    EXPECT_EQ(ports_.repaint.due_at(), now_ + 1200ms);
    advance_update_phase(app_, ports_, now_ + 1200ms);
    EXPECT_TRUE(is_update_idle(app_.update.update_screen.phase));
}

// Pins the constants the tests above rely on: 45 s, 350 ms and 180 characters.
TEST(UpdateStateDefaults, EqualTheDocumentedValues) {
    EXPECT_EQ(kUpdateCheckInterval, std::chrono::seconds(45));
    EXPECT_EQ(kUpToDateScreenTime, std::chrono::milliseconds(350));
    EXPECT_EQ(kReportDetailChars, 180u);
}

}  // namespace
}  // namespace quorin
