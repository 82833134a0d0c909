/*
 * Turns an UpdateScreen into what the update screens display. update_texts picks a heading and a
 * detail line by visiting the phase variant. progress_fraction feeds indicator_for and
 * ring_percent. The size, speed and time helpers write comma decimals and Russian units.
 * recent_progress and fresh_progress judge the age of progress_at, and a pending retry_at makes
 * both false.
 */
#include "update/update_texts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <quorin/protocol.h>

namespace quorin {

namespace {

std::string version_or_ellipsis(const std::optional<std::string>& version) { return version.value_or("…"); }

// Rounds up to whole seconds, so the countdown never shows 0 while time remains: 1.2 s left gives
// (1.2e9 + 999999999) / 1e9 = 2.
std::uint64_t seconds_left(UpdateInstant at, UpdateInstant now) {
    if (at <= now) return 0;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at - now).count();
    return static_cast<std::uint64_t>((ns + 999'999'999) / 1'000'000'000);
}

}  // namespace

UpdateTexts update_texts(const UpdateScreen& screen, const std::optional<std::string>& version, UpdateInstant now) {
    using namespace update_phase;
    const std::string running(kClientVersion);
    // Built up front because both the Downloading branch and the fallback branch use it.
    const std::string from_to = "С версии " + running + " до " + version_or_ellipsis(version);
    return std::visit(
        [&](const auto& phase) -> UpdateTexts {
            using P = std::decay_t<decltype(phase)>;
            // Idle shows an empty heading and detail.
            if constexpr (std::is_same_v<P, Idle>) return {};
            else if constexpr (std::is_same_v<P, Checking>)
                return {"Ищем обновления", "Установлена версия " + running};
            else if constexpr (std::is_same_v<P, UpToDate>)
                return {"Установлена последняя версия", "Кворин " + running};
            else if constexpr (std::is_same_v<P, Updated>)
                return {phase.updated_client ? "Клиент обновлён" : "Запускаем Кворин", "Версия " + running};
            else if constexpr (std::is_same_v<P, Installing>)
                return {phase.has_percent && phase.percent == 100 ? "Обновление установлено" : "Устанавливаем обновление",
                        phase.text};
            else if constexpr (std::is_same_v<P, InstallFailed>)
                return {"Установка прервана", ""};
            else if constexpr (std::is_same_v<P, Downloading>) {
                // A pending retry replaces the download texts. While seconds remain, the detail
                // counts down with the attempt number; at 0 it reports reconnecting instead.
                if (screen.retry_at) {
                    std::uint64_t left = seconds_left(*screen.retry_at, now);
                    std::string attempt = std::to_string(screen.retry_attempt);
                    return {"Возобновляем загрузку",
                            left > 0 ? "Повторная попытка " + attempt + " через " + std::to_string(left) + " с"
                                     : "Подключаемся повторно · попытка " + attempt};
                }
                // With no known total, the heading says files are being checked rather than
                // downloaded.
                return {screen.total > 0 ? "Загружаем обновление" : "Проверяем файлы", from_to};
            } else if constexpr (std::is_same_v<P, Verifying>)
                return {"Проверяем обновление", "Подпись выпуска и SHA-256 установщика"};
            else if constexpr (std::is_same_v<P, ReadyToInstall> || std::is_same_v<P, HandingOver>)
                return {"Подготавливаем установку", "Кворин откроется после установки."};
            else
                return {"Обновление прервано", from_to};
        },
        screen.phase);
}

float progress_fraction(const UpdateScreen& screen) {
    // A zero total gives 0, which avoids dividing by zero.
    if (screen.total == 0) return 0;
    // Clamped to 1, so a done of 150 against a total of 100 gives 1.
    return static_cast<float>(std::min(1.0, static_cast<double>(screen.done) / static_cast<double>(screen.total)));
}

bool recent_progress(const UpdateScreen& screen, UpdateInstant now) {
    // False while a retry is pending, before any byte is done, or once 550 ms have passed since
    // progress_at.
    return !screen.retry_at && screen.done > 0 && now - screen.progress_at < std::chrono::milliseconds(550);
}

bool fresh_progress(const UpdateScreen& screen, UpdateInstant now) {
    // The cast to seconds truncates, so an age of 1.9 s still counts as fresh and 2.0 s does not.
    return std::holds_alternative<update_phase::Downloading>(screen.phase) && !screen.retry_at &&
           std::chrono::duration_cast<std::chrono::seconds>(now - screen.progress_at).count() < 2;
}

// The order of checks matters. Finished phases come first. Installing uses its own percent, so a
// percent of 40 gives Progress 0.4. Downloading, Verifying and Failed show the fraction only when
// the total is known. Any other phase spins.
Indicator indicator_for(const UpdateScreen& screen, float fraction) {
    using namespace update_phase;
    const UpdatePhase& phase = screen.phase;
    if (std::holds_alternative<UpToDate>(phase) || std::holds_alternative<Updated>(phase))
        return {IndicatorMode::Finished, 0};
    if (auto* installing = std::get_if<Installing>(&phase)) {
        if (installing->has_percent) return {IndicatorMode::Progress, installing->percent / 100.0f};
        return {IndicatorMode::Spinning, 0};
    }
    if (std::holds_alternative<Downloading>(phase) || std::holds_alternative<Verifying>(phase))
        return screen.total != 0 ? Indicator{IndicatorMode::Progress, fraction} : Indicator{IndicatorMode::Spinning, 0};
    if (std::holds_alternative<Failed>(phase))
        return screen.total != 0 ? Indicator{IndicatorMode::Progress, fraction} : Indicator{IndicatorMode::Still, 0};
    if (std::holds_alternative<InstallFailed>(phase)) return {IndicatorMode::Still, 0};
    return {IndicatorMode::Spinning, 0};
}

// Binary units with one decimal: 1536 gives 1.5 and is written as "1,5 КиБ". Anything from 2^30
// upward is written in ГиБ.
std::string format_byte_size(std::uint64_t n) {
    if (n < 1024) return std::to_string(n) + " Б";
    double value;
    const char* unit;
    if (n < (1ull << 20)) {
        value = static_cast<double>(n) / 1024.0;
        unit = "КиБ";
    } else if (n < (1ull << 30)) {
        value = static_cast<double>(n) / static_cast<double>(1ull << 20);
        unit = "МиБ";
    } else {
        value = static_cast<double>(n) / static_cast<double>(1ull << 30);
        unit = "ГиБ";
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f %s", value, unit);
    std::string text = buffer;
    // The screen writes decimals with a comma.
    std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

std::optional<std::chrono::duration<double>> remaining_time(std::uint64_t done, std::uint64_t total, double r) {
    // The negated test also rejects a NaN rate. done beyond total counts as nothing left; for
    // example, total 1000, done 400 and rate 200 give 3 s.
    if (total == 0 || !(r > 0)) return std::nullopt;
    double left = static_cast<double>(done > total ? 0 : total - done) / r;
    // A result of 2^64 seconds or more, including infinity, gives nothing.
    if (!(left < 18446744073709551616.0)) return std::nullopt;
    // Values below 2^-31 s become exactly zero.
    if (left < std::ldexp(1.0, -31)) left = 0;
    return std::chrono::duration<double>(left);
}

std::string format_time_left(std::uint64_t n) {
    // Under a minute shows at least 1 s, so 0 reads "1 с". From an hour on, seconds are dropped:
    // 3661 gives "1 ч 1 мин".
    if (n < 60) return std::to_string(std::max<std::uint64_t>(n, 1)) + " с";
    if (n < 3600) return std::to_string(n / 60) + " мин " + std::to_string(n % 60) + " с";
    return std::to_string(n / 3600) + " ч " + std::to_string((n % 3600) / 60) + " мин";
}

std::string speed_text(const UpdateScreen& screen, bool fresh) {
    // The negated test also turns a NaN rate into the dash.
    if (screen.done == 0 || !fresh || !(screen.bytes_per_second > 0)) return "—";
    double rounded = std::round(screen.bytes_per_second);
    // Clamps very large rates so the cast to an unsigned integer stays in range.
    std::uint64_t bytes = rounded >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(rounded);
    return format_byte_size(bytes) + "/с";
}

std::string speed_tooltip(double bytes_per_second) {
    char buffer[64];
    // Bytes per second times 8, divided by a million, gives megabits per second: 1543750 B/s gives
    // 12.35.
    std::snprintf(buffer, sizeof buffer, "%.2f", bytes_per_second * 8 / 1'000'000);
    std::string text = buffer;
    std::replace(text.begin(), text.end(), '.', ',');
    return text + " Мбит/с";
}

int ring_percent(float fraction) {
    if (fraction >= 1) return 100;
    // Floors, so 0.999 gives 99; negative fractions clamp to 0.
    return std::max(0, static_cast<int>(std::floor(100 * fraction)));
}

// Returns segments + 1 evenly spaced points from angle start through start + sweep, in radians.
// For example, 4 segments over a sweep of pi give 5 points, pi/4 apart.
std::vector<ArcPoint> arc_points(ArcPoint centre, float radius, float start, float sweep, int segments) {
    std::vector<ArcPoint> points;
    points.reserve(static_cast<std::size_t>(segments) + 1);
    for (int i = 0; i <= segments; ++i) {
        float a = start + static_cast<float>(i) * sweep / static_cast<float>(segments);
        points.push_back({centre.x + radius * std::cos(a), centre.y + radius * std::sin(a)});
    }
    return points;
}

UpdateBarTexts update_bar_texts(const UpdateScreen& screen) {
    // An error on the bar turns it into a retry offer, with the error text as the tooltip.
    if (screen.bar_error) return {"Повторить обновление", *screen.bar_error};
    return {"Готово обновление", "Скачать и установить обновление"};
}

}  // namespace quorin
