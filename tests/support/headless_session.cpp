/*
 * Reads a process's CPU time from its /proc stat line, summing the user and system tick counts and
 * dividing by the clock tick rate to get seconds.
 */
#include "headless_session.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace quorin::test {

std::optional<std::chrono::duration<double>> process_cpu_time(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces: count fields after its closing ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Skipping the ')' and the space after it puts the stream at field 3, so the loop counter
    // matches the field number: utime is field 14 and stime is field 15.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    // For example, 150 + 50 ticks at 100 ticks per second give 2 s.
    return std::chrono::duration<double>(static_cast<double>(utime + stime) /
                                         static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

}  // namespace quorin::test
