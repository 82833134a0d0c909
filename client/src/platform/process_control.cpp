/*
 * Starts, watches and reaps other processes on Linux through posix_spawn, pidfd_open, poll and
 * waitpid. spawn_process gives a pid. wait_for_process_end can watch that pid even when the
 * process is not a child of this one. poll_child_exit reaps it without blocking when it is one.
 * open_in_browser pairs a spawn with a detached thread that waits for the child, so the browser
 * launcher never lingers as a zombie.
 */
#include "platform/process_control.h"

#include "platform/files.h"
#include "platform/owned_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <thread>

extern char** environ;

namespace quorin {

Result<std::filesystem::path> running_program_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return io_error_from_errno(ec.value());
    return path;
}

// The argv pointers borrow from the strings in `args`, which outlive the spawn call, and the
// trailing null pointer ends the list as execve expects.
Result<std::uint32_t> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A session of its own: the new process outlives this one and its terminal.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // An empty signal mask and default handlers for every signal keep the child from inheriting
    // signals this process blocks or ignores.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    pid_t pid = 0;
    int error = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns its error number rather than setting errno, so that number is converted
    // directly.
    if (error != 0) return io_error_from_errno(error);
    return static_cast<std::uint32_t>(pid);
}

namespace {

std::uint64_t kernel_pid_max() {
    std::ifstream file("/proc/sys/kernel/pid_max");
    std::uint64_t value = 0;
    if (file >> value && value > 0) return value;
    return 4194304;  // the kernel's own upper bound
}

}  // namespace

ProcessWait wait_for_process_end(std::uint32_t pid, std::chrono::milliseconds limit) {
    // Pids the kernel could never hand out, or that do not fit a pid_t, name no process, so they
    // count as ended without a syscall: 5000000 against a pid_max of 4194304 returns Ended at
    // once.
    if (pid == 0 || pid > kernel_pid_max() || pid > 0x7fffffffu) return ProcessWait::Ended;
    OwnedFd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    // ESRCH means the process is already gone; any other failure to get a pidfd is reported as
    // NotAllowed.
    if (!fd) return errno == ESRCH ? ProcessWait::Ended : ProcessWait::NotAllowed;
    ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
    auto deadline = std::chrono::steady_clock::now() + limit;
    ProcessWait result = ProcessWait::TimedOut;
    for (;;) {
        // The remainder is recomputed every round, so a retry after EINTR does not restart the
        // full limit; a negative remainder is clamped to 0, which makes poll return at once.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd.get(), POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
        if (n > 0) {
            result = ProcessWait::Ended;
            break;
        }
        // Zero ready descriptors means the deadline passed; any error other than EINTR also ends
        // the wait with TimedOut.
        if (n == 0) break;
        if (errno != EINTR) break;
    }
    return result;
}

Result<std::optional<ChildExit>> poll_child_exit(std::uint32_t pid) {
    int status = 0;
    pid_t r = ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    if (r < 0) return io_error_from_errno(errno);
    // WNOHANG makes waitpid return 0 while the child still runs, which becomes an empty optional.
    if (r == 0) return std::optional<ChildExit>{};
    ChildExit exit;
    if (WIFEXITED(status)) {
        exit.code = WEXITSTATUS(status);
        if (exit.code != 0) exit.text = "exit code: " + std::to_string(exit.code);
    } else {
        // Any end other than a normal exit is reported as a signal with code -1.
        exit.code = -1;
        exit.text = "signal: " + std::to_string(WTERMSIG(status));
    }
    return std::optional<ChildExit>{exit};
}

void open_in_browser(const std::string& address) {
    // The launcher is named by absolute path, so PATH is not searched; a failed spawn is dropped
    // without a report.
    auto pid = spawn_process("/usr/bin/xdg-open", {"xdg-open", address});
    if (!pid) return;
    // Reaped by a thread of its own, so no zombie stays behind.
    std::thread([p = *pid] {
        int status = 0;
        ::waitpid(static_cast<pid_t>(p), &status, 0);
    }).detach();
}

}  // namespace quorin
