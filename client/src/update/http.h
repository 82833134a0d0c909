// The HTTP client of the update traffic, over libcurl. A response is pulled:
// send() returns once the final answer's status and headers are in (or the
// request failed), and the body is read on demand by whoever holds the
// response. Redirects are followed (at most 10, http and https only); no
// content decoding. libcurl is opened and set up on the first request
// (platform/lazy_libraries.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <quorin/result.h>

namespace quorin {

struct HttpLimits {
    std::chrono::milliseconds connect{6000};   // to have a connection
    std::chrono::milliseconds request{25000};  // the whole request, body included
};

enum class HttpFailureKind { Status, Timeout, Connect, Broken, Redirect };

// Why a request or a body read failed. `status` only with Status. Redirect:
// the server's redirect was not followed (a loop, or a scheme other than
// http and https); the connection itself was sound.
struct HttpFailure {
    HttpFailureKind kind = HttpFailureKind::Broken;
    int status = 0;
    std::string detail;  // the library's words, for logs and tests
};

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string url;
    std::vector<HttpHeader> headers;
    std::optional<std::chrono::milliseconds> timeout;  // replaces the client's request limit
};

class HttpTransfer;
class HttpHandlePool;

// One answer: status and headers of the final response; the body is read
// with read(). Dropping it ends the transfer.
class HttpResponse {
public:
    explicit HttpResponse(std::unique_ptr<HttpTransfer> transfer);
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    int status() const;
    // The last header of this name (ASCII case ignored), trimmed.
    std::optional<std::string> header(std::string_view name) const;

    // Up to out.size() body bytes; 0 at the end of the body. Waits for data.
    std::variant<std::size_t, HttpFailure> read(std::span<char> out);

private:
    std::unique_ptr<HttpTransfer> transfer_;
};

// Settings shared by the requests of one update thread (and its range
// workers), and the connections of finished requests, which later requests
// to the same server reuse.
class HttpClient {
public:
    explicit HttpClient(HttpLimits limits);
    const HttpLimits& limits() const { return limits_; }

    // A failure is a connection, time-out or transfer failure; any status,
    // 400 and above included, is a response.
    std::variant<HttpResponse, HttpFailure> send(const HttpRequest& request) const;

private:
    HttpLimits limits_;
    std::shared_ptr<HttpHandlePool> pool_;
};

// A client for one update thread, or the library's description of why none
// can be made.
Result<HttpClient> update_http_client(HttpLimits limits = {});

}  // namespace quorin
