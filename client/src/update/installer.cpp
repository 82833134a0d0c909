#include "update/installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

namespace quorin {

// The installed program carries its version here; get_file_version reads it.
__attribute__((section(".quorin_version"), used)) const char kVersionSection[64] = "0.2.18";

namespace fs = std::filesystem;

namespace {

struct Settings {
    std::mutex mutex;
    int ui_level = 5;
    std::uint32_t log_mode = 0;
    fs::path log_path;
    InstallerHandler handler = nullptr;
    std::uint32_t filter = 0;
    void* context = nullptr;
    PackageLimits limits;
};

// Never destroyed: an apply thread may still use it while the process ends.
Settings& settings() {
    static Settings* s = new Settings;
    return *s;
}

std::atomic<bool> g_installing{false};

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

std::string errno_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

// One installation: its log, its handler and the files it has touched.
class Installation {
public:
    Installation(int package_fd, std::string folder) : package_fd_(package_fd), folder_(std::move(folder)) {
        Settings& s = settings();
        std::lock_guard lock(s.mutex);
        handler_ = s.handler;
        filter_ = s.filter;
        context_ = s.context;
        limits_ = s.limits;
        if (s.log_mode != 0 && !s.log_path.empty()) {
            int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
            flags |= O_TRUNC;  // attributes 0: the log is written anew
            log_fd_ = ::open(s.log_path.c_str(), flags, 0600);
        }
    }
    ~Installation() {
        if (log_fd_ >= 0) ::close(log_fd_);
    }

    std::uint32_t run();

private:
    struct Member {
        std::string name;
        std::uint64_t size = 0;
        mode_t mode = 0644;
    };

    void log(const std::string& line) {
        if (log_fd_ < 0) return;
        std::string text = line + "\n";
        [[maybe_unused]] auto written = ::write(log_fd_, text.data(), text.size());
    }
    void send(std::uint32_t type, InstallerRecord record) {
        std::uint32_t bit = 0;
        switch (type & 0xFF000000u) {
        case kMessageActionStart: bit = kLogModeActionStart; break;
        case kMessageActionData: bit = kLogModeActionData; break;
        case kMessageProgress: bit = kLogModeProgress; break;
        }
        if (handler_ && (filter_ & bit)) handler_(context_, type, record);
    }
    void action_start(const char* name) {
        log(std::string("Action start: ") + name + ".");
        InstallerRecord record;
        record.fields.push_back({true, kNullInteger, name});
        send(kMessageActionStart, std::move(record));
    }
    void progress(std::initializer_list<int> values) {
        InstallerRecord record;
        for (int v : values) record.fields.push_back({false, v, {}});
        send(kMessageProgress, std::move(record));
    }
    static int ticks(std::uint64_t n) { return static_cast<int>(std::min<std::uint64_t>(n, 0x7fffffff)); }

    std::optional<std::string> check_member(archive_entry* entry, Member& member);
    std::optional<std::string> read_package(bool extract);
    std::optional<std::string> place_file(const std::string& stage, const Member& member, archive* reader);
    std::optional<std::string> swap_in();
    void roll_back();
    void keep_base_package();

    int package_fd_;
    std::string folder_;
    int log_fd_ = -1;
    InstallerHandler handler_ = nullptr;
    std::uint32_t filter_ = 0;
    void* context_ = nullptr;
    PackageLimits limits_;

    std::vector<Member> members_;
    std::uint64_t total_ = 0;
    fs::path stage_;
    fs::path backup_;
    // What the swap did, undone in reverse on failure.
    std::vector<std::string> created_dirs_;
    std::vector<std::string> moved_old_;
    std::vector<std::string> placed_new_;
};

// Reads the package by offset; libarchive sees a plain stream.
struct PackageReader {
    int fd = -1;
    off_t offset = 0;
    off_t size = 0;
    char buffer[65536];
};

la_ssize_t read_package_block(archive* a, void* data, const void** block) {
    auto* reader = static_cast<PackageReader*>(data);
    for (;;) {
        ssize_t n = ::pread(reader->fd, reader->buffer, sizeof reader->buffer, reader->offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            archive_set_error(a, errno, "%s", errno_text(errno).c_str());
            return -1;
        }
        reader->offset += n;
        *block = reader->buffer;
        return n;
    }
}

la_int64_t skip_package_bytes(archive*, void* data, la_int64_t request) {
    auto* reader = static_cast<PackageReader*>(data);
    // Never past the end, so a truncated package reads as truncated.
    la_int64_t left = reader->size - reader->offset;
    la_int64_t n = std::max<la_int64_t>(0, std::min(request, left));
    reader->offset += n;
    return n;
}

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};

bool safe_member_name(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.size() > 1024) return false;
    if (name.find('\0') != std::string::npos || name.find('\\') != std::string::npos) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string_view part(name.data() + start, end - start);
        // A trailing slash would name a folder, which a package never holds.
        if (part.empty() || part == "." || part == "..") return false;
        // Our own working names inside the install folder are never package files.
        if (start == 0 && (part.starts_with(".quorin-stage-") || part.starts_with(".quorin-backup-"))) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

std::optional<std::string> Installation::check_member(archive_entry* entry, Member& member) {
    const char* path = archive_entry_pathname(entry);
    member.name = path ? path : "";
    if (!safe_member_name(member.name)) return "недопустимое имя файла в пакете: " + member.name;
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr ||
        archive_entry_symlink(entry) != nullptr)
        return "в пакете не обычный файл: " + member.name;
    if (archive_entry_sparse_count(entry) > 0) return "разреженный файл в пакете: " + member.name;
    if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0) return "нет размера файла: " + member.name;
    member.size = static_cast<std::uint64_t>(archive_entry_size(entry));
    member.mode = static_cast<mode_t>(archive_entry_perm(entry) & 0755) | 0600;
    if (member.size > limits_.max_total_bytes || total_ + member.size > limits_.max_total_bytes)
        return "пакет больше допустимого размера";
    return std::nullopt;
}

// Pass one (extract false) checks every header; pass two writes the files
// into the staging folder.
std::optional<std::string> Installation::read_package(bool extract) {
    struct stat st {};
    if (::fstat(package_fd_, &st) != 0) return errno_text(errno);
    if (!S_ISREG(st.st_mode)) return "пакет не является файлом";
    auto reader = std::make_unique<PackageReader>();
    reader->fd = package_fd_;
    reader->size = st.st_size;
    std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
    archive_read_support_format_tar(a.get());
    archive_read_support_filter_none(a.get());
    archive_read_set_read_callback(a.get(), read_package_block);
    archive_read_set_skip_callback(a.get(), skip_package_bytes);
    archive_read_set_callback_data(a.get(), reader.get());
    if (archive_read_open1(a.get()) != ARCHIVE_OK) return std::string("пакет не читается: ") + archive_error_string(a.get());
    std::size_t index = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
            const char* why = archive_error_string(a.get());
            return std::string("пакет повреждён: ") + (why ? why : "");
        }
        if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_NONE) return "пакет сжат";
        if (!extract) {
            if (members_.size() >= limits_.max_files) return "в пакете слишком много файлов";
            Member member;
            if (auto error = check_member(entry, member)) return error;
            total_ += member.size;
            members_.push_back(std::move(member));
            if (archive_read_data_skip(a.get()) != ARCHIVE_OK) return "пакет повреждён";
        } else {
            if (index >= members_.size() || members_[index].name != archive_entry_pathname(entry))
                return "пакет изменился во время установки";
            if (auto error = place_file(stage_.string(), members_[index], a.get())) return error;
            ++index;
        }
    }
    if (extract && index != members_.size()) return "пакет изменился во время установки";
    if (!extract && members_.empty()) return "пакет пуст";
    return std::nullopt;
}

namespace {

// Creates the missing folders of `relative` under `root`; refuses links and
// non-folders on the way.
std::optional<std::string> make_parents(const fs::path& root, const std::string& relative,
                                        std::vector<std::string>* created) {
    std::size_t slash = 0;
    while ((slash = relative.find('/', slash)) != std::string::npos) {
        std::string part = relative.substr(0, slash);
        fs::path dir = root / part;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return "не папка: " + dir.string();
        } else if (errno == ENOENT) {
            if (::mkdir(dir.c_str(), 0755) != 0) return dir.string() + ": " + errno_text(errno);
            if (created) created->push_back(part);
        } else {
            return dir.string() + ": " + errno_text(errno);
        }
        ++slash;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> Installation::place_file(const std::string& stage, const Member& member, archive* reader) {
    if (auto error = make_parents(stage, member.name, nullptr)) return error;
    fs::path target = fs::path(stage) / member.name;
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, member.mode));
    if (out.get() < 0) return target.string() + ": " + errno_text(errno);
    std::uint64_t written = 0;
    char buffer[65536];
    for (;;) {
        la_ssize_t n = archive_read_data(reader, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            const char* why = archive_error_string(reader);
            return std::string("пакет повреждён: ") + (why ? why : "");
        }
        written += static_cast<std::uint64_t>(n);
        if (written > member.size) return "пакет повреждён: файл длиннее заголовка";
        for (la_ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out.get(), buffer + off, static_cast<std::size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return target.string() + ": " + errno_text(errno);
            off += w;
        }
        progress({2, ticks(static_cast<std::uint64_t>(n))});
    }
    if (written != member.size) return "пакет повреждён: файл короче заголовка";
    if (::fsync(out.get()) != 0) return target.string() + ": " + errno_text(errno);
    log("Staged " + member.name + " (" + std::to_string(member.size) + " bytes).");
    return std::nullopt;
}

std::optional<std::string> Installation::swap_in() {
    for (const Member& member : members_) {
        if (auto error = make_parents(folder_, member.name, &created_dirs_)) return error;
        fs::path target = fs::path(folder_) / member.name;
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode)) return "не удаётся заменить " + target.string() + ": не обычный файл";
            if (auto error = make_parents(backup_, member.name, nullptr)) return error;
            if (::rename(target.c_str(), (backup_ / member.name).c_str()) != 0)
                return target.string() + ": " + errno_text(errno);
            moved_old_.push_back(member.name);
        } else if (errno != ENOENT) {
            return target.string() + ": " + errno_text(errno);
        }
        if (::rename((stage_ / member.name).c_str(), target.c_str()) != 0)
            return target.string() + ": " + errno_text(errno);
        placed_new_.push_back(member.name);
        send(kMessageActionData, {});
        log("Replaced " + member.name + ".");
    }
    return std::nullopt;
}

void Installation::roll_back() {
    log("Rolling back.");
    for (auto it = placed_new_.rbegin(); it != placed_new_.rend(); ++it)
        ::unlink((fs::path(folder_) / *it).c_str());
    for (auto it = moved_old_.rbegin(); it != moved_old_.rend(); ++it) {
        fs::path target = fs::path(folder_) / *it;
        if (::rename((backup_ / *it).c_str(), target.c_str()) != 0)
            log("Could not restore " + *it + ": " + errno_text(errno) + "; the old file is kept in " +
                backup_.string());
    }
    for (auto it = created_dirs_.rbegin(); it != created_dirs_.rend(); ++it)
        ::rmdir((fs::path(folder_) / *it).c_str());
}

// A copy of the installed package beside the program, whose blocks a later
// download may reuse. Best effort: the installation stands without it.
void Installation::keep_base_package() {
    fs::path target = fs::path(folder_) / "quorin-update-base.msi";
    fs::path temp = fs::path(folder_) / ".quorin-base.tmp";
    ::unlink(temp.c_str());
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) {
        log("Could not keep the package: " + errno_text(errno));
        return;
    }
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(package_fd_, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || ::write(out.get(), buffer, static_cast<std::size_t>(n)) != n) {
            if (n == 0) break;
            log("Could not keep the package: " + errno_text(errno));
            ::unlink(temp.c_str());
            return;
        }
        offset += n;
    }
    if (::fsync(out.get()) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
        log("Could not keep the package: " + errno_text(errno));
        ::unlink(temp.c_str());
        return;
    }
    log("Kept the package as quorin-update-base.msi.");
}

std::uint32_t Installation::run() {
    log("Installing into " + folder_ + ".");
    action_start("InstallValidate");
    progress({0, 0, 0, 1});  // script generation: no percentage yet
    if (auto error = read_package(false)) {
        log("Package refused: " + *error);
        return kInstallPackageInvalid;
    }
    std::error_code ec;
    fs::create_directories(folder_, ec);
    struct stat st {};
    if (::lstat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        log("The install folder is not a folder.");
        return kInstallFailure;
    }
    std::string stage_template = folder_ + "/.quorin-stage-XXXXXX";
    std::string backup_template = folder_ + "/.quorin-backup-XXXXXX";
    if (!::mkdtemp(stage_template.data()) || !::mkdtemp(backup_template.data())) {
        log("Could not create a staging folder: " + errno_text(errno));
        fs::remove_all(stage_template, ec);
        return kInstallFailure;
    }
    stage_ = stage_template;
    backup_ = backup_template;
    auto cleanup = [&] {
        fs::remove_all(stage_, ec);
        fs::remove_all(backup_, ec);
    };
    // Bytes written while staging, then one tick per file swapped.
    progress({0, ticks(total_ + members_.size()), 0, 0});
    action_start("InstallFiles");
    progress({1, 0, 0});
    if (auto error = read_package(true)) {
        log("Staging failed: " + *error);
        cleanup();
        return kInstallFailure;
    }
    action_start("RemoveExistingProducts");
    progress({1, 1, 1});
    if (auto error = swap_in()) {
        log("Replacing failed: " + *error);
        roll_back();
        cleanup();
        return kInstallFailure;
    }
    Fd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    action_start("InstallFinalize");
    keep_base_package();
    cleanup();
    log("Installation completed.");
    return kInstallSuccess;
}

std::uint32_t record_get_string(const InstallerRecord& record, unsigned field, char* buffer, std::uint32_t* size) {
    if (!size || field == 0 || (*size > 0 && !buffer)) return kInstallInvalidParameter;
    std::string text;
    if (field <= record.fields.size()) {
        const auto& f = record.fields[field - 1];
        text = f.is_text ? f.text : (f.number == kNullInteger ? "" : std::to_string(f.number));
    }
    if (text.size() + 1 > *size) {
        if (*size > 0) buffer[0] = '\0';
        *size = static_cast<std::uint32_t>(text.size());
        return kInstallMoreData;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *size = static_cast<std::uint32_t>(text.size());
    return kInstallSuccess;
}

int record_get_integer(const InstallerRecord& record, unsigned field) {
    if (field == 0 || field > record.fields.size()) return kNullInteger;
    const auto& f = record.fields[field - 1];
    return f.is_text ? kNullInteger : f.number;
}

int set_internal_ui(int level) {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    int old = s.ui_level;
    s.ui_level = level;
    return old;
}

std::uint32_t enable_log(std::uint32_t mode, const fs::path& log_path, std::uint32_t) {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    s.log_mode = mode;
    s.log_path = log_path;
    return kInstallSuccess;
}

std::uint32_t set_external_ui_record(InstallerHandler handler, std::uint32_t filter, void* context) {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    s.handler = handler;
    s.filter = handler ? filter : 0;
    s.context = handler ? context : nullptr;
    return kInstallSuccess;
}

void set_package_limits(const PackageLimits& limits) {
    Settings& s = settings();
    std::lock_guard lock(s.mutex);
    s.limits = limits;
}

std::uint32_t install_product(int package_fd, const fs::path&, std::string_view command_line) {
    constexpr std::string_view prefix = "REBOOT=ReallySuppress APPLICATIONFOLDER=\"";
    if (!command_line.starts_with(prefix) || !command_line.ends_with('"') || command_line.size() <= prefix.size() + 1)
        return kInstallInvalidCommandLine;
    std::string folder(command_line.substr(prefix.size(), command_line.size() - prefix.size() - 1));
    if (folder.find('"') != std::string::npos || folder.find('\0') != std::string::npos || folder.front() != '/')
        return kInstallInvalidCommandLine;
    if (package_fd < 0) return kInstallFileNotFound;
    bool expected = false;
    if (!g_installing.compare_exchange_strong(expected, true)) return kInstallAlreadyRunning;
    std::uint32_t result = Installation(package_fd, folder).run();
    g_installing = false;
    return result;
}

std::uint32_t get_file_version(const fs::path& path, char* buffer, std::uint32_t* size) {
    if (!size || (*size > 0 && !buffer)) return kInstallInvalidParameter;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return errno == ENOENT ? kInstallFileNotFound : kInstallFileInvalid;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kInstallFileInvalid;
    const std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);
    auto read_at = [&](void* out, std::size_t n, std::uint64_t offset) {
        if (offset > file_size || n > file_size - offset) return false;
        return ::pread(fd.get(), out, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
    };
    Elf64_Ehdr header{};
    if (!read_at(&header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr) ||
        header.e_shstrndx >= header.e_shnum)
        return kInstallFileInvalid;
    Elf64_Shdr names{};
    if (!read_at(&names, sizeof names, header.e_shoff + std::uint64_t{header.e_shstrndx} * sizeof(Elf64_Shdr)))
        return kInstallFileInvalid;
    constexpr std::string_view wanted = ".quorin_version";
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section{};
        if (!read_at(&section, sizeof section, header.e_shoff + std::uint64_t{i} * sizeof(Elf64_Shdr)))
            return kInstallFileInvalid;
        char name[wanted.size() + 1] = {};
        if (section.sh_name >= names.sh_size || !read_at(name, sizeof name, names.sh_offset + section.sh_name))
            continue;
        if (std::string_view(name, wanted.size()) != wanted || name[wanted.size()] != '\0') continue;
        if (section.sh_type == SHT_NOBITS || section.sh_size == 0 || section.sh_size > 4096) return kInstallFileInvalid;
        std::string content(section.sh_size, '\0');
        if (!read_at(content.data(), content.size(), section.sh_offset)) return kInstallFileInvalid;
        content.resize(std::strlen(content.c_str()));
        if (content.empty()) return kInstallFileInvalid;
        if (content.size() + 1 > *size) {
            *size = static_cast<std::uint32_t>(content.size());
            return kInstallMoreData;
        }
        std::memcpy(buffer, content.c_str(), content.size() + 1);
        *size = static_cast<std::uint32_t>(content.size());
        return kInstallSuccess;
    }
    return kInstallFileInvalid;
}

}  // namespace quorin
