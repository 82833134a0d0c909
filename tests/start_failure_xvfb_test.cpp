// A start refused because a client of another login session holds the
// settings folder, as a user started from a desktop menu meets it: the real
// program under Xvfb and openbox. The screen is saved under <build>/screens.
#include "platform/single_instance.h"
#include "platform/window.h"
#include "ui/start_notice.h"
#include "update/apply.h"
#include "update/installer.h"

#include "tar_package.h"
#include "temp_dir.h"
#include "x11_window.h"
#include "xvfb_display.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>

namespace quorin {
namespace {

using namespace std::chrono_literals;


std::filesystem::path private_folder(const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), 0700);
    return path;
}

std::string read_all(const std::filesystem::path& file) {
    std::ostringstream text;
    text << std::ifstream(file).rdbuf();
    return text.str();
}

// The top-level window of process `pid`, past the window manager's frame.
unsigned long window_of(pid_t pid) {
    for (const FoundWindow& found : find_windows_with_property("_NET_WM_PID"))
        if (static_cast<pid_t>(found.pid) == pid) return found.window;
    return 0;
}

class StartFailureScreen : public test::DisplaySuite {
protected:
    void TearDown() override {
        test::stop_process(first_);
        test::stop_process(second_);
    }

    // The notice of `pid`: the theme's close button at the bottom right and
    // the text above it, saved as `screen`; "Закрыть" ends the start with 1.
    void close_notice(unsigned long window, const std::string& screen, pid_t& pid) {
        const test::WindowGeometry size = test::window_geometry(window);
        EXPECT_EQ(size.width, static_cast<int>(start_notice_options().inner_size.width));
        const ImVec2 close(static_cast<float>(size.width) - 30, static_cast<float>(size.height) - 20 - 35.0f / 2);
        ASSERT_TRUE(test::eventually([&] {
            return test::pixel_at(window, static_cast<int>(close.x), static_cast<int>(close.y)) == 0xbaa8ff;
        })) << std::hex << test::pixel_at(window, static_cast<int>(close.x), static_cast<int>(close.y));
        const auto text_rows = test::window_pixels(window, 20, 20, size.width - 40, 40);
        // Light glyph cores on the dark fill (thin strokes never reach the full colour).
        const auto light = std::count_if(text_rows.begin(), text_rows.end(), [](unsigned long p) {
            return (p >> 16 & 0xff) >= 0xb0 && (p >> 8 & 0xff) >= 0xb0 && (p & 0xff) >= 0xb0;
        });
        EXPECT_GT(light, 100) << "no text above the button";
        EXPECT_TRUE(test::save_screen_of(window, screen));

        test::point_at(window, close);
        test::xdotool("click 1");
        EXPECT_EQ(test::wait_exit(pid, test::kProgramStart), 1);
        pid = -1;
    }

    test::TempDir folder_;
    pid_t first_ = -1, second_ = -1;
};

// The second start (another runtime folder: another login session) writes
// the refusal on standard error at once and shows it in a window of its
// own, which "Закрыть" closes; the first client runs on.
TEST_F(StartFailureScreen, AnotherSessionsStartShowsWhyUntilClosed) {
    const std::filesystem::path config = folder_.path() / "config";
    const std::vector<std::string> common = {"QUORIN_CONFIG_DIR=" + config.string(),
                                             "QUORIN_FEED=http://127.0.0.1:9/"};
    auto session = [&](const char* name) {
        std::vector<std::string> env = common;
        env.push_back("XDG_RUNTIME_DIR=" + private_folder(folder_.path() / name).string());
        return env;
    };
    first_ = test::spawn_logged({test::kClientProgram}, (folder_.path() / "first.txt").string(), session("run-a"));
    ASSERT_TRUE(test::wait_for_window("Quorin.Painted", first_, test::kProgramStart, 20ms)) << "the first client never painted";

    const std::filesystem::path log = folder_.path() / "second.txt";
    second_ = test::spawn_logged({test::kClientProgram}, log.string(), session("run-b"));
    unsigned long window = 0;
    const bool shown = test::eventually([&] {
        window = window_of(second_);
        return window && test::window_geometry(window).viewable;
    }, test::kProgramStart);
    test::save_screen("start_failure-other-session");
    ASSERT_TRUE(shown) << "no window of the second start; it wrote: " << read_all(log);
    EXPECT_EQ(read_all(log), "quorin: " + held_in_other_session_text(config) + "\n");

    close_notice(window, "start_failure-other-session", second_);
    EXPECT_FALSE(test::wait_exit(first_, 0ms)) << "the first client ended";
}

// A start refused because the program's folder holds an installation that
// cannot be undone, as a user started from a desktop menu meets it: at
// every start the reason is shown in the program's own window, with the
// record to remove and what to do first, until "Закрыть"; the folder stays
// as it was, so no mixture of two releases ever starts.
TEST_F(StartFailureScreen, AnInstallationThatCannotBeUndoneIsShownAtEveryStart) {
    const std::filesystem::path folder = folder_.path() / "Кворин";
    std::filesystem::create_directories(folder);
    std::error_code ec;
    std::filesystem::create_hard_link(test::kClientProgram, folder / "quorin", ec);
    if (ec) std::filesystem::copy_file(test::kClientProgram, folder / "quorin");
    const std::filesystem::path record = folder / kSwapRecordName;
    test::write_whole_file(record, "QUORIN-SWAP-1\nstage /tmp\nbackup .quorin-backup-a\nfile quorin\nend\n");
    const auto before = test::tree_snapshot(folder);
    const std::string text = std::string(kInstallNotUndoneText) + "\nЗапись прерванной установки повреждена: " +
                             record.string() + "\nУстанови клиент заново, затем удали файл " + record.string() + ".";
    std::string line = text;
    std::replace(line.begin(), line.end(), '\n', ' ');
    const std::vector<std::string> env = {"QUORIN_CONFIG_DIR=" + (folder_.path() / "config").string(),
                                          "QUORIN_FEED=http://127.0.0.1:9/",
                                          "XDG_RUNTIME_DIR=" + private_folder(folder_.path() / "run").string()};
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        const std::filesystem::path log = folder_.path() / ("start-" + std::to_string(start) + ".txt");
        // Off the place where the last window's button was, so this one opens unhovered.
        test::xdotool("mousemove 0 0");
        second_ = test::spawn_logged({(folder / "quorin").string()}, log.string(), env);
        unsigned long window = 0;
        const bool shown = test::eventually([&] {
            window = window_of(second_);
            return window && test::window_geometry(window).viewable;
        }, test::kProgramStart);
        ASSERT_TRUE(shown) << "no window; the start wrote: " << read_all(log);
        EXPECT_EQ(read_all(log), "quorin: " + line + "\n");
        close_notice(window, "start_failure-install-not-undone", second_);
        EXPECT_EQ(test::tree_snapshot(folder), before);
    }
}

}  // namespace
}  // namespace quorin
