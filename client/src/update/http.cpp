#include "update/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace quorin {

namespace {

// What libcurl takes from the socket at a time: its 16 KiB default made
// eight times the system calls of curl's own tool (100 KiB) for a download.
constexpr long kReceiveBuffer = 256 * 1024;

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

HttpFailure failure_of(CURLcode code, const char* message) {
    HttpFailure failure;
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: failure.kind = HttpFailureKind::Timeout; break;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: failure.kind = HttpFailureKind::Connect; break;
        default: failure.kind = HttpFailureKind::Broken; break;
    }
    failure.detail = message && *message ? message : curl_easy_strerror(code);
    return failure;
}

}  // namespace

// Handle pairs of finished requests, kept with their open connections so
// that the next request to the same server needs no new one.
class HttpHandlePool {
public:
    struct Pair {
        CURL* easy = nullptr;
        CURLM* multi = nullptr;
    };
    HttpHandlePool() = default;
    HttpHandlePool(const HttpHandlePool&) = delete;
    HttpHandlePool& operator=(const HttpHandlePool&) = delete;
    ~HttpHandlePool() {
        for (Pair& pair : idle_) discard(pair);
    }

    Pair take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                Pair pair = idle_.back();
                idle_.pop_back();
                curl_easy_reset(pair.easy);
                return pair;
            }
        }
        return Pair{curl_easy_init(), curl_multi_init()};
    }

    void give_back(Pair pair) {
        {
            std::lock_guard lock(mutex_);
            if (idle_.size() < kMaxIdle) {
                idle_.push_back(pair);
                return;
            }
        }
        discard(pair);
    }

    static void discard(Pair pair) {
        if (pair.easy) curl_easy_cleanup(pair.easy);
        if (pair.multi) curl_multi_cleanup(pair.multi);
    }

private:
    static constexpr std::size_t kMaxIdle = 4;  // the range workers of one round
    std::mutex mutex_;
    std::vector<Pair> idle_;
};

// One request on a multi handle of its own, driven by whoever reads it.
class HttpTransfer {
public:
    explicit HttpTransfer(std::shared_ptr<HttpHandlePool> pool) : pool_(std::move(pool)) {
        HttpHandlePool::Pair pair = pool_ ? pool_->take() : HttpHandlePool::Pair{curl_easy_init(), curl_multi_init()};
        easy_ = pair.easy;
        multi_ = pair.multi;
        error_[0] = '\0';
    }
    ~HttpTransfer() {
        // A reader that took every byte it wanted may leave the end of the
        // answer uncollected; one look without waiting collects it.
        if (added_ && head_done_ && !done_ && !paused_) pump([] { return true; });
        if (multi_ && easy_ && added_) curl_multi_remove_handle(multi_, easy_);
        // Only a request that ended cleanly leaves a connection worth keeping;
        // one dropped early has had its connection closed by libcurl.
        HttpHandlePool::Pair pair{easy_, multi_};
        if (pool_ && easy_ && multi_ && done_ && result_ == CURLE_OK)
            pool_->give_back(pair);
        else
            HttpHandlePool::discard(pair);
        if (header_list_) curl_slist_free_all(header_list_);
    }
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    std::optional<HttpFailure> start(const HttpRequest& request, const HttpLimits& limits) {
        if (!easy_ || !multi_) return failure_of(CURLE_FAILED_INIT, nullptr);
        bool identity_given = false;
        for (const HttpHeader& h : request.headers) {
            if (ascii_iequal(h.name, "Accept-Encoding")) identity_given = true;
            append_header(h.name + ": " + h.value);
        }
        if (!identity_given) append_header("Accept-Encoding: identity");
        const auto timeout = request.timeout.value_or(limits.request);
        curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
        curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &HttpTransfer::on_body);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kReceiveBuffer);
        if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return failure_of(CURLE_FAILED_INIT, nullptr);
        added_ = true;
        while (!head_done_ && !done_) pump([this] { return head_done_; });
        if (!head_done_) {
            const CURLcode code = result_ == CURLE_OK ? CURLE_RECV_ERROR : result_;
            HttpFailure failure = failure_of(code, error_);
            // The last head asked us to go where we will not: the server's
            // answer, not a lost connection.
            if (code == CURLE_TOO_MANY_REDIRECTS || (code == CURLE_UNSUPPORTED_PROTOCOL && block_location_))
                failure.kind = HttpFailureKind::Redirect;
            return failure;
        }
        return std::nullopt;
    }

    int status() const { return status_; }
    const std::vector<HttpHeader>& headers() const { return headers_; }

    std::variant<std::size_t, HttpFailure> read(std::span<char> out) {
        if (out.empty()) return std::size_t{0};
        if (pos_ < buffer_.size()) {
            std::size_t n = std::min(out.size(), buffer_.size() - pos_);
            std::memcpy(out.data(), buffer_.data() + pos_, n);
            pos_ += n;
            if (pos_ == buffer_.size()) {
                buffer_.clear();
                pos_ = 0;
            }
            return n;
        }
        // Nothing held: libcurl writes straight into the reader's buffer.
        target_ = out;
        got_ = 0;
        if (paused_ && !done_) {
            paused_ = false;
            curl_easy_pause(easy_, CURLPAUSE_CONT);  // may deliver what it kept
        }
        while (got_ == 0 && !done_) pump([this] { return got_ > 0; });
        // Outside a read there is no room: bytes that arrive later (in the
        // destructor's last look) are held, never written past the old buffer.
        const std::size_t got = got_;
        target_ = {};
        got_ = 0;
        if (got > 0) return got;
        if (result_ == CURLE_OK) return std::size_t{0};
        return failure_of(result_, error_);
    }

private:
    void append_header(const std::string& line) { header_list_ = curl_slist_append(header_list_, line.c_str()); }

    // One round of the multi handle: perform, collect the end, and unless
    // that gave the caller what it waits for, wait for the socket.
    // libcurl's own time limits end every transfer.
    template <class Ready>
    void pump(Ready ready) {
        int running = 0;
        CURLMcode code = curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) finish(msg->data.result);
        }
        if (code != CURLM_OK && !done_) finish(CURLE_FAILED_INIT);
        if (done_ || ready() || paused_) return;
        curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
    }

    void finish(CURLcode result) {
        done_ = true;
        result_ = result;
        // A response without any body byte (or an empty one) ends here.
        if (!head_done_ && result == CURLE_OK) take_head();
    }

    void take_head() {
        long code = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
        status_ = static_cast<int>(code);
        headers_ = block_;
        head_done_ = true;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<HttpTransfer*>(user);
        const std::size_t n = size * count;
        std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {
            self->block_.clear();
            self->block_location_ = false;
        } else if (trim_blanks(line).empty()) {
            // The end of one response's head: a final one unless libcurl goes on
            // (an interim 1xx, or a redirect it follows).
            long code = 0;
            curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
            bool interim = code >= 100 && code < 200;
            bool followed = code >= 300 && code < 400 && code != 304 && self->block_location_;
            if (!interim && !followed && !self->head_done_) self->take_head();
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            HttpHeader header{std::string(trim_blanks(line.substr(0, colon))),
                              std::string(trim_blanks(line.substr(colon + 1)))};
            if (ascii_iequal(header.name, "Location")) self->block_location_ = true;
            self->block_.push_back(std::move(header));
        }
        return n;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* self = static_cast<HttpTransfer*>(user);
        const std::size_t n = size * count;
        if (!self->head_done_) self->take_head();
        const std::size_t room = self->target_.size() - self->got_;
        // Nobody reading (the head was awaited, or the last read is full):
        // libcurl keeps the bytes and reads no more until a read asks, which
        // then gets them straight into its buffer. Holding them here cost a
        // growing copy of a quarter of every range.
        if (room == 0) {
            self->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        const std::size_t direct = std::min(room, n);
        if (direct > 0) {
            std::memcpy(self->target_.data() + self->got_, data, direct);
            self->got_ += direct;
        }
        if (direct < n) {
            if (self->pos_ > 0) {  // keep the held bytes at the front
                self->buffer_.erase(0, self->pos_);
                self->pos_ = 0;
            }
            self->buffer_.append(data + direct, n - direct);
        }
        return n;
    }

    std::shared_ptr<HttpHandlePool> pool_;
    CURL* easy_ = nullptr;
    CURLM* multi_ = nullptr;
    curl_slist* header_list_ = nullptr;
    char error_[CURL_ERROR_SIZE];
    bool added_ = false;
    bool head_done_ = false;
    bool done_ = false;
    bool paused_ = false;
    CURLcode result_ = CURLE_OK;
    int status_ = 0;
    std::vector<HttpHeader> block_;
    bool block_location_ = false;
    std::vector<HttpHeader> headers_;
    std::string buffer_;
    std::size_t pos_ = 0;
    std::span<char> target_;  // the reader's buffer during read()
    std::size_t got_ = 0;
};

HttpResponse::HttpResponse(std::unique_ptr<HttpTransfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const { return transfer_->status(); }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    std::optional<std::string> found;
    for (const HttpHeader& h : transfer_->headers())
        if (ascii_iequal(h.name, name)) found = h.value;
    return found;
}

std::variant<std::size_t, HttpFailure> HttpResponse::read(std::span<char> out) { return transfer_->read(out); }

HttpClient::HttpClient(HttpLimits limits) : limits_(limits), pool_(std::make_shared<HttpHandlePool>()) {}

std::variant<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request) const {
    auto transfer = std::make_unique<HttpTransfer>(pool_);
    if (auto failure = transfer->start(request, limits_)) return std::move(*failure);
    return HttpResponse(std::move(transfer));
}

Result<HttpClient> update_http_client(HttpLimits limits) {
    // A handle that cannot be made now would fail every request.
    CURL* probe = curl_easy_init();
    if (!probe) return Error{curl_easy_strerror(CURLE_FAILED_INIT)};
    curl_easy_cleanup(probe);
    return HttpClient(limits);
}

}  // namespace quorin
