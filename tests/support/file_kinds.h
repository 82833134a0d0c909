// Things other than a plain file that a user's folder can hold at a file's
// name, and a guard for calls that must not wait on them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quorin::test {

enum class FileKind {
    regular,        // a plain file with the content
    link_to_file,   // a symbolic link to a plain file with the content elsewhere
    dangling_link,  // a symbolic link to nothing
    fifo,
    folder,
};

const char* name_of(FileKind kind);

// Puts `kind` at `path`, creating its folder (the name itself must be free). A link's
// target lies in `path`'s folder under "elsewhere".
void put_file_kind(const std::filesystem::path& path, FileKind kind, std::string_view content = {});

// Runs `call` on another thread; true when it returned within `limit`.
// Otherwise `fifo` is opened for reading and writing (which lets a waiting
// open go on) and the call is awaited so the test can end; false then.
bool finishes_within(const std::function<void()>& call, const std::filesystem::path& fifo,
                     std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace quorin::test
