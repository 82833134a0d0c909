/*
 * Checks send_command against a real bounded command queue: which refusals it reports and with
 * which status text, that a queued command leaves the status as it was, and that a full or closed
 * queue refuses the new command while keeping what was already queued.
 */
#include "net/send_command.h"

#include <gtest/gtest.h>

namespace quorin {
namespace {

// A link that is connected, has a session and sends into a queue of kCommandQueueCapacity
// commands; the test keeps the receiving end to see exactly what arrived.
struct Wired {
    Wired() {
        auto ends = open_bounded_queue<Command>(kCommandQueueCapacity, true);
        receiver = std::move(ends.receiver);
        link.session.emplace();
        link.session->commands = std::move(ends.sender);
        link.connected = true;
    }
    SessionLink link;
    QueueReceiver<Command> receiver;
};

const std::string kNotSent = "Не удалось отправить команду. Проверь соединение.";
const std::string kReconnecting = "Соединение восстанавливается.";

TEST(SendCommand, RefusalsAndTheirTexts) {
    struct Case {
        const char* name;
        bool connected;
        bool with_session;
        std::string text;
    };
    // Being disconnected wins over a missing session: both disconnected rows give the reconnecting
    // text, and only a connected link without a session gives the not-sent text.
    const Case cases[] = {
        {"not connected, no session", false, false, kReconnecting},
        {"not connected, with session", false, true, kReconnecting},
        {"connected, no session", true, false, kNotSent},
    };
    for (const auto& c : cases) {
        Wired w;
        w.link.connected = c.connected;
        if (!c.with_session) w.link.session.reset();
        // A stale text shows that a refusal overwrites the status rather than only filling an
        // empty one.
        w.link.status_text = "старый текст";
        EXPECT_FALSE(send_command(w.link, Command(commands::Sit{}))) << c.name;
        EXPECT_EQ(w.link.status_text, c.text) << c.name;
        Command out;
        // A refused command must not reach the queue in any of the cases.
        EXPECT_NE(w.receiver.try_receive(out), QueueReceive::Item) << c.name;
    }
}

TEST(SendCommand, QueuesWithoutTouchingTheStatus) {
    Wired w;
    w.link.status_text = "прежний";
    EXPECT_TRUE(send_command(w.link, Command(commands::Open{5})));
    EXPECT_EQ(w.link.status_text, "прежний");
    Command out;
    ASSERT_EQ(w.receiver.try_receive(out), QueueReceive::Item);
    EXPECT_EQ(out, Command(commands::Open{5}));
}

TEST(SendCommand, FullQueueKeepsTheEarlierCommands) {
    Wired w;
    for (std::uint64_t i = 0; i < kCommandQueueCapacity; ++i) {
        ASSERT_TRUE(send_command(w.link, Command(commands::Open{i})));
    }
    // One command past capacity is refused with the not-sent text; the loop below then finds the
    // earlier ones in their sending order and nothing after them.
    EXPECT_FALSE(send_command(w.link, Command(commands::Open{99})));
    EXPECT_EQ(w.link.status_text, kNotSent);
    for (std::uint64_t i = 0; i < kCommandQueueCapacity; ++i) {
        Command out;
        ASSERT_EQ(w.receiver.try_receive(out), QueueReceive::Item);
        EXPECT_EQ(out, Command(commands::Open{i}));
    }
    Command out;
    EXPECT_EQ(w.receiver.try_receive(out), QueueReceive::Empty);
}

TEST(SendCommand, ClosedQueueAndTheLatestRefusalWins) {
    Wired w;
    w.receiver.close();  // the session thread has ended
    EXPECT_FALSE(send_command(w.link, Command(commands::Stand{})));
    EXPECT_EQ(w.link.status_text, kNotSent);
    // After the closed-queue refusal has set its text, a refusal for being disconnected replaces
    // it.
    w.link.connected = false;
    EXPECT_FALSE(send_command(w.link, Command(commands::Stand{})));
    EXPECT_EQ(w.link.status_text, kReconnecting);
}

}  // namespace
}  // namespace quorin
