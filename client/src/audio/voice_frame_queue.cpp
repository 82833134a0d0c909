/*
 * Implements a bounded multi-producer, multi-consumer queue of voice frames with an eventfd for
 * wake-ups. Each slot's sequence number says whose turn it is: it equals pos when the slot is free
 * for the writer at pos, and pos + 1 when it holds the frame for the reader at pos; a reader then
 * sets it to pos + capacity for the writer one lap on. VoiceFrameSender copies count themselves in
 * senders_, and the receiver sets receiver_gone_ on close, so each side can tell when the other
 * has gone.
 */
#include "audio/voice_frame_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace quorin {

VoiceFrameQueue::VoiceFrameQueue(OwnedFd wake_fd) : wake_fd_(std::move(wake_fd)) {
    for (std::size_t i = 0; i < kVoiceFrameQueueCapacity; ++i) {
        // Example with capacity N: slot 0 starts at 0 for write position 0. The write sets it to
        // 1, the read at position 0 sees 0 + 1 and sets it to N, and the write at position N then
        // finds it free.
        slots_[i].sequence.store(i, std::memory_order_relaxed);
    }
}

bool VoiceFrameQueue::push(const VoiceFrame& frame) noexcept {
    std::size_t pos = write_pos_.load(std::memory_order_relaxed);
    for (;;) {
        Slot& slot = slots_[pos % kVoiceFrameQueueCapacity];
        std::size_t seq = slot.sequence.load(std::memory_order_acquire);
        auto diff = static_cast<std::ptrdiff_t>(seq - pos);
        if (diff == 0) {
            if (write_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                slot.frame = frame;
                slot.sequence.store(pos + 1, std::memory_order_release);
                return true;
            }
        } else if (diff < 0) {
            // The sequence still shows the frame from one lap earlier unread, so the frame is not
            // stored.
            return false;  // the slot still holds an unread frame: full
        } else {
            // Another writer has already claimed this position; retry from the current write
            // position.
            pos = write_pos_.load(std::memory_order_relaxed);
        }
    }
}

bool VoiceFrameQueue::pop(VoiceFrame& out) noexcept {
    std::size_t pos = read_pos_.load(std::memory_order_relaxed);
    for (;;) {
        Slot& slot = slots_[pos % kVoiceFrameQueueCapacity];
        std::size_t seq = slot.sequence.load(std::memory_order_acquire);
        auto diff = static_cast<std::ptrdiff_t>(seq - (pos + 1));
        if (diff == 0) {
            if (read_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                out = slot.frame;
                slot.sequence.store(pos + kVoiceFrameQueueCapacity, std::memory_order_release);
                return true;
            }
        } else if (diff < 0) {
            // Either the slot was never written, or a writer has claimed it but not yet stored its
            // sequence; both read as empty for now.
            return false;
        } else {
            pos = read_pos_.load(std::memory_order_relaxed);
        }
    }
}

void VoiceFrameQueue::wake() noexcept {
    std::uint64_t one = 1;
    // Non-blocking; a counter at its limit is already readable.
    [[maybe_unused]] ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
}

Result<VoiceFrameQueueEnds> open_voice_frame_queue() {
    // The counter starts at 0, so the fd becomes readable only after the first wake.
    OwnedFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) return Error{std::strerror(errno)};
    auto queue = std::make_shared<VoiceFrameQueue>(std::move(fd));
    VoiceFrameQueueEnds ends{VoiceFrameSender(queue), VoiceFrameReceiver(queue)};
    return ends;
}

// Sending end.

VoiceFrameSender::VoiceFrameSender(std::shared_ptr<VoiceFrameQueue> queue)
    : queue_(std::move(queue)) {
    // Every handle that holds the queue is counted here or in the copy constructor, and release()
    // undoes that count.
    queue_->senders_.fetch_add(1, std::memory_order_relaxed);
}

VoiceFrameSender::VoiceFrameSender(const VoiceFrameSender& other) : queue_(other.queue_) {
    if (queue_) queue_->senders_.fetch_add(1, std::memory_order_relaxed);
}

VoiceFrameSender::VoiceFrameSender(VoiceFrameSender&& other) noexcept
    : queue_(std::move(other.queue_)) {}

// Taking the argument by value counts the copy before release() runs, so self-assignment never
// brings the count to zero. The moved-from argument is left with no queue, so its destructor
// releases nothing.
VoiceFrameSender& VoiceFrameSender::operator=(VoiceFrameSender other) noexcept {
    release();
    queue_ = std::move(other.queue_);
    return *this;
}

VoiceFrameSender::~VoiceFrameSender() { release(); }

void VoiceFrameSender::release() noexcept {
    if (!queue_) return;
    // The last sender wakes the receiver so it sees the queue closed.
    if (queue_->senders_.fetch_sub(1, std::memory_order_acq_rel) == 1) queue_->wake();
    queue_.reset();
}

VoiceSend VoiceFrameSender::try_send(const VoiceFrame& frame) const noexcept {
    if (!queue_ || queue_->receiver_gone_.load(std::memory_order_acquire)) {
        return VoiceSend::Closed;
    }
    // A full queue drops this frame, and no wake is sent for it.
    if (!queue_->push(frame)) return VoiceSend::Full;
    queue_->wake();
    return VoiceSend::Queued;
}

// Receiving end.

VoiceFrameReceiver::VoiceFrameReceiver(std::shared_ptr<VoiceFrameQueue> queue)
    : queue_(std::move(queue)) {}

VoiceFrameReceiver& VoiceFrameReceiver::operator=(VoiceFrameReceiver&& other) noexcept {
    if (this != &other) {
        // The receiver's current queue is closed first, so the senders on it see Closed instead of
        // filling a queue nobody reads.
        close();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

VoiceFrameReceiver::~VoiceFrameReceiver() { close(); }

VoiceReceive VoiceFrameReceiver::try_receive(VoiceFrame& out) noexcept {
    if (!queue_) return VoiceReceive::Closed;
    // Read the sender count first: a sender that is gone by now has finished
    // every push it made, so an empty queue then really is the end.
    std::size_t senders = queue_->senders_.load(std::memory_order_acquire);
    if (queue_->pop(out)) return VoiceReceive::Frame;
    return senders == 0 ? VoiceReceive::Closed : VoiceReceive::Empty;
}

// -1 when this receiver holds no queue.
int VoiceFrameReceiver::wake_fd() const noexcept { return queue_ ? queue_->wake_fd_.get() : -1; }

void VoiceFrameReceiver::clear_wake() noexcept {
    if (!queue_) return;
    std::uint64_t count = 0;
    // Reading an eventfd returns its count and resets it to 0; at 0 the non-blocking read fails
    // and the failure is ignored. A wake written after this read keeps the fd readable.
    [[maybe_unused]] ssize_t n = ::read(queue_->wake_fd_.get(), &count, sizeof count);
}

void VoiceFrameReceiver::close() noexcept {
    if (!queue_) return;
    // Release ordering pairs with the acquire load in try_send, so senders return Closed from then
    // on.
    queue_->receiver_gone_.store(true, std::memory_order_release);
    queue_.reset();
}

}  // namespace quorin
