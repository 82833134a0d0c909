// The installer layer: what the applier calls to install a release package.
// The calls have the shape of the platform installer the applier was written
// against (internal UI level, a log, a record-based progress handler, install
// with a property line, record accessors, file version); the package is an
// uncompressed POSIX tar of regular files. An installation stages every file
// inside the install folder first and then swaps them in by rename; any
// failure puts the old files back. Before the first rename a record of the
// swap is flushed to disk, so an installation killed half-way is undone by
// the next run of the applier or of the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <quorin/result.h>

namespace quorin {

// Result codes, with the installer's numbering.
inline constexpr std::uint32_t kInstallSuccess = 0;
inline constexpr std::uint32_t kInstallFileNotFound = 2;
inline constexpr std::uint32_t kInstallInvalidParameter = 87;
inline constexpr std::uint32_t kInstallMoreData = 234;
inline constexpr std::uint32_t kInstallFileInvalid = 1006;
inline constexpr std::uint32_t kInstallFailure = 1603;
inline constexpr std::uint32_t kInstallPackageInvalid = 1620;
inline constexpr std::uint32_t kInstallInvalidCommandLine = 1639;
inline constexpr std::uint32_t kInstallRebootRequired = 3010;
inline constexpr std::uint32_t kInstallAlreadyRunning = 1618;

// Message kinds (top byte of the message type) and the filter bits.
inline constexpr std::uint32_t kMessageActionStart = 0x08000000;
inline constexpr std::uint32_t kMessageActionData = 0x09000000;
inline constexpr std::uint32_t kMessageProgress = 0x0A000000;
inline constexpr std::uint32_t kLogModeActionStart = 0x100;
inline constexpr std::uint32_t kLogModeActionData = 0x200;
inline constexpr std::uint32_t kLogModeProgress = 0x400;

inline constexpr int kInstallUiLevelNone = 2;
// A null integer field reads as this value.
inline constexpr int kNullInteger = static_cast<int>(0x80000000u);

// A message record: field 0 is unused here, fields from 1 on hold
// integers or texts.
struct InstallerRecord {
    struct Field {
        bool is_text = false;
        int number = kNullInteger;
        std::string text;
    };
    std::vector<Field> fields;  // index 0 is field 1
};

// Reads field `field` as text into `buffer` of `*size` bytes with room for
// the terminating NUL; on success `*size` is the text's length. A text that
// does not fit gives kInstallMoreData and the needed length.
std::uint32_t record_get_string(const InstallerRecord& record, unsigned field, char* buffer, std::uint32_t* size);
// The field as an integer; kNullInteger for a missing or text field.
int record_get_integer(const InstallerRecord& record, unsigned field);

// The handler: context, message type, record → 0 (never handles a message
// in the installer's place).
using InstallerHandler = int (*)(void* context, std::uint32_t message_type, const InstallerRecord& record);

// Process-wide settings, as the installer keeps them.
int set_internal_ui(int level);
std::uint32_t enable_log(std::uint32_t mode, const std::filesystem::path& log_path, std::uint32_t attributes);
// A null handler with filter 0 removes the handler.
std::uint32_t set_external_ui_record(InstallerHandler handler, std::uint32_t filter, void* context);

// The package read from this descriptor (read by offset, its position is not
// used), so the bytes verified are the bytes installed. `command_line` must
// be REBOOT=ReallySuppress APPLICATIONFOLDER="<folder>".
std::uint32_t install_product(int package_fd, const std::filesystem::path& package_path,
                              std::string_view command_line);

// The version text held in the program's ".quorin_version" ELF section.
// `buffer` has room for `*size` bytes including the NUL.
std::uint32_t get_file_version(const std::filesystem::path& path, char* buffer, std::uint32_t* size);

// Limits of a package, so a hostile one cannot fill the disk.
struct PackageLimits {
    std::uint64_t max_total_bytes = 1ull << 30;
    std::uint32_t max_files = 4096;
};
void set_package_limits(const PackageLimits& limits);

// The record of a swap under way, in the install folder.
inline constexpr std::string_view kSwapRecordName = ".quorin-swap";

// What recover_interrupted_install found in the folder.
enum class InstallRecovery {
    nothing,      // no trace of an installation
    cleaned,      // only leftover work folders, now removed
    rolled_back,  // an interrupted swap: the old files are back
};

// Undoes what an interrupted installation left in `folder`, waiting for an
// installation that still runs there. Fails, keeping the record and the
// backup folder for the next run, when old files cannot be put back.
Result<InstallRecovery> recover_interrupted_install(const std::filesystem::path& folder);

// Called before every change an installation or a recovery makes on disk,
// with the step's name; tests stop the process there or put an obstacle in
// the way. Empty by default.
void set_install_step_hook(std::function<void(std::string_view step)> hook);

// The program's own version section (kept in the program by the linker).
extern const char kVersionSection[64];

}  // namespace quorin
