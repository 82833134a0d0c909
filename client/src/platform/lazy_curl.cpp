// libcurl's functions the updater calls, forwarded to the library opened on
// first use.
#include "platform/lazy_libraries.h"
#include "platform/lazy_library.h"

#include <curl/curl.h>

#include <dlfcn.h>

#include <cstdarg>

namespace quorin {
namespace {

Status set_up_curl(void* handle) {
    // Once per process and never cleaned up: detached update threads may
    // still use the library while the process ends.
    auto* init = reinterpret_cast<decltype(curl_global_init)*>(::dlsym(handle, "curl_global_init"));
    if (!init || init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return Error{"Не удалось запустить библиотеку libcurl"};
    return {};
}

constexpr char kCurl[] = "libcurl.so.4";
using Curl = LazyLoader<kCurl, set_up_curl>;

}  // namespace

Status open_curl() { return Curl::open(); }

}  // namespace quorin

using quorin::Curl;

// The header fixes these signatures, whose last named parameter is an
// enumeration; va_start does not depend on its type on this ABI.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

CURLcode curl_global_init(long) {
    // The library sets itself up with the default flags, the only ones used.
    return quorin::open_curl() ? CURLE_OK : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
    return QUORIN_LAZY_CALL(Curl, curl_easy_init, nullptr);
}

void curl_easy_cleanup(CURL* curl) {
    QUORIN_LAZY_CALL(Curl, curl_easy_cleanup, quorin::NoValue{}, curl);
}

void curl_easy_reset(CURL* curl) {
    QUORIN_LAZY_CALL(Curl, curl_easy_reset, quorin::NoValue{}, curl);
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    using Setopt = CURLcode(CURL*, CURLoption, ...);
    static auto* const real = quorin::find_function<Setopt>(Curl::library(), "curl_easy_setopt");
    if (!real) return CURLE_FAILED_INIT;
    // The one argument's type follows from the option's number range.
    std::va_list args;
    va_start(args, option);
    CURLcode code = CURLE_BAD_FUNCTION_ARGUMENT;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        code = real(curl, option, va_arg(args, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        code = real(curl, option, va_arg(args, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        using AnyFunction = void (*)();
        code = real(curl, option, va_arg(args, AnyFunction));
    } else if (option < CURLOPTTYPE_BLOB) {
        code = real(curl, option, va_arg(args, curl_off_t));
    } else {
        code = real(curl, option, va_arg(args, curl_blob*));
    }
    va_end(args);
    return code;
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    using Getinfo = CURLcode(CURL*, CURLINFO, ...);
    static auto* const real = quorin::find_function<Getinfo>(Curl::library(), "curl_easy_getinfo");
    if (!real) return CURLE_FAILED_INIT;
    // Every kind of information is returned through a pointer.
    std::va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return real(curl, info, out);
}

CURLcode curl_easy_pause(CURL* curl, int bitmask) {
    return QUORIN_LAZY_CALL(Curl, curl_easy_pause, CURLE_FAILED_INIT, curl, bitmask);
}

const char* curl_easy_strerror(CURLcode code) {
    auto* real = Curl::real<curl_easy_strerror>("curl_easy_strerror");
    return real ? real(code) : Curl::failure_text();
}

CURLM* curl_multi_init(void) {
    return QUORIN_LAZY_CALL(Curl, curl_multi_init, nullptr);
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    return QUORIN_LAZY_CALL(Curl, curl_multi_cleanup, CURLM_BAD_HANDLE, multi);
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
    return QUORIN_LAZY_CALL(Curl, curl_multi_add_handle, CURLM_BAD_HANDLE, multi, curl);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
    return QUORIN_LAZY_CALL(Curl, curl_multi_remove_handle, CURLM_BAD_HANDLE, multi, curl);
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    return QUORIN_LAZY_CALL(Curl, curl_multi_perform, CURLM_BAD_HANDLE, multi, running);
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int extra_count, int timeout_ms, int* ready) {
    return QUORIN_LAZY_CALL(Curl, curl_multi_poll, CURLM_BAD_HANDLE, multi, extra, extra_count, timeout_ms, ready);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
    return QUORIN_LAZY_CALL(Curl, curl_multi_info_read, nullptr, multi, left);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    return QUORIN_LAZY_CALL(Curl, curl_slist_append, nullptr, list, text);
}

void curl_slist_free_all(curl_slist* list) {
    QUORIN_LAZY_CALL(Curl, curl_slist_free_all, quorin::NoValue{}, list);
}

}  // extern "C"
