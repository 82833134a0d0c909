#include "net/report_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "chat_server_fixture.h"
#include "held_lookup.h"

namespace quorin {
namespace {

using namespace std::chrono_literals;
using test::ChatServerFixture;
using test::ServerConn;

// The real connect and send limits (10 s, 8 s), which a connect under load
// never reaches, with the wait for the server's answer set by the test.
SessionLimits waiting(std::chrono::milliseconds report_wait) {
    SessionLimits limits;
    limits.report_wait = report_wait;
    return limits;
}

Command report_command(const std::string& detail) {
    Report report;
    report.stage = UpdateStage::Failed;
    report.from = "0.2.18";
    report.to = "0.2.19";
    report.detail = detail;
    return Command(commands::UpdateReport{report});
}

// Reads what the client writes, records when the client dropped the line.
struct Recorder {
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> ended;
};

ChatServerFixture::Script recording_script(Recorder& recorder) {
    return [&recorder](ServerConn& c) {
        if (!c.accept_websocket()) return;
        c.read_until_closed();
        std::lock_guard lock(recorder.mutex);
        recorder.ended.push_back(std::chrono::steady_clock::now());
    };
}

TEST(ReportWorker, SendsExactlyTheCommandWithoutAuthInOrder) {
    ChatServerFixture server;
    Recorder recorder;
    server.set_script(recording_script(recorder));
    auto sender = start_report_worker(waiting(100ms));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(sender.send(ReportJob{{server.url(), ""}, report_command("job " + std::to_string(i))}));
    }
    ASSERT_TRUE(server.wait_for_frames(3, 10s));
    ASSERT_TRUE(server.wait_for_idle(10s));
    const auto frames = server.frames();
    ASSERT_EQ(frames.size(), 3u);
    ASSERT_EQ(server.connections(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[static_cast<std::size_t>(i)].connection, i);
        EXPECT_EQ(frames[static_cast<std::size_t>(i)].data,
                  encode_command(report_command("job " + std::to_string(i))));
    }
}

TEST(ReportWorker, SilentServerIsDroppedAfterTheWait) {
    const SessionLimits limits = waiting(200ms);
    ChatServerFixture server;
    Recorder recorder;
    server.set_script(recording_script(recorder));
    auto sender = start_report_worker(limits);
    ASSERT_TRUE(sender.send(ReportJob{{server.url(), ""}, report_command("x")}));
    ASSERT_TRUE(server.wait_for_frames(1, 10s));
    ASSERT_TRUE(server.wait_for_idle(10s));
    // The accept came before the command, whose writing starts the wait.
    const auto accepted = server.connection_times().at(0);
    const auto written = server.frames()[0].at;
    std::lock_guard lock(recorder.mutex);
    ASSERT_EQ(recorder.ended.size(), 1u);
    EXPECT_GE(recorder.ended[0] - accepted, limits.report_wait);
    // Dropped by the wait, not by the 8 s send limit or never.
    EXPECT_LT(recorder.ended[0] - written, limits.report_wait + 5s);
}

// Anything from the server ends the wait at once, a ping as well as a message.
TEST(ReportWorker, AnyAnswerEndsTheWait) {
    struct Case {
        const char* name;
        std::function<void(ServerConn&)> answer;
    };
    const std::vector<Case> cases = {
        {"text", [](ServerConn& c) { c.send_text(R"({"op":"notice","message":"x"})"); }},
        {"binary", [](ServerConn& c) { c.send_binary("x"); }},
        {"ping", [](ServerConn& c) { c.ping(); }},
    };
    // An answer ends the wait in a few seconds at most, however loaded the
    // machine; the wait itself would last 20 s.
    const SessionLimits limits = waiting(20s);
    for (const auto& c : cases) {
        ChatServerFixture server;
        Recorder recorder;
        server.set_script([&](ServerConn& conn) {
            if (!conn.accept_websocket() || !conn.read_frame()) return;
            c.answer(conn);
            conn.read_until_closed();
            std::lock_guard lock(recorder.mutex);
            recorder.ended.push_back(std::chrono::steady_clock::now());
        });
        auto sender = start_report_worker(limits);
        ASSERT_TRUE(sender.send(ReportJob{{server.url(), ""}, report_command(c.name)}));
        ASSERT_TRUE(server.wait_for_frames(1, 10s)) << c.name;
        ASSERT_TRUE(server.wait_for_idle(10s)) << c.name;
        const auto written = server.frames()[0].at;
        std::lock_guard lock(recorder.mutex);
        ASSERT_EQ(recorder.ended.size(), 1u) << c.name;
        EXPECT_LT(recorder.ended[0] - written, 5s) << c.name;
    }
}

TEST(ReportWorker, FailedJobsAreSilentAndTheNextOneRuns) {
    const auto cert = test::make_self_signed_cert({"DNS:foreign.example"});
    ChatServerFixture tls_server(test::ServerOptions{cert});
    ChatServerFixture plain_server;
    Recorder a, b;
    tls_server.set_script(recording_script(a));
    plain_server.set_script(recording_script(b));
    auto sender = start_report_worker(waiting(100ms));
    const std::string refused = "ws://127.0.0.1:" + std::to_string(test::refused_port()) + "/";
    sender.send(ReportJob{{refused, ""}, report_command("refused")});
    sender.send(ReportJob{{tls_server.url(), std::string(64, '0')}, report_command("wrong pin")});
    sender.send(ReportJob{{plain_server.url(), cert.der_sha256_hex}, report_command("pin on ws")});
    sender.send(ReportJob{{tls_server.url(), cert.der_sha256_hex}, report_command("good")});
    ASSERT_TRUE(tls_server.wait_for_frames(1, 10s));
    tls_server.wait_for_idle(10s);
    const auto frames = tls_server.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].connection, 1);  // the mismatched connection carried nothing
    EXPECT_EQ(frames[0].data, encode_command(report_command("good")));
    EXPECT_EQ(plain_server.connections(), 0);
}

// A job whose name lookup hangs ends at the connect limit, and the next
// job goes out while that lookup still runs.
TEST(ReportWorker, HangingNameLookupEndsItsJobAtTheConnectLimit) {
    ChatServerFixture server;
    Recorder recorder;
    server.set_script(recording_script(recorder));
    test::HeldLookup lookups("hanging.test", server.port());
    SessionLimits limits = waiting(100ms);
    limits.connect_limit = 200ms;
    auto sender = start_report_worker(limits, lookups.lookup());
    const std::string port = std::to_string(server.port());
    ASSERT_TRUE(sender.send(ReportJob{{"ws://hanging.test:" + port + "/", ""}, report_command("held")}));
    ASSERT_TRUE(sender.send(ReportJob{{"ws://chat.test:" + port + "/", ""}, report_command("next")}));
    ASSERT_TRUE(server.wait_for_frames(1, 10s));
    EXPECT_EQ(lookups.hanging(), 1) << "the next job did not wait for the hanging lookup";
    ASSERT_TRUE(server.wait_for_idle(10s));
    const auto frames = server.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, encode_command(report_command("next")));
    EXPECT_EQ(server.connections(), 1);
}

TEST(ReportWorker, QueueHoldsThirtyTwoWhileTheWorkerIsBusy) {
    ChatServerFixture server;
    server.set_script([](ServerConn& c) {
        if (c.accept_websocket() && c.read_frame()) c.hold();
    });
    // The first job stays busy for the whole test: its wait ends only when
    // the server goes.
    auto sender = start_report_worker(waiting(60s));
    ASSERT_TRUE(sender.send(ReportJob{{server.url(), ""}, report_command("busy")}));
    ASSERT_TRUE(server.wait_for_frames(1, 10s));
    for (std::size_t i = 0; i < kReportQueueCapacity; ++i) {
        EXPECT_EQ(sender.try_send(ReportJob{{server.url(), ""}, report_command("w")}), QueueSend::Queued) << i;
    }
    EXPECT_EQ(sender.try_send(ReportJob{{server.url(), ""}, report_command("w")}), QueueSend::Full);
}

TEST(QueueReport, OneProcessWideWorkerForConcurrentCallers) {
    // How many jobs were connected at once. A job ends only after the drop,
    // so one worker never has two scripts inside this window. Declared before
    // the server, whose threads may still run a script while it ends.
    std::atomic<int> inside{0}, most{0};
    ChatServerFixture server;
    server.set_script([&](ServerConn& c) {
        const int now = ++inside;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        const bool got = c.accept_websocket() && c.read_frame();
        --inside;
        if (got) c.drop();
    });
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&server, i] {
            queue_report(ServerSettings{server.url(), ""}, report_command("caller " + std::to_string(i)));
        });
    }
    for (auto& t : callers) t.join();
    ASSERT_TRUE(server.wait_for_frames(4, 10s));
    // One worker: the jobs ran one after another, never two at once.
    const auto frames = server.frames();
    std::set<std::string> texts;
    for (const auto& f : frames) texts.insert(f.data);
    EXPECT_EQ(texts.size(), 4u);
    EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace quorin
