// The development chat server, run as its own process and spoken to over
// real WebSocket connections on 127.0.0.1.
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <quorin/text.h>
#include <quorin/version.h>

#include "devserver_process.h"
#include "eventually.h"
#include "sanitizer.h"
#include "test_certs.h"

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

using quorin::test::DevServerProcess;
using quorin::test::eventually;

json::object parse_object(std::string_view text) {
    json::value v = json::parse(text);
    EXPECT_TRUE(v.is_object()) << text;
    return v.is_object() ? v.get_object() : json::object{};
}

// How long a read waits for a message that should come: an answer takes
// milliseconds, but a sanitized server on a loaded machine has been seen
// to take over 10 s for its first.
constexpr std::chrono::milliseconds kMessageWait = std::chrono::seconds(60);

// The io_context must exist before the stream built on it.
struct IoHolder {
    asio::io_context io_;
};

// A WebSocket client whose every read gives up after a deadline, so a
// misbehaving server fails the test instead of hanging it.
template <class Next>
class BasicClient : private IoHolder {
public:
    template <class... Args>
    explicit BasicClient(Args&&... args) : ws_(io_, std::forward<Args>(args)...) {}

    // From `from` when given: another loopback address is another client.
    void connect(std::uint16_t port, const char* from = nullptr) {
        auto& socket = beast::get_lowest_layer(ws_);
        if (from) {
            socket.open(tcp::v4());
            socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
        }
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }

    void send(const json::value& command) { send_text(json::serialize(command)); }
    void send_text(const std::string& text) {
        ws_.text(true);
        ws_.write(asio::buffer(text));
    }

    // Reads one message within `limit`; the error, or timed_out.
    beast::error_code read(beast::flat_buffer& buffer, std::chrono::milliseconds limit = kMessageWait) {
        std::size_t ignored = 0;
        return within(limit, ignored, [&](auto done) { ws_.async_read(buffer, done); });
    }

    void send_binary(const std::string& bytes) {
        ws_.binary(true);
        ws_.write(asio::buffer(bytes));
    }

    // Reads one whole message at about `bytes_per_second` until `slow_until`
    // (as a peer on a slow link takes it), at full speed after it;
    // `read_so_far` counts every message's bytes from `since`. The error, or
    // timed_out when a read takes longer than `limit`.
    beast::error_code read_slowly(beast::flat_buffer& buffer, double bytes_per_second,
                                  std::chrono::steady_clock::time_point since,
                                  std::chrono::steady_clock::time_point slow_until, std::size_t& read_so_far,
                                  std::chrono::milliseconds limit = kMessageWait) {
        do {
            std::size_t got = 0;
            if (beast::error_code ec =
                    within(limit, got, [&](auto done) { ws_.async_read_some(buffer, 64 * 1024, done); }))
                return ec;
            read_so_far += got;
            const auto due = since + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(static_cast<double>(read_so_far) / bytes_per_second));
            std::this_thread::sleep_until(std::min(due, slow_until));
        } while (!ws_.is_message_done());
        return {};
    }

    // Skips text messages until a binary one; none when none came in `limit`.
    std::optional<std::string> next_binary(std::chrono::milliseconds limit = kMessageWait) {
        for (;;) {
            beast::flat_buffer buffer;
            if (read(buffer, limit)) return std::nullopt;
            if (!ws_.got_text()) return beast::buffers_to_string(buffer.data());
        }
    }

    // The next text message; an empty object when none came.
    json::object next() {
        beast::flat_buffer buffer;
        if (beast::error_code ec = read(buffer)) {
            ADD_FAILURE() << "read: " << ec.message();
            return {};
        }
        return parse_object(beast::buffers_to_string(buffer.data()));
    }

    // Skips messages until one with the given "op".
    json::object next_of(std::string_view op) {
        for (int i = 0; i < 1000; ++i) {
            json::object o = next();
            if (o.empty()) return o;
            if (o["op"] == json::value(json::string_view(op.data(), op.size()))) return o;
        }
        return {};
    }

    // Reads past text messages until the server closes; its close reason.
    // The messages read on the way are counted in `skipped` when given.
    std::optional<std::string> close_reason(int* skipped = nullptr) {
        beast::flat_buffer buffer;
        beast::error_code ec;
        while (!(ec = read(buffer))) {
            buffer.consume(buffer.size());
            if (skipped) ++*skipped;
        }
        if (ec != websocket::error::closed) return std::nullopt;
        return std::string(ws_.reason().reason.c_str());
    }

    websocket::stream<Next>& ws() { return ws_; }

protected:
    websocket::stream<Next> ws_;

private:
    // Runs the read `start` begins with its completion handler until it
    // ends or `limit` does (the socket is closed then); its error, or
    // timed_out, and the bytes it read in `got`.
    template <class Start>
    beast::error_code within(std::chrono::milliseconds limit, std::size_t& got, Start start) {
        std::optional<beast::error_code> result;
        start([&](beast::error_code ec, std::size_t n) { result = ec, got = n; });
        io_.restart();
        io_.run_for(limit);
        if (result) return *result;
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
        io_.restart();
        io_.run();
        return asio::error::timed_out;
    }
};

struct From {
    const char* address;
};

class Client : public BasicClient<tcp::socket> {
public:
    explicit Client(std::uint16_t port, From from = {nullptr}) {
        connect(port, from.address);
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
    }
    // Also registers the account `name` with the usual password (sign_in).
    Client(std::uint16_t port, const std::string& name);
};

json::object auth(std::string name, std::string password, bool reg, unsigned protocol = 2) {
    return json::object{{"op", "auth"},
                        {"protocol", protocol},
                        {"client_version", std::string(quorin::kClientVersion)},
                        {"register", reg},
                        {"name", name},
                        {"password", password}};
}

json::object post(std::uint64_t room, std::string nonce, std::string body,
                  std::optional<std::int64_t> reply_to = std::nullopt) {
    json::object o{{"op", "post"}, {"room", room}, {"nonce", nonce}, {"body", body}};
    if (reply_to) o["reply_to"] = *reply_to;
    return o;
}

// Signs in and consumes welcome, channels and the first presence.
template <class C>
json::object sign_in(C& client, const std::string& name, bool reg,
                     const std::string& password = "секрет") {
    client.send(auth(name, password, reg));
    json::object welcome = client.next();
    EXPECT_EQ(welcome["op"], "welcome") << json::serialize(welcome);
    EXPECT_EQ(client.next()["op"], "channels");
    EXPECT_EQ(client.next()["op"], "presence");
    EXPECT_EQ(client.next()["op"], "game");
    return welcome;
}

Client::Client(std::uint16_t port, const std::string& name) : Client(port) { sign_in(*this, name, true); }

std::vector<std::int64_t> line_ids(const json::object& event) {
    std::vector<std::int64_t> ids;
    for (const auto& line : event.at("lines").as_array()) ids.push_back(line.at("id").to_number<std::int64_t>());
    return ids;
}

class DevServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("devserver-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string state_path() const { return (dir_ / "state.jsonl").string(); }

    fs::path dir_;
};

// The server's very first words to a client decide whether it signs in.
TEST_F(DevServerTest, RegisterAndSignInAnnounceAccountChannelsAndPresence) {
    DevServerProcess server({"--port", "0", "--channels", "общий, новости"});
    std::uint16_t port = server.port();
    ASSERT_NE(port, 0);

    Client alice(port);
    alice.send(auth("  Алиса ", "пароль", true));
    json::object welcome = alice.next();
    EXPECT_EQ(json::serialize(welcome),
              R"({"op":"welcome","id":1,"name":"Алиса","protocol":2,"server_version":"devserver-1"})");
    EXPECT_EQ(json::serialize(alice.next()),
              R"({"op":"channels","rooms":[{"id":1,"name":"общий","private":false},)"
              R"({"id":2,"name":"новости","private":false}],"owner":true})");
    EXPECT_EQ(json::serialize(alice.next()),
              R"({"op":"presence","members":[{"id":1,"name":"Алиса","voice":null,"muted":false}],)"
              R"("accounts":[{"id":1,"name":"Алиса"}]})");
    // Then the table as it stands, to this client only.
    EXPECT_EQ(json::serialize(alice.next()),
              R"({"op":"game","game":{"seats":[null,null],"board":[[0,0,0,0,0,0,0],[0,0,0,0,0,0,0],)"
              R"([0,0,0,0,0,0,0],[0,0,0,0,0,0,0],[0,0,0,0,0,0,0],[0,0,0,0,0,0,0]],"turn":0,)"
              R"("winner":null,"draw":false,"again":[false,false]}})");

    // A second account is no owner, and everyone hears that it came.
    Client bob(port);
    bob.send(auth("bob", "x", true));
    EXPECT_EQ(bob.next()["id"], 2);
    EXPECT_EQ(bob.next()["owner"], false);
    json::object seen_by_bob = bob.next();
    json::object seen_by_alice = alice.next();
    EXPECT_EQ(seen_by_alice, seen_by_bob);
    EXPECT_EQ(seen_by_alice["members"].as_array().size(), 2u);

    // Signing in again to an existing account, by its name in any letter case.
    Client again(port);
    again.send(auth("алиса", "пароль", false));
    json::object second = again.next();
    EXPECT_EQ(second["id"], 1);
    EXPECT_EQ(second["name"], "Алиса");

    // When bob leaves, the others hear it.
    bob.ws().close(websocket::close_code::normal);
    json::object after = alice.next_of("presence");
    ASSERT_EQ(after["members"].as_array().size(), 1u);
    EXPECT_EQ(after["members"].as_array()[0].at("id"), 1);
    EXPECT_EQ(after["accounts"].as_array().size(), 2u);

    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
}

TEST_F(DevServerTest, RefusedSignInsGetTheErrorAndTheConnectionEnds) {
    DevServerProcess server({"--port", "0"});
    std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    {
        Client owner(port);
        sign_in(owner, "alice", true, "верный");
    }
    struct Case {
        const char* what;
        json::object command;
        const char* message;
    };
    const Case cases[] = {
        {"wrong password", auth("alice", "неверный", false), "Неверный ник или пароль."},
        {"unknown account", auth("nobody", "x", false), "Неверный ник или пароль."},
        {"name taken in other case", auth("ALICE", "x", true), "Этот ник уже занят."},
        {"short name", auth("ab", "x", true), "В нике нужно хотя бы 3 символа."},
        {"long name", auth(std::string(33, 'n'), "x", true),
         "В нике может быть не больше 32 символов."},
        {"empty password", auth("carol", "", true), "Введи ник и пароль."},
        {"other protocol", auth("alice", "верный", false, 3),
         "Версия сетевого протокола клиента несовместима."},
        {"command before auth", json::object{{"op", "open"}, {"room", 1}}, "Сначала войди."},
        {"not a command", json::object{{"hello", 1}}, "Неизвестная команда."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(port);
        client.send(c.command);
        // Whatever follows a refusal on that connection is not heard.
        client.send(auth("alice", "верный", false));
        json::object answer = client.next();
        EXPECT_EQ(answer["op"], "error");
        EXPECT_EQ(answer["message"], c.message);
        int after_refusal = 0;
        EXPECT_EQ(client.close_reason(&after_refusal), std::optional<std::string>(""));
        EXPECT_EQ(after_refusal, 0);
    }
    // None of the refusals created an account.
    Client alice(port);
    alice.send(auth("alice", "верный", false));
    json::object welcome = alice.next();
    EXPECT_EQ(welcome["id"], 1);
    EXPECT_EQ(alice.next()["op"], "channels");
    EXPECT_EQ(alice.next()["accounts"].as_array().size(), 1u);
}

TEST_F(DevServerTest, PostIsConfirmedToTheSenderAndSentToEveryone) {
    DevServerProcess server({"--port", "0"});
    std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    Client alice(port, "alice");
    Client bob(port, "bob");
    alice.next_of("presence");

    alice.send(json::object{{"op", "open"}, {"room", 1}});
    EXPECT_EQ(json::serialize(alice.next()),
              R"({"op":"history","room":1,"lines":[],"reactions":{}})");

    const std::string body = "строка \"1\"\n\\ и / ещё\x01";
    alice.send(post(1, "0123456789abcdef0123456789abcdef", body));
    json::object posted = alice.next();
    ASSERT_EQ(posted["op"], "posted");
    EXPECT_EQ(posted["room"], 1);
    EXPECT_EQ(posted["nonce"], "0123456789abcdef0123456789abcdef");
    json::object line = posted["line"].as_object();
    std::vector<std::string> keys;
    for (const auto& member : line) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"reply_to", "revision", "deleted", "id", "room",
                                              "name", "user", "body", "time"}));
    EXPECT_EQ(line["id"], 1);
    EXPECT_EQ(line["user"], 1);
    EXPECT_EQ(line["name"], "alice");
    EXPECT_EQ(line["body"], json::value(body));
    EXPECT_TRUE(line["reply_to"].is_null());
    EXPECT_GT(line["time"].to_number<std::int64_t>(), 1600000000);

    json::object expected_line{{"op", "line"}, {"line", line}};
    EXPECT_EQ(alice.next(), expected_line);
    EXPECT_EQ(bob.next(), expected_line);

    // A reply names its target; the history holds both, oldest first.
    bob.send(post(2, "b1", "ответ в другом канале", 1));
    json::object refused = bob.next();
    EXPECT_EQ(refused["op"], "post_failed");
    EXPECT_EQ(refused["message"], "Сообщение для ответа не найдено.");
    bob.send(post(1, "b2", "ответ", 1));
    json::object reply = bob.next();
    ASSERT_EQ(reply["op"], "posted");
    EXPECT_EQ(reply["line"].at("reply_to"), 1);
    bob.send(json::object{{"op", "open"}, {"room", 1}});
    json::object history = bob.next_of("history");
    EXPECT_EQ(line_ids(history), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(DevServerTest, RepeatedNonceIsAnsweredAgainButNeitherStoredNorSentAgain) {
    DevServerProcess server({"--port", "0"});
    std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    Client alice(port, "alice");
    Client bob(port, "bob");
    alice.next_of("presence");

    alice.send(post(1, "n1", "первое"));
    json::object first = alice.next();
    ASSERT_EQ(first["op"], "posted");
    alice.next_of("line");
    EXPECT_EQ(bob.next()["line"].at("id"), 1);

    // Sent again from a new connection, as after a lost confirmation.
    Client alice_again(port);
    sign_in(alice_again, "alice", false);
    alice_again.send(post(1, "n1", "первое"));
    EXPECT_EQ(alice_again.next(), first);

    // Another account's equal nonce is its own message.
    bob.send(post(1, "n1", "от боба"));
    json::object bobs = bob.next();
    ASSERT_EQ(bobs["op"], "posted");
    EXPECT_EQ(bobs["line"].at("id"), 2);
    // Bob's next line is his own post: the repeated one was not sent out.
    EXPECT_EQ(bob.next()["line"].at("id"), 2);

    alice.send(json::object{{"op", "open"}, {"room", 1}});
    EXPECT_EQ(line_ids(alice.next_of("history")), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(DevServerTest, RefusedPostsCarryTheReasonAndStoreNothing) {
    DevServerProcess server({"--port", "0"});
    std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    Client alice(port, "alice");
    struct Case {
        const char* what;
        json::object command;
        const char* message;
    };
    std::string longest;
    for (int i = 0; i < 2000; ++i) longest += "ж";
    const Case cases[] = {
        {"unknown channel", post(9, "a", "текст"), "Канал не найден."},
        {"channel 0", post(0, "b", "текст"), "Канал не найден."},
        {"blank body", post(1, "c", " \n\t\u3000"), "Сообщение должно содержать от 1 до 2000 символов."},
        {"2001 characters", post(1, "d", longest + "ж"),
         "Сообщение должно содержать от 1 до 2000 символов."},
        {"empty nonce", post(1, "", "текст"), "Некорректный идентификатор сообщения."},
        {"reply to nothing", post(1, "e", "текст", 77), "Сообщение для ответа не найдено."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        alice.send(c.command);
        json::object answer = alice.next();
        EXPECT_EQ(answer["op"], "post_failed");
        EXPECT_EQ(answer["room"], c.command.at("room"));
        EXPECT_EQ(answer["nonce"], c.command.at("nonce"));
        EXPECT_EQ(answer["message"], c.message);
    }
    // 2000 characters is still a message; a refused nonce may be used again.
    alice.send(post(1, "d", longest));
    EXPECT_EQ(alice.next()["op"], "posted");
    alice.next_of("line");
    // Broken commands get an error and keep the connection.
    alice.send_text("{\"op\":\"post\",\"room\":-1}");
    EXPECT_EQ(alice.next()["message"], "Неизвестная команда.");
    alice.send_text("not json");
    EXPECT_EQ(alice.next()["message"], "Неизвестная команда.");
    alice.send(json::object{{"op", "say"}, {"room", 1}, {"body", "x"}});
    EXPECT_EQ(alice.next()["message"], "Сервер разработки не поддерживает эту команду.");
    alice.send(json::object{{"op", "open"}, {"room", 1}});
    EXPECT_EQ(line_ids(alice.next()), (std::vector<std::int64_t>{1}));
}

TEST_F(DevServerTest, HistoryAndOlderPagesHoldAHundredLinesOldestFirst) {
    DevServerProcess server({"--port", "0"});
    std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    Client alice(port, "alice");
    // 150 lines in channel 1, with one line of channel 2 among them.
    for (int i = 1; i <= 151; ++i) {
        alice.send(post(i == 75 ? 2 : 1, "n" + std::to_string(i), "строка " + std::to_string(i)));
        EXPECT_EQ(alice.next()["op"], "posted");
        alice.next();  // its line
    }
    auto range = [](std::int64_t from, std::int64_t to) {
        std::vector<std::int64_t> ids;
        for (std::int64_t i = from; i <= to; ++i)
            if (i != 75) ids.push_back(i);
        return ids;
    };
    alice.send(json::object{{"op", "open"}, {"room", 1}});
    json::object history = alice.next();
    EXPECT_EQ(history["op"], "history");
    EXPECT_EQ(line_ids(history), range(51, 151));

    alice.send(json::object{{"op", "older"}, {"room", 1}, {"before", 51}});
    json::object older = alice.next();
    EXPECT_EQ(older["op"], "older");
    EXPECT_EQ(older["before"], 51);
    EXPECT_EQ(line_ids(older), range(1, 50));

    alice.send(json::object{{"op", "older"}, {"room", 1}, {"before", 1}});
    EXPECT_EQ(line_ids(alice.next()), std::vector<std::int64_t>{});
    alice.send(json::object{{"op", "older"}, {"room", 1}, {"before", -5}});
    EXPECT_EQ(line_ids(alice.next()), std::vector<std::int64_t>{});
    alice.send(json::object{{"op", "open"}, {"room", 2}});
    EXPECT_EQ(line_ids(alice.next()), std::vector<std::int64_t>{75});
    alice.send(json::object{{"op", "open"}, {"room", 3}});
    json::object missing = alice.next();
    EXPECT_EQ(missing["op"], "error");
    EXPECT_EQ(missing["message"], "Канал не найден.");
}

TEST_F(DevServerTest, StateSurvivesCleanStopsAndKills) {
    std::string nonce_of_killed;
    {
        DevServerProcess server({"--port", "0", "--state", state_path()});
        std::uint16_t port = server.port();
        ASSERT_NE(port, 0);
        Client alice(port);
        sign_in(alice, "alice", true, "пароль");
        alice.send(post(1, "before-stop", "до остановки"));
        ASSERT_EQ(alice.next()["op"], "posted");
        server.signal(SIGTERM);
        EXPECT_EQ(alice.close_reason(), std::optional<std::string>(""));
        EXPECT_EQ(server.wait(), 0);
    }
    {
        DevServerProcess server({"--port", "0", "--state", state_path()});
        std::uint16_t port = server.port();
        ASSERT_NE(port, 0);
        Client alice(port);
        json::object welcome = sign_in(alice, "alice", false, "пароль");
        EXPECT_EQ(welcome["id"], 1);
        alice.send(post(1, "before-kill", "до убийства"));
        ASSERT_EQ(alice.next()["op"], "posted");
        // Killed right after the confirmation: the post must already be on disk.
        server.signal(SIGKILL);
        EXPECT_EQ(server.wait(), -1);
    }
    DevServerProcess server({"--port", "0", "--state", state_path()});
    std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    Client wrong(port);
    wrong.send(auth("alice", "не тот", false));
    EXPECT_EQ(wrong.next()["message"], "Неверный ник или пароль.");
    Client alice(port);
    sign_in(alice, "alice", false, "пароль");
    alice.send(json::object{{"op", "open"}, {"room", 1}});
    json::object history = alice.next();
    EXPECT_EQ(line_ids(history), (std::vector<std::int64_t>{1, 2}));
    // A nonce from before the restart is still known; new ids continue.
    alice.send(post(1, "before-kill", "до убийства"));
    json::object again = alice.next();
    EXPECT_EQ(again["op"], "posted");
    EXPECT_EQ(again["line"].at("id"), 2);
    alice.send(post(1, "after", "после"));
    EXPECT_EQ(alice.next()["line"].at("id"), 3);

    // The password is not kept in the clear.
    std::ifstream in(state_path());
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.find("пароль"), std::string::npos);
}

json::object edit(std::uint64_t room, std::int64_t id, std::uint64_t revision, std::string body) {
    return json::object{{"op", "edit_message"}, {"room", room}, {"id", id}, {"revision", revision}, {"body", body}};
}
json::object erase(std::uint64_t room, std::int64_t id, std::uint64_t revision) {
    return json::object{{"op", "delete_message"}, {"room", room}, {"id", id}, {"revision", revision}};
}
json::object react(std::uint64_t room, std::int64_t id, std::string emoji, bool active) {
    return json::object{{"op", "set_reaction"}, {"room", room}, {"id", id}, {"emoji", emoji}, {"active", active}};
}

// Edits and deletions go by the revision the client saw; reactions count
// users, each reader with his own "mine"; all of it is in the state file.
TEST_F(DevServerTest, EditsDeletionsAndReactionsFollowRevisionsAndSurviveARestart) {
    const std::string heart = "\u2764", thumbs = "\U0001F44D";
    {
        DevServerProcess server({"--port", "0", "--state", state_path()});
        std::uint16_t port = server.port();
        ASSERT_NE(port, 0);
        Client alice(port, "alice");
        Client bob(port, "bob");
        alice.next_of("presence");
        alice.send(post(1, "a1", "первое"));
        alice.send(post(1, "a2", "второе"));
        alice.next_of("posted");
        alice.next_of("posted");

        alice.send(edit(1, 1, 0, "  первое, исправлено\r\n "));
        json::object changed = bob.next_of("message_changed");
        EXPECT_EQ(changed["line"].at("revision"), 1);
        EXPECT_EQ(changed["line"].at("body"), "первое, исправлено");
        EXPECT_EQ(alice.next_of("message_changed")["line"].at("revision"), 1);

        // The revision seen before the edit is refused.
        struct Case {
            const char* name;
            json::object command;
            Client* from;
            const char* message;
        } cases[] = {
            {"stale edit", edit(1, 1, 0, "другое"), &alice, "Сообщение уже изменено в другой сессии."},
            {"stale delete", erase(1, 1, 0), &alice, "Сообщение уже изменено в другой сессии."},
            {"someone else's", edit(1, 1, 1, "чужое"), &bob, "Можно изменять только свои сообщения."},
            {"empty body", edit(1, 1, 1, " \n "), &alice, "Сообщение должно содержать от 1 до 2000 символов."},
            {"no such message", erase(1, 99, 0), &alice, "Сообщение не найдено."},
            {"wrong channel", erase(2, 1, 1), &alice, "Сообщение не найдено."},
            {"no revision", json::object{{"op", "delete_message"}, {"room", 1}, {"id", 1}}, &alice,
             "Неизвестная команда."},
            {"emoji outside the six", react(1, 1, "\U0001F600", true), &bob, "Такой реакции нет."},
            {"heart with a selector", react(1, 1, heart + "\uFE0F", true), &bob, "Такой реакции нет."},
        };
        for (auto& c : cases) {
            c.from->send(c.command);
            json::object answer = c.from->next();
            EXPECT_EQ(answer["op"], "error") << c.name;
            EXPECT_EQ(answer["message"], c.message) << c.name;
        }

        bob.send(react(1, 1, heart, true));
        json::object to_bob = bob.next_of("reaction_changed");
        json::object to_alice = alice.next_of("reaction_changed");
        EXPECT_EQ(json::serialize(to_bob),
                  R"({"op":"reaction_changed","room":1,"id":1,"emoji":")" + heart + R"(","count":1,"mine":true})");
        EXPECT_EQ(to_alice["mine"], false);
        alice.send(react(1, 1, heart, true));
        EXPECT_EQ(alice.next_of("reaction_changed")["count"], 2);
        alice.send(react(1, 2, thumbs, true));
        EXPECT_EQ(alice.next_of("reaction_changed")["count"], 1);
        bob.next_of("reaction_changed");  // alice's heart and thumbs as bob sees them
        EXPECT_EQ(bob.next_of("reaction_changed")["mine"], false);
        // Taking back what one never gave changes nothing.
        bob.send(react(1, 2, thumbs, false));
        EXPECT_EQ(bob.next_of("reaction_changed")["count"], 1);

        alice.send(erase(1, 2, 0));
        json::object deleted = bob.next_of("message_changed")["line"].as_object();
        EXPECT_EQ(deleted["deleted"], true);
        EXPECT_EQ(deleted["revision"], 1);
        EXPECT_EQ(deleted["body"], "");
        alice.send(edit(1, 2, 1, "после удаления"));
        EXPECT_EQ(alice.next_of("error")["message"], "Сообщение не найдено.");
        server.signal(SIGKILL);
        server.wait();
    }
    DevServerProcess server({"--port", "0", "--state", state_path()});
    std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    Client bob(port);
    sign_in(bob, "bob", false);
    bob.send(json::object{{"op", "open"}, {"room", 1}});
    json::object history = bob.next_of("history");
    const auto& lines = history["lines"].as_array();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].at("body"), "первое, исправлено");
    EXPECT_EQ(lines[0].at("revision"), 1);
    EXPECT_EQ(lines[1].at("deleted"), true);
    // The deleted message lost its reactions; bob's heart is his own.
    EXPECT_EQ(json::serialize(history["reactions"]),
              R"({"1":[{"emoji":")" + heart + R"(","count":2,"mine":true}]})");
    bob.send(json::object{{"op", "older"}, {"room", 1}, {"before", 2}});
    EXPECT_EQ(line_ids(bob.next_of("older")), (std::vector<std::int64_t>{1}));
    bob.send(json::object{{"op", "read_message"}, {"room", 1}, {"id", 2}});
    EXPECT_EQ(bob.next_of("message_source")["line"].at("deleted"), true);
}

std::vector<std::string> room_names(const json::object& channels) {
    std::vector<std::string> names;
    for (const auto& room : channels.at("rooms").as_array()) {
        std::string name(room.at("name").as_string());
        if (room.at("private").as_bool()) name += " (закрыт)";
        names.push_back(name);
    }
    return names;
}

// The owner (the first account) creates, renames and opens channels; each
// connection gets its own list; members see a closed channel only once let
// in; all of it survives a restart.
TEST_F(DevServerTest, OwnerManagesChannelsAndAccess) {
    {
        DevServerProcess server({"--port", "0", "--state", state_path(), "--channels", "общий"});
        std::uint16_t port = server.port();
        ASSERT_NE(port, 0);
        Client owner(port, "owner");
        Client member(port, "member");
        owner.next_of("presence");

        // Table of refusals: who asks, what, and the text.
        struct Refusal {
            bool by_owner;
            json::object command;
            const char* text;
        };
        const Refusal refusals[] = {
            {false, {{"op", "create_channel"}, {"name", "x"}, {"private", false}},
             "Каналами управляет только владелец сервера."},
            {true, {{"op", "create_channel"}, {"name", "   "}, {"private", false}}, "Введи название канала."},
            {true, {{"op", "create_channel"}, {"name", std::string(49, 'a')}, {"private", false}},
             "В названии канала может быть не больше 48 символов."},
            {true, {{"op", "rename_channel"}, {"room", 9}, {"name", "y"}}, "Канал не найден."},
            {true, {{"op", "set_channel_access"}, {"room", 1}, {"user", 99}, {"allow", true}},
             "Участник не найден."},
            {true, {{"op", "create_channel"}, {"name", "x"}}, "Неизвестная команда."},
        };
        for (const Refusal& r : refusals) {
            Client& who = r.by_owner ? owner : member;
            who.send(r.command);
            json::object error = who.next();
            EXPECT_EQ(error["op"], "error") << json::serialize(r.command);
            EXPECT_EQ(error["message"], r.text) << json::serialize(r.command);
        }

        owner.send(json::object{{"op", "create_channel"}, {"name", "  штаб "}, {"private", true}});
        EXPECT_EQ(room_names(owner.next()), (std::vector<std::string>{"общий", "штаб (закрыт)"}));
        EXPECT_EQ(room_names(member.next()), (std::vector<std::string>{"общий"}));
        member.send(json::object{{"op", "open"}, {"room", 2}});
        EXPECT_EQ(member.next()["message"], "Канал не найден.");

        owner.send(json::object{{"op", "set_channel_access"}, {"room", 2}, {"user", 2}, {"allow", true}});
        owner.next();
        json::object seen = member.next();
        EXPECT_EQ(seen["owner"], false);
        EXPECT_EQ(room_names(seen), (std::vector<std::string>{"общий", "штаб (закрыт)"}));
        owner.send(json::object{{"op", "rename_channel"}, {"room", 2}, {"name", "совет"}});
        EXPECT_EQ(room_names(owner.next()), (std::vector<std::string>{"общий", "совет (закрыт)"}));
        EXPECT_EQ(room_names(member.next()), (std::vector<std::string>{"общий", "совет (закрыт)"}));
        member.send(post(2, "n1", "внутри"));
        EXPECT_EQ(member.next()["op"], "posted");
        owner.send(json::object{{"op", "create_channel"}, {"name", "открытый"}, {"private", false}});
        owner.next();
        member.next_of("channels");
        server.signal(SIGKILL);
        server.wait();
    }
    DevServerProcess server({"--port", "0", "--state", state_path(), "--channels", "общий"});
    std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    Client member(port);
    member.send(auth("member", "секрет", false));
    member.next();
    EXPECT_EQ(room_names(member.next()), (std::vector<std::string>{"общий", "совет (закрыт)", "открытый"}));
    Client owner(port);
    owner.send(auth("owner", "секрет", false));
    owner.next();
    EXPECT_EQ(owner.next()["owner"], true);
    owner.send(json::object{{"op", "set_channel_access"}, {"room", 2}, {"user", 2}, {"allow", false}});
    owner.next_of("channels");
    EXPECT_EQ(room_names(member.next_of("channels")), (std::vector<std::string>{"общий", "открытый"}));
}

TEST_F(DevServerTest, TornLastRecordIsDroppedAndDamageRefusesTheStart) {
    {
        DevServerProcess server({"--port", "0", "--state", state_path()});
        std::uint16_t port = server.port();
        ASSERT_NE(port, 0);
        Client alice(port, "alice");
        alice.send(post(1, "kept", "сохранено"));
        ASSERT_EQ(alice.next()["op"], "posted");
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait(), 0);
    }
    // A crash in the middle of an append leaves a line without its end.
    {
        std::ofstream out(state_path(), std::ios::app | std::ios::binary);
        out << R"({"kind":"line","id":2,"room":1,"us)";
    }
    {
        DevServerProcess server({"--port", "0", "--state", state_path()});
        std::uint16_t port = server.port();
        ASSERT_NE(port, 0);
        Client alice(port);
        sign_in(alice, "alice", false);
        alice.send(post(1, "next", "следующее"));
        json::object posted = alice.next();
        EXPECT_EQ(posted["line"].at("id"), 2);
        alice.send(json::object{{"op", "open"}, {"room", 1}});
        EXPECT_EQ(line_ids(alice.next_of("history")), (std::vector<std::int64_t>{1, 2}));
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait(), 0);
    }
    // Damage inside the file: the server refuses to start and changes nothing.
    std::string content;
    {
        std::ifstream in(state_path(), std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string damaged_cases[] = {
        "garbage\n" + content,
        content + "{\"kind\":\"line\",\"id\":1,\"room\":1,\"user\":1,\"name\":\"a\",\"body\":\"b\","
                  "\"time\":0,\"reply_to\":null,\"nonce\":\"z\"}\n",  // id goes back
        content + "{\"kind\":\"line\",\"id\":9,\"room\":1,\"user\":7,\"name\":\"a\",\"body\":\"b\","
                  "\"time\":0,\"reply_to\":null,\"nonce\":\"z\"}\n",  // unknown author
        content + "{\"kind\":\"line\",\"id\":9,\"room\":1,\"user\":1,\"name\":\"a\",\"body\":\"b\","
                  "\"time\":0,\"reply_to\":null,\"nonce\":\"kept\"}\n",  // nonce twice
    };
    for (const std::string& damaged : damaged_cases) {
        {
            std::ofstream out(state_path(), std::ios::trunc | std::ios::binary);
            out << damaged;
        }
        DevServerProcess server({"--port", "0", "--state", state_path()});
        EXPECT_EQ(server.port(), 0);
        EXPECT_EQ(server.wait(), 1);
        std::ifstream in(state_path(), std::ios::binary);
        std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(after, damaged);
    }
}

TEST_F(DevServerTest, SecondServerOnTheSameStateFileIsRefused) {
    DevServerProcess first({"--port", "0", "--state", state_path()});
    ASSERT_NE(first.port(), 0);
    DevServerProcess second({"--port", "0", "--state", state_path()});
    EXPECT_EQ(second.port(), 0);
    EXPECT_EQ(second.wait(), 1);
}

// The server prints its port once; asking the fixture again must not wait
// for a line that never comes.
TEST_F(DevServerTest, PortAskedAgainIsTheSameAtOnce) {
    DevServerProcess server({"--port", "0"});
    const std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server.port(), port);
    EXPECT_EQ(server.port(), port);
    // Far below the 60 s the fixture waits for a line, far above a busy
    // machine's pause of this thread.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(DevServerTest, OutageSignalClosesWithTheMarkerAndServingGoesOn) {
    DevServerProcess server({"--port", "0"});
    std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    for (auto [number, kind] : {std::pair{SIGUSR1, "pause"}, std::pair{SIGUSR2, "update"}}) {
        Client alice(port);
        sign_in(alice, "alice", std::string(kind) == "pause");
        auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
        server.signal(number);
        std::optional<std::string> reason = alice.close_reason();
        ASSERT_TRUE(reason.has_value());
        std::string prefix = std::string("quorin:") + kind + ":";
        ASSERT_EQ(reason->rfind(prefix, 0), 0u) << *reason;
        long long started = std::stoll(reason->substr(prefix.size()));
        // The moment of the signal: not earlier than just before it, and
        // within a minute however long a loaded machine takes to handle it.
        EXPECT_GE(started, before);
        EXPECT_LE(started, before + 60);
    }
    Client back(port);
    sign_in(back, "alice", false);
}

TEST_F(DevServerTest, PingsKeepAQuietConnectionAlive) {
    // Pings every 300 ms, an idle limit of 900 ms: a pong would have to be
    // 600 ms late to let the limit run out.
    DevServerProcess server({"--port", "0", "--ping-ms", "300"});
    std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    Client alice(port, "alice");
    int pings = 0;
    alice.ws().control_callback([&](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) ++pings;
    });
    // Far longer than the server's idle limit of three intervals: the pongs
    // to its pings keep the connection open although nothing else is said.
    beast::flat_buffer buffer;
    EXPECT_EQ(alice.read(buffer, std::chrono::milliseconds(4000)), asio::error::timed_out);
    EXPECT_GE(pings, 5);
}

TEST_F(DevServerTest, UpdateReportNeedsNoSignIn) {
    DevServerProcess server({"--port", "0"});
    std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    Client reporter(port);
    reporter.send_text(
        R"({"op":"update_report","report":{"platform":"windows","stage":"installed",)"
        R"("from":"0.2.18","to":"0.2.19","bytes":0,"detail":"","saved_name":""}})");
    // No answer and no refusal: a sign-in on the same connection still works.
    sign_in(reporter, "alice", true);
}

TEST_F(DevServerTest, BadCommandLinesExitWithUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--port"},
        {"--port", "70000"},
        {"--port", "0", "--channels", "общий,,новости"},
        {"--port", "0", "--tls", "only-cert"},
        {"--port", "0", "--ping-ms", "0"},
        {"--port", "0", "--password-iterations", "0"},
        {"--port", "0", "--what"},
    };
    for (const auto& args : cases) {
        DevServerProcess server(args);
        EXPECT_EQ(server.port(), 0);
        EXPECT_EQ(server.wait(), 2);
    }
}

// A self-signed certificate made for the test, written as PEM files.
struct TestCertificate {
    std::string certificate_path;
    std::string key_path;
    std::string sha256_hex;
};

TestCertificate make_certificate(const fs::path& dir) {
    const quorin::test::TestCert made = quorin::test::make_self_signed_cert({"DNS:devserver"});
    TestCertificate result{(dir / "cert.pem").string(), (dir / "key.pem").string(), made.der_sha256_hex};
    std::ofstream(result.certificate_path, std::ios::binary) << made.cert_pem;
    std::ofstream(result.key_path, std::ios::binary) << made.key_pem;
    return result;
}

TEST_F(DevServerTest, TlsServesTheSameChatOverWss) {
    TestCertificate certificate = make_certificate(dir_);
    DevServerProcess server(
        {"--port", "0", "--tls", certificate.certificate_path, certificate.key_path});
    std::uint16_t port = server.port();
    ASSERT_NE(port, 0);

    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.set_verify_mode(asio::ssl::verify_none);  // pinned below instead
    BasicClient<asio::ssl::stream<tcp::socket>> client(tls);
    auto& ws = client.ws();
    client.connect(port);
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    X509* peer = SSL_get1_peer_certificate(ws.next_layer().native_handle());
    ASSERT_NE(peer, nullptr);
    unsigned char* der = nullptr;
    int length = i2d_X509(peer, &der);
    EXPECT_EQ(quorin::sha256_hex(std::string_view(reinterpret_cast<char*>(der),
                                                  static_cast<std::size_t>(length))),
              certificate.sha256_hex);
    OPENSSL_free(der);
    X509_free(peer);
    ws.handshake("127.0.0.1", "/");
    sign_in(client, "alice", true);
    client.send(post(1, "tls", "через TLS"));
    EXPECT_EQ(client.next()["op"], "posted");

    // A server whose key file is missing does not start.
    DevServerProcess broken({"--port", "0", "--tls", certificate.certificate_path,
                          (dir_ / "missing.pem").string()});
    EXPECT_EQ(broken.port(), 0);
    EXPECT_EQ(broken.wait(), 1);
}

json::object search(std::uint64_t room, std::string query, std::uint64_t request) {
    return json::object{{"op", "search"}, {"room", room}, {"query", query}, {"request", request}};
}

std::vector<std::string> bodies(const json::object& event) {
    std::vector<std::string> out;
    for (const auto& line : event.at("lines").as_array()) out.emplace_back(line.at("body").as_string());
    return out;
}

TEST_F(DevServerTest, SearchFindsTheNewestMatchesOfOneChannelInAnyCase) {
    DevServerProcess server({"--port", "0", "--channels", "общий, второй"});
    std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    Client alice(port, "alice");
    const char* posts[][2] = {{"1", "Привет, МИР"}, {"1", "мир дому"}, {"2", "мир в другом канале"},
                              {"1", "ничего"},      {"1", "  Мир!  "}};
    int n = 0;
    for (const auto& p : posts) {
        alice.send(post(std::stoull(p[0]), "n" + std::to_string(++n), p[1]));
        ASSERT_EQ(alice.next_of("posted")["op"], "posted");
    }
    alice.send(search(1, "  мИр ", 7));
    json::object found = alice.next_of("search_results");
    EXPECT_EQ(found["room"], 1);
    EXPECT_EQ(found["request"], 7);
    EXPECT_EQ(bodies(found), (std::vector<std::string>{"  Мир!  ", "мир дому", "Привет, МИР"}));
    alice.send(search(1, "нет такого", 8));
    json::object none = alice.next_of("search_results");
    EXPECT_EQ(none["request"], 8);
    EXPECT_TRUE(none["lines"].as_array().empty());

    // Refused: short, long and huge queries, a query with only spaces, an unknown channel.
    const std::pair<std::string, std::string> refused[] = {
        {"ми", "Запрос должен содержать от 3 до 96 символов."},
        {"   ми   ", "Запрос должен содержать от 3 до 96 символов."},
        {std::string(97, 'a'), "Запрос должен содержать от 3 до 96 символов."},
        {std::string(100 * 1024, 'a'), "Запрос должен содержать от 3 до 96 символов."},
    };
    for (const auto& [query, text] : refused) {
        alice.send(search(1, query, 9));
        json::object error = alice.next();
        EXPECT_EQ(error["op"], "error");
        EXPECT_EQ(error["message"], text.c_str());
    }
    alice.send(search(3, "мир", 10));
    EXPECT_EQ(alice.next()["message"], "Канал не найден.");
    alice.send(json::object{{"op", "search"}, {"room", 1}, {"query", "мир"}});
    EXPECT_EQ(alice.next()["message"], "Неизвестная команда.");
}

TEST_F(DevServerTest, SearchAnswersAtMostFiftyLines) {
    DevServerProcess server({"--port", "0"});
    std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    Client alice(port, "alice");
    for (int i = 1; i <= 120; ++i) {
        alice.send(post(1, "n" + std::to_string(i), "строка " + std::to_string(i)));
        ASSERT_EQ(alice.next_of("posted")["op"], "posted");
    }
    alice.send(search(1, "СТРОКА", 1));
    json::object found = alice.next_of("search_results");
    std::vector<std::int64_t> ids = line_ids(found);
    ASSERT_EQ(ids.size(), 50u);
    EXPECT_EQ(ids.front(), 120);
    EXPECT_EQ(ids.back(), 71);
}

json::object op(const char* name) { return json::object{{"op", name}}; }
json::object drop(std::uint64_t column) { return json::object{{"op", "drop"}, {"column", column}}; }

json::array row(std::initializer_list<int> cells) {
    json::array a;
    for (int c : cells) a.push_back(c);
    return a;
}

class GameTable : public DevServerTest {
protected:
    // The table every signed-in client hears after a change.
    json::object game_of(Client& client) { return client.next_of("game")["game"].as_object(); }
    // A move both players see.
    json::object move(Client& mover, Client& other, std::uint64_t column) {
        mover.send(drop(column));
        json::object seen = game_of(mover);
        EXPECT_EQ(game_of(other), seen);
        return seen;
    }
    void refused(Client& client, const json::object& command, const char* text) {
        client.send(command);
        json::object error = client.next_of("error");
        EXPECT_EQ(error["op"], "error") << json::serialize(command);
        EXPECT_EQ(error["message"], text) << json::serialize(command);
    }
};

TEST_F(GameTable, SeatsTurnsWinAndRematch) {
    DevServerProcess server({"--port", "0", "--state", state_path()});
    std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    Client alice(port, "alice");
    Client bob(port, "bob");
    Client carol(port, "carol");

    refused(alice, drop(0), "Сначала займи место.");
    alice.send(op("sit"));
    json::object table = game_of(alice);
    EXPECT_EQ(table["seats"], (json::array{1, nullptr}));
    EXPECT_EQ(game_of(carol), table);  // everyone hears it
    EXPECT_EQ(game_of(bob), table);
    refused(alice, op("sit"), "Ты уже за столом.");
    refused(alice, drop(0), "Ждём второго игрока.");
    bob.send(op("sit"));
    table = game_of(bob);
    EXPECT_EQ(table["seats"], (json::array{1, 2}));
    EXPECT_EQ(game_of(alice), table);
    refused(carol, op("sit"), "Оба места заняты.");
    refused(bob, drop(0), "Сейчас не твой ход.");
    refused(alice, drop(7), "Такого столбца нет.");
    refused(alice, op("rematch"), "Игра ещё идёт.");

    // Alice stacks column 0, Bob column 1: Alice's fourth disc wins.
    for (int i = 0; i < 3; ++i) {
        table = move(alice, bob, 0);
        EXPECT_EQ(table["turn"], 1);
        table = move(bob, alice, 1);
        EXPECT_EQ(table["turn"], 0);
    }
    table = move(alice, bob, 0);
    EXPECT_EQ(table["winner"], 0);
    EXPECT_EQ(table["board"].as_array()[2], row({1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(table["board"].as_array()[5], row({1, 2, 0, 0, 0, 0, 0}));
    refused(bob, drop(3), "Игра окончена.");

    // A rematch needs both wishes.
    bob.send(op("rematch"));
    table = game_of(bob);
    EXPECT_EQ(table["again"], (json::array{false, true}));
    EXPECT_EQ(table["winner"], 0);
    EXPECT_EQ(game_of(alice), table);
    alice.send(op("rematch"));
    table = game_of(alice);
    EXPECT_EQ(table["again"], (json::array{false, false}));
    EXPECT_EQ(table["winner"], nullptr);
    EXPECT_EQ(table["turn"], 0);
    EXPECT_EQ(table["board"].as_array()[5], row({0, 0, 0, 0, 0, 0, 0}));
    game_of(bob);
    move(alice, bob, 3);

    // The table survives a kill with the last move on it.
    server.signal(SIGKILL);
    server.wait();
    DevServerProcess again({"--port", "0", "--state", state_path()});
    std::uint16_t again_port = again.port();
    ASSERT_NE(again_port, 0);
    Client dave(again_port);
    dave.send(auth("carol", "секрет", false));
    json::object kept = dave.next_of("game")["game"].as_object();
    EXPECT_EQ(kept["seats"], (json::array{1, 2}));
    EXPECT_EQ(kept["turn"], 1);
    EXPECT_EQ(kept["board"].as_array()[5], row({0, 0, 0, 1, 0, 0, 0}));
}

TEST_F(GameTable, AFullBoardWithoutALineIsADraw) {
    DevServerProcess server({"--port", "0"});
    std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    Client alice(port, "alice");
    Client bob(port, "bob");
    alice.send(op("sit"));
    game_of(alice);
    game_of(bob);
    bob.send(op("sit"));
    game_of(alice);
    game_of(bob);
    const int columns[] = {6, 4, 6, 2, 3, 0, 0, 2, 1, 6, 6, 2, 4, 6, 4, 5, 3, 6, 1, 5, 1,
                           3, 0, 5, 2, 1, 2, 0, 2, 3, 5, 4, 1, 1, 4, 3, 5, 4, 3, 5, 0, 0};
    json::object table;
    for (std::size_t i = 0; i < std::size(columns); ++i) {
        table = i % 2 == 0 ? move(alice, bob, columns[i]) : move(bob, alice, columns[i]);
        ASSERT_EQ(table["winner"], nullptr) << i;
        if (i == 17) refused(alice, drop(6), "Столбец заполнен.");  // column 6 has just filled
    }
    EXPECT_EQ(table["draw"], true);
    refused(alice, drop(0), "Игра окончена.");

    // Standing up ends the game for both; the seat is free again.
    bob.send(op("stand"));
    table = game_of(bob);
    EXPECT_EQ(table["seats"], (json::array{1, nullptr}));
    EXPECT_EQ(table["draw"], false);
    EXPECT_EQ(table["board"].as_array()[0], row({0, 0, 0, 0, 0, 0, 0}));
    refused(bob, op("stand"), "Ты не сидишь за столом.");
}

TEST_F(DevServerTest, ADamagedGameRecordRefusesTheStart) {
    {
        DevServerProcess server({"--port", "0", "--state", state_path()});
        std::uint16_t port = server.port();
        ASSERT_NE(port, 0);
        Client alice(port, "alice");
        server.signal(SIGTERM);
        server.wait();
    }
    const std::string bad_records[] = {
        R"({"kind":"game","seats":[null,null],"board":[[0,0,0,0,0,0,0]],"turn":0,"winner":null,"draw":false,"again":[false,false]})",
        R"({"kind":"game","seats":[null,null],"board":[[9,0,0,0,0,0,0],[0,0,0,0,0,0,0],[0,0,0,0,0,0,0],[0,0,0,0,0,0,0],[0,0,0,0,0,0,0],[0,0,0,0,0,0,0]],"turn":0,"winner":null,"draw":false,"again":[false,false]})",
        R"({"kind":"game","seats":[null,null],"board":[[0,0,0,0,0,0,0],[0,0,0,0,0,0,0],[0,0,0,0,0,0,0],[0,0,0,0,0,0,0],[0,0,0,0,0,0,0],[0,0,0,0,0,0,0]],"turn":7,"winner":null,"draw":false,"again":[false,false]})",
        R"({"kind":"game","seats":[5,null],"board":[[0,0,0,0,0,0,0],[0,0,0,0,0,0,0],[0,0,0,0,0,0,0],[0,0,0,0,0,0,0],[0,0,0,0,0,0,0],[0,0,0,0,0,0,0]],"turn":0,"winner":null,"draw":false,"again":[false,false]})",
    };
    std::ifstream in(state_path());
    std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& record : bad_records) {
        {
            std::ofstream out(state_path(), std::ios::trunc);
            out << good << record << "\n";
        }
        DevServerProcess server({"--port", "0", "--state", state_path()});
        EXPECT_NE(server.wait(), 0) << record;
    }
}

}  // namespace

// One outgoing voice frame: the room's low byte, then 640 bytes of samples
// marked with `mark` so that each frame can be told apart.
std::string voice_frame(std::uint8_t room_byte, char mark, std::size_t size = 641) {
    std::string frame(size, mark);
    if (size) frame[0] = static_cast<char>(room_byte);
    return frame;
}

// Voice goes only to the other members of the speaker's room, with the
// speaker's id in front; frames of a wrong size or room byte, from outside
// voice, or after leaving are dropped, and only rooms 0 and 1 exist.
TEST_F(DevServerTest, VoiceFramesGoToTheOtherMembersOfTheSpeakersRoom) {
    DevServerProcess server({"--port", "0"});
    std::uint16_t port = server.port();
    Client alice(port, "alice");
    Client bob(port, "bobby");
    Client carol(port, "carol");
    auto join = [](Client& client, json::value room) {
        client.send(json::object{{"op", "voice"}, {"room", room}});
        return client.next_of("voice_state");
    };
    // Not in a room yet: dropped.
    alice.send_binary(voice_frame(0, 'a'));
    EXPECT_EQ(json::serialize(join(alice, 0)), R"({"op":"voice_state","room":0})");
    EXPECT_EQ(join(bob, 0)["room"], 0);
    EXPECT_EQ(join(carol, 1)["room"], 1);
    alice.send(json::object{{"op", "voice"}, {"room", 2}});  // refused; alice stays in room 0
    EXPECT_EQ(alice.next_of("error")["message"], "Голосовая комната не найдена.");

    alice.send_binary(voice_frame(0, 'b', 640));
    alice.send_binary(voice_frame(0, 'c', 642));
    alice.send_binary(voice_frame(0, 'd', 649));
    alice.send_binary(voice_frame(1, 'e'));  // the other room's byte
    alice.send_binary(voice_frame(0, 'f'));
    std::optional<std::string> heard = bob.next_binary();
    ASSERT_TRUE(heard);
    ASSERT_EQ(heard->size(), 649u);
    EXPECT_EQ(heard->substr(0, 9), std::string("\x01\0\0\0\0\0\0\0\0", 9));
    EXPECT_EQ(heard->substr(9), std::string(640, 'f'));

    // Bob answers; alice hears him, carol in the other room hears nobody.
    bob.send_binary(voice_frame(0, 'g'));
    heard = alice.next_binary();
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->substr(0, 9), std::string("\x02\0\0\0\0\0\0\0\0", 9));
    EXPECT_EQ(heard->back(), 'g');

    // After leaving, alice's frames no longer reach bob.
    EXPECT_TRUE(join(alice, nullptr)["room"].is_null());
    alice.send_binary(voice_frame(0, 'h'));
    EXPECT_FALSE(bob.next_binary(std::chrono::milliseconds(300)));
    EXPECT_FALSE(carol.next_binary(std::chrono::milliseconds(100)));
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0);
}

TEST_F(DevServerTest, VoiceRoomsOtherThanZeroAndOneAreRefused) {
    DevServerProcess server({"--port", "0"});
    Client alice(server.port(), "alice");
    alice.send(json::object{{"op", "voice"}, {"room", 2}});
    EXPECT_EQ(json::serialize(alice.next()), R"({"op":"error","message":"Голосовая комната не найдена."})");
    alice.send(json::object{{"op", "voice"}, {"room", 1}});
    EXPECT_EQ(alice.next()["op"], "voice_state");
    json::object presence = alice.next_of("presence");
    EXPECT_EQ(presence["members"].as_array()[0].at("voice"), 1);
}

// Accounts written into a state file before the server starts, so that a
// test chooses how long each one's password takes to check.
struct SeededAccount {
    std::uint64_t id;
    std::string name;
    std::string password;
    std::uint32_t iterations;
};

std::string pbkdf2_hex(const std::string& password, const std::string& salt, std::uint32_t iterations) {
    unsigned char out[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                      reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                      static_cast<int>(iterations), EVP_sha256(), sizeof out, out);
    return quorin::to_hex_lower(out, sizeof out);
}

void seed_accounts(const std::string& path, const std::vector<SeededAccount>& accounts) {
    std::ofstream out(path, std::ios::binary);
    for (const SeededAccount& a : accounts) {
        const std::string salt = "0123456789abcdef";
        // A slow account's hash is never made here: the test needs only the
        // time the server spends to refuse it.
        const std::string hash =
            a.iterations > 1000 ? std::string(64, '0') : pbkdf2_hex(a.password, salt, a.iterations);
        out << json::serialize(json::object{{"kind", "account"},
                                            {"id", a.id},
                                            {"name", a.name},
                                            {"salt", quorin::to_hex_lower(
                                                         reinterpret_cast<const unsigned char*>(salt.data()),
                                                         salt.size())},
                                            {"hash", hash},
                                            {"iterations", a.iterations}})
            << "\n";
    }
}

// Bytes the server sent that the client has not read.
template <class C>
int unread_bytes(C& client) {
    int count = 0;
    ::ioctl(beast::get_lowest_layer(client.ws()).native_handle(), FIONREAD, &count);
    return count;
}

// The server's password check of the slow account runs for many seconds
// (PBKDF2 at 50 million rounds); everything else here takes milliseconds.
constexpr std::uint32_t kSlowIterations = 50'000'000;

TEST_F(DevServerTest, SignInIsAnsweredWhileAnotherPasswordIsHashed) {
    seed_accounts(state_path(), {{1, "медленный", "пароль", kSlowIterations}, {2, "быстрый", "пароль", 1}});
    DevServerProcess server({"--port", "0", "--state", state_path()});
    std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    Client slow(port);
    slow.send(auth("медленный", "пароль", false));

    Client fast(port);
    sign_in(fast, "быстрый", false, "пароль");
    fast.send(json::object{{"op", "open"}, {"room", 1}});
    EXPECT_EQ(fast.next()["op"], "history");
    // The slow check still runs: its refusal has not come.
    EXPECT_EQ(unread_bytes(slow), 0);
}

TEST_F(DevServerTest, FewRegistrationsWaitForTheirHashAndEachConnectionIsHeardInOrder) {
    seed_accounts(state_path(), {{1, "быстрый", "пароль", 1}});
    DevServerProcess server(
        {"--port", "0", "--state", state_path(), "--password-iterations", std::to_string(kSlowIterations)});
    std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    // The server lets four registrations wait for their hash; the rest are
    // told it is busy, a text the client retries by itself after an outage.
    constexpr std::size_t kWaiting = 4;
    std::vector<std::unique_ptr<Client>> newcomers;
    for (int i = 0; i < 8; ++i) {
        newcomers.push_back(std::make_unique<Client>(port));
        newcomers.back()->send(auth("новичок-" + std::to_string(i), "пароль", true));
        // Not heard before the first has been answered, and then refused with it.
        newcomers.back()->send(auth("второй-" + std::to_string(i), "пароль", true));
    }
    auto answered = [&] {
        std::size_t count = 0;
        for (auto& c : newcomers) count += unread_bytes(*c) > 0;
        return count;
    };
    eventually([&] { return answered() >= newcomers.size() - kWaiting; }, kMessageWait, std::chrono::milliseconds(10));

    // A sign-in is not held up by the registrations: one of the two hashing
    // threads is kept for sign-ins. What its connection sends after the
    // auth is answered after the sign-in, in order.
    Client fast(port);
    fast.send(auth("быстрый", "пароль", false));
    fast.send(auth("ещё-один", "пароль", true));
    fast.send(json::object{{"op", "open"}, {"room", 1}});
    EXPECT_EQ(fast.next()["op"], "welcome");
    EXPECT_EQ(fast.next()["op"], "channels");
    json::object presence = fast.next();
    EXPECT_EQ(presence["op"], "presence");
    EXPECT_EQ(presence["accounts"].as_array().size(), 1u);
    EXPECT_EQ(fast.next()["op"], "game");
    EXPECT_EQ(fast.next()["message"], "Сервер разработки не поддерживает эту команду.");
    EXPECT_EQ(fast.next()["op"], "history");

    ASSERT_EQ(answered(), newcomers.size() - kWaiting);
    for (auto& c : newcomers) {
        if (unread_bytes(*c) == 0) continue;  // still hashed
        json::object refusal = c->next();
        EXPECT_EQ(refusal["op"], "error");
        EXPECT_EQ(refusal["message"], "Сервер занят. Повтори вход через секунду.");
        int after_refusal = 0;
        EXPECT_EQ(c->close_reason(&after_refusal), std::optional<std::string>(""));
        EXPECT_EQ(after_refusal, 0);
    }
}

// Eight connections from one address that register again and again, as
// fast as they are answered, take no more than their share of the few
// places registrations wait in: registrations from elsewhere still get in.
TEST_F(DevServerTest, ARegistrationFloodFromOneAddressLeavesRoomForOthers) {
    DevServerProcess server({"--port", "0", "--state", state_path(), "--password-iterations", "20000"});
    std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    const std::string busy = "Сервер занят. Повтори вход через секунду.";
    std::atomic<bool> stop{false};
    std::atomic<int> flood_refused{0};
    std::vector<std::thread> flooders;
    for (int t = 0; t < 8; ++t) {
        flooders.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                try {
                    Client flooder(port, From{"127.0.0.2"});
                    flooder.send(auth("поток-" + std::to_string(t) + "-" + std::to_string(i), "пароль", true));
                    beast::flat_buffer buffer;
                    if (flooder.read(buffer)) continue;
                    json::object answer = parse_object(beast::buffers_to_string(buffer.data()));
                    if (answer["message"] == json::value(busy)) ++flood_refused;
                } catch (const boost::system::system_error&) {
                    // Connections reset while the server is busy: the flood goes on.
                }
            }
        });
    }
    // The flood has filled every place before the first registration of
    // its own comes.
    EXPECT_TRUE(eventually([&] { return flood_refused > 0; }, kMessageWait, std::chrono::milliseconds(10)));
    int admitted = 0;
    for (int i = 0; i < 26; ++i) {
        Client newcomer(port);
        newcomer.send(auth("гость-" + std::to_string(i), "пароль", true));
        json::object answer = newcomer.next();
        if (answer["op"] == "welcome")
            ++admitted;
        else
            ADD_FAILURE() << i << ": " << json::serialize(answer);
    }
    stop = true;
    for (std::thread& flooder : flooders) flooder.join();
    EXPECT_EQ(admitted, 26);
}

TEST_F(DevServerTest, UpdateReportIsLoggedCut) {
    const std::string log = (dir_ / "stderr.txt").string();
    DevServerProcess server({"--port", "0"}, log);
    std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    json::object report{{"platform", "windows"}, {"stage", "install_failed"}, {"from", "0.2.18"},
                        {"to", "0.2.19"},        {"bytes", 0},                {"saved_name", ""},
                        {"detail", ""}};
    json::object command{{"op", "update_report"}, {"report", report}};
    // Most of the client's 2 MiB message, in three-byte characters placed
    // so that a cut after 2048 bytes would fall inside one.
    const std::size_t detail_at = json::serialize(command).find(R"("detail":")") + 10;
    std::string detail(static_cast<std::size_t>((2047 - detail_at) % 3), 'x');
    while (detail.size() < 1536 * 1024) detail += "€";
    command["report"].as_object()["detail"] = detail;
    const std::string sent = json::serialize(command);
    Client reporter(port);
    reporter.send_text(sent);
    // Answered after the report was logged.
    sign_in(reporter, "alice", true);

    std::ifstream in(log, std::ios::binary);
    std::string line;
    std::string logged;
    while (std::getline(in, line))
        if (line.rfind("update_report: ", 0) == 0) logged = line.substr(15);
    ASSERT_FALSE(logged.empty());
    EXPECT_LE(logged.size(), 4096u);
    EXPECT_TRUE(quorin::is_valid_utf8(logged));
    // The start of the message as it came, and its whole length.
    const std::size_t marker = logged.rfind("... (");
    ASSERT_NE(marker, std::string::npos) << logged.substr(0, 200);
    EXPECT_EQ(logged.substr(0, marker), sent.substr(0, marker));
    EXPECT_EQ(logged.substr(marker), "... (" + std::to_string(sent.size()) + " bytes)");
}

// The most the server process has ever held in memory, in kB.
long peak_resident_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Whether the server drops a connection whose client reads nothing by
// `deadline`: the reset is seen without reading.
bool dropped_by(Client& client, std::chrono::steady_clock::time_point deadline) {
    pollfd p{beast::get_lowest_layer(client.ws()).native_handle(), POLLRDHUP, 0};
    do {
        p.revents = 0;
        if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLERR | POLLHUP | POLLRDHUP))) return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// A page of the longest lines, each character escaped: a history answer of
// about 1.2 MB.
void append_long_lines(const fs::path& state) {
    std::ofstream out(state, std::ios::binary | std::ios::app);
    for (int id = 1; id <= 100; ++id)
        out << json::serialize(json::object{{"kind", "line"},
                                            {"id", id},
                                            {"room", 1},
                                            {"user", 1},
                                            {"name", "писатель"},
                                            {"body", std::string(2000, '\x01')},
                                            {"time", 1700000000},
                                            {"reply_to", nullptr},
                                            {"nonce", "n" + std::to_string(id)}})
            << "\n";
}

// A peer on a slow link takes a large answer over several ping intervals:
// it is still taking it, so it is served, not dropped as one that reads
// nothing.
TEST_F(DevServerTest, APeerThatTakesALargeAnswerSlowlyIsServed) {
    seed_accounts(state_path(), {{1, "писатель", "пароль", 1}, {2, "читатель", "пароль", 1}});
    append_long_lines(state_path());
    DevServerProcess server({"--port", "0", "--state", state_path(), "--ping-ms", "1000"});
    const std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    Client reader(port);
    sign_in(reader, "читатель", false, "пароль");
    // A small window, so that what the server writes waits for the reads.
    auto& socket = beast::get_lowest_layer(reader.ws());
    socket.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    // Four answers, more than the sockets on both sides take at once: the
    // later ones wait for the reads, which are slow for four intervals.
    constexpr int kAnswers = 4;
    for (int i = 0; i < kAnswers; ++i) reader.send(json::object{{"op", "open"}, {"room", 1}});
    const auto since = std::chrono::steady_clock::now(), slow_until = since + std::chrono::seconds(4);
    std::size_t read_so_far = 0, read_slowly_only = 0;
    for (int answer = 0; answer < kAnswers; ++answer) {
        beast::flat_buffer buffer;
        for (;;) {
            buffer.consume(buffer.size());
            const beast::error_code ec = reader.read_slowly(buffer, 400e3, since, slow_until, read_so_far);
            ASSERT_FALSE(ec) << "answer " << answer << " after " << read_so_far << " bytes: " << ec.message();
            if (std::chrono::steady_clock::now() < slow_until) read_slowly_only = read_so_far;
            const json::object event = parse_object(beast::buffers_to_string(buffer.data()));
            if (event.at("op").as_string() != "history") continue;
            EXPECT_EQ(line_ids(event).size(), 100u) << "answer " << answer;
            break;
        }
    }
    EXPECT_LT(read_slowly_only, read_so_far / 2) << "the answers came before the reads grew fast: the test shows nothing";
}

TEST_F(DevServerTest, ClientsThatNeverReadAreDroppedAndTheServerStaysSmall) {
#if QUORIN_UNDER_ASAN
    // Freed blocks are held back by the sanitizer; its default of 256 MB
    // would be counted as the server's.
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string saved = options ? options : "";
    ::setenv("ASAN_OPTIONS", (saved + ":quarantine_size_mb=16").c_str(), 1);
#endif
    seed_accounts(state_path(), {{1, "писатель", "пароль", 1}, {2, "молчун", "пароль", 1}, {3, "читатель", "пароль", 1}});
    append_long_lines(state_path());
    // A peer that takes nothing for a ping interval is not reading.
    DevServerProcess server({"--port", "0", "--state", state_path(), "--ping-ms", "1000"});
#if QUORIN_UNDER_ASAN
    ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
#endif
    std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    // Twenty signed-in clients each ask for twenty pages, some 480 MB of
    // answers in all, and read none of them.
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 20; ++i) {
        silent.push_back(std::make_unique<Client>(port));
        sign_in(*silent.back(), "молчун", false, "пароль");
    }
    for (auto& c : silent)
        for (int i = 0; i < 20; ++i) c->send(json::object{{"op", "open"}, {"room", 1}});
    const auto deadline = std::chrono::steady_clock::now() + kMessageWait;
    for (std::size_t i = 0; i < silent.size(); ++i) EXPECT_TRUE(dropped_by(*silent[i], deadline)) << "client " << i;

    // The others are still served.
    Client reader(port);
    sign_in(reader, "читатель", false, "пароль");
    reader.send(json::object{{"op", "open"}, {"room", 1}});
    EXPECT_EQ(line_ids(reader.next_of("history")).size(), 100u);

    // 32 MB of unsent data at most: about 55 MB at the peak (it was 830 MB
    // when each connection could hold 64 MB).
    const long limit_kb = QUORIN_UNDER_ASAN ? 256 * 1024 : 128 * 1024;
    const long peak_kb = peak_resident_kb(server.pid());
    RecordProperty("server_peak_kb", std::to_string(peak_kb));
    EXPECT_GT(peak_kb, 0);
    EXPECT_LT(peak_kb, limit_kb);
}
