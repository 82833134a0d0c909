// What the update screens say and show, per phase and per number.
#include "update/update_texts.h"

#include "versions.h"

#include <gtest/gtest.h>

#include <quorin/version.h>

#include <cmath>

namespace quorin {
namespace {

// The running version: the build's, whatever it is raised to.
using test::kRunning;
// Releases beside it: a raised version keeps them newer and older.
using test::kNewer;

using namespace std::chrono_literals;

// Each row sets one phase plus the screen fields that pick among its texts: Installing turns to
// its finished heading only when its flag is true and its percent is 100, and Downloading picks
// its heading from total, retry_at and the target version.
TEST(UpdateTexts, HeadingAndDetailPerPhase) {
    // A fixed instant keeps retry times exact: retry_at of now + 2500 ms is 2.5 s away and is
    // shown as 3 s, so the countdown rounds up.
    const UpdateInstant now{100s};
    struct Case {
        UpdatePhase phase;
        std::uint64_t total;
        std::optional<UpdateInstant> retry_at;
        std::optional<std::string> version;
        std::string heading, detail;
    };
    const std::vector<Case> cases = {
        {update_phase::Checking{}, 0, {}, {}, "Ищем обновления", "Установлена версия " + kRunning},
        {update_phase::UpToDate{}, 0, {}, {}, "Установлена последняя версия", "Кворин " + kRunning},
        {update_phase::Updated{now, true}, 0, {}, {}, "Клиент обновлён", "Версия " + kRunning},
        {update_phase::Updated{now, false}, 0, {}, {}, "Запускаем Кворин", "Версия " + kRunning},
        {update_phase::Installing{"Записываем файлы клиента", true, 99}, 0, {}, {}, "Устанавливаем обновление",
         "Записываем файлы клиента"},
        {update_phase::Installing{"Открываем обновлённый клиент", true, 100}, 0, {}, {}, "Обновление установлено",
         "Открываем обновлённый клиент"},
        {update_phase::Installing{"x", false, 100}, 0, {}, {}, "Устанавливаем обновление", "x"},
        {update_phase::InstallFailed{"boom"}, 0, {}, {}, "Установка прервана", ""},
        {update_phase::Downloading{}, 0, {}, kNewer, "Проверяем файлы", "С версии " + kRunning + " до " + kNewer},
        {update_phase::Downloading{}, 10, {}, {}, "Загружаем обновление", "С версии " + kRunning + " до …"},
        {update_phase::Downloading{}, 10, now + 2500ms, {}, "Возобновляем загрузку", "Повторная попытка 3 через 3 с"},
        {update_phase::Downloading{}, 10, now - 1s, {}, "Возобновляем загрузку", "Подключаемся повторно · попытка 3"},
        {update_phase::Verifying{}, 0, {}, {}, "Проверяем обновление", "Подпись выпуска и SHA-256 установщика"},
        {update_phase::ReadyToInstall{}, 0, {}, {}, "Подготавливаем установку", "Кворин откроется после установки."},
        {update_phase::HandingOver{}, 0, {}, {}, "Подготавливаем установку", "Кворин откроется после установки."},
        {update_phase::Failed{"x"}, 0, {}, kNewer, "Обновление прервано", "С версии " + kRunning + " до " + kNewer},
    };
    // A fresh screen per row keeps fields from one case out of the next.
    for (const Case& c : cases) {
        UpdateScreen screen;
        screen.phase = c.phase;
        screen.total = c.total;
        screen.retry_at = c.retry_at;
        // The attempt number only appears in the two Downloading rows that have a retry_at,
        // whether that time is ahead of now or already past.
        screen.retry_attempt = 3;
        // c.version is the release being moved to; when it is empty the Downloading detail ends in
        // "…" in its place.
        UpdateTexts texts = update_texts(screen, c.version, now);
        // The detail is streamed with the heading check so a failure shows which row it came from.
        EXPECT_EQ(texts.heading, c.heading) << c.detail;
        EXPECT_EQ(texts.detail, c.detail);
    }
}

// Sizes under 1024 print as whole bytes; from 1024 on they use binary units with one decimal and a
// comma, e.g. 1536 / 1024 = 1,5 КиБ and 5 << 30 gives 5,0 ГиБ.
TEST(UpdateTexts, NumbersOfTheDownloadScreen) {
    EXPECT_EQ(format_byte_size(1023), "1023 Б");
    EXPECT_EQ(format_byte_size(1024), "1,0 КиБ");
    EXPECT_EQ(format_byte_size(1536), "1,5 КиБ");
    EXPECT_EQ(format_byte_size(1048576), "1,0 МиБ");
    EXPECT_EQ(format_byte_size(5ull << 30), "5,0 ГиБ");
    EXPECT_EQ(format_time_left(59), "59 с");
    // Zero seconds still reads as one second, and past an hour the seconds are dropped: 3725 s is
    // 1 h 2 min 5 s, shown as "1 ч 2 мин".
    EXPECT_EQ(format_time_left(0), "1 с");
    EXPECT_EQ(format_time_left(62), "1 мин 2 с");
    EXPECT_EQ(format_time_left(3725), "1 ч 2 мин");
    // No estimate for a zero total, a zero or NaN rate, or a time too large to hold (UINT64_MAX at
    // 1e-10 per second); 2.5 s is (10 − 0) / 4, and a first argument past the second gives 0, not
    // a negative time.
    EXPECT_FALSE(remaining_time(0, 0, 10));
    EXPECT_FALSE(remaining_time(0, 10, 0));
    EXPECT_FALSE(remaining_time(0, 10, std::nan("")));
    EXPECT_FALSE(remaining_time(0, UINT64_MAX, 1e-10));
    EXPECT_DOUBLE_EQ(remaining_time(20, 10, 5)->count(), 0);
    EXPECT_DOUBLE_EQ(remaining_time(0, 10, 4)->count(), 2.5);
    // Bytes per second times 8 in decimal megabits: 1543210 × 8 = 12345680 bit/s, shown as 12,35.
    EXPECT_EQ(speed_tooltip(1543210), "12,35 Мбит/с");
    // The percent is truncated, so 0.999 shows 99 and 100 only appears at exactly 1.
    EXPECT_EQ(ring_percent(1.0f), 100);
    EXPECT_EQ(ring_percent(0.999f), 99);
    EXPECT_EQ(ring_percent(0.0f), 0);
    // Twenty segments give 21 points because both ends of the arc are included.
    EXPECT_EQ(arc_points({0, 0}, 1, 0, 1, 20).size(), 21u);
}

// Covers how the indicator mode follows phase and a known total, and how the age of the last
// progress sample decides whether a speed is shown.
TEST(UpdateTexts, IndicatorFlowAndSpeed) {
    const UpdateInstant now{100s};
    UpdateScreen screen;
    screen.phase = update_phase::Downloading{};
    // With no total yet the download can only spin.
    EXPECT_EQ(indicator_for(screen, 0).mode, IndicatorMode::Spinning);
    screen.total = 100;
    screen.done = 50;
    screen.bytes_per_second = 1536;
    screen.progress_at = now - 500ms;
    EXPECT_FLOAT_EQ(progress_fraction(screen), 0.5f);
    EXPECT_EQ(indicator_for(screen, 0.5f).mode, IndicatorMode::Progress);
    // Progress counts as recent at 500 ms old but not at 600 ms, and stays fresh for speed text
    // somewhere below 2 s.
    EXPECT_TRUE(recent_progress(screen, now));
    // The speed reuses the byte-size format with a per-second suffix: 1536 B/s is 1,5 КиБ/с.
    EXPECT_EQ(speed_text(screen, fresh_progress(screen, now)), "1,5 КиБ/с");
    screen.progress_at = now - 600ms;
    EXPECT_FALSE(recent_progress(screen, now));
    screen.progress_at = now - 2s;
    EXPECT_FALSE(fresh_progress(screen, now));
    // A stale sample shows a dash instead of a speed that may no longer hold.
    EXPECT_EQ(speed_text(screen, false), "—");
    screen.done = 500;
    // done beyond total is clamped: 500 of 100 gives 1, not 5.
    EXPECT_FLOAT_EQ(progress_fraction(screen), 1.0f);
    screen.phase = update_phase::Failed{"x"};
    screen.total = 0;
    EXPECT_EQ(indicator_for(screen, 0).mode, IndicatorMode::Still);
    screen.phase = update_phase::UpToDate{};
    EXPECT_EQ(indicator_for(screen, 0).mode, IndicatorMode::Finished);
    screen.phase = update_phase::Installing{"x", true, 40};
    // An Installing percent of 40 becomes a fraction of 0.4.
    EXPECT_FLOAT_EQ(indicator_for(screen, 0).fraction, 0.4f);
    UpdateScreen bar;
    EXPECT_EQ(update_bar_texts(bar).title, "Готово обновление");
    // A set bar_error changes the bar's title and is shown as its tooltip.
    bar.bar_error = "Сбой";
    EXPECT_EQ(update_bar_texts(bar).title, "Повторить обновление");
    EXPECT_EQ(update_bar_texts(bar).tooltip, "Сбой");
}

}  // namespace
}  // namespace quorin
