// The fetched ranges of a block transfer on their way into the work file:
// the memory a range worker reads a range into, checked block by block,
// and the writing of what it checked in few large writes, past the page
// cache where the file system allows it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <quorin/result.h>

#include "update/blocks.h"

namespace quorin {

// The unit of writing past the page cache: offsets, lengths and memory of
// such a write are multiples of it.
inline constexpr std::uint64_t kFilePage = 4096;

// One range's bytes, laid out as the file lays them out: a byte at file
// offset `o` is at(o), and a whole page of the file is a whole aligned page
// here, so it can be written from here past the page cache.
struct FetchedRange {
    struct alignas(kFilePage) Page {
        unsigned char bytes[kFilePage];
    };
    // Room for any range: less than kRangeSpan of block starts, then a
    // block, each end rounded out to a page.
    static constexpr std::size_t kPages = (kRangeSpan + kMaxBlockLength) / kFilePage + 2;

    // Set by the worker before the first byte: the range's bytes and blocks.
    void prepare(std::size_t first, std::uint64_t range_start, std::uint64_t range_end, std::size_t block_count);

    unsigned char* at(std::uint64_t offset) { return memory + (offset - base); }
    const unsigned char* at(std::uint64_t offset) const { return memory + (offset - base); }

    unsigned char* memory = nullptr;  // kPages pages, aligned to kFilePage; the pool's
    std::size_t first_block = 0;      // the map's index of the range's first block
    std::uint64_t base = 0;           // the file offset of memory[0], a multiple of kFilePage
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // exclusive
    // The SHA-256 of each checked block of the range, in order: the
    // fixed-block transfer records them in "ranges.checksums".
    std::vector<Digest> digests;
};

using FetchedRangeHandle = std::shared_ptr<FetchedRange>;

// The memory of one round's fetched ranges: a few range buffers in one
// mapping of huge pages where the system gives them (on this kind of
// virtual machine each small page a download touches costs more than the
// copy into it), used again range after range, so a download touches a
// few megabytes however large it is. A buffer comes back when its last
// handle goes (the writer has written it and the digest has hashed it).
// Shared by the workers, the download thread and the digest's thread.
class FetchedRangePool : public std::enable_shared_from_this<FetchedRangePool> {
public:
    static std::shared_ptr<FetchedRangePool> make(std::size_t buffers);
    ~FetchedRangePool();
    FetchedRangePool(const FetchedRangePool&) = delete;
    FetchedRangePool& operator=(const FetchedRangePool&) = delete;

    // A buffer, waiting while all are in use; none once stopped, or when
    // there is no memory for any (out_of_memory()).
    FetchedRangeHandle take();
    // Wakes every waiting taker with none; later takes give none at once.
    void stop();
    bool out_of_memory() const { return all_.empty(); }

private:
    FetchedRangePool() = default;
    void give_back(FetchedRange* range);

    void* mapping_ = nullptr;
    std::size_t mapped_ = 0;
    std::vector<std::unique_ptr<FetchedRange>> all_;  // set by make(), then unchanged
    std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<FetchedRange*> free_;  // under mutex_
    bool stopped_ = false;             // under mutex_
};

// Writes the checked blocks of fetched ranges into the work file for the
// download thread, which alone uses it. The whole pages of a range are
// written straight from its buffer past the page cache (`direct_fd`, the
// work file opened with O_DIRECT) as soon as a run completes them, so that
// a placed block is on its way to the disk at once, without waiting for it: the writes run while the next blocks are
// checked and placed, and their buffers go back as each is done. The
// bytes of a page two fetched ranges share are gathered until the page is
// whole and go with the write of either range next to it. What never
// becomes a whole page of fetched bytes (beside a block placed otherwise,
// the file's last page, a range cut short) goes through the page cache at
// flush(). Without a direct descriptor, or once the file system refuses
// such a write, each run of blocks is written through the page cache in
// one write.
//
// Blocks are marked present when placed; bytes of theirs may still be
// only in memory or on their way until flush(), which the round calls
// before anything reads the file.
class RangeWriter {
public:
    RangeWriter(BlockTransfer& transfer, int direct_fd);
    ~RangeWriter();  // waits for the writes on their way
    RangeWriter(const RangeWriter&) = delete;
    RangeWriter& operator=(const RangeWriter&) = delete;

    // Blocks [first, first + count) of the map, the next ones of `range`
    // in order, checked and in its buffer: marks them present, writes
    // every identical block not yet present, and writes what can go now.
    Status place(const FetchedRangeHandle& range, std::size_t first, std::size_t count);

    // Readable when a write finished; -1 when writes never wait.
    int done_fd() const;
    // True while writes are on their way.
    bool writing() const;
    // Takes the finished writes, without waiting, and gives their memory back.
    Status collect();

    // Everything still held in memory goes to the file; waits for it.
    Status flush();

    // False once writes go through the page cache only.
    bool direct() const;

private:
    struct Pending {
        FetchedRangeHandle range;
        std::uint64_t placed = 0;   // the range's bytes checked and placed end here
        std::uint64_t written = 0;  // its whole pages are written up to here
    };
    struct EdgePage {
        std::unique_ptr<FetchedRange::Page> page;
        std::uint64_t known = 0;                                     // bytes gathered
        std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;  // [from, to) within the page
    };
    class Writes;

    Status gather(const FetchedRange& range, std::uint64_t from, std::uint64_t to);
    std::unique_ptr<FetchedRange::Page> take_whole_page(std::uint64_t offset);
    Status write_pages(std::unique_ptr<FetchedRange::Page> before, const FetchedRangeHandle& range,
                       std::uint64_t from, std::uint64_t to, std::unique_ptr<FetchedRange::Page> after);
    Status write_page(std::uint64_t offset, std::unique_ptr<FetchedRange::Page> page);

    BlockTransfer& transfer_;
    std::uint64_t size_;
    std::unique_ptr<Writes> writes_;
    std::map<const FetchedRange*, Pending> pending_;
    std::map<std::uint64_t, EdgePage> edges_;  // by the page's file offset
    std::vector<std::uint64_t> touched_;       // gathered pages of the run being placed
};

}  // namespace quorin
