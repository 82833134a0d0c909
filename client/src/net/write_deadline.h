// A stream layer that gives every write a time limit. The WebSocket layer
// writes ping answers and close replies inside its reads; this layer makes
// those writes, like our own, fail once the limit passes (the socket is
// closed, pending operations end with beast::error::timeout).
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

namespace quorin {

template <class Next>
class WriteDeadlineStream {
public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    template <class... Args>
    explicit WriteDeadlineStream(std::chrono::steady_clock::duration limit, Args&&... args)
        : next_(std::forward<Args>(args)...), timer_(next_.get_executor()), limit_(limit) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                const std::uint64_t generation = ++generation_;
                std::weak_ptr<int> alive = alive_;
                timer_.expires_after(limit_);
                timer_.async_wait([this, alive, generation](boost::beast::error_code ec) {
                    if (ec || alive.expired() || generation != generation_) return;
                    timed_out_ = true;
                    boost::beast::error_code ignored;
                    boost::beast::get_lowest_layer(next_).socket().close(ignored);
                });
                next_.async_write_some(
                    b, [this, alive, h = std::move(handler)](boost::beast::error_code ec,
                                                             std::size_t n) mutable {
                        if (!alive.expired()) {
                            ++generation_;
                            timer_.cancel();
                            if (timed_out_ && ec) ec = boost::beast::error::timeout;
                        }
                        std::move(h)(ec, n);
                    });
            },
            token, buffers);
    }

private:
    Next next_;
    boost::asio::steady_timer timer_;
    std::chrono::steady_clock::duration limit_;
    std::uint64_t generation_ = 0;
    bool timed_out_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The closing of a connection, after our close frame (a reply, or the one
// the WebSocket layer writes when a read fails) has been flushed: the socket
// is closed at once. Waiting for the peer to end the stream could last for
// ever, and a read that failed would only report how the wait ended instead
// of why it failed.
template <class Next>
void close_after_close_frame(WriteDeadlineStream<Next>& stream) {
    auto& socket = boost::beast::get_lowest_layer(stream.next_layer()).socket();
    boost::beast::error_code ignored;
    socket.shutdown(boost::asio::socket_base::shutdown_send, ignored);
    socket.close(ignored);
}

template <class Next>
void teardown(boost::beast::role_type, WriteDeadlineStream<Next>& stream,
              boost::beast::error_code& ec) {
    close_after_close_frame(stream);
    ec = {};
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type, WriteDeadlineStream<Next>& stream, Handler&& handler) {
    close_after_close_frame(stream);
    boost::asio::post(stream.get_executor(),
                      boost::beast::bind_front_handler(std::forward<Handler>(handler),
                                                       boost::beast::error_code{}));
}

}  // namespace quorin
