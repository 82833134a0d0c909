// Opening the WebSocket connection to the chat server, the certificate pin
// check, sending one message with a time limit, and the one place where
// every network error becomes a Failure: retry later, or give up with a text.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <quorin/url.h>

#include "net/failure.h"
#include "net/name_lookup.h"
#include "net/session_limits.h"
#include "net/write_deadline.h"

namespace quorin {

// Awaited operations give their error code as a value instead of throwing it.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

using PlainWebSocket = boost::beast::websocket::stream<WriteDeadlineStream<boost::beast::tcp_stream>>;
using TlsWebSocket = boost::beast::websocket::stream<
    WriteDeadlineStream<boost::beast::ssl_stream<boost::beast::tcp_stream>>>;

// One open (or opening) WebSocket connection over TCP or TLS. Dropping it
// closes the socket without a closing handshake.
class WsConnection {
public:
    WsConnection(const boost::asio::any_io_executor& executor, const SessionLimits& limits);
    WsConnection(const boost::asio::any_io_executor& executor, const SessionLimits& limits,
                 std::shared_ptr<boost::asio::ssl::context> tls);
    ~WsConnection();
    WsConnection(const WsConnection&) = delete;
    WsConnection& operator=(const WsConnection&) = delete;

    bool is_tls() const { return tls_ws_ != nullptr; }

    template <class F>
    decltype(auto) visit(F&& f) {
        if (tls_ws_) return std::forward<F>(f)(*tls_ws_);
        return std::forward<F>(f)(*plain_ws_);
    }

    boost::beast::tcp_stream& tcp();
    // Cancels everything pending; the connection is unusable afterwards.
    void close_socket();

private:
    std::shared_ptr<boost::asio::ssl::context> tls_context_;
    std::unique_ptr<PlainWebSocket> plain_ws_;
    std::unique_ptr<TlsWebSocket> tls_ws_;
};

// A timer that runs `on_expiry` once when it passes, unless cancelled or
// destroyed first. Safe to destroy with a wait pending.
class Deadline {
public:
    explicit Deadline(const boost::asio::any_io_executor& executor) : timer_(executor) {}
    ~Deadline() { cancel(); }
    void arm(std::chrono::steady_clock::duration after, std::function<void()> on_expiry);
    void cancel();
    bool expired() const { return *fired_; }

private:
    boost::asio::steady_timer timer_;
    std::shared_ptr<bool> fired_ = std::make_shared<bool>(false);
    std::shared_ptr<int> alive_;
};

// What the resolver, TLS and the upgrade request need of a parsed address.
struct WsTarget {
    bool tls = false;
    std::string host;  // without brackets
    std::string port;
    std::string host_header;
    std::string path;  // path and query
    bool host_is_ip = false;
};

// None unless the address is "ws" or "wss" with a host.
std::optional<WsTarget> ws_target(const Url& url);

std::string certificate_mismatch_text(std::string_view url);

// http_status: the status of an HTTP answer that declined the upgrade.
Failure describe_connect_error(const boost::beast::error_code& error, std::string_view context,
                               std::optional<unsigned> http_status = std::nullopt);

using ConnectResult = Result<std::unique_ptr<WsConnection>, Failure>;

// Runs on the caller's io_context; may be abandoned at any wait. The
// connect limit covers the name lookup too, however long that takes.
boost::asio::awaitable<ConnectResult> connect_server(std::string url, std::string pin,
                                                     SessionLimits limits = {},
                                                     NameLookup lookup = {});

// One text or binary message, written and flushed within send_limit.
boost::asio::awaitable<Result<void, Failure>> send_with_deadline(WsConnection& connection, bool binary,
                                                     std::string_view data,
                                                     const SessionLimits& limits);

}  // namespace quorin
