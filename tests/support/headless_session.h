// Helpers for the tests and benches that run a real client process beside
// sessions of their own: a signed-in session without a window, and a
// process's CPU time.
#pragma once

#include "net/server_settings.h"
#include "ui/apply_events.h"
#include "ui/client_app.h"
#include "ui/login.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace quorin::test {

// A session without a window: registers, or signs in as a second session
// of an account; its frames run the core steps only.
struct HeadlessSession {
    ClientApp app;
    CorePorts ports = default_core_ports(nullptr);

    bool sign_in(const ServerSettings& server, const std::string& name, bool register_) {
        app.sign_in.server = server;
        app.sign_in.login_name = name;
        app.sign_in.password = "correct horse";
        app.sign_in.register_mode = register_;
        submit_login(app, ports);
        // Sanitized, beside a machine busy on every core (load average 37),
        // signing in took more than 15 s.
        return run_until([&] { return app.link.account_id.has_value() && app.link.connected; },
                         std::chrono::milliseconds(120000));
    }

    template <class Check>
    bool run_until(Check check, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!check() && std::chrono::steady_clock::now() < deadline) {
            run_core_frame(app, ports);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return check();
    }
};

// The process's CPU time so far (user + system, all its threads), from /proc.
std::optional<std::chrono::duration<double>> process_cpu_time(pid_t pid);

}  // namespace quorin::test
