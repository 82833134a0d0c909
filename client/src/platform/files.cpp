#include "platform/files.h"

#include "platform/owned_fd.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <quorin/json.h>

namespace quorin {
namespace fs = std::filesystem;

namespace {

// Whether /tmp/quorin-<uid> is safe to use: created here or found as a real
// folder (not a link) that belongs to this user and admits nobody else.
bool prepare_private_tmp(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The per-user folder both rules fall back to when LOCALAPPDATA is unset.
std::optional<fs::path> user_config_folder(const EnvLookup& env) {
    if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/')
        return fs::path(*xdg) / "quorin";
    if (auto home = env("HOME")) return fs::path(*home) / ".config/quorin";
    return std::nullopt;
}

bool exists_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

bool exists_following_links(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

char random_name_char(unsigned char byte) {
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    return kChars[byte % 62];
}

Error with_path(const Error& error, const fs::path& path) {
    return *io_error_with_context(error, path);
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

fs::path settings_dir(const EnvLookup& env) {
    if (auto dir = env("QUORIN_CONFIG_DIR")) return fs::path(*dir);
    if (auto local = env("LOCALAPPDATA")) return fs::path(*local) / "Quorin";
    if (auto user = user_config_folder(env)) return *user;
    fs::path fallback = "/tmp/quorin-" + std::to_string(::geteuid());
    if (prepare_private_tmp(fallback)) return fallback;
    // Another user holds that name: point at a place where nothing can be
    // read or written rather than share a folder with them.
    return fs::path("/dev/null") / "quorin";
}

std::optional<fs::path> cache_dir(const EnvLookup& env) {
    if (auto xdg = env("XDG_CACHE_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/')
        return fs::path(*xdg) / "quorin";
    if (auto home = env("HOME"); home && !home->empty() && (*home)[0] == '/')
        return fs::path(*home) / ".cache/quorin";
    return std::nullopt;
}

std::optional<fs::path> connection_file_path(const EnvLookup& env) {
    if (auto dir = env("QUORIN_CONFIG_DIR")) return fs::path(*dir) / "connection.json";
    if (auto local = env("LOCALAPPDATA")) return fs::path(*local) / "Quorin" / "connection.json";
    if (auto user = user_config_folder(env)) return *user / "connection.json";
    return std::nullopt;
}

bool mark_launched(const fs::path& connection_file) {
    fs::path folder = connection_file.parent_path();
    fs::path marker = folder / "launched";
    // The marker is ours: a link at its name is not followed. "connection.json"
    // is the user's, and may be a link.
    bool first = !exists_no_follow(marker) && !exists_following_links(connection_file);
    if (!folder.empty() && !create_private_dirs(folder).ok()) return first;
    // O_NONBLOCK: a FIFO at the marker's name would otherwise hold the start
    // until some reader appeared. Only the name matters, so whatever opened
    // is closed unread.
    OwnedFd marker_fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    return first;
}

Status create_private_dirs(const fs::path& folder) {
    if (folder.empty()) return {};
    fs::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (part == "/" || part.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) == 0) continue;
        int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (err == EEXIST) err = ENOTDIR;
        return io_error_from_errno(err);
    }
    return {};
}

Error io_error_from_errno(int error_number) {
    char buffer[256];
    const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
    return Error{std::string(text) + " (os error " + std::to_string(error_number) + ")"};
}

std::optional<Error> io_error_with_context(std::optional<Error> error, const fs::path& temp_path) {
    if (!error) return std::nullopt;
    return Error{error->text + " at path \"" + temp_path.string() + "\""};
}

TempFile::TempFile(TempFile&& other) noexcept : fd_(std::move(other.fd_)), path_(std::move(other.path_)) {
    other.path_.clear();
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

Status TempFile::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return with_path(io_error_from_errno(errno), path_);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status TempFile::sync() {
    if (::fsync(fd_.get()) != 0) return with_path(io_error_from_errno(errno), path_);
    return {};
}

Result<TempFile> temp_file_beside(const fs::path& folder) {
    fs::path base = folder.empty() ? fs::path(".") : folder;
    fs::path tried;
    for (int attempt = 0; attempt < 64; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
            return io_error_from_errno(errno);
        std::string name = ".tmp";
        for (unsigned char b : random) name += random_name_char(b);
        tried = base / name;
        OwnedFd fd(::open(tried.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd) return TempFile(std::move(fd), tried);
        if (errno != EEXIST) return with_path(io_error_from_errno(errno), tried);
    }
    return with_path(io_error_from_errno(EEXIST), tried);
}

Status persist_temp_file(TempFile&& file, const fs::path& target) {
    TempFile owned(std::move(file));  // removed on every failure path
    if (!owned.fd_.close()) return with_path(io_error_from_errno(errno), owned.path_);
    if (::rename(owned.path_.c_str(), target.c_str()) != 0) return io_error_from_errno(errno);
    owned.path_.clear();
    return {};
}

Status replace_file(const fs::path& target, std::string_view content, FlushToDisk flush) {
    fs::path folder = target.parent_path();
    if (auto made = create_private_dirs(folder); !made) return made;
    auto temp = temp_file_beside(folder);
    if (!temp) return temp.error();
    if (auto written = temp->write_all(content); !written) return written;
    if (flush == FlushToDisk::yes)
        if (auto synced = temp->sync(); !synced) return synced;
    return persist_temp_file(std::move(*temp), target);
}

Result<std::string> read_file_bounded(const fs::path& path, std::size_t limit, SymbolicLinks links) {
    // O_NONBLOCK keeps a FIFO or device from holding the open; only regular
    // files get past the fstat below, and for them the flag changes nothing.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    if (links == SymbolicLinks::refuse) flags |= O_NOFOLLOW;
    OwnedFd fd(::open(path.c_str(), flags));
    if (!fd) return io_error_from_errno(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return io_error_from_errno(errno);
    if (!S_ISREG(st.st_mode)) return io_error_from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    if (static_cast<std::uint64_t>(st.st_size) > limit)
        return Error{"invalid data: file larger than " + std::to_string(limit) + " bytes"};
    // One byte past the size seen catches a file that grew meanwhile.
    std::string data(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t used = 0;
    while (used < data.size()) {
        ssize_t n = ::read(fd.get(), data.data() + used, data.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error_from_errno(errno);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > static_cast<std::size_t>(st.st_size)) {
        // Grown since fstat: read on, still within the limit.
        while (used <= limit) {
            char more[4096];
            ssize_t n = ::read(fd.get(), more, sizeof more);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            data.append(more, static_cast<std::size_t>(n));
            used += static_cast<std::size_t>(n);
        }
    }
    fd.reset();
    if (used > limit) return Error{"invalid data: file larger than " + std::to_string(limit) + " bytes"};
    data.resize(used);
    return data;
}

}  // namespace quorin
