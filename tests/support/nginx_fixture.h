// nginx from the system serving a folder on 127.0.0.1: a free port chosen by
// binding and releasing (nginx cannot listen on port 0), a config written
// into a private folder that also holds its pid, logs and temporary files.
#pragma once

#include "temp_dir.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorin::test {

class NginxFixture {
public:
    // Serves `root` at "/"; `extra_server` goes into the server block.
    explicit NginxFixture(std::filesystem::path root, std::string_view extra_server = {});
    ~NginxFixture();
    NginxFixture(const NginxFixture&) = delete;
    NginxFixture& operator=(const NginxFixture&) = delete;

    bool ok() const { return pid_ > 0 && port_ != 0; }
    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>/" + path.
    std::string url(std::string_view path = {}) const;
    // The error log, for a failing test's message.
    std::string error_log() const;

private:
    TempDir dir_;
    std::filesystem::path root_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 that was free a moment ago (bound, then released).
std::uint16_t pick_free_port();

// A port on 127.0.0.1 held bound but never listening, so a connection to it
// is refused for as long as this lives and no parallel test can take it.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// True when a TCP connection to 127.0.0.1:port is accepted.
bool port_accepts(std::uint16_t port);

}  // namespace quorin::test
