// The update check against real HTTP servers on 127.0.0.1: nginx serving
// feeds of releases signed with the test keys, and a scripted server for
// answers nginx does not give (errors, loops, stalls).
#include "update/update_check.h"

#include "eventually.h"
#include "nginx_fixture.h"
#include "release_fixture.h"
#include "scripted_http.h"
#include "temp_dir.h"
#include "versions.h"

#include "update/stored_release.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <quorin/version.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>

namespace quorin {
namespace {

// The running version: the build's, whatever it is raised to.
using test::kRunning;
// Releases beside it: a raised version keeps them newer and older.
using test::kNewer;
const std::string kOlder = test::version_before();

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// libcurl's global set-up, once, by the first test that needs it: not by
// every process of the test program.
bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

FeedEnv feed_env(std::optional<std::string> feed) {
    return [feed](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "QUORIN_FEED") return feed;
        return std::nullopt;
    };
}

// CPU time of the calling thread.
std::chrono::nanoseconds thread_cpu_time() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Limits that a request to 127.0.0.1 never comes near, even on a loaded
// machine under the sanitizer: only a server that stalls on purpose runs
// into one. The stall tests shorten the manifest's limit themselves.
UpdateCheckLimits patient_limits() {
    UpdateCheckLimits limits;
    limits.http.connect = 10s;
    limits.http.request = 60s;
    limits.manifest_request = 20s;
    limits.retry_pause = 300ms;
    return limits;
}

// No wait for a limit: far above what a check takes here, far below
// the manifest's limit in patient_limits().
constexpr auto kNoLimitWaited = 10s;

std::string text_of(const std::variant<Release, std::string>& result) {
    if (auto* error = std::get_if<std::string>(&result)) return *error;
    return "release " + std::get<Release>(result).version.to_string();
}

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string signed_with_version(const std::string& version) {
    test::ManifestFields fields;
    fields.version = version;
    return test::signed_manifest(fields);
}

// A signed manifest padded with a comment before its section to `size` bytes.
std::string padded_manifest(std::size_t size) {
    std::string body = test::signed_manifest();
    std::string pad = "#" + std::string(size - body.size() - 2, 'x') + "\n";
    return pad + body;
}

class FeedOnNginx : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(curl_ready());
        feed_ = new test::TempDir;
        const fs::path root = feed_->path();
        write_file(root / "newer/version.txt", signed_with_version(kNewer));
        write_file(root / "older/version.txt", signed_with_version(kOlder));
        write_file(root / "equal/version.txt", signed_with_version(kRunning));
        write_file(root / "unsigned/version.txt", test::manifest_text({}, ""));
        std::string tampered = test::signed_manifest();
        tampered.replace(tampered.find("Size=1048576"), 12, "Size=1048577");
        write_file(root / "tampered/version.txt", tampered);
        write_file(root / "limit/version.txt", padded_manifest(kMaxManifestBytes));
        write_file(root / "over/version.txt", padded_manifest(kMaxManifestBytes + 1));
        write_file(root / "huge/version.txt", std::string(10 * 1024 * 1024, 'v'));
        fs::create_directories(root / "missing");
        nginx_ = new test::NginxFixture(root);
        ASSERT_TRUE(nginx_->ok()) << nginx_->error_log();
    }
    static void TearDownTestSuite() {
        delete nginx_;
        delete feed_;
    }

    std::variant<Release, std::string> check(const std::string& feed) {
        UpdateCheckOptions options;
        options.env = feed_env(feed);
        options.limits = patient_limits();
        options.settings_folder = settings_.path();
        return run_update_check(options);
    }
    bool release_saved() const { return fs::exists(settings_.path() / "release.txt"); }

    static test::TempDir* feed_;
    static test::NginxFixture* nginx_;
    test::TempDir settings_;
};
test::TempDir* FeedOnNginx::feed_ = nullptr;
test::NginxFixture* FeedOnNginx::nginx_ = nullptr;

TEST_F(FeedOnNginx, EachFeedEndsInItsReleaseOrText) {
    const std::string invalid(kInvalidManifestText);
    struct Case {
        const char* folder;
        std::string expected;
        bool saved;
    } cases[] = {
        {"newer", "release " + kNewer, true},
        {"older", "release " + kOlder, true},  // not newer, still delivered and kept
        {"equal", "release " + kRunning, true},
        {"unsigned", invalid, false},
        {"tampered", invalid, false},
        {"limit", "release " + kNewer, true},
        {"over", std::string(kManifestTooLargeText), false},
        {"huge", std::string(kManifestTooLargeText), false},
        {"missing", "Сервер обновлений вернул HTTP 404.", false},
    };
    for (const Case& c : cases) {
        test::TempDir settings;
        UpdateCheckOptions options;
        options.env = feed_env(nginx_->url(c.folder));
        options.limits = patient_limits();
        options.settings_folder = settings.path();
        const auto started = Clock::now();
        auto result = run_update_check(options);
        EXPECT_EQ(text_of(result), c.expected) << c.folder;
        EXPECT_EQ(fs::exists(settings.path() / "release.txt"), c.saved) << c.folder;
        EXPECT_LT(Clock::now() - started, kNoLimitWaited) << c.folder;
        if (c.saved) {
            auto loaded = load_saved_release_from(settings.path());
            ASSERT_TRUE(loaded) << c.folder;
            EXPECT_EQ(loaded->manifest_text, std::get<Release>(result).manifest_text);
        }
    }
}

TEST_F(FeedOnNginx, FeedAddressesWithAndWithoutSlashesReachTheSameFile) {
    for (std::string feed : {nginx_->url("newer"), nginx_->url("newer///")}) {
        auto url = update_feed_url(feed_env(feed));
        ASSERT_TRUE(url);
        EXPECT_EQ(*url, nginx_->url("newer/"));
        EXPECT_EQ(text_of(check(feed)), "release " + kNewer) << feed;
    }
}

TEST(FeedAddress, SchemesAndTheDefault) {
    EXPECT_EQ(update_feed_url(feed_env("ftp://127.0.0.1/feed")).error().text, kBadFeedAddressText);
    EXPECT_EQ(update_feed_url(feed_env("ws://127.0.0.1/feed")).error().text, kBadFeedAddressText);
    auto empty = update_feed_url(feed_env(""));
    ASSERT_FALSE(empty);
    EXPECT_FALSE(empty.error().text.empty());
    EXPECT_NE(empty.error().text, kBadFeedAddressText);
    auto fallback = update_feed_url(feed_env(std::nullopt));
    ASSERT_TRUE(fallback);
    EXPECT_EQ(*fallback, kDefaultFeedUrl);
    EXPECT_TRUE(fallback->starts_with("http://"));
    EXPECT_NE(fallback->find(":8080/quorin-chat/"), std::string::npos);
}

TEST(FeedAddress, BytesThatAreNoUnicodeGiveTheBuiltInFeed) {
    for (std::string bad : {std::string("http://127.0.0.1:8080/feed\xff"), std::string("\xc0\xaf"),
                            std::string("http://h\xed\xa0\x80st/feed/"), std::string("http://127.0.0.1/f\xe2\x82"),
                            std::string("ftp://\x80/")}) {
        auto url = update_feed_url(feed_env(bad));
        ASSERT_TRUE(url) << url.error().text;
        EXPECT_EQ(*url, kDefaultFeedUrl);
    }
    // Valid non-ASCII text is taken as it is.
    auto cyrillic = update_feed_url(feed_env("http://127.0.0.1:8080/обновления"));
    ASSERT_TRUE(cyrillic);
    EXPECT_NE(*cyrillic, kDefaultFeedUrl);
}

TEST(UpdateCheckLimits, DefaultsAreTheDocumentedOnes) {
    UpdateCheckLimits limits;
    EXPECT_EQ(limits.http.connect, 6s);
    EXPECT_EQ(limits.http.request, 25s);
    EXPECT_EQ(limits.manifest_request, 5s);
    EXPECT_EQ(limits.retry_pause, 300ms);
}

TEST(UpdateCheckFailures, ClosedPortGivesTheConnectText) {
    ASSERT_TRUE(curl_ready());
    const test::ClosedPort closed;
    UpdateCheckOptions options;
    options.env = feed_env(closed.url());
    options.limits = patient_limits();
    test::TempDir settings;
    options.settings_folder = settings.path();
    EXPECT_EQ(text_of(run_update_check(options)), "Не удалось подключиться к серверу обновлений.");
    EXPECT_TRUE(fs::is_empty(settings.path()));
}

// The scripted server's answers, each with what the check must end in.
class ScriptedFeed : public ::testing::Test {
protected:
    std::variant<Release, std::string> check(test::ScriptedHttpServer& server,
                                             const UpdateCheckLimits& limits = patient_limits()) {
        UpdateCheckOptions options;
        options.env = feed_env(server.url("feed/"));
        options.limits = limits;
        options.settings_folder = settings_.path();
        return run_update_check(options);
    }
    test::TempDir settings_;
};

TEST_F(ScriptedFeed, ServerErrorTwiceGivesTheSecondStatusAfterAPause) {
    test::ScriptedHttpServer server([](int index, const std::string&, test::HttpPeer& peer) {
        peer.write(test::http_answer(index == 0 ? 503 : 500));
    });
    EXPECT_EQ(text_of(check(server)), "Сервер обновлений вернул HTTP 500.");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_GE(seen[1].at - seen[0].at, 300ms);
    for (const auto& request : seen) {
        EXPECT_TRUE(request.head.starts_with("GET /feed/version.txt HTTP/1.1\r\n")) << request.head;
        EXPECT_NE(request.head.find("Cache-Control: no-cache\r\n"), std::string::npos);
        EXPECT_NE(request.head.find("Accept-Encoding: identity\r\n"), std::string::npos);
    }
}

TEST_F(ScriptedFeed, NotFoundThenFoundYieldsTheRelease) {
    const std::string manifest = test::signed_manifest();
    test::ScriptedHttpServer server([&](int index, const std::string&, test::HttpPeer& peer) {
        peer.write(index == 0 ? test::http_answer(404) : test::http_answer(200, manifest));
    });
    EXPECT_EQ(text_of(check(server)), "release " + kNewer);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ScriptedFeed, EndlessAndForeignRedirectsAreRefusedRedirectsNotBrokenConnections) {
    // At most 10 redirects are followed; each attempt asks 11 times.
    test::ScriptedHttpServer loop([](int, const std::string&, test::HttpPeer& peer) {
        peer.write(test::http_answer(302, {}, "Location: /feed/version.txt\r\n"));
    });
    EXPECT_EQ(text_of(check(loop)), kRefusedRedirectText);
    EXPECT_EQ(loop.requests().size(), 22u);

    test::ScriptedHttpServer foreign([](int, const std::string&, test::HttpPeer& peer) {
        peer.write(test::http_answer(302, {}, "Location: file:///etc/passwd\r\n"));
    });
    EXPECT_EQ(text_of(check(foreign)), kRefusedRedirectText);
    EXPECT_EQ(foreign.requests().size(), 2u);
    EXPECT_TRUE(fs::is_empty(settings_.path()));
}

TEST_F(ScriptedFeed, StallsEndWithinTheLimits) {
    // The manifest's limit runs out here, the request limit it replaces
    // never does. It is still far above the time the head takes to come.
    UpdateCheckLimits limits = patient_limits();
    limits.manifest_request = 1500ms;
    // Ending at the manifest's limit, not at the request limit: above the
    // waits for it with room for a loaded machine, far below 60 s.
    constexpr auto kEndsAtTheManifestLimit = 20s;

    // Mid-body: the head came, the rest never does.
    test::ScriptedHttpServer mid_body([](int, const std::string&, test::HttpPeer& peer) {
        peer.write("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n[Update]\nVersion=" + kNewer + "\n");
        peer.stall();
    });
    auto started = Clock::now();
    const auto cpu_before = thread_cpu_time();
    EXPECT_EQ(text_of(check(mid_body, limits)), kManifestReadBrokenText);
    EXPECT_EQ(mid_body.requests().size(), 1u);  // a broken body is not asked for again
    const auto waited = Clock::now() - started;
    EXPECT_LT(waited, kEndsAtTheManifestLimit);
    // The reader sleeps on the socket while the body stalls; it does not spin.
    EXPECT_LT(thread_cpu_time() - cpu_before, waited / 4);

    // No head at all: a time-out on each attempt, each after the whole limit.
    test::ScriptedHttpServer silent([](int, const std::string&, test::HttpPeer& peer) { peer.stall(); });
    started = Clock::now();
    EXPECT_EQ(text_of(check(silent, limits)), "Сервер обновлений долго не передавал данные.");
    EXPECT_EQ(silent.requests().size(), 2u);
    const auto both = Clock::now() - started;
    EXPECT_GE(both, 2 * limits.manifest_request);
    EXPECT_LT(both, kEndsAtTheManifestLimit);

    // A body cut short by the server closing the connection.
    test::ScriptedHttpServer cut([](int, const std::string&, test::HttpPeer& peer) {
        peer.write("HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n[Update]\n");
    });
    EXPECT_EQ(text_of(check(cut, limits)), kManifestReadBrokenText);
    EXPECT_TRUE(fs::is_empty(settings_.path()));
}

// Reads an answer's body to its end; none when it fails.
std::optional<std::string> read_body(HttpResponse& response) {
    std::string body;
    char chunk[100000];
    for (;;) {
        auto got = response.read(std::span<char>(chunk, sizeof chunk));
        if (!std::holds_alternative<std::size_t>(got)) return std::nullopt;
        if (std::get<std::size_t>(got) == 0) return body;
        body.append(chunk, std::get<std::size_t>(got));
    }
}

TEST(UpdateHttpConnections, AFinishedAnswerLeavesItsConnectionForTheNext) {
    test::TempDir root;
    std::string file(3'000'000, '\0');
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7 + i / 251);
    write_file(root.path() / "feed/file.bin", file);
    test::NginxFixture nginx(root.path(), "add_header X-Connection $connection always;");
    ASSERT_TRUE(nginx.ok()) << nginx.error_log();
    auto client = update_http_client();
    ASSERT_TRUE(client);
    HttpRequest request;
    request.url = nginx.url("feed/file.bin");
    auto answer = [&] {
        auto sent = client->send(request);
        EXPECT_TRUE(std::holds_alternative<HttpResponse>(sent));
        return std::get<HttpResponse>(std::move(sent));
    };

    std::optional<HttpResponse> response = answer();
    EXPECT_EQ(read_body(*response), file);
    const auto first_connection = response->header("X-Connection");
    ASSERT_TRUE(first_connection);
    response.reset();
    response = answer();
    EXPECT_EQ(response->header("X-Connection"), first_connection);

    // Dropped after a few bytes: its connection still carries the rest, so
    // the next request gets a new one and a whole, clean body.
    char some[10];
    ASSERT_TRUE(std::holds_alternative<std::size_t>(response->read(std::span<char>(some, sizeof some))));
    response.reset();
    response = answer();
    EXPECT_NE(response->header("X-Connection"), first_connection);
    EXPECT_EQ(read_body(*response), file);
}

// A reader that took some bytes straight into its buffer and then drops the
// answer while more of the body is arriving: the last look at the transfer
// holds those bytes and never writes them after the reader's old buffer.
TEST(UpdateHttpConnections, BytesArrivingAfterTheLastReadAreNotWrittenIntoItsBuffer) {
    std::atomic<int> stage{0};
    auto wait_for = [&](int wanted) {
        while (stage.load() < wanted) std::this_thread::sleep_for(1ms);
    };
    test::ScriptedHttpServer server([&](int, const std::string&, test::HttpPeer& peer) {
        peer.write("HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n");
        wait_for(1);
        peer.write(std::string(1000, 'a'));
        wait_for(2);
        peer.write(std::string(1000, 'b'));
        stage = 3;  // in the client's socket: loopback hands bytes over as they are written
        peer.stall();
    });
    auto client = update_http_client();
    ASSERT_TRUE(client);
    HttpRequest request;
    request.url = server.url("file.bin");
    auto sent = client->send(request);
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(sent));
    std::optional<HttpResponse> response = std::get<HttpResponse>(std::move(sent));
    stage = 1;
    // The reader's buffer is the first half; the second shows what lands
    // past it. Both stay alive to be looked at.
    std::vector<char> memory(2000);
    const auto got = response->read(std::span<char>(memory.data(), 1000));
    ASSERT_TRUE(std::holds_alternative<std::size_t>(got));
    EXPECT_GT(std::get<std::size_t>(got), 0u);
    const std::vector<char> read_then = memory;
    stage = 2;
    wait_for(3);
    response.reset();
    // Only what the read returned was ever written.
    EXPECT_EQ(memory, read_then);
    EXPECT_EQ(std::count(memory.begin(), memory.end(), 'b'), 0);
}

TEST(UpdateHttpErrors, TextsInTheirOrder) {
    EXPECT_EQ(describe_update_http_error({HttpFailureKind::Status, 404, {}}), "Сервер обновлений вернул HTTP 404.");
    EXPECT_EQ(describe_update_http_error({HttpFailureKind::Timeout, 0, {}}),
              "Сервер обновлений долго не передавал данные.");
    EXPECT_EQ(describe_update_http_error({HttpFailureKind::Connect, 0, {}}),
              "Не удалось подключиться к серверу обновлений.");
    EXPECT_EQ(describe_update_http_error({HttpFailureKind::Broken, 0, {}}),
              "Соединение с сервером обновлений прервалось.");
    EXPECT_EQ(describe_update_http_error({HttpFailureKind::Redirect, 0, {}}),
              "Сервер обновлений ответил недопустимым перенаправлением.");
}

TEST_F(FeedOnNginx, TheStarterDeliversOneCheckedThroughTheChannel) {
    UpdateChannel channel = open_update_channel();
    Repainter repaint;
    UpdateCheckOptions options;
    options.env = feed_env(nginx_->url("newer/"));
    options.limits = patient_limits();
    options.settings_folder = settings_.path();
    update_check_starter(options)(UpdateSender{channel.sender, repaint});
    UpdateEvent event;
    QueueReceive got = QueueReceive::Empty;
    test::eventually([&] { return (got = channel.receiver.try_receive(event)) != QueueReceive::Empty; }, 30s, 5ms);
    ASSERT_EQ(got, QueueReceive::Item);
    auto* checked = std::get_if<update_event::Checked>(&event);
    ASSERT_TRUE(checked);
    EXPECT_EQ(text_of(checked->result), "release " + kNewer);
    // The window is woken for it: the wake follows the send.
    EXPECT_TRUE(test::eventually([&] { return repaint.due_at().has_value(); }, 30s, 5ms));
    EXPECT_TRUE(release_saved());
}

TEST(UpdateChannelEnds, ASendAfterTheWindowIsGoneIsDroppedQuietly) {
    UpdateChannel channel = open_update_channel();
    Repainter repaint;
    UpdateSender sender{channel.sender, repaint};
    channel.receiver.close();
    send_update_event(sender, update_event::Verifying{});
    EXPECT_TRUE(repaint.due_at().has_value());
}

}  // namespace
}  // namespace quorin
