/*
 * Opens one WebSocket session to a server URL and sends messages on it under time limits.
 * connect_server turns the URL into a WsTarget, builds a TLS context when the scheme is wss, and
 * then, under one Deadline, resolves the host, connects TCP, runs the TLS handshake and runs the
 * WebSocket upgrade. When a pin is given, the peer certificate's SHA-256 must equal it before the
 * connection is returned. Errors become outage failures when the peer went away and fatal failures
 * otherwise, through describe_connect_error. A Deadline's expiry closes the socket, so the pending
 * operation fails, and its expired() flag is read before cancel() to tell a timeout from any other
 * error.
 */
#include "net/connect.h"

#include "platform/lazy_libraries.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>


#include <quorin/text.h>

#include <charconv>

namespace quorin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using boost::beast::error_code;

namespace {

// auto_fragment(false) makes each message go out as a single frame; message_max caps incoming
// messages.
template <class Ws>
void configure(Ws& ws, const SessionLimits& limits) {
    ws.read_message_max(limits.message_max);
    ws.write_buffer_bytes(limits.write_buffer);
    ws.auto_fragment(false);
}

// Starts from the error code's own message and, for OpenSSL-category codes only, uses OpenSSL's
// reason string instead when it has one.
std::string tls_error_description(const error_code& error) {
    std::string text = error.message();
    if (error.category() == asio::error::get_ssl_category()) {
        // OpenSSL's own reason, e.g. "certificate verify failed".
        if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(error.value()))) {
            text = reason;
        }
    }
    return text;
}

// Errors in these categories are read by describe_connect_error as the network or the peer
// failing, not as a refusal.
bool is_io_category(const error_code& error) {
    const auto& cat = error.category();
    return cat == asio::error::get_system_category() || cat == asio::error::get_netdb_category() ||
           cat == asio::error::get_addrinfo_category() || cat == asio::error::get_misc_category() ||
           cat == std::generic_category();
}

}  // namespace

WsConnection::WsConnection(const asio::any_io_executor& executor, const SessionLimits& limits)
    : plain_ws_(std::make_unique<PlainWebSocket>(limits.send_limit, executor)) {
    configure(*plain_ws_, limits);
}

// The shared context is kept as a member, so it lives as long as the TLS stream built on it.
WsConnection::WsConnection(const asio::any_io_executor& executor, const SessionLimits& limits,
                           std::shared_ptr<ssl::context> tls)
    : tls_context_(std::move(tls)),
      tls_ws_(std::make_unique<TlsWebSocket>(limits.send_limit, executor, *tls_context_)) {
    configure(*tls_ws_, limits);
}

WsConnection::~WsConnection() { close_socket(); }

// Each constructor creates exactly one of the two streams, so whichever is set is the one in use.
beast::tcp_stream& WsConnection::tcp() {
    if (tls_ws_) return beast::get_lowest_layer(*tls_ws_);
    return beast::get_lowest_layer(*plain_ws_);
}

void WsConnection::close_socket() {
    error_code ignored;
    tcp().socket().close(ignored);
}

// Any earlier arming is cancelled first, and fresh flags are made. The handler holds only a weak
// pointer to alive_, so a wait that completes without error after cancel() still does nothing.
// fired is set before on_expiry runs.
void Deadline::arm(std::chrono::steady_clock::duration after, std::function<void()> on_expiry) {
    cancel();
    fired_ = std::make_shared<bool>(false);
    alive_ = std::make_shared<int>(0);
    std::weak_ptr<int> alive = alive_;
    timer_.expires_after(after);
    timer_.async_wait([alive, fired = fired_, f = std::move(on_expiry)](error_code ec) {
        if (ec || alive.expired()) return;
        *fired = true;
        f();
    });
}

// alive_ is dropped before cancelling the timer, which covers a completion already queued with
// success.
void Deadline::cancel() {
    alive_.reset();
    timer_.cancel();
}

std::optional<WsTarget> ws_target(const Url& url) {
    if ((url.scheme != "ws" && url.scheme != "wss") || !url.host) return std::nullopt;
    const UrlHost& host = *url.host;
    if (host.text.empty()) return std::nullopt;
    WsTarget target;
    target.tls = url.scheme == "wss";
    target.host_is_ip = host.kind == HostKind::ipv4 || host.kind == HostKind::ipv6;
    target.host = host.kind == HostKind::ipv6 ? host.text.substr(1, host.text.size() - 2) : host.text;
    // The parser leaves out a port that is the scheme's default.
    target.port = std::to_string(url.port ? *url.port : *default_port(url.scheme));
    target.host_header = host.text;
    if (url.port) target.host_header += ":" + target.port;
    target.path = url.path.empty() ? "/" : url.path;
    if (url.query) target.path += "?" + *url.query;
    return target;
}

std::string certificate_mismatch_text(std::string_view url) {
    std::string text = "Сертификат сервера ";
    text += url;
    text += " не совпадает с сохранённым отпечатком SHA-256. Сверь его с владельцем сервера.";
    return text;
}

// The order of checks matters. A declined upgrade with a status of 502–504 (e.g. 503) is an
// outage, and any other status (e.g. 404) is fatal with its number. Next come peer-gone errors,
// then TLS failures, which are fatal with OpenSSL's reason. A declined upgrade without a status,
// like any other error, gets the generic text.
Failure describe_connect_error(const error_code& error, std::string_view context,
                               std::optional<unsigned> http_status) {
    if (error == websocket::error::upgrade_declined && http_status) {
        if (*http_status >= 502 && *http_status <= 504) return outage_failure();
        std::string text(context);
        text += ": ответ HTTP ";
        text += std::to_string(*http_status);
        text += ". Для чата нужен адрес WebSocket сервера Кворин.";
        return fatal_failure(text);
    }
    // The peer went away: closed, reset, truncated TLS, handshake cut short.
    if (error == websocket::error::closed || error == beast::error::timeout ||
        error == beast::http::error::end_of_stream || error == beast::http::error::partial_message ||
        error == ssl::error::stream_truncated || is_io_category(error)) {
        return outage_failure();
    }
    if (error.category() == asio::error::get_ssl_category() ||
        error.category() == ssl::error::get_stream_category()) {
        std::string text(context);
        text += ": проверка TLS не удалась. Для сертификата Кворин укажи SHA-256 из окна сервера. ";
        text += tls_error_description(error);
        return fatal_failure(text);
    }
    return fatal_failure(std::string(kWebSocketFailedText) + error.message());
}

namespace {

// The minimum of TLS 1.2 is checked by hand and thrown with the queued OpenSSL error, so it takes
// the same catch path as the context's own failures. Without a pin, a failure is described like a
// connect error, with the URL as context.
Result<std::shared_ptr<ssl::context>, Failure> build_tls_context(bool pinned, std::string_view url) {
    // libssl is opened by the first TLS connection; without it, no context.
    if (Status ready = open_ssl(); !ready) return fatal_failure(ready.error().text);
    try {
        auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
        if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) {
            throw boost::system::system_error(
                error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()));
        }
        if (pinned) {
            // The pin replaces chain and name validation.
            context->set_verify_mode(ssl::verify_none);
        } else {
            context->set_default_verify_paths();
            context->set_verify_mode(ssl::verify_peer);
        }
        return context;
    } catch (const boost::system::system_error& e) {
        if (pinned) return fatal_failure(tls_error_description(e.code()));
        return describe_connect_error(e.code(), url);
    }
}

// Lower-case hex SHA-256 of the peer's leaf certificate in DER form.
Result<std::string, Failure> peer_certificate_digest(SSL* ssl) {
    // The get1 call returns a counted reference that must be freed. i2d_X509 with a null buffer
    // allocates one, which is freed only after hashing.
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (!cert) return fatal_failure(kNoCertificateText);
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert, &der);
    X509_free(cert);
    if (length <= 0) {
        return fatal_failure(tls_error_description(
            error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category())));
    }
    std::string digest = sha256_hex(std::string_view(reinterpret_cast<const char*>(der),
                                                     static_cast<std::size_t>(length)));
    OPENSSL_free(der);
    return digest;
}

// The addresses of the target: an address in the URL as it is, a name
// through the lookup, which the deadline can walk away from.
asio::awaitable<NameLookupResult> target_endpoints(const WsTarget& target, const NameLookup& lookup,
                                                   asio::posix::stream_descriptor& lookup_wait) {
    // An address literal skips the lookup. The port text must parse completely (e.g. "8443");
    // otherwise the result is invalid_argument.
    if (target.host_is_ip) {
        NameLookupResult out;
        const auto address = asio::ip::make_address(target.host, out.error);
        unsigned short port = 0;
        const auto* end = target.port.data() + target.port.size();
        if (!out.error && std::from_chars(target.port.data(), end, port).ptr == end) {
            out.endpoints.emplace_back(address, port);
        } else if (!out.error) {
            out.error = asio::error::invalid_argument;
        }
        co_return out;
    }
    // The lookup waits through lookup_wait, which the deadline closes to stop waiting.
    co_return co_await look_up_name(target.host, target.port, lookup, lookup_wait);
}

template <class Ws>
asio::awaitable<error_code> open_websocket(Ws& ws, const WsTarget& target, const NameLookup& lookup,
                                           asio::posix::stream_descriptor& lookup_wait,
                                           const Deadline& deadline,
                                           std::optional<unsigned>& http_status) {
    // Already expired means a timeout error and no lookup started.
    if (deadline.expired()) co_return beast::error::timeout;
    auto [resolve_error, endpoints] = co_await target_endpoints(target, lookup, lookup_wait);
    // The limit may have passed just as the names came back, or while the
    // lookup still runs; the socket it closed is not open yet, so nothing
    // else would stop the steps below.
    if (deadline.expired()) co_return beast::error::timeout;
    if (resolve_error) co_return resolve_error;
    auto& tcp = beast::get_lowest_layer(ws);
    // The stream tries the endpoints in turn until one connects.
    auto [connect_error, endpoint] = co_await tcp.async_connect(endpoints, use_tuple);
    (void)endpoint;
    if (connect_error) co_return connect_error;
    error_code ignored;
    // Disables Nagle's delay for small frames; a failure here is ignored.
    tcp.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    if constexpr (std::is_same_v<Ws, TlsWebSocket>) {
        auto& tls = ws.next_layer().next_layer();
        if (!target.host_is_ip) {
            // Server name indication is sent only for host names, never for address literals.
            SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str());
        }
        auto [tls_error] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
        if (tls_error) co_return tls_error;
    }
    websocket::response_type response;
    auto [ws_error] = co_await ws.async_handshake(response, target.host_header, target.path, use_tuple);
    // The HTTP status is kept only for a declined upgrade, where describe_connect_error uses it.
    if (ws_error == websocket::error::upgrade_declined) http_status = response.result_int();
    co_return ws_error;
}

template <class Ws>
asio::awaitable<error_code> write_message(Ws& ws, bool binary, std::string_view data) {
    // The message type applies to this write.
    ws.binary(binary);
    auto [error, written] = co_await ws.async_write(asio::buffer(data.data(), data.size()), use_tuple);
    (void)written;
    co_return error;
}

}  // namespace

// A pin is accepted only with wss, since it is checked against the TLS certificate.
asio::awaitable<ConnectResult> connect_server(std::string url, std::string pin,
                                              SessionLimits limits, NameLookup lookup) {
    const bool pinned = !pin.empty();
    if (pinned && !url.starts_with("wss://")) {
        co_return fatal_failure(kPinNeedsWssText);
    }
    std::optional<WsTarget> target;
    if (auto parsed = parse_url(url)) target = ws_target(*parsed);
    if (!target) co_return fatal_failure(std::string(kWebSocketFailedText) + "URL error: invalid URL");
    auto executor = co_await asio::this_coro::executor;
    std::unique_ptr<WsConnection> connection;
    if (target->tls) {
        auto context = build_tls_context(pinned, url);
        if (!context.ok()) co_return context.error();
        connection = std::make_unique<WsConnection>(executor, limits, context.value());
    } else {
        connection = std::make_unique<WsConnection>(executor, limits);
    }
    if (target->tls && !pinned) {
        // Chain against the system roots (SSL_CERT_FILE honoured), then the name.
        TlsWebSocket* ws = nullptr;
        connection->visit([&](auto& stream) {
            if constexpr (std::is_same_v<std::decay_t<decltype(stream)>, TlsWebSocket>) ws = &stream;
        });
        // ws is non-null here: a tls target always got a TLS connection above.
        ws->next_layer().next_layer().set_verify_callback(ssl::host_name_verification(target->host));
    }

    asio::posix::stream_descriptor lookup_wait(executor);
    Deadline deadline(executor);
    WsConnection* raw = connection.get();
    // The expiry closes the lookup wait and the socket, so whichever step is pending fails. The
    // deadline is cancelled before this coroutine returns, and the handler checks alive_, so raw
    // and lookup_wait are not used after they are gone.
    deadline.arm(limits.connect_limit, [raw, &lookup_wait] {
        // A lookup still running is left to finish on its own thread.
        error_code ignored;
        lookup_wait.close(ignored);
        raw->close_socket();
    });
    std::optional<unsigned> http_status;
    // visit runs open_websocket on whichever stream the connection holds.
    const error_code error = co_await connection->visit([&](auto& ws) {
        return open_websocket(ws, *target, lookup, lookup_wait, deadline, http_status);
    });
    // Lateness is read before cancel() and checked before the error, so an error the expiry caused
    // is reported as an outage, not as the error itself.
    const bool late = deadline.expired();
    deadline.cancel();
    if (late) co_return outage_failure();
    if (error) co_return describe_connect_error(error, url, http_status);

    if (pinned) {
        TlsWebSocket* ws = nullptr;
        connection->visit([&](auto& stream) {
            if constexpr (std::is_same_v<std::decay_t<decltype(stream)>, TlsWebSocket>) ws = &stream;
        });
        if (!ws) co_return fatal_failure(kNoTlsText);
        auto digest = peer_certificate_digest(ws->next_layer().next_layer().native_handle());
        if (!digest.ok()) co_return digest.error();
        // An exact string match with the lower-case hex digest, so a pin written in upper case
        // never matches.
        if (digest.value() != pin) {
            co_return fatal_failure(certificate_mismatch_text(url));
        }
    }
    co_return std::move(connection);
}

// Each send gets its own deadline of send_limit; on expiry the socket is closed, so the write
// fails. A write error or a late finish both give an outage failure.
asio::awaitable<Result<void, Failure>> send_with_deadline(WsConnection& connection, bool binary,
                                              std::string_view data, const SessionLimits& limits) {
    auto executor = co_await asio::this_coro::executor;
    Deadline deadline(executor);
    WsConnection* raw = &connection;
    deadline.arm(limits.send_limit, [raw] { raw->close_socket(); });
    const error_code error =
        co_await connection.visit([&](auto& ws) { return write_message(ws, binary, data); });
    const bool late = deadline.expired();
    deadline.cancel();
    if (error || late) co_return outage_failure();
    co_return Result<void, Failure>{};
}

}  // namespace quorin
