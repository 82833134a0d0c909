// The development chat server (tools/quorin-devserver) run as a child
// process; the port comes from the line it prints once it accepts connections.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorin::test {

class DevServerProcess {
public:
    // `args` follow the program name, e.g. {"--port", "0", "--state", path}.
    // Its standard error goes to `stderr_path` when one is given.
    explicit DevServerProcess(std::vector<std::string> args, const std::string& stderr_path = {});
    // SIGKILLs a server still running.
    ~DevServerProcess();
    DevServerProcess(const DevServerProcess&) = delete;
    DevServerProcess& operator=(const DevServerProcess&) = delete;

    // The port it printed, or 0 when it ended or said nothing within 60 s
    // (a sanitized start on a loaded machine takes about 3 s).
    // The server prints one line: the first answer is kept, so asking again
    // gives the same port instead of waiting for a second line.
    std::uint16_t port();

    void signal(int number);

    // The process id, or -1 when none runs.
    pid_t pid() const { return pid_; }

    // Waits for the end; the exit status, or -1 for a death by signal or
    // when there is no process to wait for.
    int wait();

    // SIGKILL and reap; nothing when already gone.
    void kill();

private:
    pid_t pid_ = -1;
    int stdout_ = -1;
    std::optional<std::uint16_t> port_;
};

// Adds accounts to the server's state file (written while it is stopped)
// with the password record of an existing one; they only need names.
bool seed_accounts(const std::filesystem::path& state, std::uint64_t first_id, int count);

}  // namespace quorin::test
