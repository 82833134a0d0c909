/*
 * Checks how a typed server address and certificate pin are normalised or refused with the text
 * shown to the user, where the settings come from, which addresses count as local, and how the
 * connection file is written and read back. The file is a JSON array of the URL, the login name
 * and, when written, the pin. Reading matches it against the current settings to decide whether
 * the saved login applies at all and sets a flag on it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>

#include "app_fixture.h"
#include "temp_dir.h"
#include "ui/server_address.h"

namespace {

namespace fs = std::filesystem;
using quorin::ServerSettings;

const std::string kHint = "Введи адрес чата, например wss://chat.example.com:8788.";
const std::string kBad = "Неверный адрес сервера. Проверь имя и порт.";
const std::string kWs = "Введи адрес WebSocket без логина, пароля, параметров и фрагмента.";
const std::string kListen = "Вместо адреса прослушивания укажи публичный IP или имя сервера.";
const std::string kPin = "Отпечаток SHA-256 должен содержать 64 шестнадцатеричных символа.";
const std::string kWss = "Для отпечатка сертификата требуется wss://.";
const std::string kHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Upper-cases the hex and joins its byte pairs with sep, e.g. "0a1b" with ':' gives "0A:1B"; it
// reads two characters per step, so the input must have even length.
std::string colon_pairs(const std::string& hex, char sep) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (i) out += sep;
        out += static_cast<char>(std::toupper(hex[i]));
        out += static_cast<char>(std::toupper(hex[i + 1]));
    }
    return out;
}

TEST(ValidateServerAddress, NormalisesOrRefusesWithTheUsersText) {
    // A successful case compares url and pin_out; a failing one compares url_or_error against the
    // error text alone.
    struct Case {
        std::string address;
        std::string pin;
        std::string url_or_error;
        std::string pin_out;
    } cases[] = {
        {"  chat.example.com:9000 \u00a0", "", "ws://chat.example.com:9000", ""},
        {"WSS://CHAT.Example.COM:443/", "", "wss://chat.example.com", ""},
        {"wss://chat.example.com/ws/", "", "wss://chat.example.com/ws/", ""},
        {"ws://host/a/../b", "", "ws://host/b", ""},
        {"ws://[0:0::1]:80/", "", "ws://[::1]", ""},
        {"wss://пример.рф:8788", "", "wss://xn--e1afmkfd.xn--p1ai:8788", ""},
        {"0x7f.1:8788", "", "ws://127.0.0.1:8788", ""},
        {"ws://host?", "", kWs, ""},
        {"ws://host#", "", kWs, ""},
        {"ws://host/?a=1", "", kWs, ""},
        {"http://host", "", kWs, ""},
        {"ftp://host", "", kWs, ""},
        {"ws://user@host", "", kWs, ""},
        {"ws://:secret@host", "", kWs, ""},
        {"ws://ho st", "", kHint, ""},
        {"ws://ho\tst", "", kHint, ""},
        {"ws:\\\\host", "", kHint, ""},
        {"ws://ho\u0085st", "", kHint, ""},
        {"ws://ho\u0080st", "", kHint, ""},
        {"ws://host\u0085", "", "ws://host", ""},
        {"ws://host\x7f", "", kHint, ""},
        {"", "", kHint, ""},
        {" \u3000\t", "", kHint, ""},
        {"ws://host:99999", "", kBad, ""},
        {"ws://[::1", "", kBad, ""},
        {"://host", "", kBad, ""},
        {"0.0.0.0", "", kListen, ""},
        {"0:8788", "", kListen, ""},
        {"ws://0", "", kListen, ""},
        {"wss://0x0.0:9", "", kListen, ""},
        {"[::]", "", kListen, ""},
        {"wss://[0::0]:8788/", "", kListen, ""},
        {"ws://127.0.0.1:8788", "", "ws://127.0.0.1:8788", ""},
        {"wss://host:8788", colon_pairs(kHex, ':'), "wss://host:8788", kHex},
        {"wss://host:8788", " " + colon_pairs(kHex, '-') + " ", "wss://host:8788", kHex},
        {"wss://localhost:8788", colon_pairs(kHex, ' '), "wss://localhost:8788", kHex},
        {"wss://host", kHex.substr(1), kPin, ""},
        {"wss://host", kHex + "0", kPin, ""},
        {"wss://host", kHex.substr(1) + "g", kPin, ""},
        {"wss://host", "-: - :", kPin, ""},
        {"ws://host", kHex, kWss, ""},
        {"ws://host", "  ", "ws://host", ""},
        {"ws://host", "zz", kPin, ""},  // the pin is checked before the scheme
    };
    for (const auto& c : cases) {
        auto r = quorin::validate_server_address(c.address, c.pin);
        if (r.ok()) {
            EXPECT_EQ(r->url, c.url_or_error) << c.address;
            EXPECT_EQ(r->pin, c.pin_out) << c.address;
        } else {
            EXPECT_EQ(r.error().text, c.url_or_error) << c.address;
        }
    }
}

using quorin::test::env_of;

TEST(ServerSettingsFromEnv, ValidatesOrKeepsTheRawTexts) {
    // Without QUORIN_SERVER there are no settings even when a pin is set; a valid address is
    // normalised, while an invalid one is kept raw so that the login can refuse it.
    EXPECT_FALSE(quorin::server_settings_from_env(env_of({{"QUORIN_SERVER_PIN", kHex}})));
    EXPECT_EQ(quorin::server_settings_from_env(env_of({{"QUORIN_SERVER", " Host:9 "}})),
              (ServerSettings{"ws://host:9", ""}));
    EXPECT_EQ(quorin::server_settings_from_env(env_of({{"QUORIN_SERVER", "wss://h"}, {"QUORIN_SERVER_PIN", kHex}})),
              (ServerSettings{"wss://h", kHex}));
    // Set but empty still counts: kept raw, refused at login.
    EXPECT_EQ(quorin::server_settings_from_env(env_of({{"QUORIN_SERVER", ""}})), (ServerSettings{"", ""}));
    EXPECT_EQ(quorin::server_settings_from_env(env_of({{"QUORIN_SERVER", " a b "}, {"QUORIN_SERVER_PIN", " x "}})),
              (ServerSettings{" a b ", " x "}));
    // Bytes that are not UTF-8 become U+FFFD in the address; a broken pin is dropped.
    EXPECT_EQ(quorin::server_settings_from_env(env_of({{"QUORIN_SERVER", "a b\xff"}, {"QUORIN_SERVER_PIN", "\xff"}})),
              (ServerSettings{"a b\xEF\xBF\xBD", ""}));
}

TEST(ResolveServerSettings, PrefersEnvironmentThenReleaseThenBuiltIn) {
    ServerSettings env{"ws://env", ""}, release{"wss://release", kHex};
    EXPECT_EQ(quorin::resolve_server_settings(env, release), env);
    EXPECT_EQ(quorin::resolve_server_settings(std::nullopt, release), release);
    // release_server_settings carries the release's server and certificate_sha256 across
    // unchanged.
    quorin::Release named;
    named.server = "wss://named:8788";
    named.certificate_sha256 = kHex;
    EXPECT_EQ(quorin::resolve_server_settings(std::nullopt, quorin::release_server_settings(named)),
              (ServerSettings{"wss://named:8788", kHex}));
    auto builtin = quorin::resolve_server_settings(std::nullopt, std::nullopt);
    EXPECT_EQ(builtin, quorin::default_server_settings());
    // The built-in server is itself a valid pinned wss:// address on port 8788.
    auto valid = quorin::validate_server_address(builtin.url, builtin.pin);
    ASSERT_TRUE(valid.ok());
    EXPECT_EQ(*valid, builtin);
    EXPECT_EQ(builtin.url.rfind("wss://", 0), 0u);
    EXPECT_NE(builtin.url.find(":8788"), std::string::npos);
}

TEST(LocalAddress, OnlyPlainWebSocketOnThisComputer) {
    struct Case {
        const char* url;
        bool local;
    } cases[] = {
        {"ws://localhost", true},         {"ws://localhost:9000/x", true}, {"ws://127.0.0.1", true},
        {"ws://127.255.255.255:1", true}, {"ws://[::1]:8788", true},       {"ws://0x7f.1", true},
        {"wss://localhost", false},       {"wss://127.0.0.1", false},      {"ws://localhost.", false},
        {"ws://[::ffff:127.0.0.1]", false}, {"ws://128.0.0.1", false},     {"ws://ho st", false},
        {"", false},                      {"http://localhost", false},     {"ws://LOCALHOST", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quorin::is_local_ws_address({c.url, kHex}), c.local) << c.url;
}

TEST(LocalAddress, IdentityTextIgnoresThePinOnlyForLocalAddresses) {
    EXPECT_EQ(quorin::display_server_address({"ws://127.0.0.1:8788", kHex}), "ws://127.0.0.1:8788");
    EXPECT_EQ(quorin::display_server_address({"wss://h", ""}), std::string("wss://h\0sha256=", 15));
    EXPECT_EQ(quorin::display_server_address({"wss://h", kHex}), std::string("wss://h\0sha256=", 15) + kHex);
}

// Each test gets its own temporary folder with connection.json in it; put writes raw bytes and get
// reads the whole file back.
class ConnectionFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = folder_.path();
        path_ = dir_ / "connection.json";
    }
    void put(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string get() {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    quorin::test::TempDir folder_;
    fs::path dir_, path_;
};

TEST_F(ConnectionFile, IsWrittenByteExact) {
    ServerSettings s{"wss://h:8788", kHex};
    ASSERT_TRUE(quorin::save_connection(path_, s, "Ия\"\\\b\t\n\f\r\x01\x1f\x7f/").ok());
    EXPECT_EQ(get(), "[\"wss://h:8788\",\"Ия\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/\",\"" + kHex + "\"]");
    ASSERT_TRUE(quorin::save_connection(path_, {"ws://localhost", ""}, "a").ok());
    EXPECT_EQ(get(), R"(["ws://localhost","a",""])");
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // Only the owner may read and write the saved file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConnectionFile, SaveFailuresKeepTheOldFile) {
    put("old");
    // A relative path is refused, and no file is created in the working directory.
    EXPECT_FALSE(quorin::save_connection("connection.json", {"ws://h", ""}, "a").ok());
    EXPECT_FALSE(fs::exists("connection.json"));
    std::ofstream(dir_ / "plain") << "x";
    // A parent that is a plain file makes the save fail and leaves the earlier content as it was.
    EXPECT_FALSE(quorin::save_connection(dir_ / "plain" / "connection.json", {"ws://h", ""}, "a").ok());
    EXPECT_EQ(get(), "old");
    // Missing parent folders are created.
    ASSERT_TRUE(quorin::save_connection(dir_ / "new" / "deeper" / "connection.json", {"ws://h", ""}, "a").ok());
}

TEST_F(ConnectionFile, ReadsThreeAndTwoStringForms) {
    ServerSettings wss{"wss://h:8788", kHex}, local{"ws://localhost:8788", ""}, remote_ws{"ws://h", ""};
    using R = std::optional<quorin::SavedLogin>;
    struct Case {
        std::string content;
        ServerSettings current;
        R expected;
    } cases[] = {
        {R"(["wss://h:8788","Ann",")" + kHex + R"("])", wss, quorin::SavedLogin{"Ann", true}},
        {" [ \"wss://h:8788\" ,\n\"Ann\", \"other\" ] \r\n", wss, quorin::SavedLogin{"Ann", false}},
        {R"(["WSS://h:8788","Ann",""])", wss, std::nullopt},
        {R"(["wss://h:8788","Ann"])", wss, quorin::SavedLogin{"Ann", false}},
        {R"(["ws://localhost:8788","Ann"])", local, quorin::SavedLogin{"Ann", true}},
        {R"(["ws://h","Ann"])", remote_ws, quorin::SavedLogin{"Ann", false}},
        {R"(["ws://other","Ann"])", remote_ws, std::nullopt},
        {R"(["wss://h:8788","Ann","",""])", wss, std::nullopt},
        {R"(["wss://h:8788"])", wss, std::nullopt},
        {R"(["wss://h:8788",1,""])", wss, std::nullopt},
        {R"({"url":"wss://h:8788","name":"Ann"})", wss, std::nullopt},
        {R"(["wss://h:8788","Ann"] x)", wss, std::nullopt},
        {"\xEF\xBB\xBF[\"wss://h:8788\",\"Ann\"]", wss, std::nullopt},
        {"", wss, std::nullopt},
    };
    // The URL must equal the current one byte for byte, so a change of scheme case is enough to
    // refuse; a wrong count of elements, a non-string name, an object, trailing text, a byte-order
    // mark or an empty file give nothing, while whitespace around the tokens is allowed. The flag
    // is set only by a third string equal to the current pin, or by a two-string file for a local
    // address.
    for (const auto& c : cases) {
        put(c.content);
        EXPECT_EQ(quorin::load_saved_connection(path_, c.current), c.expected) << c.content;
    }
    // Both a missing file and a folder in its place give nothing.
    fs::remove(path_);
    EXPECT_FALSE(quorin::load_saved_connection(path_, wss));
    fs::create_directory(path_);
    EXPECT_FALSE(quorin::load_saved_connection(path_, wss));
}

TEST_F(ConnectionFile, RoundTripsWhatItWrites) {
    ServerSettings s{"wss://h:8788", kHex};
    // A name with quotes and Cyrillic letters comes back unchanged, with the flag set because the
    // pin written is the current one.
    ASSERT_TRUE(quorin::save_connection(path_, s, "Имя \"x\"").ok());
    EXPECT_EQ(quorin::load_saved_connection(path_, s), (quorin::SavedLogin{"Имя \"x\"", true}));
}

}  // namespace
