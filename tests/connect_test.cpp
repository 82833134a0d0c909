#include "net/connect.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "chat_server_fixture.h"
#include "held_lookup.h"

namespace quorin {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ChatServerFixture;
using test::ServerConn;
using test::ServerOptions;

// Runs one awaitable to its end; the io_context outlives what it returns.
struct Loop {
    asio::io_context io;

    template <class T>
    T run(asio::awaitable<T> op) {
        std::optional<T> out;
        asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
            if (e) std::rethrow_exception(e);
            out.emplace(std::move(value));
        });
        io.restart();
        io.run();
        return std::move(*out);
    }
};

// The real limits (connect 10 s, send 8 s): a connect or a write that
// should succeed, or fail for its own reason, never comes near them even on
// a loaded machine. A test that means to see a limit run out shortens it.
const SessionLimits kRealLimits;

SessionLimits with_connect_limit(std::chrono::milliseconds limit) {
    SessionLimits limits;
    limits.connect_limit = limit;
    return limits;
}

const test::TestCert& foreign_cert() {
    static const test::TestCert cert = test::make_self_signed_cert({"DNS:foreign.example"});
    return cert;
}

Failure connect_failure(Loop& loop, const std::string& url, const std::string& pin = "",
                        const SessionLimits& limits = kRealLimits, NameLookup lookup = {}) {
    auto result = loop.run(connect_server(url, pin, limits, std::move(lookup)));
    EXPECT_FALSE(result.ok()) << url;
    return result.ok() ? Failure{} : result.error();
}

TEST(ConnectLimits, DefaultsAreTheSessionValues) {
    const SessionLimits limits;
    EXPECT_EQ(limits.connect_limit, 10s);
    EXPECT_EQ(limits.send_limit, 8s);
    EXPECT_EQ(limits.idle_limit, 50s);
    EXPECT_EQ(limits.outage_close_flush, 250ms);
    EXPECT_EQ(limits.backoff_unit, 1s);
    EXPECT_EQ(limits.backoff_max_units, 16u);
    EXPECT_EQ(limits.backoff_reset, 30s);
    EXPECT_EQ(limits.report_wait, 2s);
    EXPECT_EQ(limits.stalled_window_limit, 10s);
    EXPECT_EQ(limits.message_max, 2097152u);
    EXPECT_EQ(limits.read_buffer, 131072u);
    EXPECT_EQ(limits.write_buffer, 131072u);
    EXPECT_EQ(kEventQueueCapacity, 256u);
    EXPECT_EQ(kCommandQueueCapacity, 32u);
    EXPECT_EQ(kReportQueueCapacity, 32u);
}

TEST(ConnectServer, OpensPlainWebSocket) {
    ChatServerFixture server;
    server.set_script([](ServerConn& c) {
        if (c.accept_websocket()) c.read_until_closed();
    });
    Loop loop;
    auto result = loop.run(connect_server(server.url(), "", kRealLimits));
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_FALSE(result.value()->is_tls());
    auto sent = loop.run(send_with_deadline(*result.value(), false, "hello", kRealLimits));
    EXPECT_TRUE(sent.ok());
    ASSERT_TRUE(server.wait_for_frames(1, 10s));
    EXPECT_EQ(server.frames()[0].data, "hello");
}

// How each way of failing is classified: reconnect later, or a final text.
// Each comes within a few seconds: only the silent server waits for the
// connect limit, shortened for it alone; the others have 30 s, which they
// must not wait for.
TEST(ConnectServer, ClassifiesFailures) {
    struct Case {
        const char* name;
        ChatServerFixture::Script script;
        FailureKind kind;
        std::string text;  // "{url}" stands for the address
        std::chrono::milliseconds connect_limit = 30s;
    };
    const std::string outage(kOutageText);
    const std::vector<Case> cases = {
        {"silent after accept", [](ServerConn& c) { c.hold(); }, FailureKind::Outage, outage, 250ms},
        {"reset during upgrade", [](ServerConn& c) { c.reset(); }, FailureKind::Outage, outage},
        {"closed during upgrade", [](ServerConn& c) { c.drop(); }, FailureKind::Outage, outage},
        {"HTTP 502", [](ServerConn& c) { c.reply_http(502); }, FailureKind::Outage, outage},
        {"HTTP 503", [](ServerConn& c) { c.reply_http(503); }, FailureKind::Outage, outage},
        {"HTTP 504", [](ServerConn& c) { c.reply_http(504); }, FailureKind::Outage, outage},
        {"HTTP 404", [](ServerConn& c) { c.reply_http(404); }, FailureKind::Fatal,
         "{url}: ответ HTTP 404. Для чата нужен адрес WebSocket сервера Кворин."},
        {"HTTP 500", [](ServerConn& c) { c.reply_http(500); }, FailureKind::Fatal,
         "{url}: ответ HTTP 500. Для чата нужен адрес WebSocket сервера Кворин."},
    };
    for (const auto& c : cases) {
        ChatServerFixture server;
        server.set_script(c.script);
        Loop loop;
        const auto started = std::chrono::steady_clock::now();
        const Failure failure = connect_failure(loop, server.url(), "", with_connect_limit(c.connect_limit));
        std::string expected = c.text;
        if (auto at = expected.find("{url}"); at != std::string::npos) expected.replace(at, 5, server.url());
        EXPECT_EQ(failure, (Failure{c.kind, expected})) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
    }
}

// The connect limit holds whatever step it falls into, also the moment the
// address has just been resolved, when no socket is open yet: a server that
// accepts and never answers the upgrade cannot keep an attempt alive.
TEST(ConnectServer, LimitHoldsAtEveryMomentOfTheAttempt) {
    ChatServerFixture server;
    server.set_script([](ServerConn& c) { c.hold(); });
    for (int i = 0; i < 300; ++i) {
        SessionLimits limits;
        limits.connect_limit = std::chrono::microseconds(5 * i);  // 0 to 1.5 ms
        asio::io_context io;
        std::optional<ConnectResult> result;
        asio::co_spawn(io, connect_server(server.url(), "", limits),
                       [&](std::exception_ptr, ConnectResult r) { result.emplace(std::move(r)); });
        // Returns once the attempt has ended; the rest is room for a loaded
        // machine, where a resolve and a few thread hand-offs can take seconds.
        io.run_for(10s);
        ASSERT_TRUE(result.has_value()) << "limit " << limits.connect_limit.count() << " ns";
        ASSERT_FALSE(result->ok());
        EXPECT_EQ(result->error(), outage_failure());
    }
}

// The limit holds whatever the resolver does: a lookup still running when
// it passes is left behind and the attempt ends with the outage text; the
// next attempt on the same runtime does not wait for the one left behind.
TEST(ConnectServer, LimitHoldsWhileTheNameLookupHangs) {
    ChatServerFixture server;
    server.set_script([](ServerConn& c) {
        if (c.accept_websocket()) c.read_until_closed();
    });
    test::HeldLookup lookups("hanging.test", server.port());
    const std::string port = std::to_string(server.port());
    Loop loop;
    EXPECT_EQ(connect_failure(loop, "ws://hanging.test:" + port + "/", "", with_connect_limit(200ms),
                              lookups.lookup()),
              outage_failure());
    EXPECT_EQ(lookups.hanging(), 1) << "the attempt ended while its lookup still ran";
    auto result = loop.run(connect_server("ws://chat.test:" + port + "/", "", kRealLimits, lookups.lookup()));
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(lookups.hanging(), 1);
    EXPECT_EQ(lookups.asked(), (std::vector<std::string>{"hanging.test:" + port, "chat.test:" + port}));
    EXPECT_EQ(server.connections(), 1);
}

TEST(ConnectServer, RefusedPortAndBadAddresses) {
    Loop loop;
    EXPECT_EQ(connect_failure(loop, "ws://127.0.0.1:" + std::to_string(test::refused_port()) + "/"),
              outage_failure());
    const Failure bad = connect_failure(loop, "ws://[::1/");
    EXPECT_EQ(bad.kind, FailureKind::Fatal);
    EXPECT_TRUE(bad.text.starts_with("Не удалось установить соединение WebSocket: ")) << bad.text;
    EXPECT_EQ(connect_failure(loop, "http://127.0.0.1:1/").kind, FailureKind::Fatal);
}

TEST(ConnectServer, PinOnPlainAddressNeverTouchesTheNetwork) {
    ChatServerFixture server;
    Loop loop;
    for (const std::string& url : {server.url(), std::string("WSS://127.0.0.1:1/")}) {
        EXPECT_EQ(connect_failure(loop, url, foreign_cert().der_sha256_hex),
                  (Failure{FailureKind::Fatal, "Для сертификата требуется WSS."}));
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST(ConnectServer, PinnedCertificateMatchesDespiteForeignName) {
    ChatServerFixture server(ServerOptions{foreign_cert()});
    server.set_script([](ServerConn& c) {
        if (c.accept_websocket()) c.read_until_closed();
    });
    Loop loop;
    auto result = loop.run(connect_server(server.url(), foreign_cert().der_sha256_hex, kRealLimits));
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_TRUE(result.value()->is_tls());
}

TEST(ConnectServer, PinMismatchSendsNothing) {
    ChatServerFixture server(ServerOptions{foreign_cert()});
    server.set_script([](ServerConn& c) {
        if (c.accept_websocket()) c.read_until_closed();
    });
    std::string upper = foreign_cert().der_sha256_hex;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string other = test::make_self_signed_cert({"DNS:foreign.example"}).der_sha256_hex;
    for (const std::string& pin : {upper, other}) {
        Loop loop;
        EXPECT_EQ(connect_failure(loop, server.url(), pin),
                  (Failure{FailureKind::Fatal, certificate_mismatch_text(server.url())}));
    }
    EXPECT_EQ(certificate_mismatch_text("wss://a/"),
              "Сертификат сервера wss://a/ не совпадает с сохранённым отпечатком SHA-256. Сверь его "
              "с владельцем сервера.");
    server.wait_for_idle(10s);
    EXPECT_TRUE(server.frames().empty());
}

// The validated path: a test CA given through SSL_CERT_FILE.
class ValidatedTls : public ::testing::Test {
protected:
    void SetUp() override {
        authority_ = test::make_test_authority({"DNS:localhost", "IP:127.0.0.1"});
        ca_file_ = std::filesystem::temp_directory_path() /
                   ("quorin-ca-" + std::to_string(::getpid()) + ".pem");
        std::ofstream(ca_file_) << authority_.ca.cert_pem;
        ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        std::filesystem::remove(ca_file_);
    }
    test::TestAuthority authority_;
    std::filesystem::path ca_file_;
};

TEST_F(ValidatedTls, AcceptsTrustedChainWithMatchingName) {
    ChatServerFixture server(ServerOptions{authority_.leaf});
    server.set_script([](ServerConn& c) {
        if (c.accept_websocket()) c.read_until_closed();
    });
    for (const char* host : {"localhost", "127.0.0.1"}) {
        Loop loop;
        auto result = loop.run(connect_server(server.url(host), "", kRealLimits));
        EXPECT_TRUE(result.ok()) << host << ": " << (result.ok() ? "" : result.error().text);
    }
}

TEST_F(ValidatedTls, RefusesUnknownAuthorityAndWrongName) {
    const auto wrong_name = [&] {
        // Same CA, but the leaf names another host.
        return test::make_test_authority({"DNS:other.example"});
    }();
    struct Case {
        const char* name;
        test::TestCert cert;
    };
    const std::vector<Case> cases = {{"unknown authority", foreign_cert()},
                                     {"name mismatch", wrong_name.leaf}};
    for (const auto& c : cases) {
        if (std::string(c.name) == "name mismatch") {
            std::ofstream(ca_file_) << wrong_name.ca.cert_pem;
        }
        ChatServerFixture server(ServerOptions{c.cert});
        Loop loop;
        const Failure failure = connect_failure(loop, server.url("localhost"));
        EXPECT_EQ(failure.kind, FailureKind::Fatal) << c.name;
        const std::string prefix = server.url("localhost") +
                                   ": проверка TLS не удалась. Для сертификата Кворин укажи SHA-256 из "
                                   "окна сервера. ";
        EXPECT_TRUE(failure.text.starts_with(prefix)) << c.name << ": " << failure.text;
        EXPECT_GT(failure.text.size(), prefix.size()) << c.name;
    }
}

TEST(ConnectServer, TlsCutWithoutCloseNotifyIsRetry) {
    ChatServerFixture server(ServerOptions{foreign_cert()});
    // TLS completes, then TCP closes before the upgrade answer.
    server.set_script([](ServerConn& c) {
        if (c.handshake_tls()) c.drop();
    });
    Loop loop;
    EXPECT_EQ(connect_failure(loop, server.url(), foreign_cert().der_sha256_hex), outage_failure());
}

TEST(SendWithDeadline, PeerThatStopsReadingGivesRetry) {
    ServerOptions options;
    options.receive_buffer = 4096;
    ChatServerFixture server(options);
    server.set_script([](ServerConn& c) {
        if (c.accept_websocket()) c.hold();
    });
    Loop loop;
    auto result = loop.run(connect_server(server.url(), "", kRealLimits));
    ASSERT_TRUE(result.ok());
    const std::string big(64 * 1024 * 1024, 'x');
    SessionLimits limits;
    limits.send_limit = 200ms;  // the one that runs out
    const auto started = std::chrono::steady_clock::now();
    auto sent = loop.run(send_with_deadline(*result.value(), true, big, limits));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), outage_failure());
    // The limit and then seconds of room, not a write that waits on.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// The address as the shared URL parser reads it, split for the resolver,
// TLS and the upgrade request.
TEST(WsTarget, SplitsParsedAddresses) {
    struct Case {
        const char* url;
        bool ok;
        bool tls;
        const char* host;
        const char* port;
        const char* host_header;
        const char* path;
    };
    const Case cases[] = {
        {"ws://example.org/chat?x=1#frag", true, false, "example.org", "80", "example.org", "/chat?x=1"},
        {"wss://example.org:8788", true, true, "example.org", "8788", "example.org:8788", "/"},
        {"wss://[::1]:443/a", true, true, "::1", "443", "[::1]", "/a"},
        {"ws://u:p@host:81/", true, false, "host", "81", "host:81", "/"},
        {"WS://EXAMPLE.org:80/a b", true, false, "example.org", "80", "example.org", "/a%20b"},
        {"wss://Пример.рф/", true, true, "xn--e1afmkfd.xn--p1ai", "443", "xn--e1afmkfd.xn--p1ai", "/"},
        {"ws://127.0.0.1:8787", true, false, "127.0.0.1", "8787", "127.0.0.1:8787", "/"},
        // Extra slashes before the host are skipped, as browsers do.
        {"ws:///x", true, false, "x", "80", "x", "/"},
        {"ws://host:99999/", false, false, "", "", "", ""},
        {"ftp://host/", false, false, "", "", "", ""},
        {"http://host/", false, false, "", "", "", ""},
        {"ws://[::1/", false, false, "", "", "", ""},
    };
    for (const auto& c : cases) {
        const auto url = parse_url(c.url);
        const auto t = url ? ws_target(*url) : std::nullopt;
        ASSERT_EQ(t.has_value(), c.ok) << c.url;
        if (!t) continue;
        EXPECT_EQ(t->tls, c.tls) << c.url;
        EXPECT_EQ(t->host, c.host) << c.url;
        EXPECT_EQ(t->port, c.port) << c.url;
        EXPECT_EQ(t->host_header, c.host_header) << c.url;
        EXPECT_EQ(t->path, c.path) << c.url;
        EXPECT_EQ(t->host_is_ip, std::string(c.host).find_first_not_of("0123456789.:") == std::string::npos)
            << c.url;
    }
}

}  // namespace
}  // namespace quorin
