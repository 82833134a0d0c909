/*
 * Runs a private nginx on a loopback port. pick_free_port binds to port 0 to learn a port that is
 * free, and the config keeps nginx's pid, logs and temporary files in the fixture's own folder.
 * The constructor starts nginx in the foreground and polls until the port accepts or the process
 * ends, retrying on a new port up to 8 times. ClosedPort keeps a bound socket that never listens,
 * so connections to its port are refused, and port_accepts probes a port with a plain connect.
 */
#include "nginx_fixture.h"

#include "xvfb_display.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace quorin::test {

namespace {

// With port 0, bind lets the kernel choose the port; port and address are converted to network
// byte order.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::string config_text(const std::filesystem::path& dir, const std::filesystem::path& root,
                        std::uint16_t port, std::string_view extra) {
    const std::string d = dir.string();
    std::ostringstream c;
    // When nginx runs as root, its workers would switch to its default unprivileged user, which
    // may not be able to read the private folder.
    if (::geteuid() == 0) c << "user root;\n";
    c << "worker_processes 1;\n"
      << "pid " << d << "/nginx.pid;\n"
      << "error_log " << d << "/error.log warn;\n"
      << "events { worker_connections 64; }\n"
      << "http {\n"
      << "  access_log off;\n"
      << "  client_body_temp_path " << d << "/body;\n"
      << "  proxy_temp_path " << d << "/proxy;\n"
      << "  fastcgi_temp_path " << d << "/fastcgi;\n"
      << "  uwsgi_temp_path " << d << "/uwsgi;\n"
      << "  scgi_temp_path " << d << "/scgi;\n"
      << "  default_type application/octet-stream;\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << port << ";\n"
      << "    root " << root.string() << ";\n"
      << "    " << extra << "\n"
      << "  }\n"
      << "}\n";
    return c.str();
}

}  // namespace

std::uint16_t pick_free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // 0 means no port, and callers treat it as a failure.
    if (fd < 0) return 0;
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    // getsockname reads back the port the kernel chose.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

ClosedPort::ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // On failure the port stays 0.
    if (fd_ < 0) return;
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    // Bound but never listening, so connections are refused; the socket stays open until the
    // destructor, so nobody else can bind this port.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
}

bool port_accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address = loopback(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

NginxFixture::NginxFixture(std::filesystem::path root, std::string_view extra_server) : root_(std::move(root)) {
    // Another program may take the port between its release and nginx's
    // bind: then nginx ends at once and another port is tried.
    for (int attempt = 0; attempt < 8 && !ok(); ++attempt) {
        std::uint16_t port = pick_free_port();
        // An attempt with no port still counts toward the 8.
        if (port == 0) continue;
        const auto config = dir_.path() / "nginx.conf";
        // The temporary stream is flushed and closed at the end of this statement, before nginx
        // reads the file.
        std::ofstream(config) << config_text(dir_.path(), root_, port, extra_server);
        // -e sends errors from before the config is read to the private log, and "daemon off;"
        // keeps nginx in the foreground so that this pid is the master that wait_exit watches.
        pid_t pid = spawn_quiet({"/usr/sbin/nginx", "-e", (dir_.path() / "error.log").string(), "-p",
                                 dir_.path().string(), "-c", config.string(), "-g", "daemon off;"});
        // If spawning fails, all further attempts are abandoned and ok() stays false.
        if (pid <= 0) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            // A zero timeout only checks whether the process has ended, without waiting.
            if (wait_exit(pid, std::chrono::milliseconds(0))) {
                pid = -1;  // ended: the port was taken, or the config refused
                break;
            }
            if (port_accepts(port)) {
                pid_ = pid;
                port_ = port;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // An nginx that is still running but never accepted within 10 s is stopped before the next
        // port is tried.
        if (pid > 0 && !ok()) stop_process(pid);
    }
}

NginxFixture::~NginxFixture() {
    if (pid_ > 0) stop_process(pid_);
}

std::string NginxFixture::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

std::string NginxFixture::error_log() const {
    std::ifstream in(dir_.path() / "error.log");
    std::ostringstream out;
    // A log that has not been written yet gives an empty string.
    out << in.rdbuf();
    return out.str();
}

}  // namespace quorin::test
