// The release download against real servers on 127.0.0.1: nginx serving a
// feed published with the packing tool's code (ranges are nginx's own), and
// a scripted server for what nginx does not do (ignored or wrong ranges,
// cut connections, corrupt bytes, stalls, errors). Retry pauses are recorded,
// not slept.
#include "update/transfer.h"

#include "nginx_fixture.h"
#include "child_output.h"
#include "fsync_faults.h"
#include "release_fixture.h"
#include "release_pack.h"
#include "sanitizer.h"
#include "scripted_http.h"
#include "tar_package.h"
#include "temp_dir.h"
#include "versions.h"
#include "platform/files.h"
#include "update/stored_release.h"

#include <curl/curl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <thread>
#include <mutex>
#include <random>

#include <quorin/text.h>

namespace quorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// libcurl is opened by the first test that needs it, not by every process
// of the test program.
bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t v = gen();
        std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, size - i));
    }
    return out;
}

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// CPU time of the calling thread: unlike the wall clock, a busy machine
// does not add to it.
std::chrono::nanoseconds thread_cpu_time() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A package as the packing tool makes it, from one program file of `size` random bytes.
pack::PublishedRelease publish(const std::string& program, const std::string& version = test::version_after()) {
    pack::ReleaseInfo info{version, "client-" + version + ".msi", "wss://chat.example.org/ws", ""};
    std::string package = pack::tar_package({pack::PackedFile{"quorin", program, true}});
    return pack::publish_package(std::move(package), info, test::test_keys().release1).value();
}

Release release_of(const pack::PublishedRelease& published) {
    return parse_release(published.manifest, built_in_release_keys().release_keys).value();
}

void write_feed(const fs::path& feed, const pack::PublishedRelease& published,
                const std::string& version = test::version_after()) {
    std::string error;
    pack::ReleaseInfo info{version, "client-" + version + ".msi", "wss://chat.example.org/ws", ""};
    ASSERT_TRUE(pack::write_feed(feed, info, published, error)) << error;
}

// What a download told the window, in order, and the pauses it asked for.
struct Recorded {
    std::vector<UpdateEvent> events;
    std::vector<std::chrono::seconds> sleeps;
    std::variant<fs::path, std::string> result;

    std::vector<std::pair<std::uint64_t, std::uint32_t>> retries() const {
        std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
        for (const auto& e : events)
            if (auto* r = std::get_if<update_event::Retrying>(&e)) out.emplace_back(r->delay_seconds, r->attempt);
        return out;
    }
    std::vector<update_event::Progress> progress() const {
        std::vector<update_event::Progress> out;
        for (const auto& e : events)
            if (auto* p = std::get_if<update_event::Progress>(&e)) out.push_back(*p);
        return out;
    }
    std::string text() const {
        if (auto* t = std::get_if<std::string>(&result)) return *t;
        return "folder";
    }
    // Progress of one transfer only: an assembled file that failed its
    // check would be followed, silently, by a whole-file transfer from 0.
    bool one_transfer() const {
        const auto all = progress();
        for (std::size_t i = 1; i < all.size(); ++i)
            if (all[i].total != all[0].total || all[i].done < all[i - 1].done) return false;
        return true;
    }
};

// Limits that no transfer here comes near, throttled ones and a loaded
// machine under the sanitizer included; a test that needs a limit to run
// out sets its own.
HttpLimits patient_limits() {
    HttpLimits limits;
    limits.connect = 10s;
    limits.request = 60s;
    return limits;
}

UpdateDownloadOptions download_options(const std::string& feed_url, const fs::path& settings, Recorded& recorded,
                                       std::vector<fs::path> bases = {}, HttpLimits limits = patient_limits()) {
    UpdateDownloadOptions options;
    options.env = [feed_url](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "QUORIN_FEED") return feed_url;
        return std::nullopt;
    };
    options.limits = limits;
    options.settings_folder = settings;
    options.sleep = [&recorded](std::chrono::seconds s) { recorded.sleeps.push_back(s); };
    options.base_candidates = std::move(bases);
    return options;
}

Recorded run_download(const std::string& feed_url, const Release& release, const fs::path& settings,
                      std::vector<fs::path> bases = {}, HttpLimits limits = patient_limits()) {
    Recorded recorded;
    auto channel = open_update_channel();
    update_download_thread(UpdateSender{channel.sender, Repainter{}}, release,
                           download_options(feed_url, settings, recorded, std::move(bases), limits));
    UpdateEvent event;
    while (channel.receiver.try_receive(event) == QueueReceive::Item) {
        if (auto* done = std::get_if<update_event::Downloaded>(&event))
            recorded.result = done->result;
        else
            recorded.events.push_back(std::move(event));
    }
    return recorded;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// ---- Block maps -----------------------------------------------------------

Release sized_release(std::uint64_t size, std::string sha = std::string(64, 'a')) {
    Release release;
    release.size = size;
    release.sha256 = std::move(sha);
    return release;
}

std::string line(std::uint64_t length, char digit = 'b') { return std::to_string(length) + " " + std::string(64, digit) + "\n"; }

TEST(BlockMap, AcceptsAndRejectsWholeTexts) {
    const std::string header = "QUORIN-BLOCKS-1 " + std::string(64, 'A') + "\n";
    struct Case {
        const char* name;
        std::uint64_t size;
        std::string text;
        bool accepted;
    } cases[] = {
        {"upper-case header for lower-case manifest", 20000, header + line(10000) + line(10000), true},
        {"CRLF lines", 20000, "QUORIN-BLOCKS-1 " + std::string(64, 'a') + "\r\n" + "10000 " + std::string(64, 'b') + "\r\n" + "+10000 " + std::string(64, 'C') + "\r\n", true},
        {"no final line break", 20000, header + line(10000) + "10000 " + std::string(64, 'b'), true},
        {"short last block", 8192 + 5, header + line(8192) + line(5), true},
        {"short block not last", 8191 + 8192, header + line(8191) + line(8192), false},
        {"block over 65,536", 65537, header + line(65537), false},
        {"block of 0 bytes", 8192, header + line(0) + line(8192), false},
        {"negative length", 8192, header + "-5 " + std::string(64, 'b') + "\n", false},
        {"plus alone", 8192, header + "+ " + std::string(64, 'b') + "\n", false},
        {"63-digit hash", 8192, header + "8192 " + std::string(63, 'b') + "\n", false},
        {"total one byte short", 20001, header + line(10000) + line(10000), false},
        {"total one byte over", 19999, header + line(10000) + line(10000), false},
        {"header only", 8192, header, false},
        {"empty line inside", 20000, header + "\n" + line(10000) + line(10000), false},
        {"other installer", 8192, "QUORIN-BLOCKS-1 " + std::string(64, 'c') + "\n" + line(8192), false},
        {"empty", 8192, "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_block_map(c.text, sized_release(c.size)).has_value(), c.accepted) << c.name;
}

TEST(BlockMap, SizeLimitIsCheckedBeforeParsing) {
    // 1 MiB: at most 10,500 bytes. Pad the last line's hash position with a "+"-free text of exact length.
    const std::uint64_t size = 1048576;
    ASSERT_EQ(block_map_size_limit(size), 10500u);
    std::string text = "QUORIN-BLOCKS-1 " + std::string(64, 'a') + "\n";
    for (int i = 0; i < 16; ++i) text += line(65536);
    // Leading zeros are decimal digits: grow the first length to hit the limit exactly.
    std::string at_limit = text;
    at_limit.insert(81, std::string(10500 - text.size(), '0'));
    ASSERT_EQ(at_limit.size(), 10500u);
    EXPECT_TRUE(parse_block_map(at_limit, sized_release(size)));
    std::string over = at_limit;
    over.insert(81, "0");
    EXPECT_FALSE(parse_block_map(over, sized_release(size)));
    // Ten million lines are refused by length alone.
    std::string huge = "QUORIN-BLOCKS-1 " + std::string(64, 'a') + "\n";
    huge.reserve(huge.size() + 40'000'000);
    for (int i = 0; i < 10'000'000; ++i) huge += "1 a\n";
    // Splitting forty megabytes into lines costs this thread far more than
    // comparing a length does, however slow the build.
    const auto cpu_before = thread_cpu_time();
    EXPECT_FALSE(parse_block_map(huge, sized_release(size)));
    EXPECT_LT(thread_cpu_time() - cpu_before, 20ms);
}

TEST(BlockMap, ChunkerTableFixedBlocksAndPackerMapAgree) {
    auto table = chunker_table();
    EXPECT_EQ(table[0], 0x510C4619u);
    EXPECT_EQ(table[1], 0xE02E553Eu);
    EXPECT_EQ(table[255], 0xEF588093u);
    BlockMap fixed = fixed_block_map(65537);
    ASSERT_EQ(fixed.blocks.size(), 2u);
    EXPECT_EQ(fixed.blocks[0].length, 65536u);
    EXPECT_EQ(fixed.blocks[1].length, 1u);
    EXPECT_EQ(fixed.index.size(), 2u);
    // The packer's map is what the client parses for the same package.
    auto published = publish(random_bytes(3'000'000, 1));
    auto map = parse_block_map(published.block_map, release_of(published));
    ASSERT_TRUE(map);
    for (const Block& b : map->blocks) {
        EXPECT_GE(b.length, 1u);
        EXPECT_LE(b.length, kMaxBlockLength);
    }
    EXPECT_GT(map->blocks.size(), 40u);
}

// The rule the packer and the client share, rolled from each chunk's first
// byte: a chunk ends at the first place from 8,192 bytes on where the low 14
// bits of the rolling sum are zero, else at 65,536 bytes or the content's end.
std::vector<std::uint64_t> chunk_lengths_by_the_rule(std::string_view content) {
    const ChunkerTable table = chunker_table();
    std::vector<std::uint64_t> lengths;
    std::size_t start = 0;
    while (start < content.size()) {
        const std::size_t limit = std::min<std::size_t>(content.size() - start, 65536);
        std::size_t length = limit;
        std::uint32_t h = 0;
        for (std::size_t i = 0; i < limit; ++i) {
            h = h * 2 + table[static_cast<unsigned char>(content[start + i])];
            if (i >= 8191 && (h & 0x3FFF) == 0) {
                length = i + 1;
                break;
            }
        }
        lengths.push_back(length);
        start += length;
    }
    return lengths;
}

TEST(BlockMap, ChunksEndWhereTheRollingRuleSays) {
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"random", random_bytes(3'000'000, 40)},
        {"one byte repeated: only whole blocks", std::string(300'000, '\x07')},
        {"shorter than the least chunk", random_bytes(8'000, 41)},
        {"random then repeated", random_bytes(100'000, 42) + std::string(100'000, '\0')},
        {"empty", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto bytes = std::span(reinterpret_cast<const unsigned char*>(k.content.data()), k.content.size());
        const auto lengths = chunk_lengths(bytes, chunker_table());
        EXPECT_EQ(lengths, chunk_lengths_by_the_rule(k.content));
        if (k.content.size() > 200'000) {
            EXPECT_GT(std::set<std::uint64_t>(lengths.begin(), lengths.end()).size(), 1u);
        }
    }
}

TEST(PackRelease, RefusesNamesAnInstallerWouldRefuse) {
    for (const char* bad : {"/etc/passwd", "../x", "a/../b", "a//b", "./a", "a b", ""})
        EXPECT_FALSE(pack::is_safe_member_name(bad)) << bad;
    EXPECT_TRUE(pack::is_safe_member_name("lib/quorin.so"));
    test::TempDir dir;
    write_file(dir.path() / "a.txt", "x");
    fs::create_symlink("/etc/passwd", dir.path() / "link");
    std::string error;
    EXPECT_FALSE(pack::collect_folder(dir.path(), error));
    EXPECT_NE(error.find("link"), std::string::npos);
}

// ---- Against nginx --------------------------------------------------------

class DownloadOnNginx : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(curl_ready());
        old_program_ = random_bytes(3'000'000, 7);
        // The new program: the old one with 2 % of its bytes changed in a few places.
        new_program_ = old_program_;
        for (std::size_t at : {100'000u, 1'500'000u, 2'600'000u})
            for (std::size_t i = 0; i < 20'000; ++i) new_program_[at + i] ^= 0x5A;
        old_ = publish(old_program_, test::version_before());
        new_ = publish(new_program_);
        write_feed(feed_.path() / "feed", new_);
        write_file(base_.path() / "quorin-update-base.msi", old_.package);
        nginx_ = std::make_unique<test::NginxFixture>(feed_.path(), limit_);
        ASSERT_TRUE(nginx_->ok()) << nginx_->error_log();
    }
    fs::path folder() const { return settings_.path() / "updates" / new_.sha256; }

    std::string limit_;
    std::string old_program_, new_program_;
    pack::PublishedRelease old_, new_;
    test::TempDir feed_, base_, settings_;
    std::unique_ptr<test::NginxFixture> nginx_;
};

TEST_F(DownloadOnNginx, FreshBlockDownloadLeavesOnlyTheInstallerAndItsManifest) {
    Recorded r = run_download(nginx_->url("feed/"), release_of(new_), settings_.path());
    ASSERT_EQ(r.text(), "folder");
    EXPECT_EQ(std::get<fs::path>(r.result), folder());
    EXPECT_EQ(names_in(folder()), (std::set<std::string>{"transfer.lock", "client.msi", "release.txt"}));
    EXPECT_EQ(read_file(folder() / "client.msi"), new_.package);
    EXPECT_EQ(read_file(folder() / "release.txt"), new_.manifest);
    ASSERT_FALSE(r.progress().empty());
    EXPECT_EQ(r.progress().back().done, r.progress().back().total);
    EXPECT_TRUE(r.one_transfer()) << "the assembled file failed its digest";
    EXPECT_TRUE(std::holds_alternative<update_event::Verifying>(r.events.back()));
}

// Write calls this process has made so far: /proc's "syscw".
std::uint64_t writes_by_process() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "syscw:") return value;
    return 0;
}

// The blocks of a range reach the work file together: a download makes
// far fewer write calls than it fetches blocks (one each was thousands of
// small writes for a large release).
TEST_F(DownloadOnNginx, FetchedBlocksAreWrittenTogetherNotOneByOne) {
    const auto blocks = static_cast<std::uint64_t>(std::count(new_.block_map.begin(), new_.block_map.end(), '\n') - 1);
    ASSERT_GT(blocks, 60u);
    const std::uint64_t before = writes_by_process();
    Recorded r = run_download(nginx_->url("feed/"), release_of(new_), settings_.path());
    const std::uint64_t writes = writes_by_process() - before;
    ASSERT_EQ(r.text(), "folder");
    EXPECT_EQ(read_file(folder() / "client.msi"), new_.package);
    EXPECT_TRUE(r.one_transfer()) << "the assembled file failed its digest";
    EXPECT_LT(writes, blocks / 2) << writes << " write calls for " << blocks << " blocks";
}

TEST_F(DownloadOnNginx, DeltaFetchesOnlyTheChangedBlocks) {
    Recorded r = run_download(nginx_->url("feed/"), release_of(new_), settings_.path(),
                              {base_.path() / "quorin-update-base.msi"});
    ASSERT_EQ(r.text(), "folder");
    EXPECT_EQ(read_file(folder() / "client.msi"), new_.package);
    auto first = r.progress().front();
    EXPECT_EQ(first.done, 0u);
    // 60,000 changed bytes touch at most a few blocks each side of a change.
    EXPECT_LT(first.total, new_.package.size() / 10) << first.total;
    EXPECT_TRUE(r.one_transfer()) << "the assembled file failed its digest";
}

TEST_F(DownloadOnNginx, MatchingInstallerIsTakenWithoutAnyRequest) {
    write_file(folder() / "client.msi", new_.package);
    Recorded r = run_download("http://127.0.0.1:1/feed/", release_of(new_), settings_.path());
    ASSERT_EQ(r.text(), "folder");
    ASSERT_EQ(r.events.size(), 2u);
    auto p = std::get<update_event::Progress>(r.events[0]);
    EXPECT_EQ(p.done + p.total, 0u);
    EXPECT_TRUE(std::holds_alternative<update_event::Verifying>(r.events[1]));
}

TEST_F(DownloadOnNginx, RefusalsBeforeAnyTransfer) {
    Release older = release_of(old_);
    EXPECT_EQ(run_download(nginx_->url("feed/"), older, settings_.path()).text(), kNotNewerText);
    EXPECT_FALSE(fs::exists(settings_.path() / "updates"));

    // A file name leaving the feed's folder never reaches the server.
    Release escaping = release_of(new_);
    escaping.file = "../client-" + test::version_after() + ".msi";
    EXPECT_EQ(run_download(nginx_->url("feed/"), escaping, settings_.path()).text(), kBadInstallerAddressText);
    // The manifest verifier refuses such a name in the first place.
    std::string manifest = new_.manifest;
    manifest.replace(manifest.find("File=") + 5, 0, "../");
    EXPECT_FALSE(parse_release(manifest, built_in_release_keys().release_keys));

    // Another holder of the lock: the download stops at once.
    fs::create_directories(folder());
    int fd = ::open((folder() / "transfer.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(run_download(nginx_->url("feed/"), release_of(new_), settings_.path()).text(), kDownloadLockedText);
    ::close(fd);
    EXPECT_EQ(run_download(nginx_->url("feed/"), release_of(new_), settings_.path()).text(), "folder");
}

TEST_F(DownloadOnNginx, SmallInstallerTakesTheWholeFileTransfer) {
    auto small = publish(random_bytes(1'048'576 - 4096, 3));  // tar overhead makes it just under 1 MiB
    ASSERT_LT(small.package.size(), 1'048'576u);
    write_feed(feed_.path() / "small", small);
    Recorded r = run_download(nginx_->url("small/"), release_of(small), settings_.path());
    ASSERT_EQ(r.text(), "folder");
    EXPECT_EQ(read_file(settings_.path() / "updates" / small.sha256 / "client.msi"), small.package);
    EXPECT_FALSE(fs::exists(settings_.path() / "updates" / small.sha256 / "block-map.txt"));
}

// Bytes this process has read from files (and pipes) so far: /proc's
// "rchar". Socket reads of the HTTP client do not count.
std::uint64_t bytes_read_by_process() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// The whole-file transfer checks the installer from the bytes as they were
// written: only what an earlier run left is read back, never the whole file.
TEST_F(DownloadOnNginx, WholeFileTransferReadsBackOnlyWhatAnEarlierRunLeft) {
    auto small = publish(random_bytes(1'000'000, 5));
    write_feed(feed_.path() / "small", small);
    const fs::path dir = settings_.path() / "updates" / small.sha256;
    struct Case {
        const char* name;
        std::size_t kept;  // correct bytes already in "download.part"
    } cases[] = {{"fresh", 0}, {"resumed", 600'000}};
    // Manifests, keys and the like: far less than the installer.
    constexpr std::uint64_t kSlack = 150'000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        if (c.kept > 0) {
            fs::create_directories(dir);
            write_file(dir / "download.part", small.package.substr(0, c.kept));
        }
        const std::uint64_t before = bytes_read_by_process();
        Recorded r = run_download(nginx_->url("small/"), release_of(small), settings_.path());
        const std::uint64_t read = bytes_read_by_process() - before;
        ASSERT_EQ(r.text(), "folder");
        EXPECT_EQ(read_file(dir / "client.msi"), small.package);
        EXPECT_GE(read, c.kept) << "the earlier run's bytes were not checked";
        EXPECT_LT(read, c.kept + kSlack) << "the installer (" << small.package.size() << " bytes) was read back";
    }
}

TEST_F(DownloadOnNginx, BadBlockMapsFallBackToFixedBlocks) {
    const fs::path map_path = feed_.path() / "feed" / ("Quorin-Blocks-" + new_.sha256 + ".txt");
    const std::string header = "QUORIN-BLOCKS-1 " + new_.sha256 + "\n";
    std::string ten_million = header;
    for (int i = 0; i < 10'000'000; ++i) ten_million += "1 a\n";
    const std::string maps[] = {header + line(0) + line(new_.package.size()),
                                header + line(70000),
                                header + line(new_.package.size() + 1),
                                "QUORIN-BLOCKS-1 " + std::string(64, 'f') + "\n" + line(new_.package.size()),
                                ten_million};
    for (const auto& map : maps) {
        write_file(map_path, map);
        test::TempDir settings;
        Recorded r = run_download(nginx_->url("feed/"), release_of(new_), settings.path());
        ASSERT_EQ(r.text(), "folder");
        EXPECT_EQ(read_file(settings.path() / "updates" / new_.sha256 / "client.msi"), new_.package);
    }
}

TEST_F(DownloadOnNginx, WrongMapIsAbandonedForTheWholeFile) {
    // A map that parses but does not describe what the feed serves.
    auto other = publish(random_bytes(new_program_.size(), 9));
    ASSERT_EQ(other.package.size(), new_.package.size()) << "same tar size expected";
    std::string map = other.block_map;
    map.replace(16, 64, new_.sha256);
    write_file(feed_.path() / "feed" / ("Quorin-Blocks-" + new_.sha256 + ".txt"), map);
    Recorded r = run_download(nginx_->url("feed/"), release_of(new_), settings_.path());
    ASSERT_EQ(r.text(), "folder");
    EXPECT_EQ(read_file(folder() / "client.msi"), new_.package);
}

// A child process downloads from a throttled nginx and is killed with
// SIGKILL; the next run keeps what was written and verified.
class KilledDownload : public DownloadOnNginx {
protected:
    KilledDownload() { limit_ = "limit_rate 256k;"; }
};

// A download in a child process, which passes the bytes done of each
// Progress into a pipe as they come: the test kills it at a point of the
// transfer, not at a point in time.
struct ChildDownload {
    pid_t pid = -1;
    int progress = -1;  // the pipe's reading end
};

ChildDownload start_child_download(const std::string& feed, const Release& release, const fs::path& settings) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Recorded recorded;
        auto channel = open_update_channel();
        std::thread download([&] {
            update_download_thread(UpdateSender{channel.sender, Repainter{}}, release,
                                   download_options(feed, settings, recorded));
        });
        UpdateEvent event;
        while (channel.receiver.receive(event) && !std::holds_alternative<update_event::Downloaded>(event))
            if (auto* p = std::get_if<update_event::Progress>(&event))
                (void)!::write(fds[1], &p->done, sizeof p->done);
        download.join();
        ::_exit(0);
    }
    ::close(fds[1]);
    if (pid < 0) ::close(fds[0]);
    return {pid, pid < 0 ? -1 : fds[0]};
}

// Reads the child's Progress figures until one reaches `bytes`; false when
// the child ended first or `limit` passed.
bool wait_for_progress(int fd, std::uint64_t bytes, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        std::uint64_t done = 0;
        if (::read(fd, &done, sizeof done) != static_cast<ssize_t>(sizeof done)) return false;
        if (done >= bytes) return true;
    }
}

// SIGKILL, reap, and close the pipe.
void kill_child(ChildDownload& child) {
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    ::close(child.progress);
}

TEST_F(KilledDownload, BlockTransferResumesFromVerifiedBlocks) {
    ChildDownload child = start_child_download(nginx_->url("feed/"), release_of(new_), settings_.path());
    ASSERT_GT(child.pid, 0);
    // Killed once twice the bytes checked below are placed: at the throttled
    // rate the rest of the package takes seconds more.
    const bool placed = wait_for_progress(child.progress, 512u * 1024, 60s);
    kill_child(child);
    ASSERT_TRUE(placed) << "the killed run placed too few blocks";
    ASSERT_TRUE(fs::exists(folder() / "delta.part"));
    ASSERT_FALSE(fs::exists(folder() / "client.msi"));
    // The lock died with the process.
    Recorded r = run_download(nginx_->url("feed/"), release_of(new_), settings_.path());
    ASSERT_EQ(r.text(), "folder");
    auto first = r.progress().front();
    EXPECT_GT(first.done, 256u * 1024) << "blocks of the killed run were fetched again";
    EXPECT_LT(first.done, first.total);
    EXPECT_EQ(read_file(folder() / "client.msi"), new_.package);
}

TEST_F(KilledDownload, WholeFileTransferResumesFromItsLength) {
    auto small = publish(random_bytes(900'000, 4));
    write_feed(feed_.path() / "small", small);
    const fs::path dir = settings_.path() / "updates" / small.sha256;
    ChildDownload child = start_child_download(nginx_->url("small/"), release_of(small), settings_.path());
    ASSERT_GT(child.pid, 0);
    // Killed at its first bytes: at the throttled rate the rest takes seconds.
    const bool started = wait_for_progress(child.progress, 1, 60s);
    kill_child(child);
    ASSERT_TRUE(started) << "the killed run wrote nothing";
    const auto kept = fs::file_size(dir / "download.part");
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, small.package.size());
    Recorded r = run_download(nginx_->url("small/"), release_of(small), settings_.path());
    ASSERT_EQ(r.text(), "folder");
    EXPECT_EQ(r.progress().front().done, kept);
    EXPECT_EQ(read_file(dir / "client.msi"), small.package);
}

// A file size limit in a child stands in for a full disk.
std::string download_with_file_limit(const std::string& feed, const Release& release, const fs::path& settings,
                                     rlim_t limit) {
    return test::text_of_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit rl{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        return run_download(feed, release, settings).text();
    });
}

TEST_F(DownloadOnNginx, FullDiskGivesTheFileTextAndKeepsThePartialData) {
    const std::string efbig = "Не удалось прочитать или сохранить файл обновления. Код системы 27.";
    auto small = publish(random_bytes(900'000, 5));
    write_feed(feed_.path() / "small", small);
    const fs::path dir = settings_.path() / "updates" / small.sha256;
    EXPECT_EQ(download_with_file_limit(nginx_->url("small/"), release_of(small), settings_.path(), 300'000), efbig);
    EXPECT_EQ(fs::file_size(dir / "download.part"), 300'000u);
    EXPECT_FALSE(fs::exists(dir / "client.msi"));
    // Room again: the same download continues and succeeds.
    EXPECT_EQ(run_download(nginx_->url("small/"), release_of(small), settings_.path()).text(), "folder");
    EXPECT_EQ(read_file(dir / "client.msi"), small.package);

    // The block transfer cannot even size its work file.
    EXPECT_EQ(download_with_file_limit(nginx_->url("feed/"), release_of(new_), settings_.path(), 1'000'000), efbig);
    EXPECT_FALSE(fs::exists(folder() / "client.msi"));
}

// ---- Against the scripted server -----------------------------------------

Digest digest_of(std::string_view bytes) {
    return sha256_of_bytes(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}


struct RangeAsk {
    std::uint64_t first = 0, last = 0;
};

std::optional<RangeAsk> range_of(const std::string& head) {
    auto at = head.find("\r\nRange: bytes=");
    if (at == std::string::npos) return std::nullopt;
    RangeAsk r;
    if (std::sscanf(head.c_str() + at + 15, "%lu-%lu", &r.first, &r.last) != 2) return std::nullopt;
    return r;
}

enum class Fault {
    None,
    IgnoreRange,
    WrongContentRange,
    Cut100K,
    CorruptRanges,
    CorruptRangesNoMap,  // fixed blocks: only the check of the assembled file sees it
    CorruptAll,
    Stall,
    Status503,
    Status404
};

// Serves one published release at /feed/ with the given fault.
class FaultyFeed {
public:
    FaultyFeed(const pack::PublishedRelease& release, Fault fault)
        : release_(release), fault_(fault), server_([this](int, const std::string& head, test::HttpPeer& peer) {
              serve(head, peer);
          }) {}
    std::string url() const { return server_.url("feed/"); }
    std::vector<test::SeenRequest> requests() { return server_.requests(); }

private:
    void serve(const std::string& head, test::HttpPeer& peer) {
        const std::string map_path = "GET /feed/Quorin-Blocks-" + release_.sha256 + ".txt ";
        if (head.starts_with(map_path)) {
            if (fault_ == Fault::CorruptRangesNoMap) return void(peer.write(test::http_answer(404)));
            peer.write(test::http_answer(200, release_.block_map));
            return;
        }
        if (fault_ == Fault::Stall) return peer.stall();
        if (fault_ == Fault::Status503) return void(peer.write(test::http_answer(503)));
        if (fault_ == Fault::Status404) return void(peer.write(test::http_answer(404)));
        const std::string& bytes = release_.package;
        const std::uint64_t size = bytes.size();
        auto range = range_of(head);
        if (fault_ == Fault::IgnoreRange) range.reset();
        std::uint64_t first = range ? range->first : 0, last = range ? range->last : size - 1;
        std::string body = bytes.substr(first, last - first + 1);
        const bool corrupt_ranges = fault_ == Fault::CorruptRanges || fault_ == Fault::CorruptRangesNoMap;
        if (fault_ == Fault::CorruptAll || (corrupt_ranges && range)) {
            if (first <= 2'000'000 && 2'000'000 <= last) body[2'000'000 - first] ^= 1;
        }
        std::string headers = "HTTP/1.1 " + std::string(range ? "206 Partial Content" : "200 OK") +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
        if (range) {
            std::uint64_t shown_last = fault_ == Fault::WrongContentRange ? last + 1 : last;
            headers += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(shown_last) + "/" +
                       std::to_string(size) + "\r\n";
        }
        if (!peer.write(headers + "\r\n")) return;
        if (fault_ == Fault::Cut100K) body.resize(std::min<std::size_t>(body.size(), 100 * 1024));
        peer.write(body);
    }

    const pack::PublishedRelease& release_;
    Fault fault_;
    test::ScriptedHttpServer server_;
};

TEST(DownloadOnScriptedServer, ServersThatMishandleRangesStillGiveTheRightInstaller) {
    ASSERT_TRUE(curl_ready());
    auto published = publish(random_bytes(3'000'000, 11));
    for (Fault fault : {Fault::None, Fault::IgnoreRange, Fault::WrongContentRange, Fault::Cut100K,
                        Fault::CorruptRanges, Fault::CorruptRangesNoMap}) {
        SCOPED_TRACE(static_cast<int>(fault));
        FaultyFeed feed(published, fault);
        test::TempDir settings;
        Recorded r = run_download(feed.url(), release_of(published), settings.path());
        ASSERT_EQ(r.text(), "folder");
        const fs::path dir = settings.path() / "updates" / published.sha256;
        EXPECT_EQ(read_file(dir / "client.msi"), published.package);
        EXPECT_EQ(names_in(dir), (std::set<std::string>{"transfer.lock", "client.msi", "release.txt"}));
        for (auto [delay, attempt] : r.retries()) EXPECT_EQ(std::make_pair(delay, attempt), std::make_pair(1ul, 1u));
        if (fault == Fault::Cut100K) {
            EXPECT_FALSE(r.retries().empty());
        }
        if (fault == Fault::IgnoreRange) {
            // The probe's full answer was used: one installer request in all.
            int installer_requests = 0;
            for (const auto& seen : feed.requests()) installer_requests += seen.head.find(".msi ") != std::string::npos;
            EXPECT_EQ(installer_requests, 1);
        }
        if (fault == Fault::CorruptRangesNoMap) {
            // The assembled "ranges.part" failed its check, then one request for the whole file.
            const auto seen = feed.requests();
            ASSERT_FALSE(seen.empty());
            EXPECT_FALSE(range_of(seen.back().head)) << seen.back().head;
            EXPECT_TRUE(r.retries().empty());
        }
    }
}

TEST(DownloadOnScriptedServer, CorruptInstallerIsNeverAccepted) {
    auto published = publish(random_bytes(3'000'000, 12));
    FaultyFeed feed(published, Fault::CorruptAll);
    test::TempDir settings;
    Recorded r = run_download(feed.url(), release_of(published), settings.path());
    EXPECT_EQ(r.text(), kInstallerChecksumMismatchText);
    const fs::path dir = settings.path() / "updates" / published.sha256;
    EXPECT_FALSE(fs::exists(dir / "client.msi"));
    EXPECT_FALSE(fs::exists(dir / "download.part"));
}

TEST(DownloadOnScriptedServer, RetriesThenTheFinalTexts) {
    auto published = publish(random_bytes(3'000'000, 13));
    const std::string kept = " " + std::string(kKeptDataSuffix);
    const std::vector<std::pair<std::uint64_t, std::uint32_t>> schedule{{1, 1}, {2, 2}, {4, 3}, {8, 4}};
    // The stalls must run into the request limit; the answers of the others
    // must come well within theirs.
    // Data is said to be kept only when blocks were received, by this run or
    // an earlier one.
    struct Case {
        Fault fault;
        std::string text;
        bool retried;
        std::chrono::milliseconds request_limit;
        bool earlier_block = false;  // the first fixed block and its checksum kept by an earlier run
    } cases[] = {
        {Fault::Status503, "Сервер обновлений вернул HTTP 503.", true, patient_limits().request},
        {Fault::Status503, "Сервер обновлений вернул HTTP 503." + kept, true, patient_limits().request, true},
        {Fault::Status404, "Сервер обновлений вернул HTTP 404.", false, patient_limits().request},
        {Fault::Stall, "Сервер обновлений долго не передавал данные.", true, 300ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        FaultyFeed feed(published, c.fault);
        test::TempDir settings;
        if (c.earlier_block) {
            const fs::path dir = settings.path() / "updates" / published.sha256;
            const std::string block = published.package.substr(0, 65536);
            const Digest digest = digest_of(block);
            write_file(dir / "ranges.part", block);
            write_file(dir / "ranges.checksums", std::string(reinterpret_cast<const char*>(digest.data()), 32));
        }
        HttpLimits limits = patient_limits();
        limits.request = c.request_limit;
        Recorded r = run_download(feed.url(), release_of(published), settings.path(), {}, limits);
        EXPECT_EQ(r.text(), c.text);
        EXPECT_EQ(r.retries(), c.retried ? schedule : decltype(schedule){});
        EXPECT_EQ(r.sleeps.size(), c.retried ? 4u : 0u);
        // A failed download keeps its work files for «Повторить».
        EXPECT_TRUE(fs::exists(settings.path() / "updates" / published.sha256 / "ranges.part") ||
                    fs::exists(settings.path() / "updates" / published.sha256 / "delta.part"));
    }
}

TEST(RetrySchedule, CountsAndResets) {
    auto channel = open_update_channel();
    UpdateSender sender{channel.sender, Repainter{}};
    std::vector<std::chrono::seconds> slept;
    RetrySleep sleep = [&](std::chrono::seconds s) { slept.push_back(s); };
    std::uint32_t counter = 0;
    TransferError transient{false, "X."};
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(wait_before_retry(transient, counter, sender, sleep, true).ok());
    EXPECT_EQ(slept, (std::vector<std::chrono::seconds>{1s, 2s, 4s, 8s}));
    EXPECT_EQ(wait_before_retry(transient, counter, sender, sleep, true).error().text,
              "X. " + std::string(kKeptDataSuffix));
    // Kept data is mentioned only when there is some.
    EXPECT_EQ(wait_before_retry(transient, counter, sender, sleep, false).error().text, "X.");
    counter = 0;
    EXPECT_EQ(wait_before_retry({true, "P."}, counter, sender, sleep, true).error().text, "P.");
    EXPECT_EQ(counter, 0u);
    TransferProgress p = start_progress(3 << 20, 8 << 20, sender);
    report_progress(p, sender);  // at once: never divides by zero
    UpdateEvent e;
    std::vector<update_event::Progress> seen;
    while (channel.receiver.try_receive(e) == QueueReceive::Item)
        if (auto* pr = std::get_if<update_event::Progress>(&e)) seen.push_back(*pr);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].done, 3u << 20);
    EXPECT_EQ(seen[0].total, 8u << 20);
    EXPECT_EQ(seen[0].bytes_per_second, 0.0);
    EXPECT_EQ(seen[1].bytes_per_second, 0.0);
}


// ---- Transfers called directly ---------------------------------------------

// A download context of its own for calling one transfer directly, with the
// events and pauses it produced.
class DirectTransfer {
public:
    explicit DirectTransfer(std::string feed_url, SteadyNow now = {})
        : client_(patient_limits()),
          context_{client_,
                   std::move(feed_url),
                   {},
                   {},
                   UpdateSender{channel_.sender, Repainter{}},
                   [this](std::chrono::seconds s) { recorded_.sleeps.push_back(s); },
                   {},
                   std::move(now)} {}
    const DownloadContext& context() const { return context_; }
    const Recorded& recorded() {
        UpdateEvent event;
        while (channel_.receiver.try_receive(event) == QueueReceive::Item) recorded_.events.push_back(std::move(event));
        return recorded_;
    }

private:
    HttpClient client_;
    UpdateChannel channel_ = open_update_channel();
    Recorded recorded_;
    DownloadContext context_;
};

Release whole_release(const std::string& installer) {
    Release release;
    release.size = installer.size();
    release.file = "client.msi";
    release.sha256 = std::string(64, 'a');  // checked by the caller, not here
    return release;
}

std::string head_of(int status, std::optional<std::uint64_t> length, std::string_view extra = {}) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
    if (length) head += "Content-Length: " + std::to_string(*length) + "\r\n";
    return head + std::string(extra) + "\r\n";
}

// The whole installer (200), of which only the first `keep` bytes arrive.
std::string full_answer(const std::string& installer, std::size_t keep = std::string::npos) {
    return head_of(200, installer.size()) + installer.substr(0, keep);
}

// The asked range (206), of which only the first `keep` bytes arrive.
std::string partial_answer(const std::string& installer, RangeAsk range, std::size_t keep = std::string::npos) {
    const std::string content_range = "Content-Range: bytes " + std::to_string(range.first) + "-" +
                                      std::to_string(range.last) + "/" + std::to_string(installer.size()) + "\r\n";
    return head_of(206, range.last - range.first + 1, content_range) +
           installer.substr(range.first, std::min<std::uint64_t>(range.last - range.first + 1, keep));
}

// What a well-behaved server sends for a request of the installer.
std::string served(const std::string& installer, const std::string& head) {
    if (auto range = range_of(head)) return partial_answer(installer, *range);
    return full_answer(installer);
}

std::optional<std::string> range_header(const std::string& head) {
    const auto at = head.find("\r\nRange: ");
    if (at == std::string::npos) return std::nullopt;
    return head.substr(at + 9, head.find("\r\n", at + 2) - at - 9);
}

std::set<std::string> ranges_asked(test::ScriptedHttpServer& server) {
    std::set<std::string> asked;
    for (const auto& seen : server.requests()) asked.insert(range_header(seen.head).value_or("whole"));
    return asked;
}

TEST(WholeFileTransfer, EachAnswerOfTheServerEndsAsItShould) {
    ASSERT_TRUE(curl_ready());
    static constexpr std::uint64_t N = 1'000'000;
    const std::string kept = " " + std::string(kKeptDataSuffix);
    const std::vector<std::pair<std::uint64_t, std::uint32_t>> schedule{{1, 1}, {2, 2}, {4, 3}, {8, 4}};
    using Answer = std::function<std::string(int index, const std::optional<RangeAsk>&, const std::string&)>;
    // Every answer breaks off after `keep` new bytes.
    auto cut_after = [](std::size_t keep) -> Answer {
        return [keep](int, const std::optional<RangeAsk>& range, const std::string& installer) {
            return range ? partial_answer(installer, *range, keep) : full_answer(installer, keep);
        };
    };
    std::vector<std::optional<std::string>> every_100k{std::nullopt};
    for (std::uint64_t at = 100'000; at < N; at += 100'000)
        every_100k.push_back("bytes=" + std::to_string(at) + "-999999");
    struct Case {
        const char* name;
        std::uint64_t size;
        std::uint64_t part;  // bytes in "download.part" before; above size: other bytes
        Answer answer;
        std::string text;    // empty: the installer arrives whole
        std::vector<std::optional<std::string>> ranges;  // asked by each request in turn
        std::vector<std::pair<std::uint64_t, std::uint32_t>> retries;
        std::uint64_t kept_bytes = 0;  // in "download.part" after a failure
    } cases[] = {
        {"length one byte over the signed size", N, 0,
         [](int, auto&, const std::string& i) { return head_of(200, N + 1) + i + "x"; },
         std::string(kServerSizeText), {std::nullopt}, {}},
        {"length one byte under the signed size", N, 0,
         [](int, auto&, const std::string& i) { return head_of(200, N - 1) + i.substr(0, N - 1); },
         std::string(kServerSizeText), {std::nullopt}, {}},
        {"no length and one byte too many", 1000, 0,
         [](int, auto&, const std::string& i) { return head_of(200, std::nullopt) + i + "x"; },
         std::string(kOversizeText), {std::nullopt}, {}},
        {"no length and exactly the signed size", 1000, 0,
         [](int, auto&, const std::string& i) { return head_of(200, std::nullopt) + i; }, "", {std::nullopt}, {}},
        {"206 though no range was asked", N, 0,
         [](int, auto&, const std::string& i) {
             return head_of(206, N, "Content-Range: bytes 0-999999/1000000\r\n") + i;
         },
         std::string(kBadRangeText), {std::nullopt}, {}},
        {"416 to the range, then the whole file at once", N, 600'000,
         [](int index, auto&, const std::string& i) { return index == 0 ? head_of(416, 0) : full_answer(i); }, "",
         {"bytes=600000-999999", std::nullopt}, {}},
        {"resumed with a matching range", N, 600'000,
         [](int, const std::optional<RangeAsk>& r, const std::string& i) {
             return r ? partial_answer(i, *r) : std::string("HTTP/1.1 400 X\r\n\r\n");
         },
         "", {"bytes=600000-999999"}, {}},
        {"200 ignoring the range, broken, then no range asked again", N, 600'000,
         [](int index, auto&, const std::string& i) { return full_answer(i, index == 0 ? 700'000 : N); }, "",
         {"bytes=600000-999999", std::nullopt}, {{1, 1}}},
        {"206 of another total", N, 600'000,
         [](int index, auto&, const std::string& i) {
             return index == 0 ? head_of(206, 400'000, "Content-Range: bytes 600000-999999/1000001\r\n") +
                                     i.substr(600'000)
                               : full_answer(i);
         },
         "", {"bytes=600000-999999", std::nullopt}, {}},
        {"broken after 100,000 new bytes each time", N, 0, cut_after(100'000), "", every_100k,
         std::vector<std::pair<std::uint64_t, std::uint32_t>>(9, {1, 1})},
        {"broken after 10,000 new bytes each time", N, 0, cut_after(10'000), std::string(kBodyBrokenText) + kept,
         {std::nullopt, "bytes=10000-999999", "bytes=20000-999999", "bytes=30000-999999", "bytes=40000-999999"},
         schedule, 50'000},
        {"403", N, 0, [](int, auto&, auto&) { return test::http_answer(403); },
         "Сервер обновлений вернул HTTP 403.", {std::nullopt}, {}},
        // Nothing was received: nothing is said to be kept.
        {"503 every time", N, 0, [](int, auto&, auto&) { return test::http_answer(503); },
         "Сервер обновлений вернул HTTP 503.", std::vector<std::optional<std::string>>(5), schedule},
        {"503 every time to a resumed transfer", N, 600'000, [](int, auto&, auto&) { return test::http_answer(503); },
         "Сервер обновлений вернул HTTP 503." + kept,
         std::vector<std::optional<std::string>>(5, "bytes=600000-999999"), schedule, 600'000},
        {"a flood of header lines every time", N, 0,
         [](int, auto&, auto&) {
             std::string flood = "HTTP/1.1 200 X\r\n";
             while (flood.size() < 1'000'000) flood += "X-Flood: " + std::string(100, 'f') + "\r\n";
             return flood;
         },
         "Соединение с сервером обновлений прервалось.", std::vector<std::optional<std::string>>(5), schedule},
        {"a download.part longer than the installer", N, N + 10,
         [](int, auto&, const std::string& i) { return full_answer(i); }, "", {std::nullopt}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string installer = random_bytes(c.size, 20);
        test::TempDir folder;
        write_file(folder.path() / "download.part",
                   c.part > c.size ? random_bytes(c.part, 21) : installer.substr(0, c.part));
        test::ScriptedHttpServer server([&](int index, const std::string& head, test::HttpPeer& peer) {
            peer.write(c.answer(index, range_of(head), installer));
        });
        DirectTransfer direct(server.url("feed/"));
        auto part = download_whole_installer(direct.context(), whole_release(installer), folder.path(), std::nullopt);
        const std::string stored = read_file(folder.path() / "download.part");
        if (c.text.empty()) {
            ASSERT_TRUE(part) << part.error().text;
            EXPECT_EQ(*part, folder.path() / "download.part");
            EXPECT_TRUE(stored == installer) << "the file differs from the installer";
        } else {
            ASSERT_FALSE(part);
            EXPECT_EQ(part.error().text, c.text);
            EXPECT_EQ(stored.size(), c.kept_bytes);
            EXPECT_TRUE(installer.starts_with(stored)) << "kept bytes differ from the installer's";
        }
        std::vector<std::optional<std::string>> asked;
        for (const auto& seen : server.requests()) asked.push_back(range_header(seen.head));
        EXPECT_EQ(asked, c.ranges);
        const Recorded& r = direct.recorded();
        EXPECT_EQ(r.retries(), c.retries);
        EXPECT_EQ(r.sleeps.size(), c.retries.size());
        // Bytes written again after a full answer never move the progress back.
        std::uint64_t before = 0;
        for (const auto& p : r.progress()) {
            EXPECT_GE(p.done, before);
            EXPECT_EQ(p.total, c.size);
            before = p.done;
        }
    }
}

TEST(WholeFileTransfer, RateCountsBytesFetchedAgainAfterAFullAnswer) {
    ASSERT_TRUE(curl_ready());
    const std::string installer = random_bytes(1'000'000, 22);
    // The transfer's clock stands still except for ten seconds that pass
    // just before the answer: every report after it divides by ten.
    auto elapsed = std::make_shared<std::atomic<std::int64_t>>(0);
    const auto start = std::chrono::steady_clock::now();
    SteadyNow now = [elapsed, start] { return start + std::chrono::nanoseconds(elapsed->load()); };
    test::ScriptedHttpServer server([&](int, const std::string&, test::HttpPeer& peer) {
        elapsed->store(std::chrono::nanoseconds(10s).count());
        peer.write(full_answer(installer));  // the range is ignored
    });
    test::TempDir folder;
    write_file(folder.path() / "download.part", installer.substr(0, 600'000));
    DirectTransfer direct(server.url("feed/"), now);
    auto part = download_whole_installer(direct.context(), whole_release(installer), folder.path(), std::nullopt);
    ASSERT_TRUE(part) << part.error().text;
    const auto progress = direct.recorded().progress();
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front().done, 600'000u);
    EXPECT_EQ(progress.back().done, 1'000'000u);
    // All 1,000,000 bytes came over the network, not only the 400,000 beyond the old length.
    EXPECT_DOUBLE_EQ(progress.back().bytes_per_second, 100'000.0);
}

// A symbolic link planted at the name of "download.part" or "transfer.lock"
// is replaced, never followed: the download goes on, and what the link
// points to stays as it was.
TEST(DownloadOnScriptedServer, LinksAtWorkFileNamesAreReplacedNotFollowed) {
    ASSERT_TRUE(curl_ready());
    auto published = publish(random_bytes(300'000, 14));
    test::ScriptedHttpServer server(
        [&](int, const std::string& head, test::HttpPeer& peer) { peer.write(served(published.package, head)); });
    test::TempDir outside;
    write_file(outside.path() / "file", published.package.substr(0, 1000) + "not the installer");
    fs::create_directories(outside.path() / "folder");
    const std::pair<const char*, fs::path> targets[] = {
        {"a file outside", outside.path() / "file"},
        {"a folder outside", outside.path() / "folder"},
        {"nothing", outside.path() / "nowhere"},
    };
    const auto outside_before = test::tree_snapshot(outside.path());
    for (const char* name : {"download.part", "transfer.lock"}) {
        for (const auto& [what, target] : targets) {
            SCOPED_TRACE(std::string(name) + ", a link to " + what);
            test::TempDir settings;
            const fs::path dir = settings.path() / "updates" / published.sha256;
            fs::create_directories(dir);
            fs::create_symlink(target, dir / name);
            Recorded r = run_download(server.url("feed/"), release_of(published), settings.path());
            ASSERT_EQ(r.text(), "folder");
            EXPECT_EQ(read_file(dir / "client.msi"), published.package);
            EXPECT_EQ(names_in(dir), (std::set<std::string>{"transfer.lock", "client.msi", "release.txt"}));
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "transfer.lock")));
            EXPECT_EQ(test::tree_snapshot(outside.path()), outside_before);
        }
    }
}

// A link planted at "updates" or at the release's own folder is refused,
// never followed: the download ends with the system's text before any
// request, and what the link points to stays as it was. A folder there
// with a matching installer would otherwise be taken as it is, and
// "release.txt" and "transfer.lock" written beside it.
TEST(DownloadOnScriptedServer, LinksAtTheReleaseFoldersAreRefusedNotFollowed) {
    ASSERT_TRUE(curl_ready());
    auto published = publish(random_bytes(300'000, 15));
    test::ScriptedHttpServer server(
        [&](int, const std::string& head, test::HttpPeer& peer) { peer.write(served(published.package, head)); });
    test::TempDir outside;
    write_file(outside.path() / "matching" / "client.msi", published.package);
    fs::create_directories(outside.path() / "empty");
    write_file(outside.path() / "updates" / published.sha256 / "client.msi", published.package);
    const fs::path release_folder = fs::path("updates") / published.sha256;
    struct Case {
        const char* label;
        fs::path link;
        fs::path target;
    };
    const std::vector<Case> cases = {
        {"the release's folder, to an empty folder", release_folder, outside.path() / "empty"},
        {"the release's folder, to a folder with the installer", release_folder, outside.path() / "matching"},
        {"\"updates\", to a folder with the release's folder", "updates", outside.path() / "updates"},
        {"the release's folder, to nothing", release_folder, outside.path() / "nowhere"},
    };
    const auto outside_before = test::tree_snapshot(outside.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir settings;
        fs::create_directories((settings.path() / c.link).parent_path());
        fs::create_symlink(c.target, settings.path() / c.link);
        Recorded r = run_download(server.url("feed/"), release_of(published), settings.path());
        EXPECT_EQ(r.text(), io_error_from_errno(ENOTDIR).text);
        EXPECT_TRUE(fs::is_symlink(settings.path() / c.link));
        EXPECT_EQ(test::tree_snapshot(outside.path()), outside_before);
    }
    EXPECT_TRUE(server.requests().empty());
}

// An installer of six fixed blocks, the last one 1,000 bytes.
constexpr std::uint64_t kSixBlocks = 5 * 65536 + 1000;

TEST(FixedBlockRecovery, KeepsOnlyBlocksThatMatchTheirChecksumEntryAndFetchesTheRest) {
    ASSERT_TRUE(curl_ready());
    const std::string installer = random_bytes(kSixBlocks, 23);
    enum class Bytes { Right, Damaged, Absent };  // Absent: beyond the stored length
    enum class Entry { Right, Zero, Cut, None };   // Cut: the file ends inside it
    struct Case {
        Bytes bytes;
        Entry entry;
        bool kept;
    } blocks[] = {
        {Bytes::Right, Entry::Right, true},   {Bytes::Right, Entry::Zero, false},
        {Bytes::Damaged, Entry::Right, false}, {Bytes::Right, Entry::Right, true},
        {Bytes::Right, Entry::Cut, false},    {Bytes::Absent, Entry::None, false},
    };
    test::TempDir folder;
    std::string work, sums;
    for (std::size_t i = 0; i < std::size(blocks); ++i) {
        std::string block = installer.substr(i * 65536, 65536);
        const Digest right = digest_of(block);
        if (blocks[i].bytes == Bytes::Damaged) block[100] ^= 1;
        if (blocks[i].bytes != Bytes::Absent) work += block;
        if (blocks[i].entry == Entry::Right) sums.append(reinterpret_cast<const char*>(right.data()), 32);
        if (blocks[i].entry == Entry::Zero) sums.append(32, '\0');
        if (blocks[i].entry == Entry::Cut) sums.append(reinterpret_cast<const char*>(right.data()), 16);
    }
    write_file(folder.path() / "ranges.part", work);
    write_file(folder.path() / "ranges.checksums", sums);
    const int sums_fd = ::open((folder.path() / "ranges.checksums").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(sums_fd, 0);
    BlockTransfer transfer(fixed_block_map(kSixBlocks),
                           OwnedFd(::open((folder.path() / "ranges.part").c_str(), O_RDWR | O_CLOEXEC)));
    ASSERT_TRUE(transfer.fd);
    ASSERT_EQ(::ftruncate(transfer.fd.get(), kSixBlocks), 0);
    ASSERT_TRUE(recover_ranges(transfer, work.size(), sums_fd));
    for (std::size_t i = 0; i < std::size(blocks); ++i) EXPECT_EQ(transfer.present[i], blocks[i].kept) << i;

    // The rest is fetched: only the blocks not kept, and each gets its entry.
    test::ScriptedHttpServer server(
        [&](int, const std::string& head, test::HttpPeer& peer) { peer.write(served(installer, head)); });
    DirectTransfer direct(server.url("feed/"));
    TransferProgress progress = start_progress(2 * 65536, kSixBlocks, direct.context().sender);
    auto result = download_missing_ranges(direct.context(), server.url("feed/client.msi"), kSixBlocks, transfer,
                                          sums_fd, progress);
    EXPECT_TRUE(std::holds_alternative<missing_ranges::Complete>(result));
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(ranges_asked(server), (std::set<std::string>{"bytes=65536-196607", "bytes=262144-328679"}));
    EXPECT_TRUE(read_file(folder.path() / "ranges.part") == installer) << "the work file differs from the installer";
    const std::string entries = read_file(folder.path() / "ranges.checksums");
    ASSERT_EQ(entries.size(), 32 * std::size(blocks));
    for (std::size_t i = 0; i < std::size(blocks); ++i) {
        const Digest expected = digest_of(std::string_view(installer).substr(i * 65536, 65536));
        EXPECT_EQ(entries.substr(32 * i, 32), std::string(reinterpret_cast<const char*>(expected.data()), 32)) << i;
    }
    ::close(sums_fd);
}

TEST(FixedBlockRecovery, ALeftoverRangesPartIsResumedFromItsChecksums) {
    ASSERT_TRUE(curl_ready());
    auto published = publish(random_bytes(2'000'000, 24));
    const std::string& installer = published.package;
    // An earlier run placed the first ten blocks and recorded their checksums,
    // then stopped; the feed has a block map now, which must not be used.
    test::TempDir settings;
    const fs::path dir = settings.path() / "updates" / published.sha256;
    std::string sums;
    for (std::size_t i = 0; i < 10; ++i) {
        const Digest d = digest_of(std::string_view(installer).substr(i * 65536, 65536));
        sums.append(reinterpret_cast<const char*>(d.data()), 32);
    }
    write_file(dir / "ranges.part", installer.substr(0, 10 * 65536));
    write_file(dir / "ranges.checksums", sums);
    FaultyFeed feed(published, Fault::None);
    Recorded r = run_download(feed.url(), release_of(published), settings.path());
    ASSERT_EQ(r.text(), "folder");
    EXPECT_EQ(read_file(dir / "client.msi"), installer);
    EXPECT_EQ(r.progress().front().done, 10u * 65536);
    for (const auto& seen : feed.requests()) {
        EXPECT_EQ(seen.head.find("Quorin-Blocks-"), std::string::npos) << "the block map was asked for";
        auto range = range_of(seen.head);
        ASSERT_TRUE(range) << seen.head;
        EXPECT_GE(range->first, 10u * 65536) << "a recovered block was fetched again";
    }
}

// A base package larger than what is read of it at a time: every chunk is
// found, also those that straddle two readings, and candidates that are no
// base package are passed over.
TEST(BaseReuse, EveryChunkOfALargeBaseIsReusedAndOtherCandidatesAreSkipped) {
    const std::string package = random_bytes(9'500'000, 43);
    const Digest whole = digest_of(package);
    Release release = sized_release(package.size(), to_hex_lower(whole.data(), whole.size()));
    const auto bytes = std::span(reinterpret_cast<const unsigned char*>(package.data()), package.size());
    test::TempDir dir;
    write_file(dir.path() / "base.msi", package);
    ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir.path() / "folder");
    {
        // Over the 128 MiB a base may have: skipped, whatever it holds.
        std::ofstream(dir.path() / "huge.msi", std::ios::binary) << package;
        fs::resize_file(dir.path() / "huge.msi", kMaxBaseFileSize + 1);
    }
    struct Case {
        const char* name;
        std::vector<fs::path> bases;
        std::uint64_t missing;
    } cases[] = {
        {"the base", {dir.path() / "base.msi"}, 0},
        {"no base package among them",
         {dir.path() / "absent.msi", dir.path() / "fifo", dir.path() / "folder", dir.path() / "huge.msi"},
         package.size()},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto map = parse_block_map(block_map_text(bytes), release);
        ASSERT_TRUE(map);
        const std::size_t count = map->blocks.size();
        const fs::path work = dir.path() / "delta.part";
        fs::remove(work);
        BlockTransfer transfer(std::move(*map), OwnedFd(::open(work.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)));
        ASSERT_EQ(::ftruncate(transfer.fd.get(), static_cast<off_t>(package.size())), 0);
        std::size_t reports = 0;
        ASSERT_TRUE(reuse_base_blocks(transfer, k.bases, chunker_table(), [&](const BlockTransfer&) { ++reports; }));
        EXPECT_EQ(missing_bytes(transfer), k.missing);
        if (k.missing == 0) {
            EXPECT_GT(count, 100u);
            EXPECT_TRUE(read_file(work) == package) << "the work file differs from the base";
            EXPECT_GT(reports, 1u) << "placed blocks are reported as they go, not once at the end";
        }
    }
}

// A block transfer of `installer` by its published map, in a work file in `dir`.
BlockTransfer transfer_of(const std::string& installer, const fs::path& dir) {
    const Digest whole = digest_of(installer);
    Release release = sized_release(installer.size(), to_hex_lower(whole.data(), whole.size()));
    auto map = parse_block_map(
        block_map_text(std::span(reinterpret_cast<const unsigned char*>(installer.data()), installer.size())), release);
    EXPECT_TRUE(map);
    const fs::path work = dir / "delta.part";
    fs::remove(work);
    BlockTransfer transfer(map ? std::move(*map) : BlockMap{},
                           OwnedFd(::open(work.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)));
    EXPECT_EQ(::ftruncate(transfer.fd.get(), static_cast<off_t>(installer.size())), 0);
    return transfer;
}

// A base of several megabytes is cut by more than one reader, each from its
// own place in the file; where their chunks meet, and where they cannot
// meet for long (runs of equal bytes, in which every chunk is as long as a
// chunk may be), the blocks found are exactly those of one reader cutting
// the whole base from its start, and their bytes are the installer's.
TEST(BaseReuse, ReadersOfParallelSegmentsFindWhatOneReaderFinds) {
    const std::string random = random_bytes(7u << 20, 45);
    auto with_zeros = [&](std::size_t at, std::size_t length) {
        std::string bytes = random;
        std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), length, '\0');
        return bytes;
    };
    // Every 23rd block of the base changed, and bytes put in near the start.
    auto newer = [](std::string base) {
        const auto lengths =
            chunk_lengths(std::span(reinterpret_cast<const unsigned char*>(base.data()), base.size()), chunker_table());
        std::size_t offset = 0;
        for (std::size_t i = 0; i < lengths.size(); offset += lengths[i], ++i)
            if (i % 23 == 5) base[offset + lengths[i] / 2] ^= 0x5A;
        base.insert(1000, "inserted");
        return base;
    };
    struct Case {
        const char* name;
        std::string base;
    } cases[] = {
        {"random", random},
        {"equal bytes across the middle", with_zeros((7u << 20) / 2 - 200'000, 400'000)},
        {"equal bytes from before the middle to the end", with_zeros((7u << 20) / 2 - 100'000, (7u << 20) / 2 + 100'000)},
        {"equal bytes only", std::string((3u << 20) + 1000, 'x')},
    };
    test::TempDir dir;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string installer = newer(k.base);
        write_file(dir.path() / "base.msi", k.base);
        BlockTransfer transfer = transfer_of(installer, dir.path());
        // What one reader finds cutting the base from its start.
        std::vector<bool> expected(transfer.map.blocks.size(), false);
        const auto base_bytes = std::span(reinterpret_cast<const unsigned char*>(k.base.data()), k.base.size());
        std::size_t offset = 0;
        for (std::uint64_t length : chunk_lengths(base_bytes, chunker_table())) {
            auto found = transfer.map.index.find(BlockKey{length, sha256_of_bytes(base_bytes.subspan(offset, length))});
            if (found != transfer.map.index.end())
                for (std::size_t i : found->second) expected[i] = true;
            offset += length;
        }
        const std::vector<fs::path> bases{dir.path() / "base.msi"};
        ASSERT_TRUE(reuse_base_blocks(transfer, bases, chunker_table()));
        EXPECT_GT(std::count(expected.begin(), expected.end(), true), 10);
        EXPECT_TRUE(transfer.present == expected);
        const std::string work = read_file(dir.path() / "delta.part");
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const Block& block = transfer.map.blocks[i];
            if (!transfer.present[i]) continue;
            ASSERT_EQ(work.compare(block.offset, block.length, installer, block.offset, block.length), 0)
                << "block " << i;
        }
    }
}

// The second half of a large base is read while the first half still is:
// blocks from it are placed before the first half is done.
TEST(BaseReuse, TheSecondHalfOfALargeBaseIsNotLeftForLast) {
    const std::string package = random_bytes(48u << 20, 46);
    test::TempDir dir;
    write_file(dir.path() / "base.msi", package);
    BlockTransfer transfer = transfer_of(package, dir.path());
    const auto& blocks = transfer.map.blocks;
    auto first_at = [&](std::uint64_t offset) {
        return static_cast<std::size_t>(
            std::find_if(blocks.begin(), blocks.end(), [&](const Block& b) { return b.offset >= offset; }) -
            blocks.begin());
    };
    const std::size_t quarter = first_at(package.size() / 4), half = first_at(package.size() / 2);
    bool second_half_first = false;
    const BlocksPlaced watch = [&](const BlockTransfer& t) {
        if (t.present[quarter]) return;
        for (std::size_t i = half; i < t.present.size(); ++i) second_half_first = second_half_first || t.present[i];
    };
    const std::vector<fs::path> bases{dir.path() / "base.msi"};
    ASSERT_TRUE(reuse_base_blocks(transfer, bases, chunker_table(), watch));
    EXPECT_EQ(missing_bytes(transfer), 0u);
    EXPECT_TRUE(second_half_first) << "the base was read from its start to its end, one part after another";
}

// The private memory this process has mapped (VmData), in bytes.
std::uint64_t mapped_data_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmData:")) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

// A base package is not held whole in memory: with far less memory to spare
// than the base's size, its blocks are still reused, and a failing
// allocation cannot end the program.
TEST(BaseReuse, ALargeBaseNeedsLittleMemory) {
    if (QUORIN_UNDER_ASAN) GTEST_SKIP() << "the sanitizer maps memory of its own beyond any data limit";
    const std::string package = random_bytes(24u << 20, 44);
    const Digest whole = digest_of(package);
    Release release = sized_release(package.size(), to_hex_lower(whole.data(), whole.size()));
    auto map = parse_block_map(
        block_map_text(std::span(reinterpret_cast<const unsigned char*>(package.data()), package.size())), release);
    ASSERT_TRUE(map);
    test::TempDir dir;
    write_file(dir.path() / "base.msi", package);
    const fs::path work = dir.path() / "delta.part";
    const std::string text = test::text_of_child([&] {
        BlockTransfer transfer(std::move(*map), OwnedFd(::open(work.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)));
        if (::ftruncate(transfer.fd.get(), static_cast<off_t>(package.size())) != 0) return std::string("ftruncate");
        // Room for a third of the base beyond what is mapped already.
        const rlimit limit{mapped_data_bytes() + (8u << 20), RLIM_INFINITY};
        if (::setrlimit(RLIMIT_DATA, &limit) != 0) return std::string("setrlimit");
        const std::vector<fs::path> bases{dir.path() / "base.msi"};
        Status reused = reuse_base_blocks(transfer, bases, chunker_table());
        if (!reused) return reused.error().text;
        return "missing " + std::to_string(missing_bytes(transfer));
    });
    EXPECT_EQ(text, "missing 0") << "an empty text: the child ended without an answer";
}

TEST(IdenticalBlocks, AreFetchedOrReusedOnceAndWrittenToEveryPlace) {
    ASSERT_TRUE(curl_ready());
    // Blocks A B A C B D of 10,000 bytes, D the last with 5,000.
    const std::string a = random_bytes(10'000, 25), b = random_bytes(10'000, 26), c = random_bytes(10'000, 27),
                      d = random_bytes(5'000, 28);
    const std::string installer = a + b + a + c + b + d;
    const Digest whole = digest_of(installer);
    Release release;
    release.size = installer.size();
    release.sha256 = to_hex_lower(whole.data(), whole.size());
    std::string text = "QUORIN-BLOCKS-1 " + release.sha256 + "\n";
    for (const std::string* block : {&a, &b, &a, &c, &b, &d}) {
        const Digest digest = digest_of(*block);
        text += std::to_string(block->size()) + " " + to_hex_lower(digest.data(), digest.size()) + "\n";
    }
    // A base package that holds B alone, as one chunk.
    test::TempDir base;
    write_file(base.path() / "quorin-update-base.msi", b);
    ASSERT_EQ(chunk_lengths(std::span(reinterpret_cast<const unsigned char*>(b.data()), b.size()), chunker_table()),
              std::vector<std::uint64_t>{10'000});
    struct Case {
        const char* name;
        std::vector<fs::path> bases;
        std::set<std::string> asked;
    } cases[] = {
        {"nothing reused", {}, {"bytes=0-19999", "bytes=30000-39999", "bytes=50000-54999"}},
        {"B reused", {base.path() / "quorin-update-base.msi"},
         {"bytes=0-9999", "bytes=30000-39999", "bytes=50000-54999"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto map = parse_block_map(text, release);
        ASSERT_TRUE(map);
        test::TempDir folder;
        const fs::path work = folder.path() / "delta.part";
        BlockTransfer transfer(std::move(*map), OwnedFd(::open(work.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)));
        ASSERT_EQ(::ftruncate(transfer.fd.get(), static_cast<off_t>(installer.size())), 0);
        ASSERT_TRUE(reuse_base_blocks(transfer, k.bases, chunker_table()));
        test::ScriptedHttpServer server(
            [&](int, const std::string& head, test::HttpPeer& peer) { peer.write(served(installer, head)); });
        DirectTransfer direct(server.url("feed/"));
        const std::uint64_t missing = missing_bytes(transfer);
        TransferProgress progress = start_progress(0, missing, direct.context().sender);
        auto result = download_missing_ranges(direct.context(), server.url("feed/client.msi"), installer.size(),
                                              transfer, -1, progress);
        EXPECT_TRUE(std::holds_alternative<missing_ranges::Complete>(result));
        EXPECT_EQ(server.requests().size(), k.asked.size());
        EXPECT_EQ(ranges_asked(server), k.asked);
        EXPECT_EQ(progress.done, missing);
        EXPECT_EQ(progress.fetched, missing);
        EXPECT_TRUE(read_file(work) == installer) << "the work file differs from the installer";
    }
}

// ---- Redirects and "release.txt" ------------------------------------------

TEST(DownloadOnScriptedServer, RefusedRedirectsEndAtOnceWithTheirOwnText) {
    ASSERT_TRUE(curl_ready());
    auto small = publish(random_bytes(200'000, 29));   // the whole-file transfer
    auto large = publish(random_bytes(1'500'000, 30)); // ranges first
    const std::string refused(kRefusedRedirectText);
    struct Case {
        const char* name;
        const pack::PublishedRelease* release;
        std::string location;  // "" for the loop: the installer's own address
        std::string text;
    } cases[] = {
        {"to file:, whole file", &small, "file:///etc/passwd", refused},
        {"in a loop, whole file", &small, "", refused},
        {"to file:, ranges", &large, "file:///etc/passwd", refused},
        {"in a loop, ranges", &large, "", refused},
        {"elsewhere on the feed, whole file", &small, "/moved/client.msi", "folder"},
        {"elsewhere on the feed, ranges", &large, "/moved/client.msi", "folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Release release = release_of(*c.release);
        const std::string own = "/feed/" + release.file;
        test::ScriptedHttpServer server([&](int, const std::string& head, test::HttpPeer& peer) {
            if (head.starts_with("GET " + own + " "))
                peer.write(test::http_answer(302, {}, "Location: " + (c.location.empty() ? own : c.location) + "\r\n"));
            else if (head.starts_with("GET /moved/client.msi "))
                peer.write(served(c.release->package, head));
            else
                peer.write(test::http_answer(404));
        });
        test::TempDir settings;
        Recorded r = run_download(server.url("feed/"), release, settings.path());
        EXPECT_EQ(r.text(), c.text);
        EXPECT_TRUE(r.retries().empty());
        EXPECT_TRUE(r.sleeps.empty());
    }
}

// A release whose matching "client.msi" is already in its folder: the
// download goes straight to writing "release.txt".
struct ReusedRelease {
    pack::PublishedRelease published = publish(random_bytes(100'000, 31));
    test::TempDir settings;
    fs::path folder() const { return settings.path() / "updates" / published.sha256; }
    ReusedRelease() { write_file(folder() / "client.msi", published.package); }
    std::string download() {
        return run_download("http://127.0.0.1:1/feed/", release_of(published), settings.path()).text();
    }
};

TEST(ReleaseText, AFailedMoveSaysSoBeforeTheSystemText) {
    ReusedRelease reused;
    // A folder in the way of "release.txt".
    write_file(reused.folder() / "release.txt" / "inside", "x");
    EXPECT_EQ(reused.download(), "failed to persist temporary file: " + io_error_from_errno(EISDIR).text);
    EXPECT_EQ(names_in(reused.folder()), (std::set<std::string>{"transfer.lock", "client.msi", "release.txt"}));
}

TEST(ReleaseText, AFailedFlushGivesTheSystemTextAlone) {
    ReusedRelease reused;
    // In a child, so that the failing flushes end with it. On this road
    // the flush of "release.txt" is the download's first.
    const std::string text =
        test::text_of_child([&] { return test::fail_every_fsync() ? reused.download() : std::string("no seccomp"); });
    if (text == "no seccomp") GTEST_SKIP() << "this system does not let a process filter its own system calls";
    EXPECT_EQ(text, io_error_from_errno(EIO).text);
    EXPECT_EQ(names_in(reused.folder()), (std::set<std::string>{"transfer.lock", "client.msi"}));
}

// Makes every exclusive create (openat with O_EXCL) of this thread, and of
// the threads it starts, fail with EROFS.
bool fail_exclusive_creates() {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#else
    constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#endif
    // The flags' low half (both machines are little-endian).
    constexpr std::uint32_t flags_at = offsetof(seccomp_data, args) + 2 * sizeof(std::uint64_t);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags_at),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_EXCL, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EROFS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    return false;
#endif
}

// The files of the release's folder are reached through the folder held
// open, yet a text that names one names it in the folder the user knows.
TEST(ReleaseText, AFailedCreateNamesTheFileInTheReleasesFolder) {
    ReusedRelease reused;
    const std::string text = test::text_of_child(
        [&] { return fail_exclusive_creates() ? reused.download() : std::string("no seccomp"); });
    if (text == "no seccomp") GTEST_SKIP() << "this system does not let a process filter its own system calls";
    const std::string named = io_error_from_errno(EROFS).text + " at path \"" + (reused.folder() / ".tmp").string();
    EXPECT_TRUE(text.starts_with(named)) << text;
    EXPECT_EQ(text.size(), named.size() + 6 + 1) << text;
}

}  // namespace
}  // namespace quorin
