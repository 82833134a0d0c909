// The wait the tests use for what another thread or process does in its own
// time: it ends as soon as the thing happens, and its limit only ends a wait
// that would never end, so a loaded machine slows a test but fails none.
#pragma once

#include <chrono>
#include <thread>

namespace quorin::test {

// A frame of a sanitized program or a window manager's answer took up to
// 4 s on a loaded machine; waits end as soon as their thing happens.
inline constexpr std::chrono::milliseconds kPatience{60000};

// Waits until `check` holds, asking every `poll`; its last answer after `limit`.
template <class Check>
bool eventually(Check check, std::chrono::milliseconds limit = kPatience,
                std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(poll);
    }
    return check();
}

}  // namespace quorin::test
