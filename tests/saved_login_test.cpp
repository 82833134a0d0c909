/*
 * Tests the saved-login files: a password is written under a key file, read back only for the same
 * server identity and name, and refused when bytes, permissions, links, size or age are wrong.
 * Each test gets a fresh temporary folder from the fixture. The connection path sits under cfg and
 * the key file under data/quorin. The clock is pinned to now_ through options_.now, so every file
 * age is measured against now_ and set with set_mtime. Nothing in the fixture creates cfg or data,
 * so the first successful write is what creates them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/protect.h"
#include "ui/saved_login.h"
#include "ui/server_address.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Two pins of the same 64-character length but different content, so a case can change only the
// pin while keeping the URL.
const std::string kPinA(64, 'a');
const std::string kPinB(64, 'b');

class SavedLogin : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in the buffer and creates the folder; its returned pointer
        // becomes dir_.
        std::string pattern = (fs::temp_directory_path() / "quorin-login-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        conn_ = dir_ / "cfg" / "connection.json";
        options_.key_file = dir_ / "data" / "quorin" / "login.key";
        // The lambda captures this rather than a copy of now_, so a test that moves now_ after
        // SetUp is seen by the code under test.
        options_.now = [this] { return now_; };
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Both login files live next to connection.json, in the same folder.
    fs::path remembered() const { return conn_.parent_path() / "remembered-login.bin"; }
    fs::path update_file() const { return conn_.parent_path() / "update-login.bin"; }
    std::string bytes_of(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void put(const fs::path& p, const std::string& b) { std::ofstream(p, std::ios::binary) << b; }
    void set_mtime(const fs::path& p, Clock::time_point t) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
        // The nanosecond count is split into whole seconds and remainder; now_ gives 1800000000 s
        // and 0 ns. Access and modification times are both set to t.
        timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
        // A failed ASSERT here returns only from this helper, not from the calling test.
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }

    fs::path dir_, conn_;
    quorin::LoginFileOptions options_;
    // A fixed instant, so results never depend on the real clock.
    Clock::time_point now_ = Clock::time_point(std::chrono::seconds(1'800'000'000));
};

TEST_F(SavedLogin, LimitsEqualTheDocumentedValues) {
    EXPECT_EQ(quorin::kLoginFileLimit, 16384u);
    EXPECT_EQ(quorin::kUpdateLoginMaxAge, 900s);
    std::string entropy = quorin::login_file_entropy("ws://h", "ΑΝΝΑΣ");
    EXPECT_EQ(entropy.size(), 13u + 1 + 6 + 1 + std::string("αννας").size());
    // substr(14) skips the 13 leading bytes and the byte after them. The expected string is built
    // with an explicit length so its embedded NUL is kept.
    EXPECT_EQ(entropy.substr(14), std::string("ws://h\0αννας", 6 + 1 + std::string("αννας").size()));
}

// Identities come from display_server_address, so the pin is part of what must match. Names match
// up to case, but a different final letter or a longer name does not.
TEST_F(SavedLogin, OpensOnlyForTheSameServerIdentityAndNameUpToCase) {
    auto id = [](const std::string& url, const std::string& pin) {
        return quorin::display_server_address({url, pin});
    };
    struct Case {
        std::string write_id, write_name, read_id, read_name;
        bool opens;
    } cases[] = {
        {id("wss://h", kPinA), "Ann", id("wss://h", kPinA), "Ann", true},
        {id("wss://h", kPinA), "Ann", id("wss://h", kPinA), "aNN", true},
        {id("wss://h", kPinA), "ΟΔΟΣ", id("wss://h", kPinA), "οδος", true},   // final sigma both ways
        {id("wss://h", kPinA), "ΟΔΟΣ", id("wss://h", kPinA), "οδοσ", false},
        {id("wss://h", kPinA), "Ann", id("wss://h", kPinA), "Anna", false},
        {id("wss://h", kPinA), "Ann", id("wss://h", kPinB), "Ann", false},    // pin changed
        {id("wss://h", kPinA), "Ann", id("wss://h", ""), "Ann", false},
        {id("wss://h", kPinA), "Ann", id("wss://g", kPinA), "Ann", false},
        {id("ws://127.0.0.1:9", kPinA), "Ann", id("ws://127.0.0.1:9", kPinB), "Ann", true},  // local: pin ignored
        {id("ws://h", ""), "Ann", id("ws://h", kPinA), "Ann", false},
    };
    for (const auto& c : cases) {
        // Each case overwrites the file, so the read tests only that case's write and read pair.
        ASSERT_TRUE(quorin::write_remembered_login(conn_, c.write_id, c.write_name, "pässword", options_).ok());
        auto read = quorin::read_remembered_login(conn_, c.read_id, c.read_name, options_);
        EXPECT_EQ(read.ok(), c.opens) << c.write_name << " -> " << c.read_name;
        if (read.ok()) {
            EXPECT_EQ(*read, "pässword");
        }
    }
}

TEST_F(SavedLogin, AnyChangedByteIsRefused) {
    ASSERT_TRUE(quorin::write_remembered_login(conn_, "id", "Ann", "secret", options_).ok());
    std::string good = bytes_of(remembered());
    // For a 6-byte password the file is 35 bytes: 1 version, 12 nonce, 6 ciphertext and a 16-byte
    // tag.
    ASSERT_EQ(good.size(), 1u + 12 + 6 + 16);
    EXPECT_EQ(good.find("secret"), std::string::npos);
    for (std::size_t i = 0; i < good.size(); ++i) {
        std::string bad = good;
        // Only the lowest bit of one byte is flipped per pass, so each position is checked on its
        // own.
        bad[i] = static_cast<char>(bad[i] ^ 0x01);
        put(remembered(), bad);
        EXPECT_FALSE(quorin::read_remembered_login(conn_, "id", "Ann", options_).ok()) << "byte " << i;
    }
    put(remembered(), good.substr(0, good.size() - 1));
    EXPECT_FALSE(quorin::read_remembered_login(conn_, "id", "Ann", options_).ok());
    // Restoring the good bytes opens again, showing the refusals came from the damage and did not
    // spoil the key.
    put(remembered(), good);
    EXPECT_TRUE(quorin::read_remembered_login(conn_, "id", "Ann", options_).ok());
}

TEST_F(SavedLogin, KeyFileIsPrivateAndChecked) {
    ASSERT_TRUE(quorin::write_remembered_login(conn_, "id", "Ann", "secret", options_).ok());
    // The key is 32 bytes with mode 0600, its folder is 0700, and the blob is 0600.
    struct stat st {};
    ASSERT_EQ(::stat(options_.key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(::stat(options_.key_file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(remembered().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string key = bytes_of(options_.key_file);
    auto opens = [&] { return quorin::read_remembered_login(conn_, "id", "Ann", options_).ok(); };
    ASSERT_TRUE(opens());

    ::chmod(options_.key_file.c_str(), 0644);
    EXPECT_FALSE(opens()) << "readable by others";
    ::chmod(options_.key_file.c_str(), 0600);
    ::chmod(options_.key_file.parent_path().c_str(), 0777);
    EXPECT_FALSE(opens()) << "folder writable by others";
    ::chmod(options_.key_file.parent_path().c_str(), 0700);
    ASSERT_TRUE(opens());

    // Another user's key (or a fresh one) does not open the blob.
    put(options_.key_file, std::string(32, 'k'));
    EXPECT_FALSE(opens());
    // A link in place of the key is not followed.
    fs::remove(options_.key_file);
    put(dir_ / "elsewhere.key", key);
    ::chmod((dir_ / "elsewhere.key").c_str(), 0600);
    fs::create_symlink(dir_ / "elsewhere.key", options_.key_file);
    EXPECT_FALSE(opens());
    // Reading never creates a key; a missing key just fails.
    fs::remove(options_.key_file);
    EXPECT_FALSE(opens());
    EXPECT_FALSE(fs::exists(options_.key_file));
    // Putting the saved key back with mode 0600 opens again, so the failures above came from the
    // checks.
    put(options_.key_file, key);
    ::chmod(options_.key_file.c_str(), 0600);
    EXPECT_TRUE(opens());
    // No key location at all.
    options_.key_file.clear();
    EXPECT_FALSE(opens());
    EXPECT_FALSE(quorin::write_remembered_login(conn_, "id", "Ann", "x", options_).ok());
}

// Four threads write at once to four connection folders before any key exists. Every one must read
// back with the shared options_, so they all ended up on the same key.
TEST_F(SavedLogin, RacingFirstWritersShareOneKey) {
    std::vector<std::thread> threads;
    std::vector<fs::path> conns;
    for (int i = 0; i < 4; ++i) conns.push_back(dir_ / ("c" + std::to_string(i)) / "connection.json");
    std::vector<int> ok(4, 0);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { ok[i] = quorin::write_remembered_login(conns[i], "id", "Ann", "pw", options_).ok(); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(ok[i]);
        EXPECT_TRUE(quorin::read_remembered_login(conns[i], "id", "Ann", options_).ok()) << i;
    }
    // Only login.key may remain in the key folder, with no temporary files left by the race.
    for (const auto& e : fs::directory_iterator(options_.key_file.parent_path()))
        EXPECT_EQ(e.path().filename(), "login.key");
}

TEST_F(SavedLogin, SizeLimitIsCheckedBeforeUnprotecting) {
    // 1 version + 12 nonce + password + 16 tag = 16384 exactly.
    std::string largest(16384 - 29, 'p');
    ASSERT_TRUE(quorin::write_remembered_login(conn_, "id", "Ann", largest, options_).ok());
    ASSERT_EQ(fs::file_size(remembered()), 16384u);
    auto read = quorin::read_remembered_login(conn_, "id", "Ann", options_);
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_EQ(*read, largest);

    // Writing the oversized file still succeeds; only reading refuses it, with "invalid data".
    ASSERT_TRUE(quorin::write_remembered_login(conn_, "id", "Ann", largest + "p", options_).ok());
    ASSERT_EQ(fs::file_size(remembered()), 16385u);
    auto refused = quorin::read_remembered_login(conn_, "id", "Ann", options_);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().text.find("invalid data"), std::string::npos) << refused.error().text;
}

TEST_F(SavedLogin, PlaintextMustBeUtf8AndTheFileARegularOne) {
    // The byte 0xff is never valid UTF-8. Writing accepts the password, but reading rejects the
    // decrypted text.
    ASSERT_TRUE(quorin::write_remembered_login(conn_, "id", "Ann", "bad\xff", options_).ok());
    auto read = quorin::read_remembered_login(conn_, "id", "Ann", options_);
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().text.find("invalid data"), std::string::npos);

    fs::remove(remembered());
    // With a folder at the file's name, read and has fail, and write fails and leaves the folder
    // in place.
    fs::create_directory(remembered());
    EXPECT_FALSE(quorin::read_remembered_login(conn_, "id", "Ann", options_).ok());
    EXPECT_FALSE(quorin::has_remembered_login(conn_));
    EXPECT_FALSE(quorin::write_remembered_login(conn_, "id", "Ann", "pw", options_).ok());
    EXPECT_TRUE(fs::is_directory(remembered()));
}

// The login files protect a secret: a link at their names is never followed,
// even to a blob that would open, and taking the handed-over login removes
// the link, never what it points at.
TEST_F(SavedLogin, LoginFilesKeptAsLinksAreRefused) {
    ASSERT_TRUE(quorin::write_remembered_login(conn_, "id", "Ann", "pw", options_).ok());
    ASSERT_TRUE(quorin::write_update_login(conn_, "id", "Ann", "pw", options_).ok());
    fs::create_directories(dir_ / "elsewhere");
    // Each file is moved aside and a symlink to it is left at its old name.
    for (const fs::path& file : {remembered(), update_file()}) {
        fs::path kept = dir_ / "elsewhere" / file.filename();
        fs::rename(file, kept);
        fs::create_symlink(kept, file);
    }
    ASSERT_TRUE(quorin::read_protected_file(dir_ / "elsewhere" / "remembered-login.bin", "id", "Ann", options_))
        << "the blob itself opens";
    EXPECT_FALSE(quorin::read_remembered_login(conn_, "id", "Ann", options_).ok());
    EXPECT_FALSE(quorin::has_remembered_login(conn_));
    // The target's time is set to now_, so age cannot be the reason the take fails.
    set_mtime(dir_ / "elsewhere" / "update-login.bin", now_);
    EXPECT_FALSE(quorin::take_update_login(conn_, "id", "Ann", true, options_));
    // Taking removes the link itself, while the file it pointed at stays.
    EXPECT_FALSE(fs::is_symlink(update_file()));
    EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "update-login.bin"));
}

TEST_F(SavedLogin, ForgetAndExistence) {
    EXPECT_FALSE(quorin::has_remembered_login(conn_));
    // Forgetting succeeds when nothing exists and again after removal, but fails when a folder
    // holds the name.
    EXPECT_TRUE(quorin::forget_remembered_login(conn_).ok()) << "no folder, no file";
    ASSERT_TRUE(quorin::write_remembered_login(conn_, "id", "Ann", "pw", options_).ok());
    EXPECT_TRUE(quorin::has_remembered_login(conn_));
    EXPECT_TRUE(quorin::forget_remembered_login(conn_).ok());
    EXPECT_FALSE(fs::exists(remembered()));
    EXPECT_TRUE(quorin::forget_remembered_login(conn_).ok());
    fs::create_directory(remembered());
    EXPECT_FALSE(quorin::forget_remembered_login(conn_).ok());
    EXPECT_TRUE(fs::is_directory(remembered()));
}

TEST_F(SavedLogin, PathWithoutFolderIsInvalidInput) {
    fs::path cwd = fs::current_path();
    // The working folder is switched so a stray write would land inside the test folder. It is
    // restored before the asserts, so a failure cannot leave it changed.
    fs::current_path(dir_);
    auto w = quorin::write_protected_file("remembered-login.bin", "id", "Ann", "pw", options_);
    fs::current_path(cwd);
    ASSERT_FALSE(w.ok());
    // A bare file name with no folder is refused as invalid input, before any key or blob is
    // created.
    EXPECT_NE(w.error().text.find("invalid input"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "remembered-login.bin"));
    EXPECT_FALSE(fs::exists(options_.key_file));
}

TEST_F(SavedLogin, UpdateLoginIsTakenOnceWhileFresh) {
    struct Case {
        std::chrono::seconds age;
        bool allowed;
        bool used;
    } cases[] = {
        {0s, true, true},     {899s, true, true},   {900s, true, false},
        {5000s, true, false}, {-1s, true, false},   {10s, false, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(quorin::write_update_login(conn_, "id", "Ann", "pw", options_).ok());
        set_mtime(update_file(), now_ - c.age);
        auto got = quorin::take_update_login(conn_, "id", "Ann", c.allowed, options_);
        EXPECT_EQ(got.has_value(), c.used) << c.age.count() << " s, allowed " << c.allowed;
        if (got) {
            EXPECT_EQ(*got, "pw");
        }
        EXPECT_FALSE(fs::exists(update_file())) << "always deleted";
    }
    // Just under 900 s with a fraction still counts as 899 whole seconds.
    ASSERT_TRUE(quorin::write_update_login(conn_, "id", "Ann", "pw", options_).ok());
    // An age of 899.999 s counts as 899 whole seconds and is still accepted.
    set_mtime(update_file(), now_ - 899s - 999ms);
    EXPECT_TRUE(quorin::take_update_login(conn_, "id", "Ann", true, options_));
    // A foreign or broken file gives nothing and is deleted too.
    ASSERT_TRUE(quorin::write_update_login(conn_, "other", "Ann", "pw", options_).ok());
    set_mtime(update_file(), now_);
    EXPECT_FALSE(quorin::take_update_login(conn_, "id", "Ann", true, options_));
    EXPECT_FALSE(fs::exists(update_file()));
    EXPECT_FALSE(quorin::take_update_login(conn_, "id", "Ann", true, options_)) << "no file";
}

TEST(ProtectKeyPath, FollowsTheDataHomeRules) {
    // A fake environment lookup that answers only XDG_DATA_HOME and HOME with the given values.
    auto env = [](std::optional<std::string> xdg, std::optional<std::string> home) {
        return [=](const char* name) -> std::optional<std::string> {
            if (std::string(name) == "XDG_DATA_HOME") return xdg;
            if (std::string(name) == "HOME") return home;
            return std::nullopt;
        };
    };
    EXPECT_EQ(quorin::default_protect_key_path(env("/d", "/h")), fs::path("/d/quorin/login.key"));
    // A relative XDG_DATA_HOME is ignored in favour of HOME/.local/share. With neither variable
    // set there is no path at all.
    EXPECT_EQ(quorin::default_protect_key_path(env("rel", "/h")), fs::path("/h/.local/share/quorin/login.key"));
    EXPECT_EQ(quorin::default_protect_key_path(env(std::nullopt, "/h")), fs::path("/h/.local/share/quorin/login.key"));
    EXPECT_FALSE(quorin::default_protect_key_path(env(std::nullopt, std::nullopt)));
}

}  // namespace
