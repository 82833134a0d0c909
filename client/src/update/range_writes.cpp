/*
 * Places fetched byte ranges of a file on disk, and also copies each block to every other position
 * that has the same length and SHA-256. Whole pages go to a direct descriptor through the kernel's
 * asynchronous writes, while bytes of pages shared with neighbouring ranges are gathered until the
 * page is complete. FetchedRangePool hands out buffers carved from one anonymous mapping, and each
 * handle gives its buffer back when released. A DirectWrite holds such a handle or its own pages
 * until the kernel is done with them. RangeWriter::place is called for each run of blocks as it
 * arrives, and flush() must end the round: it writes what remains through the page cache and waits
 * for every write in flight.
 */
#include "update/range_writes.h"

#include <linux/aio_abi.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "platform/owned_fd.h"

namespace quorin {

namespace {

// The mask works only if kFilePage is a power of two; with 4096-byte pages, 5000 floors to 4096
// and ceils to 8192, while 8192 stays 8192 either way.
std::uint64_t page_floor(std::uint64_t offset) { return offset & ~(kFilePage - 1); }
std::uint64_t page_ceil(std::uint64_t offset) { return page_floor(offset + kFilePage - 1); }

}  // namespace

// ---- Range buffers ----------------------------------------------------------

void FetchedRange::prepare(std::size_t first, std::uint64_t range_start, std::uint64_t range_end,
                           std::size_t block_count) {
    first_block = first;
    // base is the page at or below the range's start, so the range's pages line up with the file's
    // pages.
    base = page_floor(range_start);
    start = range_start;
    end = range_end;
    // One digest slot per block; the capacity reserved in make() usually avoids a reallocation
    // here.
    digests.resize(block_count);
}

std::shared_ptr<FetchedRangePool> FetchedRangePool::make(std::size_t buffers) {
    constexpr std::size_t kHugePage = 2u << 20;
    std::shared_ptr<FetchedRangePool> pool(new FetchedRangePool());
    const std::size_t bytes = buffers * FetchedRange::kPages * kFilePage;
    // One huge page more, so that whole huge pages can be asked for inside it.
    const std::size_t mapped = (bytes + 2 * kHugePage - 1) / kHugePage * kHugePage;
    void* mapping = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // On failure the pool has no buffers, and take() returns null at once because all_ is empty.
    if (mapping == MAP_FAILED) return pool;
    pool->mapping_ = mapping;
    pool->mapped_ = mapped;
    // Rounds the mapping's address up to the next 2 MiB boundary.
    auto* memory = reinterpret_cast<unsigned char*>(
        (reinterpret_cast<std::uintptr_t>(mapping) + kHugePage - 1) & ~std::uintptr_t(kHugePage - 1));
    // Only a hint: without huge pages the buffers work the same, a little slower.
    (void)::madvise(memory, mapped - kHugePage, MADV_HUGEPAGE);
    // If all_.push_back throws, free_ already holds a pointer to the destroyed buffer; resizing
    // free_ to all_.size() drops that pointer along with any excess.
    try {
        pool->free_.reserve(buffers);
        for (std::size_t i = 0; i < buffers; ++i) {
            auto range = std::make_unique<FetchedRange>();
            range->memory = memory + i * FetchedRange::kPages * kFilePage;
            range->digests.reserve(kRangeSpan / kMinBlockLength + 1);
            pool->free_.push_back(range.get());
            pool->all_.push_back(std::move(range));
        }
    } catch (const std::bad_alloc&) {
        // Fewer buffers; with none at all the round cannot go on.
        pool->free_.resize(pool->all_.size());
    }
    return pool;
}

FetchedRangePool::~FetchedRangePool() {
    if (mapping_) ::munmap(mapping_, mapped_);
}

FetchedRangeHandle FetchedRangePool::take() {
    FetchedRange* range = nullptr;
    {
        std::unique_lock lock(mutex_);
        // Waits until a buffer is free or the pool is stopped; a pool that never got any buffers
        // must not wait forever, hence the all_.empty() test.
        returned_.wait(lock, [this] { return stopped_ || !free_.empty() || all_.empty(); });
        if (stopped_ || free_.empty()) return nullptr;
        range = free_.back();
        free_.pop_back();
    }
    // The deleter holds a shared_ptr to the pool, so the pool and its mapping outlive every handle
    // still out; this needs the pool to be owned by a shared_ptr, which make() ensures.
    return FetchedRangeHandle(range, [pool = shared_from_this()](FetchedRange* r) { pool->give_back(r); });
}

void FetchedRangePool::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    // Wakes every waiter so that each one returns null; buffers given back later still go to
    // free_.
    returned_.notify_all();
}

void FetchedRangePool::give_back(FetchedRange* range) {
    {
        std::lock_guard lock(mutex_);
        free_.push_back(range);  // room was reserved for every buffer
    }
    // One buffer came back, so waking one waiter is enough.
    returned_.notify_one();
}

// ---- Writes past the page cache ---------------------------------------------

namespace {

// Pieces contiguous in the file, each a whole number of pages, and what
// keeps their memory until the write is done.
struct DirectWrite {
    std::uint64_t offset = 0;
    // At most three parts: a gathered page before, the range's pages, a gathered page after.
    std::array<iovec, 3> parts{};
    int count = 0;
    // Keeps the range's buffer from being reused while the kernel reads it.
    FetchedRangeHandle range;
    std::unique_ptr<FetchedRange::Page> before, after;

    void add(const unsigned char* data, std::uint64_t length) {
        // count never exceeds three, because write_pages adds at most three parts.
        parts[static_cast<std::size_t>(count++)] = iovec{const_cast<unsigned char*>(data), static_cast<std::size_t>(length)};
    }
    std::uint64_t length() const {
        std::uint64_t total = 0;
        for (int i = 0; i < count; ++i) total += parts[static_cast<std::size_t>(i)].iov_len;
        return total;
    }
};

}  // namespace

// The kernel's asynchronous writes (io_submit) on the direct descriptor,
// a few at a time, each finished one announced on an eventfd; where they
// cannot be had, each write waits for the disk instead.
class RangeWriter::Writes {
public:
    Writes(int direct_fd, int file_fd) : direct_fd_(direct_fd), file_fd_(file_fd) {
        // Without a direct descriptor nothing is set up, and every write goes through the page
        // cache.
        if (direct_fd_ < 0) return;
        done_ = OwnedFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        // If the eventfd or io_setup fails, context_ is zero and submit writes with a blocking
        // pwritev instead.
        if (!done_ || ::syscall(SYS_io_setup, static_cast<unsigned>(kSlots), &context_) != 0) {
            context_ = 0;
            done_.reset();
        }
    }
    ~Writes() {
        if (!context_) return;
        // Waits for writes still in flight before io_destroy, because the kernel may still be
        // reading their slots' buffers; it stops early if collecting fails.
        while (in_flight_ > 0 && collect(1)) {
        }
        ::syscall(SYS_io_destroy, context_);
    }
    Writes(const Writes&) = delete;
    Writes& operator=(const Writes&) = delete;

    bool direct() const { return direct_fd_ >= 0; }
    int done_fd() const { return done_.get(); }
    bool writing() const { return in_flight_ > 0; }

    Status submit(DirectWrite write) {
        if (!direct()) return through_cache(write, 0);
        if (!context_) return finish(write, wait_for_write(write));
        // At most kSlots writes are in flight; a full set first waits for one to finish.
        while (in_flight_ == kSlots)
            if (Status collected = collect(1); !collected) return collected;
        std::size_t slot = 0;
        while (slots_[slot]) ++slot;
        DirectWrite& held = slots_[slot].emplace(std::move(write));
        iocb request{};
        // The slot index comes back in the event's data, so collect finds the write.
        request.aio_data = slot;
        request.aio_lio_opcode = IOCB_CMD_PWRITEV;
        request.aio_fildes = static_cast<std::uint32_t>(direct_fd_);
        request.aio_buf = reinterpret_cast<std::uint64_t>(held.parts.data());
        // For a vectored write the kernel takes the iovec array in aio_buf and its count in
        // aio_nbytes; the array lives in the slot, so its address stays fixed.
        request.aio_nbytes = static_cast<std::uint64_t>(held.count);
        request.aio_offset = static_cast<std::int64_t>(held.offset);
        // The kernel bumps the eventfd as each write finishes, so a caller can poll done_fd().
        request.aio_flags = IOCB_FLAG_RESFD;
        request.aio_resfd = static_cast<std::uint32_t>(done_.get());
        iocb* requests[1] = {&request};
        for (;;) {
            if (::syscall(SYS_io_submit, context_, 1L, requests) == 1) {
                ++in_flight_;
                return {};
            }
            if (errno == EINTR) continue;
            // The queue is full while writes are still out, so one is reaped and the submit
            // retried; if reaping fails, this write is dropped with the error.
            if (errno == EAGAIN && in_flight_ > 0) {
                if (Status collected = collect(1); !collected) {
                    slots_[slot].reset();
                    return collected;
                }
                continue;
            }
            break;
        }
        // Not taken as it is: written while we wait, which also tells why.
        DirectWrite refused = std::move(*slots_[slot]);
        slots_[slot].reset();
        return finish(refused, wait_for_write(refused));
    }

    // Takes finished writes: at least `wait_for` of them, waiting, or
    // whatever has finished.
    Status collect(std::size_t wait_for) {
        if (!context_ || in_flight_ == 0) return {};
        std::uint64_t count = 0;
        // Drains the eventfd counter so it reads as not ready until more writes finish; the
        // nonblocking read stops with EAGAIN.
        while (::read(done_.get(), &count, sizeof count) == sizeof count) {
        }
        std::array<io_event, kSlots> events{};
        timespec now{0, 0};
        long got = 0;
        do {
            // With wait_for zero, the zero timeout returns at once with whatever has finished;
            // otherwise the null timeout blocks until at least min(wait_for, in_flight_) events
            // arrive.
            got = ::syscall(SYS_io_getevents, context_, static_cast<long>(std::min(wait_for, in_flight_)),
                            static_cast<long>(kSlots), events.data(), wait_for > 0 ? nullptr : &now);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return update_file_error(errno);
        Status outcome;
        for (long i = 0; i < got; ++i) {
            auto& slot = slots_[static_cast<std::size_t>(events[static_cast<std::size_t>(i)].data)];
            Status finished = finish(*slot, events[static_cast<std::size_t>(i)].res);
            // The first failure is kept, but every event is still finished so its slot is freed.
            if (!finished && outcome) outcome = finished;
            slot.reset();
            --in_flight_;
        }
        return outcome;
    }

private:
    static constexpr std::size_t kSlots = 8;

    // Bytes written, or minus the error.
    long long wait_for_write(const DirectWrite& write) {
        for (;;) {
            ssize_t n = ::pwritev(direct_fd_, write.parts.data(), write.count, static_cast<off_t>(write.offset));
            if (n >= 0) return n;
            if (errno != EINTR) return -errno;
        }
    }

    // A file system that takes no such write (its alignment, or none at
    // all) has this and every later one go through the page cache.
    Status finish(const DirectWrite& write, long long result) {
        // EINVAL turns off direct writes for good, and this write is redone through the cache from
        // its first byte.
        if (result == -EINVAL) {
            direct_fd_ = -1;
            return through_cache(write, 0);
        }
        if (result < 0) return update_file_error(static_cast<int>(-result));
        // A short write has its rest go through the cache; if two pages of a three-page write went
        // through, skip is two pages.
        if (static_cast<std::uint64_t>(result) < write.length())
            return through_cache(write, static_cast<std::uint64_t>(result));
        return {};
    }

    // The write's bytes after the first `skip`, through the page cache.
    Status through_cache(const DirectWrite& write, std::uint64_t skip) {
        std::uint64_t offset = write.offset;
        // skip is used up across parts: with parts of 4096 and 8192 bytes and skip 6000, the first
        // part is passed over (skip drops to 1904) and the second is written from its byte 1904.
        for (int i = 0; i < write.count; ++i) {
            const auto& part = write.parts[static_cast<std::size_t>(i)];
            const std::uint64_t length = part.iov_len;
            const std::uint64_t skipped = std::min(skip, length);
            if (skipped < length)
                if (int err = write_all_at(file_fd_, static_cast<const unsigned char*>(part.iov_base) + skipped,
                                           length - skipped, offset + skipped))
                    return update_file_error(err);
            skip -= skipped;
            offset += length;
        }
        return {};
    }

    // Set to -1 after an EINVAL, which sends every later write through the cache.
    int direct_fd_;
    int file_fd_;
    OwnedFd done_;
    aio_context_t context_ = 0;
    std::array<std::optional<DirectWrite>, kSlots> slots_;
    std::size_t in_flight_ = 0;
};

// ---- Placing ------------------------------------------------------------------

RangeWriter::RangeWriter(BlockTransfer& transfer, int direct_fd)
    : transfer_(transfer),
      size_(transfer.map.blocks.empty() ? 0
                                        : transfer.map.blocks.back().offset + transfer.map.blocks.back().length),
      writes_(std::make_unique<Writes>(direct_fd, transfer.fd.get())) {}

RangeWriter::~RangeWriter() = default;

int RangeWriter::done_fd() const { return writes_->done_fd(); }
bool RangeWriter::writing() const { return writes_->writing(); }
// Zero means it never blocks; it only takes writes that have already finished.
Status RangeWriter::collect() { return writes_->collect(0); }
bool RangeWriter::direct() const { return writes_->direct(); }

Status RangeWriter::place(const FetchedRangeHandle& range, std::size_t first, std::size_t count) {
    // Also keeps first + count - 1 below from wrapping.
    if (count == 0) return {};
    const auto& blocks = transfer_.map.blocks;
    for (std::size_t i = first; i < first + count; ++i) {
        const Block& block = blocks[i];
        transfer_.present[i] = true;
        auto found = transfer_.map.index.find(BlockKey{block.length, block.sha256});
        // A block whose length and digest occur only once has no other place to fill.
        if (found == transfer_.map.index.end() || found->second.size() < 2) continue;
        // Each other position with the same content that is still missing is filled from this
        // block's bytes through the page cache and marked present; this block's own entry is
        // already present, so it is skipped.
        for (std::size_t copy : found->second) {
            if (transfer_.present[copy]) continue;
            if (int err = write_all_at(transfer_.fd.get(), range->at(block.offset), block.length, blocks[copy].offset))
                return update_file_error(err);
            transfer_.present[copy] = true;
        }
    }
    const std::uint64_t from = blocks[first].offset;
    // The span assumes the run's blocks lie back to back in the file.
    const std::uint64_t to = blocks[first + count - 1].offset + blocks[first + count - 1].length;
    if (!direct()) {
        if (int err = write_all_at(transfer_.fd.get(), range->at(from), to - from, from)) return update_file_error(err);
        return {};
    }

    // Keyed by buffer; the first placement keeps a handle, and whole pages are counted as written
    // up to the range's first page boundary.
    auto [at, added] = pending_.try_emplace(range.get());
    Pending& pending = at->second;
    if (added) {
        pending.range = range;
        pending.written = page_ceil(range->start);
    }
    pending.placed = to;
    // The range's own whole pages are [inner_start, inner_end); the bytes
    // around them share their pages with what lies beside the range.
    const std::uint64_t inner_start = page_ceil(range->start);
    const std::uint64_t inner_end = page_floor(range->end);
    const bool inner = inner_start < inner_end;
    // touched_ lists only pages gathered in this call.
    touched_.clear();
    if (!inner) {
        if (Status gathered = gather(*range, from, to); !gathered) return gathered;
    } else {
        if (from < inner_start)
            if (Status gathered = gather(*range, from, std::min(to, inner_start)); !gathered) return gathered;
        if (to > inner_end)
            if (Status gathered = gather(*range, std::max(from, inner_end), to); !gathered) return gathered;
        // With 4096-byte pages and a range 1000..20000 (inner 4096..16384), placing 1000..9000
        // gathers 1000..4096 and writes 4096..8192; bytes 8192..9000 wait for a later call or
        // flush().
        const std::uint64_t whole = page_floor(std::min(to, inner_end));
        if (whole > pending.written) {
            // Only on the range's first page write, a completed gathered page just below joins it,
            // so that everything goes out as one contiguous request; the test on inner_start keeps
            // the subtraction from wrapping.
            auto before = pending.written == inner_start && inner_start >= kFilePage
                              ? take_whole_page(inner_start - kFilePage)
                              : nullptr;
            // The page just past the range joins only the write that reaches the range's last
            // whole page.
            auto after = whole == inner_end ? take_whole_page(inner_end) : nullptr;
            if (Status written = write_pages(std::move(before), range, pending.written, whole, std::move(after));
                !written)
                return written;
            pending.written = whole;
        }
    }
    // A gathered page made whole here that no write of this range takes
    // goes on its own.
    for (std::uint64_t page : touched_) {
        // That page is left for the range's first page write, which will take it as `before`.
        if (inner && page + kFilePage == inner_start && pending.written == inner_start) continue;
        if (auto whole_page = take_whole_page(page))
            if (Status written = write_page(page, std::move(whole_page)); !written) return written;
    }
    // The range is fully placed, so its entry and handle are dropped.
    if (to == range->end) pending_.erase(at);
    return {};
}

Status RangeWriter::flush() {
    Status outcome;
    // Every step still runs after a failure; only the first error is returned.
    auto keep_first_error = [&outcome](Status status) {
        if (!status && outcome) outcome = std::move(status);
    };
    for (auto& [key, pending] : pending_) {
        const FetchedRange& range = *pending.range;
        const std::uint64_t inner_start = page_ceil(range.start);
        // Placed bytes up to the range's last page boundary; bytes beyond it were gathered into
        // edges_.
        const std::uint64_t to = std::min(pending.placed, page_floor(range.end));
        if (to <= pending.written) continue;
        const std::uint64_t whole = page_floor(to);
        if (whole > pending.written) {
            auto before = pending.written == inner_start && inner_start >= kFilePage
                              ? take_whole_page(inner_start - kFilePage)
                              : nullptr;
            keep_first_error(write_pages(std::move(before), pending.range, pending.written, whole, nullptr));
        }
        // A leftover shorter than a page cannot go direct, so it goes through the page cache.
        if (to > whole)
            if (int err = write_all_at(transfer_.fd.get(), range.at(whole), to - whole, whole))
                keep_first_error(update_file_error(err));
    }
    pending_.clear();
    for (auto& [offset, edge] : edges_) {
        // Complete pages inside the file go direct; any other page writes only the spans that are
        // known, through the cache.
        if (edge.known == kFilePage && offset + kFilePage <= size_) {
            keep_first_error(write_page(offset, std::move(edge.page)));
            continue;
        }
        for (auto [from, to] : edge.spans)
            if (int err = write_all_at(transfer_.fd.get(), edge.page->bytes + from, to - from, offset + from))
                keep_first_error(update_file_error(err));
    }
    edges_.clear();
    while (writes_->writing()) keep_first_error(writes_->collect(1));
    return outcome;
}

// Bytes of pages this range shares, kept until their page is whole.
Status RangeWriter::gather(const FetchedRange& range, std::uint64_t from, std::uint64_t to) {
    while (from < to) {
        const std::uint64_t page = page_floor(from);
        const std::uint64_t piece_end = std::min(to, page + kFilePage);
        // One shared page per file page, filled from either neighbouring range; if one range gives
        // 8192..9000 (808 bytes) and another 9000..12288 (3288), known reaches 4096.
        auto [at, added] = edges_.try_emplace(page);
        EdgePage& edge = at->second;
        if (added) {
            try {
                edge.page = std::make_unique<FetchedRange::Page>();
            } catch (const std::bad_alloc&) {
                // Without memory for the page, these bytes go straight through the page cache.
                edges_.erase(at);
                if (int err = write_all_at(transfer_.fd.get(), range.at(from), piece_end - from, from))
                    return update_file_error(err);
                from = piece_end;
                continue;
            }
        }
        std::memcpy(edge.page->bytes + (from - page), range.at(from), piece_end - from);
        // The spans tell flush() which bytes of a page that never completed to write.
        edge.spans.emplace_back(static_cast<std::uint32_t>(from - page), static_cast<std::uint32_t>(piece_end - page));
        edge.known += piece_end - from;
        touched_.push_back(page);
        from = piece_end;
    }
    return {};
}

// The gathered page at `offset` when every byte of it is in (the file's
// last page, when it is a partial one, never is: it goes through the page
// cache at flush()).
std::unique_ptr<FetchedRange::Page> RangeWriter::take_whole_page(std::uint64_t offset) {
    auto found = edges_.find(offset);
    // A page reaching past size_ is the file's partial last page.
    if (found == edges_.end() || found->second.known != kFilePage || offset + kFilePage > size_) return nullptr;
    auto page = std::move(found->second.page);
    edges_.erase(found);
    return page;
}

// One write of the whole pages [from, to) of `range` (none when equal),
// with a gathered page just before them and one just after.
Status RangeWriter::write_pages(std::unique_ptr<FetchedRange::Page> before, const FetchedRangeHandle& range,
                                std::uint64_t from, std::uint64_t to, std::unique_ptr<FetchedRange::Page> after) {
    DirectWrite write;
    // With a page before, the write starts one page earlier so the parts stay contiguous.
    write.offset = before ? from - kFilePage : from;
    if (before) write.add(before->bytes, kFilePage);
    if (to > from) write.add(range->at(from), to - from);
    if (after) write.add(after->bytes, kFilePage);
    write.range = range;
    write.before = std::move(before);
    write.after = std::move(after);
    return writes_->submit(std::move(write));
}

Status RangeWriter::write_page(std::uint64_t offset, std::unique_ptr<FetchedRange::Page> page) {
    DirectWrite write;
    write.offset = offset;
    write.add(page->bytes, kFilePage);
    // Stored in `before` only so the page's memory lives until the write is done.
    write.before = std::move(page);
    return writes_->submit(std::move(write));
}

}  // namespace quorin
