/*
 * Runs a loopback WebSocket server, plain or over TLS, for client tests: one thread accepts
 * connections and starts a thread per connection that runs the current script against a
 * ServerConnImpl. All shared state sits in Impl under one mutex and one condition variable,
 * notified on each new connection, recorded frame, finished connection and stop, so every wait
 * method and wait_stop wake on the same signal. The destructor sets stopping and shuts down every
 * open socket and the acceptor to wake blocked calls, then joins the accept thread before the
 * connection threads. The default script accepts, answers the first frame with a welcome and reads
 * until the client goes.
 */
#include "chat_server_fixture.h"

#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <set>

namespace quorin::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// connection_times doubles as the count of connections ever accepted and the next index; active
// counts connection threads still running; open_fds lists the sockets the destructor must shut
// down.
struct ChatServerFixture::Impl {
    ServerOptions options;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::unique_ptr<ssl::context> tls;
    std::thread accept_thread;
    std::vector<std::thread> threads;

    mutable std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    Script script;
    std::vector<RecordedFrame> frames;
    std::vector<std::chrono::steady_clock::time_point> connection_times;
    int active = 0;
    std::set<int> open_fds;
};

// Blocks the connection's thread until the fixture starts to stop.
void ServerConn::hold() { server_.wait_stop(); }

void ServerConn::record(const RecordedFrame& frame) {
    server_.record(frame);
}

// A welcome with a fixed name "tester" and server_version "test", the protocol and id as given.
std::string ServerConn::welcome_text(int protocol, std::uint64_t id) {
    return R"({"op":"welcome","id":)" + std::to_string(id) + R"(,"name":"tester","protocol":)" +
           std::to_string(protocol) + R"(,"server_version":"test"})";
}

// Reads one frame whatever it holds and answers it with the welcome; false when either the read or
// the send fails.
bool ServerConn::sign_in(int protocol, std::uint64_t id) {
    if (!read_frame()) return false;
    return send_text(welcome_text(protocol, id));
}

// Each frame is recorded by read_frame; the loop ends at the first failed read, which is how a
// close, a reset or a shutdown shows.
void ServerConn::read_until_closed() {
    while (read_frame()) {
    }
}

// Stream is either a plain TCP socket or an SSL stream over one; only tls_handshake treats them
// differently.
template <class Stream>
class ServerConnImpl final : public ServerConn {
public:
    ServerConnImpl(ChatServerFixture& server, int index, Stream stream)
        : ServerConn(server, index), ws_(std::move(stream)) {}

    // The TLS handshake comes first; messages up to 64 MiB are then accepted.
    bool accept_websocket() override {
        if (!tls_handshake()) return false;
        beast::error_code ec;
        ws_.read_message_max(64 * 1024 * 1024);
        ws_.accept(ec);
        return !ec;
    }

    // Answers one HTTP request with the given status instead of an upgrade and then closes the
    // socket.
    void reply_http(unsigned status) override {
        if (!tls_handshake()) return;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        beast::error_code ec;
        http::read(ws_.next_layer(), buffer, request, ec);
        if (ec) return;
        // 11 stands for HTTP/1.1 in Beast's version numbering.
        http::response<http::string_body> response{static_cast<http::status>(status), 11};
        response.set(http::field::content_type, "text/plain");
        response.body() = "not here";
        response.prepare_payload();
        response.keep_alive(false);
        http::write(ws_.next_layer(), response, ec);
        drop();
    }

    // Each frame is recorded with its connection's index and arrival time before it is returned.
    std::optional<RecordedFrame> read_frame() override {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws_.read(buffer, ec);
        if (ec) return std::nullopt;
        RecordedFrame frame;
        frame.connection = index_;
        frame.binary = ws_.got_binary();
        frame.data = beast::buffers_to_string(buffer.data());
        frame.at = std::chrono::steady_clock::now();
        record(frame);
        return frame;
    }

    bool send_text(const std::string& text) override {
        beast::error_code ec;
        // The message type is set before every write because the stream keeps the last one chosen.
        ws_.text(true);
        ws_.write(asio::buffer(text), ec);
        return !ec;
    }

    bool send_binary(const std::string& bytes) override {
        beast::error_code ec;
        ws_.binary(true);
        ws_.write(asio::buffer(bytes), ec);
        return !ec;
    }

    bool ping(const std::string& payload) override {
        beast::error_code ec;
        websocket::ping_data data;
        data.assign(payload.data(), payload.size());
        ws_.ping(data, ec);
        return !ec;
    }

    bool send_close_frame(const std::string& reason) override {
        // Written below the WebSocket layer, which would read on for the reply.
        std::string frame{'\x88', static_cast<char>(2 + reason.size()), '\x03', '\xe9'};
        // The length byte counts the two bytes before the reason plus the reason itself.
        frame += reason;
        beast::error_code ec;
        asio::write(ws_.next_layer(), asio::buffer(frame), ec);
        return !ec;
    }

    // Bytes waiting unread in the kernel's receive buffer, from FIONREAD; 0 when the query fails.
    std::size_t unread_bytes() override {
        int count = 0;
        if (::ioctl(beast::get_lowest_layer(ws_).native_handle(), FIONREAD, &count) != 0) return 0;
        return static_cast<std::size_t>(count);
    }

    // A clean close: sends a close frame with going_away and the reason.
    void close(const std::string& reason) override {
        beast::error_code ec;
        ws_.close(websocket::close_reason(websocket::close_code::going_away, reason), ec);
        // Wait for the client's reply and the end of the stream.
        beast::flat_buffer buffer;
        while (!ec) ws_.read(buffer, ec);
        drop();
    }

    // The mutex keeps the destructor from shutting down this descriptor between its removal from
    // open_fds and the close.
    void drop() override {
        auto& socket = beast::get_lowest_layer(ws_);
        std::lock_guard lock(server_.impl_->mutex);
        // Forget the descriptor before it can be reused by another socket.
        server_.impl_->open_fds.erase(socket.native_handle());
        beast::error_code ec;
        socket.close(ec);
    }

    // Linger on with a zero timeout makes the close send a reset instead of an orderly end.
    void reset() override {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).set_option(asio::socket_base::linger(true, 0), ec);
        drop();
    }

    // Shuts down both directions without closing, so blocked reads on this socket end while the
    // descriptor stays registered.
    void interrupt() override { ::shutdown(beast::get_lowest_layer(ws_).native_handle(), SHUT_RDWR); }

    bool handshake_tls() override { return tls_handshake(); }

private:
    // Only the SSL stream performs a server-side handshake; a plain socket has nothing to do.
    bool tls_handshake() {
        if constexpr (std::is_same_v<Stream, ssl::stream<tcp::socket>>) {
            beast::error_code ec;
            ws_.next_layer().handshake(ssl::stream_base::server, ec);
            return !ec;
        } else {
            return true;
        }
    }

    websocket::stream<Stream> ws_;
};

// The default script stays until set_script replaces it.
ChatServerFixture::ChatServerFixture(ServerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->script = [](ServerConn& conn) {
        if (!conn.accept_websocket()) return;
        if (!conn.sign_in()) return;
        conn.read_until_closed();
    };
    // Certificate chain and private key come from PEM text in the options.
    if (impl_->options.tls) {
        impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        const auto& cert = *impl_->options.tls;
        impl_->tls->use_certificate_chain(asio::buffer(cert.cert_pem));
        impl_->tls->use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, read back into port_ after listen.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    // Buffer and segment options are set on the listening socket before bind and listen so that
    // accepted connections take them from it.
    if (impl_->options.receive_buffer > 0) {
        impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(impl_->options.receive_buffer));
    }
    if (impl_->options.max_segment > 0) {
        // Loopback's 64 KiB segments let the client's send buffer grow to
        // megabytes; small ones keep it near its start.
        const int segment = impl_->options.max_segment;
        ::setsockopt(impl_->acceptor.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    }
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();

    impl_->accept_thread = std::thread([this] {
        for (;;) {
            beast::error_code ec;
            tcp::socket socket(impl_->io);
            impl_->acceptor.accept(socket, ec);
            // The lock is taken after every accept, failed or not, so the acceptor's shutdown in
            // the destructor ends this loop through the stopping check.
            std::unique_lock lock(impl_->mutex);
            if (impl_->stopping) return;
            if (ec) continue;
            // Index is the order of arrival from 0, the same value later stored in each
            // RecordedFrame's connection.
            const int index = static_cast<int>(impl_->connection_times.size());
            impl_->connection_times.push_back(std::chrono::steady_clock::now());
            ++impl_->active;
            const int fd = socket.native_handle();
            impl_->open_fds.insert(fd);
            // The script is copied under the lock, so a later set_script changes only connections
            // accepted after it.
            Script script = impl_->script;
            impl_->changed.notify_all();
            // drop runs after the script whether or not the script closed the socket; any
            // exception is swallowed so active is always decremented and waiters notified.
            impl_->threads.emplace_back([this, index, script, s = std::move(socket)]() mutable {
                try {
                    if (impl_->tls) {
                        ServerConnImpl<ssl::stream<tcp::socket>> conn(
                            *this, index, ssl::stream<tcp::socket>(std::move(s), *impl_->tls));
                        script(conn);
                        conn.drop();
                    } else {
                        ServerConnImpl<tcp::socket> conn(*this, index, std::move(s));
                        script(conn);
                        conn.drop();
                    }
                } catch (...) {
                }
                std::lock_guard guard(impl_->mutex);
                --impl_->active;
                impl_->changed.notify_all();
            });
        }
    });
}

// Marks the fixture as stopping and wakes everything blocked on it before joining the threads.
ChatServerFixture::~ChatServerFixture() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        // Wake blocked reads and accepts; the owners close the sockets.
        for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
        ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
        impl_->changed.notify_all();
    }
    // The accept thread is joined first, so no connection thread can be added after the list is
    // taken.
    impl_->accept_thread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        // Swapped out under the lock and joined outside it, since each finishing thread takes the
        // mutex to decrement active.
        threads.swap(impl_->threads);
    }
    for (auto& t : threads) t.join();
    beast::error_code ec;
    impl_->acceptor.close(ec);
}

void ChatServerFixture::set_script(Script script) {
    std::lock_guard lock(impl_->mutex);
    impl_->script = std::move(script);
}

std::string ChatServerFixture::url(const std::string& host) const {
    return std::string(impl_->options.tls ? "wss://" : "ws://") + host + ":" + std::to_string(port_) + "/";
}

void ChatServerFixture::record(RecordedFrame frame) {
    std::lock_guard lock(impl_->mutex);
    impl_->frames.push_back(std::move(frame));
    impl_->changed.notify_all();
}

std::vector<RecordedFrame> ChatServerFixture::frames() {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

std::vector<RecordedFrame> ChatServerFixture::frames_of(int connection) {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedFrame> out;
    for (const auto& f : impl_->frames) {
        if (f.connection == connection) out.push_back(f);
    }
    return out;
}

// Counts frames from all connections together; false if fewer than count arrived before the
// timeout.
bool ChatServerFixture::wait_for_frames(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->frames.size() >= count; });
}

int ChatServerFixture::connections() {
    std::lock_guard lock(impl_->mutex);
    return static_cast<int>(impl_->connection_times.size());
}

// Counts every connection ever accepted, not only the open ones.
bool ChatServerFixture::wait_for_connections(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return static_cast<int>(impl_->connection_times.size()) >= count; });
}

std::vector<std::chrono::steady_clock::time_point> ChatServerFixture::connection_times() {
    std::lock_guard lock(impl_->mutex);
    return impl_->connection_times;
}

// Idle means no connection thread is still running its script.
bool ChatServerFixture::wait_for_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->active == 0; });
}

bool ChatServerFixture::stopping() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->stopping;
}

void ChatServerFixture::wait_stop() {
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait(lock, [&] { return impl_->stopping; });
}

// A loopback port that was free a moment ago and has no listener on return, so a connect to it is
// refused unless something else takes it meanwhile.
unsigned short refused_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const unsigned short port = acceptor.local_endpoint().port();
    acceptor.close();
    return port;
}

}  // namespace quorin::test
