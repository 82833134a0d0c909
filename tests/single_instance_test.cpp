#include "platform/single_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <sys/stat.h>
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

TEST(InstanceName, KeyIgnoresCaseAndSlashDirection) {
    EXPECT_EQ(instance_key("/Home/ÄNNA/Quorin"), "\\home\\änna\\quorin");
    EXPECT_EQ(instance_key("/home/anna/ΣΟΦΙΑΣ"), "\\home\\anna\\σοφιας");
    // Bytes that are not UTF-8 become U+FFFD rather than vanishing.
    EXPECT_EQ(instance_key("/tmp/\xff"), "\\tmp\\\xEF\xBF\xBD");
    EXPECT_EQ(instance_name_from_key(instance_key("/A/B")),
              instance_name_from_key(instance_key("\\a\\b")));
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
                                 "/HOME/Anna/CFG", "/home/./anna/y/z/../../cfg"}) {
        auto got = instance_name_for_settings_dir(spelling);
        ASSERT_TRUE(got.ok()) << spelling;
        EXPECT_EQ(*got, *want) << spelling;
    }
    auto other = instance_name_for_settings_dir("/home/anna/cfg2");
    ASSERT_TRUE(other.ok());
    EXPECT_NE(*other, *want);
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

}  // namespace
}  // namespace quorin
