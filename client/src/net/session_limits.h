// Every time limit and size of the network session in one record, so that
// tests can run the same code with shortened times.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorin {

struct SessionLimits {
    using Duration = std::chrono::steady_clock::duration;

    // TCP, TLS and the WebSocket upgrade together.
    Duration connect_limit = std::chrono::seconds(10);
    // One message written and flushed; also a ping answer or a close reply.
    Duration send_limit = std::chrono::seconds(8);
    // Nothing received for this long ends the connection.
    Duration idle_limit = std::chrono::seconds(50);
    // Flush after a server close that carries an outage marker.
    Duration outage_close_flush = std::chrono::milliseconds(250);
    // Back-off waits are 1, 2, 4, ... units, at most backoff_max_units.
    Duration backoff_unit = std::chrono::seconds(1);
    std::uint64_t backoff_max_units = 16;
    // An attempt that began at least this long ago resets the back-off.
    Duration backoff_reset = std::chrono::seconds(30);
    // While the window's event queue is full the session reads nothing and
    // waits for room; a window that takes nothing for this long has hung.
    Duration stalled_window_limit = std::chrono::seconds(10);
    // The report worker's wait for anything from the server.
    Duration report_wait = std::chrono::seconds(2);

    std::size_t message_max = 2 * 1024 * 1024;
    std::size_t read_buffer = 128 * 1024;
    std::size_t write_buffer = 128 * 1024;
};

inline constexpr std::size_t kEventQueueCapacity = 256;
inline constexpr std::size_t kCommandQueueCapacity = 32;
inline constexpr std::size_t kReportQueueCapacity = 32;

// Every limit divided by `factor` (sizes unchanged), for tests.
inline SessionLimits scaled_limits(std::int64_t factor) {
    SessionLimits limits;
    limits.connect_limit /= factor;
    limits.send_limit /= factor;
    limits.idle_limit /= factor;
    limits.outage_close_flush /= factor;
    limits.backoff_unit /= factor;
    limits.backoff_reset /= factor;
    limits.stalled_window_limit /= factor;
    limits.report_wait /= factor;
    return limits;
}

}  // namespace quorin
