#include "net/report_worker.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/crypto.h>

#include <memory>
#include <system_error>
#include <thread>

#include "net/connect.h"

namespace quorin {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// Waits for the first thing the server sends. Pings and closes count too:
// the WebSocket layer would answer them and read on, so the first one drops
// the connection instead.
template <class Ws>
asio::awaitable<void> read_one(Ws& ws, WsConnection& connection) {
    WsConnection* raw = &connection;
    ws.control_callback(
        [raw](beast::websocket::frame_type, beast::string_view) { raw->close_socket(); });
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<void> one_shot_exchange(std::string url, std::string pin, Command command,
                                        SessionLimits limits, NameLookup lookup) {
    auto connected = co_await connect_server(std::move(url), std::move(pin), limits, std::move(lookup));
    if (!connected.ok()) co_return;
    WsConnection& connection = *connected.value();
    // The only message on this connection: no auth before it.
    (void)co_await send_with_deadline(connection, false, encode_command(command), limits);
    auto executor = co_await asio::this_coro::executor;
    Deadline deadline(executor);
    WsConnection* raw = &connection;
    deadline.arm(limits.report_wait, [raw] { raw->close_socket(); });
    co_await connection.visit([&](auto& ws) { return read_one(ws, connection); });
    deadline.cancel();
    // Dropped without a closing handshake.
}

void report_worker(QueueReceiver<ReportJob> jobs, SessionLimits limits, NameLookup lookup) {
    std::unique_ptr<asio::io_context> io;
    try {
        io = std::make_unique<asio::io_context>(1);
    } catch (const std::exception&) {
        return;  // the queue closes with us; later jobs are dropped
    }
    ReportJob job;
    while (jobs.receive(job)) {
        asio::co_spawn(*io,
                       one_shot_exchange(job.settings.url, job.settings.pin, std::move(job.command),
                                         limits, lookup),
                       asio::detached);
        io->restart();
        try {
            io->run();
        } catch (const std::exception&) {
        }
        job = ReportJob{};
    }
    // The thread is detached and may still be ending when the process does;
    // OpenSSL's per-thread random generators are freed here, while the
    // thread is whole, not in its exit handlers.
    OPENSSL_thread_stop();
}

QueueSender<ReportJob> start_report_worker(SessionLimits limits, NameLookup lookup) {
    auto ends = open_bounded_queue<ReportJob>(kReportQueueCapacity, false);
    try {
        std::thread(report_worker, std::move(ends.receiver), limits, std::move(lookup)).detach();
    } catch (const std::system_error&) {
        // No worker: the receiver is gone, so every job is dropped at once.
    }
    return std::move(ends.sender);
}

void queue_report(ServerSettings settings, Command command) {
    // Filled once, never emptied: the detached worker may outlive main.
    static QueueSender<ReportJob>* const sender = new QueueSender<ReportJob>(start_report_worker());
    sender->send(ReportJob{std::move(settings), std::move(command)});
}

}  // namespace quorin
