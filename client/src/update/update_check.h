// The update check: fetches "version.txt" from the update feed, verifies it
// and delivers the result to the window as one Checked event. Also the feed
// address and the start of update threads, which the download shares.
#pragma once

#include "update/http.h"
#include "update/update_flow.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <quorin/manifest.h>
#include <quorin/result.h>

namespace quorin {

inline constexpr std::string_view kBadFeedAddressText = "Некорректный адрес обновлений.";
inline constexpr std::string_view kManifestReadBrokenText =
    "Соединение прервалось при чтении описания обновления.";
inline constexpr std::string_view kManifestTooLargeText = "Слишком большое описание выпуска.";
inline constexpr std::string_view kRefusedRedirectText = "Сервер обновлений ответил недопустимым перенаправлением.";
inline constexpr std::string_view kDefaultFeedUrl = "http://updates.quorin.example:8080/quorin-chat/";

// An environment variable's value, or none when unset.
using FeedEnv = std::function<std::optional<std::string>(const char* name)>;

// Time limits of a check; tests shorten them.
struct UpdateCheckLimits {
    HttpLimits http;                                  // 6 s to connect, 25 s per request
    std::chrono::milliseconds manifest_request{5000};  // per attempt at "version.txt"
    std::chrono::milliseconds retry_pause{300};       // between the two attempts
};

// QUORIN_FEED (an empty value counts as set) when it is valid UTF-8, else
// the built-in feed; with exactly one "/" at the end. http or https only.
Result<std::string> update_feed_url(const FeedEnv& env);

// "Сервер обновлений вернул HTTP 404." and the texts of time-out, no
// connection, a refused redirect and a broken transfer.
std::string describe_update_http_error(const HttpFailure& failure);

// Two attempts at "version.txt" under the feed base, then the verifier.
Result<Release> fetch_release(const HttpClient& client, std::string_view feed_url,
                              std::span<const std::string_view> release_keys,
                              const UpdateCheckLimits& limits = {});

// How a check thread finds its feed, keys and folder; defaults are the
// process's own.
struct UpdateCheckOptions {
    FeedEnv env;                                         // none: the process environment
    UpdateCheckLimits limits;
    std::optional<std::filesystem::path> settings_folder;  // none: the settings folder
    std::span<const std::string_view> release_keys;        // empty: the built-in keys
};

// One whole check, as its thread runs it: the Release (saved as
// "release.txt" first) or the error text.
std::variant<Release, std::string> run_update_check(const UpdateCheckOptions& options = {});

// Body of a check thread: the check, then one Checked event and a repaint.
void update_check_thread(UpdateSender sender, const UpdateCheckOptions& options = {});

using UpdateCheckStarter = std::function<void(UpdateSender)>;

// Starts update_check_thread with these options on a thread of its own and
// detaches it. A thread that cannot start sends its Checked with the reason
// at once. The program's own starter has the default options.
UpdateCheckStarter update_check_starter(UpdateCheckOptions options = {});

}  // namespace quorin
