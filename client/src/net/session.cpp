#include "net/session.h"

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

#include <random>
#include <system_error>
#include <thread>

namespace quorin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using Clock = std::chrono::steady_clock;

// ---- Stop signal and handle -------------------------------------------------

StopSignal::StopSignal() : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

StopSignal::~StopSignal() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void StopSignal::fire() {
    fired_.store(true, std::memory_order_release);
    if (wake_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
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

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// How a connection ended.
struct Quiet {};
using ConnectionEnd = std::variant<Quiet, Failure>;

Failure fatal(std::string_view text) { return Failure{FailureKind::Fatal, std::string(text)}; }

// Wakes the loop's one wait; shared with callbacks that may outlive a pass.
struct LoopSignals {
    explicit LoopSignals(const asio::any_io_executor& executor) : wake(executor) {}
    asio::steady_timer wake;
    bool command_ready = false;
    bool voice_ready = false;
    bool command_wait_pending = false;
    bool voice_wait_pending = false;
};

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
    bool abandoned = false;
    bool reader_done = true;
};

template <class Ws>
asio::awaitable<std::tuple<beast::error_code, std::size_t>> read_message(Ws& ws,
                                                                         beast::flat_buffer& buffer) {
    co_return co_await ws.async_read(buffer, use_tuple);
}

asio::awaitable<void> read_socket(std::shared_ptr<ConnectionState> state,
                                  std::shared_ptr<LoopSignals> signals, SessionContext* context) {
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
        // waits here. Reading ahead by one spares a hand-over per message.
        while (state->slot && !state->abandoned) {
            state->slot_free.expires_at(Clock::time_point::max());
            co_await state->slot_free.async_wait(use_tuple);
        }
        if (state->abandoned) break;
        state->slot = std::move(item);
        signals->wake.cancel();
        if (error) break;
    }
    state->reader_done = true;
    signals->wake.cancel();
}

// The idle watchdog follows the latest activity lazily: one timer that is
// moved on only when it fires, so a busy connection changes no timer per
// message. While it is armed, the loop's never-expiring waits are never the
// earliest timer, so they cost no timer syscall either.
void arm_watchdog(const std::shared_ptr<ConnectionState>& state,
                  const std::shared_ptr<LoopSignals>& signals, Clock::duration limit,
                  Clock::time_point at) {
    state->watchdog.expires_at(at);
    state->watchdog.async_wait([state, signals, limit](const boost::system::error_code& error) {
        if (error || state->abandoned) return;
        const auto now = Clock::now();
        const auto due = state->last_activity + limit;
        if (now < due) return arm_watchdog(state, signals, limit, due);
        // The loop checks the limit before every wait and ends the connection;
        // this only wakes it. Should it be busy sending, look again later
        // rather than spin.
        signals->wake.cancel();
        arm_watchdog(state, signals, limit, now + limit);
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

bool is_allowed_retry_refusal(std::string_view message) {
    return message == "Этот аккаунт уже подключён." || message == "Много попыток входа. Подожди минуту." ||
           message == "Сервер занят. Повтори вход через секунду.";
}

void discard_waiting(SessionContext& context) {
    Command command;
    while (context.commands.try_receive(command) == QueueReceive::Item) {
    }
    VoiceFrame frame;
    while (context.voice_frames.try_receive(frame) == VoiceReceive::Frame) {
    }
}

// A socket item; none to go on with the connection.
std::optional<ConnectionEnd> handle_socket_item(SessionContext& context, ConnectionState& state,
                                                SocketItem& item, bool& signed_in) {
    if (item.error) {
        if (state.close_received) {
            if (auto marker = parse_outage_marker(state.close_reason)) {
                auto pushed = push_event(context, SessionNotice(notices::Outage{
                                                      context.last_received, marker->kind, marker->start}));
                if (!pushed) return fatal(pushed.error().text);
                context.last_text = std::string(kOutageText);
            }
            return outage_failure();
        }
        return describe_connect_error(item.error, "Кворин");
    }
    if (item.binary) {
        if (!signed_in) return std::nullopt;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(item.data.data());
        if (auto frame = parse_relayed_voice_frame(std::span(bytes, item.data.size()))) {
            receive_voice_frame(*context.playback, frame->speaker, frame->room, frame->samples);
        }
        return std::nullopt;
    }
    auto event = parse_event(item.data);
    if (!event) return fatal(kUnknownReplyText);
    if (signed_in) {
        auto pushed = push_event(context, EventQueueItem(std::move(event.value())));
        if (!pushed) return fatal(pushed.error().text);
        return std::nullopt;
    }
    // The first reply after auth.
    if (auto* welcome = std::get_if<events::Welcome>(&event.value())) {
        if (welcome->protocol != kProtocolVersion) return fatal(kProtocolMismatchText);
        discard_waiting(context);
        signed_in = true;
        context.signed_in_once = true;
        context.last_text.reset();
        auto pushed = push_event(context, EventQueueItem(std::move(event.value())));
        if (!pushed) return fatal(pushed.error().text);
        return std::nullopt;
    }
    if (auto* error = std::get_if<events::Error>(&event.value())) {
        if (context.signed_in_once && is_allowed_retry_refusal(error->message)) {
            return Failure{FailureKind::Retry, error->message};
        }
        return fatal(error->message);
    }
    return fatal(kProtocolMismatchText);
}

// The window released the session: nothing more may be written for it.
bool released(const SessionContext& context) {
    return context.stop->fired() || !context.commands.has_senders();
}

struct SessionWaits {
    asio::posix::stream_descriptor commands;
    asio::posix::stream_descriptor voice;
};

void arm_queue_waits(SessionWaits& waits, const std::shared_ptr<LoopSignals>& signals) {
    if (!signals->command_wait_pending && waits.commands.is_open()) {
        signals->command_wait_pending = true;
        waits.commands.async_wait(asio::posix::descriptor_base::wait_read,
                                  [signals](const boost::system::error_code&) {
                                      signals->command_wait_pending = false;
                                      signals->command_ready = true;
                                      signals->wake.cancel();
                                  });
    }
    if (!signals->voice_wait_pending && waits.voice.is_open()) {
        signals->voice_wait_pending = true;
        waits.voice.async_wait(asio::posix::descriptor_base::wait_read,
                               [signals](const boost::system::error_code&) {
                                   signals->voice_wait_pending = false;
                                   signals->voice_ready = true;
                                   signals->wake.cancel();
                               });
    }
}

asio::awaitable<ConnectionEnd> serve_connection(SessionContext& context, ConnectionState& state,
                                                const std::shared_ptr<LoopSignals>& signals,
                                                SessionWaits& waits, std::minstd_rand& random) {
    bool signed_in = false;
    const auto& limits = context.limits;
    for (;;) {
        const unsigned start = static_cast<unsigned>(random() % 4);
        bool served = false;
        for (unsigned k = 0; k < 4 && !served; ++k) {
            switch ((start + k) % 4) {
                case 0:  // idle watchdog
                    if (Clock::now() >= state.last_activity + limits.idle_limit) {
                        co_return outage_failure();
                    }
                    break;
                case 1:  // the socket
                    if (state.slot) {
                        SocketItem item = std::move(*state.slot);
                        state.slot.reset();
                        state.slot_free.cancel();
                        if (auto end = handle_socket_item(context, state, item, signed_in)) co_return *end;
                        served = true;
                    }
                    break;
                case 2: {  // commands
                    if (!signed_in) break;
                    Command command;
                    const auto got = context.commands.try_receive(command);
                    if (got == QueueReceive::Closed) co_return Quiet{};
                    if (got == QueueReceive::Empty) break;
                    if (released(context)) co_return Quiet{};
                    auto sent = co_await send_with_deadline(*state.connection, false,
                                                            encode_command(command), limits);
                    if (!sent.ok()) co_return sent.failure();
                    served = true;
                    break;
                }
                case 3: {  // voice frames
                    if (!signed_in) break;
                    VoiceFrame frame;
                    const auto got = context.voice_frames.try_receive(frame);
                    if (got == VoiceReceive::Closed) co_return Quiet{};
                    if (got == VoiceReceive::Empty) break;
                    if (released(context)) co_return Quiet{};
                    auto sent = co_await send_with_deadline(
                        *state.connection, true,
                        std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()),
                        limits);
                    if (!sent.ok()) co_return sent.failure();
                    served = true;
                    break;
                }
            }
        }
        if (served) continue;
        if (signed_in) arm_queue_waits(waits, signals);
        signals->wake.expires_at(Clock::time_point::max());
        co_await signals->wake.async_wait(use_tuple);
        if (signals->command_ready) {
            signals->command_ready = false;
            context.commands.clear_wake();
        }
        if (signals->voice_ready) {
            signals->voice_ready = false;
            context.voice_frames.clear_wake();
        }
    }
}

asio::awaitable<ConnectionEnd> run_connection(SessionContext& context,
                                              const std::shared_ptr<LoopSignals>& signals,
                                              SessionWaits& waits, std::minstd_rand& random) {
    auto connected = co_await connect_server(context.url, context.pin, context.limits);
    if (!connected.ok()) co_return connected.failure();
    auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<ConnectionState>(std::move(connected.value()), executor);

    if (context.last_text == kOutageText) {
        const auto* auth = std::get_if<commands::Auth>(&context.auth);
        const bool register_now = auth && auth->register_;
        if (!send_notice(context, notices::Restart{register_now})) co_return fatal(kClientClosedText);
        request_repaint(context);
        co_return Quiet{};
    }

    const std::string auth_text = encode_command(context.auth);
    // Only the first auth that gets this far registers; later ones sign in.
    if (auto* auth = std::get_if<commands::Auth>(&context.auth)) auth->register_ = false;
    auto sent = co_await send_with_deadline(*state->connection, false, auth_text, context.limits);
    if (!sent.ok()) co_return sent.failure();
    state->last_activity = Clock::now();

    watch_control_frames(*state, context);
    arm_watchdog(state, signals, context.limits.idle_limit,
                 state->last_activity + context.limits.idle_limit);
    state->reader_done = false;
    asio::co_spawn(executor, read_socket(state, signals, &context), asio::detached);

    ConnectionEnd end = co_await serve_connection(context, *state, signals, waits, random);

    // Drop the connection and let the reader finish before it goes away.
    state->abandoned = true;
    state->close_flush.cancel();
    state->watchdog.cancel();
    state->connection->close_socket();
    state->slot_free.cancel();
    while (!state->reader_done) {
        signals->wake.expires_at(Clock::time_point::max());
        co_await signals->wake.async_wait(use_tuple);
    }
    co_return end;
}

asio::posix::stream_descriptor watch_fd(const asio::any_io_executor& executor, int fd) {
    asio::posix::stream_descriptor descriptor(executor);
    if (fd >= 0) {
        const int copy = ::dup(fd);
        if (copy >= 0) descriptor.assign(copy);
    }
    return descriptor;
}

asio::awaitable<std::optional<std::string>> session_loop(SessionContext& context) {
    auto executor = co_await asio::this_coro::executor;
    auto signals = std::make_shared<LoopSignals>(executor);
    SessionWaits waits{watch_fd(executor, context.commands.wake_fd()),
                       watch_fd(executor, context.voice_frames.wake_fd())};
    std::minstd_rand random(std::random_device{}());
    const auto& limits = context.limits;
    std::uint64_t delay = 1;
    asio::steady_timer backoff(executor);
    for (;;) {
        const auto attempt_started = Clock::now();
        ConnectionEnd end = co_await run_connection(context, signals, waits, random);
        if (std::holds_alternative<Quiet>(end)) co_return std::nullopt;
        Failure failure = std::get<Failure>(std::move(end));
        if (failure.kind == FailureKind::Fatal) co_return std::move(failure.text);

        if (Clock::now() - attempt_started >= limits.backoff_reset) delay = 1;
        set_voice_room(*context.playback, std::nullopt);
        if (context.last_text != failure.text) {
            context.last_text = failure.text;
            if (failure.text == kOutageText) {
                auto pushed = push_event(context, SessionNotice(notices::Outage{
                                                      context.last_received, std::nullopt, 0}));
                if (!pushed) co_return std::string(kClientClosedText);
            }
            if (!send_notice(context, notices::Disconnected{failure.text})) {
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
    auto events = open_bounded_queue<EventQueueItem>(kEventQueueCapacity, false);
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
