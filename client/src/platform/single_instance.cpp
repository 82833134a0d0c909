#include "platform/single_instance.h"
#include "platform/files.h"
#include "platform/owned_fd.h"
#include "platform/window_properties.h"

#include <quorin/text.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

namespace quorin {
namespace {

Error os_error(const char* what, int code) {
    return Error{std::string("Не удалось проверить, запущен ли уже клиент (") + what + "): " +
                 std::strerror(code)};
}


// The socket's address. The runtime folder may be too long for sun_path;
// then the name goes through the open folder's descriptor in /proc, which
// stays short whatever the folder's length.
bool fill_address(const std::filesystem::path& dir, int dir_fd, const std::string& file_name,
                  sockaddr_un& address, socklen_t& length) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::string text = (dir / file_name).native();
    if (text.size() >= sizeof address.sun_path)
        text = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + file_name;
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.data(), text.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    return true;
}

// Whether only this user can have put anything into the folder.
bool is_private_folder(int dir_fd) {
    struct stat info {};
    return ::fstat(dir_fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
           (info.st_mode & 022) == 0;
}

// Clears what a crashed or older start left at `file_name`, as far as it is
// ours: sockets, FIFOs, links and empty folders; with `regular_too` also a
// plain file. Anything else is named in the error so the user can remove it.
Status remove_leftover(const std::filesystem::path& dir, int dir_fd, const std::string& file_name,
                       bool regular_too) {
    struct stat info {};
    if (::fstatat(dir_fd, file_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Status{} : Status{os_error("stat", errno)};
    bool mine = info.st_uid == ::getuid();
    bool ours = mine && (S_ISSOCK(info.st_mode) || is_private_folder(dir_fd));
    if (ours) {
        int flags = -1;
        if (S_ISSOCK(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISLNK(info.st_mode) ||
            (regular_too && S_ISREG(info.st_mode)))
            flags = 0;
        else if (S_ISDIR(info.st_mode))
            flags = AT_REMOVEDIR;
        if (flags >= 0) {
            if (::unlinkat(dir_fd, file_name.c_str(), flags) == 0 || errno == ENOENT) return {};
            if (errno != ENOTEMPTY && errno != EEXIST) return os_error("unlink", errno);
        }
    }
    std::string what;
    if (!mine)
        what = "лежит файл другого пользователя";
    else if (S_ISDIR(info.st_mode))
        what = ours ? "лежит папка с файлами" : "лежит папка";
    else if (S_ISREG(info.st_mode))
        what = "лежит обычный файл";
    else if (S_ISFIFO(info.st_mode) || S_ISLNK(info.st_mode))
        what = "лежит оставленный файл";
    else
        what = "лежит файл устройства";
    return Error{"Не удалось проверить, запущен ли уже клиент: на месте " + (dir / file_name).string() +
                 " " + what + ". Удали то, что там лежит, и запусти клиент снова."};
}

// Opens the lock file, a regular file, replacing a leftover of another kind.
// Never blocks: a FIFO is opened without waiting for a peer.
Result<OwnedFd> open_lock_file(const std::filesystem::path& dir, int dir_fd, const std::string& file_name) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        OwnedFd fd(::openat(dir_fd, file_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
        if (fd) {
            struct stat info {};
            if (::fstat(fd.get(), &info) != 0) return os_error("stat", errno);
            if (S_ISREG(info.st_mode)) return fd;
            fd.reset();  // closed before the leftover is removed
        } else if (errno != EISDIR && errno != ELOOP && errno != ENXIO && errno != EOPNOTSUPP) {
            return os_error("open", errno);
        }
        auto removed = remove_leftover(dir, dir_fd, file_name, false);
        if (!removed) return removed.error();
    }
    return os_error("open", EEXIST);
}

// True when the locked descriptor is still the file the path names: another
// start may have replaced a leftover between our open and our lock.
bool still_named(int dir_fd, const std::string& file_name, int fd) {
    struct stat by_name {}, by_fd {};
    return ::fstatat(dir_fd, file_name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd, &by_fd) == 0 && by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
}

// The settings folder's own lock. Gives the held descriptor; none when the
// folder cannot carry a lock, which leaves the runtime lock alone to guard;
// the error when another client holds it.
Result<OwnedFd> lock_settings_folder(const std::filesystem::path& folder) {
    if (!create_private_dirs(folder)) return OwnedFd();
    OwnedFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) return OwnedFd();
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto opened = open_lock_file(folder, dir_fd.get(), kSettingsLockName);
        if (!opened) return OwnedFd();
        OwnedFd lock_fd = std::move(*opened);
        if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) return OwnedFd();
            return Error{held_in_other_session_text(folder)};
        }
        if (still_named(dir_fd.get(), kSettingsLockName, lock_fd.get())) return lock_fd;
    }
    return OwnedFd();
}

}  // namespace

std::string held_in_other_session_text(const std::filesystem::path& settings_dir) {
    return "Клиент с папкой настроек " + settings_dir.string() +
           " уже запущен в другом сеансе. Закрой его там или запусти клиент с другой папкой настроек.";
}

namespace {

// ICU's full case mappings of valid UTF-8; the name itself when it is not.
std::string upper_full(std::string_view name) {
    std::string out;
    UErrorCode status = U_ZERO_ERROR;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(name.size()));
    icu::CaseMap::utf8ToUpper("", 0, icu::StringPiece(name.data(), static_cast<int32_t>(name.size())), sink, nullptr,
                              status);
    return U_FAILURE(status) ? std::string(name) : out;
}

std::string fold_full(std::string_view name) {
    std::string out;
    UErrorCode status = U_ZERO_ERROR;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(name.size()));
    icu::CaseMap::utf8Fold(0, icu::StringPiece(name.data(), static_cast<int32_t>(name.size())), sink, nullptr, status);
    return U_FAILURE(status) ? std::string(name) : out;
}

}  // namespace

bool folder_folds_case(const std::string& parent, const std::string& name) {
    if (!is_valid_utf8(name)) return false;
    std::string other = upper_full(name);
    if (other == name) other = lower_full(name);
    // No letter in it: folding would not change the name either.
    if (other == name) return false;
    OwnedFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return false;
    // Not through links: a link "CFG" beside "cfg" is a name of its own.
    struct stat as_named {}, as_other {};
    return ::fstatat(dir.get(), name.c_str(), &as_named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstatat(dir.get(), other.c_str(), &as_other, AT_SYMLINK_NOFOLLOW) == 0 &&
           as_named.st_dev == as_other.st_dev && as_named.st_ino == as_other.st_ino;
}

std::string instance_key(std::string_view canonical_settings_dir, const FoldsCase& folds_case) {
    std::string key;
    std::size_t at = 0;
    while (at < canonical_settings_dir.size()) {
        std::size_t end = canonical_settings_dir.find('/', at);
        if (end == std::string_view::npos) end = canonical_settings_dir.size();
        const std::string name(canonical_settings_dir.substr(at, end - at));
        if (!name.empty()) {
            // Asked with the parent as the path spells it: its own parts
            // are folded in the key alone.
            const std::string parent(canonical_settings_dir.substr(0, at == 0 ? 0 : at - 1));
            key += folds_case(parent.empty() ? "/" : parent, name) ? fold_full(name) : name;
        }
        if (end < canonical_settings_dir.size()) key += '/';
        at = end + 1;
    }
    return key;
}

std::string instance_name_from_key(std::string_view key) {
    return std::string(kInstancePropertyPrefix) + sha256_hex(key);
}

Result<std::string> instance_name_for_settings_dir(const std::filesystem::path& settings_dir) {
    if (settings_dir.empty())
        return Error{"Не удалось определить папку настроек: путь пуст."};
    std::error_code ec;
    auto absolute = std::filesystem::absolute(settings_dir, ec);
    if (ec) return os_error("папка настроек", ec.value());
    // One folder is one instance however it is spelled: links and "." and
    // ".." of the parts that exist are resolved, the rest is normalised.
    // Where the system cannot resolve a part, the spelling as given counts.
    auto canonical = std::filesystem::weakly_canonical(absolute, ec);
    std::string text = (ec ? absolute : canonical).lexically_normal().native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return instance_name_from_key(instance_key(text));
}

Result<std::filesystem::path> runtime_dir() {
    // $XDG_RUNTIME_DIR only when it is an absolute path to a folder of ours
    // that nobody else may write into; otherwise the private fallback.
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && xdg[0] == '/') {
        struct stat info {};
        if (::stat(xdg, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
            (info.st_mode & 022) == 0)
            return std::filesystem::path(xdg);
    }
    std::filesystem::path dir = "/tmp/quorin-" + std::to_string(::getuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_error("mkdir", errno);
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) return os_error("lstat", errno);
    // Another user could have made the folder first, or planted a link.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0)
        return Error{"Не удалось проверить, запущен ли уже клиент: папка " + dir.string() +
                     " принадлежит другому пользователю или открыта для других."};
    return dir;
}

namespace {

void signal_wake(InstanceOwner::Shared& shared) {
    shared.woken.store(true);
    // Called under the lock, so that clearing the callback waits for a call
    // under way: the window clears it before it ends the window library.
    std::lock_guard lock(shared.callback_mutex);
    if (shared.callback) shared.callback();
}

// The thread owns the listening descriptor and closes it when accept fails
// (after stop_listening shut it down).
void run_listener(std::shared_ptr<InstanceOwner::Shared> shared, int listen_fd) {
    OwnedFd fd(listen_fd);
    for (;;) {
        OwnedFd client_fd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client_fd) {
            if ((errno == EINTR || errno == ECONNABORTED) && shared->listen_fd.load() >= 0) continue;
            return;
        }
        const int client = client_fd.get();
        // Only our own user may wake us; a silent peer is dropped after 1 s.
        ucred peer{};
        socklen_t length = sizeof peer;
        bool ours = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                    peer.uid == ::getuid();
        pollfd wait{client, POLLIN, 0};
        char byte = 0;
        if (ours && ::poll(&wait, 1, 1000) == 1 && ::read(client, &byte, 1) == 1) signal_wake(*shared);
    }
}

}  // namespace

InstanceOwner::InstanceOwner(std::string name, OwnedFd lock_fd, int listen_fd, OwnedFd folder_lock_fd)
    : name_(std::move(name)),
      lock_fd_(std::move(lock_fd)),
      folder_lock_fd_(std::move(folder_lock_fd)),
      shared_(std::make_shared<Shared>()) {
    shared_->listen_fd.store(listen_fd);
}

InstanceOwner::~InstanceOwner() { stop_listening(); }

Status InstanceOwner::start_listening() {
    if (listening_) return {};
    const int fd = shared_->listen_fd.load();
    if (fd < 0) return {};
    try {
        std::thread(run_listener, shared_, fd).detach();
    } catch (const std::system_error& e) {
        return os_error("thread", e.code().value());
    }
    listening_ = true;  // the listener thread closes the descriptor
    return {};
}

void InstanceOwner::set_wake_callback(std::function<void()> callback) {
    std::lock_guard lock(shared_->callback_mutex);
    shared_->callback = std::move(callback);
}

void InstanceOwner::stop_listening() {
    const int fd = shared_->listen_fd.exchange(-1);
    if (fd < 0) return;
    if (listening_)
        ::shutdown(fd, SHUT_RDWR);  // the listener thread closes it
    else
        OwnedFd closing(fd);  // never handed to a listener: ours to close
}

namespace {

// The waiting of one connection attempt: true when `events` came before the deadline.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd wait{fd, events, 0};
        int ready = ::poll(&wait, 1, static_cast<int>(left.count()) + 1);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// One non-blocking attempt to hand the running instance its wake byte.
// Gives 0 on success, else the errno that stopped it.
int send_wake(const sockaddr_un& address, socklen_t length,
              std::chrono::steady_clock::time_point deadline) {
    OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return errno;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        // A full backlog gives EAGAIN at once; other kinds of socket may
        // still be connecting.
        if (errno != EINPROGRESS && errno != EINTR) return errno;
        if (!wait_for(fd.get(), POLLOUT, deadline)) return ETIMEDOUT;
        int code = 0;
        socklen_t size = sizeof code;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &code, &size) != 0) return errno;
        if (code != 0) return code;
    }
    char byte = 1;
    for (;;) {
        if (::send(fd.get(), &byte, 1, MSG_NOSIGNAL) == 1) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        if (!wait_for(fd.get(), POLLOUT, deadline)) return ETIMEDOUT;
    }
}

}  // namespace

Result<std::shared_ptr<InstanceOwner>> claim_instance(const std::filesystem::path& dir, const std::string& name,
                                                      const InstanceLimits& limits,
                                                      const std::optional<std::filesystem::path>& settings_dir,
                                                      bool listen_now) {
    OwnedFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() < 0) return os_error("open", errno);
    const std::string lock_name = name + ".lock";
    const std::string socket_name = name + ".sock";
    sockaddr_un address;
    socklen_t address_length = 0;
    if (!fill_address(dir, dir_fd.get(), socket_name, address, address_length))
        return Error{"Не удалось проверить, запущен ли уже клиент: путь " + (dir / socket_name).string() +
                     " слишком длинный."};

    for (int attempt = 0;; ++attempt) {
        auto opened = open_lock_file(dir, dir_fd.get(), lock_name);
        if (!opened) return opened.error();
        OwnedFd lock_fd = std::move(*opened);
        if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) break;
            return os_error("flock", errno);
        }
        if (!still_named(dir_fd.get(), lock_name, lock_fd.get())) {
            if (attempt < 3) continue;
            return os_error("flock", EAGAIN);
        }
        // Taken after the runtime lock: a start of this runtime folder wakes
        // us instead of meeting this one.
        OwnedFd folder_lock_fd;
        if (settings_dir) {
            auto held = lock_settings_folder(*settings_dir);
            if (!held) return held.error();
            folder_lock_fd = std::move(*held);
        }
        // We own the name; whatever a crashed owner left at the socket path is stale.
        auto cleared = remove_leftover(dir, dir_fd.get(), socket_name, true);
        if (!cleared) return cleared.error();
        OwnedFd listen_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (listen_fd.get() < 0) return os_error("socket", errno);
        if (::bind(listen_fd.get(), reinterpret_cast<sockaddr*>(&address), address_length) != 0 ||
            ::listen(listen_fd.get(), 8) != 0)
            return os_error("bind", errno);
        auto owner = std::make_shared<InstanceOwner>(name, std::move(lock_fd), listen_fd.release(),
                                                     std::move(folder_lock_fd));
        if (listen_now)
            if (auto started = owner->start_listening(); !started) return started.error();
        return owner;
    }

    // Another instance holds the lock: wake it with one byte. The limit
    // holds for each connect too, so a stopped owner cannot hang us.
    auto deadline = std::chrono::steady_clock::now() + limits.connect_for;
    for (;;) {
        int code = send_wake(address, address_length, deadline);
        if (code == 0) return std::shared_ptr<InstanceOwner>();
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return Error{std::string("Не удалось проверить, запущен ли уже клиент: запущенный клиент "
                                     "не отвечает (") +
                         std::strerror(code) + ")."};
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            limits.retry_every, deadline - now));
    }
}

Result<InstanceOwner*> claim_single_instance(const std::filesystem::path& settings_dir) {
    // Made first (as the folder's own lock would make it), so that the
    // folder the name is taken from can be asked how it counts letter case.
    (void)create_private_dirs(settings_dir);
    auto name = instance_name_for_settings_dir(settings_dir);
    if (!name) return name.error();
    auto dir = runtime_dir();
    if (!dir) return dir.error();
    // The window starts the listener once it is open: until the first
    // thread starts, the C library skips its locks (the input method's
    // Compose table, read by getc as the window library starts, costs a
    // quarter less), and a wake has no window to show before then anyway.
    auto claimed = claim_instance(*dir, *name, {}, settings_dir, false);
    if (!claimed) return claimed.error();
    if (!*claimed) return nullptr;
    // Never destroyed: the listener thread is detached and may outlive main.
    // Held from a static so leak checkers see it is still reachable.
    static auto* const kept = new std::shared_ptr<InstanceOwner>();
    *kept = *claimed;
    return kept->get();
}

}  // namespace quorin
