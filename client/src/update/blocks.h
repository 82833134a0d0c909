// The blocks of an installer being assembled in a work file: the feed's
// block map, the fixed division used without one, the content-defined
// chunker shared with the release packer, reuse of the installed package
// and recovery of what an interrupted run left behind.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <quorin/manifest.h>
#include <quorin/result.h>

#include "platform/owned_fd.h"

namespace quorin {

inline constexpr std::uint64_t kBlockTransferMinSize = 1048576;
inline constexpr std::uint64_t kMaxBlockLength = 65536;
inline constexpr std::uint64_t kMinBlockLength = 8192;
inline constexpr std::uint64_t kMaxBaseFileSize = 134217728;
inline constexpr std::uint64_t kRangeSpan = 1048576;
inline constexpr std::string_view kBlockMapHeader = "QUORIN-BLOCKS-1 ";

using Digest = std::array<unsigned char, 32>;

Digest sha256_of_bytes(std::span<const unsigned char> bytes);

struct Block {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    Digest sha256{};
};

struct BlockKey {
    std::uint64_t length = 0;
    Digest sha256{};
    bool operator==(const BlockKey&) const = default;
};

struct BlockKeyHash {
    std::size_t operator()(const BlockKey& key) const;
};

struct BlockMap {
    std::vector<Block> blocks;
    // Identical blocks share a key; indexes ascending.
    std::unordered_map<BlockKey, std::vector<std::size_t>, BlockKeyHash> index;
};

// 80 * floor(size / 8192) + 260: longer map texts are not parsed.
std::uint64_t block_map_size_limit(std::uint64_t size);

// The whole text or nothing: header naming this release's digest, then
// "<length> <sha256>" lines covering exactly the release's size.
std::optional<BlockMap> parse_block_map(std::string_view text, const Release& release);

// 65,536-byte blocks from 0; each key made unique by the block's offset.
BlockMap fixed_block_map(std::uint64_t size);

// The chunker's 256 xorshift values.
using ChunkerTable = std::array<std::uint32_t, 256>;
ChunkerTable chunker_table();

// The length of the content-defined chunk at the start of `content`: it
// depends on at most its first 65,536 bytes.
std::uint64_t next_chunk_length(std::span<const unsigned char> content, const ChunkerTable& table);

// Lengths of the content-defined chunks of `content`, in order.
std::vector<std::uint64_t> chunk_lengths(std::span<const unsigned char> content, const ChunkerTable& table);

// The block map text of a package, as the feed publishes it.
std::string block_map_text(std::span<const unsigned char> package);

// The state of one block transfer; owns the open work file.
struct BlockTransfer {
    BlockTransfer(BlockMap map, OwnedFd work_fd);

    BlockMap map;
    std::vector<bool> present;
    OwnedFd fd;
};

// The text of a failed file operation of the download.
// Writes every byte at `offset`, repeating interrupted calls; 0 or the
// system's error code.
int write_all_at(int fd, const void* data, std::size_t size, std::uint64_t offset);

std::string describe_update_file_error(int os_code);
Error update_file_error(int os_code);

// Writes the bytes at every not yet present block with this key.
Status place_block(BlockTransfer& transfer, const BlockKey& key, std::span<const unsigned char> bytes);

// Called on the download thread after blocks were placed in the work file.
using BlocksPlaced = std::function<void(const BlockTransfer&)>;

// Copies every chunk of the candidates that the map lists, reading each
// once; candidates that cannot be opened or exceed 128 MiB are skipped.
Status reuse_base_blocks(BlockTransfer& transfer, std::span<const std::filesystem::path> candidates,
                         const ChunkerTable& table, const BlocksPlaced& placed = {});

// Marks blocks of an earlier run present when their bytes in the work file
// (within its stored length) still match the map, or with fixed blocks
// their entry in "ranges.checksums" (checksums_fd >= 0).
Status recover_ranges(BlockTransfer& transfer, std::uint64_t stored_length, int checksums_fd);

// One range request's worth of consecutive missing blocks.
struct ByteRange {
    std::size_t first = 0;
    std::vector<BlockKey> blocks;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

std::vector<ByteRange> group_missing_ranges(const BlockTransfer& transfer);
std::uint64_t missing_bytes(const BlockTransfer& transfer);

}  // namespace quorin
