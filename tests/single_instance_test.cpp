#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorin {
namespace {

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/qsi-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// Works in another folder for one scope.
class InFolder {
public:
    explicit InFolder(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~InFolder() { std::filesystem::current_path(saved_); }

private:
    std::filesystem::path saved_;
};

// A socket file left behind, as by a crashed owner.
void leave_socket_file(const std::filesystem::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    ::close(fd);
}

// Runs one claim on its own thread so that a claim that hangs fails the
// test instead of stopping the suite; `unblock` frees a hung claim.
template <class Unblock>
std::optional<Result<std::shared_ptr<InstanceOwner>>> claim_within(
    const std::filesystem::path& dir, const std::string& name, InstanceLimits limits,
    std::chrono::milliseconds allowed, Unblock unblock) {
    auto claim = std::async(std::launch::async, [=] { return claim_instance(dir, name, limits); });
    if (claim.wait_for(allowed) == std::future_status::ready) return claim.get();
    unblock();
    claim.wait();
    return std::nullopt;
}

// The key is the path as the file system tells names apart: letter case
// counts, except for a name inside a folder that folds it; "\\" is a
// character of a name like any other, and bytes that are not UTF-8 stay
// as they are.
TEST(InstanceName, KeyTellsNamesApartAsTheirFoldersDo) {
    // "/mnt/usb" and what is in it fold letter case, as a FAT stick does.
    const FoldsCase usb = [](const std::string& parent, const std::string&) { return parent.starts_with("/mnt/usb"); };
    struct Case {
        const char* first;
        const char* second;
        bool one;
    };
    const std::vector<Case> cases = {
        {"/home/anna/CFG", "/home/anna/cfg", false},
        {"/home/ÄNNA/quorin", "/home/änna/quorin", false},
        {"/mnt/usb/CFG", "/mnt/usb/cfg", true},
        {"/mnt/usb/ÄNNA/Quorin", "/mnt/usb/änna/quorin", true},
        {"/mnt/usb/ΣΟΦΙΑΣ", "/mnt/usb/σοφιας", true},
        {"/mnt/usb/STRASSE", "/mnt/usb/straße", true},
        // The folders above the stick tell case apart.
        {"/MNT/usb/cfg", "/mnt/usb/cfg", false},
        {"/home/a\\b", "/home/a/b", false},
        {"/tmp/\xff", "/tmp/\xfe", false},
        {"/tmp/\xff", "/tmp/\xEF\xBF\xBD", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " and " + c.second);
        EXPECT_EQ(instance_key(c.first, usb) == instance_key(c.second, usb), c.one)
            << instance_key(c.first, usb) << " and " << instance_key(c.second, usb);
    }
    EXPECT_EQ(instance_key("/mnt/usb/Quorin", usb), "/mnt/usb/quorin");
    EXPECT_EQ(instance_key("/home/Anna/Quorin", usb), "/home/Anna/Quorin");
    EXPECT_EQ(instance_key("/", usb), "/");
}

// On a file system that tells letter case apart, as this one does, "CFG"
// and "cfg" are two folders and two instances: each start is the first of
// its own. A link named "CFG" to "cfg" is the same folder, not a sign of
// folding.
TEST(InstanceName, FoldersThatDifferOnlyInLetterCaseAreTwoInstancesWhereTheyAreTwoFolders) {
    TempDir base, runtime, linked;
    const std::filesystem::path real = std::filesystem::canonical(base.path());
    std::filesystem::create_directories(real / "CFG");
    std::filesystem::create_directories(real / "cfg");
    std::filesystem::create_directories(real / "Only");
    EXPECT_FALSE(folder_folds_case(real, "cfg"));
    EXPECT_FALSE(folder_folds_case(real, "Only"));
    std::filesystem::create_directories(linked.path() / "cfg");
    std::filesystem::create_directory_symlink("cfg", linked.path() / "CFG");
    EXPECT_FALSE(folder_folds_case(linked.path(), "cfg"));

    auto upper = instance_name_for_settings_dir(real / "CFG");
    auto lower = instance_name_for_settings_dir(real / "cfg");
    ASSERT_TRUE(upper && lower);
    EXPECT_NE(*upper, *lower);
    EXPECT_EQ(instance_name_for_settings_dir(linked.path() / "CFG").value(),
              instance_name_for_settings_dir(linked.path() / "cfg").value());

    auto first = claim_instance(runtime.path(), *upper, {}, real / "CFG");
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_TRUE(*first) << "the start with \"CFG\" was taken for a second one";
    auto second = claim_instance(runtime.path(), *lower, {}, real / "cfg");
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_TRUE(*second) << "the start with \"cfg\" woke the one with \"CFG\"";
    EXPECT_FALSE((*first)->consume_wake());
}

TEST(InstanceName, IsPrefixAndSixtyFourLowerHexDigits) {
    auto name = instance_name_from_key("\\home\\anna");
    ASSERT_EQ(name.size(), 14u + 64u);
    EXPECT_EQ(name.substr(0, 14), "Quorin.Client.");
    for (char c : name.substr(14)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    // SHA-256 of the key's UTF-8 bytes.
    EXPECT_EQ(instance_name_from_key(""),
              "Quorin.Client.e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(InstanceName, RelativeFolderIsMadeAbsoluteAgainstTheCurrentFolder) {
    auto here = std::filesystem::current_path();
    TempDir a, b;
    std::filesystem::current_path(a.path());
    auto first = instance_name_for_settings_dir("cfg");
    std::filesystem::current_path(b.path());
    auto second = instance_name_for_settings_dir("cfg");
    std::filesystem::current_path(here);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    EXPECT_NE(*first, *second);
    EXPECT_EQ(*first, instance_name_from_key(instance_key((a.path() / "cfg").string())));
    EXPECT_FALSE(instance_name_for_settings_dir("").ok());
}

TEST(InstanceName, OneFolderSpelledDifferentlyIsOneInstance) {
    auto want = instance_name_for_settings_dir("/home/anna/cfg");
    ASSERT_TRUE(want.ok());
    for (const char* spelling : {"/home/anna/./cfg", "/home//anna/cfg", "/home/anna/x/../cfg",
                                 "/home/./anna/y/z/../../cfg"}) {
        auto got = instance_name_for_settings_dir(spelling);
        ASSERT_TRUE(got.ok()) << spelling;
        EXPECT_EQ(*got, *want) << spelling;
    }
    auto other = instance_name_for_settings_dir("/home/anna/cfg2");
    ASSERT_TRUE(other.ok());
    EXPECT_NE(*other, *want);
}

TEST(InstanceName, OneFolderHoweverReachedIsOneInstance) {
    TempDir base;
    auto real = std::filesystem::canonical(base.path());
    std::filesystem::create_directories(real / "cfg");
    std::filesystem::create_directories(real / "other" / "deep");
    std::filesystem::create_directory_symlink(real / "cfg", real / "link");
    std::filesystem::create_directory_symlink("../cfg", real / "other" / "up");
    InFolder in_other(real / "other");

    const std::string base_text = real.string();
    const std::string want = instance_name_from_key(instance_key(base_text + "/cfg"));
    const std::string want_new = instance_name_from_key(instance_key(base_text + "/new"));
    struct Case {
        std::string spelling;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {base_text + "/cfg", want},
        {base_text + "/cfg/", want},
        {base_text + "/cfg//", want},
        {base_text + "/cfg/.", want},
        {base_text + "/cfg/./", want},
        {base_text + "/link", want},
        {base_text + "/link/", want},
        {base_text + "/link/.", want},
        {base_text + "/other/up", want},
        {base_text + "/other/deep/../../cfg", want},
        {"../cfg/", want},
        {"up/.", want},
        // A folder not made yet: spelled differently, still one name.
        {base_text + "/new", want_new},
        {base_text + "/new/", want_new},
        {base_text + "/new/.", want_new},
        {base_text + "/link/../new", want_new},
        // The root keeps its one separator.
        {"/", instance_name_from_key("/")},
        {"//", instance_name_from_key("/")},
        {"/.", instance_name_from_key("/")},
    };
    for (const auto& c : cases) {
        auto got = instance_name_for_settings_dir(c.spelling);
        ASSERT_TRUE(got.ok()) << c.spelling;
        EXPECT_EQ(*got, c.expected) << c.spelling;
    }
}

TEST(ClaimInstance, SecondClaimWakesTheFirstExactlyOnce) {
    TempDir dir;
    auto first = claim_instance(dir.path(), "Quorin.Client.test");
    ASSERT_TRUE(first.ok()) << first.error().text;
    ASSERT_TRUE(*first);
    std::atomic<int> callbacks{0};
    (*first)->set_wake_callback([&] { ++callbacks; });
    EXPECT_FALSE((*first)->consume_wake());

    auto second = claim_instance(dir.path(), "Quorin.Client.test");
    ASSERT_TRUE(second.ok()) << second.error().text;
    EXPECT_FALSE(*second);  // another instance runs
    for (int i = 0; i < 500 && callbacks.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(callbacks.load(), 1);
    EXPECT_TRUE((*first)->consume_wake());
    EXPECT_FALSE((*first)->consume_wake());  // auto-reset

    // A different name is a different instance.
    auto other = claim_instance(dir.path(), "Quorin.Client.other");
    ASSERT_TRUE(other.ok());
    EXPECT_TRUE(*other);
}

// The window clears the callback right before it ends the window library;
// a wake under way must not post into the library after that. Clearing
// therefore waits for a call under way to end.
TEST(ClaimInstance, ClearingTheWakeCallbackWaitsForACallUnderWay) {
    TempDir dir;
    auto first = claim_instance(dir.path(), "Quorin.Client.test");
    ASSERT_TRUE(first.ok() && *first);
    InstanceOwner& owner = **first;
    std::atomic<bool> clearing{false}, cleared{false}, cleared_during_call{false}, call_ended{false};
    std::thread clearer;
    owner.set_wake_callback([&] {
        // As the window thread would at exit, while this call runs.
        clearer = std::thread([&] {
            clearing = true;
            owner.set_wake_callback(nullptr);
            cleared = true;
        });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!clearing && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A clearing that does not wait returns within this; one that waits
        // cannot, however slow the machine.
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (!cleared && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        cleared_during_call = cleared.load();
        call_ended = true;
    });
    auto second = claim_instance(dir.path(), "Quorin.Client.test");
    ASSERT_TRUE(second.ok()) << second.error().text;
    for (int i = 0; i < 5000 && !call_ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(call_ended);
    clearer.join();
    EXPECT_TRUE(cleared);
    EXPECT_FALSE(cleared_during_call) << "clearing returned while the old callback still ran";
}

std::size_t entries_in(const char* folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

// The program claims before its window opens and listens once it is open:
// no thread until then, and a wake sent meanwhile waits and counts once.
TEST(ClaimInstance, AWakeSentBeforeListeningStartsIsTakenOnceItStarts) {
    TempDir dir;
    const std::size_t threads_before = entries_in("/proc/self/task");
    auto first = claim_instance(dir.path(), "Quorin.Client.test", {}, std::nullopt, false);
    ASSERT_TRUE(first.ok()) << first.error().text;
    ASSERT_TRUE(*first);
    EXPECT_LE(entries_in("/proc/self/task"), threads_before) << "a thread started before listening";
    std::atomic<int> callbacks{0};
    (*first)->set_wake_callback([&] { ++callbacks; });

    auto second = claim_instance(dir.path(), "Quorin.Client.test");
    ASSERT_TRUE(second.ok()) << second.error().text;
    EXPECT_FALSE(*second);  // woken, though not yet listening
    EXPECT_FALSE((*first)->consume_wake());

    ASSERT_TRUE((*first)->start_listening().ok());
    ASSERT_TRUE((*first)->start_listening().ok());  // once
    for (int i = 0; i < 5000 && callbacks.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(callbacks.load(), 1);
    EXPECT_TRUE((*first)->consume_wake());
    EXPECT_FALSE((*first)->consume_wake());
}

TEST(ClaimInstance, AnOwnerThatNeverListenedClosesItsSocketAndFreesTheName) {
    TempDir dir;
    const std::size_t open_before = entries_in("/proc/self/fd");
    {
        auto first = claim_instance(dir.path(), "Quorin.Client.test", {}, std::nullopt, false);
        ASSERT_TRUE(first.ok() && *first);
    }
    EXPECT_LE(entries_in("/proc/self/fd"), open_before);
    auto again = claim_instance(dir.path(), "Quorin.Client.test");
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(*again);
}

TEST(ClaimInstance, TheNameIsFreeAgainWhenTheOwnerEnds) {
    TempDir dir;
    {
        auto first = claim_instance(dir.path(), "Quorin.Client.test");
        ASSERT_TRUE(first.ok() && *first);
    }
    auto again = claim_instance(dir.path(), "Quorin.Client.test");
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(*again);  // stale socket file replaced
}

TEST(ClaimInstance, OwnerThatDoesNotListenIsAnErrorAfterTheLimit) {
    TempDir dir;
    auto first = claim_instance(dir.path(), "Quorin.Client.test");
    ASSERT_TRUE(first.ok() && *first);
    (*first)->stop_listening();
    InstanceLimits limits{std::chrono::milliseconds(30), std::chrono::milliseconds(5)};
    auto second = claim_instance(dir.path(), "Quorin.Client.test", limits);
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().text.find("Не удалось"), std::string::npos);
}

TEST(ClaimInstance, WorksInARuntimeFolderOfAnyLength) {
    TempDir base;
    auto dir = base.path();
    while (dir.native().size() < 220) dir /= std::string(50, 'r');
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    const std::string name = instance_name_from_key("\\long");
    ASSERT_GT((dir / (name + ".sock")).native().size(), sizeof(sockaddr_un{}.sun_path));
    {
        auto first = claim_instance(dir, name);
        ASSERT_TRUE(first.ok()) << first.error().text;
        ASSERT_TRUE(*first);
        EXPECT_TRUE(std::filesystem::is_socket(dir / (name + ".sock")));
        auto second = claim_instance(dir, name);
        ASSERT_TRUE(second.ok()) << second.error().text;
        EXPECT_FALSE(*second);
        bool woken = false;
        for (int i = 0; i < 500 && !woken; ++i) {
            woken = (*first)->consume_wake();
            if (!woken) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(woken);
    }
    auto again = claim_instance(dir, name);
    ASSERT_TRUE(again.ok()) << again.error().text;
    EXPECT_TRUE(*again);
}

// What a crash or an old build may leave at our two paths.
TEST(ClaimInstance, LeftoversAtTheLockOrSocketPathAreCleared) {
    enum class Kind { Fifo, EmptyFolder, DanglingLink, Socket };
    for (const char* suffix : {".lock", ".sock"}) {
        for (Kind kind : {Kind::Fifo, Kind::EmptyFolder, Kind::DanglingLink, Kind::Socket}) {
            SCOPED_TRACE(std::string(suffix) + " kind " + std::to_string(static_cast<int>(kind)));
            TempDir dir;
            const std::string name = "Quorin.Client.test";
            auto path = dir.path() / (name + suffix);
            switch (kind) {
            case Kind::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
            case Kind::EmptyFolder: ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); break;
            case Kind::DanglingLink: ASSERT_EQ(::symlink("nowhere", path.c_str()), 0); break;
            case Kind::Socket: leave_socket_file(path); break;
            }
            auto first = claim_within(dir.path(), name, {}, std::chrono::seconds(3), [&] {
                // A claim stuck opening a FIFO is freed by a writer.
                int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            });
            ASSERT_TRUE(first.has_value()) << "the claim hung";
            ASSERT_TRUE(first->ok()) << first->error().text;
            ASSERT_TRUE(**first);
            EXPECT_TRUE(std::filesystem::is_regular_file(
                std::filesystem::symlink_status(dir.path() / (name + ".lock"))));
            auto second = claim_instance(dir.path(), name);
            ASSERT_TRUE(second.ok()) << second.error().text;
            EXPECT_FALSE(*second);
        }
    }
}

TEST(ClaimInstance, WhatCannotBeClearedIsNamedInTheError) {
    for (const char* suffix : {".lock", ".sock"}) {
        TempDir dir;
        const std::string name = "Quorin.Client.test";
        auto path = dir.path() / (name + suffix);
        std::filesystem::create_directories(path / "keep");
        auto claimed = claim_instance(dir.path(), name);
        ASSERT_FALSE(claimed.ok()) << suffix;
        EXPECT_NE(claimed.error().text.find(path.string()), std::string::npos) << claimed.error().text;
        EXPECT_NE(claimed.error().text.find("папка с файлами"), std::string::npos)
            << claimed.error().text;
        EXPECT_TRUE(std::filesystem::exists(path / "keep"));  // nothing of the user's is removed
    }
}

// An owner whose listener never accepts (it is stopped) with a full
// backlog: a later start must still end within its limit.
TEST(ClaimInstance, ListenerThatNeverAcceptsDoesNotHangTheConnect) {
    TempDir dir;
    const std::string name = "Quorin.Client.test";
    int lock_fd = ::open((dir.path() / (name + ".lock")).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (dir.path() / (name + ".sock")).c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> waiting;
    for (int i = 0; i < 64; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            break;
        }
        waiting.push_back(fd);
    }
    InstanceLimits limits{std::chrono::milliseconds(300), std::chrono::milliseconds(20)};
    auto started = std::chrono::steady_clock::now();
    auto claimed = claim_within(dir.path(), name, limits, std::chrono::seconds(10), [&] {
        ::shutdown(listener, SHUT_RDWR);
        ::close(std::exchange(listener, -1));
    });
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(claimed.has_value()) << "the claim hung in connect";
    ASSERT_FALSE(claimed->ok());
    EXPECT_NE(claimed->error().text.find("не отвечает"), std::string::npos) << claimed->error().text;
    // Not before its limit. A connect that waits on the owner never ends and
    // is caught above (claim_within gives up after 10 s, over thirty times
    // the limit and its one attempt's few ms); how soon the claim ends is
    // no figure for a test.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    for (int fd : waiting) ::close(fd);
    if (listener >= 0) ::close(listener);
    ::close(lock_fd);
}

// The same with a real first instance stopped by SIGSTOP: the starts that
// still fit its backlog wake it for later; the rest give up in time.
TEST(ClaimInstance, StoppedFirstInstanceDoesNotHangLaterStarts) {
    TempDir dir;
    const std::string name = "Quorin.Client.test";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto owner = claim_instance(dir.path(), name);
        char byte = owner.ok() && *owner ? 1 : 0;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(byte, 1);
    ASSERT_EQ(::kill(child, SIGSTOP), 0);
    int waited = 0;
    ASSERT_EQ(::waitpid(child, &waited, WUNTRACED), child);

    InstanceLimits limits{std::chrono::milliseconds(200), std::chrono::milliseconds(20)};
    int woken = 0;
    bool refused = false;
    for (int start = 0; start < 40 && !refused; ++start) {
        auto claimed = claim_within(dir.path(), name, limits, std::chrono::seconds(10),
                                    [&] { ::kill(child, SIGKILL); });
        if (!claimed) {
            ADD_FAILURE() << "start " << start << " hung in connect";
            break;
        }
        if (claimed->ok()) {
            EXPECT_FALSE(**claimed);
            ++woken;
        } else {
            refused = true;
            EXPECT_NE(claimed->error().text.find("не отвечает"), std::string::npos);
        }
    }
    EXPECT_TRUE(refused);
    EXPECT_GE(woken, 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, &waited, 0);
}

// A folder only this user may use, as a runtime folder must be.
std::filesystem::path private_folder(const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), 0700);
    return path;
}

// One settings folder is one client even with another runtime folder (a
// second login session): that start is refused with the folder named and
// leaves its runtime folder free; other settings folders run beside.
TEST(ClaimInstance, OneSettingsFolderHasOneClientAcrossRuntimeFolders) {
    TempDir base;
    const auto run_a = private_folder(base.path() / "run-a");
    const auto run_b = private_folder(base.path() / "run-b");
    const auto settings = base.path() / "config" / "quorin";  // made by the claim
    const std::string name = "Quorin.Client.test";
    auto first = claim_instance(run_a, name, {}, settings);
    ASSERT_TRUE(first.ok()) << first.error().text;
    ASSERT_TRUE(*first);
    EXPECT_TRUE(std::filesystem::is_regular_file(settings / kSettingsLockName));
    struct stat info {};
    ASSERT_EQ(::stat(settings.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    auto same_session = claim_instance(run_a, name, {}, settings);
    ASSERT_TRUE(same_session.ok()) << same_session.error().text;
    EXPECT_FALSE(*same_session) << "a start of the same runtime folder wakes the first";

    auto other_session = claim_instance(run_b, name, {}, settings);
    ASSERT_FALSE(other_session.ok());
    EXPECT_NE(other_session.error().text.find(settings.string()), std::string::npos) << other_session.error().text;
    EXPECT_NE(other_session.error().text.find("другом сеансе"), std::string::npos) << other_session.error().text;

    auto beside = claim_instance(run_b, "Quorin.Client.other", {}, base.path() / "other");
    ASSERT_TRUE(beside.ok()) << beside.error().text;
    EXPECT_TRUE(*beside);

    first.value().reset();
    auto later = claim_instance(run_b, name, {}, settings);
    ASSERT_TRUE(later.ok()) << later.error().text;
    EXPECT_TRUE(*later) << "the settings folder is free once its client ends";
}

// A settings folder that cannot hold the lock file never stops the start:
// the runtime lock still guards, and nothing of the user's is removed.
TEST(ClaimInstance, SettingsFolderWithoutRoomForTheLockLeavesTheRuntimeLock) {
    TempDir base;
    std::ofstream(base.path() / "file") << "x";
    const auto busy = base.path() / "busy";
    std::filesystem::create_directories(busy / kSettingsLockName / "keep");
    const std::vector<std::filesystem::path> folders = {base.path() / "file" / "quorin", "/dev/null/quorin", busy};
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder.string());
        const auto run = private_folder(base.path() / "run");
        auto first = claim_instance(run, "Quorin.Client.test", {}, folder);
        ASSERT_TRUE(first.ok()) << first.error().text;
        ASSERT_TRUE(*first);
        auto second = claim_instance(run, "Quorin.Client.test", {}, folder);
        ASSERT_TRUE(second.ok()) << second.error().text;
        EXPECT_FALSE(*second);
    }
    EXPECT_TRUE(std::filesystem::exists(busy / kSettingsLockName / "keep"));
}

// claim_single_instance in a child process with its own XDG_RUNTIME_DIR:
// 'F' first instance, 'W' woke another, 'E' an error. The child keeps what
// it claimed until it is killed.
struct ChildClaim {
    pid_t pid = -1;
    char outcome = 0;
};

ChildClaim claim_in_child(const std::filesystem::path& runtime, const std::filesystem::path& settings) {
    int ready[2];
    if (::pipe(ready) != 0) return {};
    pid_t child = ::fork();
    if (child == 0) {
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        auto claimed = claim_single_instance(settings);
        char byte = !claimed.ok() ? 'E' : *claimed ? 'F' : 'W';
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    ChildClaim result{child, 0};
    pollfd wait{ready[0], POLLIN, 0};
    if (child > 0 && ::poll(&wait, 1, 60000) == 1 && ::read(ready[0], &result.outcome, 1) != 1) result.outcome = 0;
    ::close(ready[0]);
    return result;
}

void end_child(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST(ClaimSingleInstance, TwoLoginSessionsNeverShareOneSettingsFolder) {
    TempDir base;
    const auto settings = base.path() / "config";
    ChildClaim first = claim_in_child(private_folder(base.path() / "run-a"), settings);
    ChildClaim second = claim_in_child(private_folder(base.path() / "run-b"), settings);
    ChildClaim elsewhere = claim_in_child(private_folder(base.path() / "run-b"), base.path() / "config-2");
    end_child(first.pid);
    end_child(second.pid);
    end_child(elsewhere.pid);
    EXPECT_EQ(first.outcome, 'F');
    EXPECT_EQ(second.outcome, 'E') << "a second client ran on the same settings folder";
    EXPECT_EQ(elsewhere.outcome, 'F');
}

TEST(ClaimInstance, DefaultLimits) {
    InstanceLimits limits;
    EXPECT_EQ(limits.connect_for, std::chrono::milliseconds(2000));
    EXPECT_EQ(limits.retry_every, std::chrono::milliseconds(20));
}

TEST(RuntimeDir, FallbackFolderIsPrivateAndOurs) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    std::string keep = saved ? saved : "";
    ::unsetenv("XDG_RUNTIME_DIR");
    auto dir = runtime_dir();
    if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
    ASSERT_TRUE(dir.ok()) << dir.error().text;
    struct stat info {};
    ASSERT_EQ(::lstat(dir->c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 077, 0u);
    EXPECT_EQ(info.st_uid, ::getuid());
}

// $XDG_RUNTIME_DIR that cannot be used falls back to the private folder.
TEST(RuntimeDir, UnusableXdgRuntimeDirFallsBack) {
    TempDir base;
    auto fallback = std::filesystem::path("/tmp/quorin-" + std::to_string(::getuid()));
    auto file = base.path() / "file";
    std::ofstream(file) << "x";
    auto open_to_all = base.path() / "open";
    std::filesystem::create_directory(open_to_all);
    ::chmod(open_to_all.c_str(), 0777);
    auto good = base.path() / "run";
    std::filesystem::create_directory(good);
    ::chmod(good.c_str(), 0700);
    struct Case {
        const char* label;
        std::optional<std::string> value;
        std::filesystem::path expected;
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, fallback},
        {"empty", std::string(), fallback},
        {"relative", std::string("run"), fallback},
        {"a file", file.string(), fallback},
        {"absent folder", (base.path() / "none").string(), fallback},
        {"writable by others", open_to_all.string(), fallback},
        {"our own folder", good.string(), good},
    };
    InFolder in_base(base.path());
    for (const auto& c : cases) {
        ScopedEnv env("XDG_RUNTIME_DIR", c.value ? c.value->c_str() : nullptr);
        auto dir = runtime_dir();
        ASSERT_TRUE(dir.ok()) << c.label << ": " << dir.error().text;
        EXPECT_EQ(*dir, c.expected) << c.label;
    }
}

}  // namespace
}  // namespace quorin
