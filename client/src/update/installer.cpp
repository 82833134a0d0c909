/*
 * Installs a tar package into a folder by staging its files, recording the planned swap, then
 * swapping them in, so that any interruption can be undone from the record. install_product checks
 * the command line and lets one installation run at a time in the process. The Installation it
 * creates copies the shared Settings, checks every header, locks the folder and recovers what an
 * earlier run left. It then extracts into a stage folder, writes and flushes the swap record,
 * moves old files to a backup folder and new ones into place, and finally deletes the record. The
 * setter functions fill Settings under its mutex, and get_file_version reads the version string
 * from an ELF file's named section.
 */
#include "update/installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include <quorin/text.h>
#include <quorin/version.h>

#include "platform/owned_fd.h"

namespace quorin {

// The installed program carries its version here; get_file_version reads it.
// Nothing in the program refers to it: kept even where the linker drops
// unreferenced sections.
__attribute__((section(".quorin_version"), used, retain)) const char kVersionSection[64] = QUORIN_CLIENT_VERSION;

namespace fs = std::filesystem;

namespace {

using StepHook = std::function<void(std::string_view)>;
using Logger = std::function<void(const std::string&)>;

// Process-wide configuration, written by the setter functions and copied under `mutex` by each
// Installation, so a change made during an installation only affects the next one. ui_level is
// only stored and handed back by set_internal_ui.
struct Settings {
    std::mutex mutex;
    int ui_level = 5;
    std::uint32_t log_mode = 0;
    fs::path log_path;
    InstallerHandler handler = nullptr;
    std::uint32_t filter = 0;
    void* context = nullptr;
    PackageLimits limits;
    StepHook step_hook;
};

// Never destroyed: an apply thread may still use it while the process ends.
Settings& settings() {
    // A function-local static is initialised once even when several threads call this first, so
    // every caller gets the same object.
    static Settings* s = new Settings;
    return *s;
}

// Returns a copy taken under the lock, so the hook can then be called without holding the mutex.
StepHook current_step_hook() {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    return s.step_hook;
}

// Set by install_product with a compare-exchange, so a second call while one runs in this process
// returns kInstallAlreadyRunning. Other processes are kept out only by the folder lock.
std::atomic<bool> g_installing{false};

// Our working names in the install folder; a package never holds them.
constexpr std::string_view kStagePrefix = ".quorin-stage-";
constexpr std::string_view kBackupPrefix = ".quorin-backup-";
constexpr std::string_view kBaseTempName = ".quorin-base.tmp";
constexpr std::string_view kRecordName = kSwapRecordName;
// The name under which the package copy is swapped in. It is an ordinary member name, so plan_swap
// adds it to the record only when no member already has it.
constexpr std::string_view kBaseName = "quorin-update-base.msi";
// The first line of every record; parse_record calls any other first line invalid.
constexpr std::string_view kRecordHeader = "QUORIN-SWAP-1";
// 4096 names of at most 1024 bytes, their folders and the keywords.
constexpr std::size_t kMaxRecordBytes = 16u << 20;

// For example ENOENT on Linux gives "No such file or directory (os error 2)", the text coming from
// strerror.
std::string errno_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

// Writes all of `size` bytes; a short write goes on, so the error reported
// is the one of the write that failed, not a stale errno.
int write_all(int fd, const char* data, std::size_t size) {
    // A write that returns 0 is reported as ENOSPC, so a device that accepts nothing ends the loop
    // instead of spinning. For example, 10 bytes written as 4 then 6 take two calls and return 0.
    while (size > 0) {
        ssize_t w = ::write(fd, data, size);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        if (w == 0) return ENOSPC;
        data += w;
        size -= static_cast<std::size_t>(w);
    }
    return 0;
}

// The fsync of the folder itself makes the creations, renames and removals of its entries durable.
// The result is the errno of the open or of the fsync.
int sync_folder(const fs::path& folder) {
    OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return errno;
    return ::fsync(dir.get()) == 0 ? 0 : errno;
}

enum class Presence { absent, present, unknown };
// lstat looks at a link itself, never at its target. Any error other than ENOENT (EACCES, for
// example) gives unknown and leaves errno for the caller's message.
Presence presence(const fs::path& path, struct stat* st = nullptr) {
    struct stat local {};
    if (::lstat(path.c_str(), st ? st : &local) == 0) return Presence::present;
    return errno == ENOENT ? Presence::absent : Presence::unknown;
}

// A name for the log and messages: control characters and bytes that are
// not UTF-8 are written as \xNN, so a name never starts a line of its own.
std::string shown_name(const std::string& name) {
    // next_scalar yields U+FFFD for a byte sequence it cannot decode. A U+FFFD that really is
    // spelled EF BF BD in the name is kept, while any other one is written byte by byte. For
    // example "a\nb" becomes "a\x0Ab", and U+0085 becomes "\xC2\x85".
    std::string out;
    for (std::size_t pos = 0; pos < name.size();) {
        std::size_t before = pos;
        char32_t c = next_scalar(name, pos);
        bool invalid = c == 0xFFFD && !std::string_view(name).substr(before).starts_with("\xEF\xBF\xBD");
        if (invalid || c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
            for (std::size_t i = before; i < pos; ++i) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(name[i]));
                out += hex;
            }
        } else {
            out.append(name, before, pos - before);
        }
    }
    return out;
}

// Decides whether an archive path may be staged and swapped, and whether a record line is
// acceptable. The name must be relative, at most 1024 bytes and valid UTF-8, with no NUL,
// backslash, C0 or C1 control, and no empty, "." or ".." component.
bool safe_member_name(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.size() > 1024) return false;
    if (name.find('\0') != std::string::npos || name.find('\\') != std::string::npos) return false;
    if (!is_valid_utf8(name)) return false;
    // Control characters would forge lines in the log, and no release names a file so.
    for (std::size_t pos = 0; pos < name.size();) {
        char32_t c = next_scalar(name, pos);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    }
    std::size_t start = 0;
    // The loop runs while start equals the size too, so a trailing slash or a doubled slash
    // ("a//b") yields an empty part and is refused.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string_view part(name.data() + start, end - start);
        // A trailing slash would name a folder, which a package never holds.
        if (part.empty() || part == "." || part == "..") return false;
        // Our own working names inside the install folder are never package files.
        if (start == 0 && (part.starts_with(kStagePrefix) || part.starts_with(kBackupPrefix) ||
                           part == kBaseTempName || part == kRecordName))
            return false;
        // After the last part, end equals the size and start passes it, which ends the loop.
        start = end + 1;
    }
    return true;
}

// A stage or backup name from a record: something must follow the prefix, the name is at most 255
// bytes, and it has no slash, NUL or newline, so it names one entry of the install folder and
// keeps the record's line format.
bool work_folder_name(std::string_view name, std::string_view prefix) {
    return name.size() > prefix.size() && name.size() <= 255 && name.starts_with(prefix) &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
           name.find('\n') == std::string_view::npos;
}

// The record of one swap, written and flushed before the first rename. The
// swap moves each old file into the backup folder and then its staged file
// into place; with the record, whatever a kill left can be put back.
struct SwapRecord {
    // Names relative to the install folder, each written on its own line by format_record.
    std::string stage;               // folder names inside the install folder
    std::string backup;
    // Only folders that did not exist at planning time, so undoing the swap removes no folder the
    // install folder had before.
    std::vector<std::string> dirs;   // folders the swap creates, parents first
    // undo_swap walks this list backwards, so the last file swapped is the first one taken back.
    std::vector<std::string> files;  // in swap order
};

// One line per item, for example "stage .quorin-stage-Ab12Cd". Names cannot contain a newline
// because both name checks reject it, so each item stays on one line.
std::string format_record(const SwapRecord& record) {
    std::string text = std::string(kRecordHeader) + "\n";
    text += "stage " + record.stage + "\n";
    text += "backup " + record.backup + "\n";
    for (const std::string& dir : record.dirs) text += "dir " + dir + "\n";
    for (const std::string& file : record.files) text += "file " + file + "\n";
    return text;
}
// Written last: a record without it was cut short before any rename.
constexpr std::string_view kRecordEnd = "end\n";

// complete: the end line was written; incomplete: the record stops before it; invalid: it ends
// properly but a line breaks the format.
enum class RecordState { complete, incomplete, invalid };

// Fills `record` only as far as it gets, so the caller uses it only when the result is complete.
RecordState parse_record(std::string_view text, SwapRecord& record) {
    // The newline before "end" makes it a whole line of its own, so an empty or half-written file
    // is incomplete rather than invalid.
    if (!text.ends_with("\n" + std::string(kRecordEnd))) return RecordState::incomplete;
    // Only "end\n" is removed, so the text still ends in a newline; every find below then succeeds
    // and end + 1 never overflows. A text of just "\nend\n" leaves one empty line and is invalid.
    text.remove_suffix(kRecordEnd.size());
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    if (lines.size() < 3 || lines[0] != kRecordHeader || !lines[1].starts_with("stage ") ||
        !lines[2].starts_with("backup "))
        return RecordState::invalid;
    // The skipped lengths are those of "stage " and "backup ".
    record.stage = lines[1].substr(6);
    record.backup = lines[2].substr(7);
    if (!work_folder_name(record.stage, kStagePrefix) || !work_folder_name(record.backup, kBackupPrefix))
        return RecordState::invalid;
    for (std::size_t i = 3; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        bool is_dir = line.starts_with("dir ");
        if (!is_dir && !line.starts_with("file ")) return RecordState::invalid;
        std::string name(line.substr(is_dir ? 4 : 5));
        if (!safe_member_name(name)) return RecordState::invalid;
        // A dir line after the first file line is invalid, which keeps the written order (folders
        // first) and the parents-first order undo relies on.
        if (is_dir && !record.files.empty()) return RecordState::invalid;
        (is_dir ? record.dirs : record.files).push_back(std::move(name));
    }
    return RecordState::complete;
}

// The folder `relative` under `root` ("" is `root` itself), reached without
// following a link on the way: 0, or the error of the step that failed.
int open_folder(int root, std::string_view relative, OwnedFd& out) {
    // Works on a duplicate so the caller's root stays open and untouched. An empty `relative`
    // yields the duplicate itself.
    OwnedFd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!dir) return errno;
    while (!relative.empty()) {
        const std::size_t slash = relative.find('/');
        const std::string part(relative.substr(0, slash));
        relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
        // O_NOFOLLOW makes a link in any component fail the walk instead of leading outside the
        // install folder.
        int fd = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errno;
        dir.reset(fd);
    }
    // `out` is set only on success, so on failure the caller's handle stays as it was (usually
    // empty).
    out = std::move(dir);
    return 0;
}

// For "a/b/c" gives "a/b", and for "c" gives "" (the root itself).
std::string_view parent_of(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

// rfind returns npos when there is no slash, and npos + 1 wraps to 0, so "c" gives "c" while
// "a/b/c" gives "c".
std::string leaf_of(const std::string& name) { return name.substr(name.rfind('/') + 1); }

// The entry `name` under `root`, never through a link: a missing folder on
// the way means a missing entry. Its folder is left in `dir` when present.
Presence presence_under(int root, const std::string& name, OwnedFd& dir, struct stat* st = nullptr) {
    // Copying the error into errno lets callers report it with errno_text(errno). Only ENOENT
    // means absent; any other failure on the way is unknown.
    if (int error = open_folder(root, parent_of(name), dir)) {
        errno = error;
        return error == ENOENT ? Presence::absent : Presence::unknown;
    }
    struct stat local {};
    if (::fstatat(dir.get(), leaf_of(name).c_str(), st ? st : &local, AT_SYMLINK_NOFOLLOW) == 0)
        return Presence::present;
    return errno == ENOENT ? Presence::absent : Presence::unknown;
}

// The record's work folders must be plain folders of the install folder: a
// link there would move files to or from wherever it points.
bool plain_work_folders(const fs::path& folder, const SwapRecord& record) {
    for (const std::string& name : {record.stage, record.backup}) {
        struct stat st {};
        if (presence(folder / name, &st) != Presence::present || !S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

// Puts the old files back as the record says. Every step may be repeated
// after a kill: a new file goes back into the stage folder before the old
// one leaves the backup, so a file in place with no staged copy is new.
// Every path is walked from the install folder without following a link.
bool undo_swap(const fs::path& folder, const SwapRecord& record, const StepHook& step, const Logger& log) {
    // Every handle is opened from `root`, so later lookups never pass through a link even if the
    // folders change meanwhile.
    const fs::path backup = folder / record.backup;
    OwnedFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    OwnedFd stage_root, backup_root;
    int error = !root ? errno : open_folder(root.get(), record.stage, stage_root);
    if (!error) error = open_folder(root.get(), record.backup, backup_root);
    if (error) {
        log("Could not open the work folders: " + errno_text(error) + "; the old files are kept in " + backup.string());
        return false;
    }
    bool all_back = true;
    auto keep_old = [&](const std::string& name, const std::string& why) {
        log("Could not take back " + name + ": " + why + "; the old file is kept in " + backup.string());
        all_back = false;
    };
    std::vector<std::string> parents;
    // Backwards through the swap order. For each file: a staged copy still present means the new
    // file never moved in. Otherwise a file in place is the new one and goes back to the stage.
    // Then an old file in the backup returns.
    for (auto it = record.files.rbegin(); it != record.files.rend(); ++it) {
        const std::string& name = *it;
        const std::string leaf = leaf_of(name);
        // Each file's folder is collected for the final fsync of every folder that took a file
        // back.
        parents.emplace_back(parent_of(name));
        OwnedFd staged_dir, target_dir, old_dir;
        Presence staged_state = presence_under(stage_root.get(), name, staged_dir);
        if (staged_state == Presence::unknown) {
            keep_old(name, errno_text(errno));
            continue;
        }
        // Without a staged copy the swap reached this file, so whatever regular file now sits at
        // the target is the new one.
        if (staged_state == Presence::absent) {
            struct stat st {};
            Presence target_state = presence_under(root.get(), name, target_dir, &st);
            if (target_state == Presence::present && !S_ISREG(st.st_mode)) {
                keep_old(name, "not a regular file");
                continue;
            }
            if (target_state == Presence::unknown) {
                keep_old(name, errno_text(errno));
                continue;
            }
            if (target_state == Presence::present) {
                // Without the stage's folder for this name the new file has nowhere to go, so the
                // old one stays in the backup and the undo is reported as incomplete.
                if (!staged_dir) {
                    keep_old(name, errno_text(ENOENT));
                    continue;
                }
                if (step) step("take back " + name);
                // The same relative name in the stage, so a repeated undo after a kill finds the
                // staged copy and skips this move.
                if (::renameat(target_dir.get(), leaf.c_str(), staged_dir.get(), leaf.c_str()) != 0) {
                    keep_old(name, errno_text(errno));
                    continue;
                }
            }
        }
        Presence old_state = presence_under(backup_root.get(), name, old_dir);
        // No old file in the backup: either there was none before the swap, or it was already
        // restored by an earlier undo.
        if (old_state == Presence::absent) continue;
        if (old_state == Presence::present) {
            if (step) step("restore " + name);
            // target_dir is still empty when the staged copy was present, since the target was
            // never looked up on that path.
            if (!target_dir) {
                if (int e = open_folder(root.get(), parent_of(name), target_dir)) errno = e;
            }
            // A failed open or rename falls through to the log line below, with errno from
            // whichever step failed.
            if (target_dir && ::renameat(old_dir.get(), leaf.c_str(), target_dir.get(), leaf.c_str()) == 0) continue;
        }
        log("Could not restore " + name + ": " + errno_text(errno) + "; the old file is kept in " + backup.string());
        all_back = false;
    }
    // Newest folders first, so children go before parents. AT_REMOVEDIR fails on a folder that
    // still holds something, which then stays, and that result is not checked.
    for (auto it = record.dirs.rbegin(); it != record.dirs.rend(); ++it) {
        if (step) step("remove folder " + *it);
        OwnedFd dir;
        if (open_folder(root.get(), parent_of(*it), dir) == 0) ::unlinkat(dir.get(), leaf_of(*it).c_str(), AT_REMOVEDIR);
    }
    // The files are back on disk before the record goes.
    parents.emplace_back();
    std::sort(parents.begin(), parents.end());
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    for (const std::string& parent : parents) {
        OwnedFd dir;
        if (open_folder(root.get(), parent, dir) == 0) ::fsync(dir.get());
    }
    return all_back;
}

// A record already gone counts as success. The folder fsync makes the removal durable, so a kill
// afterwards cannot bring the record back.
int forget_record(const fs::path& folder, const StepHook& step) {
    if (step) step("forget record");
    if (::unlink((folder / kRecordName).c_str()) != 0 && errno != ENOENT) return errno;
    return sync_folder(folder);
}

// Removes work folders of earlier runs; only called under the folder's lock
// and with no record of a swap, so nothing in them is needed any more.
bool remove_leftovers(const fs::path& folder, const StepHook& step) {
    // Names are collected first and removed after closedir, so the folder is never changed while
    // readdir walks it. If the folder cannot be opened, nothing is found.
    std::vector<std::string> found;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name.starts_with(kStagePrefix) || name.starts_with(kBackupPrefix) || name == kBaseTempName)
                found.emplace_back(name);
        }
        ::closedir(dir);
    }
    bool removed = false;
    for (const std::string& name : found) {
        struct stat st {};
        if (presence(folder / name, &st) != Presence::present) continue;
        // A stage or backup name counts only as a folder and the temp name only as a regular file;
        // since presence uses lstat, a link with such a name is left alone.
        bool is_work_folder = !(name == kBaseTempName) && S_ISDIR(st.st_mode);
        if (!is_work_folder && !(name == kBaseTempName && S_ISREG(st.st_mode))) continue;
        if (step) step("remove " + name);
        std::error_code ec;
        fs::remove_all(folder / name, ec);
        // Set even when remove_all reports an error, so the result means something was found, not
        // that it is gone.
        removed = true;
    }
    if (removed) sync_folder(folder);
    return removed;
}

// Returns the record's text, or an empty text with `exists` false when there is none. Any other
// failure to open, including a link (refused by O_NOFOLLOW), is an error.
Result<std::string> read_record(const fs::path& path, bool& exists) {
    exists = false;
    // O_NONBLOCK keeps the open of a FIFO with the record's name from blocking; the fstat check
    // below then refuses it.
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::string();
        return Error{path.string() + ": " + errno_text(errno)};
    }
    exists = true;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error{path.string() + ": " + errno_text(errno)};
    // Checked before the buffer is sized, so a huge file costs no allocation.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes)
        return Error{"Запись прерванной установки повреждена: " + path.string()};
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::pread(fd.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error{path.string() + ": " + errno_text(errno)};
        // A file that shrank after fstat ends the loop early, and the text is cut to what was
        // read.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    return text;
}

// The recovery itself; the caller holds the folder's lock.
Result<InstallRecovery> recover_locked(const fs::path& folder, const StepHook& step, const Logger& log) {
    // Chooses among three outcomes: no record, where only work folders are removed (cleaned, or
    // nothing when none were found); a cut-short record, which is deleted; a complete one, which
    // is undone, deleted and gives rolled_back.
    const fs::path path = folder / kRecordName;
    bool exists = false;
    auto text = read_record(path, exists);
    if (!text) return text.error();
    if (!exists) return remove_leftovers(folder, step) ? InstallRecovery::cleaned : InstallRecovery::nothing;
    SwapRecord record;
    switch (parse_record(*text, record)) {
    case RecordState::invalid:
        return Error{"Запись прерванной установки повреждена: " + path.string()};
    case RecordState::incomplete:
        // Cut short while being written: no file was swapped yet.
        log("Removing the record of a swap that never began.");
        if (int error = forget_record(folder, step)) return Error{path.string() + ": " + errno_text(error)};
        remove_leftovers(folder, step);
        return InstallRecovery::cleaned;
    case RecordState::complete:
        break;
    }
    // Refused before any rename, so a damaged record moves no file.
    if (!plain_work_folders(folder, record)) return Error{"Запись прерванной установки повреждена: " + path.string()};
    log("Undoing an interrupted installation.");
    // When an undo fails, the record and backup folder stay on disk and an error is returned, so
    // no installation starts on top and the next recovery tries again.
    if (!undo_swap(folder, record, step, log))
        return Error{"Не удалось вернуть прежние файлы клиента после прерванной установки; они сохранены в " +
                     (folder / record.backup).string() + "."};
    if (int error = forget_record(folder, step)) return Error{path.string() + ": " + errno_text(error)};
    remove_leftovers(folder, step);
    log("The old files are back.");
    return InstallRecovery::rolled_back;
}

// Takes the folder's lock: one installation or recovery at a time.
int lock_folder(int dir_fd) {
    while (::flock(dir_fd, LOCK_EX) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

// Package names are UTF-8 whatever the user's locale: libarchive converts
// header names into the locale's character set, so the reading thread
// works in a UTF-8 one (its other categories unchanged) while it reads.
class Utf8Names {
public:
    Utf8Names() {
        // uselocale(0) returns the thread's current locale, which is copied so that only LC_CTYPE
        // changes in the new one.
        locale_t base = ::duplocale(::uselocale(locale_t(0)));
        if (!base) return;
        utf8_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", base);
        // On success newlocale takes over `base`; on failure `base` is still ours and is freed
        // here. With no UTF-8 locale, names are converted in the current locale.
        if (!utf8_) {
            ::freelocale(base);
            return;
        }
        previous_ = ::uselocale(utf8_);
    }
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;
    // utf8_ stays null after any failure in the constructor, and then the thread's locale was
    // never changed and nothing is restored.
    ~Utf8Names() {
        if (!utf8_) return;
        ::uselocale(previous_);
        ::freelocale(utf8_);
    }

private:
    // The two locales are per thread, so the object must be destroyed on the thread that made it.
    locale_t utf8_ = locale_t(0);
    locale_t previous_ = locale_t(0);
};

// One installation: its log, its handler and the files it has touched.
class Installation {
public:
    // Copies the settings once under the lock, so a setter called during run() cannot change this
    // installation. A log that cannot be opened leaves log_fd_ empty and logging off.
    Installation(int package_fd, std::string folder) : package_fd_(package_fd), folder_(std::move(folder)) {
        Settings& s = settings();
        std::lock_guard lock(s.mutex);
        handler_ = s.handler;
        filter_ = s.filter;
        context_ = s.context;
        limits_ = s.limits;
        step_hook_ = s.step_hook;
        if (s.log_mode != 0 && !s.log_path.empty()) {
            // O_NOFOLLOW refuses a link at the log path, and O_NONBLOCK keeps a FIFO there from
            // blocking the open.
            int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
            flags |= O_TRUNC;  // attributes 0: the log is written anew
            log_fd_.reset(::open(s.log_path.c_str(), flags, 0600));
        }
    }

    std::uint32_t run();

private:
    // A header that passed check_member, kept from pass one so pass two can check it sees the same
    // entries.
    struct Member {
        std::string name;
        std::uint64_t size = 0;
        mode_t mode = 0644;
    };

    // The result of write is not checked, so a failed or short write loses the line or part of it.
    void log(const std::string& line) {
        if (!log_fd_) return;
        std::string text = line + "\n";
        [[maybe_unused]] auto written = ::write(log_fd_.get(), text.data(), text.size());
    }
    Logger logger() {
        return [this](const std::string& line) { log(line); };
    }
    void step(std::string_view name) {
        if (step_hook_) step_hook_(name);
    }
    // The top byte of `type` picks the log-mode bit the filter must hold. A type with any other
    // top byte gets bit 0 and never reaches the handler.
    void send(std::uint32_t type, InstallerRecord record) {
        std::uint32_t bit = 0;
        switch (type & 0xFF000000u) {
        case kMessageActionStart: bit = kLogModeActionStart; break;
        case kMessageActionData: bit = kLogModeActionData; break;
        case kMessageProgress: bit = kLogModeProgress; break;
        }
        if (handler_ && (filter_ & bit)) handler_(context_, type, record);
    }
    // Writes the action name to the log and sends it as the record's one text field.
    void action_start(const char* name) {
        log(std::string("Action start: ") + name + ".");
        InstallerRecord record;
        record.fields.push_back({true, kNullInteger, name});
        send(kMessageActionStart, std::move(record));
    }
    // Each value becomes one integer field, in order.
    void progress(std::initializer_list<int> values) {
        InstallerRecord record;
        for (int v : values) record.fields.push_back({false, v, {}});
        send(kMessageProgress, std::move(record));
    }
    // Clamps to the largest int: 3 GiB of bytes gives 2147483647 ticks.
    static int ticks(std::uint64_t n) { return static_cast<int>(std::min<std::uint64_t>(n, 0x7fffffff)); }

    Status check_member(archive_entry* entry, Member& member);
    Status read_package(bool extract);
    Status place_file(const Member& member, archive* reader);
    void keep_base_package();
    Status sync_stage();
    Status plan_swap(SwapRecord& record);
    Status write_record(const SwapRecord& record);
    Status swap_in(const SwapRecord& record);
    void remove_work_folders();

    // Borrowed: the installation reads it by offset and never closes it.
    int package_fd_;
    std::string folder_;
    OwnedFd log_fd_;
    InstallerHandler handler_ = nullptr;
    std::uint32_t filter_ = 0;
    void* context_ = nullptr;
    PackageLimits limits_;
    StepHook step_hook_;

    // Filled by pass one and matched name by name in pass two; total_ is the sum of their sizes.
    std::vector<Member> members_;
    std::uint64_t total_ = 0;
    fs::path stage_;
    fs::path backup_;
    // Stage subfolders made by make_parents, parents first, so sync_stage can flush each.
    std::vector<std::string> stage_dirs_;
    // Set only when the package copy reached the stage; plan_swap then adds it to the swap.
    bool base_staged_ = false;
};

// Reads the package by offset; libarchive sees a plain stream.
struct PackageReader {
    // Allocated with make_unique, so the 64 KiB buffer is not on the stack. `size` is the
    // package's size from fstat, which bounds skips.
    int fd = -1;
    off_t offset = 0;
    off_t size = 0;
    char buffer[65536];
};

// pread at its own offset leaves the descriptor's file position untouched, so both passes and
// keep_base_package can read the same descriptor from 0. A read of 0 tells libarchive the stream
// has ended.
la_ssize_t read_package_block(archive* a, void* data, const void** block) {
    auto* reader = static_cast<PackageReader*>(data);
    for (;;) {
        ssize_t n = ::pread(reader->fd, reader->buffer, sizeof reader->buffer, reader->offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            archive_set_error(a, errno, "%s", errno_text(errno).c_str());
            return -1;
        }
        reader->offset += n;
        *block = reader->buffer;
        return n;
    }
}

// Returns how many bytes were skipped. For a size of 1000, offset 900 and a request of 500, it
// skips 100 and the following read gets 0.
la_int64_t skip_package_bytes(archive*, void* data, la_int64_t request) {
    auto* reader = static_cast<PackageReader*>(data);
    // Never past the end, so a truncated package reads as truncated.
    la_int64_t left = reader->size - reader->offset;
    la_int64_t n = std::max<la_int64_t>(0, std::min(request, left));
    reader->offset += n;
    return n;
}

// Lets unique_ptr free the reader with archive_read_free on every return path.
struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

// Refuses anything but a plain regular file with a known, non-negative size, and keeps the running
// total within the limit.
Status Installation::check_member(archive_entry* entry, Member& member) {
    const char* path = archive_entry_pathname(entry);
    member.name = path ? path : "";
    if (!safe_member_name(member.name)) return Error{"недопустимое имя файла в пакете: " + shown_name(member.name)};
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
        archive_entry_symlink(entry) != nullptr)
        return Error{"в пакете не обычный файл: " + member.name};
    if (archive_entry_sparse_count(entry) > 0) return Error{"разреженный файл в пакете: " + member.name};
    if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0) return Error{"нет размера файла: " + member.name};
    member.size = static_cast<std::uint64_t>(archive_entry_size(entry));
    // Group and others lose write and the owner always has read and write: 0777 becomes 0755 and
    // 0444 becomes 0644.
    member.mode = static_cast<mode_t>(archive_entry_perm(entry) & 0755) | 0600;
    // total_ holds the sizes already accepted, so with a limit of 100, 60 bytes accepted and a
    // 50-byte member, the member is refused.
    if (member.size > limits_.max_total_bytes || total_ + member.size > limits_.max_total_bytes)
        return Error{"пакет больше допустимого размера"};
    return {};
}

// Pass one (extract false) checks every header; pass two writes the files
// into the staging folder.
Status Installation::read_package(bool extract) {
    struct stat st {};
    if (::fstat(package_fd_, &st) != 0) return Error{errno_text(errno)};
    if (!S_ISREG(st.st_mode)) return Error{"пакет не является файлом"};
    // Kept alive for the whole function, since header names are converted while the archive is
    // read.
    Utf8Names utf8_names;
    auto reader = std::make_unique<PackageReader>();
    reader->fd = package_fd_;
    reader->size = st.st_size;
    std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
    archive_read_support_format_tar(a.get());
    archive_read_support_filter_none(a.get());
    archive_read_set_read_callback(a.get(), read_package_block);
    archive_read_set_skip_callback(a.get(), skip_package_bytes);
    archive_read_set_callback_data(a.get(), reader.get());
    if (archive_read_open1(a.get()) != ARCHIVE_OK) return Error{std::string("пакет не читается: ") + archive_error_string(a.get())};
    std::size_t index = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
            const char* why = archive_error_string(a.get());
            return Error{std::string("пакет повреждён: ") + (why ? why : "")};
        }
        // Asked only after a header was read, so any filter other than none refuses the package.
        if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_NONE) return Error{"пакет сжат"};
        if (!extract) {
            // Checked before the member is added, so max_files members are accepted and one more
            // is refused.
            if (members_.size() >= limits_.max_files) return Error{"в пакете слишком много файлов"};
            Member member;
            if (Status done = check_member(entry, member); !done) return done;
            total_ += member.size;
            members_.push_back(std::move(member));
            // Moves past the data through skip_package_bytes without reading it; a package cut
            // short makes this fail.
            if (archive_read_data_skip(a.get()) != ARCHIVE_OK) return Error{"пакет повреждён"};
        } else {
            const char* name = archive_entry_pathname(entry);
            // Each header of pass two must carry the name pass one accepted at the same index; a
            // package rewritten between passes is refused.
            if (index >= members_.size() || !name || members_[index].name != name)
                return Error{"пакет изменился во время установки"};
            if (Status done = place_file(members_[index], a.get()); !done) return done;
            ++index;
        }
    }
    // Pass two ending early also means the package changed.
    if (extract && index != members_.size()) return Error{"пакет изменился во время установки"};
    if (!extract && members_.empty()) return Error{"пакет пуст"};
    return {};
}

namespace {

// Creates the missing folders of `relative` under `root`; refuses links and
// non-folders on the way.
Status make_parents(const fs::path& root, const std::string& relative,
                                        std::vector<std::string>* created) {
    std::size_t slash = 0;
    while ((slash = relative.find('/', slash)) != std::string::npos) {
        std::string part = relative.substr(0, slash);
        fs::path dir = root / part;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return Error{"не папка: " + dir.string()};
        } else if (errno == ENOENT) {
            if (::mkdir(dir.c_str(), 0755) != 0) return Error{dir.string() + ": " + errno_text(errno)};
            // Appended in creation order, parents first, which sync_stage relies on.
            if (created) created->push_back(part);
        } else {
            return Error{dir.string() + ": " + errno_text(errno)};
        }
        ++slash;
    }
    return {};
}

}  // namespace

// Streams one member's data into a new file at the same relative path in the stage.
Status Installation::place_file(const Member& member, archive* reader) {
    step("stage " + member.name);
    if (Status done = make_parents(stage_, member.name, &stage_dirs_); !done) return done;
    fs::path target = stage_ / member.name;
    // O_EXCL fails on an existing entry, so a package naming the same file twice fails on the
    // second copy.
    OwnedFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, member.mode));
    if (out.get() < 0) return Error{target.string() + ": " + errno_text(errno)};
    std::uint64_t written = 0;
    char buffer[65536];
    for (;;) {
        la_ssize_t n = archive_read_data(reader, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            const char* why = archive_error_string(reader);
            return Error{std::string("пакет повреждён: ") + (why ? why : "")};
        }
        written += static_cast<std::uint64_t>(n);
        // Checked before writing, so a member's data past its header size never reaches the stage.
        if (written > member.size) return Error{"пакет повреждён: файл длиннее заголовка"};
        if (int error = write_all(out.get(), buffer, static_cast<std::size_t>(n)))
            return Error{target.string() + ": " + errno_text(error)};
        // One progress tick per byte staged, matching the byte part of the total set in run().
        progress({2, ticks(static_cast<std::uint64_t>(n))});
    }
    if (written != member.size) return Error{"пакет повреждён: файл короче заголовка"};
    // The data is on disk before the record can name this file.
    if (::fsync(out.get()) != 0) return Error{target.string() + ": " + errno_text(errno)};
    log("Staged " + member.name + " (" + std::to_string(member.size) + " bytes).");
    return {};
}

// A copy of the installed package beside the program, whose blocks a later
// download may reuse. Staged with the files, so it is swapped in and rolled
// back with them. Best effort: the installation stands without it.
void Installation::keep_base_package() {
    const fs::path temp = stage_ / kBaseTempName;
    auto give_up = [&](int error) {
        log("Could not keep the package: " + errno_text(error));
        ::unlink(temp.c_str());
    };
    step("keep package");
    OwnedFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) return give_up(errno);
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(package_fd_, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return give_up(errno);
        if (n == 0) break;
        step("keep package");
        if (int error = write_all(out.get(), buffer, static_cast<std::size_t>(n))) return give_up(error);
        offset += n;
    }
    if (::fsync(out.get()) != 0) return give_up(errno);
    step("keep package");
    // Over a package member of the same name, as the copy always won.
    if (::rename(temp.c_str(), (stage_ / kBaseName).c_str()) != 0) return give_up(errno);
    base_staged_ = true;
    log("Kept the package as quorin-update-base.msi.");
}

// The staged files and their folders are on disk before the record names them.
Status Installation::sync_stage() {
    for (const std::string& dir : stage_dirs_)
        if (int error = sync_folder(stage_ / dir)) return Error{(stage_ / dir).string() + ": " + errno_text(error)};
    if (int error = sync_folder(stage_)) return Error{stage_.string() + ": " + errno_text(error)};
    return {};
}

// What the swap will do: the files in package order (then the kept package)
// and the folders of the install folder it must create for them.
Status Installation::plan_swap(SwapRecord& record) {
    record.stage = stage_.filename().string();
    record.backup = backup_.filename().string();
    for (const Member& member : members_) record.files.push_back(member.name);
    if (base_staged_ && std::find(record.files.begin(), record.files.end(), kBaseName) == record.files.end())
        record.files.emplace_back(kBaseName);
    std::vector<std::string> seen;
    for (const std::string& file : record.files) {
        for (std::size_t slash = file.find('/'); slash != std::string::npos; slash = file.find('/', slash + 1)) {
            std::string part = file.substr(0, slash);
            if (std::find(seen.begin(), seen.end(), part) != seen.end()) continue;
            seen.push_back(part);
            fs::path dir = fs::path(folder_) / part;
            struct stat st {};
            // lstat-based, so a link to a folder in the install folder counts as a non-folder and
            // the plan is refused.
            Presence state = presence(dir, &st);
            if (state == Presence::unknown) return Error{dir.string() + ": " + errno_text(errno)};
            if (state == Presence::absent)
                record.dirs.push_back(part);
            else if (!S_ISDIR(st.st_mode))
                return Error{"не папка: " + dir.string()};
        }
    }
    return {};
}

// The body and the end line are written separately: a kill between them leaves a record that
// parse_record calls incomplete, which recovery only deletes.
Status Installation::write_record(const SwapRecord& record) {
    const fs::path path = fs::path(folder_) / kRecordName;
    step("write record");
    OwnedFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return Error{path.string() + ": " + errno_text(errno)};
    const std::string text = format_record(record);
    if (int error = write_all(out.get(), text.data(), text.size())) return Error{path.string() + ": " + errno_text(error)};
    step("end record");
    if (int error = write_all(out.get(), kRecordEnd.data(), kRecordEnd.size()))
        return Error{path.string() + ": " + errno_text(error)};
    // The file and then its folder are flushed, so the record is on disk before swap_in makes its
    // first change.
    if (::fsync(out.get()) != 0) return Error{path.string() + ": " + errno_text(errno)};
    if (int error = sync_folder(folder_)) return Error{folder_ + ": " + errno_text(error)};
    return {};
}

// For each file the old one moves to the backup before the new one comes in, the order undo_swap
// depends on. The first error returns at once and run() then undoes the swap from the record.
Status Installation::swap_in(const SwapRecord& record) {
    for (const std::string& dir : record.dirs) {
        step("make folder " + dir);
        // EEXIST is accepted, so a folder that appeared after planning does not stop the swap.
        if (::mkdir((fs::path(folder_) / dir).c_str(), 0755) != 0 && errno != EEXIST)
            return Error{(fs::path(folder_) / dir).string() + ": " + errno_text(errno)};
    }
    for (const std::string& name : record.files) {
        if (Status done = make_parents(folder_, name, nullptr); !done) return done;
        fs::path target = fs::path(folder_) / name;
        struct stat st {};
        Presence state = presence(target, &st);
        if (state == Presence::unknown) return Error{target.string() + ": " + errno_text(errno)};
        if (state == Presence::present) {
            // Only a regular file is moved aside; a folder or link at the target stops the swap.
            if (!S_ISREG(st.st_mode)) return Error{"не удаётся заменить " + target.string() + ": не обычный файл"};
            if (Status done = make_parents(backup_, name, nullptr); !done) return done;
            step("move aside " + name);
            if (::rename(target.c_str(), (backup_ / name).c_str()) != 0)
                return Error{target.string() + ": " + errno_text(errno)};
        }
        step("put in place " + name);
        if (::rename((stage_ / name).c_str(), target.c_str()) != 0) return Error{target.string() + ": " + errno_text(errno)};
        // One tick per file swapped, sent as action data.
        send(kMessageActionData, {});
        log("Replaced " + name + ".");
    }
    // Every new file is on disk before the record goes.
    std::vector<std::string> parents{""};
    for (const std::string& name : record.files) {
        std::string parent = fs::path(name).parent_path().string();
        if (std::find(parents.begin(), parents.end(), parent) == parents.end()) parents.push_back(parent);
    }
    for (const std::string& parent : parents)
        if (int error = sync_folder(fs::path(folder_) / parent))
            return Error{(fs::path(folder_) / parent).string() + ": " + errno_text(error)};
    return {};
}

// Errors are ignored; remove_leftovers on a later run removes whatever stays.
void Installation::remove_work_folders() {
    std::error_code ec;
    fs::remove_all(stage_, ec);
    fs::remove_all(backup_, ec);
}

// Returns kInstallPackageInvalid when a header is refused, kInstallFailure for any other failure
// and kInstallSuccess after the record is gone and the work folders are removed.
std::uint32_t Installation::run() {
    log("Installing into " + folder_ + ".");
    action_start("InstallValidate");
    progress({0, 0, 0, 1});  // script generation: no percentage yet
    if (Status checked = read_package(false); !checked) {
        log("Package refused: " + checked.error().text);
        return kInstallPackageInvalid;
    }
    std::error_code ec;
    // Errors are ignored here, because the lstat below decides, and it also refuses a link in
    // place of the folder.
    fs::create_directories(folder_, ec);
    struct stat st {};
    if (::lstat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        log("The install folder is not a folder.");
        return kInstallFailure;
    }
    // The lock sits on this descriptor and lasts until it closes when run() returns, covering
    // recovery, staging and the swap.
    OwnedFd folder_lock(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder_lock) {
        log("Could not open the install folder: " + errno_text(errno));
        return kInstallFailure;
    }
    if (int error = lock_folder(folder_lock.get())) {
        log("Could not lock the install folder: " + errno_text(error));
        return kInstallFailure;
    }
    // Never on top of what an interrupted installation left.
    if (auto recovered = recover_locked(folder_, step_hook_, logger()); !recovered) {
        log("Could not undo an interrupted installation: " + recovered.error().text);
        return kInstallFailure;
    }
    step("make work folders");
    std::string stage_template = folder_ + "/" + std::string(kStagePrefix) + "XXXXXX";
    std::string backup_template = folder_ + "/" + std::string(kBackupPrefix) + "XXXXXX";
    // When the stage folder was made but the backup one was not, the stage folder is removed
    // again.
    if (!::mkdtemp(stage_template.data()) || !::mkdtemp(backup_template.data())) {
        log("Could not create a staging folder: " + errno_text(errno));
        fs::remove_all(stage_template, ec);
        return kInstallFailure;
    }
    stage_ = stage_template;
    backup_ = backup_template;
    // Bytes written while staging, then one tick per file swapped.
    progress({0, ticks(total_ + members_.size() + 1), 0, 0});
    action_start("InstallFiles");
    progress({1, 0, 0});
    Status staged = read_package(true);
    if (staged) {
        // keep_base_package never fails the staging; only the sync decides.
        keep_base_package();
        staged = sync_stage();
    }
    if (!staged) {
        log("Staging failed: " + staged.error().text);
        remove_work_folders();
        return kInstallFailure;
    }
    action_start("RemoveExistingProducts");
    progress({1, 1, 1});
    SwapRecord record;
    if (Status planned = plan_swap(record); !planned) {
        log("Replacing failed: " + planned.error().text);
        remove_work_folders();
        return kInstallFailure;
    }
    if (Status recorded = write_record(record); !recorded) {
        log("Could not record the swap: " + recorded.error().text);
        ::unlink((fs::path(folder_) / kRecordName).c_str());
        remove_work_folders();
        return kInstallFailure;
    }
    // When the undo fails, the record is left in place, so the next recovery tries again.
    auto roll_back = [&] {
        log("Rolling back.");
        // A file that cannot be put back stays in the backup folder, which
        // stays with the record, so the next run tries again.
        if (!undo_swap(folder_, record, step_hook_, logger())) return;
        if (int error = forget_record(folder_, step_hook_)) {
            log("Could not remove the record of the swap: " + errno_text(error));
            return;
        }
        remove_leftovers(folder_, step_hook_);
    };
    if (Status swapped = swap_in(record); !swapped) {
        log("Replacing failed: " + swapped.error().text);
        roll_back();
        return kInstallFailure;
    }
    action_start("InstallFinalize");
    // A record left after a full swap would make the next recovery undo it, so this installation
    // is rolled back now to match.
    if (int error = forget_record(folder_, step_hook_)) {
        log("Could not remove the record of the swap: " + errno_text(error));
        roll_back();
        return kInstallFailure;
    }
    step("clean up");
    remove_work_folders();
    // Makes the removal of the work folders durable; its result is not checked.
    sync_folder(folder_);
    log("Installation completed.");
    return kInstallSuccess;
}

// Takes the same folder lock as run(), so it waits for an installation in progress. It writes no
// log, but calls the current step hook.
Result<InstallRecovery> recover_interrupted_install(const fs::path& folder) {
    OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // No folder to open: no installation can have run in it.
    if (dir.get() < 0) return InstallRecovery::nothing;
    if (int error = lock_folder(dir.get())) return Error{folder.string() + ": " + errno_text(error)};
    return recover_locked(folder, current_step_hook(), [](const std::string&) {});
}

// Takes effect for installations started afterwards and for the next recovery.
void set_install_step_hook(std::function<void(std::string_view step)> hook) {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    s.step_hook = std::move(hook);
}

// Fields are numbered from 1 and a field past the end reads as empty. *size is the buffer's
// capacity on entry and the text's length without NUL on return. For "abc", a size of 3 gives
// kInstallMoreData with *size 3 and an empty buffer, and a size of 4 copies it.
std::uint32_t record_get_string(const InstallerRecord& record, unsigned field, char* buffer, std::uint32_t* size) {
    if (!size || field == 0 || (*size > 0 && !buffer)) return kInstallInvalidParameter;
    std::string text;
    if (field <= record.fields.size()) {
        const auto& f = record.fields[field - 1];
        text = f.is_text ? f.text : (f.number == kNullInteger ? "" : std::to_string(f.number));
    }
    if (text.size() + 1 > *size) {
        if (*size > 0) buffer[0] = '\0';
        *size = static_cast<std::uint32_t>(text.size());
        return kInstallMoreData;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *size = static_cast<std::uint32_t>(text.size());
    return kInstallSuccess;
}

// Field 0, a field past the end and a text field all give kNullInteger.
int record_get_integer(const InstallerRecord& record, unsigned field) {
    if (field == 0 || field > record.fields.size()) return kNullInteger;
    const auto& f = record.fields[field - 1];
    return f.is_text ? kNullInteger : f.number;
}

// Returns the level before the change.
int set_internal_ui(int level) {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    int old = s.ui_level;
    s.ui_level = level;
    return old;
}

// The third argument is ignored. Logging is on for later installations when `mode` is nonzero and
// the path is not empty.
std::uint32_t enable_log(std::uint32_t mode, const fs::path& log_path, std::uint32_t) {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    s.log_mode = mode;
    s.log_path = log_path;
    return kInstallSuccess;
}

// A null handler also clears the filter and context, so send() delivers nothing.
std::uint32_t set_external_ui_record(InstallerHandler handler, std::uint32_t filter, void* context) {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    s.handler = handler;
    s.filter = handler ? filter : 0;
    s.context = handler ? context : nullptr;
    return kInstallSuccess;
}

void set_package_limits(const PackageLimits& limits) {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    s.limits = limits;
}

// Accepts only REBOOT=ReallySuppress APPLICATIONFOLDER="<absolute folder>" exactly, such as
// APPLICATIONFOLDER="/opt/q", which gives the folder /opt/q. The path argument is ignored.
std::uint32_t install_product(int package_fd, const fs::path&, std::string_view command_line) {
    constexpr std::string_view prefix = "REBOOT=ReallySuppress APPLICATIONFOLDER=\"";
    // The length check makes the folder at least one byte, so front() below has a character to
    // look at.
    if (!command_line.starts_with(prefix) || !command_line.ends_with('"') || command_line.size() <= prefix.size() + 1)
        return kInstallInvalidCommandLine;
    std::string folder(command_line.substr(prefix.size(), command_line.size() - prefix.size() - 1));
    if (folder.find('"') != std::string::npos || folder.find('\0') != std::string::npos || folder.front() != '/')
        return kInstallInvalidCommandLine;
    if (package_fd < 0) return kInstallFileNotFound;
    bool expected = false;
    // Only the caller that turns false into true runs; the flag is cleared once run() returns.
    if (!g_installing.compare_exchange_strong(expected, true)) return kInstallAlreadyRunning;
    std::uint32_t result = Installation(package_fd, folder).run();
    g_installing = false;
    return result;
}

// Takes the text of the first section named .quorin_version, up to its first NUL. Like
// record_get_string, it reports the length without NUL and asks for more room when the buffer is
// too small, but it leaves the buffer untouched then.
std::uint32_t get_file_version(const fs::path& path, char* buffer, std::uint32_t* size) {
    if (!size || (*size > 0 && !buffer)) return kInstallInvalidParameter;
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return errno == ENOENT ? kInstallFileNotFound : kInstallFileInvalid;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kInstallFileInvalid;
    const std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);
    // Compares against the remaining size instead of adding, so a huge offset cannot wrap past the
    // file's end.
    auto read_at = [&](void* out, std::size_t n, std::uint64_t offset) {
        if (offset > file_size || n > file_size - offset) return false;
        return ::pread(fd.get(), out, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
    };
    Elf64_Ehdr header{};
    // e_shentsize must equal sizeof(Elf64_Shdr), so the section headers can be read as an array of
    // that type.
    if (!read_at(&header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
        header.e_shstrndx >= header.e_shnum)
        return kInstallFileInvalid;
    Elf64_Shdr names{};
    // The header of the section-name string table, whose sh_offset is where each section's name is
    // read.
    if (!read_at(&names, sizeof names, header.e_shoff + std::uint64_t{header.e_shstrndx} * sizeof(Elf64_Shdr)))
        return kInstallFileInvalid;
    constexpr std::string_view wanted = ".quorin_version";
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section{};
        if (!read_at(&section, sizeof section, header.e_shoff + std::uint64_t{i} * sizeof(Elf64_Shdr)))
            return kInstallFileInvalid;
        // One byte longer than the wanted name, so a longer name whose first bytes match fails the
        // NUL check.
        char name[wanted.size() + 1] = {};
        // A name that cannot be read (an out-of-range index, or too close to the file's end) skips
        // this section instead of refusing the file.
        if (section.sh_name >= names.sh_size || !read_at(name, sizeof name, names.sh_offset + section.sh_name))
            continue;
        if (std::string_view(name, wanted.size()) != wanted || name[wanted.size()] != '\0') continue;
        // A section with no bytes in the file, an empty one or one over 4096 bytes makes the file
        // invalid.
        if (section.sh_type == SHT_NOBITS || section.sh_size == 0 || section.sh_size > 4096) return kInstallFileInvalid;
        std::string content(section.sh_size, '\0');
        if (!read_at(content.data(), content.size(), section.sh_offset)) return kInstallFileInvalid;
        content.resize(std::strlen(content.c_str()));
        if (content.empty()) return kInstallFileInvalid;
        if (content.size() + 1 > *size) {
            *size = static_cast<std::uint32_t>(content.size());
            return kInstallMoreData;
        }
        std::memcpy(buffer, content.c_str(), content.size() + 1);
        *size = static_cast<std::uint32_t>(content.size());
        return kInstallSuccess;
    }
    return kInstallFileInvalid;
}

}  // namespace quorin
