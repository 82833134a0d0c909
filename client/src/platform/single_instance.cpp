#include "platform/single_instance.h"
#include "platform/window_properties.h"

#include <quorin/text.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace quorin {
namespace {

Error os_error(const char* what, int code) {
    return Error{std::string("Не удалось проверить, запущен ли уже клиент (") + what + "): " +
                 std::strerror(code)};
}

bool fill_address(const std::filesystem::path& socket_path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    const std::string& text = socket_path.native();
    if (text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.data(), text.size());
    return true;
}

}  // namespace

std::string instance_key(std::string_view absolute_settings_dir) {
    // Ill-formed bytes become U+FFFD before anything else is done.
    std::string valid;
    std::size_t pos = 0;
    while (pos < absolute_settings_dir.size())
        append_utf8(valid, next_scalar(absolute_settings_dir, pos));
    for (char& c : valid)
        if (c == '/') c = '\\';
    return lower_full(valid);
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
    // The full path as the system spells it: "." and ".." resolved and
    // doubled separators merged, so "cfg" and "./cfg" are one instance.
    return instance_name_from_key(instance_key(absolute.lexically_normal().native()));
}

Result<std::filesystem::path> runtime_dir() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg) return std::filesystem::path(xdg);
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
    std::function<void()> callback;
    {
        std::lock_guard lock(shared.callback_mutex);
        callback = shared.callback;
    }
    if (callback) callback();
}

// The thread owns the listening descriptor and closes it when accept fails
// (after stop_listening shut it down).
void run_listener(std::shared_ptr<InstanceOwner::Shared> shared, int fd) {
    for (;;) {
        int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if ((errno == EINTR || errno == ECONNABORTED) && shared->listen_fd.load() >= 0) continue;
            ::close(fd);
            return;
        }
        // Only our own user may wake us; a silent peer is dropped after 1 s.
        ucred peer{};
        socklen_t length = sizeof peer;
        bool ours = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                    peer.uid == ::getuid();
        pollfd wait{client, POLLIN, 0};
        char byte = 0;
        if (ours && ::poll(&wait, 1, 1000) == 1 && ::read(client, &byte, 1) == 1) signal_wake(*shared);
        ::close(client);
    }
}

}  // namespace

InstanceOwner::InstanceOwner(std::string name, int lock_fd, int listen_fd)
    : name_(std::move(name)), lock_fd_(lock_fd), shared_(std::make_shared<Shared>()) {
    shared_->listen_fd.store(listen_fd);
}

InstanceOwner::~InstanceOwner() {
    stop_listening();
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

void InstanceOwner::set_wake_callback(std::function<void()> callback) {
    std::lock_guard lock(shared_->callback_mutex);
    shared_->callback = std::move(callback);
}

void InstanceOwner::stop_listening() {
    int fd = shared_->listen_fd.exchange(-1);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

Result<std::shared_ptr<InstanceOwner>> claim_instance(const std::filesystem::path& dir,
                                                      const std::string& name,
                                                      const InstanceLimits& limits) {
    auto lock_path = dir / (name + ".lock");
    auto socket_path = dir / (name + ".sock");
    sockaddr_un address;
    if (!fill_address(socket_path, address))
        return Error{"Не удалось проверить, запущен ли уже клиент: путь " + socket_path.string() +
                     " слишком длинный."};

    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return os_error("open", errno);
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
        // We own the name; a socket file left by a crashed owner is stale.
        ::unlink(socket_path.c_str());
        int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd < 0) {
            int code = errno;
            ::close(lock_fd);
            return os_error("socket", code);
        }
        if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_fd, 8) != 0) {
            int code = errno;
            ::close(listen_fd);
            ::close(lock_fd);
            return os_error("bind", code);
        }
        auto owner = std::make_shared<InstanceOwner>(name, lock_fd, listen_fd);
        try {
            std::thread(run_listener, owner->shared(), listen_fd).detach();
        } catch (const std::system_error& e) {
            owner->stop_listening();
            ::close(listen_fd);
            return os_error("thread", e.code().value());
        }
        return owner;
    }
    int code = errno;
    ::close(lock_fd);
    if (code != EWOULDBLOCK) return os_error("flock", code);

    // Another instance holds the lock: wake it with one byte.
    auto deadline = std::chrono::steady_clock::now() + limits.connect_for;
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return os_error("socket", errno);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            char byte = 1;
            ssize_t written;
            do {
                written = ::send(fd, &byte, 1, MSG_NOSIGNAL);
            } while (written < 0 && errno == EINTR);
            int send_code = errno;
            ::close(fd);
            if (written != 1) return os_error("send", send_code);
            return std::shared_ptr<InstanceOwner>();
        }
        int connect_code = errno;
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline) return os_error("connect", connect_code);
        std::this_thread::sleep_for(limits.retry_every);
    }
}

Result<InstanceOwner*> claim_single_instance(const std::filesystem::path& settings_dir) {
    auto name = instance_name_for_settings_dir(settings_dir);
    if (!name) return name.error();
    auto dir = runtime_dir();
    if (!dir) return dir.error();
    auto claimed = claim_instance(*dir, *name);
    if (!claimed) return claimed.error();
    if (!*claimed) return nullptr;
    // Never destroyed: the listener thread is detached and may outlive main.
    auto* kept = new std::shared_ptr<InstanceOwner>(*claimed);
    return kept->get();
}

}  // namespace quorin
