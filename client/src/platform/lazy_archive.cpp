// libarchive's functions the installer calls, forwarded to the library
// opened on first use.
#include "platform/lazy_libraries.h"
#include "platform/lazy_library.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace quorin {
namespace {

LazyLibrary& archive_library() {
    // Never destroyed: threads may outlive main.
    static auto* library = new LazyLibrary("libarchive.so.13");
    return *library;
}

}  // namespace

Status open_archive() { return archive_library().open(); }

}  // namespace quorin

using quorin::archive_library;
using quorin::find_function;

#define QUORIN_ARCHIVE_FUNCTION(name) \
    static auto* const real = find_function<decltype(name)>(archive_library(), #name)

extern "C" {

archive* archive_read_new(void) {
    QUORIN_ARCHIVE_FUNCTION(archive_read_new);
    return real ? real() : nullptr;
}

// Without the library no reader exists, so the calls below on one fail.

int archive_read_free(archive* a) {
    QUORIN_ARCHIVE_FUNCTION(archive_read_free);
    return real ? real(a) : ARCHIVE_FATAL;
}

int archive_read_support_format_tar(archive* a) {
    QUORIN_ARCHIVE_FUNCTION(archive_read_support_format_tar);
    return real ? real(a) : ARCHIVE_FATAL;
}

int archive_read_support_filter_none(archive* a) {
    QUORIN_ARCHIVE_FUNCTION(archive_read_support_filter_none);
    return real ? real(a) : ARCHIVE_FATAL;
}

int archive_read_set_read_callback(archive* a, archive_read_callback* callback) {
    QUORIN_ARCHIVE_FUNCTION(archive_read_set_read_callback);
    return real ? real(a, callback) : ARCHIVE_FATAL;
}

int archive_read_set_skip_callback(archive* a, archive_skip_callback* callback) {
    QUORIN_ARCHIVE_FUNCTION(archive_read_set_skip_callback);
    return real ? real(a, callback) : ARCHIVE_FATAL;
}

int archive_read_set_callback_data(archive* a, void* data) {
    QUORIN_ARCHIVE_FUNCTION(archive_read_set_callback_data);
    return real ? real(a, data) : ARCHIVE_FATAL;
}

int archive_read_open1(archive* a) {
    QUORIN_ARCHIVE_FUNCTION(archive_read_open1);
    return real ? real(a) : ARCHIVE_FATAL;
}

int archive_read_next_header(archive* a, archive_entry** entry) {
    QUORIN_ARCHIVE_FUNCTION(archive_read_next_header);
    return real ? real(a, entry) : ARCHIVE_FATAL;
}

la_ssize_t archive_read_data(archive* a, void* buffer, size_t size) {
    QUORIN_ARCHIVE_FUNCTION(archive_read_data);
    return real ? real(a, buffer, size) : ARCHIVE_FATAL;
}

int archive_read_data_skip(archive* a) {
    QUORIN_ARCHIVE_FUNCTION(archive_read_data_skip);
    return real ? real(a) : ARCHIVE_FATAL;
}

int archive_filter_code(archive* a, int n) {
    QUORIN_ARCHIVE_FUNCTION(archive_filter_code);
    return real ? real(a, n) : -1;
}

const char* archive_error_string(archive* a) {
    QUORIN_ARCHIVE_FUNCTION(archive_error_string);
    if (real) return real(a);
    static const std::string* const text = new std::string(quorin::open_archive().error().text);
    return text->c_str();
}

void archive_set_error(archive* a, int error, const char* format, ...) {
    QUORIN_ARCHIVE_FUNCTION(archive_set_error);
    if (!real) return;
    // The library takes the finished text; its own formatting is printf's.
    char text[512];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    real(a, error, "%s", text);
}

const char* archive_entry_pathname(archive_entry* entry) {
    QUORIN_ARCHIVE_FUNCTION(archive_entry_pathname);
    return real ? real(entry) : nullptr;
}

__LA_MODE_T archive_entry_filetype(archive_entry* entry) {
    QUORIN_ARCHIVE_FUNCTION(archive_entry_filetype);
    return real ? real(entry) : 0;
}

const char* archive_entry_hardlink(archive_entry* entry) {
    QUORIN_ARCHIVE_FUNCTION(archive_entry_hardlink);
    return real ? real(entry) : nullptr;
}

const char* archive_entry_symlink(archive_entry* entry) {
    QUORIN_ARCHIVE_FUNCTION(archive_entry_symlink);
    return real ? real(entry) : nullptr;
}

int archive_entry_sparse_count(archive_entry* entry) {
    QUORIN_ARCHIVE_FUNCTION(archive_entry_sparse_count);
    return real ? real(entry) : 0;
}

la_int64_t archive_entry_size(archive_entry* entry) {
    QUORIN_ARCHIVE_FUNCTION(archive_entry_size);
    return real ? real(entry) : 0;
}

int archive_entry_size_is_set(archive_entry* entry) {
    QUORIN_ARCHIVE_FUNCTION(archive_entry_size_is_set);
    return real ? real(entry) : 0;
}

__LA_MODE_T archive_entry_perm(archive_entry* entry) {
    QUORIN_ARCHIVE_FUNCTION(archive_entry_perm);
    return real ? real(entry) : 0;
}

}  // extern "C"
