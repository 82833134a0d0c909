// Where the client keeps its state between runs, and the one way small
// settings files are replaced: a private temporary file beside the target,
// renamed over it, so a reader sees the old or the new content, never a mix.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <quorin/result.h>

#include "platform/owned_fd.h"

namespace quorin {

// Reads one environment variable; absent when unset (set-but-empty is "").
// Injectable so tests can state every combination without touching the
// process environment.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// QUORIN_CONFIG_DIR; else LOCALAPPDATA/Quorin; else $XDG_CONFIG_HOME/quorin
// (absolute values only) or $HOME/.config/quorin; else /tmp/quorin-<uid>,
// created 0700 and checked to be the user's own folder. Never fails.
std::filesystem::path settings_dir(const EnvLookup& env = process_env);

// Files that can be made again (the built font atlas): $XDG_CACHE_HOME/quorin
// or $HOME/.cache/quorin (absolute values only); absent without either.
std::optional<std::filesystem::path> cache_dir(const EnvLookup& env = process_env);

// "connection.json": QUORIN_CONFIG_DIR, LOCALAPPDATA/Quorin, then the same
// per-user folder as above ($XDG_CONFIG_HOME/quorin or $HOME/.config/quorin);
// absent without any of them.
std::optional<std::filesystem::path> connection_file_path(const EnvLookup& env = process_env);

// The start-up marker "launched" beside "connection.json". Returns first_start:
// true when neither "launched" nor "connection.json" existed. Creates the
// folder and the marker; failures to do so are ignored. Whatever sits at the
// marker's name (a FIFO, a link) never makes the start wait.
bool mark_launched(const std::filesystem::path& connection_file);

// Creates `folder` and its missing parents with mode 0700. An existing
// folder is left as it is.
Status create_private_dirs(const std::filesystem::path& folder);

// An I/O error text from errno, e.g. "No such file or directory (os error 2)".
Error io_error_from_errno(int error_number);

// Wraps the error of writing a temporary file: "<text> at path \"<path>\"".
std::optional<Error> io_error_with_context(std::optional<Error> error,
                                           const std::filesystem::path& temp_path);

// A new file ".tmp" + 6 random letters/digits, created exclusively with mode
// 0600. Removed on destruction unless persisted.
class TempFile {
public:
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    ~TempFile();

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_.get(); }

    // Writes everything; a failure names the temporary file's path.
    Status write_all(std::string_view bytes);
    // fsync; a failure names the temporary file's path.
    Status sync();

private:
    friend Result<TempFile> temp_file_beside(const std::filesystem::path& folder);
    friend Status persist_temp_file(TempFile&& file, const std::filesystem::path& target);
    TempFile(OwnedFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    void discard();

    OwnedFd fd_;
    std::filesystem::path path_;
};

Result<TempFile> temp_file_beside(const std::filesystem::path& folder);

// Renames the temporary file over `target`. On failure the temporary file
// is removed and the target is left as it was.
Status persist_temp_file(TempFile&& file, const std::filesystem::path& target);

enum class FlushToDisk { no, yes };

// The whole convention in one call: create the target's folder (0700),
// write a temporary file beside it, optionally fsync, rename over the target.
Status replace_file(const std::filesystem::path& target, std::string_view content, FlushToDisk flush);

// Whether a read goes through a symbolic link at the last path component.
// The user's own settings files follow links (dotfile managers keep them
// as links); the login files and their key refuse them, so a link planted
// in the folder cannot point a secret elsewhere.
enum class SymbolicLinks { follow, refuse };

// Reads at most `limit` bytes of a regular file; a larger file is refused
// before reading (the size is taken from the opened file). The open never
// blocks: a FIFO, device or folder is an error like an unreadable file.
Result<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t limit,
                                      SymbolicLinks links);

}  // namespace quorin
