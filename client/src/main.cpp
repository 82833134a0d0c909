#include "design/theme.h"
#include "platform/files.h"
#include "platform/process_start.h"
#include "platform/single_instance.h"
#include "platform/window.h"
#include "net/report_worker.h"
#include "ui/applying_window.h"
#include "ui/client_app.h"
#include "ui/server_address.h"
#include "ui/start_notice.h"
#include "update/apply.h"
#include "update/stored_release.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

namespace quorin {
namespace {

// The applier's failure report goes to the server of the environment, else
// of the stored release, else the built-in one.
void report_apply_failure(Report report) {
    std::optional<ServerSettings> release_server;
    if (auto release = load_saved_release()) release_server = release_server_settings(*release);
    queue_report(resolve_server_settings(server_settings_from_env(), release_server),
                 commands::UpdateReport{std::move(report)});
}

Status run_apply_mode(const ApplyArguments& apply) {
    auto ends = open_unbounded_queue<ApplyOutcome>(false);
    auto status = std::make_shared<ApplyStatus>();
    auto slot = std::make_shared<WindowContextSlot>();
    auto job = std::make_unique<ApplyJob>();
    job->outcome = ends.sender;
    job->client_path = apply.client_path;
    job->status = status;
    job->window_context = slot;
    job->client_pid = apply.pid;
    job->in_tray = apply.in_tray;
    job->ports = default_apply_ports();
    job->ports.report_failure = report_apply_failure;
    ends.sender = {};
    auto receiver = std::move(ends.receiver);
    auto open_window = [&] {
        return run_window(kApplyingApplicationName, applying_window_options(apply),
                          [&](CreationContext& context) {
                              return create_applying_window(context, std::move(receiver), status, slot);
                          });
    };
    if (apply.in_tray) {
        // No window unless the installation fails; the job lives until it closes.
        if (run_apply(*job)) return {};
        return open_window();
    }
    std::thread worker;
    try {
        worker = std::thread(apply_thread, std::move(job));
    } catch (const std::system_error&) {
        return Error{"failed to spawn thread"};
    }
    Status shown = open_window();
    // Closing the window never cuts an installation short.
    worker.join();
    return shown;
}

// Why the program ends with exit code 1. A refusal the user cannot
// otherwise learn of (started from a desktop menu, nobody reads standard
// error) is also shown in a small window.
struct StartFailure {
    Error error;
    bool show_window = false;
};
using StartStatus = Result<void, StartFailure>;

StartStatus run_normal_mode() {
    auto claimed = claim_single_instance(settings_dir());
    if (!claimed)
        return StartFailure{claimed.error(), claimed.error().text == held_in_other_session_text(settings_dir())};
    if (!*claimed) return {};  // the running instance was woken
    std::unique_ptr<InstancePort> instance = instance_port(**claimed);
    if (Status shown = run_window(kMainApplicationName, main_window_options(), create_client_app, instance.get());
        !shown)
        return StartFailure{shown.error()};
    return {};
}

StartStatus run(const std::vector<std::string>& args) {
    StartMode mode = choose_start_mode(args);
    if (std::holds_alternative<QuietExit>(mode)) return {};
    // Before anything touches the program's folder; the applier does the
    // same for the folder it installs into. Every start is refused until
    // the folder holds one release.
    if (!std::holds_alternative<ApplyArguments>(mode))
        if (auto recovered = recover_install_at_start(args); !recovered)
            return StartFailure{recovered.error(), true};
    if (auto* apply = std::get_if<ApplyArguments>(&mode)) {
        if (Status applied = run_apply_mode(*apply); !applied) return StartFailure{applied.error()};
        return {};
    }
    return run_normal_mode();
}

// One line on standard error, with the window library's own reason when it
// failed to open the window; then the window, when the failure asks for one.
void tell_failure(const StartFailure& failure) {
    const std::string& text = failure.error.text;
    std::string line = text;
    std::replace(line.begin(), line.end(), '\n', ' ');
    const std::string reason = window_failure_reason();
    if (reason.empty())
        std::fprintf(stderr, "quorin: %s\n", line.c_str());
    else
        std::fprintf(stderr, "quorin: %s (%s)\n", line.c_str(), reason.c_str());
    if (failure.show_window) (void)show_start_notice(text);
}

}  // namespace
}  // namespace quorin

int main(int argc, char** argv) {
    // The system's error texts in the user's language, and its character
    // set to convert them; numbers, times and every wire format stay "C".
    // Before any thread, since setlocale is not thread-safe.
    std::setlocale(LC_MESSAGES, "");
    std::setlocale(LC_CTYPE, "");
    std::vector<std::string> args(argv, argv + argc);
    quorin::StartStatus result;
    try {
        result = quorin::run(args);
    } catch (const std::exception& e) {
        result = quorin::StartFailure{quorin::Error{e.what()}};
    }
    if (!result) {
        quorin::tell_failure(result.error());
        return 1;
    }
    return 0;
}
