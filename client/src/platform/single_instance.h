// One running client per settings folder: a lock file in the runtime folder
// held for the life of the first instance, a Unix socket beside it through
// which a second start wakes the first one, and a second lock file inside
// the settings folder itself, which starts with another runtime folder
// (another login session) meet as well.
#pragma once

#include <quorin/result.h>

#include "platform/owned_fd.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorin {

// Whether the folder `parent` finds its entry `name` under another letter
// case too (FAT, exFAT, NTFS, a case-insensitive ext4 folder): asked of the
// folder itself, by looking the name up in the other case.
using FoldsCase = std::function<bool(const std::string& parent, const std::string& name)>;
bool folder_folds_case(const std::string& parent, const std::string& name);

// The settings folder's canonical path turned into the key both starts must
// agree on: its bytes as they are, where the file system tells names apart,
// so "CFG" and "cfg" are two folders; a name inside a folder that folds
// letter case is case-folded, since there both spellings are one folder.
std::string instance_key(std::string_view canonical_settings_dir, const FoldsCase& folds_case = folder_folds_case);

// "Quorin.Client." and the SHA-256 of the key in lower-case hex.
std::string instance_name_from_key(std::string_view key);

// Makes the folder absolute against the current folder and resolves what of
// it exists (links, "." and ".."), dropping trailing separators; an empty
// path fails. Letter case counts as the folders on the way count it; a part
// that does not exist yet keeps its spelling.
Result<std::string> instance_name_for_settings_dir(const std::filesystem::path& settings_dir);

// $XDG_RUNTIME_DIR when it is an absolute path to our own folder that no one
// else may write into; else /tmp/quorin-<uid> created 0700 and checked to be ours.
Result<std::filesystem::path> runtime_dir();

// The first instance's side: holds the lock and the listening socket. The
// wake flag stands for an auto-reset event: set by every wake, consumed once.
class InstanceOwner {
public:
    // Takes both lock descriptors (the folder's may be empty) and the
    // listening one, which the listener thread owns once started and which
    // is then only shut down from here.
    InstanceOwner(std::string name, OwnedFd lock_fd, int listen_fd, OwnedFd folder_lock_fd = {});
    ~InstanceOwner();
    InstanceOwner(const InstanceOwner&) = delete;
    InstanceOwner& operator=(const InstanceOwner&) = delete;

    const std::string& name() const { return name_; }

    // True once per wake; whichever caller sees a wake first consumes it.
    bool consume_wake() { return shared_->woken.exchange(false); }

    // Called on the listener thread after each wake (the window layer posts
    // an empty event so the loop runs a frame). Replacing or clearing it
    // waits for a call under way: once this returns, the old one never runs
    // again. The callback itself must not set one.
    void set_wake_callback(std::function<void()> callback);

    // Starts the listener thread, once. A wake sent before waits in the
    // socket's queue until then.
    Status start_listening();

    // Stops listening (tests); the lock stays until destruction.
    void stop_listening();

    // What the detached listener thread shares with the owner.
    struct Shared {
        std::atomic<int> listen_fd{-1};
        std::atomic<bool> woken{false};
        std::mutex callback_mutex;
        std::function<void()> callback;
    };

    const std::shared_ptr<Shared>& shared() const { return shared_; }

private:
    std::string name_;
    OwnedFd lock_fd_;
    OwnedFd folder_lock_fd_;
    std::shared_ptr<Shared> shared_;
    bool listening_ = false;
};

struct InstanceLimits {
    // A second start may find the lock taken before the first instance
    // listens; it tries to connect this long.
    std::chrono::milliseconds connect_for{2000};
    std::chrono::milliseconds retry_every{20};
};

// The lock file inside the settings folder.
inline constexpr const char* kSettingsLockName = "instance.lock";

// Claims the instance `name` in the runtime folder `dir` and, when given,
// the lock file inside `settings_dir` (made 0700 when missing). Gives the
// owner for the first instance, or null when another instance holds the
// name and has been woken. A client of another runtime folder holding the
// settings folder cannot be woken from here: that is an error naming the
// folder. A settings folder that cannot carry a lock (it cannot be made,
// is read-only, or its file system has no locks) leaves the runtime lock
// alone to guard, rather than stop the start. The owner listens at once
// unless `listen_now` is false (then start_listening).
Result<std::shared_ptr<InstanceOwner>> claim_instance(
    const std::filesystem::path& dir, const std::string& name, const InstanceLimits& limits = {},
    const std::optional<std::filesystem::path>& settings_dir = std::nullopt, bool listen_now = true);

// The refusal of a start whose settings folder a client of another runtime
// folder (another login session) holds: that client cannot be woken from
// here, so the user is told.
std::string held_in_other_session_text(const std::filesystem::path& settings_dir);

// Claims for the process's settings folder. The owner for the first
// instance, kept for the life of the process (never released), not yet
// listening; null when another instance runs and has been woken.
Result<InstanceOwner*> claim_single_instance(const std::filesystem::path& settings_dir);

}  // namespace quorin
