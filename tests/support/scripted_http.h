// A tiny HTTP server on 127.0.0.1 for answers nginx will not give: each
// connection's request head is read, recorded, and answered by the test's
// script (any bytes, a stall, a close). Stopping it ends every connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorin::test {

struct SeenRequest {
    std::string head;  // request line and headers
    std::chrono::steady_clock::time_point at;
};

class ScriptedHttpServer;

// One accepted connection as the script sees it.
class HttpPeer {
public:
    HttpPeer(int fd, ScriptedHttpServer& server) : fd_(fd), server_(server) {}
    // Writes all bytes; false once the peer or the server is gone.
    bool write(std::string_view bytes);
    // Holds the connection open until the server stops.
    void stall();

private:
    int fd_;
    ScriptedHttpServer& server_;
};

class ScriptedHttpServer {
public:
    // `script` gets the request number (0 first), the head and the peer.
    using Script = std::function<void(int index, const std::string& head, HttpPeer& peer)>;
    explicit ScriptedHttpServer(Script script);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path = {}) const;
    std::vector<SeenRequest> requests();
    bool stopping() const { return stopping_; }

private:
    friend class HttpPeer;
    void accept_loop();
    void serve(int fd, int index);

    Script script_;
    int listener_ = -1;
    int stop_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<SeenRequest> requests_;
    std::vector<std::thread> connections_;
    std::vector<int> sockets_;
    std::thread acceptor_;
};

// "HTTP/1.1 <status>" with Content-Length and Connection: close.
std::string http_answer(int status, std::string_view body = {}, std::string_view extra_headers = {});

}  // namespace quorin::test
