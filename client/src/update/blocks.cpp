#include "update/blocks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <quorin/encoding.h>
#include <quorin/text.h>

#include "net/bounded_queue.h"
#include "platform/owned_fd.h"

namespace quorin {

namespace {

bool iequal_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::optional<Digest> digest_of_hex(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    auto bytes = decode_hex(hex);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    Digest digest{};
    std::memcpy(digest.data(), bytes->data(), 32);
    return digest;
}

void add_block(BlockMap& map, std::uint64_t offset, std::uint64_t length, const Digest& digest) {
    map.index[BlockKey{length, digest}].push_back(map.blocks.size());
    map.blocks.push_back(Block{offset, length, digest});
}


// Exactly `size` bytes, or how many there were before the end (-1: error in errno_out).
std::int64_t pread_full(int fd, unsigned char* data, std::size_t size, std::uint64_t offset, int& errno_out) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, data + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            errno_out = errno;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(got);
}

}  // namespace

int write_all_at(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

Digest sha256_of_bytes(std::span<const unsigned char> bytes) {
    Digest digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

std::size_t BlockKeyHash::operator()(const BlockKey& key) const {
    // The digest is already uniformly spread; its first bytes are the hash.
    std::size_t h = 0;
    std::memcpy(&h, key.sha256.data(), sizeof h);
    return h ^ (key.length * 0x9E3779B97F4A7C15ull);
}

std::uint64_t block_map_size_limit(std::uint64_t size) { return 80 * (size / 8192) + 260; }

std::optional<BlockMap> parse_block_map(std::string_view text, const Release& release) {
    if (text.empty()) return std::nullopt;
    if (text.size() > block_map_size_limit(release.size)) return std::nullopt;
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    if (lines.size() < 2) return std::nullopt;
    const std::string_view header = lines[0];
    if (!header.starts_with(kBlockMapHeader)) return std::nullopt;
    std::string_view header_digest = header.substr(kBlockMapHeader.size());
    if (!digest_of_hex(header_digest) || !iequal_ascii(header_digest, release.sha256)) return std::nullopt;

    BlockMap map;
    std::uint64_t offset = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        std::size_t space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        std::string_view number = line.substr(0, space);
        if (number.starts_with('+')) number.remove_prefix(1);
        if (number.empty() || number.front() < '0' || number.front() > '9') return std::nullopt;
        std::uint64_t length = 0;
        auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), length);
        if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
        if (length < 1 || length > kMaxBlockLength || length > release.size - offset) return std::nullopt;
        if (length < kMinBlockLength && offset + length != release.size) return std::nullopt;
        auto digest = digest_of_hex(line.substr(space + 1));
        if (!digest) return std::nullopt;
        add_block(map, offset, length, *digest);
        offset += length;
    }
    if (offset != release.size) return std::nullopt;
    return map;
}

BlockMap fixed_block_map(std::uint64_t size) {
    BlockMap map;
    map.blocks.reserve(static_cast<std::size_t>(size / kMaxBlockLength + 1));
    for (std::uint64_t offset = 0; offset < size; offset += kMaxBlockLength) {
        Digest key{};
        for (int b = 0; b < 8; ++b) key[b] = static_cast<unsigned char>(offset >> (8 * b));
        add_block(map, offset, std::min(kMaxBlockLength, size - offset), key);
    }
    return map;
}

ChunkerTable chunker_table() {
    ChunkerTable table{};
    std::uint32_t x = 0x9E3779B9u;
    for (auto& value : table) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        value = x;
    }
    return table;
}

std::uint64_t next_chunk_length(std::span<const unsigned char> content, const ChunkerTable& table) {
    const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(content.size(), kMaxBlockLength));
    // Each step doubles h, so a byte is gone from its low 14 bits (the only
    // ones tested) after 14 more: rolling starts 14 bytes before the first
    // place a chunk may end instead of at its first byte.
    constexpr std::size_t kTested = 14;
    std::uint32_t h = 0;
    for (std::size_t i = kMinBlockLength - 1 - kTested; i < limit; ++i) {
        h = h * 2 + table[content[i]];
        if (i >= kMinBlockLength - 1 && (h & 0x3FFF) == 0) return i + 1;
    }
    return limit;
}

std::vector<std::uint64_t> chunk_lengths(std::span<const unsigned char> content, const ChunkerTable& table) {
    std::vector<std::uint64_t> lengths;
    std::size_t start = 0;
    while (start < content.size()) {
        const std::uint64_t length = next_chunk_length(content.subspan(start), table);
        lengths.push_back(length);
        start += static_cast<std::size_t>(length);
    }
    return lengths;
}

std::string block_map_text(std::span<const unsigned char> package) {
    std::string_view view(reinterpret_cast<const char*>(package.data()), package.size());
    std::string text = std::string(kBlockMapHeader) + sha256_hex(view) + "\n";
    std::size_t offset = 0;
    for (std::uint64_t length : chunk_lengths(package, chunker_table())) {
        Digest digest = sha256_of_bytes(package.subspan(offset, length));
        text += std::to_string(length) + " " + to_hex_lower(digest.data(), digest.size()) + "\n";
        offset += length;
    }
    return text;
}

BlockTransfer::BlockTransfer(BlockMap block_map, OwnedFd work_fd)
    : map(std::move(block_map)), present(map.blocks.size(), false), fd(std::move(work_fd)) {}

std::string describe_update_file_error(int os_code) {
    if (os_code == 0) return "Не удалось прочитать или сохранить файл обновления.";
    return "Не удалось прочитать или сохранить файл обновления. Код системы " + std::to_string(os_code) + ".";
}

Error update_file_error(int os_code) { return Error{describe_update_file_error(os_code)}; }

Status place_block(BlockTransfer& transfer, const BlockKey& key, std::span<const unsigned char> bytes) {
    auto found = transfer.map.index.find(key);
    if (found == transfer.map.index.end()) return {};
    for (std::size_t i : found->second) {
        if (transfer.present[i]) continue;
        if (int err = write_all_at(transfer.fd.get(), bytes.data(), bytes.size(), transfer.map.blocks[i].offset))
            return update_file_error(err);
        transfer.present[i] = true;
    }
    return {};
}

namespace {

// Bytes of a base package read at a time: chunks are found in this window,
// which moves on as they are consumed, so the base is read once, in order,
// without holding it all.
constexpr std::size_t kBaseWindow = 4u << 20;

// Places every chunk of one open base package that the map lists.
Status reuse_base_file(BlockTransfer& transfer, int fd, const ChunkerTable& table, std::vector<unsigned char>& window,
                       const BlocksPlaced& placed) {
    std::uint64_t window_offset = 0;  // the file offset of window[0]
    std::size_t start = 0, filled = 0;
    bool at_end = false;
    for (;;) {
        if (!at_end && filled - start < kMaxBlockLength) {
            std::memmove(window.data(), window.data() + start, filled - start);
            window_offset += start;
            filled -= start;
            start = 0;
            // Never past the size a base may have, even when it grows meanwhile.
            const std::uint64_t room = std::min<std::uint64_t>(window.size(), kMaxBaseFileSize - window_offset);
            while (filled < room) {
                ssize_t n = ::pread(fd, window.data() + filled, room - filled,
                                    static_cast<off_t>(window_offset + filled));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return update_file_error(errno);
                if (n == 0) break;
                filled += static_cast<std::size_t>(n);
            }
            at_end = filled < window.size();
            if (placed) placed(transfer);
        }
        if (start == filled) {
            if (placed) placed(transfer);
            return {};
        }
        const auto rest = std::span<const unsigned char>(window).subspan(start, filled - start);
        const std::uint64_t length = next_chunk_length(rest, table);
        const auto chunk = rest.first(static_cast<std::size_t>(length));
        if (Status placed = place_block(transfer, BlockKey{length, sha256_of_bytes(chunk)}, chunk); !placed)
            return placed;
        start += chunk.size();
    }
}

// Bases at least this large are read in segments at the same time.
constexpr std::uint64_t kMinBaseSegment = 1u << 20;
constexpr std::size_t kBaseReaders = 2;
constexpr std::size_t kReaderWindow = 1u << 20;

// The chunk starts of one reader's own segment, so that the reader before it
// can tell where its chain of chunks meets this one: from a common start on,
// both cut the same chunks.
class SegmentChain {
public:
    void add(std::uint64_t start) {
        std::lock_guard lock(mutex_);
        starts_.push_back(start);
        if (waiting_) changed_.notify_all();
    }
    void finish() {
        std::lock_guard lock(mutex_);
        finished_ = true;
        changed_.notify_all();
    }
    // Whether a chunk of this chain starts at `pos`; waits until the chain
    // has come that far or has ended.
    bool passes_through(std::uint64_t pos) {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.wait(lock, [&] { return finished_ || (!starts_.empty() && starts_.back() >= pos); });
        --waiting_;
        return std::binary_search(starts_.begin(), starts_.end(), pos);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint64_t> starts_;
    bool finished_ = false;
    int waiting_ = 0;
};

// Chunks the map lists, handed over together: a message costs the reader
// and this thread a wake each, dearer than copying the bytes.
struct FoundChunks {
    std::vector<BlockKey> keys;
    std::vector<unsigned char> bytes;  // the chunks' bytes one after another
};
constexpr std::size_t kFoundBatch = 1u << 20;
// How a reader ended; each writes its own before it goes.
struct ReaderEnd {
    int os_error = 0;
    bool short_of_memory = false;
};

// One base package cut by several readers, each from the start of its own
// segment. A chunk a reader cuts before its chain has met the true one (cut
// from the file's start) is still bytes of the base with their own digest,
// so placing it is as right as placing any other.
struct SegmentedBase {
    int fd;
    std::uint64_t size;
    const ChunkerTable& table;
    const BlockMap& map;
    std::vector<std::uint64_t> bounds;  // segment k is [bounds[k], bounds[k + 1])
    std::vector<std::unique_ptr<SegmentChain>> chains;
    std::vector<ReaderEnd> ends;
    std::atomic<bool> stop{false};
    // Batches placed, for the readers to fill again: a fresh megabyte each
    // time would be mapped, faulted in and unmapped again.
    std::mutex spare_mutex;
    std::vector<FoundChunks> spare;

    FoundChunks take_batch() {
        {
            std::lock_guard lock(spare_mutex);
            if (!spare.empty()) {
                FoundChunks batch = std::move(spare.back());
                spare.pop_back();
                return batch;
            }
        }
        FoundChunks batch;
        batch.bytes.reserve(kFoundBatch + kMaxBlockLength);
        return batch;
    }
    // Never allocates: room for every batch there can be is reserved.
    void give_back(FoundChunks batch) {
        batch.keys.clear();
        batch.bytes.clear();
        std::lock_guard lock(spare_mutex);
        if (spare.size() < spare.capacity()) spare.push_back(std::move(batch));
    }

    std::size_t segment_of(std::uint64_t pos) const {
        return static_cast<std::size_t>(std::upper_bound(bounds.begin(), bounds.end(), pos) - bounds.begin()) - 1;
    }
};

// Cuts segment k and goes on past its end until its chain meets the chain of
// the segment it has reached (or the file ends); hands over the chunks the
// map lists.
void read_segment(SegmentedBase& base, std::size_t k, const QueueSender<FoundChunks>& channel) {
    ReaderEnd& end = base.ends[k];
    try {
        std::vector<unsigned char> window(kReaderWindow);
        FoundChunks found = base.take_batch();
        auto hand_over = [&] {
            if (found.keys.empty()) return true;
            return channel.send(std::exchange(found, base.take_batch()));
        };
        std::uint64_t window_offset = base.bounds[k];
        std::size_t filled = 0;
        bool at_end = false;
        std::uint64_t pos = base.bounds[k];
        bool own = true;
        while (pos < base.size && !base.stop) {
            if (own && pos >= base.bounds[k + 1]) {
                base.chains[k]->finish();
                own = false;
            }
            if (own)
                base.chains[k]->add(pos);
            else if (base.chains[base.segment_of(pos)]->passes_through(pos))
                break;
            const std::uint64_t want = std::min<std::uint64_t>(kMaxBlockLength, base.size - pos);
            if (!at_end && pos + want > window_offset + filled) {
                const std::size_t keep = static_cast<std::size_t>(window_offset + filled - pos);
                std::memmove(window.data(), window.data() + (pos - window_offset), keep);
                window_offset = pos;
                filled = keep;
                const std::size_t room =
                    static_cast<std::size_t>(std::min<std::uint64_t>(window.size(), base.size - window_offset));
                while (filled < room) {
                    ssize_t n = ::pread(base.fd, window.data() + filled, room - filled,
                                        static_cast<off_t>(window_offset + filled));
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) {
                        end.os_error = errno;
                        base.stop = true;
                        break;
                    }
                    if (n == 0) {
                        at_end = true;  // the file is shorter than it was
                        break;
                    }
                    filled += static_cast<std::size_t>(n);
                }
                if (end.os_error) break;
            }
            const std::size_t offset = static_cast<std::size_t>(pos - window_offset);
            if (offset >= filled) break;
            const auto rest = std::span<const unsigned char>(window).subspan(offset, filled - offset);
            const std::uint64_t length = next_chunk_length(rest, base.table);
            const auto chunk = rest.first(static_cast<std::size_t>(length));
            BlockKey key{length, sha256_of_bytes(chunk)};
            if (base.map.index.count(key) != 0) {
                found.keys.push_back(key);
                found.bytes.insert(found.bytes.end(), chunk.begin(), chunk.end());
                if (found.bytes.size() >= kFoundBatch && !hand_over()) break;
            }
            pos += length;
        }
        if (!base.stop) hand_over();
    } catch (const std::bad_alloc&) {
        end.short_of_memory = true;
        base.stop = true;
    }
    base.chains[k]->finish();
}

// Several readers cut the base at once while this thread places what they
// find; none when the base is small or no reader can start. False in
// `done` when the base must be read the plain way instead.
Status reuse_base_in_segments(BlockTransfer& transfer, int fd, std::uint64_t size, const ChunkerTable& table,
                              const BlocksPlaced& placed, bool& done) {
    done = false;
    const std::size_t readers =
        static_cast<std::size_t>(std::min<std::uint64_t>(kBaseReaders, size / kMinBaseSegment));
    if (readers < 2) return {};
    SegmentedBase base{fd, size, table, transfer.map, {}, {}, {}, {}, {}, {}};
    std::vector<std::thread> threads;
    // Everything the readers share is made before the first starts, so
    // that running short of memory later is a reader's own end.
    std::optional<QueueEnds<FoundChunks>> ends;
    try {
        ends.emplace(open_bounded_queue<FoundChunks>(2 * readers, false));
        for (std::size_t k = 0; k <= readers; ++k) base.bounds.push_back(size * k / readers);
        for (std::size_t k = 0; k < readers; ++k) base.chains.push_back(std::make_unique<SegmentChain>());
        base.ends.resize(readers);
        base.spare.reserve(4 * readers);
        threads.reserve(readers);
    } catch (const std::bad_alloc&) {
        return {};
    }
    auto& channel = *ends;
    for (std::size_t k = 0; k < readers; ++k) {
        try {
            threads.emplace_back([&base, k, sender = channel.sender] { read_segment(base, k, sender); });
        } catch (const std::system_error&) {
            break;
        }
    }
    channel.sender = QueueSender<FoundChunks>();
    const bool all_started = threads.size() == readers;
    if (!all_started) {
        base.stop = true;
        // No reader waits for a chain that nobody cuts.
        for (std::size_t k = threads.size(); k < readers; ++k) base.chains[k]->finish();
    }
    Status result;
    FoundChunks found;
    while (channel.receiver.receive(found)) {
        std::size_t offset = 0;
        std::uint64_t low = UINT64_MAX, high = 0;  // what this batch wrote
        for (const BlockKey& key : found.keys) {
            if (!result || base.stop) break;
            auto index = transfer.map.index.find(key);
            if (index != transfer.map.index.end()) {
                for (std::size_t i : index->second) {
                    if (transfer.present[i]) continue;
                    low = std::min(low, transfer.map.blocks[i].offset);
                    high = std::max(high, transfer.map.blocks[i].offset + key.length);
                }
            }
            result = place_block(transfer, key,
                                 std::span(found.bytes).subspan(offset, static_cast<std::size_t>(key.length)));
            offset += static_cast<std::size_t>(key.length);
        }
        base.give_back(std::move(found));
        // The parts are placed out of order, so the hashing that hands the
        // file's start to the disk's write-back comes to them late: started
        // here, the final flush finds them written.
        if (result && low < high && high - low <= 4 * kFoundBatch)
            (void)::sync_file_range(transfer.fd.get(), static_cast<off_t>(low), static_cast<off_t>(high - low),
                                    SYNC_FILE_RANGE_WRITE);
        if (!result)
            base.stop = true;
        else if (placed)
            placed(transfer);
    }
    channel.receiver.close();
    for (auto& t : threads) t.join();
    if (!result) return result;
    bool short_of_memory = !all_started;
    for (const ReaderEnd& end : base.ends) {
        if (end.os_error) return update_file_error(end.os_error);
        short_of_memory = short_of_memory || end.short_of_memory;
    }
    done = !short_of_memory;
    return {};
}

}  // namespace

Status reuse_base_blocks(BlockTransfer& transfer, std::span<const std::filesystem::path> candidates,
                         const ChunkerTable& table, const BlocksPlaced& placed) {
    std::vector<unsigned char> window;
    for (const auto& candidate : candidates) {
        // O_NONBLOCK: a FIFO in the candidate's place must not hang the download.
        OwnedFd fd(::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!fd) continue;
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0) return update_file_error(errno);
        if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxBaseFileSize) continue;
        bool done = false;
        const std::uint64_t size = std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), kMaxBaseFileSize);
        if (Status reused = reuse_base_in_segments(transfer, fd.get(), size, table, placed, done); !reused)
            return reused;
        if (done) {
            if (placed) placed(transfer);
            continue;
        }
        window.resize(kBaseWindow);
        if (Status reused = reuse_base_file(transfer, fd.get(), table, window, placed); !reused) return reused;
    }
    return {};
}

Status recover_ranges(BlockTransfer& transfer, std::uint64_t stored_length, int checksums_fd) {
    std::vector<unsigned char> buffer(kMaxBlockLength);
    for (std::size_t i = 0; i < transfer.map.blocks.size(); ++i) {
        if (transfer.present[i]) continue;
        const Block& block = transfer.map.blocks[i];
        if (block.offset + block.length > stored_length) continue;
        int err = 0;
        std::int64_t got = pread_full(transfer.fd.get(), buffer.data(), block.length, block.offset, err);
        if (got < 0) return update_file_error(err);
        if (static_cast<std::uint64_t>(got) != block.length) return update_file_error(EIO);
        Digest expected = block.sha256;
        if (checksums_fd >= 0) {
            std::int64_t have = pread_full(checksums_fd, expected.data(), 32, 32 * std::uint64_t(i), err);
            if (have < 0) return update_file_error(err);
            if (have != 32) continue;
        }
        std::span<const unsigned char> bytes(buffer.data(), block.length);
        if (sha256_of_bytes(bytes) != expected) continue;
        if (Status placed = place_block(transfer, BlockKey{block.length, block.sha256}, bytes); !placed)
            return placed;
    }
    return {};
}

std::vector<ByteRange> group_missing_ranges(const BlockTransfer& transfer) {
    std::vector<ByteRange> ranges;
    const auto& blocks = transfer.map.blocks;
    std::optional<std::size_t> last_index;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (transfer.present[i]) continue;
        const Block& block = blocks[i];
        BlockKey key{block.length, block.sha256};
        if (transfer.map.index.at(key).front() != i) continue;
        bool joins = !ranges.empty() && last_index && *last_index + 1 == i &&
                     block.offset - ranges.back().start < kRangeSpan;
        if (!joins) ranges.push_back(ByteRange{i, {}, block.offset, block.offset});
        ranges.back().blocks.push_back(key);
        ranges.back().end = block.offset + block.length;
        last_index = i;
    }
    return ranges;
}

std::uint64_t missing_bytes(const BlockTransfer& transfer) {
    std::uint64_t total = 0;
    for (const ByteRange& range : group_missing_ranges(transfer)) total += range.end - range.start;
    return total;
}

}  // namespace quorin
