// The server's outage marker, carried in the reason of its close frame
// ("quorin:pause:<unix seconds>" or "quorin:update:<unix seconds>"), and the
// Russian text of how long the server has been away.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorin {

enum class OutageKind { Pause, Update };

struct OutageMarker {
    OutageKind kind = OutageKind::Pause;
    std::uint64_t start = 0;  // Unix seconds, never 0
    bool operator==(const OutageMarker&) const = default;
};

// The marker, or nothing for any reason text that is not exactly one.
std::optional<OutageMarker> parse_outage_marker(std::string_view reason);

// Whole seconds since the Unix epoch; 0 for a clock before it.
std::uint64_t unix_now_secs();
std::uint64_t unix_secs_at(std::chrono::system_clock::time_point when);

// "1 дн. 1 ч 1 мин 1 с": years of 365 days, days, hours, minutes, each only
// when not zero, then always the seconds.
std::string format_outage_duration(std::uint64_t seconds);

}  // namespace quorin
