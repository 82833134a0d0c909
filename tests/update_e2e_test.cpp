// The whole update road as a user meets it: the real program, idle and
// signed out in an install folder of its own under Xvfb, finds a newer
// release on a feed served by nginx, downloads and verifies it, hands over
// to the applier, which installs it and starts the new program from the same
// folder. The "new" program is the same build with its version section
// raised; the packages are made with the packing tool's code and signed
// with the test keys the program is built with.
#include "ui/caption.h"
#include "update/installer.h"

#include "nginx_fixture.h"
#include "release_fixture.h"
#include "release_pack.h"
#include "sanitizer.h"
#include "tar_package.h"
#include "temp_dir.h"
#include "versions.h"
#include "x11_window.h"
#include "xvfb_display.h"

#include <gtest/gtest.h>

#include <quorin/manifest.h>
#include <quorin/version.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <thread>

namespace quorin {
namespace {

// The running version: the build's, whatever it is raised to.
using test::kRunning;
// The release the feed offers: the one after it.
using test::kNewer;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kKeysProgram = fs::path(QUORIN_BINARY_DIR) / "tests" / "quorin_test_keys";
const fs::path kScreens = fs::path(QUORIN_BINARY_DIR) / "screens";
// The road (two program starts, a download, an installation) takes 10-20 s
// on an idle machine, about 40 s on a heavily loaded one, and about 15 s
// sanitized on a quiet one; the wait ends as soon as it is done, and stays
// well inside the test's own time limit.
constexpr std::chrono::seconds kRoadLimit{180};
// The most a release manifest may name.
constexpr std::uint64_t kLargestRelease = 128u << 20;

bool run_quiet(const std::vector<std::string>& args) {
    pid_t pid = test::spawn_quiet(args);
    if (pid <= 0) return false;
    auto code = test::wait_exit(pid, 60s);
    if (!code) test::stop_process(pid);
    return code == 0;
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
}

// The program as a release would ship it: stripped (the sanitized program
// with its symbols would not fit in a release), with `version` in its
// version section. Empty when made, else why not.
std::string make_program(const fs::path& to, const std::string& version) {
    fs::create_directories(to.parent_path());
    const fs::path section = to.parent_path() / ".version-section";
    std::string bytes(64, '\0');
    bytes.replace(0, version.size(), version);
    test::write_whole_file(section, bytes);
    const bool made = run_quiet({"objcopy", "--strip-all", "--update-section", ".quorin_version=" + section.string(),
                                 kKeysProgram.string(), to.string()});
    fs::remove(section);
    if (made && ::chmod(to.c_str(), 0755) == 0) return {};
    // objcopy says nothing here; a full disk is the usual cause.
    std::error_code ec;
    const auto space = fs::space(to.parent_path(), ec);
    return "objcopy could not make " + to.string() + " (" +
           (ec ? ec.message() : std::to_string(space.available >> 20) + " MiB free") + ")";
}

std::string installed_version(const fs::path& program) {
    char buffer[64] = {};
    std::uint32_t size = sizeof buffer;
    if (get_file_version(program, buffer, &size) != 0) return "(unreadable)";
    return buffer;
}

// Processes whose program file is `exe`, found through /proc.
std::set<pid_t> processes_of(const fs::path& exe) {
    std::set<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_error;
        fs::path target = fs::read_symlink(entry.path() / "exe", link_error);
        if (!link_error && target == exe) found.insert(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// Running and not a zombie.
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::vector<std::string> arguments_of(pid_t pid) {
    std::string all = test::read_whole_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] == '\0') {
            args.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    return args;
}

bool painted(pid_t pid) {
    for (const auto& w : find_windows_with_property("Quorin.Painted"))
        if (static_cast<pid_t>(w.pid) == pid) return true;
    return false;
}

// Ends a process the road started (not a child of the test), then waits
// until it is gone.
void end_process(pid_t pid) {
    if (pid <= 0 || !alive(pid)) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 300 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
    if (alive(pid)) ::kill(pid, SIGKILL);
    for (int i = 0; i < 300 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
}

// A home of its own, an install folder holding the old program, and a feed
// on nginx with a newer release in it.
class UpdateRoad : public ::testing::Test {
public:
    // One display for the suite: a second Xvfb started in the same process
    // right after the first has been seen to hang at its start.
    static void SetUpTestSuite() { display = new test::XvfbDisplay; }
    static void TearDownTestSuite() {
        delete display;
        display = nullptr;
    }
    static test::XvfbDisplay* display;

    void SetUp() override {
        ASSERT_TRUE(display && display->ok());
        home_ = dir_.path() / "home";
        config_ = home_ / ".config";
        settings_ = config_ / "quorin";
        install_ = dir_.path() / "Программы" / "Кворин";
        feed_ = dir_.path() / "feed";
        const fs::path runtime = dir_.path() / "run";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(feed_);
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home_ / ".local" / "share").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home_ / ".cache").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::unsetenv("QUORIN_CONFIG_DIR");
        ::unsetenv("LOCALAPPDATA");
        ::unsetenv("QUORIN_SERVER_PIN");
        // Nobody serves the chat: the attempt reports go nowhere but here.
        server_ = "ws://127.0.0.1:" + std::to_string(test::pick_free_port()) + "/ws";
        ::setenv("QUORIN_SERVER", server_.c_str(), 1);
        ASSERT_EQ(make_program(install_ / "quorin", kRunning), "");
        ASSERT_EQ(installed_version(install_ / "quorin"), kRunning);
        // The manifest trickles in and the package comes at a modest rate,
        // so that the checking and downloading screens last long enough to
        // be seen: 1 MiB a second, or a sixth of the program a second where
        // that is more (the sanitized program's package took a minute and a
        // half at 1 MiB a second).
        const std::uintmax_t package_rate = std::max<std::uintmax_t>(1, fs::file_size(install_ / "quorin") / (6 << 20));
        nginx_ = std::make_unique<test::NginxFixture>(
            feed_, "location = /version.txt { limit_rate 600; }\n"
                   "    location ~ \\.msi$ { limit_rate " + std::to_string(package_rate) + "m; }");
        ASSERT_TRUE(nginx_->ok());
        ::setenv("QUORIN_FEED", nginx_->url().c_str(), 1);
        fs::create_directories(kScreens);
        for (const auto& entry : fs::directory_iterator(kScreens))
            if (entry.path().filename().string().starts_with("update_e2e-" + std::string(shot_prefix()) + "-"))
                fs::remove(entry.path());
    }
    void TearDown() override {
        for (pid_t pid : processes_of(install_ / "quorin")) end_process(pid);
        if (!release_.empty())
            for (pid_t pid : processes_of(release_ / "apply.exe")) end_process(pid);
        test::stop_process(old_);
    }

    // Publishes the files of `from` as the next release.
    void publish(const fs::path& from) {
        std::string error;
        auto files = pack::collect_folder(from, error);
        ASSERT_TRUE(files) << error;
        pack::ReleaseInfo info{kNewer, "client-" + kNewer + ".msi", server_, ""};
        auto published = pack::publish_package(pack::tar_package(*files), info, test::test_keys().release1);
        ASSERT_TRUE(published);
        // A release the program would refuse (one too large, say) ends the
        // road at its first step without a word: said here instead.
        auto accepted = parse_release(published->manifest, built_in_release_keys().release_keys);
        // The sanitized program with the fuzzers' coverage is larger than
        // any release may be; without that coverage it fits and the road runs.
        if (!accepted && QUORIN_UNDER_ASAN && published->package.size() > kLargestRelease)
            GTEST_SKIP() << "this sanitized program makes a package of " << published->package.size()
                         << " bytes, more than a release may hold";
        ASSERT_TRUE(accepted) << accepted.error().text << " (package of " << published->package.size() << " bytes)";
        ASSERT_TRUE(pack::write_feed(feed_, info, *published, error)) << error;
        release_ = settings_ / "updates" / published->sha256;
    }

    std::string_view shot_prefix() const {
        return ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void shoot(const std::string& step) {
        const fs::path file = kScreens / ("update_e2e-" + std::string(shot_prefix()) + "-" +
                                          std::to_string(++shots_) + "-" + step + ".png");
        run_quiet({"import", "-display", display->name(), "-window", "root", file.string()});
    }

    // Starts the old program as a user would and follows the road, taking a
    // picture at each new step, until `done` holds or `limit` passes.
    bool follow(const std::function<bool()>& done, std::chrono::seconds limit) {
        old_ = test::spawn_quiet({(install_ / "quorin").string()});
        if (old_ <= 0) return false;
        std::string last;
        int same = 0;
        auto shot_at = std::chrono::steady_clock::now();
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::string step;
            std::set<pid_t> appliers = processes_of(release_ / "apply.exe");
            bool applier_painted = false;
            for (pid_t pid : appliers) applier_painted = applier_painted || painted(pid);
            if (applier_painted)
                step = "applying";
            else if (fs::exists(release_ / "apply.exe"))
                step = "handing-over";
            else if (fs::exists(release_))
                step = "downloading";
            else if (painted(old_))
                step = "checking";
            if (fs::exists(release_ / "apply.exe") && fs::exists(feed_ / "version.txt")) {
                // The raised program still calls itself by the running version inside: without
                // this it would fetch the same release again once started.
                fs::remove(feed_ / "version.txt");
            }
            // A new step gets a picture; a download a few more as it goes.
            const auto now = std::chrono::steady_clock::now();
            if (!step.empty() && (step != last || (step == "downloading" && same < 3 && now - shot_at > 500ms))) {
                same = step == last ? same + 1 : 0;
                shoot(step);
                last = step;
                shot_at = now;
            }
            std::this_thread::sleep_for(30ms);
        }
        return false;
    }

    test::TempDir dir_;
    fs::path home_, config_, settings_, install_, feed_, release_;
    std::string server_;
    std::unique_ptr<test::NginxFixture> nginx_;
    pid_t old_ = -1;
    int shots_ = 0;
};

test::XvfbDisplay* UpdateRoad::display = nullptr;

TEST_F(UpdateRoad, AnIdleClientUpdatesItselfAndTheNewOneStartsFromTheInstallFolder) {
    const fs::path staged = dir_.path() / "staged";
    ASSERT_EQ(make_program(staged / "quorin", kNewer), "");
    // Blocks of the old program are reused; this file must come over the wire.
    const std::string notes = random_bytes(3 << 20, 7);
    test::write_whole_file(staged / "data" / "notes.bin", notes);
    publish(staged);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string new_program = test::read_whole_file(staged / "quorin");

    pid_t fresh = -1;
    const bool arrived = follow(
        [&] {
            for (pid_t pid : processes_of(install_ / "quorin"))
                if (pid != old_ && painted(pid)) {
                    fresh = pid;
                    return true;
                }
            return false;
        },
        kRoadLimit);
    ASSERT_TRUE(arrived) << "no new program painted its window; nginx: " << nginx_->error_log()
                         << "\nlast error: "
                         << (fs::exists(settings_ / "last-update-error.txt")
                                 ? test::read_whole_file(settings_ / "last-update-error.txt")
                                 : "none");
    shoot("new-client");

    // The old program has ended by itself, successfully.
    EXPECT_EQ(test::wait_exit(old_, 5000ms), 0);
    old_ = -1;
    EXPECT_EQ(arguments_of(fresh),
              (std::vector<std::string>{(install_ / "quorin").string(), "--skip-update-once", "--updated-client"}));
    // The applier closes its window and ends once the new window is painted.
    for (int i = 0; i < 3000 && !processes_of(release_ / "apply.exe").empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(processes_of(release_ / "apply.exe").empty());

    EXPECT_EQ(installed_version(install_ / "quorin"), kNewer);
    EXPECT_EQ(test::read_whole_file(install_ / "quorin"), new_program);
    EXPECT_EQ(test::read_whole_file(install_ / "data" / "notes.bin"), notes);
    // The package stays beside the program for the next delta download.
    EXPECT_EQ(test::read_whole_file(install_ / "quorin-update-base.msi"),
              test::read_whole_file(feed_ / ("client-" + kNewer + ".msi")));
    EXPECT_FALSE(test::read_whole_file(release_ / "install.log").empty());
    EXPECT_FALSE(fs::exists(release_ / "client.msi"));
    EXPECT_FALSE(fs::exists(settings_ / "last-update-error.txt"));
    const std::string attempt = test::read_whole_file(settings_ / "update-attempt.json");
    EXPECT_NE(attempt.find("\"to\":\"" + kNewer + "\""), std::string::npos) << attempt;
}

TEST_F(UpdateRoad, AFailedInstallationRollsTheFolderBackAndTheApplierShowsWhy) {
    // A file of the package cannot take the place of a folder of the install.
    test::write_whole_file(install_ / "data" / "inside.txt", "kept");
    const fs::path staged = dir_.path() / "staged";
    ASSERT_EQ(make_program(staged / "quorin", kNewer), "");
    test::write_whole_file(staged / "data", random_bytes(1 << 20, 3));
    publish(staged);
    if (IsSkipped() || HasFatalFailure()) return;
    const auto before = test::tree_snapshot(install_);

    const bool failed = follow([&] { return fs::exists(settings_ / "last-update-error.txt"); }, kRoadLimit);
    ASSERT_TRUE(failed) << "the installation never failed; nginx: " << nginx_->error_log();
    EXPECT_EQ(test::wait_exit(old_, 5000ms), 0);
    old_ = -1;
    const std::string error = test::read_whole_file(settings_ / "last-update-error.txt");
    EXPECT_TRUE(error.starts_with("Windows не установила версию " + kNewer + " (код 1603). Журнал: ")) << error;
    EXPECT_EQ(test::tree_snapshot(install_), before);
    EXPECT_TRUE(fs::exists(release_ / "client.msi"));
    // No new program; the applier stays with its failure on screen.
    std::set<pid_t> appliers = processes_of(release_ / "apply.exe");
    ASSERT_EQ(appliers.size(), 1u);
    EXPECT_TRUE(processes_of(install_ / "quorin").empty());
    // The failure is drawn with the caption's close button, which the
    // install screen has not.
    const auto applier = test::wait_for_window("Quorin.Painted", *appliers.begin(), 60000ms, 20ms);
    ASSERT_TRUE(applier) << "the applier's window is gone";
    const int width = test::window_geometry(applier->window).width;
    const int close_x = static_cast<int>(static_cast<float>(width) - kCaptionButtonWidth / 2);
    const int close_y = static_cast<int>(kCaptionHeight / 2);
    EXPECT_TRUE(test::eventually([&] {
        // 0 is a window that cannot be read.
        const unsigned long pixel = test::pixel_at(applier->window, close_x, close_y);
        return pixel != 0 && pixel != 0x3b3247u;
    }))
        << "the applier never drew its failure";
    shoot("failed");
    EXPECT_TRUE(alive(*appliers.begin()));
}

}  // namespace
}  // namespace quorin
