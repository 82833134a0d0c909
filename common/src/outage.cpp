/*
 * Reads outage reasons of the form prefix, kind and start time into an OutageMarker, turns clock
 * times into Unix seconds, and formats a span of seconds as Russian unit counts. The parsers and
 * formatters share no state.
 */
#include "quorin/outage.h"

#include "quorin/text.h"

#include <array>

namespace quorin {

// Only "quorin:pause:N" and "quorin:update:N" are accepted, where N is a decimal that
// parse_decimal takes. Any other prefix or kind gives none.
std::optional<OutageMarker> parse_outage_marker(std::string_view reason) {
    constexpr std::string_view kPrefix = "quorin:";
    if (reason.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    reason.remove_prefix(kPrefix.size());

    std::size_t colon = reason.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view kind_text = reason.substr(0, colon);
    OutageMarker marker;
    if (kind_text == "pause") {
        marker.kind = OutageKind::Pause;
    } else if (kind_text == "update") {
        marker.kind = OutageKind::Update;
    } else {
        return std::nullopt;
    }

    // A start of 0 is no time at all: no marker.
    const auto start = parse_decimal(reason.substr(colon + 1), UINT64_MAX);
    if (!start || *start == 0) return std::nullopt;
    marker.start = *start;
    return marker;
}

std::uint64_t unix_secs_at(std::chrono::system_clock::time_point when) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    // Times before the epoch are clamped to 0, so the cast to unsigned never wraps.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t unix_now_secs() { return unix_secs_at(std::chrono::system_clock::now()); }

std::string format_outage_duration(std::uint64_t seconds) {
    struct Unit {
        std::uint64_t length;
        std::string_view text;
    };
    static constexpr std::array<Unit, 5> kUnits{{
        {31536000, "г."},
        {86400, "дн."},
        {3600, "ч"},
        {60, "мин"},
        {1, "с"},
    }};
    std::string out;
    for (const Unit& unit : kUnits) {
        // Units larger than the remainder are skipped, but seconds are always written, so 0 gives
        // "0 с". 3725 gives "1 ч 2 мин 5 с", and 3600 gives "1 ч 0 с".
        if (seconds < unit.length && unit.length != 1) continue;
        if (!out.empty()) out.push_back(' ');
        out.append(std::to_string(seconds / unit.length));
        out.push_back(' ');
        out.append(unit.text);
        seconds %= unit.length;
    }
    return out;
}

}  // namespace quorin
