/*
 * Fetches and verifies the release description from the update feed and delivers the result to the
 * window. update_feed_url builds the feed base from QUORIN_FEED or the built-in address;
 * fetch_release resolves "version.txt" under that base, reads it through fetch_once with at most
 * one retry, and hands the body to parse_release. run_update_check chains the HTTP client, feed,
 * keys, fetch and saving of the release, stopping at the first error text. update_check_thread
 * wraps that outcome in one Checked event, and update_check_starter runs it on a detached thread.
 */
#include "update/update_check.h"

#include "update/stored_release.h"

#include <quorin/text.h>
#include <quorin/url.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

namespace quorin {

namespace {

std::optional<std::string> process_feed_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// "version.txt" beside the base's last "/": the base always ends in one,
// and a query or fragment of the base does not carry over.
std::string resolve_in_feed(const Url& base, std::string_view name) {
    // Works on a copy, so the caller's base is unchanged; for a path "/quorin-chat/" the last "/"
    // is kept and the result is "/quorin-chat/version.txt".
    Url target = base;
    target.query.reset();
    target.fragment.reset();
    auto slash = target.path.rfind('/');
    target.path = (slash == std::string::npos ? std::string("/") : target.path.substr(0, slash + 1)) +
                  std::string(name);
    return target.href();
}

// One attempt: the body of an answer below 400, or the failure's text.
Result<std::string> fetch_once(const HttpClient& client, const std::string& url,
                               const UpdateCheckLimits& limits) {
    HttpRequest request;
    request.url = url;
    request.headers.push_back({"Cache-Control", "no-cache"});
    request.timeout = limits.manifest_request;
    auto sent = client.send(request);
    if (auto* failure = std::get_if<HttpFailure>(&sent)) return Error{describe_update_http_error(*failure)};
    HttpResponse& response = std::get<HttpResponse>(sent);
    // Only statuses below 400 reach the body; 400 and above become a Status failure, so the text
    // carries the HTTP code.
    if (response.status() >= 400) {
        HttpFailure failure{HttpFailureKind::Status, response.status(), {}};
        return Error{describe_update_http_error(failure)};
    }
    // One byte beyond the limit tells an oversized manifest from a full one.
    std::string body;
    std::vector<char> chunk(4096);
    while (body.size() <= kMaxManifestBytes) {
        // Caps each read so the body never grows past kMaxManifestBytes + 1. With limit L and a
        // body of exactly L bytes, the next read gets room 1 and returns 0, ending with L bytes; a
        // longer file ends at L + 1, which fetch_release rejects.
        std::size_t room = std::min(chunk.size(), kMaxManifestBytes + 1 - body.size());
        auto got = response.read(std::span<char>(chunk.data(), room));
        // This exact text is what fetch_release checks to skip its retry after a transfer broken
        // mid-body.
        if (std::holds_alternative<HttpFailure>(got)) return Error{std::string(kManifestReadBrokenText)};
        std::size_t n = std::get<std::size_t>(got);
        if (n == 0) break;
        body.append(chunk.data(), n);
    }
    return body;
}

}  // namespace

Result<std::string> update_feed_url(const FeedEnv& env) {
    // A supplied callback replaces the process environment entirely; an empty value still counts
    // as configured.
    std::optional<std::string> configured = env ? env("QUORIN_FEED") : process_feed_env("QUORIN_FEED");
    // Bytes that are no text cannot be an address the user meant.
    if (configured && !is_valid_utf8(*configured)) configured.reset();
    std::string text = configured ? *configured : std::string(kDefaultFeedUrl);
    while (!text.empty() && text.back() == '/') text.pop_back();
    text += '/';
    auto url = parse_url(text);
    if (!url) return url.error();
    if (url->scheme != "http" && url->scheme != "https") return Error{std::string(kBadFeedAddressText)};
    // Returns the parsed URL's own rendering rather than the raw text.
    return url->href();
}

std::string describe_update_http_error(const HttpFailure& failure) {
    switch (failure.kind) {
        case HttpFailureKind::Status:
            return "Сервер обновлений вернул HTTP " + std::to_string(failure.status) + ".";
        case HttpFailureKind::Timeout: return "Сервер обновлений долго не передавал данные.";
        case HttpFailureKind::Connect: return "Не удалось подключиться к серверу обновлений.";
        case HttpFailureKind::Redirect: return std::string(kRefusedRedirectText);
        case HttpFailureKind::Broken: break;
    }
    return "Соединение с сервером обновлений прервалось.";
}

Result<Release> fetch_release(const HttpClient& client, std::string_view feed_url,
                              std::span<const std::string_view> release_keys, const UpdateCheckLimits& limits) {
    auto base = parse_url(feed_url);
    if (!base) return base.error();
    const std::string url = resolve_in_feed(*base, "version.txt");
    auto body = fetch_once(client, url, limits);
    // A failure before the body is tried once more after retry_pause; a read that broke mid-body
    // is not repeated.
    if (!body && body.error().text != kManifestReadBrokenText) {
        std::this_thread::sleep_for(limits.retry_pause);
        body = fetch_once(client, url, limits);
    }
    if (!body) return body.error();
    // Only a body that reached the extra byte exceeds the limit.
    if (body->size() > kMaxManifestBytes) return Error{std::string(kManifestTooLargeText)};
    return parse_release(*body, release_keys);
}

std::variant<Release, std::string> run_update_check(const UpdateCheckOptions& options) {
    auto client = update_http_client(options.limits.http);
    if (!client) return client.error().text;
    auto feed = update_feed_url(options.env);
    if (!feed) return feed.error().text;
    // An empty key span falls back to the built-in release keys.
    auto keys = options.release_keys.empty() ? built_in_release_keys().release_keys : options.release_keys;
    auto release = fetch_release(*client, *feed, keys, options.limits);
    if (!release) return release.error().text;
    // The release is saved before it is returned, in the given folder or the default settings
    // folder.
    if (options.settings_folder)
        save_release_in(*options.settings_folder, *release);
    else
        save_release(*release);
    return std::move(release).value();
}

void update_check_thread(UpdateSender sender, const UpdateCheckOptions& options) {
    auto result = run_update_check(options);
    update_event::Checked checked;
    if (auto* release = std::get_if<Release>(&result))
        checked.result = std::move(*release);
    else
        checked.result = std::move(std::get<std::string>(result));
    send_update_event(sender, std::move(checked));
}

UpdateCheckStarter update_check_starter(UpdateCheckOptions options) {
    return [options = std::move(options)](UpdateSender sender) {
        try {
            // Copies of sender and options are captured, so the detached thread does not depend on
            // the starter's lifetime.
            std::thread([sender, options] { update_check_thread(sender, options); }).detach();
        } catch (const std::system_error& e) {
            // Nothing else would ever answer this check.
            send_update_event(sender, update_event::Checked{std::string(e.what())});
        }
    };
}

}  // namespace quorin
