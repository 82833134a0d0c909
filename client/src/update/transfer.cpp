#include "update/transfer.h"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <memory>
#include <system_error>
#include <thread>

#include <quorin/text.h>
#include <quorin/url.h>

#include "net/bounded_queue.h"
#include "platform/files.h"
#include "platform/owned_fd.h"
#include "update/stored_release.h"

namespace quorin {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kWorkerStartText = "Не удалось запустить поток загрузки.";

// Removes a symbolic link at `path`, and only a link: what stands there is
// first moved to a name of its own, so a file another process has put in
// the link's place meanwhile goes back instead of being removed. Only the
// link's name goes; what it points to is never touched.
int remove_link(const fs::path& path) {
    static std::atomic<unsigned> counter{0};
    fs::path aside = path;
    aside += ".link-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    if (::rename(path.c_str(), aside.c_str()) != 0) return errno == ENOENT ? 0 : errno;
    struct stat info {};
    if (::lstat(aside.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
        if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
        return errno;
    }
    if (::unlink(aside.c_str()) != 0) return errno;
    return 0;
}

// Read and write, created 0600 when missing, never truncated, never through
// a link. O_NONBLOCK keeps a FIFO in the file's place from hanging us. A
// link at the name holds nothing of ours: it is replaced by a new file.
Result<OwnedFd> open_work_file(const fs::path& path) {
    for (int attempt = 0;; ++attempt) {
        OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
        if (fd) {
            struct stat info {};
            if (::fstat(fd.get(), &info) != 0) return update_file_error(errno);
            if (!S_ISREG(info.st_mode)) return update_file_error(EINVAL);
            return fd;
        }
        const int error = errno;
        struct stat named {};
        if (attempt > 0 || ::lstat(path.c_str(), &named) != 0 || !S_ISLNK(named.st_mode))
            return update_file_error(error);
        if (int removed = remove_link(path)) return update_file_error(removed);
    }
}

Result<std::uint64_t> file_length(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return update_file_error(errno);
    return static_cast<std::uint64_t>(info.st_size);
}

Status sync_file(int fd) {
    if (::fsync(fd) != 0) return update_file_error(errno);
    return {};
}

bool exists_as_file(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The length of the regular file at `path`; none for anything else.
std::optional<std::uint64_t> existing_length(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

Status remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return update_file_error(errno);
    return {};
}

bool is_hex64(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The same relative resolution as "version.txt": beside the base's last "/".
std::optional<std::string> resolve_beside_feed(std::string_view feed_url, std::string_view name) {
    auto base = parse_url(feed_url);
    if (!base) return std::nullopt;
    Url target = *base;
    target.query.reset();
    target.fragment.reset();
    auto slash = target.path.rfind('/');
    target.path = (slash == std::string::npos ? std::string("/") : target.path.substr(0, slash + 1)) +
                  std::string(name);
    auto again = parse_url(target.href());
    if (!again) return std::nullopt;
    return again->href();
}

std::optional<std::size_t> parse_length_header(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (ec != std::errc{} || end != value->data() + value->size() || value->empty()) return SIZE_MAX;
    return static_cast<std::size_t>(n);
}

std::variant<std::size_t, HttpFailure> read_some(HttpResponse& response, char* data, std::size_t size) {
    return response.read(std::span<char>(data, size));
}

// What a file's bytes hashed to, and how many there were.
struct FileDigest {
    std::uint64_t size = 0;
    std::string sha256;  // lower hex
};

// A downloaded installer file, still open, and the digest of its bytes when
// they were hashed as they were written.
struct AssembledInstaller {
    fs::path path;
    OwnedFd file;
    std::optional<FileDigest> digest;
};

// verify_installer's verdict from a digest already taken.
Status check_digest(const Release& release, const FileDigest& digest) {
    if (digest.size != release.size) return Error{std::string(kInstallerSizeMismatchText)};
    if (digest.sha256 != lower_ascii(release.sha256)) return Error{std::string(kInstallerChecksumMismatchText)};
    return {};
}

// The SHA-256 of "download.part" from its start, taken on the download
// thread as the bytes are written, in order: only what an earlier run left
// is read back, once the transfer writes past it. An answer written from
// byte 0 again starts the digest again.
class WrittenDigest {
public:
    WrittenDigest() : md_(EVP_MD_CTX_new()) { broken_ = !md_ || !restart(); }

    // `data` was just written at `offset` of the file `fd`.
    void wrote(int fd, const char* data, std::size_t size, std::uint64_t offset) {
        if (broken_) return;
        if (offset == 0 && hashed_ > 0 && !restart()) return;
        if (offset < hashed_ || !catch_up(fd, offset)) {
            broken_ = true;
            return;
        }
        broken_ = EVP_DigestUpdate(md_.get(), data, size) != 1;
        hashed_ += size;
    }

    // The digest of the file's `size` bytes, or none when it must be read again.
    std::optional<FileDigest> finish(int fd, std::uint64_t size) {
        if (broken_ || !catch_up(fd, size)) return std::nullopt;
        struct stat info {};
        if (::fstat(fd, &info) != 0 || info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) != hashed_)
            return std::nullopt;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(md_.get(), digest, &length) != 1) return std::nullopt;
        broken_ = true;  // finished: nothing more to add
        return FileDigest{hashed_, to_hex_lower(digest, length)};
    }

private:
    struct MdFree {
        void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    };

    bool restart() {
        hashed_ = 0;
        if (EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) == 1) return true;
        broken_ = true;
        return false;
    }

    // Reads back and hashes the file's bytes up to `end`.
    bool catch_up(int fd, std::uint64_t end) {
        if (hashed_ >= end) return true;
        std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(kWholeFileBuffer, end - hashed_)));
        while (hashed_ < end) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - hashed_));
            ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(hashed_));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || EVP_DigestUpdate(md_.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) return false;
            hashed_ += static_cast<std::uint64_t>(n);
        }
        return true;
    }

    std::unique_ptr<EVP_MD_CTX, MdFree> md_;
    std::uint64_t hashed_ = 0;
    bool broken_ = false;
};

// The SHA-256 of the work file from its start, taken on a thread of its own
// as the blocks are placed, so that checking the assembled file overlaps the
// transfer instead of following it. Fetched blocks are hashed from the range
// buffer they arrived in, which the digest holds until it reaches them (the
// round's few buffers bound that memory). Blocks placed without their bytes
// in hand (from the base package, an earlier run, an identical block) are
// read back from the file when the digest reaches them. Each block is
// written once and never again, so hashed bytes stay what they were. Hashed
// bytes are handed to the disk's write-back at once, from this thread rather
// than the one placing blocks, which a busy disk would stall; the final
// flush then finds little left. Only the download thread calls the public
// functions.
class PrefixDigest {
public:
    explicit PrefixDigest(int fd) : fd_(fd), md_(EVP_MD_CTX_new()) {
        if (!md_ || EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) != 1) return;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // Without the thread the file is read again at the end.
        }
    }
    ~PrefixDigest() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            abandoned_ = true;  // nobody asks for the digest now
        }
        stop();
    }
    PrefixDigest(const PrefixDigest&) = delete;
    PrefixDigest& operator=(const PrefixDigest&) = delete;

    // The blocks present from the start on may be hashed: from memory when
    // they are held, else read back.
    void advance(const BlockTransfer& transfer) {
        if (!thread_.joinable()) return;
        const auto& blocks = transfer.map.blocks;
        while (next_ < blocks.size() && transfer.present[next_]) {
            while (!held_.empty() && held_.begin()->first < next_) held_.erase(held_.begin());
            if (auto held = held_.begin(); held != held_.end() && held->first == next_) {
                flush_read_back();
                const Block& last = blocks[next_ + held->second.count - 1];
                const std::uint64_t offset = blocks[next_].offset;
                next_ += held->second.count;
                push_bytes(offset, last.offset + last.length - offset, std::move(held->second.range));
                held_.erase(held);
                continue;
            }
            const Block& block = blocks[next_];
            if (read_back_.length == 0) read_back_.offset = block.offset;
            read_back_.length += block.length;
            ++next_;
        }
        // The hasher is woken per megabyte read back, not per block.
        if (read_back_.length >= kReadChunk || (next_ == blocks.size() && read_back_.length > 0)) push_read_back();
    }

    // Blocks [first, first + count) were fetched and placed from `range`.
    void fetched(const BlockTransfer& transfer, std::size_t first, std::size_t count,
                 const FetchedRangeHandle& range) {
        if (!thread_.joinable() || count == 0) return;
        if (first >= next_) {
            try {
                held_.emplace(first, HeldRun{count, range});
            } catch (const std::bad_alloc&) {
                // Their bytes may not be in the file yet: no reading back.
                fail();
            }
        }
        advance(transfer);
    }

    // Lets the hasher take the last placed bytes while the caller flushes
    // the file; finish() then only waits for it.
    void finish_soon() {
        if (!thread_.joinable()) return;
        flush_read_back();
        {
            std::lock_guard lock(mutex_);
            finishing_ = true;
        }
        wake_.notify_one();
    }

    // The SHA-256 of the whole work file, or none when this digest did not
    // cover it all and the file must be read again.
    std::optional<FileDigest> finish(const BlockTransfer& transfer) {
        if (!thread_.joinable() || next_ != transfer.map.blocks.size()) return std::nullopt;
        finish_soon();
        stop();
        if (failed_ || hashed_ != pushed_) return std::nullopt;
        struct stat info {};
        if (::fstat(transfer.fd.get(), &info) != 0 || info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) != hashed_)
            return std::nullopt;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(md_.get(), digest, &length) != 1) return std::nullopt;
        return FileDigest{hashed_, to_hex_lower(digest, length)};
    }

private:
    static constexpr std::size_t kReadChunk = 1 << 20;
    static constexpr std::uint64_t kWriteBackStep = 8u << 20;

    struct MdFree {
        void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    };
    // Fetched blocks in a range buffer, waiting for the digest to reach them.
    struct HeldRun {
        std::size_t count = 0;
        FetchedRangeHandle range;
    };
    // Bytes at `offset`: in `range`, or read back from the file when there is none.
    struct Piece {
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        FetchedRangeHandle range;
    };

    void flush_read_back() {
        if (read_back_.length > 0) push_read_back();
    }

    void push_read_back() {
        Piece piece{read_back_.offset, read_back_.length, {}};
        read_back_ = {};
        push(std::move(piece));
    }

    void push_bytes(std::uint64_t offset, std::uint64_t length, FetchedRangeHandle range) {
        push(Piece{offset, length, std::move(range)});
    }

    void push(Piece piece) {
        pushed_ = piece.offset + piece.length;
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (failed_) return;
            pieces_.push_back(std::move(piece));
            wake = sleeping_;
        }
        if (wake) wake_.notify_one();
    }

    // Hashes what is queued until told to finish, then what is left.
    void run() {
        std::vector<unsigned char> buffer;  // for reading back, made when first needed
        std::uint64_t hashed = 0;
        std::uint64_t written_back = 0;
        for (;;) {
            Piece piece;
            {
                std::unique_lock lock(mutex_);
                if (pieces_.empty()) {
                    sleeping_ = true;
                    wake_.wait(lock, [this] { return finishing_ || abandoned_ || !pieces_.empty(); });
                    sleeping_ = false;
                }
                if (abandoned_ || pieces_.empty()) break;  // or finishing and all hashed
                piece = std::move(pieces_.front());
                pieces_.pop_front();
            }
            bool ok = piece.offset == hashed;
            if (ok && piece.range) {
                ok = EVP_DigestUpdate(md_.get(), piece.range->at(piece.offset), static_cast<std::size_t>(piece.length)) == 1;
                hashed += piece.length;
                piece.range.reset();  // the buffer may serve another range now
            } else if (ok) {
                ok = read_back(piece, hashed, buffer);
            }
            if (!ok) {
                fail();
                return;
            }
            if (hashed - written_back >= kWriteBackStep) {
                (void)::sync_file_range(fd_, static_cast<off_t>(written_back), static_cast<off_t>(hashed - written_back),
                                        SYNC_FILE_RANGE_WRITE);
                written_back = hashed;
            }
        }
        hashed_ = hashed;
    }

    bool read_back(const Piece& piece, std::uint64_t& hashed, std::vector<unsigned char>& buffer) {
        try {
            if (buffer.empty()) buffer.resize(kReadChunk);
        } catch (const std::bad_alloc&) {
            return false;
        }
        const std::uint64_t end = piece.offset + piece.length;
        while (hashed < end) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, end - hashed));
            ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(hashed));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || EVP_DigestUpdate(md_.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) return false;
            hashed += static_cast<std::uint64_t>(n);
        }
        return true;
    }

    // The digest cannot be had: the file is read again at the end.
    void fail() {
        std::lock_guard lock(mutex_);
        failed_ = true;
        pieces_.clear();
    }

    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            finishing_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    int fd_;
    std::unique_ptr<EVP_MD_CTX, MdFree> md_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;  // the hasher waits here for pieces
    std::deque<Piece> pieces_;      // under mutex_
    bool sleeping_ = false;         // under mutex_
    bool finishing_ = false;        // under mutex_
    bool abandoned_ = false;        // under mutex_
    bool failed_ = false;           // under mutex_; read by the download thread after the join
    std::size_t next_ = 0;          // download thread only: the first block not yet handed over
    std::uint64_t pushed_ = 0;      // download thread only: the end of what was handed over
    Piece read_back_;               // download thread only: not yet handed over
    std::map<std::size_t, HeldRun> held_;  // download thread only, by first block
    // The hasher's result, read after it is joined.
    std::uint64_t hashed_ = 0;
};

}  // namespace

// ---- Retries and progress -------------------------------------------------

namespace {

Clock::time_point progress_now(const TransferProgress& progress) {
    return progress.now ? progress.now() : Clock::now();
}

}  // namespace

TransferProgress start_progress(std::uint64_t done, std::uint64_t total, const UpdateSender& sender,
                                SteadyNow now) {
    send_update_event(sender, update_event::Progress{done, total, 0.0});
    TransferProgress progress;
    progress.done = done;
    progress.total = total;
    progress.now = std::move(now);
    progress.started = progress_now(progress);
    return progress;
}

void report_progress(TransferProgress& progress, const UpdateSender& sender) {
    const auto now = progress_now(progress);
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - progress.started);
    const double seconds = static_cast<double>(elapsed.count()) / 1e9;
    const double rate = seconds > 0 ? static_cast<double>(progress.fetched) / seconds : 0.0;
    send_update_event(sender, update_event::Progress{progress.done, progress.total, rate});
    progress.last_report = now;
}

bool progress_due(const TransferProgress& progress) {
    return progress.done == progress.total || !progress.last_report ||
           progress_now(progress) - *progress.last_report >= kProgressInterval;
}

Status wait_before_retry(const TransferError& error, std::uint32_t& counter, const UpdateSender& sender,
                         const RetrySleep& sleep, bool data_kept) {
    if (error.permanent) return Error{error.reason};
    if (counter < kMaxRetries) {
        const std::chrono::seconds delay{1u << counter};
        ++counter;
        send_update_event(sender, update_event::Retrying{static_cast<std::uint64_t>(delay.count()), counter});
        if (sleep)
            sleep(delay);
        else
            std::this_thread::sleep_for(delay);
        return {};
    }
    if (!data_kept) return Error{error.reason};
    return Error{error.reason + " " + std::string(kKeptDataSuffix)};
}

// ---- One request for installer bytes --------------------------------------

ReleaseResponse request_release_bytes(const HttpClient& client, const std::string& url, std::uint64_t size,
                                      std::optional<ByteSpan> range) {
    using namespace release_response;
    HttpRequest request;
    request.url = url;
    request.headers.push_back({"Accept-Encoding", "identity"});
    if (range)
        request.headers.push_back(
            {"Range", "bytes=" + std::to_string(range->first) + "-" + std::to_string(range->last)});
    auto sent = client.send(request);
    if (auto* failure = std::get_if<HttpFailure>(&sent)) {
        // A refused redirect comes back on every try; only the network's failures may pass.
        const bool permanent = failure->kind == HttpFailureKind::Redirect;
        return Failure{TransferError{permanent, describe_update_http_error(*failure)}};
    }
    HttpResponse response = std::move(std::get<HttpResponse>(sent));
    const int status = response.status();
    auto content_length = parse_length_header(response.header("Content-Length"));

    if (status == 206) {
        if (!range) return RangeRefused{};
        auto content_range = response.header("Content-Range");
        if (!content_range) return RangeRefused{};
        for (char c : *content_range)
            if (!((c >= 0x21 && c <= 0x7E) || c == ' ' || c == '\t')) return RangeRefused{};
        const std::string expected = "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) +
                                     "/" + std::to_string(size);
        if (*content_range != expected) return RangeRefused{};
        if (content_length && *content_length != range->last - range->first + 1) return RangeRefused{};
        return Partial{std::move(response)};
    }
    if (status == 200) {
        if (content_length && *content_length != size)
            return Failure{TransferError{true, std::string(kServerSizeText)}};
        return Full{std::move(response)};
    }
    if (status == 416 && range) return RangeRefused{};
    const bool transient = status == 408 || status == 429 || (status >= 500 && status <= 599);
    return Failure{TransferError{!transient, describe_update_http_error({HttpFailureKind::Status, status, {}})}};
}

std::optional<std::string> resolve_installer_url(std::string_view feed_url, std::string_view file) {
    // The manifest's verifier allows only plain names; this keeps a release
    // built elsewhere from naming a file outside the feed's folder.
    if (file.empty() || file == "." || file == "..") return std::nullopt;
    for (char c : file) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_';
        if (!ok) return std::nullopt;
    }
    return resolve_beside_feed(feed_url, file);
}

// ---- Whole-file transfer --------------------------------------------------

namespace {

// Bytes written past the last hand-off that go to the disk's write-back at
// once, so that the final flush finds little left.
constexpr std::uint64_t kWholeFileWriteBack = 8u << 20;

// download_whole_installer; with `kept`, the file stays open there with
// the digest of its bytes as they were written.
Result<fs::path> transfer_whole_installer(const DownloadContext& context, const Release& release,
                                          const fs::path& folder, std::optional<HttpResponse> handed_over,
                                          std::optional<AssembledInstaller>* kept) {
    using namespace release_response;
    const fs::path part = folder / "download.part";
    auto opened = open_work_file(part);
    if (!opened) return opened.error();
    OwnedFd file = std::move(*opened);
    auto length = file_length(file.get());
    if (!length) return length.error();
    std::uint64_t done = *length;
    const std::uint64_t size = release.size;
    if (done > size) {
        if (::ftruncate(file.get(), 0) != 0) return update_file_error(errno);
        done = 0;
    }
    auto url = resolve_installer_url(context.feed_url, release.file);
    if (!url) return Error{std::string(kBadPackageAddressText)};

    TransferProgress progress = start_progress(done, size, context.sender, context.now);
    std::uint32_t retries = 0;
    bool ranges_allowed = true;
    // What the final failure says depends on whether "download.part" holds bytes.
    auto holds_bytes = [&] {
        auto now_length = file_length(file.get());
        return now_length ? *now_length > 0 : done > 0;
    };
    std::vector<char> buffer(kWholeFileBuffer);
    std::optional<WrittenDigest> hashing;
    if (kept) hashing.emplace();
    std::uint64_t written_back = 0;

    while (done < size) {
        const std::uint64_t done_at_start = done;
        std::uint64_t offset = 0;
        std::optional<HttpResponse> response;
        if (handed_over) {
            response = std::move(*handed_over);
            handed_over.reset();
        } else {
            const bool ask_range = done > 0 && ranges_allowed;
            std::optional<ByteSpan> range;
            if (ask_range) range = ByteSpan{done, size - 1};
            ReleaseResponse answer = request_release_bytes(context.client, *url, size, range);
            if (auto* failure = std::get_if<Failure>(&answer)) {
                if (Status waited =
                        wait_before_retry(failure->error, retries, context.sender, context.sleep, holds_bytes());
                    !waited)
                    return waited.error();
                continue;
            }
            if (auto* full = std::get_if<Full>(&answer)) {
                if (ask_range) ranges_allowed = false;
                response = std::move(full->response);
            } else if (auto* partial = std::get_if<Partial>(&answer)) {
                response = std::move(partial->response);
                offset = done;
            } else {
                if (!ask_range) return Error{std::string(kBadRangeText)};
                ranges_allowed = false;
                continue;
            }
        }
        while (offset < size) {
            auto got = read_some(*response, buffer.data(), buffer.size());
            std::size_t n = std::holds_alternative<std::size_t>(got) ? std::get<std::size_t>(got) : 0;
            if (n == 0) {
                if (Status synced = sync_file(file.get()); !synced) return synced.error();
                if (done - done_at_start >= 65536) retries = 0;
                report_progress(progress, context.sender);
                TransferError broken{false, std::string(kBodyBrokenText)};
                if (Status waited = wait_before_retry(broken, retries, context.sender, context.sleep, holds_bytes());
                    !waited)
                    return waited.error();
                break;
            }
            if (n > size - offset) return Error{std::string(kOversizeText)};
            if (int err = write_all_at(file.get(), buffer.data(), n, offset)) return update_file_error(err);
            if (hashing) hashing->wrote(file.get(), buffer.data(), n, offset);
            offset += n;
            if (offset < written_back) written_back = 0;  // written from the start again
            if (offset - written_back >= kWholeFileWriteBack) {
                (void)::sync_file_range(file.get(), static_cast<off_t>(written_back),
                                        static_cast<off_t>(offset - written_back), SYNC_FILE_RANGE_WRITE);
                written_back = offset;
            }
            // Bytes written again after a full answer came over the network
            // too; only the bytes done never move back.
            progress.fetched += n;
            done = std::max(done, offset);
            progress.done = done;
            if (progress_due(progress)) report_progress(progress, context.sender);
        }
    }
    if (Status synced = sync_file(file.get()); !synced) return synced.error();
    if (kept) {
        std::optional<FileDigest> digest = hashing->finish(file.get(), size);
        *kept = AssembledInstaller{part, std::move(file), std::move(digest)};
    }
    return part;
}

}  // namespace

Result<fs::path> download_whole_installer(const DownloadContext& context, const Release& release,
                                          const fs::path& folder, std::optional<HttpResponse> handed_over) {
    return transfer_whole_installer(context, release, folder, std::move(handed_over), nullptr);
}

// ---- Parallel ranges ------------------------------------------------------

namespace {

namespace range_outcome {
struct Delivered {};
struct Failure {
    TransferError error;
};
struct WholeFile {
    std::optional<HttpResponse> response;
};
}  // namespace range_outcome
using RangeOutcome = std::variant<range_outcome::Delivered, range_outcome::Failure, range_outcome::WholeFile>;

// Consecutive blocks of one range, checked, in the range's buffer: those
// one read of the response completed, so each block is handed over as soon
// as its bytes are in, and a message carries several at a time.
struct BlockRun {
    FetchedRangeHandle range;
    std::size_t first = 0;  // the index of its first block in the map
    std::size_t count = 0;
};
using WorkerMessage = std::variant<BlockRun, RangeOutcome>;

// Range buffers of one round: one for each worker's range, and as many again
// for ranges that wait to be written or hashed.
constexpr std::size_t kRangeBuffers = 2 * kMaxRangeWorkers;

struct Round {
    const HttpClient& client;
    const std::string& url;
    std::uint64_t size;
    const std::vector<ByteRange>& ranges;
    bool verify;
    std::shared_ptr<FetchedRangePool> buffers;
    std::atomic<std::size_t> next{1};
    std::atomic<bool> stop{false};

    // The other workers stop after their current read, and none waits for a buffer.
    void halt() {
        stop = true;
        buffers->stop();
    }
};

// A worker that finds the channel full keeps trying for a moment before it
// sleeps: on a busy machine a sleeping thread is woken late, and with the
// channel's few places the writer would soon find it empty and sleep too.
constexpr std::chrono::microseconds kHandOverSpin{1000};

bool hand_over(const QueueSender<WorkerMessage>& channel, WorkerMessage message) {
    const auto until = Clock::now() + kHandOverSpin;
    for (;;) {
        switch (channel.offer(message)) {
            case QueueSend::Queued: return true;
            case QueueSend::Closed: return false;
            case QueueSend::Full: break;
        }
        if (Clock::now() >= until) return channel.send(std::move(message));
        std::this_thread::yield();
    }
}

// Reads the range into `buffer` with reads as large as what is left of it,
// and checks each block as soon as its bytes are in.
RangeOutcome download_range(Round& round, const ByteRange& range, std::optional<HttpResponse> in_hand,
                            const QueueSender<WorkerMessage>& channel, const FetchedRangeHandle& buffer) {
    using namespace release_response;
    std::optional<HttpResponse> response = std::move(in_hand);
    if (!response) {
        ReleaseResponse answer =
            request_release_bytes(round.client, round.url, round.size, ByteSpan{range.start, range.end - 1});
        if (auto* failure = std::get_if<Failure>(&answer)) return range_outcome::Failure{failure->error};
        if (auto* full = std::get_if<Full>(&answer)) return range_outcome::WholeFile{std::move(full->response)};
        if (std::holds_alternative<RangeRefused>(answer)) return range_outcome::WholeFile{};
        response = std::move(std::get<Partial>(answer).response);
    }
    buffer->prepare(range.first, range.start, range.end, range.blocks.size());
    std::uint64_t filled = range.start;   // bytes read end here
    std::uint64_t checked = range.start;  // checked blocks end here
    std::size_t next = 0;                 // the first block not yet checked
    while (next < range.blocks.size()) {
        if (round.stop) return range_outcome::Delivered{};
        auto got = read_some(*response, reinterpret_cast<char*>(buffer->at(filled)),
                             static_cast<std::size_t>(range.end - filled));
        const std::size_t n = std::holds_alternative<std::size_t>(got) ? std::get<std::size_t>(got) : 0;
        if (n == 0) return range_outcome::Failure{TransferError{false, std::string(kBodyBrokenText)}};
        filled += n;
        const std::size_t first = next;
        bool wrong = false;
        while (next < range.blocks.size() && checked + range.blocks[next].length <= filled) {
            const BlockKey& key = range.blocks[next];
            const Digest digest = sha256_of_bytes(std::span(buffer->at(checked), static_cast<std::size_t>(key.length)));
            // A map that does not describe what the feed serves gives the
            // block transfer up at the first wrong block, before the rest
            // is fetched.
            if (round.verify && digest != key.sha256) {
                wrong = true;
                break;
            }
            buffer->digests[next] = digest;
            checked += key.length;
            ++next;
        }
        if (next > first && !hand_over(channel, BlockRun{buffer, range.first + first, next - first}))
            return range_outcome::Delivered{};
        if (wrong) return range_outcome::WholeFile{};
    }
    return range_outcome::Delivered{};
}

void range_worker_loop(int number, Round& round, std::optional<HttpResponse> probe,
                       QueueSender<WorkerMessage> channel) {
    RangeOutcome outcome = range_outcome::Delivered{};
    bool first = true;
    while (!round.stop) {
        // A buffer first, then a range: a range taken always has its buffer,
        // so a range the digest waits for never waits for memory the digest holds.
        FetchedRangeHandle buffer = round.buffers->take();
        if (!buffer) {
            if (round.buffers->out_of_memory())
                outcome = range_outcome::Failure{TransferError{false, describe_update_file_error(ENOMEM)}};
            break;
        }
        const std::size_t index = number == 0 && first ? 0 : round.next.fetch_add(1);
        first = false;
        if (index >= round.ranges.size()) break;
        outcome = download_range(round, round.ranges[index], std::move(probe), channel, buffer);
        probe.reset();
        if (!std::holds_alternative<range_outcome::Delivered>(outcome)) break;
    }
    if (!std::holds_alternative<range_outcome::Delivered>(outcome)) {
        round.halt();
        channel.send(std::move(outcome));
    }
}

// The work file once more, for writes past the page cache; none where the
// file system does not take them.
OwnedFd open_direct(int fd) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    OwnedFd direct(::open(self.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC | O_NONBLOCK));
    struct stat held {}, reopened {};
    if (!direct || ::fstat(fd, &held) != 0 || ::fstat(direct.get(), &reopened) != 0 ||
        held.st_ino != reopened.st_ino || held.st_dev != reopened.st_dev)
        return {};
    return direct;
}

// The first Failure or WholeFile of the round, or none when all was delivered.
std::optional<RangeOutcome> run_range_workers(Round& round, int workers, HttpResponse probe,
                                              BlockTransfer& transfer, int checksums_fd, int direct_fd,
                                              TransferProgress& progress, const UpdateSender& sender,
                                              const RangeFetched& fetched) {
    auto ends = open_bounded_queue<WorkerMessage>(static_cast<std::size_t>(2 * workers), true);
    std::vector<std::thread> threads;
    std::optional<RangeOutcome> kept;
    std::optional<HttpResponse> first(std::move(probe));
    for (int w = 0; w < workers; ++w) {
        try {
            std::optional<HttpResponse> mine;
            if (w == 0) mine = std::move(first);
            threads.emplace_back([&round, w, mine = std::move(mine), channel = ends.sender]() mutable {
                range_worker_loop(w, round, std::move(mine), std::move(channel));
            });
        } catch (const std::system_error&) {
            // Worker 0 holds the first range; without it the round cannot finish.
            if (w == 0) kept = range_outcome::Failure{TransferError{false, std::string(kWorkerStartText)}};
            break;
        }
    }
    ends.sender = QueueSender<WorkerMessage>();  // only the workers send now

    RangeWriter writer(transfer, direct_fd);
    bool write_failed = false;
    auto fail_writing = [&](const Error& error) {
        write_failed = true;
        round.halt();
        kept = range_outcome::Failure{TransferError{true, error.text}};
    };
    // The next message; while writes are on their way, the first of a
    // message and a finished write, whose buffers then go back at once.
    WorkerMessage message;
    auto next_message = [&]() -> bool {
        for (;;) {
            if (!writer.writing()) return ends.receiver.receive(message);
            if (Status collected = writer.collect(); !collected && !write_failed) fail_writing(collected.error());
            ends.receiver.clear_wake();
            switch (ends.receiver.try_receive(message)) {
                case QueueReceive::Item: return true;
                case QueueReceive::Closed: return false;
                case QueueReceive::Empty: break;
            }
            pollfd waits[2] = {{ends.receiver.wake_fd(), POLLIN, 0}, {writer.done_fd(), POLLIN, 0}};
            (void)::poll(waits, 2, -1);
        }
    };
    while (next_message()) {
        if (auto* run = std::get_if<BlockRun>(&message)) {
            if (write_failed) continue;
            const FetchedRange& range = *run->range;
            Status written = writer.place(run->range, run->first, run->count);
            if (written && checksums_fd >= 0) {
                const std::size_t bytes = run->count * sizeof(Digest);
                if (::pwrite(checksums_fd, range.digests.data() + (run->first - range.first_block), bytes,
                             static_cast<off_t>(sizeof(Digest) * run->first)) != static_cast<ssize_t>(bytes))
                    written = update_file_error(errno ? errno : EIO);
            }
            if (!written) {
                fail_writing(written.error());
                continue;
            }
            if (fetched) fetched(transfer, run->first, run->count, run->range);
            const Block& last = transfer.map.blocks[run->first + run->count - 1];
            const std::uint64_t bytes = last.offset + last.length - transfer.map.blocks[run->first].offset;
            progress.done += bytes;
            progress.fetched += bytes;
            if (progress_due(progress)) report_progress(progress, sender);
        } else if (!kept) {
            kept = std::move(std::get<RangeOutcome>(message));
        }
    }
    for (auto& t : threads) t.join();
    // Bytes of placed blocks still in memory reach the file before anything reads it.
    if (Status flushed = writer.flush(); !flushed && !write_failed) fail_writing(flushed.error());
    return kept;
}

}  // namespace

MissingRangesResult download_missing_ranges(const DownloadContext& context, const std::string& url,
                                            std::uint64_t size, BlockTransfer& transfer, int checksums_fd,
                                            TransferProgress& progress, const RangeFetched& fetched) {
    using namespace release_response;
    std::uint32_t retries = 0;
    const OwnedFd direct = open_direct(transfer.fd.get());
    for (;;) {
        const std::vector<ByteRange> ranges = group_missing_ranges(transfer);
        if (ranges.empty()) return missing_ranges::Complete{};
        ReleaseResponse probe =
            request_release_bytes(context.client, url, size, ByteSpan{ranges[0].start, ranges[0].end - 1});
        // Blocks received, now or by an earlier run, stay in the work file.
        const bool data_kept = progress.done > 0;
        if (auto* failure = std::get_if<Failure>(&probe)) {
            if (Status waited = wait_before_retry(failure->error, retries, context.sender, context.sleep, data_kept);
                !waited)
                return missing_ranges::Failed{waited.error().text};
            continue;
        }
        if (auto* full = std::get_if<Full>(&probe)) return missing_ranges::WholeFile{std::move(full->response)};
        if (std::holds_alternative<RangeRefused>(probe)) return missing_ranges::WholeFile{};

        // Buffers of each round are its own: those a failed round left with
        // the digest never keep the next round's ranges waiting.
        Round round{context.client, url, size, ranges, checksums_fd < 0, FetchedRangePool::make(kRangeBuffers)};
        const int workers = static_cast<int>(std::min<std::size_t>(ranges.size(), kMaxRangeWorkers));
        const std::uint64_t done_before = progress.done;
        auto outcome = run_range_workers(round, workers, std::move(std::get<Partial>(probe).response), transfer,
                                         checksums_fd, direct.get(), progress, context.sender, fetched);
        if (!outcome) return missing_ranges::Complete{};
        if (auto* whole = std::get_if<range_outcome::WholeFile>(&*outcome))
            return missing_ranges::WholeFile{std::move(whole->response)};
        const auto& failure = std::get<range_outcome::Failure>(*outcome);
        if (progress.done > done_before) retries = 0;
        report_progress(progress, context.sender);
        if (Status waited =
                wait_before_retry(failure.error, retries, context.sender, context.sleep, progress.done > 0);
            !waited)
            return missing_ranges::Failed{waited.error().text};
    }
}

// ---- Block map ------------------------------------------------------------

std::optional<BlockMap> obtain_block_map(const HttpClient& client, std::string_view feed_url,
                                         const fs::path& folder, const Release& release) {
    const std::uint64_t limit = block_map_size_limit(release.size);
    const fs::path saved = folder / "block-map.txt";
    if (auto text = read_file_bounded(saved, limit, SymbolicLinks::refuse); text && is_valid_utf8(*text)) {
        if (auto map = parse_block_map(*text, release)) return map;
    }
    auto url = resolve_beside_feed(feed_url, "Quorin-Blocks-" + lower_ascii(release.sha256) + ".txt");
    if (!url) return std::nullopt;
    HttpRequest request;
    request.url = *url;
    request.timeout = kBlockMapTimeout;
    auto sent = client.send(request);
    auto* response = std::get_if<HttpResponse>(&sent);
    if (!response || response->status() >= 400) return std::nullopt;
    std::string body;
    std::vector<char> chunk(65536);
    while (body.size() <= limit) {
        std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), limit + 1 - body.size()));
        auto got = response->read(std::span<char>(chunk.data(), room));
        if (std::holds_alternative<HttpFailure>(got)) return std::nullopt;
        std::size_t n = std::get<std::size_t>(got);
        if (n == 0) break;
        body.append(chunk.data(), n);
    }
    if (body.size() > limit || !is_valid_utf8(body)) return std::nullopt;
    auto map = parse_block_map(body, release);
    if (!map) return std::nullopt;
    // Best effort: a later run finds the map without asking the feed.
    OwnedFd fd(::open(saved.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (fd) (void)write_all_at(fd.get(), body.data(), body.size(), 0);
    return map;
}

// ---- The release download -------------------------------------------------

namespace {

// The download is whole: verify it from the open file, put it in place, write "release.txt".
Result<fs::path> finish_release(const DownloadContext& context, const Release& release, const fs::path& folder,
                                std::optional<fs::path> downloaded, std::optional<AssembledInstaller> assembled = {}) {
    send_update_event(context.sender, update_event::Verifying{});
    auto reverified = parse_release(release.manifest_text, context.release_keys);
    if (!reverified) return reverified.error();
    if (assembled) downloaded = assembled->path;
    const fs::path installer = downloaded ? *downloaded : folder / "client.msi";
    OwnedFd file = assembled ? std::move(assembled->file)
                             : OwnedFd(::open(installer.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file) return update_file_error(errno);
    // Bytes hashed as they were placed or written need no second reading: the
    // re-verified manifest is compared with that digest instead.
    Status verified = assembled && assembled->digest ? check_digest(*reverified, *assembled->digest)
                                                     : verify_installer(*reverified, file.get());
    if (!verified) {
        if (downloaded) (void)::unlink(downloaded->c_str());
        return verified.error();
    }
    if (downloaded) {
        const fs::path target = folder / "client.msi";
        if (Status removed = remove_file(target); !removed) return removed.error();
        if (::rename(downloaded->c_str(), target.c_str()) != 0) return update_file_error(errno);
        // The bytes verified above are the ones now named "client.msi".
        struct stat held {}, named {};
        if (::fstat(file.get(), &held) != 0 || ::lstat(target.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev)
            return Error{std::string(kInstallerChecksumMismatchText)};
        if (::fsync(file.get()) != 0) return update_file_error(errno);
    }
    auto temp = temp_file_beside(folder);
    if (!temp) return temp.error();
    if (Status written = temp->write_all(reverified->manifest_text); !written) return written.error();
    // A failed flush is told in the system's words alone, a failed move
    // after a prefix that says which step it was.
    if (::fsync(temp->fd()) != 0) return io_error_from_errno(errno);
    if (Status persisted = persist_temp_file(std::move(*temp), folder / "release.txt"); !persisted)
        return Error{std::string(kPersistFailedPrefix) + persisted.error().text};
    for (const char* name : {"delta.part", "ranges.part", "ranges.checksums", "block-map.txt", "download.part"})
        (void)::unlink((folder / name).c_str());
    return folder;
}

// "updates" and the release's folder in it, made 0700 where missing and
// opened without following a link at either name: both are ours, so a link
// there is refused, and nothing is written where it points.
Result<OwnedFd> open_release_folder(const fs::path& settings_folder, const std::string& sha256) {
    if (Status made = create_private_dirs(settings_folder); !made) return made.error();
    OwnedFd folder(::open(settings_folder.empty() ? "." : settings_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return io_error_from_errno(errno);
    for (const std::string& name : {std::string("updates"), sha256}) {
        if (::mkdirat(folder.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return io_error_from_errno(errno);
        OwnedFd inner(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!inner) return io_error_from_errno(errno);
        folder = std::move(inner);
    }
    return folder;
}

Result<fs::path> download_into_folder(const DownloadContext& context, const Release& release, const fs::path& folder) {
    OwnedFd lock;  // held until we return
    for (int attempt = 0; !lock; ++attempt) {
        auto lock_file = open_work_file(folder / "transfer.lock");
        if (!lock_file) return lock_file.error();
        if (::flock(lock_file->get(), LOCK_EX | LOCK_NB) != 0) return Error{std::string(kDownloadLockedText)};
        // A link replaced at the same time by another download may have
        // taken the name from the file locked here: that lock guards nothing.
        struct stat held {}, named {};
        if (::fstat(lock_file->get(), &held) == 0 && ::lstat((folder / "transfer.lock").c_str(), &named) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev)
            lock = std::move(*lock_file);
        else if (attempt > 0)
            return Error{std::string(kDownloadLockedText)};
    }

    if (exists_as_file(folder / "client.msi") && verify_installer(release, folder / "client.msi")) {
        send_update_event(context.sender, update_event::Progress{0, 0, 0.0});
        return finish_release(context, release, folder, std::nullopt);
    }

    const std::uint64_t size = release.size;
    std::optional<HttpResponse> handed_over;
    bool whole = size < kBlockTransferMinSize;
    if (!whole && existing_length(folder / "download.part").value_or(0) > 0) whole = true;

    if (!whole) {
        std::optional<BlockMap> map;
        if (!existing_length(folder / "ranges.part"))
            map = obtain_block_map(context.client, context.feed_url, folder, release);
        const bool fixed = !map;
        OwnedFd checksums;
        if (fixed) {
            auto opened = open_work_file(folder / "ranges.checksums");
            if (!opened) return opened.error();
            checksums = std::move(*opened);
        }
        const fs::path work_path = folder / (fixed ? "ranges.part" : "delta.part");
        auto work = open_work_file(work_path);
        if (!work) return work.error();
        auto stored = file_length(work->get());
        if (!stored) return stored.error();
        if (::ftruncate(work->get(), static_cast<off_t>(size)) != 0) return update_file_error(errno);
        // Room for every block at once, so that writing one never waits for
        // the file system to find it; where that cannot be had, each write
        // finds its own as before.
        (void)::fallocate(work->get(), 0, 0, static_cast<off_t>(size));

        std::optional<AssembledInstaller> assembled;
        {
            BlockTransfer transfer(fixed ? fixed_block_map(size) : std::move(*map), std::move(*work));
            // Hashing starts with the base's blocks, so it runs beside their copying.
            PrefixDigest digest(transfer.fd.get());
            const BlocksPlaced placed = [&digest](const BlockTransfer& t) { digest.advance(t); };
            const RangeFetched fetched = [&digest](const BlockTransfer& t, std::size_t first, std::size_t count,
                                                   const FetchedRangeHandle& range) {
                digest.fetched(t, first, count, range);
            };
            if (!fixed) {
                if (Status reused = reuse_base_blocks(transfer, context.base_candidates, chunker_table(), placed);
                    !reused)
                    return reused.error();
            }
            const std::uint64_t total = missing_bytes(transfer);
            if (Status recovered = recover_ranges(transfer, *stored, checksums.get()); !recovered)
                return recovered.error();
            TransferProgress progress =
                start_progress(total - missing_bytes(transfer), total, context.sender, context.now);
            digest.advance(transfer);
            auto url = resolve_installer_url(context.feed_url, release.file);
            if (!url) return Error{std::string(kBadInstallerAddressText)};

            MissingRangesResult result =
                download_missing_ranges(context, *url, size, transfer, checksums.get(), progress, fetched);
            if (auto* failed = std::get_if<missing_ranges::Failed>(&result)) return Error{failed->text};
            if (auto* switched = std::get_if<missing_ranges::WholeFile>(&result)) {
                handed_over = std::move(switched->response);
                whole = true;
            } else {
                digest.finish_soon();
                if (Status synced = sync_file(transfer.fd.get()); !synced) return synced.error();
                checksums.reset();
                std::optional<FileDigest> hashed = digest.finish(transfer);
                Status checked = hashed ? check_digest(release, *hashed) : verify_installer(release, transfer.fd.get());
                if (checked) {
                    assembled = AssembledInstaller{work_path, std::move(transfer.fd), hashed};
                } else {
                    if (Status removed = remove_file(work_path); !removed) return removed.error();
                    whole = true;
                }
                if (fixed) (void)::unlink((folder / "ranges.checksums").c_str());
            }
        }
        if (assembled) return finish_release(context, release, folder, std::nullopt, std::move(assembled));
    }

    std::optional<AssembledInstaller> downloaded;
    auto part = transfer_whole_installer(context, release, folder, std::move(handed_over), &downloaded);
    if (!part) return part.error();
    return finish_release(context, release, folder, std::nullopt, std::move(downloaded));
}

}  // namespace

Result<fs::path> download_release(const DownloadContext& context, const Release& release) {
    if (!is_newer_release(release)) return Error{std::string(kNotNewerText)};
    // The folder is named by the digest; anything but 64 hex digits could leave "updates".
    if (!is_hex64(release.sha256)) return Error{std::string(kInstallerChecksumMismatchText)};
    auto held = open_release_folder(context.settings_folder, release.sha256);
    if (!held) return held.error();
    // Its files are reached through the descriptor held, as openat would:
    // a link put at the folder's name meanwhile leads nowhere else either.
    const std::string through = "/proc/self/fd/" + std::to_string(held->get());
    const fs::path named = context.settings_folder / "updates" / release.sha256;
    auto done = download_into_folder(context, release, through);
    if (done) return named;
    // A text that names a file names it by the folder's own name.
    std::string text = done.error().text;
    const std::string held_inside = through + "/", named_inside = named.native() + "/";
    for (auto at = text.find(held_inside); at != std::string::npos; at = text.find(held_inside, at + named_inside.size()))
        text.replace(at, held_inside.size(), named_inside);
    return Error{std::move(text)};
}

std::vector<fs::path> base_candidates() {
    std::error_code ec;
    fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec || program.empty()) return {};
    return {program.parent_path() / "quorin-update-base.msi", program};
}

// ---- The download thread --------------------------------------------------

void update_download_thread(UpdateSender sender, Release release, const UpdateDownloadOptions& options) {
    update_event::Downloaded downloaded;
    auto client = update_http_client(options.limits);
    if (!client) {
        downloaded.result = client.error().text;
    } else if (auto feed = update_feed_url(options.env); !feed) {
        downloaded.result = feed.error().text;
    } else {
        DownloadContext context{
            *client,
            *feed,
            options.settings_folder ? *options.settings_folder : settings_dir(),
            options.release_keys.empty() ? built_in_release_keys().release_keys : options.release_keys,
            sender,
            options.sleep,
            options.base_candidates ? *options.base_candidates : base_candidates(),
            options.now,
        };
        auto result = download_release(context, release);
        if (result)
            downloaded.result = std::move(result).value();
        else
            downloaded.result = result.error().text;
    }
    send_update_event(sender, std::move(downloaded));
}

UpdateDownloadStarter update_download_starter(UpdateDownloadOptions options) {
    return [options = std::move(options)](UpdateSender sender, Release release) {
        try {
            std::thread([sender, release, options] { update_download_thread(sender, release, options); }).detach();
        } catch (const std::system_error& e) {
            send_update_event(sender, update_event::Downloaded{std::string(e.what())});
        }
    };
}

void spawn_update_download(UpdateSender sender, Release release) {
    update_download_starter({})(std::move(sender), std::move(release));
}

}  // namespace quorin
