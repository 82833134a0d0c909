/*
 * A one-way event queue between threads, shared through a mutex-guarded State. Senders append
 * UpdateEvents and the Receiver takes them in arrival order with try_receive. Once the receiver
 * closes, whether explicitly, by being moved over or by being destroyed, queued events are dropped
 * and later sends are discarded.
 */
#include "update/update_screen.h"

namespace quorin {

void UpdateChannel::Sender::send(UpdateEvent event) const {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_alive) state_->events.push_back(std::move(event));
}

UpdateChannel::Receiver& UpdateChannel::Receiver::operator=(Receiver&& other) noexcept {
    if (this != &other) {
        // Closes the old state first so its senders stop queueing before this receiver takes over
        // another channel.
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

UpdateChannel::Receiver::~Receiver() { close(); }

void UpdateChannel::Receiver::close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->events.clear();
}

std::optional<UpdateEvent> UpdateChannel::Receiver::try_receive() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->events.empty()) return std::nullopt;
    UpdateEvent event = std::move(state_->events.front());
    state_->events.pop_front();
    return event;
}

UpdateChannel::UpdateChannel() : state_(std::make_shared<State>()), receiver_(state_) {}

}  // namespace quorin
