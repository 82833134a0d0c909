// quorin-devserver: a small chat server for development and tests.
//   quorin-devserver --port N [--tls CERT KEY] [--state FILE] [--channels "общий,новости"]
//                    [--ping-ms N] [--password-iterations N]
// Prints the bound port on stdout once it accepts connections. SIGTERM or
// SIGINT end it cleanly; SIGUSR1 (pause) and SIGUSR2 (update) close every
// connection with the outage marker and keep serving.
#include <csignal>
#include <functional>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "options.h"
#include "server.h"
#include "state_file.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    auto options = devserver::parse_options(args);
    if (!options) {
        std::fprintf(stderr, "%s\n", options.error().text.c_str());
        return 2;
    }

    devserver::LoadedState loaded;
    std::optional<devserver::StateFile> state;
    if (options->state_path) {
        auto opened = devserver::StateFile::open(*options->state_path, loaded);
        if (!opened) {
            std::fprintf(stderr, "%s\n", opened.error().text.c_str());
            return 1;
        }
        state.emplace(std::move(*opened));
    }

    boost::asio::io_context io(1);
    auto server = devserver::Server::start(io, *options, state ? &*state : nullptr,
                                           std::move(loaded));
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().text.c_str());
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>((*server)->port()));
    std::fflush(stdout);

    boost::asio::signal_set signals(io, SIGTERM, SIGINT, SIGUSR1);
    signals.add(SIGUSR2);
    std::function<void(const boost::system::error_code&, int)> on_signal =
        [&](const boost::system::error_code& ec, int number) {
            if (ec) return;
            if (number == SIGUSR1 || number == SIGUSR2) {
                (*server)->close_for_outage(number == SIGUSR1 ? "pause" : "update");
                signals.async_wait(on_signal);
                return;
            }
            (*server)->stop();
        };
    signals.async_wait(on_signal);
    io.run();
    return 0;
}
