/*
 * Builds a SessionHandle whose queue ends are held by SessionFarEnds. Tests use it to inject
 * events and to read the commands sent by the code under test, while both sides share the playback
 * state and the stop signal.
 */
#include "session_double.h"

#include <string>
#include <utility>

namespace quorin::test {

// The try_send result is discarded, so an event pushed into a full queue is dropped silently.
void SessionFarEnds::push(EventQueueItem item) const { (void)events.try_send(std::move(item)); }

std::vector<Command> SessionFarEnds::take_commands() {
    std::vector<Command> taken;
    Command command;
    while (commands.try_receive(command) == QueueReceive::Item) taken.push_back(std::move(command));
    return taken;
}

SessionHandle make_session_double(SessionFarEnds& far, std::size_t command_capacity) {
    auto events = open_bounded_queue<EventQueueItem>(kEventQueueCapacity, false);
    auto commands = open_bounded_queue<Command>(command_capacity, false);
    far.events = std::move(events.sender);
    far.commands = std::move(commands.receiver);
    far.playback = make_playback_state();
    far.stop = std::make_shared<StopSignal>();
    SessionHandle handle;
    handle.events = std::move(events.receiver);
    handle.commands = std::move(commands.sender);
    handle.playback = far.playback;
    handle.stop = StopSender(far.stop);
    return handle;
}

RecordedPorts recorded_ports(WindowPort* window) {
    RecordedPorts recorded;
    recorded.ports.window = window;
    // The lambda keeps a copy of unix_now and dereferences it on each call, so a test moves the
    // clock by writing through recorded.unix_now.
    recorded.ports.unix_now = [now = recorded.unix_now] { return *now; };
    return recorded;
}

ChatLine line_of(std::uint64_t room, std::int64_t id, std::uint64_t revision) {
    ChatLine line;
    line.id = id;
    line.room = room;
    line.revision = revision;
    line.name = "anna";
    line.user = 7;
    line.body = "m" + std::to_string(id);
    // Time grows with id: id 3 gives body "m3" and time 1700000003.
    line.time = 1'700'000'000 + id;
    return line;
}

}  // namespace quorin::test
