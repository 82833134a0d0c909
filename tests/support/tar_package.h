// Release packages ("client.msi", a POSIX tar) written at test time, with
// whatever members a test wants, hostile ones included.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quorin::test {

struct TarMember {
    enum class Kind { File, Symlink, Hardlink, CharDevice, Fifo, Folder, Sparse };
    TarMember(std::string name, std::string content = {}, Kind kind = Kind::File, std::string link = {},
              std::uint64_t size = 0, unsigned mode = 0644)
        : name(std::move(name)), content(std::move(content)), kind(kind), link(std::move(link)), size(size),
          mode(mode) {}
    std::string name;
    std::string content;     // File: the bytes
    Kind kind = Kind::File;
    std::string link;        // Symlink, Hardlink: the target
    std::uint64_t size = 0;  // Sparse: the apparent size
    unsigned mode = 0644;
};

enum class TarFormat { pax, ustar };

// Writes a pax tar (or gzip-compressed when asked) to `path`. Pax headers
// carry valid UTF-8 names as UTF-8 whatever the locale, other names as
// bytes; ustar headers carry the bytes.
void write_tar_package(const std::filesystem::path& path, const std::vector<TarMember>& members,
                       bool gzip = false, TarFormat format = TarFormat::pax);

std::string read_whole_file(const std::filesystem::path& path);
void write_whole_file(const std::filesystem::path& path, const std::string& content);

// Every entry under `root`: relative name → kind letter and content (files),
// link target (links) or nothing (folders); for byte-for-byte comparisons.
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root);

}  // namespace quorin::test
