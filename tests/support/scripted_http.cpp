/*
 * A listener on a loopback port chosen by the kernel feeds an acceptor thread. Each accepted
 * socket then gets its own thread, which reads the request head, records it under mutex_ and hands
 * the connection to the script through an HttpPeer. The stopping_ flag and the eventfd stop_fd_
 * together wake the acceptor and any stalled script. The destructor joins the acceptor first, then
 * shuts down the sockets so the connection threads can finish.
 */
#include "scripted_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorin::test {

bool HttpPeer::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE
        // in the test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void HttpPeer::stall() {
    pollfd fds[1] = {{server_.stop_fd_, POLLIN, 0}};
    while (!server_.stopping_) ::poll(fds, 1, 1000);
}

ScriptedHttpServer::ScriptedHttpServer(Script script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    stopping_ = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(stop_fd_, &one, sizeof one);
    // The acceptor is joined before sockets_ is touched, so no new connection can be added during
    // teardown.
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        // Shutting the sockets down unblocks recv and send in the connection threads, so the joins
        // below can finish.
        for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    for (int fd : sockets_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

std::string ScriptedHttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

std::vector<SeenRequest> ScriptedHttpServer::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ScriptedHttpServer::accept_loop() {
    int index = 0;
    while (!stopping_) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        // A timeout, or a wake-up from stop_fd_ alone, just loops back to recheck stopping_.
        if (::poll(fds, 2, 1000) <= 0 || !(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        sockets_.push_back(fd);
        connections_.emplace_back([this, fd, i = index++] { serve(fd, i); });
    }
}

void ScriptedHttpServer::serve(int fd, int index) {
    std::string head;
    char buffer[4096];
    // Reads until the blank line that ends the head, or until about 64 KiB has arrived. Any body
    // bytes that came in the same reads stay in head.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // If the peer closes before the head is complete, nothing is recorded and the script is
        // not called.
        if (n <= 0) return;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    {
        std::lock_guard lock(mutex_);
        requests_.push_back({head, std::chrono::steady_clock::now()});
    }
    HttpPeer peer(fd, *this);
    // After the script returns, only the write side is shut down; the descriptor itself is closed
    // in the destructor.
    script_(index, head, peer);
    ::shutdown(fd, SHUT_WR);
}

std::string http_answer(int status, std::string_view body, std::string_view extra_headers) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
}

}  // namespace quorin::test
