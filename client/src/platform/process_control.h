// Starting and watching other processes: the applier and the updated client.
// Processes start without a shell, in a new session, with only the standard
// descriptors (everything else is opened close-on-exec).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <quorin/result.h>

namespace quorin {

// The full path of the running program (/proc/self/exe).
Result<std::filesystem::path> running_program_path();

// Starts `program` with `args` (args[0] included) in a session of its own.
Result<std::uint32_t> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args);

enum class ProcessWait { Ended, TimedOut, NotAllowed };

// Waits until the process has ended (a zombie counts as ended). A pid of 0,
// above the kernel's maximum or of no process counts as ended at once.
ProcessWait wait_for_process_end(std::uint32_t pid, std::chrono::milliseconds limit);

// A child of this process: none while it runs, else its exit text ("exit
// code: 1", "signal: 9"; empty for exit code 0). An error of the query is
// the I/O error text.
struct ChildExit {
    int code = 0;
    std::string text;
};
Result<std::optional<ChildExit>> poll_child_exit(std::uint32_t pid);

// Opens an address with xdg-open, without a shell and without waiting.
void open_in_browser(const std::string& address);

}  // namespace quorin
