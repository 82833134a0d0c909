// The bounded queue (4 frames) from the capture callback to the session thread.
//
// Senders never wait, take no lock and allocate nothing: a frame is copied
// into one of four preallocated slots, or given back when the queue is full
// or the receiver is gone. Every queued frame and the departure of the last
// sender make the queue's eventfd readable, so the session's event loop can
// wait on it, e.g. with a boost::asio::posix::stream_descriptor over a dup()
// of wake_fd() (the descriptor stays owned by the queue).
//
// Receiving loop on the session thread:
//     wait until wake_fd() is readable;
//     receiver.clear_wake();            // first, so no wake is lost
//     while (receiver.try_receive(frame) == VoiceReceive::Frame) send(frame);
//     if the last result was VoiceReceive::Closed: every sender is gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include <quorin/result.h>

#include "audio/voice_frame.h"
#include "platform/owned_fd.h"

namespace quorin {

inline constexpr std::size_t kVoiceFrameQueueCapacity = 4;

enum class VoiceSend {
    Queued,
    Full,    // dropped: the session is behind
    Closed,  // dropped: the receiver is gone (or the sender is empty)
};

enum class VoiceReceive {
    Frame,   // a frame was taken
    Empty,   // nothing waits; senders remain
    Closed,  // nothing waits and every sender is gone
};

class VoiceFrameQueue;
struct VoiceFrameQueueEnds;
Result<VoiceFrameQueueEnds> open_voice_frame_queue();

// A sending end. Copies are further senders (the audio engine takes its own
// copy of the session's); the queue counts them. A default-constructed
// sender is not attached and reports Closed.
class VoiceFrameSender {
public:
    VoiceFrameSender() = default;
    VoiceFrameSender(const VoiceFrameSender& other);
    VoiceFrameSender(VoiceFrameSender&& other) noexcept;
    VoiceFrameSender& operator=(VoiceFrameSender other) noexcept;
    ~VoiceFrameSender();

    // Never waits, takes no lock, allocates nothing.
    VoiceSend try_send(const VoiceFrame& frame) const noexcept;

    bool attached() const { return queue_ != nullptr; }

private:
    friend Result<VoiceFrameQueueEnds> open_voice_frame_queue();
    explicit VoiceFrameSender(std::shared_ptr<VoiceFrameQueue> queue);
    void release() noexcept;

    std::shared_ptr<VoiceFrameQueue> queue_;
};

// The one receiving end. Dropping it (or close()) closes the queue for the
// senders; frames still waiting are discarded.
class VoiceFrameReceiver {
public:
    VoiceFrameReceiver() = default;
    VoiceFrameReceiver(VoiceFrameReceiver&&) noexcept = default;
    VoiceFrameReceiver& operator=(VoiceFrameReceiver&& other) noexcept;
    VoiceFrameReceiver(const VoiceFrameReceiver&) = delete;
    VoiceFrameReceiver& operator=(const VoiceFrameReceiver&) = delete;
    ~VoiceFrameReceiver();

    // Takes the oldest frame into `out` without waiting.
    VoiceReceive try_receive(VoiceFrame& out) noexcept;

    // Readable (EPOLLIN) while a wake is pending; -1 when not attached.
    int wake_fd() const noexcept;
    // Resets the pending wake; call before draining with try_receive.
    void clear_wake() noexcept;

    void close() noexcept;

private:
    friend Result<VoiceFrameQueueEnds> open_voice_frame_queue();
    explicit VoiceFrameReceiver(std::shared_ptr<VoiceFrameQueue> queue);

    std::shared_ptr<VoiceFrameQueue> queue_;
};

struct VoiceFrameQueueEnds {
    VoiceFrameSender sender;
    VoiceFrameReceiver receiver;
};

// Creates the queue with its eventfd; fails only when the system refuses an
// eventfd, with the system's own error text.
Result<VoiceFrameQueueEnds> open_voice_frame_queue();

// The shared part; used only through the two ends.
class VoiceFrameQueue {
public:
    explicit VoiceFrameQueue(OwnedFd wake_fd);
    VoiceFrameQueue(const VoiceFrameQueue&) = delete;
    VoiceFrameQueue& operator=(const VoiceFrameQueue&) = delete;

private:
    friend class VoiceFrameSender;
    friend class VoiceFrameReceiver;
    friend Result<VoiceFrameQueueEnds> open_voice_frame_queue();

    struct Slot {
        // Sequence number of the slot (bounded multi-producer queue):
        // equal to the write position when free, position + 1 when full.
        std::atomic<std::size_t> sequence{0};
        VoiceFrame frame{};
    };

    bool push(const VoiceFrame& frame) noexcept;
    bool pop(VoiceFrame& out) noexcept;
    void wake() noexcept;

    Slot slots_[kVoiceFrameQueueCapacity];
    alignas(64) std::atomic<std::size_t> write_pos_{0};
    alignas(64) std::atomic<std::size_t> read_pos_{0};
    std::atomic<std::size_t> senders_{0};
    std::atomic<bool> receiver_gone_{false};
    OwnedFd wake_fd_;
};

}  // namespace quorin
