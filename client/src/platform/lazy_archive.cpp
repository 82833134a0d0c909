// libarchive's functions the installer calls, forwarded to the library
// opened on first use.
#include "platform/lazy_libraries.h"
#include "platform/lazy_library.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdarg>
#include <cstdio>

namespace quorin {
namespace {

// Named with its major version, so the loader binds the ABI these declarations match.
constexpr char kArchive[] = "libarchive.so.13";
using Archive = LazyLoader<kArchive>;

}  // namespace

// Loads the library now, for a caller that wants its absence as a Status before the first
// forwarded call.
Status open_archive() { return Archive::open(); }

}  // namespace quorin

using quorin::Archive;

extern "C" {

archive* archive_read_new(void) {
    // nullptr without the library, the same answer libarchive gives when it cannot make a reader.
    return QUORIN_LAZY_CALL(Archive, archive_read_new, nullptr);
}

// Without the library no reader exists, so the calls below on one fail.

int archive_read_free(archive* a) {
    // ARCHIVE_FATAL is libarchive's most severe status, so callers stop as on a real failure.
    return QUORIN_LAZY_CALL(Archive, archive_read_free, ARCHIVE_FATAL, a);
}

int archive_read_support_format_tar(archive* a) {
    return QUORIN_LAZY_CALL(Archive, archive_read_support_format_tar, ARCHIVE_FATAL, a);
}

int archive_read_support_filter_none(archive* a) {
    return QUORIN_LAZY_CALL(Archive, archive_read_support_filter_none, ARCHIVE_FATAL, a);
}

int archive_read_set_read_callback(archive* a, archive_read_callback* callback) {
    return QUORIN_LAZY_CALL(Archive, archive_read_set_read_callback, ARCHIVE_FATAL, a, callback);
}

int archive_read_set_skip_callback(archive* a, archive_skip_callback* callback) {
    return QUORIN_LAZY_CALL(Archive, archive_read_set_skip_callback, ARCHIVE_FATAL, a, callback);
}

int archive_read_set_callback_data(archive* a, void* data) {
    return QUORIN_LAZY_CALL(Archive, archive_read_set_callback_data, ARCHIVE_FATAL, a, data);
}

int archive_read_open1(archive* a) {
    return QUORIN_LAZY_CALL(Archive, archive_read_open1, ARCHIVE_FATAL, a);
}

int archive_read_next_header(archive* a, archive_entry** entry) {
    return QUORIN_LAZY_CALL(Archive, archive_read_next_header, ARCHIVE_FATAL, a, entry);
}

la_ssize_t archive_read_data(archive* a, void* buffer, size_t size) {
    // A byte count or a negative status; ARCHIVE_FATAL is negative, so a reading loop sees an
    // error rather than end of data, which is 0.
    return QUORIN_LAZY_CALL(Archive, archive_read_data, ARCHIVE_FATAL, a, buffer, size);
}

int archive_read_data_skip(archive* a) {
    return QUORIN_LAZY_CALL(Archive, archive_read_data_skip, ARCHIVE_FATAL, a);
}

int archive_filter_code(archive* a, int n) {
    // -1 cannot be mistaken for ARCHIVE_FILTER_NONE, which is 0.
    return QUORIN_LAZY_CALL(Archive, archive_filter_code, -1, a, n);
}

const char* archive_error_string(archive* a) {
    // Looked up by hand rather than through the macro, so that without the library a text from
    // Archive::failure_text() comes back instead of null.
    auto* real = Archive::real<archive_error_string>("archive_error_string");
    return real ? real(a) : Archive::failure_text();
}

void archive_set_error(archive* a, int error, const char* format, ...) {
    auto* real = Archive::real<archive_set_error>("archive_set_error");
    // Without the library there is no archive object to record the error in.
    if (!real) return;
    // The library takes the finished text; its own formatting is printf's.
    char text[512];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // "%s" keeps any percent sign in the finished text from being read as a directive a second
    // time.
    real(a, error, "%s", text);
}

const char* archive_entry_pathname(archive_entry* entry) {
    return QUORIN_LAZY_CALL(Archive, archive_entry_pathname, nullptr, entry);
}

__LA_MODE_T archive_entry_filetype(archive_entry* entry) {
    // 0 matches no AE_IF* type, so the entry counts as neither file, directory nor link.
    return QUORIN_LAZY_CALL(Archive, archive_entry_filetype, 0, entry);
}

const char* archive_entry_hardlink(archive_entry* entry) {
    // Null means the entry is no hard link, so such entries are read as plain ones.
    return QUORIN_LAZY_CALL(Archive, archive_entry_hardlink, nullptr, entry);
}

const char* archive_entry_symlink(archive_entry* entry) {
    return QUORIN_LAZY_CALL(Archive, archive_entry_symlink, nullptr, entry);
}

int archive_entry_sparse_count(archive_entry* entry) {
    // 0 means no sparse regions to handle.
    return QUORIN_LAZY_CALL(Archive, archive_entry_sparse_count, 0, entry);
}

la_int64_t archive_entry_size(archive_entry* entry) {
    // Paired with archive_entry_size_is_set returning 0 below, a size of 0 reads as unknown rather
    // than empty.
    return QUORIN_LAZY_CALL(Archive, archive_entry_size, 0, entry);
}

int archive_entry_size_is_set(archive_entry* entry) {
    return QUORIN_LAZY_CALL(Archive, archive_entry_size_is_set, 0, entry);
}

__LA_MODE_T archive_entry_perm(archive_entry* entry) {
    // No permission bits when the library is missing.
    return QUORIN_LAZY_CALL(Archive, archive_entry_perm, 0, entry);
}

}  // extern "C"
