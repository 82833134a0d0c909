#include "app_fixture.h"

namespace quorin::test {

EnvLookup env_of(std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

AppStart test_app_start(const std::filesystem::path& config_dir, std::vector<std::string> args,
                        std::map<std::string, std::string> env, Clock::time_point now,
                        StartRecorder& recorder) {
    AppStart start;
    args.insert(args.begin(), "/opt/quorin/quorin");
    start.args = std::move(args);
    env["QUORIN_CONFIG_DIR"] = config_dir.string();
    start.env = env_of(std::move(env));
    start.now = [now] { return now; };
    start.login_files.key_file = config_dir / "keys" / "login.key";
    start.login_files.now = [] { return std::chrono::system_clock::now(); };
    start.queue_report = [&recorder](ServerSettings server, Command command) {
        recorder.reports.push_back({std::move(server), std::move(command)});
    };
    start.spawn_update_check = [&recorder](UpdateSender) { ++recorder.checks_started; };
    return start;
}

}  // namespace quorin::test
