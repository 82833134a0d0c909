/*
 * Installs a downloaded release from an applier process that start_applier spawns from a copy of
 * the program in the release folder. run_apply first undoes an interrupted installation.
 * install_release then waits for the client to exit, re-reads and verifies the manifest, verifies
 * and installs the package through one descriptor, checks the installed version, deletes the
 * package, starts the new client and waits for it to paint. ApplyStatus is shared with the drawing
 * thread under its mutex: the steps and the installer's progress callback write it, and
 * read_apply_status copies it. A failure is written to the settings folder and reported. The
 * outcome is sent and a repaint requested either way.
 */
#include "update/apply.h"

#include "platform/files.h"
#include "platform/owned_fd.h"
#include "platform/process_control.h"
#include "platform/window_properties.h"
#include "update/stored_release.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include <quorin/manifest.h>
#include <quorin/protocol.h>
#include <quorin/text.h>

namespace quorin {

namespace fs = std::filesystem;

// The three fields are copied under one lock, so a reader never sees text and percent from
// different updates.
ApplyStatusCopy read_apply_status(const ApplyStatus& status) {
    std::lock_guard lock(status.mutex);
    return {status.text, status.has_percent, status.percent};
}

void set_apply_status(ApplyStatus& status, std::string_view text) {
    std::lock_guard lock(status.mutex);
    status.text = text;
}

namespace {

// An empty result for an unlisted action makes the caller keep the previous step text.
std::string_view step_text_for_action(std::string_view action) {
    if (action == "InstallFiles" || action == "PatchFiles") return "Записываем файлы клиента";
    if (action == "RemoveFiles" || action == "RemoveExistingProducts") return "Заменяем прежнюю версию";
    if (action == "CreateShortcuts") return "Обновляем ярлыки";
    if (action == "RegisterProduct" || action == "WriteRegistryValues") return "Регистрируем новую версию";
    if (action == "InstallFinalize") return "Применяем изменения";
    return {};
}

// Negative counts from a record become 0, so tick totals only grow.
std::int64_t count(int value) { return value < 0 ? 0 : value; }

}  // namespace

// Locks the progress record, then the status, always in that order. Every path returns 0.
int on_msi_message(void* context, std::uint32_t message_type, const InstallerRecord& record) {
    auto* progress = static_cast<MsiProgress*>(context);
    std::lock_guard progress_lock(progress->mutex);
    std::lock_guard status_lock(progress->status->mutex);
    ApplyStatus& status = *progress->status;
    // Only the top byte selects the message kind.
    switch (message_type & 0xFF000000u) {
    case kMessageActionStart: {
        progress->step_ticks = 0;
        char name[128];
        std::uint32_t size = sizeof name;
        // size goes in as the buffer size and comes back as the string's length, which bounds the
        // view.
        if (record_get_string(record, 1, name, &size) == kInstallSuccess) {
            std::string_view text = step_text_for_action(std::string_view(name, size));
            if (!text.empty()) status.text = text;
        }
        break;
    }
    case kMessageActionData:
        progress->done_ticks += progress->step_ticks;
        break;
    case kMessageProgress: {
        int kind = record_get_integer(record, 1);
        // Any kind below 1 is handled as kind 0, a reset of the totals.
        if (kind < 1) kind = 0;
        switch (kind) {
        case 0:
            progress->total_ticks = count(record_get_integer(record, 2));
            progress->done_ticks = 0;
            progress->step_ticks = 0;
            // A fourth field of 0 or less marks the executing phase. Only that phase shows a
            // percent.
            progress->executing = record_get_integer(record, 4) <= 0;
            break;
        case 1:
            progress->step_ticks = record_get_integer(record, 3) == 1 ? count(record_get_integer(record, 2)) : 0;
            break;
        case 2:
            progress->done_ticks += count(record_get_integer(record, 2));
            break;
        case 3:
            progress->total_ticks += count(record_get_integer(record, 2));
            break;
        // Unknown kinds return before the percent is recomputed.
        default:
            return 0;
        }
        break;
    }
    default:
        return 0;
    }
    // For example, 250 done of 1000 total gives 25. The cap at 99 leaves 100 for the moment the
    // new client starts.
    if (progress->executing && progress->total_ticks > 0) {
        std::int64_t percent = progress->done_ticks * 100 / progress->total_ticks;
        status.percent = static_cast<std::uint8_t>(std::clamp<std::int64_t>(percent, 0, 99));
        status.has_percent = true;
    } else {
        status.has_percent = false;
    }
    return 0;
}

// progress lives on this stack frame and is shared with the callback for the whole install_product
// call.
std::uint32_t install_msi(int package_fd, const fs::path& package_path, std::string_view command_line,
                          const std::shared_ptr<ApplyStatus>& status) {
    MsiProgress progress;
    progress.status = status;
    std::uint32_t set = set_external_ui_record(on_msi_message, kLogModeActionStart | kLogModeActionData | kLogModeProgress,
                                               &progress);
    std::uint32_t result = install_product(package_fd, package_path, command_line);
    // The handler that points at the local progress is removed before it goes out of scope. This
    // happens only if registering it succeeded.
    if (set == kInstallSuccess) set_external_ui_record(nullptr, 0, nullptr);
    return result;
}

// True when any window carrying the painted property belongs to pid.
bool find_painted_window(std::uint32_t pid) {
    for (const FoundWindow& window : find_windows_with_property(kPaintedProperty))
        if (window.pid == pid) return true;
    return false;
}

ApplyPorts default_apply_ports() {
    ApplyPorts ports;
    ports.program_path = running_program_path;
    ports.settings_dir = settings_dir();
    ports.find_painted_window = find_painted_window;
    return ports;
}

namespace {

// The applier runs from the release folder it installs.
Result<fs::path> release_folder_of(const ApplyPorts& ports) {
    auto program = ports.program_path();
    if (!program) return program.error();
    fs::path release_folder = program->parent_path();
    if (release_folder.empty()) return Error{"Не найдена папка обновления."};
    return release_folder;
}

// The client's files are replaced only once it has let go of them.
Status wait_for_client_exit(std::uint32_t client_pid, const ApplyPorts& ports) {
    // Only Ended lets the install go on; the other outcomes each end it with their own text.
    switch (wait_for_process_end(client_pid, ports.limits.client_exit_wait)) {
    case ProcessWait::Ended: break;
    case ProcessWait::NotAllowed: return Error{"Windows не разрешила дождаться выхода из клиента."};
    case ProcessWait::TimedOut: return Error{"Клиент ещё не завершил работу. Повтори обновление."};
    }
    return {};
}

// The folder's manifest, read again and checked against the built-in keys:
// the folder may have changed since the client verified it.
Result<Release> read_newer_release(const fs::path& release_folder, ApplyStatus& status) {
    set_apply_status(status, "Проверяем подпись и файлы выпуска");
    // The manifest is size-bounded and a symbolic link is refused.
    auto text = read_file_bounded(release_folder / "release.txt", kMaxManifestBytes, SymbolicLinks::refuse);
    if (!text) return text.error();
    if (!is_valid_utf8(*text)) return Error{"stream did not contain valid UTF-8"};
    auto release = parse_release(*text, built_in_release_keys().release_keys);
    if (!release) return release.error();
    if (!is_newer_release(*release)) return Error{"Выпуск не новее установленной версии."};
    return release;
}

// The package is verified and installed from this one descriptor, so what
// was checked is what gets installed.
Result<OwnedFd> open_verified_package(const Release& release, const fs::path& package_path) {
    // O_NOFOLLOW refuses a symbolic link at the package's own name.
    OwnedFd package(::open(package_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (package.get() < 0) return io_error_from_errno(errno);
    // Other cooperating writers keep off while we hold it.
    ::flock(package.get(), LOCK_SH | LOCK_NB);
    // The check reads the same open descriptor that run_installer later gets.
    if (auto verified = verify_installer(release, package.get()); !verified) return verified.error();
    return package;
}

// The client's folder, which goes into the installer's command line between
// quotes, so it must not hold one.
Result<std::string> install_folder_of(const std::string& client_path) {
    std::string install_folder = fs::path(client_path).parent_path().string();
    if (install_folder.empty()) return Error{"Не найдена папка установки клиента."};
    // A quote would end the quoted value early in the command line.
    if (install_folder.find('"') != std::string::npos || install_folder.find('\0') != std::string::npos)
        return Error{"Некорректная папка установки клиента."};
    return install_folder;
}

// Runs the installer silently with its log in the release folder; its
// result code, or an error text when it did not install.
Result<std::uint32_t> run_installer(int package_fd, const fs::path& package_path, const std::string& install_folder,
                                    const fs::path& release_folder, const std::string& version,
                                    const std::shared_ptr<ApplyStatus>& status) {
    const std::string command_line = "REBOOT=ReallySuppress APPLICATIONFOLDER=\"" + install_folder + "\"";
    const fs::path log_path = release_folder / "install.log";
    set_internal_ui(kInstallUiLevelNone);
    enable_log(0x1317, log_path, 0);
    set_apply_status(*status, "Готовим установку Windows");
    const std::uint32_t code = install_msi(package_fd, package_path, command_line, status);
    // A busy installer gets its own text, since a retry later can succeed.
    if (code == kInstallAlreadyRunning)
        return Error{"Windows устанавливает другую программу. Дождись завершения и повтори обновление Кворина."};
    // A reboot-required code counts as installed. The code is returned so the version check can
    // add the restart note.
    if (code != kInstallSuccess && code != kInstallRebootRequired)
        return Error{"Windows не установила версию " + version + " (код " + std::to_string(code) + "). Журнал: " +
                     log_path.string()};
    return code;
}

// The installer reporting success is not proof: the installed program must
// carry the release's version.
Status check_installed_version(const std::string& client_path, const std::string& version, std::uint32_t install_code,
                               ApplyStatus& status) {
    {
        // The percent is hidden during the check, which reports no progress.
        std::lock_guard lock(status.mutex);
        status.text = "Проверяем установленную версию";
        status.has_percent = false;
    }
    auto restart_prefix = [&](std::string text) {
        // The note goes before every error text when the installer asked for a reboot, since the
        // old version may remain until then.
        if (install_code == kInstallRebootRequired) return "Windows завершит замену файлов после перезагрузки. " + text;
        return text;
    };
    char installed[64];
    std::uint32_t size = sizeof installed;
    // size goes in as the buffer size and comes back as the version text's length.
    std::uint32_t version_code = get_file_version(client_path, installed, &size);
    if (version_code != kInstallSuccess)
        return Error{restart_prefix("Не удалось проверить версию установленного клиента (код " +
                                    std::to_string(version_code) + ").")};
    std::string installed_text(installed, size);
    if (installed_text != version && installed_text != version + ".0")
        return Error{restart_prefix("В папке установки версия " + installed_text + ", ожидалась " + version +
                                    ". Проверь журнал install.log.")};
    return {};
}

// The status shows 100 percent here, the only place it does. The new client gets flags to skip one
// update check and to know it was updated.
Result<std::uint32_t> start_updated_client(const std::string& client_path, bool in_tray, ApplyStatus& status) {
    {
        std::lock_guard lock(status.mutex);
        status.text = "Открываем обновлённый клиент";
        status.has_percent = true;
        status.percent = 100;
    }
    std::vector<std::string> args{client_path, "--skip-update-once", "--updated-client"};
    if (in_tray) args.push_back("--start-in-tray");
    auto pid = spawn_process(client_path, args);
    if (!pid) return Error{"Не удалось открыть обновлённый клиент: " + pid.error().text};
    return *pid;
}

// The applier's window stays until the new client has painted its own, so
// the screen is never empty; a client that ends at once is reported.
Status wait_for_first_paint(std::uint32_t pid, const ApplyPorts& ports) {
    // The loop succeeds on a painted window, on reaching painted_wait, or on an exit with code 0.
    // Only a nonzero exit or a polling error fails it.
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        if (ports.find_painted_window && ports.find_painted_window(pid)) return {};
        if (std::chrono::steady_clock::now() - started >= ports.limits.painted_wait) return {};
        auto exit = poll_child_exit(pid);
        if (!exit) return exit.error();
        if (*exit) {
            if ((*exit)->code == 0) return {};
            return Error{"Обновление установлено. Клиент завершился при запуске (" + (*exit)->text + ")."};
        }
        std::this_thread::sleep_for(ports.limits.poll_interval);
    }
}

}  // namespace

// The steps run in order and the first failure ends the call. The package is closed and unlinked
// only after the installed version checks out, so any failure leaves it in the folder.
Status install_release(std::uint32_t client_pid, const std::string& client_path, bool in_tray,
                       const std::shared_ptr<ApplyStatus>& status, const ApplyPorts& ports) {
    auto release_folder = release_folder_of(ports);
    if (!release_folder) return release_folder.error();
    if (auto ended = wait_for_client_exit(client_pid, ports); !ended) return ended;
    auto release = read_newer_release(*release_folder, *status);
    if (!release) return release.error();
    const std::string version = release->version.to_string();
    const fs::path package_path = *release_folder / "client.msi";
    auto package = open_verified_package(*release, package_path);
    if (!package) return package.error();
    auto install_folder = install_folder_of(client_path);
    if (!install_folder) return install_folder.error();
    auto code = run_installer(package->get(), package_path, *install_folder, *release_folder, version, status);
    if (!code) return code.error();
    if (auto installed = check_installed_version(client_path, version, *code, *status); !installed) return installed;
    package->reset();
    ::unlink(package_path.c_str());
    auto pid = start_updated_client(client_path, in_tray, *status);
    if (!pid) return pid.error();
    // In the tray the new client paints no window to wait for.
    if (in_tray) return {};
    return wait_for_first_paint(*pid, ports);
}

// An unknown program path skips recovery without an error.
Status recover_install_at_start(const std::vector<std::string>& args) {
    // Taken first: once the program file is put back, /proc/self/exe names a deleted file.
    auto program = running_program_path();
    if (!program) return {};
    return recover_install_for(*program, args);
}

// After a rollback the program re-executes itself with the same arguments so it runs from the
// restored files. Any other recovery result lets startup continue.
Status recover_install_for(const fs::path& program, const std::vector<std::string>& args) {
    const fs::path folder = program.parent_path();
    auto recovered = recover_interrupted_install(folder);
    // The record stays until the folder holds one release again: whoever
    // removes it by hand must first make it so.
    if (!recovered)
        return Error{std::string(kInstallNotUndoneText) + "\n" + recovered.error().text +
                     "\nУстанови клиент заново, затем удали файл " + (folder / kSwapRecordName).string() + "."};
    if (*recovered != InstallRecovery::rolled_back) return {};
    // args becomes argv as given, args[0] included, ending with nullptr. The strings live in args
    // for the call.
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    // execv returns only when it failed, so errno is read at once.
    const Error why = io_error_from_errno(errno);
    return Error{"Прежние файлы клиента возвращены после прерванной установки, но клиент не удалось запустить "
                 "снова: " + why.text + ". Запусти клиент ещё раз."};
}

namespace {

// Before the applier waits or installs: what an earlier, interrupted
// installation left in the install folder is undone first.
Status recover_install_folder(const std::string& client_path) {
    // A client path with no folder has nothing to recover.
    const fs::path folder = fs::path(client_path).parent_path();
    if (folder.empty()) return {};
    auto recovered = recover_interrupted_install(folder);
    if (!recovered) return recovered.error();
    return {};
}

}  // namespace

// Installation runs only when recovery succeeded. Returns true on success.
bool run_apply(ApplyJob& job) {
    Status result = recover_install_folder(job.client_path);
    if (result) result = install_release(job.client_pid, job.client_path, job.in_tray, job.status, job.ports);
    if (!result) {
        const std::string& text = result.error().text;
        [[maybe_unused]] auto written =
            replace_file(job.ports.settings_dir / "last-update-error.txt", text, FlushToDisk::yes);
        // A missing, unreadable or unparsable attempt report skips the failure report. The error
        // file above is still written.
        auto bytes = read_file_bounded(job.ports.settings_dir / "update-attempt.json", 65536, SymbolicLinks::refuse);
        if (bytes) {
            if (auto report = parse_report(*bytes)) {
                report->stage = UpdateStage::InstallFailed;
                // The detail is the text cut to prefix_bytes(text, 180).
                report->detail = text.substr(0, prefix_bytes(text, 180));
                if (job.ports.report_failure) job.ports.report_failure(*report);
            }
        }
    }
    // The outcome is sent whether the install succeeded or failed. The repaint wakes the window so
    // it shows the outcome.
    job.outcome.try_send(ApplyOutcome(result));
    {
        std::lock_guard lock(job.window_context->mutex);
        if (job.window_context->repaint) job.window_context->repaint->request();
    }
    return static_cast<bool>(result);
}

// The job is destroyed on this thread once run_apply returns.
void apply_thread(std::unique_ptr<ApplyJob> job) {
    run_apply(*job);
    job.reset();
}

}  // namespace quorin

namespace quorin {

namespace {

// Plain decimal digits, never an exponent ("100000", not "1e+05"); the
// largest float takes 40 characters.
std::string shortest_float(float value) {
    // Fixed format with no precision gives the shortest digits that read back as the same float.
    // "0" is used only if conversion fails.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buffer, end) : "0";
}

}  // namespace

// The pid and client path always follow the flag. Then comes either the tray flag or the four
// rectangle values. For example, left 10, top 20, width 800.5 and height 600 add "10", "20",
// "800.5" and "600".
std::vector<std::string> applier_arguments(std::uint32_t pid, const std::string& client_path, bool in_tray,
                                           const std::optional<ApplierRect>& rect) {
    std::vector<std::string> args{"--apply-update", std::to_string(pid), client_path};
    if (in_tray) {
        args.push_back("--in-tray");
    } else if (rect) {
        for (float v : {rect->left, rect->top, rect->width, rect->height}) args.push_back(shortest_float(v));
    }
    return args;
}

// The program is copied to a temporary name and renamed over apply.exe, so apply.exe is never a
// half-written copy. The applier gets this process's pid.
Result<std::uint32_t> start_applier(const fs::path& release_folder, bool in_tray, const std::optional<ApplierRect>& rect) {
    auto program = running_program_path();
    if (!program) return program.error();
    const fs::path applier = release_folder / "apply.exe";
    const fs::path temp = release_folder / "apply.exe.tmp";
    std::error_code ec;
    // A leftover temporary file from an earlier attempt is removed first; an error here is not
    // checked.
    fs::remove(temp, ec);
    fs::copy_file(*program, temp, fs::copy_options::overwrite_existing, ec);
    if (ec) return io_error_from_errno(ec.value());
    fs::permissions(temp, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, ec);
    // errno is saved before the cleanup remove can change it.
    if (::rename(temp.c_str(), applier.c_str()) != 0) {
        int error = errno;
        fs::remove(temp, ec);
        return io_error_from_errno(error);
    }
    std::vector<std::string> args{applier.string()};
    auto rest = applier_arguments(static_cast<std::uint32_t>(::getpid()), program->string(), in_tray, rect);
    args.insert(args.end(), rest.begin(), rest.end());
    return spawn_process(applier, args);
}

}  // namespace quorin
