// The network side: a WebSocket listener on 127.0.0.1 (ws:// or wss://),
// one coroutine per connection, feeding the ChatHub on one io_context.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <quorin/result.h>

#include "chat_hub.h"
#include "options.h"
#include "password_workers.h"

namespace devserver {

// Unsent data one connection may hold: twice the largest message the client
// reads. A peer that lets more pile up is dropped.
inline constexpr std::size_t max_backlog_bytes = 4 * 1024 * 1024;
// Unsent data of all connections together; past it the connections holding
// the most are dropped until it fits.
inline constexpr std::size_t max_total_backlog_bytes = 32 * 1024 * 1024;
// A connection holding more than this unsent is not read until it drains:
// its commands wait in its socket instead of making more to send.
inline constexpr std::size_t read_pause_bytes = 1024 * 1024;

class Connection;

class Server final : public PeerLink {
public:
    // Binds and starts accepting; `state` may be null.
    static quorin::Result<std::unique_ptr<Server>> start(boost::asio::io_context& io,
                                                         const Options& options,
                                                         StateFile* state, LoadedState loaded);
    ~Server() override;

    std::uint16_t port() const { return port_; }

    // Closes every connection with the outage marker "quorin:<kind>:<now>"
    // and keeps accepting: clients come back and sign in again.
    void close_for_outage(const std::string& kind);
    // Stops accepting, closes every connection, and lets run() return.
    void stop();

    // PeerLink
    void send(std::uint64_t peer, std::string text) override;
    void send_binary(std::uint64_t peer, std::string bytes) override;
    void end(std::uint64_t peer) override;
    void resume(std::uint64_t peer) override;

    // Used by connections.
    ChatHub& hub() { return *hub_; }
    void attach(std::uint64_t id, std::shared_ptr<Connection> connection);
    void detach(std::uint64_t id);
    std::chrono::milliseconds ping_interval() const { return ping_interval_; }
    // What connections queue and what leaves them, summed over the server.
    void backlog_grew(std::size_t bytes);
    void backlog_shrank(std::size_t bytes);

private:
    Server(boost::asio::io_context& io) : io_(io), acceptor_(io), grace_(io) {}
    boost::asio::awaitable<void> accept_loop();

    boost::asio::io_context& io_;
    std::optional<boost::asio::ssl::context> tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer grace_;
    std::uint16_t port_ = 0;
    std::chrono::milliseconds ping_interval_{20000};
    std::unique_ptr<ChatHub> hub_;
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
    std::uint64_t next_id_ = 1;
    std::size_t total_backlog_ = 0;
    bool stopping_ = false;
    // Last, so that it is joined before the hub its answers go to is gone.
    std::unique_ptr<PasswordWorkers> workers_;
};

}  // namespace devserver
