// What the update screens show, as plain functions over the update state:
// heading and detail line per phase, progress numbers, the indicator's mode,
// byte sizes and times left in the screen's own words.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "update/update_flow.h"

namespace quorin {

struct UpdateTexts {
    std::string heading;
    std::string detail;
};
// `version` is the release's version text, if the caller has one.
UpdateTexts update_texts(const UpdateScreen& screen, const std::optional<std::string>& version, UpdateInstant now);

// done / total, at most 1; 0 when total is 0.
float progress_fraction(const UpdateScreen& screen);
// No retry pending, something done, and progress within the last 0.55 s.
bool recent_progress(const UpdateScreen& screen, UpdateInstant now);
// Downloading, no retry pending, and progress within the last 2 whole seconds.
bool fresh_progress(const UpdateScreen& screen, UpdateInstant now);

enum class IndicatorMode { Finished, Progress, Spinning, Still };
struct Indicator {
    IndicatorMode mode = IndicatorMode::Spinning;
    float fraction = 0;
};
Indicator indicator_for(const UpdateScreen& screen, float fraction);

std::string format_byte_size(std::uint64_t bytes);
std::optional<std::chrono::duration<double>> remaining_time(std::uint64_t done, std::uint64_t total,
                                                            double bytes_per_second);
// "59 с", "1 мин 2 с", "1 ч 2 мин" for whole seconds.
std::string format_time_left(std::uint64_t seconds);
// "—" or "1,5 МиБ/с".
std::string speed_text(const UpdateScreen& screen, bool fresh);
// "12,35 Мбит/с".
std::string speed_tooltip(double bytes_per_second);
// The percentage under the ring: 100 at 1 and above, else floor(100 f).
int ring_percent(float fraction);

struct ArcPoint {
    float x = 0, y = 0;
};
std::vector<ArcPoint> arc_points(ArcPoint centre, float radius, float start, float sweep, int segments);

// The update bar's title and tooltip.
struct UpdateBarTexts {
    std::string title;
    std::string tooltip;
};
UpdateBarTexts update_bar_texts(const UpdateScreen& screen);

// The product's download page, opened by "Скачать с сайта".
inline constexpr const char* kDownloadPageAddress = "https://quorin.chat/download";

}  // namespace quorin
