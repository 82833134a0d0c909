/*
 * Builds each kind of filesystem entry at a path for tests, and runs a call under a time limit
 * that can release it from a wait on a FIFO.
 */
#include "file_kinds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>

namespace quorin::test {
namespace fs = std::filesystem;

const char* name_of(FileKind kind) {
    switch (kind) {
        case FileKind::regular: return "regular file";
        case FileKind::link_to_file: return "link to a file";
        case FileKind::dangling_link: return "dangling link";
        case FileKind::fifo: return "FIFO";
        case FileKind::folder: return "folder";
    }
    // Reached only for a value outside the enum's named ones.
    return "?";
}

void put_file_kind(const fs::path& path, FileKind kind, std::string_view content) {
    auto write = [&](const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    };
    // For /t/a/cfg the link target is /t/a/elsewhere/cfg; a dangling link points at that name plus
    // ".missing", which is never created.
    fs::path elsewhere = path.parent_path() / "elsewhere" / path.filename();
    fs::create_directories(path.parent_path());
    switch (kind) {
        case FileKind::regular:
            write(path);
            break;
        case FileKind::link_to_file:
            write(elsewhere);
            fs::create_symlink(elsewhere, path);
            break;
        case FileKind::dangling_link:
            fs::create_symlink(elsewhere.string() + ".missing", path);
            break;
        case FileKind::fifo:
            // ASSERT_EQ in a void function only returns from put_file_kind on failure; the
            // caller's test goes on.
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
            break;
        case FileKind::folder:
            fs::create_directories(path);
            break;
    }
}

bool finishes_within(const std::function<void()>& call, const fs::path& fifo, std::chrono::milliseconds limit) {
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(limit) == std::future_status::ready) {
        done.get();
        return true;
    }
    // Read-write gives the FIFO both a reader and a writer, so a call blocked opening either end
    // can go on; O_NONBLOCK keeps this open from waiting itself.
    int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    done.wait();
    if (fd >= 0) ::close(fd);
    return false;
}

}  // namespace quorin::test
