/*
 * Tests the bounded voice frame queue through its two ends: sender handles that can be copied or
 * moved, and one receiver that is polled and signals through a wake descriptor. The cases cover a
 * capacity of four that drops the new frame when full, first-in first-out order, closing from
 * either end, wake readiness for queued frames only, and two threads sending at once. Closing by
 * the senders needs every copy gone, and frames already queued are still delivered before Closed
 * is reported.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <thread>
#include <vector>

#include "audio/voice_frame_queue.h"

namespace quorin {
namespace {

// Every byte carries the tag, so byte 0 names the frame and equality compares the whole frame.
VoiceFrame frame_of(std::uint8_t tag) {
    VoiceFrame f;
    f.fill(tag);
    return f;
}

// A zero timeout makes poll return at once, so this checks readiness without blocking the test.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// EXPECT rather than ASSERT, because gtest's fatal assertions work only in functions that return
// void.
VoiceFrameQueueEnds open_queue() {
    auto ends = open_voice_frame_queue();
    EXPECT_TRUE(ends.ok());
    return std::move(ends).value();
}

TEST(VoiceFrameQueue, HoldsFourFramesInOrderAndDropsTheNewOneWhenFull) {
    auto [tx, rx] = open_queue();
    for (std::uint8_t i = 1; i <= 4; ++i) EXPECT_EQ(tx.try_send(frame_of(i)), VoiceSend::Queued);
    EXPECT_EQ(tx.try_send(frame_of(5)), VoiceSend::Full);

    VoiceFrame out{};
    ASSERT_EQ(rx.try_receive(out), VoiceReceive::Frame);
    EXPECT_EQ(out, frame_of(1));
    EXPECT_EQ(tx.try_send(frame_of(6)), VoiceSend::Queued);  // one place again

    std::vector<std::uint8_t> order;
    while (rx.try_receive(out) == VoiceReceive::Frame) order.push_back(out[0]);
    // Frame 5 was refused while full, not swapped for an older frame; frame 6 went into the place
    // freed by receiving frame 1.
    EXPECT_EQ(order, (std::vector<std::uint8_t>{2, 3, 4, 6}));
    EXPECT_EQ(rx.try_receive(out), VoiceReceive::Empty);
}

TEST(VoiceFrameQueue, ReceiverGoneClosesTheQueueForEverySender) {
    auto [tx, rx] = open_queue();
    // A copy shares the queue, so closing the receiver must reach it too.
    VoiceFrameSender engine_copy = tx;
    rx.close();
    EXPECT_EQ(tx.try_send(frame_of(1)), VoiceSend::Closed);
    EXPECT_EQ(engine_copy.try_send(frame_of(1)), VoiceSend::Closed);
    // A default-constructed sender, tied to no queue, also reports Closed.
    EXPECT_EQ(VoiceFrameSender{}.try_send(frame_of(1)), VoiceSend::Closed);
}

TEST(VoiceFrameQueue, ClosedOnlyOnceEverySenderIsGoneAndTheFramesAreTaken) {
    auto [tx, rx] = open_queue();
    auto engine_copy = std::make_unique<VoiceFrameSender>(tx);
    EXPECT_EQ(engine_copy->try_send(frame_of(7)), VoiceSend::Queued);
    { VoiceFrameSender gone = std::move(tx); }  // the session's own end goes

    VoiceFrame out{};
    // Cleared first, so readiness at the next check can come only from the last sender leaving,
    // not from frame 7's earlier wake.
    rx.clear_wake();
    engine_copy.reset();  // the last sender
    EXPECT_TRUE(readable(rx.wake_fd())) << "the last sender must wake the receiver";
    ASSERT_EQ(rx.try_receive(out), VoiceReceive::Frame);
    EXPECT_EQ(out, frame_of(7));
    // Closed follows only after the frame still queued has been taken.
    EXPECT_EQ(rx.try_receive(out), VoiceReceive::Closed);
}

TEST(VoiceFrameQueue, EveryQueuedFrameWakesTheReceiverUntilCleared) {
    auto [tx, rx] = open_queue();
    EXPECT_GE(rx.wake_fd(), 0);
    EXPECT_FALSE(readable(rx.wake_fd()));
    ASSERT_EQ(tx.try_send(frame_of(1)), VoiceSend::Queued);
    EXPECT_TRUE(readable(rx.wake_fd()));
    rx.clear_wake();
    EXPECT_FALSE(readable(rx.wake_fd()));

    // A dropped frame is no reason to wake.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(tx.try_send(frame_of(1)), VoiceSend::Queued);
    // Cleared after the fourth frame filled the queue, so any readiness afterwards would come from
    // the refused send.
    rx.clear_wake();
    EXPECT_EQ(tx.try_send(frame_of(1)), VoiceSend::Full);
    EXPECT_FALSE(readable(rx.wake_fd()));
}

TEST(VoiceFrameQueue, ConcurrentSendersKeepTheirOwnOrderAndFramesStayWhole) {
    auto [tx, rx] = open_queue();
    constexpr int kPerSender = 3000;
    // The sender is taken by value, so each thread owns a copy; the queue closes once both threads
    // end and tx has been dropped.
    auto produce = [](VoiceFrameSender sender, std::uint8_t id) {
        for (int i = 0; i < kPerSender;) {
            VoiceFrame f;
            f.fill(static_cast<std::uint8_t>(i));
            // The remaining bytes hold i cut to 8 bits, so a thread's frames count 0..255 and then
            // wrap.
            f[0] = id;
            if (sender.try_send(f) == VoiceSend::Queued) ++i;
            else std::this_thread::yield();
        }
    };
    std::thread a(produce, tx, std::uint8_t{1});
    std::thread b(produce, tx, std::uint8_t{2});
    { VoiceFrameSender drop = std::move(tx); }

    // Indexed by sender id 1 or 2; slot 0 is never used.
    int next[3] = {0, 0, 0};
    VoiceFrame out{};
    for (;;) {
        VoiceReceive r = rx.try_receive(out);
        if (r == VoiceReceive::Closed) break;
        if (r == VoiceReceive::Empty) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_TRUE(out[0] == 1 || out[0] == 2);
        // Cast like the fill, so the 257th frame from a sender (i = 256) is expected to hold 0.
        std::uint8_t expected = static_cast<std::uint8_t>(next[out[0]]++);
        for (std::size_t i = 1; i < out.size(); ++i) ASSERT_EQ(out[i], expected);
    }
    a.join();
    b.join();
    // Reaching 3000 for each sender shows that no frame was lost or repeated.
    EXPECT_EQ(next[1], kPerSender);
    EXPECT_EQ(next[2], kPerSender);
}

}  // namespace
}  // namespace quorin
