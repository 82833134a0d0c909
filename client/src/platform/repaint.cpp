#include "platform/repaint.h"

#include <algorithm>

namespace quorin {

Repainter::Repainter() : state_(std::make_shared<State>()) {}

void Repainter::request() const { request_at(Clock::now()); }

void Repainter::request_after(Clock::duration delay) const { request_at(Clock::now() + delay); }

void Repainter::request_at(Clock::time_point when) const {
    std::lock_guard lock(state_->mutex);
    if (state_->observer) state_->observer(when);
    // A request no earlier than the one waiting changes nothing: that one
    // already woke the loop, which reads the time before it sleeps again.
    // Waking costs a message to the X server, and a burst of events asks
    // for a repaint each.
    if (state_->due && *state_->due <= when) return;
    state_->due = when;
    wake();
}

void Repainter::request_animation_at(Clock::time_point when) const {
    std::lock_guard lock(state_->mutex);
    if (state_->animation_due && *state_->animation_due <= when) return;
    state_->animation_due = when;
    wake();
}

std::optional<Clock::time_point> Repainter::due_at() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->due) return state_->animation_due;
    if (!state_->animation_due) return state_->due;
    return std::min(*state_->due, *state_->animation_due);
}

std::optional<Clock::time_point> Repainter::frame_due_at() const {
    std::lock_guard lock(state_->mutex);
    return state_->due;
}

std::optional<Clock::time_point> Repainter::animation_due_at() const {
    std::lock_guard lock(state_->mutex);
    return state_->animation_due;
}

namespace {

bool take_if_due(std::optional<Clock::time_point>& due, Clock::time_point now) {
    if (!due || *due > now) return false;
    due.reset();
    return true;
}

}  // namespace

bool Repainter::take_due(Clock::time_point now) const {
    std::lock_guard lock(state_->mutex);
    return take_if_due(state_->due, now);
}

bool Repainter::take_animation_due(Clock::time_point now) const {
    std::lock_guard lock(state_->mutex);
    return take_if_due(state_->animation_due, now);
}

void Repainter::set_waker(std::function<void()> waker, std::optional<std::thread::id> loop_thread) const {
    std::lock_guard lock(state_->mutex);
    state_->waker = std::move(waker);
    state_->loop_thread = state_->waker ? loop_thread : std::nullopt;
}

// Under the lock, so the loop cannot tear the waker down meanwhile. A wake
// from the loop's own thread would only make it go round once more for
// nothing (an animation asks for its next picture at every tick).
void Repainter::wake() const {
    if (state_->waker && state_->loop_thread != std::this_thread::get_id()) state_->waker();
}

void Repainter::set_request_observer(std::function<void(Clock::time_point)> observer) const {
    std::lock_guard lock(state_->mutex);
    state_->observer = std::move(observer);
}

RepaintRequest repaint_request(const Repainter& handle) {
    return [handle] { handle.request(); };
}

}  // namespace quorin
