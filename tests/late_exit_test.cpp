// Detached threads (the session, the report worker) may still read messages
// while the process exits. The readers must then give their usual failure
// texts: nothing they use may already be destroyed by then.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <unistd.h>

#include "quorin/json.h"
#include "quorin/protocol.h"
#include "quorin/report.h"

namespace {

std::atomic<bool> check_at_exit{false};

// Runs after the library's own objects with static lifetime are gone:
// registered before they were made, so it comes after their destructors.
void read_after_exit() {
    if (!check_at_exit) return;
    bool same = quorin::parse_event("x").error().text == "Неизвестный ответ сервера." &&
                quorin::parse_report("x").error().text ==
                    "Не удалось прочитать отчёт об обновлении." &&
                quorin::parse_json("x").error().text == "Некорректный JSON.";
    _exit(same ? 0 : 3);
}

const bool registered = (std::atexit(read_after_exit), true);

TEST(LateExit, ReadersKeepTheirTextsWhileTheProcessEnds) {
    ASSERT_TRUE(registered);
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            check_at_exit = true;
            std::exit(1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
