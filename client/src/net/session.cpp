#include "net/session.h"

#include "net/connect.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/process_start.h"

namespace quorin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;

// ---- Stop signal and handle -------------------------------------------------

StopSignal::StopSignal() : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void StopSignal::fire() {
    fired_.store(true, std::memory_order_release);
    if (wake_fd_) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_fd_.get(), &one, sizeof one);
    }
}

StopSender& StopSender::operator=(StopSender&& other) noexcept {
    if (this != &other) {
        fire();
        signal_ = std::move(other.signal_);
    }
    return *this;
}

void StopSender::fire() {
    if (signal_) {
        signal_->fire();
        signal_.reset();
    }
}

SessionHandle& SessionHandle::operator=(SessionHandle&& other) noexcept {
    if (this != &other) {
        release();
        events = std::move(other.events);
        commands = std::move(other.commands);
        voice_frames = std::move(other.voice_frames);
        playback = std::move(other.playback);
        stop = std::move(other.stop);
    }
    return *this;
}

void SessionHandle::release() {
    commands.release();
    voice_frames = VoiceFrameSender{};
    events.close();
    playback.reset();
    stop.fire();
}

// ---- Queue helpers ------------------------------------------------------------

namespace {

void request_repaint(const SessionContext& context) {
    if (context.repaint) context.repaint();
}

}  // namespace

Status push_event(SessionContext& context, EventQueueItem item) {
    request_repaint(context);
    if (context.events.try_send(std::move(item)) != QueueSend::Queued) {
        return Error{std::string(kEventsOverflowText)};
    }
    request_repaint(context);
    return {};
}

bool send_notice(SessionContext& context, SessionNotice notice) {
    return context.events.send(EventQueueItem(std::move(notice)));
}

// ---- Session loop ---------------------------------------------------------------

namespace {

// How a connection ended.
struct Quiet {};
using ConnectionEnd = std::variant<Quiet, Failure>;

// The loop's one wake. Whatever may have something for the loop (the socket
// reader, the idle watchdog, the command and voice queues, room in the
// window's queue, the stalled-window limit) notifies it. The loop looks at
// every source before it waits, so a notice while it is busy is not needed.
// Shared with handlers that may outlive a pass.
struct LoopWake {
    explicit LoopWake(const asio::any_io_executor& executor) : timer(executor) {}

    void notify() {
        if (waiting) timer.cancel();
    }
    asio::awaitable<void> wait() {
        waiting = true;
        timer.expires_at(Clock::time_point::max());
        co_await timer.async_wait(use_tuple);
        waiting = false;
    }

    asio::steady_timer timer;
    bool waiting = false;
    // Waits armed on the queues' eventfds, and which of them fired.
    bool command_wait_pending = false;
    bool voice_wait_pending = false;
    bool room_wait_pending = false;
    bool command_ready = false;
    bool voice_ready = false;
    bool room_ready = false;
};

// Copies of the queues' eventfds, so that closing these leaves the queues'
// own descriptors intact.
struct QueueWaits {
    asio::posix::stream_descriptor commands;
    asio::posix::stream_descriptor voice;
    asio::posix::stream_descriptor room;
};

asio::posix::stream_descriptor watch_fd(const asio::any_io_executor& executor, int fd) {
    asio::posix::stream_descriptor descriptor(executor);
    if (fd >= 0) {
        const int copy = ::dup(fd);
        if (copy >= 0) descriptor.assign(copy);
    }
    return descriptor;
}

// What the loop keeps for the whole session besides the context.
struct Loop {
    Loop(SessionContext& c, const asio::any_io_executor& executor)
        : context(c),
          wake(std::make_shared<LoopWake>(executor)),
          waits{watch_fd(executor, c.commands.wake_fd()), watch_fd(executor, c.voice_frames.wake_fd()),
                watch_fd(executor, c.events.room_fd())},
          random(std::random_device{}()),
          stall(executor) {}

    SessionContext& context;
    std::shared_ptr<LoopWake> wake;
    QueueWaits waits;
    std::minstd_rand random;
    // Since when the window's queue has been full, and the timer that wakes
    // the loop when the window has taken nothing for the stalled limit.
    std::optional<Clock::time_point> full_since;
    Deadline stall;
};

void arm_wait(asio::posix::stream_descriptor& fd, bool LoopWake::*pending, bool LoopWake::*ready,
              const std::shared_ptr<LoopWake>& wake) {
    if ((*wake).*pending || !fd.is_open()) return;
    (*wake).*pending = true;
    fd.async_wait(asio::posix::descriptor_base::wait_read,
                  [wake, pending, ready](const boost::system::error_code&) {
                      (*wake).*pending = false;
                      (*wake).*ready = true;
                      wake->notify();
                  });
}

// ---- The window's queue

enum class Delivery { Queued, Waiting, Closed, Stalled };

// Offers one item to the window's queue. While the queue is full the item
// stays with the caller and the loop is woken by room or by the stalled
// limit; only a window that takes nothing for that long ends the session.
Delivery offer_to_window(Loop& loop, EventQueueItem& item) {
    SessionContext& context = loop.context;
    if (std::exchange(loop.wake->room_ready, false)) context.events.clear_room_wake();
    request_repaint(context);
    switch (context.events.offer(item)) {
        case QueueSend::Queued:
            request_repaint(context);
            if (loop.full_since) {
                loop.full_since.reset();
                loop.stall.cancel();
            }
            return Delivery::Queued;
        case QueueSend::Closed:
            return Delivery::Closed;
        case QueueSend::Full:
            break;
    }
    const auto limit = context.limits.stalled_window_limit;
    if (!loop.full_since) {
        loop.full_since = Clock::now();
        loop.stall.arm(limit, [wake = loop.wake] { wake->notify(); });
    } else if (Clock::now() - *loop.full_since >= limit) {
        return Delivery::Stalled;
    }
    arm_wait(loop.waits.room, &LoopWake::room_wait_pending, &LoopWake::room_ready, loop.wake);
    return Delivery::Waiting;
}

// Waits for room without holding the thread.
asio::awaitable<Delivery> deliver_when_room(Loop& loop, EventQueueItem item) {
    for (;;) {
        const Delivery delivery = offer_to_window(loop, item);
        if (delivery != Delivery::Waiting) co_return delivery;
        co_await loop.wake->wait();
    }
}

// ---- One connection

struct SocketItem {
    beast::error_code error;
    bool binary = false;
    std::string data;
};

// One connection and its reader, which keeps one item waiting for the loop
// and at most one more read ahead.
struct ConnectionState {
    ConnectionState(std::unique_ptr<WsConnection> c, const asio::any_io_executor& executor)
        : connection(std::move(c)), slot_free(executor), watchdog(executor), close_flush(executor) {}
    std::unique_ptr<WsConnection> connection;
    std::optional<SocketItem> slot;
    asio::steady_timer slot_free;
    asio::steady_timer watchdog;
    Deadline close_flush;
    Clock::time_point last_activity = Clock::now();
    bool close_received = false;
    std::string close_reason;
    bool marker_reported = false;
    bool abandoned = false;
    bool reader_done = true;
    bool signed_in = false;
    // What was read and waits for room in the window's queue (the socket is
    // not read meanwhile), and the end of the connection that follows it.
    std::optional<EventQueueItem> pending;
    std::optional<ConnectionEnd> after_pending;
};

template <class Ws>
asio::awaitable<std::tuple<beast::error_code, std::size_t>> read_message(Ws& ws,
                                                                         beast::flat_buffer& buffer) {
    co_return co_await ws.async_read(buffer, use_tuple);
}

asio::awaitable<void> read_socket(std::shared_ptr<ConnectionState> state,
                                  std::shared_ptr<LoopWake> wake, SessionContext* context) {
    // One read buffer of the configured size for the connection: a fresh one
    // per message cost an allocation each time. A large message grows it;
    // it goes back to its size afterwards.
    const std::size_t kept = context->limits.read_buffer;
    beast::flat_buffer buffer;
    buffer.reserve(kept);
    while (!state->abandoned) {
        buffer.clear();
        if (buffer.capacity() > kept) {
            buffer.shrink_to_fit();
            buffer.reserve(kept);
        }
        auto [error, size] = co_await state->connection->visit(
            [&](auto& ws) { return read_message(ws, buffer); });
        (void)size;
        if (state->abandoned) break;
        SocketItem item;
        item.error = error;
        state->last_activity = Clock::now();
        if (!error) {
            item.binary = state->connection->visit([](auto& ws) { return ws.got_binary(); });
            item.data = beast::buffers_to_string(buffer.data());
            context->last_received = unix_now_secs();
        }
        // The loop takes one item at a time; the next one read meanwhile
        // waits here, and nothing more is read until the loop takes it.
        while (state->slot && !state->abandoned) {
            state->slot_free.expires_at(Clock::time_point::max());
            co_await state->slot_free.async_wait(use_tuple);
        }
        if (state->abandoned) break;
        state->slot = std::move(item);
        wake->notify();
        if (error) break;
    }
    state->reader_done = true;
    wake->notify();
}

// The idle watchdog follows the latest activity lazily: one timer that is
// moved on only when it fires, so a busy connection changes no timer per
// message. While it is armed, the loop's never-expiring waits are never the
// earliest timer, so they cost no timer syscall either.
void arm_watchdog(const std::shared_ptr<ConnectionState>& state, const std::shared_ptr<LoopWake>& wake,
                  Clock::duration limit, Clock::time_point at) {
    state->watchdog.expires_at(at);
    state->watchdog.async_wait([state, wake, limit](const boost::system::error_code& error) {
        if (error || state->abandoned) return;
        const auto now = Clock::now();
        const auto due = state->last_activity + limit;
        if (now < due) return arm_watchdog(state, wake, limit, due);
        // The loop checks the limit whenever it looks at the watchdog; this
        // only wakes it. Should it be busy, look again later rather than spin.
        wake->notify();
        arm_watchdog(state, wake, limit, now + limit);
    });
}

void watch_control_frames(ConnectionState& state, SessionContext& context) {
    ConnectionState* raw = &state;
    SessionContext* ctx = &context;
    state.connection->visit([raw, ctx](auto& ws) {
        ws.control_callback([raw, ctx](websocket::frame_type kind, beast::string_view payload) {
            raw->last_activity = Clock::now();
            if (kind != websocket::frame_type::close) {
                ctx->last_received = unix_now_secs();
                return;
            }
            raw->close_received = true;
            raw->close_reason = std::string(payload);
            // The reply to the close is written inside the read; bound it.
            const bool marker = parse_outage_marker(raw->close_reason).has_value();
            raw->close_flush.arm(marker ? ctx->limits.outage_close_flush : ctx->limits.send_limit,
                                 [raw] { raw->connection->close_socket(); });
        });
    });
}

bool is_passing_refusal(std::string_view message) {
    return message == kAlreadyConnectedText || message == kTooManyAttemptsText ||
           message == kServerBusyText;
}

void discard_waiting(SessionContext& context) {
    Command command;
    while (context.commands.try_receive(command) == QueueReceive::Item) {
    }
    VoiceFrame frame;
    while (context.voice_frames.try_receive(frame) == VoiceReceive::Frame) {
    }
}

// The window released the session: nothing more may be written for it.
bool released(const SessionContext& context) {
    return context.stop->fired() || !context.commands.has_senders();
}

// ---- The loop's steps: what one look at a source gives

struct Idle {};    // nothing there
struct Served {};  // handled; look again from a new start
struct Outgoing {  // one message to write
    bool binary = false;
    std::string data;
};
using Step = std::variant<Idle, Served, Outgoing, Quiet, Failure>;

Step ending(ConnectionEnd end) {
    if (auto* failure = std::get_if<Failure>(&end)) return std::move(*failure);
    return Quiet{};
}

Step deliver_pending(Loop& loop, ConnectionState& state) {
    const bool waited = loop.full_since.has_value();
    switch (offer_to_window(loop, *state.pending)) {
        case Delivery::Waiting:
            return Idle{};
        case Delivery::Closed:
        case Delivery::Stalled:
            return fatal_failure(kEventsOverflowText);
        case Delivery::Queued:
            break;
    }
    state.pending.reset();
    // The time the session held the server back was not the server's silence.
    if (waited) state.last_activity = Clock::now();
    if (state.after_pending) return ending(*std::exchange(state.after_pending, std::nullopt));
    return Served{};
}

Step queue_for_window(Loop& loop, ConnectionState& state, EventQueueItem item,
                      std::optional<ConnectionEnd> then = std::nullopt) {
    state.pending = std::move(item);
    state.after_pending = std::move(then);
    return deliver_pending(loop, state);
}

// The first text message after auth.
Step first_reply(Loop& loop, ConnectionState& state, Event event) {
    SessionContext& context = loop.context;
    if (const auto* welcome = std::get_if<events::Welcome>(&event)) {
        if (welcome->protocol != kProtocolVersion) return fatal_failure(kProtocolMismatchText);
        discard_waiting(context);
        state.signed_in = true;
        context.signed_in_once = true;
        context.last_loss.reset();
        return queue_for_window(loop, state, EventQueueItem(std::move(event)));
    }
    if (const auto* error = std::get_if<events::Error>(&event)) {
        // A server that has just come back may refuse a re-login for a
        // moment, as it may refuse a reconnection: both wait and try again.
        const bool resuming = context.signed_in_once || context.start == SessionStart::AfterOutage;
        if (resuming && is_passing_refusal(error->message)) {
            return Failure{FailureKind::Retry, error->message};
        }
        return fatal_failure(error->message);
    }
    return fatal_failure(kProtocolMismatchText);
}

// The outage the server's close announced, once: the loss that follows is
// not reported again.
std::optional<SessionNotice> take_announced_outage(SessionContext& context, ConnectionState& state) {
    if (!state.close_received || state.marker_reported) return std::nullopt;
    auto marker = parse_outage_marker(state.close_reason);
    if (!marker) return std::nullopt;
    state.marker_reported = true;
    context.last_loss = outage_failure();
    return SessionNotice(notices::Outage{context.last_received, marker->kind, marker->start});
}

Step handle_socket_item(Loop& loop, ConnectionState& state, SocketItem& item) {
    SessionContext& context = loop.context;
    if (item.error) {
        if (!state.close_received) return describe_connect_error(item.error, kMainApplicationName);
        if (auto notice = take_announced_outage(context, state)) {
            return queue_for_window(loop, state, std::move(*notice), outage_failure());
        }
        return outage_failure();
    }
    if (item.binary) {
        if (!state.signed_in) return Served{};
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(item.data.data());
        if (auto frame = parse_relayed_voice_frame(std::span(bytes, item.data.size()))) {
            receive_voice_frame(*context.playback, frame->speaker, frame->room, frame->samples);
        }
        return Served{};
    }
    auto event = parse_event(item.data);
    if (!event) return fatal_failure(kUnknownReplyText);
    if (!state.signed_in) return first_reply(loop, state, std::move(event.value()));
    return queue_for_window(loop, state, EventQueueItem(std::move(event.value())));
}

Step check_watchdog(const Loop& loop, const ConnectionState& state) {
    // While an event waits for room the session itself holds the server back.
    if (state.pending) return Idle{};
    if (Clock::now() >= state.last_activity + loop.context.limits.idle_limit) return outage_failure();
    return Idle{};
}

Step take_socket_item(Loop& loop, ConnectionState& state) {
    if (state.pending) return deliver_pending(loop, state);
    if (!state.slot) return Idle{};
    SocketItem item = std::move(*state.slot);
    state.slot.reset();
    state.slot_free.cancel();
    return handle_socket_item(loop, state, item);
}

Step take_command(Loop& loop, const ConnectionState& state) {
    if (!state.signed_in) return Idle{};
    Command command;
    switch (loop.context.commands.try_receive(command)) {
        case QueueReceive::Empty:
            return Idle{};
        case QueueReceive::Closed:
            return Quiet{};
        case QueueReceive::Item:
            break;
    }
    return Outgoing{false, encode_command(command)};
}

Step take_voice_frame(Loop& loop, const ConnectionState& state) {
    if (!state.signed_in) return Idle{};
    VoiceFrame frame;
    switch (loop.context.voice_frames.try_receive(frame)) {
        case VoiceReceive::Empty:
            return Idle{};
        case VoiceReceive::Closed:
            return Quiet{};
        case VoiceReceive::Frame:
            break;
    }
    return Outgoing{true, std::string(reinterpret_cast<const char*>(frame.data()), frame.size())};
}

enum class Source { Watchdog, Socket, Commands, Voice };
constexpr std::array kSources = {Source::Watchdog, Source::Socket, Source::Commands, Source::Voice};

Step look_at(Source source, Loop& loop, ConnectionState& state) {
    switch (source) {
        case Source::Watchdog:
            return check_watchdog(loop, state);
        case Source::Socket:
            return take_socket_item(loop, state);
        case Source::Commands:
            return take_command(loop, state);
        case Source::Voice:
            return take_voice_frame(loop, state);
    }
    return Idle{};
}

void arm_waits(Loop& loop, const ConnectionState& state) {
    if (!state.signed_in) return;
    arm_wait(loop.waits.commands, &LoopWake::command_wait_pending, &LoopWake::command_ready, loop.wake);
    arm_wait(loop.waits.voice, &LoopWake::voice_wait_pending, &LoopWake::voice_ready, loop.wake);
}

void clear_queue_wakes(Loop& loop) {
    if (std::exchange(loop.wake->command_ready, false)) loop.context.commands.clear_wake();
    if (std::exchange(loop.wake->voice_ready, false)) loop.context.voice_frames.clear_wake();
}

// Online: each pass looks at the four sources in turn from a random start
// (commands and voice only once signed in) and acts on the first that has
// something; with nothing anywhere it waits for the wake.
asio::awaitable<ConnectionEnd> serve_connection(Loop& loop, ConnectionState& state) {
    for (;;) {
        Step step = Idle{};
        const std::size_t first = loop.random() % kSources.size();
        for (std::size_t k = 0; k < kSources.size() && std::holds_alternative<Idle>(step); ++k) {
            step = look_at(kSources[(first + k) % kSources.size()], loop, state);
        }
        if (auto* out = std::get_if<Outgoing>(&step)) {
            if (released(loop.context)) co_return Quiet{};
            auto sent = co_await send_with_deadline(*state.connection, out->binary, out->data,
                                                    loop.context.limits);
            if (!sent) co_return sent.error();
        } else if (std::holds_alternative<Idle>(step)) {
            arm_waits(loop, state);
            co_await loop.wake->wait();
            clear_queue_wakes(loop);
        } else if (auto* failure = std::get_if<Failure>(&step)) {
            co_return std::move(*failure);
        } else if (std::holds_alternative<Quiet>(step)) {
            co_return Quiet{};
        }
    }
}

asio::awaitable<ConnectionEnd> run_connection(Loop& loop) {
    SessionContext& context = loop.context;
    auto connected = co_await connect_server(context.url, context.pin, context.limits, context.name_lookup);
    if (!connected) co_return connected.error();
    auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<ConnectionState>(std::move(connected.value()), executor);

    if (context.last_loss && context.last_loss->kind == FailureKind::Outage) {
        const auto* auth = std::get_if<commands::Auth>(&context.auth);
        const bool register_now = auth && auth->register_;
        if (!send_notice(context, notices::Restart{register_now})) co_return fatal_failure(kClientClosedText);
        request_repaint(context);
        co_return Quiet{};
    }

    const std::string auth_text = encode_command(context.auth);
    // Only the first auth that gets this far registers; later ones sign in.
    if (auto* auth = std::get_if<commands::Auth>(&context.auth)) auth->register_ = false;
    auto sent = co_await send_with_deadline(*state->connection, false, auth_text, context.limits);
    if (!sent) co_return sent.error();
    state->last_activity = Clock::now();

    watch_control_frames(*state, context);
    arm_watchdog(state, loop.wake, context.limits.idle_limit,
                 state->last_activity + context.limits.idle_limit);
    state->reader_done = false;
    asio::co_spawn(executor, read_socket(state, loop.wake, &context), asio::detached);

    ConnectionEnd end = co_await serve_connection(loop, *state);

    // Drop the connection and let the reader finish before it goes away.
    state->abandoned = true;
    state->close_flush.cancel();
    state->watchdog.cancel();
    state->connection->close_socket();
    state->slot_free.cancel();
    while (!state->reader_done) co_await loop.wake->wait();

    // An event read before the loss reaches the window before the loss.
    const auto* failure = std::get_if<Failure>(&end);
    if (state->pending && failure && failure->retries()) {
        const Delivery delivery = co_await deliver_when_room(loop, std::move(*state->pending));
        if (delivery != Delivery::Queued) co_return fatal_failure(kEventsOverflowText);
    }
    // A write can meet the server's close before the reader reports it: the
    // close's outage marker still says what ended the connection.
    if (failure && failure->kind == FailureKind::Outage) {
        if (auto notice = take_announced_outage(context, *state)) {
            const Delivery delivery = co_await deliver_when_room(loop, std::move(*notice));
            if (delivery != Delivery::Queued) co_return fatal_failure(kEventsOverflowText);
            co_return outage_failure();
        }
    }
    co_return end;
}

asio::awaitable<std::optional<std::string>> session_loop(SessionContext& context) {
    Loop loop(context, co_await asio::this_coro::executor);
    const auto& limits = context.limits;
    std::uint64_t delay = 1;
    asio::steady_timer backoff(co_await asio::this_coro::executor);
    for (;;) {
        const auto attempt_started = Clock::now();
        ConnectionEnd end = co_await run_connection(loop);
        if (std::holds_alternative<Quiet>(end)) co_return std::nullopt;
        Failure failure = std::get<Failure>(std::move(end));
        if (!failure.retries()) co_return std::move(failure.text);

        if (Clock::now() - attempt_started >= limits.backoff_reset) delay = 1;
        set_voice_room(*context.playback, std::nullopt);
        if (context.last_loss != failure) {
            context.last_loss = failure;
            if (failure.kind == FailureKind::Outage) {
                const Delivery delivery = co_await deliver_when_room(
                    loop, SessionNotice(notices::Outage{context.last_received, std::nullopt, 0}));
                if (delivery == Delivery::Closed) co_return std::string(kClientClosedText);
                if (delivery == Delivery::Stalled) co_return std::string(kEventsOverflowText);
            }
            if (!send_notice(context, notices::Disconnected{failure.text, failure.kind})) {
                co_return std::string(kClientClosedText);
            }
            request_repaint(context);
        }
        backoff.expires_after(limits.backoff_unit * static_cast<std::int64_t>(delay));
        co_await backoff.async_wait(use_tuple);
        delay = std::min(delay * 2, limits.backoff_max_units);
    }
}

asio::awaitable<void> wait_for_stop(std::shared_ptr<StopSignal> stop) {
    auto executor = co_await asio::this_coro::executor;
    auto descriptor = watch_fd(executor, stop->wake_fd());
    while (!stop->fired()) {
        if (!descriptor.is_open()) co_return;  // no eventfd: the loop's own checks remain
        co_await descriptor.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
    }
}

// Races the loop and the stop signal; none when stopped or ended quietly.
std::optional<std::string> session_task(SessionContext& context, asio::io_context& io) {
    std::optional<std::optional<std::string>> loop_result;
    bool stopped = false;
    asio::co_spawn(io, session_loop(context),
                   [&](std::exception_ptr error, std::optional<std::string> text) {
                       if (error) {
                           try {
                               std::rethrow_exception(error);
                           } catch (const std::exception& e) {
                               text = e.what();
                           } catch (...) {
                               text = "unknown failure";
                           }
                       }
                       loop_result = std::move(text);
                       io.stop();
                   });
    asio::co_spawn(io, wait_for_stop(context.stop), [&](std::exception_ptr) {
        if (context.stop->fired()) {
            stopped = true;
            io.stop();
        }
    });
    io.run();
    if (stopped || context.stop->fired() || !loop_result) return std::nullopt;
    return *loop_result;
}

}  // namespace

void session_thread(SessionContext context, std::function<void()> on_exit) {
    std::optional<std::string> final_text;
    try {
        asio::io_context io(1);
        final_text = session_task(context, io);
    } catch (const std::system_error& e) {
        final_text = e.code().message();
    } catch (const std::exception& e) {
        final_text = e.what();
    }
    if (final_text) {
        send_notice(context, notices::Ended{std::move(*final_text)});
        request_repaint(context);
    }
    {
        SessionContext gone = std::move(context);
    }
    if (on_exit) on_exit();
}

SessionHandle spawn_session(std::string url, std::string pin, Command auth, RepaintRequest repaint,
                            SessionOptions options) {
    auto commands = open_bounded_queue<Command>(kCommandQueueCapacity, true);
    auto voice = open_voice_frame_queue();
    auto events = open_bounded_queue<EventQueueItem>(kEventQueueCapacity, false, true);
    auto stop = std::make_shared<StopSignal>();
    auto playback = make_playback_state();

    SessionHandle handle;
    handle.events = std::move(events.receiver);
    handle.commands = std::move(commands.sender);
    handle.playback = playback;
    handle.stop = StopSender(stop);

    // What the thread would have sent had it started and failed at once.
    const auto fail_at_once = [&](std::string text) {
        events.sender.try_send(EventQueueItem(SessionNotice(notices::Ended{std::move(text)})));
        if (repaint) repaint();
    };
    if (!voice) {
        fail_at_once(voice.error().text);
        return handle;
    }
    handle.voice_frames = voice.value().sender;

    auto context = std::make_shared<SessionContext>();
    context->events = std::move(events.sender);
    context->commands = std::move(commands.receiver);
    context->voice_frames = std::move(voice.value().receiver);
    context->playback = playback;
    context->repaint = repaint;
    context->url = std::move(url);
    context->pin = std::move(pin);
    context->auth = std::move(auth);
    context->stop = stop;
    context->limits = options.limits;
    context->start = options.start;
    context->name_lookup = std::move(options.name_lookup);

    std::function<void()> body = [context, on_exit = options.on_exit]() mutable {
        session_thread(std::move(*context), std::move(on_exit));
    };
    try {
        if (options.start_thread) {
            options.start_thread(std::move(body));
        } else {
            std::thread(std::move(body)).detach();
        }
    } catch (const std::system_error& e) {
        SessionContext unused = std::move(*context);
        unused.events.try_send(EventQueueItem(SessionNotice(notices::Ended{e.code().message()})));
        if (unused.repaint) unused.repaint();
    }
    return handle;
}

}  // namespace quorin
