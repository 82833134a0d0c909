// The download of one release into "updates/<sha256>" under the settings
// folder: the road choice, the block transfer with parallel ranges, the
// whole-file transfer with resume, retries and progress, and the download
// thread that reports to the window.
#pragma once

#include "update/blocks.h"
#include "update/http.h"
#include "update/range_writes.h"
#include "update/update_check.h"
#include "update/update_flow.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quorin/manifest.h>
#include <quorin/result.h>

namespace quorin {

inline constexpr std::string_view kNotNewerText = "Выпуск не новее установленной версии.";
inline constexpr std::string_view kDownloadLockedText = "Другой процесс Кворин уже загружает эту версию.";
inline constexpr std::string_view kBadInstallerAddressText = "Некорректный адрес установщика.";
inline constexpr std::string_view kBadPackageAddressText = "Неверный адрес пакета обновления.";
inline constexpr std::string_view kBodyBrokenText = "Соединение прервалось во время загрузки.";
inline constexpr std::string_view kServerSizeText =
    "Размер файла на сервере отличается от подписанного размера выпуска.";
inline constexpr std::string_view kOversizeText = "Превышен подписанный размер установщика.";
inline constexpr std::string_view kBadRangeText = "Сервер прислал некорректный диапазон файла обновления.";
inline constexpr std::string_view kPersistFailedPrefix = "failed to persist temporary file: ";
inline constexpr std::string_view kKeptDataSuffix =
    "Уже полученные данные сохранены. Нажмите «Повторить», чтобы продолжить.";

inline constexpr std::uint32_t kMaxRetries = 4;
inline constexpr int kMaxRangeWorkers = 4;
inline constexpr std::chrono::milliseconds kProgressInterval{120};
inline constexpr std::size_t kWholeFileBuffer = 131072;
inline constexpr std::chrono::milliseconds kBlockMapTimeout{8000};

struct TransferError {
    bool permanent = false;
    std::string reason;
};

// How the download thread waits before a retry; tests record instead of sleeping.
using RetrySleep = std::function<void(std::chrono::seconds)>;

// The clock of progress and its rate; none is the steady clock. Tests move
// their own by hand.
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// What one download needs besides the release.
struct DownloadContext {
    const HttpClient& client;
    std::string feed_url;  // the feed base, ending in "/"
    std::filesystem::path settings_folder;
    std::span<const std::string_view> release_keys;
    UpdateSender sender;
    RetrySleep sleep;
    std::vector<std::filesystem::path> base_candidates;
    SteadyNow now;
};

// Bytes of one transfer, for Progress events with a rate.
struct TransferProgress {
    std::optional<std::chrono::steady_clock::time_point> last_report;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t fetched = 0;  // every byte read from the network, fetched again or not
    std::chrono::steady_clock::time_point started{};
    SteadyNow now;
};

TransferProgress start_progress(std::uint64_t done, std::uint64_t total, const UpdateSender& sender,
                                SteadyNow now = {});
void report_progress(TransferProgress& progress, const UpdateSender& sender);
// The callers' throttle: the last byte, the first report, or 120 ms since the last.
bool progress_due(const TransferProgress& progress);

// Pauses and allows one more try, or gives the final failure; its text
// tells that received data is kept only when `data_kept`.
Status wait_before_retry(const TransferError& error, std::uint32_t& counter, const UpdateSender& sender,
                         const RetrySleep& sleep, bool data_kept);

namespace release_response {
struct Partial {
    HttpResponse response;
};
struct Full {
    HttpResponse response;
};
struct RangeRefused {};
struct Failure {
    TransferError error;
};
}  // namespace release_response
using ReleaseResponse = std::variant<release_response::Partial, release_response::Full,
                                     release_response::RangeRefused, release_response::Failure>;

struct ByteSpan {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

ReleaseResponse request_release_bytes(const HttpClient& client, const std::string& url, std::uint64_t size,
                                      std::optional<ByteSpan> range);

// The installer's address: the release's file beside the feed's last "/".
// A name that is not one plain file name gives none.
std::optional<std::string> resolve_installer_url(std::string_view feed_url, std::string_view file);

// "download.part" from where it stopped, with the optional full answer a
// block transfer already holds.
Result<std::filesystem::path> download_whole_installer(const DownloadContext& context, const Release& release,
                                                       const std::filesystem::path& folder,
                                                       std::optional<HttpResponse> handed_over);

namespace missing_ranges {
struct Complete {};
struct Failed {
    std::string text;
};
struct WholeFile {
    std::optional<HttpResponse> response;
};
}  // namespace missing_ranges
using MissingRangesResult = std::variant<missing_ranges::Complete, missing_ranges::Failed, missing_ranges::WholeFile>;

// Told on the download thread of each run of fetched blocks right after it
// was placed, with the range buffer holding their bytes (some of which may
// reach the file only when the round ends).
using RangeFetched = std::function<void(const BlockTransfer&, std::size_t first, std::size_t count,
                                        const FetchedRangeHandle& range)>;

// Rounds of up to four range workers until nothing is missing, a final
// failure, or the switch to the whole-file transfer. checksums_fd < 0 for a
// transfer with a block map.
MissingRangesResult download_missing_ranges(const DownloadContext& context, const std::string& url,
                                            std::uint64_t size, BlockTransfer& transfer, int checksums_fd,
                                            TransferProgress& progress, const RangeFetched& fetched = {});

// The map from "block-map.txt" in the folder or from the feed; never an error.
std::optional<BlockMap> obtain_block_map(const HttpClient& client, std::string_view feed_url,
                                         const std::filesystem::path& folder, const Release& release);

// The release folder with "client.msi" and "release.txt", or the error text.
Result<std::filesystem::path> download_release(const DownloadContext& context, const Release& release);

// "quorin-update-base.msi" beside the running program, then the program.
std::vector<std::filesystem::path> base_candidates();

// How a download thread finds its feed, keys, folder and base package;
// defaults are the process's own.
struct UpdateDownloadOptions {
    FeedEnv env;
    HttpLimits limits;
    std::optional<std::filesystem::path> settings_folder;
    std::span<const std::string_view> release_keys;
    RetrySleep sleep;
    std::optional<std::vector<std::filesystem::path>> base_candidates;
    SteadyNow now;
};

// Body of the download thread: the download, then one Downloaded.
void update_download_thread(UpdateSender sender, Release release, const UpdateDownloadOptions& options = {});

using UpdateDownloadStarter = std::function<void(UpdateSender, Release)>;
// Starts the thread detached; one that cannot start sends its Downloaded at once.
UpdateDownloadStarter update_download_starter(UpdateDownloadOptions options);
void spawn_update_download(UpdateSender sender, Release release);

}  // namespace quorin
