/*
 * Builds start-up inputs and core ports for tests that run the client's core without its real
 * environment or workers, and registers accounts through the ordinary login path against a real
 * server.
 */
#include "app_fixture.h"

#include "ui/apply_events.h"
#include "ui/login.h"

#include <chrono>
#include <thread>

namespace quorin::test {

// The map is captured by value, so the lookup outlives the caller's map; a name not in it gives
// nullopt.
EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

AppStart test_app_start(const std::filesystem::path& config_dir, std::vector<std::string> args,
                        std::map<std::string, std::string> env) {
    AppStart start;
    // The program path goes first, where argv[0] would be.
    args.insert(args.begin(), "/opt/quorin/quorin");
    start.args = std::move(args);
    // Overrides any QUORIN_CONFIG_DIR already in env.
    env["QUORIN_CONFIG_DIR"] = config_dir.string();
    start.env = env_of(std::move(env));
    return start;
}

CorePorts test_core_ports(const std::filesystem::path& config_dir, StartRecorder& recorder, WindowPort* window) {
    CorePorts ports = default_core_ports(window);
    ports.login_files.key_file = config_dir / "keys" / "login.key";
    ports.login_files.now = [] { return std::chrono::system_clock::now(); };
    // The recorder is captured by reference and must outlive the ports.
    ports.queue_report = [&recorder](ServerSettings server, Command command) {
        recorder.reports.push_back({std::move(server), std::move(command)});
    };
    ports.start_update_check = [&recorder](UpdateSender) { ++recorder.checks_started; };
    return ports;
}

bool register_account(const ServerSettings& server, const std::string& name, const std::string& password) {
    ClientApp app;
    app.sign_in.server = server;
    app.sign_in.login_name = name;
    app.sign_in.password = password;
    app.sign_in.register_mode = true;
    // Default ports with no window, so the login opens a real connection.
    CorePorts ports = default_core_ports(nullptr);
    submit_login(app, ports);
    // A connect and a registration took 6 s on a loaded machine running the
    // sanitized server and client; the wait ends with the welcome.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // A frame every 5 ms until the server's welcome sets an account id or the deadline passes.
    while (!app.link.account_id && std::chrono::steady_clock::now() < deadline) {
        run_core_frame(app, ports);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return app.link.account_id.has_value();
}

}  // namespace quorin::test
