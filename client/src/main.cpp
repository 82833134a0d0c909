#include "platform/files.h"
#include "platform/process_start.h"
#include "platform/single_instance.h"
#include "platform/window.h"
#include "ui/client_app.h"

#include <curl/curl.h>

#include <cstdio>
#include <exception>

namespace quorin {
namespace {

// The apply work belongs to the updater; until it exists an apply start
// only parses its arguments and ends.
Status run_apply_mode(const ApplyArguments&) { return {}; }

Status run_normal_mode() {
    auto claimed = claim_single_instance(settings_dir());
    if (!claimed) return claimed.error();
    if (!*claimed) return {};  // the running instance was woken
    std::unique_ptr<InstancePort> instance = instance_port(**claimed);
    return run_window(kMainApplicationName, main_window_options(), create_client_app, instance.get());
}

Status run(const std::vector<std::string>& args) {
    StartMode mode = choose_start_mode(args);
    if (std::holds_alternative<QuietExit>(mode)) return {};
    if (auto* apply = std::get_if<ApplyArguments>(&mode)) return run_apply_mode(*apply);
    return run_normal_mode();
}

}  // namespace
}  // namespace quorin

int main(int argc, char** argv) {
    // Once, before any thread; never cleaned up, since detached update
    // threads may still use the library while the process ends.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::vector<std::string> args(argv, argv + argc);
    quorin::Status result;
    try {
        result = quorin::run(args);
    } catch (const std::exception& e) {
        result = quorin::Error{e.what()};
    }
    if (!result) {
        std::fprintf(stderr, "quorin: %s\n", result.error().text.c_str());
        return 1;
    }
    return 0;
}
