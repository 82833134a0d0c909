// A scripted chat server on 127.0.0.1 (port 0) over ws:// or wss://, built
// on Beast with blocking operations: every accepted connection runs the
// test's script on a thread of its own. Every frame the server reads is
// recorded with the index of its connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_certs.h"

namespace quorin::test {

struct RecordedFrame {
    int connection = 0;
    bool binary = false;
    std::string data;
    std::chrono::steady_clock::time_point at;
};

class ChatServerFixture;

// One accepted connection, driven by the script on its own thread.
class ServerConn {
public:
    virtual ~ServerConn() = default;
    int index() const { return index_; }

    // Only the TLS handshake (true without TLS).
    virtual bool handshake_tls() = 0;
    // TLS handshake (when the server has a certificate), then the upgrade.
    virtual bool accept_websocket() = 0;
    // Reads the HTTP request and answers it with `status` instead of upgrading.
    virtual void reply_http(unsigned status) = 0;
    // Reads one message (recorded); none when the connection ended.
    virtual std::optional<RecordedFrame> read_frame() = 0;
    virtual bool send_text(const std::string& text) = 0;
    virtual bool send_binary(const std::string& bytes) = 0;
    // At most 125 bytes of payload.
    virtual bool ping(const std::string& payload = {}) = 0;
    // A close frame with the reason, then waits for the client's reply.
    virtual void close(const std::string& reason) = 0;
    // Only writes a close frame with the reason: reads nothing afterwards
    // and leaves the connection open.
    virtual bool send_close_frame(const std::string& reason) = 0;
    // Bytes the client sent that wait unread in this socket.
    virtual std::size_t unread_bytes() = 0;
    // Closes TCP at once: no close frame, no TLS close_notify.
    virtual void drop() = 0;
    // Sends a TCP reset.
    virtual void reset() = 0;
    // Shuts the socket down from any thread: a read in progress ends.
    virtual void interrupt() = 0;

    // Blocks until the server stops (never answers anything).
    void hold();
    // Reads the client's "auth" and answers with a welcome of `protocol`.
    bool sign_in(int protocol = 2, std::uint64_t id = 7);
    // Reads until the connection ends.
    void read_until_closed();
    static std::string welcome_text(int protocol = 2, std::uint64_t id = 7);

protected:
    explicit ServerConn(ChatServerFixture& server, int index) : server_(server), index_(index) {}
    void record(const RecordedFrame& frame);
    ChatServerFixture& server_;
    int index_;
};

struct ServerOptions {
    std::optional<TestCert> tls;  // certificate and key of a wss:// server
    int receive_buffer = 0;       // SO_RCVBUF of accepted sockets, 0 = default
    int max_segment = 0;          // TCP_MAXSEG offered to the client, 0 = default
};

class ChatServerFixture {
public:
    using Script = std::function<void(ServerConn&)>;

    explicit ChatServerFixture(ServerOptions options = {});
    ~ChatServerFixture();
    ChatServerFixture(const ChatServerFixture&) = delete;
    ChatServerFixture& operator=(const ChatServerFixture&) = delete;

    // The default script signs in and then reads until the client leaves.
    void set_script(Script script);

    unsigned short port() const { return port_; }
    // "ws://127.0.0.1:<port>/" or "wss://<host>:<port>/".
    std::string url(const std::string& host = "127.0.0.1") const;

    std::vector<RecordedFrame> frames();
    std::vector<RecordedFrame> frames_of(int connection);
    bool wait_for_frames(std::size_t count, std::chrono::milliseconds timeout);
    int connections();
    bool wait_for_connections(int count, std::chrono::milliseconds timeout);
    std::vector<std::chrono::steady_clock::time_point> connection_times();
    // Waits until every connection's script has returned.
    bool wait_for_idle(std::chrono::milliseconds timeout);

    bool stopping() const;

private:
    friend class ServerConn;
    template <class Stream>
    friend class ServerConnImpl;
    struct Impl;
    void record(RecordedFrame frame);
    void wait_stop();

    std::unique_ptr<Impl> impl_;
    unsigned short port_ = 0;
};

// A port on 127.0.0.1 that refuses connections (bound, then closed).
unsigned short refused_port();

}  // namespace quorin::test
