// The development server's two readers of outside input: the commands of
// its clients and its state file. The server is a program of its own, so
// its sources are compiled in here.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

#include <boost/json.hpp>

#include "../../tools/devserver/chat_hub.cpp"
#include "../../tools/devserver/events.cpp"
#include "../../tools/devserver/game_rules.cpp"
#include "../../tools/devserver/state_file.cpp"

namespace {

// Every answer must be one JSON object with an "op".
class CheckingLink final : public devserver::PeerLink {
public:
    void send(std::uint64_t, std::string text) override {
        boost::system::error_code ec;
        boost::json::value v = boost::json::parse(text, ec);
        if (ec || !v.is_object() || !v.get_object().if_contains("op")) __builtin_trap();
    }
    // A relayed voice frame always has the relay's fixed size.
    void send_binary(std::uint64_t, std::string bytes) override {
        if (bytes.size() != devserver::relayed_voice_frame_bytes) __builtin_trap();
    }
    void end(std::uint64_t) override {}
};

void fuzz_commands(std::string_view input) {
    CheckingLink link;
    devserver::HubSettings settings;
    settings.channels = {"общий", "новости"};
    settings.password_iterations = 1;
    settings.now = [] { return std::int64_t{1700000000}; };
    devserver::ChatHub hub(std::move(settings), link, nullptr, {});
    hub.on_open(1);
    hub.on_open(2);
    hub.on_text(1, R"({"op":"auth","protocol":2,"register":true,"name":"alice","password":"p"})");
    // Messages separated by NUL; the first byte of each picks the peer.
    std::size_t start = 0;
    while (start < input.size()) {
        std::size_t end = input.find('\0', start);
        if (end == std::string_view::npos) end = input.size();
        std::string_view message = input.substr(start, end - start);
        if (!message.empty()) {
            const unsigned char pick = static_cast<unsigned char>(message[0]);
            std::uint64_t peer = 1 + (pick % 4);
            if (peer == 3) {
                hub.on_close(2);
                hub.on_open(2);
            } else if (peer == 4) {
                // A binary message (a voice frame or anything else) from either peer.
                const auto body = message.substr(1);
                hub.on_binary(1 + ((pick >> 2) & 1),
                              std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
            } else {
                hub.on_text(peer, message.substr(1));
            }
        }
        start = end + 1;
    }
    hub.on_close(1);
    hub.on_close(2);
}

void fuzz_state_file(std::string_view input) {
    // Kept between runs: a new file would cost a directory sync each time.
    static const std::string path = [] {
        std::string p = "/tmp/devserver-fuzz-" + std::to_string(::getpid()) + ".jsonl";
        static std::string removed = p;
        std::atexit([] { ::unlink(removed.c_str()); });
        return p;
    }();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
    devserver::LoadedState loaded;
    auto opened = devserver::StateFile::open(path, loaded);
    if (opened) {
        // What loads must serve: a hub built on it answers a history request.
        CheckingLink link;
        devserver::HubSettings settings;
        settings.channels = {"общий"};
        settings.password_iterations = 1;
        devserver::ChatHub hub(std::move(settings), link, nullptr, std::move(loaded));
        hub.on_open(1);
        hub.on_text(1, R"({"op":"auth","protocol":2,"register":true,"name":"fuzzer","password":"p"})");
        hub.on_text(1, R"({"op":"open","room":1})");
        hub.on_text(1, R"({"op":"older","room":1,"before":-1})");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        fuzz_state_file(input);
    else
        fuzz_commands(input);
    return 0;
}
