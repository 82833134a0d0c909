/*
 * Tests how a signed release manifest is saved to and loaded from a settings folder, how a
 * release's version is compared with the running client's, and how an installer file is checked
 * against a release's size and digest. Loading gives nothing for any file that fails to verify,
 * and a failed save leaves what was there and no temporary file. The Installer fixture writes a
 * few megabytes of patterned bytes and fills a Release with their size and SHA-256, so each test
 * starts from a match and changes one side.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <quorin/text.h>
#include <quorin/version.h>

#include "release_fixture.h"
#include "temp_dir.h"
#include "ui/caption.h"
#include "update/installer.h"
#include "update/stored_release.h"

namespace {

namespace fs = std::filesystem;
using quorin::Release;
using quorin::test::ManifestFields;

using quorin::test::TempDir;

// Truncates and writes in binary mode so the bytes land exactly as given, a byte-order mark or a
// CR LF included.
void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Binary mode, so comparisons with saved text see every byte unchanged.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Marks a text that does not verify as a test failure before taking the value; callers pass only
// signed manifests.
Release verified(std::string_view text) {
    auto release = quorin::parse_release(text, quorin::built_in_release_keys().release_keys);
    EXPECT_TRUE(release.ok());
    return std::move(release).value();
}

// The folder is two levels that do not exist yet, so saving has to create them; the text carries a
// byte-order mark and a trailing CR LF that must survive byte for byte.
TEST(StoredRelease, SavedTextLoadsBackAsTheSameRelease) {
    TempDir dir;
    fs::path folder = dir.path() / "new" / "settings";
    std::string text = "\xEF\xBB\xBF" + quorin::test::signed_manifest() + "\r\n";
    Release release = verified(text);
    quorin::save_release_in(folder, release);
    EXPECT_EQ(read_file(folder / "release.txt"), text);
    auto loaded = quorin::load_saved_release_from(folder);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, release);

    ManifestFields newer;
    newer.version = "0.3.0";
    Release second = verified(quorin::test::signed_manifest(newer));
    quorin::save_release_in(folder, second);
    EXPECT_EQ(quorin::load_saved_release_from(folder)->version.to_string(), "0.3.0");
    // One entry after two saves: the second replaced the first and no temporary file was left
    // beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(StoredRelease, AnythingThatDoesNotVerifyIsAbsent) {
    const std::string good = quorin::test::signed_manifest();
    std::string edited = good;
    // Raises the declared size by one, so the signature no longer covers the text; 12 is the
    // length of "Size=1048576".
    edited.replace(edited.find("Size=1048576"), 12, "Size=1048577");
    // The signed part stays intact, but a comment line pushes the whole text past
    // kMaxManifestBytes.
    std::string padded = good + "#" + std::string(quorin::kMaxManifestBytes, 'x') + "\n";
    struct Case {
        const char* name;
        std::optional<std::string> content;
    };
    const Case cases[] = {
        {"missing", std::nullopt},
        {"empty", ""},
        {"edited by hand", edited},
        {"not UTF-8", good + "#\xff\n"},
        {"longer than a manifest may be", padded},
    };
    // Each case gets a fresh folder; for "missing" nothing is written at all.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.content) write_file(dir.path() / "release.txt", *c.content);
        EXPECT_FALSE(quorin::load_saved_release_from(dir.path()).has_value());
    }
    // A folder in the file's place must also read as absent rather than fail.
    TempDir dir;
    fs::create_directory(dir.path() / "release.txt");
    EXPECT_FALSE(quorin::load_saved_release_from(dir.path()).has_value());
}

// Works as root too: renaming a file over a non-empty folder always fails.
TEST(StoredRelease, FailedSaveLeavesTheOldFileAndNoTemporaryFile) {
    TempDir dir;
    // A non-empty folder under the file's name makes the final rename fail, so the save cannot
    // finish; the folder's content must survive and the directory must still hold only that one
    // entry.
    fs::create_directory(dir.path() / "release.txt");
    write_file(dir.path() / "release.txt" / "keep", "old");
    quorin::save_release_in(dir.path(), verified(quorin::test::signed_manifest()));
    EXPECT_EQ(read_file(dir.path() / "release.txt" / "keep"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // A settings folder that cannot be created: nothing happens, nothing throws.
    write_file(dir.path() / "file", "x");
    // The parent is a regular file, so the settings folder cannot be created; the call must return
    // quietly and leave the file as it was.
    quorin::save_release_in(dir.path() / "file" / "sub", verified(quorin::test::signed_manifest()));
    EXPECT_EQ(read_file(dir.path() / "file"), "x");
}

// The version is written once; every place that shows or stores it agrees.
TEST(ClientVersion, CaptionAndVersionSectionCarryTheOneVersion) {
    // What the built program carries, read back from its own file.
    char section[64];
    // Goes in as the buffer's capacity and comes back as the length of what was read.
    std::uint32_t size = sizeof section;
    // Reads the version section from the test program's own executable.
    ASSERT_EQ(quorin::get_file_version("/proc/self/exe", section, &size), quorin::kInstallSuccess);
    const std::string carried(section, size);
    EXPECT_EQ(carried, quorin::kClientVersion);
    EXPECT_EQ(std::string(quorin::kCaptionTitle), "Кворин Клиент v" + carried);
    const quorin::SemVer& running = quorin::client_version();
    // The running version must be plain major.minor.patch, so the text assembled below can equal
    // the carried one.
    EXPECT_TRUE(running.pre_release.empty() && running.build_metadata.empty()) << carried;
    EXPECT_EQ(std::to_string(running.major) + "." + std::to_string(running.minor) + "." +
                  std::to_string(running.patch),
              carried);
}

// Cases are built around whatever version is running: the same version or a pre-release of it is
// not newer, build metadata alone counts as newer, and any higher patch, minor or major is newer,
// with or without a pre-release.
TEST(StoredRelease, NewerThanTheRunningVersion) {
    const quorin::SemVer& running = quorin::client_version();
    auto version = [](std::uint64_t major, std::uint64_t minor, std::uint64_t patch, const char* rest = "") {
        return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch) + rest;
    };
    const auto [major, minor, patch] = std::tuple(running.major, running.minor, running.patch);
    // A minor version with more digits that sorts first as text (10 beside 2).
    std::uint64_t wider_minor = 10;
    while (wider_minor <= minor) wider_minor *= 10;
    struct Case {
        std::string version;
        bool newer;
    };
    // Example: running 1.12.3, wider_minor grows 10 then 100, so 1.100.0 is checked; compared as
    // text "100" would sort before "12".
    std::vector<Case> cases = {
        {version(major, minor, patch), false},
        {version(major, minor, patch, "-rc.1"), false},
        {version(major, minor, patch, "-rc.1+b"), false},
        {version(major, minor, patch, "+hotfix"), true},
        {version(major, minor, patch + 1), true},
        {version(major, minor, patch + 1, "-rc.1"), true},
        {version(major, minor + 1, 0), true},
        {version(major + 1, 0, 0), true},
        {version(major, wider_minor, 0), true},
    };
    // Lower versions are added only where a component can drop by one without wrapping below zero.
    if (patch > 0) cases.push_back({version(major, minor, patch - 1), false});
    if (minor > 0) cases.push_back({version(major, minor - 1, 99), false});
    if (major > 0) cases.push_back({version(major - 1, 99, 99), false});
    for (const Case& c : cases) {
        Release release;
        // Only the version is set; the comparison here rests on it alone.
        release.version = quorin::parse_semver(c.version).value();
        EXPECT_EQ(quorin::is_newer_release(release), c.newer) << c.version;
    }
}

class Installer : public ::testing::Test {
protected:
    void SetUp() override {
        // 17 bytes past 3 MiB, so the size is odd and not a multiple of any power-of-two block.
        content_.resize(3 * 1024 * 1024 + 17);
        // Values run from 0 to 250; for example byte 1 is 7919 % 251 = 138.
        for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i * 7919 % 251);
        path_ = dir_.path() / "client.msi";
        write_file(path_, content_);
        release_.size = content_.size();
        // The release matches the file exactly; each test then spoils one side.
        release_.sha256 = quorin::sha256_hex(content_);
    }
    TempDir dir_;
    std::string content_;
    fs::path path_;
    Release release_;
};

TEST_F(Installer, MatchingFileVerifiesWithDigestInEitherCase) {
    EXPECT_TRUE(quorin::verify_installer(release_, path_).ok());
    // The same digest in upper-case hex must still verify.
    for (char& c : release_.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(quorin::verify_installer(release_, path_).ok());
}

TEST_F(Installer, MismatchesGiveTheirTexts) {
    const std::string size_text = "Размер установщика не совпал.";
    const std::string sum_text = "Контрольная сумма установщика не совпала.";

    // One byte short: caught by the size check before any digest.
    write_file(path_, content_.substr(0, content_.size() - 1));
    EXPECT_EQ(quorin::verify_installer(release_, path_).error().text, size_text);

    std::string changed = content_;
    // Same size with one bit flipped in the middle, so only the digest differs.
    changed[changed.size() / 2] ^= 1;
    write_file(path_, changed);
    EXPECT_EQ(quorin::verify_installer(release_, path_).error().text, sum_text);

    write_file(path_, content_);
    Release short_digest = release_;
    // A digest one character short is reported as a sum mismatch, not a size one.
    short_digest.sha256.pop_back();
    EXPECT_EQ(quorin::verify_installer(short_digest, path_).error().text, sum_text);
    EXPECT_EQ(read_file(path_), content_);  // never changed here

    auto missing = quorin::verify_installer(release_, dir_.path() / "absent.msi");
    ASSERT_FALSE(missing.ok());
    // For a missing file the text carries the system's error message instead of one of the fixed
    // texts.
    EXPECT_NE(missing.error().text.find("No such file"), std::string::npos) << missing.error().text;
}

TEST_F(Installer, SizeIsCheckedBeforeAnyRead) {
    // A descriptor that cannot be read: only a size match gets as far as reading.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Release other_size = release_;
    other_size.size += 1;
    // The size differs, so the check fails before it tries to read the write-only descriptor.
    EXPECT_EQ(quorin::verify_installer(other_size, fd).error().text, "Размер установщика не совпал.");
    // The size matches, so a read is attempted and fails; the error must be that failure, not a
    // sum mismatch.
    auto read_failure = quorin::verify_installer(release_, fd);
    ASSERT_FALSE(read_failure.ok());
    EXPECT_NE(read_failure.error().text, "Контрольная сумма установщика не совпала.");
    ::close(fd);

    // A FIFO in the installer's place must not hang the check.
    fs::path fifo = dir_.path() / "fifo.msi";
    // A FIFO has no size to match, and opening it for reading would wait for a writer; the check
    // must report the size instead.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(quorin::verify_installer(release_, fifo).error().text, "Размер установщика не совпал.");
}

TEST_F(Installer, OpenDescriptorIsVerifiedWithoutMovingItsPosition) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The descriptor sits at offset 5 before the check and must still be there after it.
    ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);
    EXPECT_TRUE(quorin::verify_installer(release_, fd).ok());
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 5);
    // What the descriptor holds counts, not what the path names now.
    fs::remove(path_);
    // The path now names a new file; the open descriptor still refers to the removed one with the
    // matching content.
    write_file(path_, "swapped");
    EXPECT_TRUE(quorin::verify_installer(release_, fd).ok());
    EXPECT_FALSE(quorin::verify_installer(release_, path_).ok());
    ::close(fd);
}

}  // namespace
