/*
 * Checks the settings layer's file handling against real temporary folders. It covers how the
 * settings, connection and cache paths follow the environment, the first-start marker, private
 * temporary files persisted over a target, reads checked for size and kind, and the lenient reader
 * and compact writer for audio device names. The helpers write, read, mode_of and names_in act on
 * the real file system, so each test sees exactly what the code left behind, down to stray
 * temporary files and permission bits. Calls facing FIFOs, folders or links run inside
 * finishes_within, which the tests use to require that the call returns rather than waits. The
 * last test has two writer threads and a reader thread, to check that a reader never sees a mix of
 * two writers' content.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <thread>
#include <atomic>

#include "app_fixture.h"
#include "file_kinds.h"
#include "temp_dir.h"
#include "audio/audio_settings.h"
#include "platform/files.h"

namespace {

namespace fs = std::filesystem;
using quorin::EnvLookup;

using quorin::test::env_of;
using quorin::test::TempDir;

// Creates or truncates the file. The temporary stream flushes and closes at the end of the
// statement, and a failed open is silently ignored.
void write(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A missing or unreadable file yields an empty string, because the failed stream produces no
    // characters. The concurrent test depends on this.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    // lstat, so a link reports its own mode and not its target's. On failure the expectation
    // records an error, and the zeroed stat gives 0.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so
    // 0600 means exactly rw for the owner.
    return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Sorted so that comparisons with expected vectors don't depend on directory iteration order.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SettingsFolder, FollowsTheEnvironmentRules) {
    // The table implies this precedence: QUORIN_CONFIG_DIR, then LOCALAPPDATA plus "Quorin", then
    // XDG_CONFIG_HOME only if absolute, then HOME/.config/quorin. An empty QUORIN_CONFIG_DIR gives
    // an empty folder and a bare "connection.json". With nothing set, the folder is
    // /tmp/quorin-<euid> and there is no connection file path at all.
    struct Case {
        std::map<std::string, std::string> env;
        std::string settings;
        std::optional<std::string> connection;
    } cases[] = {
        {{{"QUORIN_CONFIG_DIR", "/cfg"}, {"LOCALAPPDATA", "/l"}, {"HOME", "/h"}}, "/cfg", "/cfg/connection.json"},
        {{{"QUORIN_CONFIG_DIR", ""}, {"LOCALAPPDATA", "/l"}}, "", "connection.json"},
        {{{"LOCALAPPDATA", "/l"}, {"HOME", "/h"}}, "/l/Quorin", "/l/Quorin/connection.json"},
        {{{"LOCALAPPDATA", ""}, {"HOME", "/h"}}, "Quorin", "Quorin/connection.json"},
        {{{"HOME", "/h"}}, "/h/.config/quorin", "/h/.config/quorin/connection.json"},
        {{{"HOME", ""}}, ".config/quorin", ".config/quorin/connection.json"},
        {{{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/x/quorin", "/x/quorin/connection.json"},
        {{{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}}, "/h/.config/quorin", "/h/.config/quorin/connection.json"},
        {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config/quorin", "/h/.config/quorin/connection.json"},
        {{}, "/tmp/quorin-" + std::to_string(::geteuid()), std::nullopt},
    };
    for (const auto& c : cases) {
        auto env = env_of(c.env);
        EXPECT_EQ(quorin::settings_dir(env).string(), c.settings);
        auto conn = quorin::connection_file_path(env);
        // The expected settings folder is streamed so that a failure names its case.
        EXPECT_EQ(conn.has_value(), c.connection.has_value()) << c.settings;
        if (conn && c.connection) {
            EXPECT_EQ(conn->string(), *c.connection);
        }
    }
    // The shared fallback is the user's own private folder.
    fs::path fallback = quorin::settings_dir(env_of({}));
    // mode_of's lstat must succeed, so settings_dir has to leave this folder existing. Masking
    // with 077 requires no group or other permission bits at all.
    EXPECT_EQ(mode_of(fallback) & 077, 0u);
}

TEST(CacheFolder, FollowsTheEnvironmentRules) {
    // Unlike the settings folder, the cache folder has no relative or /tmp fallback. A relative or
    // empty XDG_CACHE_HOME falls back to HOME/.cache/quorin, and an empty, relative or missing
    // HOME gives none. QUORIN_CONFIG_DIR plays no part.
    struct Case {
        std::map<std::string, std::string> env;
        std::optional<std::string> folder;
    } cases[] = {
        {{{"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}}, "/x/quorin"},
        {{{"XDG_CACHE_HOME", "rel"}, {"HOME", "/h"}}, "/h/.cache/quorin"},
        {{{"XDG_CACHE_HOME", ""}, {"HOME", "/h"}}, "/h/.cache/quorin"},
        {{{"HOME", "/h"}, {"QUORIN_CONFIG_DIR", "/cfg"}}, "/h/.cache/quorin"},
        {{{"HOME", ""}}, std::nullopt},
        {{{"HOME", "h"}}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto folder = quorin::cache_dir(env_of(c.env));
        EXPECT_EQ(folder.has_value(), c.folder.has_value()) << c.folder.value_or("none");
        if (folder && c.folder) {
            EXPECT_EQ(folder->string(), *c.folder);
        }
    }
}

TEST(LaunchedMarker, FirstStartOnlyWithoutMarkerOrConnectionFile) {
    struct Case {
        bool launched;
        bool connection;
        bool first;
    } cases[] = {{false, false, true}, {false, true, false}, {true, false, false}, {true, true, false}};
    for (const auto& c : cases) {
        TempDir dir;
        fs::path conn = dir.path() / "cfg" / "connection.json";
        fs::create_directories(conn.parent_path());
        if (c.launched) write(conn.parent_path() / "launched", "keep");
        if (c.connection) write(conn, "[]");
        EXPECT_EQ(quorin::mark_launched(conn), c.first);
        EXPECT_TRUE(fs::is_regular_file(conn.parent_path() / "launched"));
        if (c.launched) {
            // An existing marker is left as it was, not rewritten.
            EXPECT_EQ(read(conn.parent_path() / "launched"), "keep");
        }
        // The first call in this folder has just made the marker, so a repeat call is never a
        // first start.
        EXPECT_FALSE(quorin::mark_launched(conn)) << "second start";
    }
}

// Whatever the user's folder holds at the marker's name, the start goes on
// at once; a start with something there is not the first one, and nothing
// is written through a link.
TEST(LaunchedMarker, ThingsOtherThanAFileAtItsNameNeverHoldTheStart) {
    using quorin::test::FileKind;
    // Every kind except a regular file. The fifo case is the one where opening the marker could
    // wait for a writer.
    for (FileKind kind : {FileKind::fifo, FileKind::folder, FileKind::dangling_link, FileKind::link_to_file}) {
        SCOPED_TRACE(quorin::test::name_of(kind));
        TempDir dir;
        fs::path conn = dir.path() / "cfg" / "connection.json";
        fs::path marker = conn.parent_path() / "launched";
        quorin::test::put_file_kind(marker, kind);
        // Starts as true, so the check below passes only if mark_launched actually ran and
        // returned false.
        bool first = true;
        ASSERT_TRUE(quorin::test::finishes_within([&] { first = quorin::mark_launched(conn); }, marker));
        EXPECT_FALSE(first);
        EXPECT_FALSE(fs::exists(conn.parent_path() / "elsewhere" / "launched.missing")) << "created through a link";
    }
}

// "connection.json" is the user's: kept as a link it still counts as there.
TEST(LaunchedMarker, ConnectionFileKeptAsALinkMeansNotTheFirstStart) {
    using quorin::test::FileKind;
    struct Case {
        FileKind kind;
        bool first;
    } cases[] = {{FileKind::link_to_file, false}, {FileKind::dangling_link, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(quorin::test::name_of(c.kind));
        TempDir dir;
        fs::path conn = dir.path() / "connection.json";
        quorin::test::put_file_kind(conn, c.kind, "[]");
        EXPECT_EQ(quorin::mark_launched(conn), c.first);
        EXPECT_TRUE(fs::is_regular_file(dir.path() / "launched"));
    }
}

// Missing parents are made 0700 and the marker 0600.
TEST(LaunchedMarker, CreatesPrivateFoldersAndSurvivesAnUncreatableOne) {
    TempDir dir;
    fs::path conn = dir.path() / "a" / "b" / "connection.json";
    EXPECT_TRUE(quorin::mark_launched(conn));
    EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "a" / "b" / "launched"), 0600u);

    write(dir.path() / "file", "x");
    // The parent "file" is a regular file, so no folder can be made. mark_launched still reports a
    // first start instead of failing.
    EXPECT_TRUE(quorin::mark_launched(dir.path() / "file" / "sub" / "connection.json"));
}

// Two temporary files in one folder get distinct names of ".tmp" plus six letters or digits, with
// mode 0600.
TEST(TempFile, IsPrivateUniqueAndRemovedUnlessPersisted) {
    TempDir dir;
    fs::path first_path;
    {
        auto a = quorin::temp_file_beside(dir.path());
        auto b = quorin::temp_file_beside(dir.path());
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_NE(a->path(), b->path());
        EXPECT_EQ(a->path().parent_path(), dir.path());
        EXPECT_TRUE(std::regex_match(a->path().filename().string(), std::regex(R"(\.tmp[A-Za-z0-9]{6})")));
        EXPECT_EQ(mode_of(a->path()), 0600u);
        first_path = a->path();
    }
    // Leaving the scope without persisting removes both a and b, so the folder is empty.
    EXPECT_FALSE(fs::exists(first_path));
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(TempFile, PersistReplacesTheTargetWhole) {
    TempDir dir;
    fs::path target = dir.path() / "audio.json";
    // The old content is 26 bytes and the new content 3. An exact "new" result proves no tail of
    // the old bytes survives.
    write(target, "old content that is longer");
    auto temp = quorin::temp_file_beside(dir.path());
    ASSERT_TRUE(temp.ok());
    ASSERT_TRUE(temp->write_all("new").ok());
    ASSERT_TRUE(temp->sync().ok());
    // persist takes the temporary file by move. Afterwards only the target name remains, with no
    // .tmp name.
    ASSERT_TRUE(quorin::persist_temp_file(std::move(*temp), target).ok());
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"audio.json"});
}

TEST(TempFile, FailuresLeaveTheTargetAndNoTemporaryFile) {
    TempDir dir;
    // A folder below a regular file cannot hold files (root is no exception).
    write(dir.path() / "plain", "x");
    auto bad = quorin::temp_file_beside(dir.path() / "plain");
    ASSERT_FALSE(bad.ok());
    // The error names the attempted path: the folder, then "/.tmp" and the random suffix, in the
    // format io_error_with_context builds.
    EXPECT_NE(bad.error().text.find("at path \"" + (dir.path() / "plain").string() + "/.tmp"), std::string::npos)
        << bad.error().text;

    // Rename over a non-empty folder fails: the folder stays, the temporary file goes.
    fs::create_directories(dir.path() / "target" / "inner");
    auto temp = quorin::temp_file_beside(dir.path());
    ASSERT_TRUE(temp.ok());
    ASSERT_TRUE(temp->write_all("data").ok());
    // Renaming a file over a non-empty folder fails. The listing then shows the folder kept and
    // the temporary file gone.
    EXPECT_FALSE(quorin::persist_temp_file(std::move(*temp), dir.path() / "target").ok());
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"plain", "target"}));

    // The whole convention at once: an unwritable folder keeps the old file.
    fs::path target = dir.path() / "keep.json";
    write(target, "old");
    // The parent "plain" is a regular file, so replace_file must fail.
    EXPECT_FALSE(quorin::replace_file(dir.path() / "plain" / "x.json", "new", quorin::FlushToDisk::yes).ok());
    EXPECT_EQ(read(target), "old");
}

// replace_file makes missing folders 0700 and the file 0600. Empty content is allowed and yields
// an empty file.
TEST(TempFile, ReplaceFileCreatesPrivateFoldersAndFiles) {
    TempDir dir;
    fs::path target = dir.path() / "n1" / "n2" / "file.json";
    ASSERT_TRUE(quorin::replace_file(target, "content", quorin::FlushToDisk::no).ok());
    EXPECT_EQ(read(target), "content");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(dir.path() / "n1"), 0700u);
    ASSERT_TRUE(quorin::replace_file(target, "", quorin::FlushToDisk::yes).ok());
    EXPECT_EQ(read(target), "");
}

TEST(IoError, ContextNamesTheTemporaryFile) {
    // No error in gives no error out. An error gets ` at path "<path>"` appended, as the expected
    // text below shows.
    EXPECT_FALSE(quorin::io_error_with_context(std::nullopt, "/x/.tmpAbC123").has_value());
    auto wrapped = quorin::io_error_with_context(quorin::Error{"No space left on device (os error 28)"},
                                                 "/x/.tmpAbC123");
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->text, "No space left on device (os error 28) at path \"/x/.tmpAbC123\"");
}

// The limit is inclusive: 100 bytes pass and 101 fail. Folders, links under refuse, FIFOs and
// missing names fail as well.
TEST(BoundedRead, ChecksSizeAndKindBeforeReading) {
    TempDir dir;
    write(dir.path() / "exact", std::string(100, 'a'));
    write(dir.path() / "over", std::string(101, 'a'));
    fs::create_directory(dir.path() / "folder");
    fs::create_symlink(dir.path() / "exact", dir.path() / "link");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);

    auto exact = quorin::read_file_bounded(dir.path() / "exact", 100, quorin::SymbolicLinks::refuse);
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact->size(), 100u);
    for (const char* name : {"over", "folder", "link", "fifo", "missing"})
        EXPECT_FALSE(quorin::read_file_bounded(dir.path() / name, 100, quorin::SymbolicLinks::refuse).ok()) << name;
}

// What sits at a file's name, read with and without following links: only a
// regular file (reached through a link when links are followed) gives its
// content; nothing waits.
TEST(BoundedRead, FollowsLinksOnlyWhenAskedAndNeverWaits) {
    using quorin::SymbolicLinks;
    using quorin::test::FileKind;
    // Only a regular file, or a link to one while links are followed, yields content. A dangling
    // link, FIFO or folder never does.
    struct Case {
        FileKind kind;
        SymbolicLinks links;
        bool read;
    } cases[] = {
        {FileKind::regular, SymbolicLinks::follow, true},
        {FileKind::regular, SymbolicLinks::refuse, true},
        {FileKind::link_to_file, SymbolicLinks::follow, true},
        {FileKind::link_to_file, SymbolicLinks::refuse, false},
        {FileKind::dangling_link, SymbolicLinks::follow, false},
        {FileKind::dangling_link, SymbolicLinks::refuse, false},
        {FileKind::fifo, SymbolicLinks::follow, false},
        {FileKind::fifo, SymbolicLinks::refuse, false},
        {FileKind::folder, SymbolicLinks::follow, false},
        {FileKind::folder, SymbolicLinks::refuse, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(quorin::test::name_of(c.kind)) +
                     (c.links == SymbolicLinks::follow ? ", following links" : ", refusing links"));
        TempDir dir;
        fs::path file = dir.path() / "audio.json";
        quorin::test::put_file_kind(file, c.kind, "content");
        // Preset to an error, so a lambda that never ran cannot pass as a read.
        quorin::Result<std::string> got = quorin::Error{"not run"};
        ASSERT_TRUE(quorin::test::finishes_within([&] { got = quorin::read_file_bounded(file, 100, c.links); }, file));
        EXPECT_EQ(got.ok(), c.read);
        if (got.ok()) {
            EXPECT_EQ(*got, "content");
        }
    }
    // A link to a file over the limit is refused like the file itself.
    TempDir dir;
    quorin::test::put_file_kind(dir.path() / "big", FileKind::link_to_file, std::string(101, 'a'));
    // After following the link, the limit applies to the target's size: 101 bytes against 100.
    EXPECT_FALSE(quorin::read_file_bounded(dir.path() / "big", 100, SymbolicLinks::follow).ok());
}

TEST(AudioSettingsFile, ReadsLeniently) {
    using Names = std::pair<std::optional<std::string>, std::optional<std::string>>;
    struct Case {
        std::string content;
        // A field reads as none when it is null or an empty string. Extra keys, whitespace and key
        // order are ignored, and escapes are decoded. A wrong type, a non-object, trailing text, a
        // UTF-8 BOM, invalid UTF-8 or an empty file drops the whole file, not just one field.
        Names expected;
    } cases[] = {
        {R"({"input":"Mic","output":"Speakers"})", {"Mic", "Speakers"}},
        {" {\"output\" : \"Колонки\",\n\"other\":[1], \"input\":null}\r\n\t", {std::nullopt, "Колонки"}},
        {R"({"input":"","output":"Speakers"})", {std::nullopt, "Speakers"}},
        {R"({"input":"q\"b\\s"})", {"q\"b\\s", std::nullopt}},
        {R"({"input":1})", {}},
        {R"(["Mic","Speakers"])", {}},
        {"null", {}},
        {R"({"input":"Mic"} x)", {}},
        {"\xEF\xBB\xBF{\"input\":\"Mic\"}", {}},
        {"{\"input\":\"M\xFF\"}", {}},
        {"", {}},
    };
    TempDir dir;
    fs::path path = dir.path() / "audio.json";
    for (const auto& c : cases) {
        write(path, c.content);
        auto s = quorin::read_audio_settings(path);
        EXPECT_EQ(s.input, c.expected.first) << c.content;
        EXPECT_EQ(s.output, c.expected.second) << c.content;
    }
    // A missing file and a folder at the name both read as default settings, not as errors.
    EXPECT_EQ(quorin::read_audio_settings(dir.path() / "missing.json"), quorin::AudioSettings{});
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(quorin::read_audio_settings(path), quorin::AudioSettings{});
}

TEST(AudioSettingsFile, SavesCompactAndReadsBack) {
    TempDir dir;
    fs::path path = dir.path() / "new" / "deeper" / "audio.json";
    // Returns bool and creates both missing folders. The defaults give 28 bytes:
    // {"input":null,"output":null}.
    ASSERT_TRUE(quorin::save_audio_settings({}, path));
    EXPECT_EQ(read(path), R"({"input":null,"output":null})");
    EXPECT_EQ(read(path).size(), 28u);

    // An empty input name is written as "" and reads back as none.
    ASSERT_TRUE(quorin::save_audio_settings({"", "Колонки"}, path));
    EXPECT_EQ(read(path), R"({"input":"","output":"Колонки"})");
    EXPECT_EQ(quorin::read_audio_settings(path), (quorin::AudioSettings{std::nullopt, "Колонки"}));

    // A quote, a backslash, a newline, a control byte and Cyrillic must survive escaping and
    // reading back.
    const std::string tricky = "q\"b\\s\n\x01Ж";
    const std::string big(1000000, 'n');
    // With both names a million bytes long the file is 2,000,024 bytes. Reading it back succeeds,
    // so the reader's size limit lies between that and the 100,000,000 bytes refused below.
    for (const auto& name : {tricky, big}) {
        ASSERT_TRUE(quorin::save_audio_settings({name, name}, path));
        EXPECT_EQ(quorin::read_audio_settings(path), (quorin::AudioSettings{name, name}));
    }
    // Holds for the last file, whose names contain no spaces, so any space would have come from
    // the writer's formatting.
    EXPECT_EQ(read(path).find(' '), std::string::npos);
    std::size_t entries = 0;
    // Only audio.json is in the folder: no temporary file survived the saves.
    for ([[maybe_unused]] auto& e : fs::directory_iterator(path.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file is left";

    // A folder that cannot be made leaves the old file and no temporary file.
    write(dir.path() / "blocker", "x");
    // "blocker" is a regular file, so the folder cannot be made and save returns false.
    EXPECT_FALSE(quorin::save_audio_settings({"Mic", std::nullopt}, dir.path() / "blocker" / "audio.json"));
    // A move that fails (the target is a folder) keeps what was there.
    fs::create_directories(dir.path() / "target" / "audio.json" / "inner");
    EXPECT_FALSE(quorin::save_audio_settings({"Mic", std::nullopt}, dir.path() / "target" / "audio.json"));
    // Saving onto a non-empty folder fails. The folder and its content stay, and the target folder
    // holds no leftover temporary file.
    EXPECT_TRUE(fs::is_directory(dir.path() / "target" / "audio.json" / "inner"));
    entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path() / "target")) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(AudioSettingsFile, HostileFilesReadAsSystemDevices) {
    TempDir dir;
    fs::path path = dir.path() / "audio.json";
    // 100 MB, sparse: refused by its size before reading.
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // ftruncate extends the file sparsely to 100,000,000 bytes without writing them. Only a
        // check of the size can refuse it cheaply.
        ASSERT_EQ(::ftruncate(fd, 100'000'000), 0);
        ::close(fd);
    }
    EXPECT_EQ(quorin::read_audio_settings(path), quorin::AudioSettings{});
    fs::remove(path);
    // A FIFO with no writer must not block.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(quorin::read_audio_settings(path), quorin::AudioSettings{});
    fs::remove(path);
    // A name of invalid UTF-8 damages the whole file.
    write(path, "{\"input\":\"ok\",\"output\":\"\xC3\x28\"}");
    EXPECT_EQ(quorin::read_audio_settings(path), quorin::AudioSettings{});
    // Truncated, doubled and nested.
    for (const char* text : {R"({"input":"Mic")", R"({"input":"Mic"}{"input":"Mic"})", R"({"input":{"name":"Mic"}})",
                             R"({"input":true,"output":["x"]})"}) {
        write(path, text);
        EXPECT_EQ(quorin::read_audio_settings(path), quorin::AudioSettings{}) << text;
    }
}

TEST(AudioSettingsFile, StartStateHasMicrophoneMutedAndSoundOn) {
    TempDir dir;
    write(dir.path() / "audio.json", R"({"input":"Mic","output":null})");
    // load_audio_settings takes the folder and reads audio.json inside it. Whatever the file says,
    // the start state has the microphone off, sound on and both timers empty.
    auto start = quorin::load_audio_settings(dir.path());
    EXPECT_EQ(start.settings.input, "Mic");
    EXPECT_FALSE(start.settings.output);
    EXPECT_TRUE(start.mic_off);
    EXPECT_FALSE(start.sound_off);
    EXPECT_FALSE(start.audio_restart_at);
    EXPECT_FALSE(start.last_audio_reconnect);
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

}  // namespace

namespace {

// Two writers replacing one file at once: the last rename wins and the file
// is always one writer's whole content, never a mix.
TEST(TempFile, ConcurrentWritersNeverMixTheirContent) {
    TempDir dir;
    fs::path target = dir.path() / "shared.json";
    // The two lengths differ, so a shorter write landing over a longer file in place would show as
    // a mix that equals neither string.
    const std::string a(200000, 'a'), b(100000, 'b');
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        // An empty read is allowed, because before the first rename the file is missing and read
        // returns "". Any other read must be one whole string.
        while (!stop) {
            std::string seen = read(target);
            if (!seen.empty() && seen != a && seen != b) ++torn;
        }
    });
    // An ASSERT inside the lambda returns only from the lambda, but it still marks the test
    // failed.
    std::thread wa([&] { for (int i = 0; i < 50; ++i) ASSERT_TRUE(quorin::replace_file(target, a, quorin::FlushToDisk::no).ok()); });
    std::thread wb([&] { for (int i = 0; i < 50; ++i) ASSERT_TRUE(quorin::replace_file(target, b, quorin::FlushToDisk::no).ok()); });
    wa.join();
    wb.join();
    // Set only after both writers have joined, so the reader watches every replacement.
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    std::string last = read(target);
    EXPECT_TRUE(last == a || last == b);
    // A hundred replacements leave no temporary files behind.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared.json"});
}

}  // namespace
