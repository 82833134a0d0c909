// How any thread asks the window thread for a frame. Plain C++: screens,
// the session and the update threads use it without the window layer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace quorin {

using Clock = std::chrono::steady_clock;

// A thread-safe request for the window thread to run a frame, now or at a
// given time. Stays safe to use after the window is gone.
class Repainter {
public:
    Repainter();

    void request() const;
    void request_after(Clock::duration delay) const;
    void request_at(Clock::time_point when) const;
    // For the next picture of an animation only: the window may then show
    // it without running a whole frame.
    void request_animation_at(Clock::time_point when) const;

    // Window side: the earliest requested time of either kind, if any.
    std::optional<Clock::time_point> due_at() const;
    // Window side: the earliest request for a whole frame, if any.
    std::optional<Clock::time_point> frame_due_at() const;
    // Window side: the earliest animation request, if any.
    std::optional<Clock::time_point> animation_due_at() const;
    // Window side: clears a request for a whole frame that has fallen due by `now`.
    bool take_due(Clock::time_point now) const;
    // Window side: clears an animation request that has fallen due by `now`.
    bool take_animation_due(Clock::time_point now) const;

    // Window side: how a request wakes the event loop; none after shutdown.
    // Requests made on `loop_thread` wake nothing: they come from the loop's
    // own frame, and the loop reads the times before it sleeps again.
    void set_waker(std::function<void()> waker, std::optional<std::thread::id> loop_thread = std::nullopt) const;
    // Told of every request with its time, on the requesting thread (the
    // benchmarks' frame trace); none after shutdown.
    void set_request_observer(std::function<void(Clock::time_point when)> observer) const;

private:
    // With the lock held.
    void wake() const;

    struct State {
        mutable std::mutex mutex;
        std::optional<Clock::time_point> due;
        std::optional<Clock::time_point> animation_due;
        std::function<void()> waker;
        std::optional<std::thread::id> loop_thread;
        std::function<void(Clock::time_point)> observer;
    };
    std::shared_ptr<State> state_;
};

// The session's view of a Repainter: only "a frame, please". Tests count calls.
using RepaintRequest = std::function<void()>;

// A request bound to the window's repaint handle (kept alive by the copy).
RepaintRequest repaint_request(const Repainter& handle);

}  // namespace quorin
