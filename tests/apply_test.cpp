// The applier: the installer progress handler as plain logic, the apply
// work against real release folders and packages made at test time (the
// "updated client" is a small program with a version section), and the
// program started in apply mode with arguments it must ignore.
#include "update/apply.h"
#include "update/stored_release.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <quorin/version.h>

#include <quorin/text.h>

#include "platform/process_control.h"
#include "release_fixture.h"
#include "tar_package.h"
#include "temp_dir.h"
#include "versions.h"

namespace quorin {
namespace {

// The running version: the build's, whatever it is raised to.
using test::kRunning;
// Releases beside it: a raised version keeps them newer and older.
using test::kNewer;
using test::kNewerStill;

namespace fs = std::filesystem;
using test::TarMember;

const fs::path kProbe = fs::path(QUORIN_BINARY_DIR) / "tests" / "version_probe";
const fs::path kClient = fs::path(QUORIN_BINARY_DIR) / "client" / "quorin";

// Builds a record of plain integer fields, one per value in order, with no text, so cases can
// write progress messages as number lists.
InstallerRecord numbers(std::initializer_list<int> values) {
    InstallerRecord record;
    for (int v : values) record.fields.push_back({false, v, {}});
    return record;
}
// Builds a record whose single field carries the action name, with the integer part set to
// kNullInteger.
InstallerRecord action(std::string name) {
    InstallerRecord record;
    record.fields.push_back({true, kNullInteger, std::move(name)});
    return record;
}

// One message to deliver: the message type and the record it carries.
struct MsiStep {
    std::uint32_t type;
    InstallerRecord record;
};
// A named run of messages and the status expected after the last one; percent is compared only
// when has_percent is true.
struct MsiCase {
    const char* what;
    std::vector<MsiStep> steps;
    std::string_view text;
    bool has_percent;
    int percent;
};

// Each case feeds its messages to a fresh handler and checks only the final status. Worked
// examples from the table: a reset with total 200 and then 50 ticks gives 25 percent. Total 10
// with 50 ticks is held at 99. A reset to 100 plus an added expectation of 100 makes 200, so 100
// ticks give 50. A step of 10 set with field 3 equal to 1, then two action-data messages, gives 20
// of 100. A reset whose fourth field is 1 shows no percent at all.
TEST(MsiProgressHandler, TicksAndActionsBecomeTheStatus) {
    // One name of 128 'A's; the matching case expects the waiting text to stay.
    const std::string long_name(128, 'A');
    // The Russian texts are the statuses expected for the named table actions; unknown action
    // names leave the previous text in place.
    const std::vector<MsiCase> cases = {
        {"progress before any reset", {{kMessageProgress, numbers({2, 50})}}, kApplyWaitingText, false, 0},
        {"script generation", {{kMessageProgress, numbers({0, 100, 0, 1})}, {kMessageProgress, numbers({2, 50})}},
         kApplyWaitingText, false, 0},
        {"executing", {{kMessageProgress, numbers({0, 200, 0, 0})}, {kMessageProgress, numbers({2, 50})}},
         kApplyWaitingText, true, 25},
        {"total zero", {{kMessageProgress, numbers({0, 0, 0, 0})}, {kMessageProgress, numbers({2, 50})}},
         kApplyWaitingText, false, 0},
        {"overshoot stays at 99", {{kMessageProgress, numbers({0, 10, 0, 0})}, {kMessageProgress, numbers({2, 50})}},
         kApplyWaitingText, true, 99},
        {"negative ticks count as 0",
         {{kMessageProgress, numbers({0, 10, 0, 0})}, {kMessageProgress, numbers({2, -5})}}, kApplyWaitingText, true, 0},
        {"more ticks expected",
         {{kMessageProgress, numbers({0, 100, 0, 0})}, {kMessageProgress, numbers({3, 100})},
          {kMessageProgress, numbers({2, 100})}},
         kApplyWaitingText, true, 50},
        {"action data uses the step",
         {{kMessageProgress, numbers({0, 100, 0, 0})}, {kMessageProgress, numbers({1, 10, 1})},
          {kMessageActionData, {}}, {kMessageActionData, {}}},
         kApplyWaitingText, true, 20},
        {"action start resets the step",
         {{kMessageProgress, numbers({0, 100, 0, 0})}, {kMessageProgress, numbers({1, 10, 1})},
          {kMessageActionStart, action("InstallFiles")}, {kMessageActionData, {}}},
         "Записываем файлы клиента", true, 0},
        {"step only when field 3 is 1",
         {{kMessageProgress, numbers({0, 100, 0, 0})}, {kMessageProgress, numbers({1, 10, 0})},
          {kMessageActionData, {}}},
         kApplyWaitingText, true, 0},
        {"unknown action keeps the text",
         {{kMessageActionStart, action("InstallFinalize")}, {kMessageActionStart, action("CostFinalize")}},
         "Применяем изменения", false, 0},
        {"name of 128 units keeps the text", {{kMessageActionStart, action(long_name)}}, kApplyWaitingText, false, 0},
        {"null field 1 is a reset", {{kMessageProgress, numbers({kNullInteger, 10, 0, 0})}}, kApplyWaitingText, true, 0},
        {"each table name",
         {{kMessageActionStart, action("RemoveExistingProducts")}}, "Заменяем прежнюю версию", false, 0},
        {"shortcuts", {{kMessageActionStart, action("CreateShortcuts")}}, "Обновляем ярлыки", false, 0},
        {"register", {{kMessageActionStart, action("WriteRegistryValues")}}, "Регистрируем новую версию", false, 0},
    };
    // A new MsiProgress per case keeps totals, ticks and step from leaking between cases.
    for (const MsiCase& c : cases) {
        SCOPED_TRACE(c.what);
        MsiProgress progress;
        progress.status = std::make_shared<ApplyStatus>();
        // The handler must answer 0 to every message in these cases, including progress that
        // arrives before any reset.
        for (const MsiStep& step : c.steps) EXPECT_EQ(on_msi_message(&progress, step.type, step.record), 0);
        ApplyStatusCopy copy = read_apply_status(*progress.status);
        EXPECT_EQ(copy.text, c.text);
        EXPECT_EQ(copy.has_percent, c.has_percent);
        if (c.has_percent) {
            EXPECT_EQ(copy.percent, c.percent);
        }
    }
}

// A release folder with "apply.exe", a signed "release.txt" and the package;
// an install folder with the old client.
class ApplyTest : public ::testing::Test {
public:
    // Builds the layout for every apply test: the release folder, a non-ASCII install folder
    // holding an executable "old client", and a settings folder for error and attempt files.
    void SetUp() override {
        release = dir.path() / "updates" / "abc";
        install = dir.path() / "Кворин";
        settings = dir.path() / "settings";
        fs::create_directories(release);
        fs::create_directories(settings);
        // The fixed "old client" content is what failure tests compare against to prove nothing
        // was installed.
        test::write_whole_file(install / "quorin", "old client");
        ::chmod((install / "quorin").c_str(), 0755);
        // The applier locates the release through this program path; the long-failure test makes
        // it fail instead.
        ports.program_path = [this]() -> Result<fs::path> { return release / "apply.exe"; };
        ports.settings_dir = settings;
        // No painted window is ever found, so with a client to wait for, only the probe ending (or
        // painted_wait running out) ends that wait.
        ports.find_painted_window = [](std::uint32_t) { return false; };
        ports.report_failure = [this](Report report) { reports.push_back(report); };
        // Short, so the test with a process that keeps running gives up quickly.
        ports.limits.client_exit_wait = std::chrono::milliseconds(300);
        // The probe ends at once; the wait only runs out if it hangs.
        ports.limits.painted_wait = std::chrono::seconds(30);
        // Polls every 10 ms, so the waits above react almost at once.
        ports.limits.poll_interval = std::chrono::milliseconds(10);
        ::unsetenv("QUORIN_PROBE_EXIT");
    }
    // Writes the package as client.msi, then a signed release.txt whose size and SHA-256 are taken
    // from those exact bytes, so any later rewrite of the package no longer matches.
    void make_release(const std::string& version, const std::vector<TarMember>& members) {
        test::write_tar_package(release / "client.msi", members);
        std::string bytes = test::read_whole_file(release / "client.msi");
        test::ManifestFields fields;
        fields.version = version;
        fields.file = "client-" + version + ".msi";
        fields.size = std::to_string(bytes.size());
        fields.sha256 = sha256_hex(bytes);
        test::write_whole_file(release / "release.txt", test::signed_manifest(fields));
    }
    // The good release holds one executable member, "quorin", with the probe's bytes; by default
    // it claims the version kNewer.
    void make_good_release(const std::string& version = kNewer) {
        make_release(version, {TarMember("quorin", test::read_whole_file(kProbe), TarMember::Kind::File, {}, 0, 0755)});
    }
    // pid 0 means there is no old client process to wait for.
    Status run_install(std::uint32_t pid = 0, bool in_tray = false) {
        return install_release(pid, (install / "quorin").string(), in_tray, status, ports);
    }

    test::TempDir dir;
    fs::path release, install, settings;
    ApplyPorts ports;
    std::shared_ptr<ApplyStatus> status = std::make_shared<ApplyStatus>();
    std::vector<Report> reports;
};

TEST_F(ApplyTest, InstallsChecksTheVersionStartsTheClientAndDeletesThePackage) {
    make_good_release();
    Status result = run_install();
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(test::read_whole_file(install / "quorin"), test::read_whole_file(kProbe));
    EXPECT_FALSE(fs::exists(release / "client.msi"));
    EXPECT_TRUE(fs::exists(release / "install.log"));
    EXPECT_TRUE(fs::exists(install / "quorin-update-base.msi"));
    ApplyStatusCopy copy = read_apply_status(*status);
    EXPECT_EQ(copy.text, "Открываем обновлённый клиент");
    EXPECT_TRUE(copy.has_percent);
    EXPECT_EQ(copy.percent, 100);
}

// The environment variable makes the started probe exit with code 1, and the install then reports
// that exit code.
TEST_F(ApplyTest, TheNewClientEndingWithAnErrorIsReported) {
    make_good_release();
    ::setenv("QUORIN_PROBE_EXIT", "1", 1);
    // The variable is cleared right after the run so later tests start a probe that exits cleanly.
    Status result = run_install();
    ::unsetenv("QUORIN_PROBE_EXIT");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "Обновление установлено. Клиент завершился при запуске (exit code: 1).");
}

// In tray mode the new client's exit code is not examined and no painted window is searched for,
// so a probe exiting with 1 still succeeds.
TEST_F(ApplyTest, InTrayDoesNotWaitForTheNewClient) {
    make_good_release();
    ::setenv("QUORIN_PROBE_EXIT", "1", 1);
    ports.find_painted_window = [](std::uint32_t) -> bool { ADD_FAILURE() << "searched in tray"; return false; };
    Status result = run_install(0, true);
    ::unsetenv("QUORIN_PROBE_EXIT");
    EXPECT_TRUE(result);
}

// Each case rebuilds the release folder and the old client, so one case's leftovers cannot decide
// the next.
TEST_F(ApplyTest, FailuresGiveTheirTextsAndInstallNothing) {
    struct Case {
        const char* what;
        std::function<void(ApplyTest&)> prepare;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"not newer", [](ApplyTest& t) { t.make_good_release(kRunning); }, "Выпуск не новее установленной версии."},
        {"another version inside", [](ApplyTest& t) { t.make_good_release(kNewerStill); },
         "В папке установки версия " + kNewer + ", ожидалась " + kNewerStill + ". Проверь журнал install.log."},
        {"package changed after signing",
         [](ApplyTest& t) {
             // Rewriting the signed package with 8 bytes breaks its recorded size, and the size
             // mismatch text is expected.
             t.make_good_release();
             test::write_whole_file(t.release / "client.msi", "tampered");
         },
         std::string(kInstallerSizeMismatchText)},
        {"manifest not signed",
         [](ApplyTest& t) {
             // A manifest without a signature gives the invalid manifest text.
             t.make_good_release();
             test::write_whole_file(t.release / "release.txt", "[Update]\nVersion=" + kNewer + "\n");
         },
         std::string(kInvalidManifestText)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(release);
        fs::create_directories(release);
        test::write_whole_file(install / "quorin", "old client");
        // For the kNewerStill case the manifest claims kNewerStill, while the installed probe
        // reports kNewer, which the expected text names.
        c.prepare(*this);
        Status result = run_install();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, c.text);
    }
    // No release.txt at all: the I/O error's text.
    fs::remove(release / "release.txt");
    // The folder still holds the last case's release; with release.txt removed, the file-not-found
    // I/O text, carrying os error 2, is passed through.
    Status result = run_install();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text.find("(os error 2)"), std::string::npos) << result.error().text;
}

TEST_F(ApplyTest, AQuoteInTheInstallFolderIsRefusedBeforeInstalling) {
    make_good_release();
    // A quote in the install path is refused before anything is touched, so client.msi is still
    // there afterwards.
    Status result = install_release(0, (dir.path() / "a\"b" / "quorin").string(), false, status, ports);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "Некорректная папка установки клиента.");
    EXPECT_TRUE(fs::exists(release / "client.msi"));
}

TEST_F(ApplyTest, AnOldClientThatDoesNotEndInTimeStopsTheUpdateAndIsReported) {
    make_good_release();
    // Not our client at all: a process that keeps running.
    auto sleeper = spawn_process("/bin/sleep", {"sleep", "30"});
    ASSERT_TRUE(sleeper);
    Report attempt;
    attempt.stage = UpdateStage::Installing;
    attempt.from = kRunning;
    attempt.to = kNewer;
    attempt.saved_name = "лиса";
    std::string json;
    // The attempt file in settings supplies the report's saved_name, and its presence is what
    // makes a failure be reported.
    serialize_report(attempt, json);
    test::write_whole_file(settings / "update-attempt.json", json);

    auto ends = open_unbounded_queue<ApplyOutcome>(false);
    // The job sends its outcome on the queue, updates status, and waits for pid *sleeper before
    // installing.
    ApplyJob job{ends.sender, (install / "quorin").string(), status, std::make_shared<WindowContextSlot>(), *sleeper,
                 false, ports};
    EXPECT_FALSE(run_apply(job));
    ::kill(static_cast<pid_t>(*sleeper), SIGKILL);
    ::waitpid(static_cast<pid_t>(*sleeper), nullptr, 0);

    const std::string text = "Клиент ещё не завершил работу. Повтори обновление.";
    // One text appears in three places: the error file, the queued outcome and the report detail,
    // while the old client stays untouched.
    EXPECT_EQ(test::read_whole_file(settings / "last-update-error.txt"), text);
    EXPECT_EQ(test::read_whole_file(install / "quorin"), "old client");
    ApplyOutcome outcome;
    ASSERT_EQ(ends.receiver.try_receive(outcome), QueueReceive::Item);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text, text);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].stage, UpdateStage::InstallFailed);
    EXPECT_EQ(reports[0].detail, text);
    EXPECT_EQ(reports[0].saved_name, "лиса");
    // After the failure the status returns to the waiting text.
    EXPECT_EQ(read_apply_status(*status).text, kApplyWaitingText);
}

TEST_F(ApplyTest, AFailedInstallationRollsBackAndLeavesTheErrorFile) {
    // The second file cannot take the place of a folder.
    test::write_whole_file(install / "data/inside.txt", "kept");
    // The install folder holds data/inside.txt, so the package's file named "data" cannot replace
    // that folder and the install fails.
    make_release(kNewer, {TarMember("quorin", test::read_whole_file(kProbe), TarMember::Kind::File, {}, 0, 0755),
                          TarMember("data", "not a folder")});
    const auto before = test::tree_snapshot(install);
    auto ends = open_unbounded_queue<ApplyOutcome>(false);
    ApplyJob job{ends.sender, (install / "quorin").string(), status, std::make_shared<WindowContextSlot>(), 0, false,
                 ports};
    EXPECT_FALSE(run_apply(job));
    // The install folder must match its snapshot exactly, meaning the first member's change is
    // rolled back too.
    EXPECT_EQ(test::tree_snapshot(install), before);
    const std::string error = test::read_whole_file(settings / "last-update-error.txt");
    // The error names the version and code 1603 and is followed by the path of the log.
    EXPECT_TRUE(error.starts_with("Windows не установила версию " + kNewer + " (код 1603). Журнал: ")) << error;
    EXPECT_TRUE(fs::exists(release / "install.log"));
    EXPECT_TRUE(fs::exists(release / "client.msi"));
    // No "update-attempt.json": nothing is reported.
    EXPECT_TRUE(reports.empty());
}

// Any attempt file, even a default Report, turns a failure into one report.
TEST_F(ApplyTest, ALongFailureIsCutTo180CharactersInTheReportOnly) {
    Report attempt;
    std::string json;
    serialize_report(attempt, json);
    test::write_whole_file(settings / "update-attempt.json", json);
    // The release folder cannot be found through a folder name of 300 "я".
    std::string long_name(300 * 2, '\0');
    long_name.clear();
    // 300 copies of "я" take 600 bytes in UTF-8.
    for (int i = 0; i < 300; ++i) long_name += "я";
    ports.program_path = [&]() -> Result<fs::path> { return Error{long_name}; };
    auto ends = open_unbounded_queue<ApplyOutcome>(false);
    ApplyJob job{ends.sender, (install / "quorin").string(), status, std::make_shared<WindowContextSlot>(), 0, false,
                 ports};
    EXPECT_FALSE(run_apply(job));
    // The error file keeps the whole text, while the report detail is cut to 360 bytes, that is
    // 180 two-byte characters.
    EXPECT_EQ(test::read_whole_file(settings / "last-update-error.txt"), long_name);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].detail.size(), 360u);
}

TEST(ApplyProcess, MalformedApplyStartsEndAtOnceWithoutAWindow) {
    // Start arguments that are broken in different ways: no pid, a non-number, no path, a negative
    // value, one too large for 32 bits, and a doubled sign.
    for (std::vector<std::string> args : {std::vector<std::string>{"--apply-update"},
                                          {"--apply-update", "garbage", "/x/quorin"},
                                          {"--apply-update", "123"},
                                          {"--apply-update", "-5", "/x/quorin"},
                                          {"--apply-update", "99999999999", "/x/quorin"},
                                          {"--apply-update", "++1", "/x/quorin"}}) {
        // argv[0] is the client itself, followed by the apply arguments.
        std::vector<std::string> argv{kClient.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // No display: a window attempt would fail with exit code 1.
        ::unsetenv("DISPLAY");
        auto pid = spawn_process(kClient, argv);
        ASSERT_TRUE(pid);
        int status = 0;
        // The child is reaped here; only a normal exit with code 0 passes.
        ASSERT_EQ(::waitpid(static_cast<pid_t>(*pid), &status, 0), static_cast<pid_t>(*pid));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[1];
    }
}

TEST(ProcessWaits, GoneAndImpossiblePidsCountAsEnded) {
    // pid 0, the all-ones value and one past 4194304 are all reported as ended at once, even with
    // a zero wait.
    EXPECT_EQ(wait_for_process_end(0, std::chrono::milliseconds(0)), ProcessWait::Ended);
    EXPECT_EQ(wait_for_process_end(0xffffffffu, std::chrono::milliseconds(0)), ProcessWait::Ended);
    EXPECT_EQ(wait_for_process_end(4194304u + 1, std::chrono::milliseconds(0)), ProcessWait::Ended);
    // A zombie counts as ended.
    auto child = spawn_process("/bin/true", {"true"});
    ASSERT_TRUE(child);
    // /bin/true ends while still unreaped; that zombie is reported as ended.
    EXPECT_EQ(wait_for_process_end(*child, std::chrono::milliseconds(5000)), ProcessWait::Ended);
    ::waitpid(static_cast<pid_t>(*child), nullptr, 0);
    // After reaping, the pid is gone and is still reported as ended.
    EXPECT_EQ(wait_for_process_end(*child, std::chrono::milliseconds(0)), ProcessWait::Ended);
}

}  // namespace
}  // namespace quorin
