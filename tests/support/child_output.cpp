/*
 * Forks a child that writes into a pipe, reads everything written until every write end is closed,
 * then reaps the child; text_of_child sends the string its callback returns.
 */
#include "child_output.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorin::test {

std::string output_of_child(const std::function<void(int fd)>& child) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        child(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[1024];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    // When fork fails (-1), the read sees end of file at once, the reap is skipped and the result
    // is empty.
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return out;
}

std::string text_of_child(const std::function<std::string()>& work) {
    return output_of_child([&](int fd) {
        const std::string text = work();
        (void)!::write(fd, text.data(), text.size());
    });
}

}  // namespace quorin::test
