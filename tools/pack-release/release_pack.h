// Packing a release the way the feed publishes it: the package (an
// uncompressed POSIX tar of regular files, the stand-in of "client.msi"),
// its block map and the signed manifest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "release_signing.h"

namespace quorin::pack {

struct PackedFile {
    std::string name;  // relative, "/"-separated
    std::string content;
    bool executable = false;
};

// Every regular file under `folder`, names sorted; a link, device, FIFO or
// a name the installer would refuse is an error (its text in `error`).
std::optional<std::vector<PackedFile>> collect_folder(const std::filesystem::path& folder, std::string& error);

// The checks an installer makes on a member name: relative, no "." or ".."
// parts, no empty parts, printable ASCII, at most 255 bytes.
bool is_safe_member_name(std::string_view name);

// A ustar archive with fixed owner, mode 0644 (0755 for executables) and time 0,
// so the same files always give the same package.
std::string tar_package(const std::vector<PackedFile>& files);

struct ReleaseInfo {
    std::string version;
    std::string file;  // the installer's name on the feed
    std::string server;
    std::string pin;
};

struct PublishedRelease {
    std::string package;
    std::string sha256;     // lower-case
    std::string block_map;  // "QUORIN-BLOCKS-1 <sha>" and its lines
    std::string manifest;   // signed
};

// Package bytes to what the feed serves; none when signing fails.
std::optional<PublishedRelease> publish_package(std::string package, const ReleaseInfo& info,
                                                const signing::PrivateKey& key);

// Writes <file>, "Quorin-Blocks-<sha>.txt" and "version.txt" into `feed`.
bool write_feed(const std::filesystem::path& feed, const ReleaseInfo& info, const PublishedRelease& release,
                std::string& error);

}  // namespace quorin::pack
