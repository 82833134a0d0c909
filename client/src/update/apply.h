// The applier: the second process of the program that installs a downloaded
// release once the old client has ended, checks the installed version and
// starts the updated client. Its progress goes into ApplyStatus, which the
// applying window reads; its outcome goes over a channel, once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quorin/report.h>
#include <quorin/result.h>

#include "net/bounded_queue.h"
#include "platform/window.h"
#include "update/installer.h"

namespace quorin {

inline constexpr std::string_view kApplyWaitingText = "Ожидаем завершения открытого клиента";
inline constexpr std::string_view kApplyNoOutcomeText = "Проверку установки не удалось завершить.";

// The step shown to the user; shared by the apply work, the installer
// handler and the applying window. `text` always points at a fixed text.
struct ApplyStatus {
    mutable std::mutex mutex;
    std::string_view text = kApplyWaitingText;
    bool has_percent = false;
    std::uint8_t percent = 0;
};

struct ApplyStatusCopy {
    std::string_view text;
    bool has_percent = false;
    std::uint8_t percent = 0;
};
ApplyStatusCopy read_apply_status(const ApplyStatus& status);
void set_apply_status(ApplyStatus& status, std::string_view text);

// The installer handler's accumulator (one per installation).
struct MsiProgress {
    std::mutex mutex;
    std::shared_ptr<ApplyStatus> status;
    std::int64_t total_ticks = 0;
    std::int64_t done_ticks = 0;
    std::int64_t step_ticks = 0;
    bool executing = false;
};

int on_msi_message(void* context, std::uint32_t message_type, const InstallerRecord& record);
std::uint32_t install_msi(int package_fd, const std::filesystem::path& package_path, std::string_view command_line,
                          const std::shared_ptr<ApplyStatus>& status);

// The outcome: success, or the error with its failure text.
using ApplyOutcome = Status;

// Filled once by the applying window with its repaint handle.
struct WindowContextSlot {
    std::mutex mutex;
    std::optional<Repainter> repaint;
};

// Limits and the outside world, replaceable in tests.
struct ApplyLimits {
    std::chrono::milliseconds client_exit_wait{30000};
    std::chrono::seconds painted_wait{10};
    std::chrono::milliseconds poll_interval{60};
};

struct ApplyPorts {
    // The running program (the applier in its release folder).
    std::function<Result<std::filesystem::path>()> program_path;
    std::filesystem::path settings_dir;
    // Whether a window of this process carries "Quorin.Painted".
    std::function<bool(std::uint32_t)> find_painted_window;
    // Queues an "update_report" with the server the applier chooses.
    std::function<void(Report)> report_failure;
    ApplyLimits limits;
};
ApplyPorts default_apply_ports();

struct ApplyJob {
    QueueSender<ApplyOutcome> outcome;
    std::string client_path;
    std::shared_ptr<ApplyStatus> status;
    std::shared_ptr<WindowContextSlot> window_context;
    std::uint32_t client_pid = 0;
    bool in_tray = false;
    ApplyPorts ports;
};

// At the program's start, before anything touches the folder of the running
// program: an installation interrupted there is undone. When old files were
// put back, the program starts again from its file (with `args`), so the
// program that runs is the one the folder holds. An installation that
// cannot be undone refuses the start with a text for the user: why, the
// record that holds the start back and what to do.
Status recover_install_at_start(const std::vector<std::string>& args);
// The same for the program file `program`.
Status recover_install_for(const std::filesystem::path& program, const std::vector<std::string>& args);

inline constexpr std::string_view kInstallNotUndoneText =
    "Клиент не запущен: прерванную установку обновления не удалось отменить, и в папке программы могут "
    "лежать файлы двух разных версий.";

Status install_release(std::uint32_t client_pid, const std::string& client_path, bool in_tray,
                       const std::shared_ptr<ApplyStatus>& status, const ApplyPorts& ports);
bool run_apply(ApplyJob& job);
void apply_thread(std::unique_ptr<ApplyJob> job);

// Any X11 window of `pid` carries "Quorin.Painted".
bool find_painted_window(std::uint32_t pid);

}  // namespace quorin

namespace quorin {

// The old window's rectangle in points.
struct ApplierRect {
    float left = 0, top = 0, width = 0, height = 0;
};

// The applier's arguments after the program: "--apply-update", the pid, the
// client path, then "--in-tray" or the rectangle's four numbers, or nothing.
std::vector<std::string> applier_arguments(std::uint32_t pid, const std::string& client_path, bool in_tray,
                                           const std::optional<ApplierRect>& rect);

// Copies the running program to "apply.exe" in the release folder and
// starts it; the applier's pid, or the I/O error's text.
Result<std::uint32_t> start_applier(const std::filesystem::path& release_folder, bool in_tray,
                                    const std::optional<ApplierRect>& rect);

}  // namespace quorin
