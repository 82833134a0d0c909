// libcurl's functions the updater calls, forwarded to the library opened on
// first use.
#include "platform/lazy_libraries.h"
#include "platform/lazy_library.h"

#include <curl/curl.h>

#include <dlfcn.h>

#include <cstdarg>
#include <string>

namespace quorin {
namespace {

Status set_up_curl(void* handle) {
    // Once per process and never cleaned up: detached update threads may
    // still use the library while the process ends.
    auto* init = reinterpret_cast<decltype(curl_global_init)*>(::dlsym(handle, "curl_global_init"));
    if (!init || init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return Error{"Не удалось запустить библиотеку libcurl"};
    return {};
}

LazyLibrary& curl_library() {
    // Never destroyed: threads may outlive main.
    static auto* library = new LazyLibrary("libcurl.so.4", set_up_curl);
    return *library;
}

}  // namespace

Status open_curl() { return curl_library().open(); }

}  // namespace quorin

using quorin::curl_library;
using quorin::find_function;

#define QUORIN_CURL_FUNCTION(name) \
    static auto* const real = find_function<decltype(name)>(curl_library(), #name)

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
    QUORIN_CURL_FUNCTION(curl_easy_init);
    return real ? real() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
    QUORIN_CURL_FUNCTION(curl_easy_cleanup);
    if (real) real(curl);
}

void curl_easy_reset(CURL* curl) {
    QUORIN_CURL_FUNCTION(curl_easy_reset);
    if (real) real(curl);
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    using Setopt = CURLcode(CURL*, CURLoption, ...);
    static auto* const real = find_function<Setopt>(curl_library(), "curl_easy_setopt");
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
    static auto* const real = find_function<Getinfo>(curl_library(), "curl_easy_getinfo");
    if (!real) return CURLE_FAILED_INIT;
    // Every kind of information is returned through a pointer.
    std::va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return real(curl, info, out);
}

CURLcode curl_easy_pause(CURL* curl, int bitmask) {
    QUORIN_CURL_FUNCTION(curl_easy_pause);
    return real ? real(curl, bitmask) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
    QUORIN_CURL_FUNCTION(curl_easy_strerror);
    if (real) return real(code);
    static const std::string* const text = new std::string(quorin::open_curl().error().text);
    return text->c_str();
}

CURLM* curl_multi_init(void) {
    QUORIN_CURL_FUNCTION(curl_multi_init);
    return real ? real() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
    QUORIN_CURL_FUNCTION(curl_multi_cleanup);
    return real ? real(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
    QUORIN_CURL_FUNCTION(curl_multi_add_handle);
    return real ? real(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
    QUORIN_CURL_FUNCTION(curl_multi_remove_handle);
    return real ? real(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
    QUORIN_CURL_FUNCTION(curl_multi_perform);
    return real ? real(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int extra_count, int timeout_ms, int* ready) {
    QUORIN_CURL_FUNCTION(curl_multi_poll);
    return real ? real(multi, extra, extra_count, timeout_ms, ready) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
    QUORIN_CURL_FUNCTION(curl_multi_info_read);
    return real ? real(multi, left) : nullptr;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    QUORIN_CURL_FUNCTION(curl_slist_append);
    return real ? real(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    QUORIN_CURL_FUNCTION(curl_slist_free_all);
    if (real) real(list);
}

}  // extern "C"
