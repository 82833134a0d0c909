#include "server.h"

#include <quorin/outage.h>

#include "net/session_limits.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <optional>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace devserver {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    virtual ~Connection() = default;
    virtual void push_text(std::string text) = 0;
    virtual void push_binary(std::string bytes) = 0;
    // Queues a close frame with `reason`; nothing is sent after it.
    virtual void push_close(std::string reason) = 0;
    // Drops the socket at once.
    virtual void abort() = 0;
    // Reads again once the hub has answered a sign-in.
    virtual void resume() = 0;
    // Resets the connection and frees what it had queued.
    virtual void drop(const char* why) = 0;
    // Bytes queued and not yet taken by the socket.
    virtual std::size_t backlog() const = 0;
};

namespace {

constexpr auto handshake_limit = std::chrono::seconds(10);
// About a second of voice from eight speakers.
constexpr std::size_t voice_backlog_bytes = 8 * 50 * 649;

// What the peer's TCP has acknowledged of the bytes sent on `fd`: the
// kernel's tcp_info, whose first fields are the C library's `tcp_info`; none
// where the kernel gives fewer.
std::optional<std::uint64_t> bytes_acked(int fd) {
    struct KernelTcpInfo {
        tcp_info base;
        std::uint64_t pacing_rate, max_pacing_rate, bytes_acked;
    } info{};
    static_assert(offsetof(KernelTcpInfo, bytes_acked) == 120, "the kernel's layout");
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || length < sizeof info) return std::nullopt;
    return info.bytes_acked;
}

struct Outgoing {
    enum class Kind { text, binary, ping, close } kind;
    std::string data;
};

template <class Stream>
class ConnectionOf final : public Connection {
public:
    template <class... Args>
    ConnectionOf(Server& server, std::uint64_t id, Args&&... args)
        : server_(server),
          id_(id),
          ws_(std::forward<Args>(args)...),
          wake_(ws_.get_executor()),
          gate_(ws_.get_executor()),
          stall_(ws_.get_executor()),
          ping_timer_(ws_.get_executor()) {}

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        error_code ec;
        auto& tcp_layer = beast::get_lowest_layer(ws_);
        if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
            tcp_layer.expires_after(handshake_limit);
            co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                      asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return finish();
        }
        tcp_layer.expires_never();
        timeout_.handshake_timeout = handshake_limit;
        // Beast's idle timer runs from the start of a read, however long; with
        // keep-alive pings on it only ends a peer that sent nothing at all,
        // not even the pongs to our pings, for the second half of the limit.
        timeout_.idle_timeout = server_.ping_interval() * 3;
        timeout_.keep_alive_pings = true;
        ws_.set_option(timeout_);
        // The client's own limit on a message.
        ws_.read_message_max(quorin::SessionLimits{}.message_max);
        co_await ws_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return finish();

        accepted_ = true;
        // Registrations share their hashing places by address.
        error_code unknown;
        const auto remote = tcp_layer.socket().remote_endpoint(unknown);
        server_.hub().on_open(id_, unknown ? std::string() : remote.address().to_string());
        asio::co_spawn(ws_.get_executor(), write_loop(), asio::detached);
        asio::co_spawn(ws_.get_executor(), ping_loop(), asio::detached);

        beast::flat_buffer buffer;
        while (!stopped_) {
            // Not read while its sign-in is hashed (what follows must come
            // after the answer) or while it leaves much unread.
            if (!aborted_ && (server_.hub().waiting(id_) || backlog_ > read_pause_bytes)) {
                // Beast's idle limit would count this pause against the peer
                // and close without the reset; a peer that takes nothing
                // meanwhile is the stall watch's to end. The next read arms
                // the limit again.
                websocket::stream_base::timeout paused = timeout_;
                paused.idle_timeout = websocket::stream_base::none();
                ws_.set_option(paused);
                gate_.expires_at(asio::steady_timer::time_point::max());
                co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                ws_.set_option(timeout_);
                continue;
            }
            co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            if (ws_.got_text()) {
                auto data = buffer.cdata();
                server_.hub().on_text(
                    id_, std::string_view(static_cast<const char*>(data.data()), data.size()));
            } else {
                auto data = buffer.cdata();
                server_.hub().on_binary(
                    id_, std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
            }
            buffer.consume(buffer.size());
        }
        finish();
    }

    void push_text(std::string text) override { push(Outgoing{Outgoing::Kind::text, std::move(text)}); }

    void push_binary(std::string bytes) override {
        // Voice is worth nothing late: a peer that lags a second behind loses frames.
        if (backlog_ > voice_backlog_bytes) return;
        push(Outgoing{Outgoing::Kind::binary, std::move(bytes)});
    }

    void push_close(std::string reason) override {
        if (!accepted_) return abort();  // still in its handshake: nothing to say yet
        push(Outgoing{Outgoing::Kind::close, std::move(reason)});
    }

    void abort() override {
        aborted_ = true;
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        gate_.cancel();
    }

    void resume() override { gate_.cancel(); }

    void drop(const char* why) override {
        release_backlog();
        if (aborted_) return;
        std::fprintf(stderr, "connection %llu: %s, dropped\n", static_cast<unsigned long long>(id_), why);
        // A reset, not a close: the kernel throws away what the peer left
        // unread on both sides instead of holding it for a peer that never reads.
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().set_option(asio::socket_base::linger(true, 0), ignored);
        abort();
    }

    std::size_t backlog() const override { return backlog_; }

private:
    void push(Outgoing item) {
        if (stopped_ || aborted_ || close_queued_) return;
        const std::size_t size = item.data.size();
        if (backlog_ + size > max_backlog_bytes) return drop("peer does not read");
        if (item.kind == Outgoing::Kind::close) close_queued_ = true;
        backlog_ += size;
        queue_.push_back(std::move(item));
        wake_.cancel();
        // May drop this connection, or others holding more.
        server_.backlog_grew(size);
    }

    // Gives back to the server's total everything this connection holds.
    void release_backlog() {
        if (released_) return;
        released_ = true;
        server_.backlog_shrank(backlog_);
        backlog_ = 0;
        queue_.clear();
    }

    // A write that the peer takes nothing of for a ping interval means a
    // peer that does not read: the client's own window holds it back for at
    // most 10 s, and it answers a ping within 8 s. A large answer to a peer
    // that reads slowly may take longer: it is watched for another interval
    // while the peer acknowledges more of it.
    void watch_write() {
        write_done_ = false;
        watch_stall(++writes_, acked());
    }
    void watch_stall(std::uint64_t number, std::optional<std::uint64_t> acked_before) {
        stall_.expires_after(server_.ping_interval());
        stall_.async_wait([this, self = shared_from_this(), number, acked_before](error_code ec) {
            if (ec || writes_ != number || write_done_) return;
            const std::optional<std::uint64_t> now = acked();
            if (now && acked_before && *now > *acked_before) return watch_stall(number, now);
            drop("peer takes nothing");
        });
    }
    std::optional<std::uint64_t> acked() {
        return bytes_acked(beast::get_lowest_layer(ws_).socket().native_handle());
    }

    asio::awaitable<void> write_loop() {
        auto self = shared_from_this();
        error_code ec;
        while (!stopped_ && !aborted_) {
            if (queue_.empty()) {
                wake_.expires_at(asio::steady_timer::time_point::max());
                co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            // Counted in the backlog until the socket has taken it.
            Outgoing item = std::move(queue_.front());
            queue_.pop_front();
            watch_write();
            switch (item.kind) {
            case Outgoing::Kind::text:
                ws_.text(true);
                co_await ws_.async_write(asio::buffer(item.data),
                                         asio::redirect_error(asio::use_awaitable, ec));
                break;
            case Outgoing::Kind::binary:
                ws_.binary(true);
                co_await ws_.async_write(asio::buffer(item.data),
                                         asio::redirect_error(asio::use_awaitable, ec));
                break;
            case Outgoing::Kind::ping:
                co_await ws_.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
                break;
            case Outgoing::Kind::close:
                co_await ws_.async_close(
                    websocket::close_reason(websocket::close_code::going_away, item.data),
                    asio::redirect_error(asio::use_awaitable, ec));
                break;
            }
            write_done_ = true;
            stall_.cancel();
            if (!released_) {
                backlog_ -= item.data.size();
                server_.backlog_shrank(item.data.size());
            }
            if (backlog_ <= read_pause_bytes) gate_.cancel();
            if (ec) co_return abort();
            // The reader sees the peer's answer and ends the connection.
            if (item.kind == Outgoing::Kind::close) co_return;
        }
    }

    asio::awaitable<void> ping_loop() {
        auto self = shared_from_this();
        error_code ec;
        while (!stopped_) {
            ping_timer_.expires_after(server_.ping_interval());
            co_await ping_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (stopped_) break;
            push(Outgoing{Outgoing::Kind::ping, {}});
        }
    }

    void finish() {
        if (stopped_) return;
        stopped_ = true;
        release_backlog();
        wake_.cancel();
        stall_.cancel();
        ping_timer_.cancel();
        abort();
        if (accepted_) server_.hub().on_close(id_);
        server_.detach(id_);
    }

    Server& server_;
    std::uint64_t id_;
    websocket::stream<Stream> ws_;
    websocket::stream_base::timeout timeout_{};
    asio::steady_timer wake_;
    asio::steady_timer gate_;   // the paused reader waits on it
    asio::steady_timer stall_;  // runs while a write is under way
    asio::steady_timer ping_timer_;
    std::deque<Outgoing> queue_;
    std::size_t backlog_ = 0;
    std::uint64_t writes_ = 0;
    bool write_done_ = true;
    bool accepted_ = false;
    bool close_queued_ = false;
    bool aborted_ = false;   // the socket is closed
    bool released_ = false;  // the backlog is given back; nothing more is counted
    bool stopped_ = false;
};

}  // namespace

quorin::Result<std::unique_ptr<Server>> Server::start(asio::io_context& io, const Options& options,
                                                      StateFile* state, LoadedState loaded) {
    std::unique_ptr<Server> server(new Server(io));
    server->ping_interval_ = std::chrono::milliseconds(options.ping_ms);
    error_code ec;
    if (options.tls) {
        asio::ssl::context tls(asio::ssl::context::tls_server);
        tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1);
        tls.use_certificate_chain_file(options.tls->certificate, ec);
        if (ec)
            return quorin::Error{"Не удалось прочитать сертификат " + options.tls->certificate +
                                 ": " + ec.message()};
        tls.use_private_key_file(options.tls->key, asio::ssl::context::pem, ec);
        if (ec)
            return quorin::Error{"Не удалось прочитать ключ " + options.tls->key + ": " +
                                 ec.message()};
        server->tls_.emplace(std::move(tls));
    }
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
    server->acceptor_.open(endpoint.protocol(), ec);
    if (!ec) server->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) server->acceptor_.bind(endpoint, ec);
    if (!ec) server->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return quorin::Error{"Не удалось открыть порт " + std::to_string(options.port) + ": " +
                             ec.message()};
    server->port_ = server->acceptor_.local_endpoint().port();

    auto workers = PasswordWorkers::start(io.get_executor());
    if (!workers) return workers.error();
    server->workers_ = std::move(*workers);

    HubSettings settings;
    settings.channels = options.channels;
    settings.password_iterations = options.password_iterations;
    settings.hasher = server->workers_.get();
    server->hub_ = std::make_unique<ChatHub>(std::move(settings), *server, state, std::move(loaded));
    asio::co_spawn(io, server->accept_loop(), asio::detached);
    return server;
}

Server::~Server() = default;

asio::awaitable<void> Server::accept_loop() {
    error_code ec;
    while (!stopping_) {
        tcp::socket socket = co_await acceptor_.async_accept(
            asio::redirect_error(asio::use_awaitable, ec));
        if (stopping_) co_return;
        if (ec) {
            // Out of descriptors and the like: pause instead of spinning.
            std::fprintf(stderr, "accept: %s\n", ec.message().c_str());
            asio::steady_timer pause(io_, std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        std::uint64_t id = next_id_++;
        if (tls_) {
            auto c = std::make_shared<ConnectionOf<beast::ssl_stream<beast::tcp_stream>>>(
                *this, id, std::move(socket), *tls_);
            attach(id, c);
            asio::co_spawn(io_, c->run(), asio::detached);
        } else {
            auto c = std::make_shared<ConnectionOf<beast::tcp_stream>>(*this, id, std::move(socket));
            attach(id, c);
            asio::co_spawn(io_, c->run(), asio::detached);
        }
    }
}

void Server::attach(std::uint64_t id, std::shared_ptr<Connection> connection) {
    connections_[id] = std::move(connection);
}

void Server::detach(std::uint64_t id) {
    connections_.erase(id);
    if (stopping_ && connections_.empty()) grace_.cancel();
}

void Server::send(std::uint64_t peer, std::string text) {
    if (auto it = connections_.find(peer); it != connections_.end())
        it->second->push_text(std::move(text));
}

void Server::send_binary(std::uint64_t peer, std::string bytes) {
    if (auto it = connections_.find(peer); it != connections_.end())
        it->second->push_binary(std::move(bytes));
}

void Server::end(std::uint64_t peer) {
    if (auto it = connections_.find(peer); it != connections_.end()) it->second->push_close({});
}

void Server::resume(std::uint64_t peer) {
    if (auto it = connections_.find(peer); it != connections_.end()) it->second->resume();
}

void Server::backlog_grew(std::size_t bytes) {
    total_backlog_ += bytes;
    while (total_backlog_ > max_total_backlog_bytes) {
        Connection* largest = nullptr;
        for (auto& [id, connection] : connections_)
            if (!largest || connection->backlog() > largest->backlog()) largest = connection.get();
        if (!largest || largest->backlog() == 0) break;
        largest->drop("the server's unsent data is full");
    }
}

void Server::backlog_shrank(std::size_t bytes) { total_backlog_ -= bytes; }

void Server::close_for_outage(const std::string& kind) {
    std::string reason = "quorin:" + kind + ":" + std::to_string(quorin::unix_now_secs());
    for (auto& [id, connection] : connections_) connection->push_close(reason);
}

void Server::stop() {
    if (stopping_) return;
    stopping_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    for (auto& [id, connection] : connections_) connection->push_close({});
    // Peers that do not answer the close in time are cut off.
    grace_.expires_after(std::chrono::milliseconds(500));
    grace_.async_wait([this](error_code ec) {
        if (ec) return;
        auto open = connections_;
        for (auto& [id, connection] : open) connection->abort();
    });
}

}  // namespace devserver
