// What a start that cannot go on tells the user: the small window's content
// in the headless harness, and the line on standard error when the window
// library cannot reach a display.
#include "platform/single_instance.h"
#include "ui/start_notice.h"
#include "update/apply.h"
#include "update/installer.h"

#include "gui_harness.h"
#include "tar_package.h"
#include "temp_dir.h"
#include "xvfb_display.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>

namespace quorin {
namespace {

using namespace std::chrono_literals;
using test::GuiHarness;

// The text whole (a long one scrolls) with "Закрыть" under it, inside the
// window; only a click on "Закрыть" closes it.
TEST(StartNotice, ShowsTheTextAndOnlyCloseEndsIt) {
    const std::string refusal = held_in_other_session_text("/home/user/.config/quorin");
    std::string long_text;
    for (int i = 0; i < 20; ++i) long_text += refusal + " ";
    const ImVec2 size(start_notice_options().inner_size.width, start_notice_options().inner_size.height);
    for (const std::string& text : {refusal, long_text}) {
        SCOPED_TRACE(text.size());
        GuiHarness gui(size);
        auto draw = [&] { return draw_start_notice(text); };
        EXPECT_FALSE(gui.frame(draw));
        EXPECT_FALSE(gui.frame(draw));
        if (text == refusal) {
            EXPECT_TRUE(gui.drew_text(refusal)) << gui.text();
        }
        const ImGuiID close = GuiHarness::id({"##start-notice", kStartNoticeClose});
        const test::LaidOutItem* button = gui.item(close);
        ASSERT_TRUE(button);
        EXPECT_TRUE(button->visible);
        EXPECT_GE(button->rect.top, 0.0f);
        EXPECT_LE(button->rect.bottom, size.y);
        EXPECT_LE(button->rect.right, size.x);
        EXPECT_TRUE(gui.click(close, draw));
    }
}

// An installation in the program's folder that cannot be undone refuses the
// start, every time, with a text that says why, names the record that holds
// it back and what to do; the folder is left as it was, record included.
TEST(StartFailure, AnInstallationThatCannotBeUndoneRefusesTheStartAndSaysWhatToDo) {
    struct Case {
        const char* label;
        std::string record;
        bool program_is_a_folder;
        std::string reason;  // after the folder's path
    };
    const std::string swap = "QUORIN-SWAP-1\nstage .quorin-stage-a\nbackup .quorin-backup-a\nfile quorin\nend\n";
    const std::vector<Case> cases = {
        {"a damaged record", "QUORIN-SWAP-1\nstage /tmp\nbackup .quorin-backup-a\nfile quorin\nend\n", false,
         "Запись прерванной установки повреждена: {folder}/.quorin-swap"},
        {"old files that cannot be put back", swap, true,
         "Не удалось вернуть прежние файлы клиента после прерванной установки; они сохранены в "
         "{folder}/.quorin-backup-a."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir dir;
        const std::filesystem::path folder = dir.path() / "Кворин";
        std::filesystem::create_directories(folder / ".quorin-stage-a");
        test::write_whole_file(folder / ".quorin-backup-a" / "quorin", "old program");
        if (c.program_is_a_folder) std::filesystem::create_directories(folder / "quorin" / "inside");
        test::write_whole_file(folder / kSwapRecordName, c.record);
        const auto before = test::tree_snapshot(folder);
        std::string reason = c.reason;
        reason.replace(reason.find("{folder}"), 8, folder.string());
        const std::string record = (folder / kSwapRecordName).string();
        for (int start = 0; start < 2; ++start) {
            Status started = recover_install_for(folder / "quorin", {(folder / "quorin").string()});
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().text, std::string(kInstallNotUndoneText) + "\n" + reason +
                                                "\nУстанови клиент заново, затем удали файл " + record + ".");
            EXPECT_EQ(test::tree_snapshot(folder), before);
        }
    }
}

// The window library's own reason follows the user's text on standard error
// when it cannot open the display: here the display it was pointed at.
TEST(StartFailure, NoDisplayLogsTheWindowLibrarysReason) {
    int number = 59999;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number))) --number;
    const std::string display = ":" + std::to_string(number);
    test::TempDir folder;
    const std::filesystem::path run = folder.path() / "run";
    std::filesystem::create_directories(run);
    ::chmod(run.c_str(), 0700);
    const std::string log = (folder.path() / "stderr.txt").string();
    const pid_t pid = test::spawn_logged({std::string(QUORIN_BINARY_DIR) + "/client/quorin"}, log,
                                         {"DISPLAY=" + display, "WAYLAND_DISPLAY",
                                          "QUORIN_CONFIG_DIR=" + (folder.path() / "config").string(),
                                          "XDG_RUNTIME_DIR=" + run.string(), "QUORIN_FEED=http://127.0.0.1:9/"});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(test::wait_exit(pid, 120s), 1);
    std::ostringstream written;
    written << std::ifstream(log).rdbuf();
    const std::string line = written.str();
    const std::string user_text = "quorin: Не удалось открыть окно: нет доступа к дисплею.";
    ASSERT_TRUE(line.starts_with(user_text)) << line;
    const std::string reason = line.substr(user_text.size());
    EXPECT_NE(reason.find("GLFW"), std::string::npos) << line;
    EXPECT_NE(reason.find(display), std::string::npos) << line;
}

}  // namespace
}  // namespace quorin
