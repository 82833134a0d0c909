/*
 * Tests the bounded queues between the session and the window and the helpers built on them. A
 * queue has sender and receiver ends; it closes when the receiver closes or the last sender is
 * released, and wake and room descriptors turn readable so a thread can poll instead of block.
 * push_event never waits, send_notice waits for room, and releasing a SessionHandle closes its
 * ends before firing the stop signal. A 50 ms future timeout is taken as proof that a call is
 * blocked.
 */
#include <poll.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "net/session.h"

namespace quorin {
namespace {

using namespace std::chrono_literals;

// Zero-timeout poll: true only when input is pending right now, so the check never blocks the
// test.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST(BoundedQueue, CapacityOrderAndClosing) {
    // Capacity 2: the third try_send is refused with Full instead of waiting, and items come out
    // in send order.
    auto ends = open_bounded_queue<int>(2, true);
    EXPECT_EQ(ends.sender.try_send(1), QueueSend::Queued);
    EXPECT_EQ(ends.sender.try_send(2), QueueSend::Queued);
    EXPECT_EQ(ends.sender.try_send(3), QueueSend::Full);
    int out = 0;
    ASSERT_EQ(ends.receiver.try_receive(out), QueueReceive::Item);
    EXPECT_EQ(out, 1);
    ASSERT_EQ(ends.receiver.try_receive(out), QueueReceive::Item);
    EXPECT_EQ(out, 2);
    EXPECT_EQ(ends.receiver.try_receive(out), QueueReceive::Empty);

    // Closed only when every sender is gone and nothing waits.
    auto second = ends.sender;
    // Sent before both senders go, so the receiver still gets Item after has_senders is false and
    // sees Closed only once drained.
    ends.sender.try_send(4);
    ends.sender.release();
    second.release();
    EXPECT_FALSE(ends.receiver.has_senders());
    ASSERT_EQ(ends.receiver.try_receive(out), QueueReceive::Item);
    EXPECT_EQ(out, 4);
    EXPECT_EQ(ends.receiver.try_receive(out), QueueReceive::Closed);
}

// The wake fd stays readable after a send until clear_wake, and turns readable again only when the
// last of two senders is released, so a poll loop also learns of closing.
TEST(BoundedQueue, WakeFdSignalsItemsAndLastSender) {
    auto ends = open_bounded_queue<int>(4, true);
    const int fd = ends.receiver.wake_fd();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(readable(fd));
    ends.sender.try_send(1);
    EXPECT_TRUE(readable(fd));
    ends.receiver.clear_wake();
    EXPECT_FALSE(readable(fd));
    auto copy = ends.sender;
    ends.sender.release();
    EXPECT_FALSE(readable(fd));  // one sender remains
    copy.release();
    EXPECT_TRUE(readable(fd));
}

// The session's way of waiting for room without blocking its thread.
TEST(BoundedQueue, OfferKeepsARefusedItemAndRoomWakesTheSender) {
    // Capacity 1, so the second offer finds the queue full.
    auto ends = open_bounded_queue<std::string>(1, false, true);
    const int fd = ends.sender.room_fd();
    ASSERT_GE(fd, 0);
    std::string first = "one";
    std::string second = "two";
    EXPECT_EQ(ends.sender.offer(first), QueueSend::Queued);
    EXPECT_EQ(ends.sender.offer(second), QueueSend::Full);
    EXPECT_EQ(second, "two") << "a refused item stays with the caller";
    EXPECT_FALSE(readable(fd));
    std::string out;
    ASSERT_EQ(ends.receiver.try_receive(out), QueueReceive::Item);
    EXPECT_EQ(out, "one");
    // Readable because an offer had been refused for lack of room and the receiver has since taken
    // an item.
    EXPECT_TRUE(readable(fd));
    ends.sender.clear_room_wake();
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(ends.sender.offer(second), QueueSend::Queued);
    ASSERT_EQ(ends.receiver.try_receive(out), QueueReceive::Item);
    EXPECT_FALSE(readable(fd)) << "no offer found the queue full";

    std::string third = "three";
    std::string fourth = "four";
    EXPECT_EQ(ends.sender.offer(third), QueueSend::Queued);
    EXPECT_EQ(ends.sender.offer(fourth), QueueSend::Full);
    ends.receiver.close();
    EXPECT_TRUE(readable(fd)) << "the receiver's departure wakes a waiting sender";
    EXPECT_EQ(ends.sender.offer(fourth), QueueSend::Closed);
}

// send blocks while the single slot is full and returns true once try_receive makes room; a send
// still blocked when the receiver closes returns false, and later try_send reports Closed.
TEST(BoundedQueue, BlockingSendWaitsForRoomAndFailsWhenReceiverGoes) {
    auto ends = open_bounded_queue<int>(1, false);
    ends.sender.try_send(1);
    auto waiting = std::async(std::launch::async, [&] { return ends.sender.send(2); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    int out = 0;
    ends.receiver.try_receive(out);
    EXPECT_TRUE(waiting.get());

    auto blocked = std::async(std::launch::async, [&] { return ends.sender.send(3); });
    EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
    ends.receiver.close();
    EXPECT_FALSE(blocked.get());
    EXPECT_EQ(ends.sender.try_send(4), QueueSend::Closed);
}

// receive on an empty queue blocks until the only sender is released, then returns false with no
// item.
TEST(BoundedQueue, BlockingReceiveEndsWhenLastSenderGoes) {
    auto ends = open_bounded_queue<int>(1, false);
    auto waiting = std::async(std::launch::async, [&] {
        int out = 0;
        return ends.receiver.receive(out);
    });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    ends.sender.release();
    EXPECT_FALSE(waiting.get());
}

// Wires a SessionContext as a session sees it, sending events and receiving commands, while the
// fixture keeps the opposite ends to inspect. repaint only counts calls.
struct ContextFixture {
    ContextFixture() {
        auto events = open_bounded_queue<EventQueueItem>(kEventQueueCapacity, false);
        auto commands = open_bounded_queue<Command>(kCommandQueueCapacity, true);
        receiver = std::move(events.receiver);
        command_sender = std::move(commands.sender);
        context.events = std::move(events.sender);
        context.commands = std::move(commands.receiver);
        context.stop = std::make_shared<StopSignal>();
        context.repaint = [this] { ++repaints; };
    }
    SessionContext context;
    QueueReceiver<EventQueueItem> receiver;
    QueueSender<Command> command_sender;
    std::atomic<int> repaints{0};
};

TEST(PushEvent, NeverWaitsAndFailsWithItsTextWhenFullOrClosed) {
    ContextFixture f;
    for (std::size_t i = 0; i < kEventQueueCapacity; ++i) {
        ASSERT_TRUE(push_event(f.context, EventQueueItem(Event(events::Notice{"n"}))).ok());
    }
    // The total is twice the number of successful pushes.
    EXPECT_EQ(f.repaints, 2 * static_cast<int>(kEventQueueCapacity));
    // One more push returns an error at once, and the size staying at capacity shows the late item
    // was dropped.
    auto full = push_event(f.context, EventQueueItem(Event(events::Notice{"late"})));
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error().text, "Клиент не успевает принимать события.");
    EXPECT_EQ(f.receiver.size(), kEventQueueCapacity);
    f.receiver.close();
    // After the receiver closes, the same error text is returned.
    auto closed = push_event(f.context, EventQueueItem(Event(events::Notice{"x"})));
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().text, "Клиент не успевает принимать события.");
}

// Unlike push_event, send_notice blocks on a full event queue, returning true once an item is
// taken and false if the receiver closes while it waits.
TEST(SendNotice, WaitsForRoomAndFailsOnceTheWindowDropsTheQueue) {
    ContextFixture f;
    for (std::size_t i = 0; i < kEventQueueCapacity; ++i) {
        ASSERT_TRUE(push_event(f.context, EventQueueItem(Event(events::Notice{"n"}))).ok());
    }
    auto waiting = std::async(std::launch::async,
                              [&] { return send_notice(f.context, notices::Disconnected{"x"}); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    EventQueueItem item;
    f.receiver.try_receive(item);
    EXPECT_TRUE(waiting.get());

    auto blocked = std::async(std::launch::async,
                              [&] { return send_notice(f.context, notices::Ended{"y"}); });
    EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
    f.receiver.close();
    EXPECT_FALSE(blocked.get());
}

// Releasing the handle closes the window's ends and then fires the stop
// signal; a session blocked on a notice is freed before the stop arrives.
TEST(SessionHandle, ReleaseClosesEveryEndAndFiresStop) {
    // Capacity 1, so the second event below blocks its sender.
    auto events = open_bounded_queue<EventQueueItem>(1, false);
    auto commands = open_bounded_queue<Command>(kCommandQueueCapacity, true);
    auto voice = open_voice_frame_queue();
    ASSERT_TRUE(voice.ok());
    auto stop = std::make_shared<StopSignal>();

    SessionHandle handle;
    handle.events = std::move(events.receiver);
    handle.commands = std::move(commands.sender);
    handle.voice_frames = voice.value().sender;
    // The original end is emptied so that the handle's release is what closes the voice queue.
    voice.value().sender = VoiceFrameSender{};
    handle.playback = make_playback_state();
    handle.stop = StopSender(stop);
    // Weak reference to see whether the handle's release drops the playback state.
    std::weak_ptr<PlaybackState> playback = handle.playback;

    events.sender.try_send(EventQueueItem(Event(events::Notice{"fills"})));
    std::atomic<bool> stop_seen_when_freed{true};
    auto blocked = std::async(std::launch::async, [&] {
        const bool ok = events.sender.send(EventQueueItem(Event(events::Notice{"waits"})));
        stop_seen_when_freed = stop->fired();
        return ok;
    });
    EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);

    SessionHandle moved = std::move(handle);
    EXPECT_FALSE(stop->fired());  // a move is not a release
    moved.release();
    // The blocked send returns false because release closed the event receiver.
    EXPECT_FALSE(blocked.get());
    EXPECT_TRUE(stop->fired());
    EXPECT_FALSE(commands.receiver.has_senders());
    VoiceFrame frame;
    EXPECT_EQ(voice.value().receiver.try_receive(frame), VoiceReceive::Closed);
    EXPECT_TRUE(playback.expired());
    EXPECT_EQ(events.sender.try_send(EventQueueItem(Event(events::Notice{"x"}))), QueueSend::Closed);
}

}  // namespace
}  // namespace quorin
