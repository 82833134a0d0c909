// The installer layer against packages made at test time: a good package
// installs and its version is read; hostile packages are refused without
// touching the install folder; a failure while swapping puts every old
// file back byte for byte.
#include "update/installer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include <gtest/gtest.h>

#include <quorin/version.h>

#include "child_output.h"
#include "fsync_faults.h"
#include "tar_package.h"
#include "temp_dir.h"
#include "versions.h"

namespace quorin {
namespace {

// The running version: the build's, whatever it is raised to.
using test::kRunning;
// The probe carries the release after the running one.
using test::kNewer;

namespace fs = std::filesystem;
using test::TarMember;

// A helper program built with the tests. Its version section holds the release after the running
// one (kNewer), so a package carrying it can be told apart from the running build once installed.
const fs::path kProbe = fs::path(QUORIN_BINARY_DIR) / "tests" / "version_probe";

// Builds the one command-line form install_product accepts: REBOOT=ReallySuppress, then
// APPLICATIONFOLDER with an absolute path in double quotes. The variants at the end of the file
// show that dropping either part, unquoting, a relative or empty path, or an extra property is
// refused.
std::string command_for(const fs::path& folder) {
    return "REBOOT=ReallySuppress APPLICATIONFOLDER=\"" + folder.string() + "\"";
}

// Collects what the installer's UI callback reports: action names in start order, the progress
// total from the last reset, the sum of increments since then, and how many resets came.
struct Seen {
    std::vector<std::string> actions;
    std::int64_t total = 0;
    std::int64_t done = 0;
    int resets = 0;
};

// Receives each UI message with Seen as its context. The top byte of type picks the message kind.
// For an action start, field 1 is the action name. For progress, field 1 is the sub-kind: 0 with
// field 4 equal to 0 is a reset whose field 2 is the total, and 2 is an increment of field 2
// bytes.
int record_messages(void* context, std::uint32_t type, const InstallerRecord& record) {
    auto* seen = static_cast<Seen*>(context);
    if ((type & 0xFF000000u) == kMessageActionStart) {
        char name[128];
        std::uint32_t size = sizeof name;
        // The name is kept only on success. A name of 128 bytes or more leaves no room for the
        // NUL, so the call returns more-data and the action goes unrecorded.
        if (record_get_string(record, 1, name, &size) == kInstallSuccess) seen->actions.emplace_back(name, size);
    } else if ((type & 0xFF000000u) == kMessageProgress) {
        int kind = record_get_integer(record, 1);
        // A reset zeroes done, so only increments after the latest reset are summed. The
        // good-package test expects exactly one reset.
        if (kind == 0 && record_get_integer(record, 4) == 0) {
            ++seen->resets;
            seen->total = record_get_integer(record, 2);
            seen->done = 0;
        } else if (kind == 2) {
            seen->done += record_get_integer(record, 2);
        }
    }
    return 0;
}

class InstallerTest : public ::testing::Test {
protected:
    // Each test starts with a fresh install folder whose name is in Cyrillic, so paths pass
    // through as UTF-8. Package limits go back to their defaults here and in TearDown, because one
    // test lowers them.
    void SetUp() override {
        install = dir.path() / "Кворин";
        fs::create_directories(install);
        package = dir.path() / "client.msi";
        log = dir.path() / "install.log";
        enable_log(0x1317, log, 0);
        set_package_limits({});
    }
    // The step hook, the UI callback and the limits are set through free functions and outlive the
    // test. They are cleared here so one test's hook or callback cannot fire in the next.
    void TearDown() override {
        set_install_step_hook({});
        set_external_ui_record(nullptr, 0, nullptr);
        set_package_limits({});
    }
    // Opens the package read-only and close-on-exec, and hands both the descriptor and the path to
    // install_product with the accepted command line. The descriptor is closed whatever the
    // result.
    std::uint32_t install_package() {
        int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        std::uint32_t code = install_product(fd, package, command_for(install));
        ::close(fd);
        return code;
    }
    test::TempDir dir;
    fs::path install, package, log;
};

// The probe goes in as an executable program (mode 0755) beside a Cyrillic text file. A file
// already in the folder but not in the package must survive, and the package itself must be kept
// byte for byte as quorin-update-base.msi.
TEST_F(InstallerTest, GoodPackageInstallsKeepsBaseAndLogAndItsVersionIsRead) {
    test::write_whole_file(install / "quorin", "old program");
    test::write_whole_file(install / "keep.txt", "not in the package");
    const std::string program = test::read_whole_file(kProbe);
    test::write_tar_package(package, {{"quorin", program, TarMember::Kind::File, {}, 0, 0755},
                                      {"share/readme.txt", "Привет"}});
    Seen seen;
    // The mask asks for action starts, action data and progress. The callback reads only the first
    // and last.
    set_external_ui_record(record_messages, kLogModeActionStart | kLogModeActionData | kLogModeProgress, &seen);

    ASSERT_EQ(install_package(), kInstallSuccess) << test::read_whole_file(log);

    EXPECT_EQ(test::read_whole_file(install / "quorin"), program);
    EXPECT_TRUE(fs::status(install / "quorin").permissions() != fs::perms::none);
    // X_OK shows the 0755 mode of the package member reached the installed file.
    EXPECT_EQ(::access((install / "quorin").c_str(), X_OK), 0);
    EXPECT_EQ(test::read_whole_file(install / "share/readme.txt"), "Привет");
    EXPECT_EQ(test::read_whole_file(install / "keep.txt"), "not in the package");
    EXPECT_EQ(test::read_whole_file(install / "quorin-update-base.msi"), test::read_whole_file(package));
    EXPECT_NE(test::read_whole_file(log).find("Installation completed."), std::string::npos);
    // Nothing of the work is left behind.
    for (const auto& entry : fs::directory_iterator(install))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".quorin")) << entry.path();
    // The four actions must be announced in exactly this order.
    EXPECT_EQ(seen.actions, (std::vector<std::string>{"InstallValidate", "InstallFiles", "RemoveExistingProducts",
                                                      "InstallFinalize"}));
    EXPECT_EQ(seen.resets, 1);
    EXPECT_GT(seen.total, 0);
    // Progress counts file bytes. "Привет" is six Cyrillic letters of two UTF-8 bytes each, so
    // done is the probe's size plus 12.
    EXPECT_EQ(seen.done, static_cast<std::int64_t>(program.size() + std::string("Привет").size()));

    char version[64];
    std::uint32_t size = sizeof version;
    // Reading the installed file's version returns kNewer, which proves the probe itself, not the
    // old text, is in place.
    ASSERT_EQ(get_file_version(install / "quorin", version, &size), kInstallSuccess);
    EXPECT_EQ(std::string(version, size), kNewer);
}

// Every hostile package must fail and leave the folder's tree exactly as snapshotted before. None
// may create outside.txt, which two cases aim at by an absolute name or by ../.
TEST_F(InstallerTest, HostilePackagesAreRefusedAndTheFolderStaysAsItWas) {
    test::write_whole_file(install / "quorin", "old program");
    test::write_whole_file(install / "lib/data.bin", std::string(3000, 'd'));
    const auto before = test::tree_snapshot(install);
    const fs::path outside = dir.path() / "outside.txt";

    struct Case {
        const char* what;
        std::vector<TarMember> members;
        // By default a case is an uncompressed, whole package in pax format.
        bool gzip = false;
        bool truncate = false;
        test::TarFormat format = test::TarFormat::pax;
    };
    // The cases cover escaping names, members that are not plain files, a sparse member declaring
    // 10ull << 30 = 10737418240 bytes, the installer's own work names, control characters and
    // malformed UTF-8, an empty package, gzip and truncation.
    const std::vector<Case> cases = {
        {"absolute name", {{"quorin", "new"}, {outside.string(), "escaped"}}},
        {"dot-dot", {{"quorin", "new"}, {"../outside.txt", "escaped"}}},
        {"dot-dot inside", {{"lib/../../outside.txt", "escaped"}}},
        {"dot component", {{"./quorin", "new"}}},
        {"trailing slash", {{"lib/", "x"}}},
        {"symbolic link", {{"quorin", "new"}, {"evil", "", TarMember::Kind::Symlink, "/etc/passwd"}}},
        {"hard link", {{"quorin", "new"}, {"evil", "", TarMember::Kind::Hardlink, "quorin"}}},
        {"device", {{"null", "", TarMember::Kind::CharDevice}}},
        {"fifo", {{"pipe", "", TarMember::Kind::Fifo}}},
        {"folder", {{"lib", "", TarMember::Kind::Folder}}},
        {"10 GB sparse member", {{"quorin", "", TarMember::Kind::Sparse, {}, 10ull << 30}}},
        {"our staging name", {{".quorin-stage-x/quorin", "new"}}},
        {"our copy of the package", {{"quorin", "new"}, {".quorin-base.tmp", "x"}}},
        {"our record of the swap", {{"quorin", "new"}, {".quorin-swap", "x"}}},
        {"a line break", {{"quorin", "new"}, {"x\nInstallation completed.", "x"}}},
        {"a tab", {{"a\tb", "x"}}},
        {"an escape sequence", {{"\x1b[2Jquorin", "x"}}},
        {"delete", {{"lib/a\x7f", "x"}}},
        {"a C1 control", {{"a\xC2\x85" "b", "x"}}},
        {"not UTF-8", {{"quorin", "new"}, {"bad\xFF.txt", "x"}}},
        {"not UTF-8 in ustar", {{"lib/bad\xC3(.txt", "x"}}, false, false, test::TarFormat::ustar},
        {"an overlong slash", {{"a\xC0\xAF..", "x"}}},
        {"a surrogate", {{"a\xED\xA0\x80", "x"}}},
        {"empty", {}},
        {"compressed", {{"quorin", "new"}}, true},
        {"truncated", {{"quorin", std::string(100000, 'n')}, {"lib/data.bin", "new"}}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_tar_package(package, c.members, c.gzip, c.format);
        // The package is cut at 50000 bytes, in the middle of the 100000-byte first member, so its
        // data ends early.
        if (c.truncate) fs::resize_file(package, 50000);
        EXPECT_NE(install_package(), kInstallSuccess) << test::read_whole_file(log);
        EXPECT_EQ(test::tree_snapshot(install), before);
        EXPECT_FALSE(fs::exists(outside));
    }
}

// The newline in a member name must not reach the log raw. The refusal line writes it as \x0A, so
// no log line can read exactly "Installation completed.". This case must also return
// kInstallPackageInvalid specifically.
TEST_F(InstallerTest, ANameCannotForgeALineOfTheLog) {
    test::write_tar_package(package, {{"quorin", "new"}, {"x\nInstallation completed.", "x"}});
    EXPECT_EQ(install_package(), kInstallPackageInvalid);
    std::istringstream lines(test::read_whole_file(log));
    std::string line;
    bool refused = false;
    while (std::getline(lines, line)) {
        EXPECT_NE(line, "Installation completed.");
        refused |= line == "Package refused: недопустимое имя файла в пакете: x\\x0AInstallation completed.";
    }
    EXPECT_TRUE(refused) << test::read_whole_file(log);
}

// The same Cyrillic names are packed both ways. In pax they sit in a path record with no
// hdrcharset field, so the installer has to take them as UTF-8 by itself. In ustar they are raw
// header bytes.
TEST_F(InstallerTest, NamesAreReadAsUtf8WhateverTheLocale) {
    // Tests run in the "C" locale, whose character set is ASCII.
    for (test::TarFormat format : {test::TarFormat::pax, test::TarFormat::ustar}) {
        SCOPED_TRACE(format == test::TarFormat::pax ? "pax" : "ustar");
        // The install folder is removed before each format, so the successful install also shows
        // the installer creates a missing folder.
        fs::remove_all(install);
        test::write_tar_package(package, {{"quorin", "new"}, {"Документы/привет.txt", "Привет"}}, false, format);
        const std::string bytes = test::read_whole_file(package);
        if (format == test::TarFormat::pax) {
            ASSERT_NE(bytes.find("path=Документы/привет.txt\n"), std::string::npos);
            ASSERT_EQ(bytes.find("hdrcharset"), std::string::npos);
        }
        ASSERT_EQ(install_package(), kInstallSuccess) << test::read_whole_file(log);
        EXPECT_EQ(test::read_whole_file(install / "Документы/привет.txt"), "Привет");
    }
}

// Each member is 30000 bytes, under the 40000-byte file-size limit set in the child, but the
// package is larger. Only the kept copy of the package hits the limit. The install must still
// succeed, logging the EFBIG error of the failing write and leaving neither the copy nor any work
// file.
TEST_F(InstallerTest, AShortWriteOfTheKeptPackageGivesTheErrorOfTheWriteThatFailed) {
    // Every file fits under the size limit, the package does not: its copy
    // is cut short by a short write, then a write fails.
    test::write_tar_package(package, {{"quorin", std::string(30000, 'q')}, {"lib/data.bin", std::string(30000, 'd')}});
    ASSERT_GT(fs::file_size(package), 40000u);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {40000, 40000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(install_package() == kInstallSuccess ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string text = test::read_whole_file(log);
    // The installation stands without the copy.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    const std::string expected =
        "Could not keep the package: " + std::string(std::strerror(EFBIG)) + " (os error " + std::to_string(EFBIG) + ")\n";
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_EQ(test::read_whole_file(install / "quorin"), std::string(30000, 'q'));
    EXPECT_FALSE(fs::exists(install / "quorin-update-base.msi"));
    for (const auto& entry : fs::directory_iterator(install))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".quorin")) << entry.path();
}

// The record of the swap is on disk before any file moves: its own flush,
// then its folder's, both after it is written. A disk that refuses the
// first flush to come once the record is written, or every flush but the
// record's own, fails the installation before the swap and says which
// flush failed; a kill would keep the page cache, so only a refused flush
// shows a missing or early one.
TEST_F(InstallerTest, TheRecordIsFlushedThenItsFolderBeforeTheSwap) {
    // In the first case the hook refuses every fsync, so the record's own flush fails and the
    // error names the record. In the second the record's descriptor is spared, so its folder's
    // flush is the first refused and the error names the install folder.
    const fs::path record = install / ".quorin-swap";
    struct Case {
        const char* name;
        bool spare_the_record;
        fs::path refused;
    };
    const Case cases[] = {
        {"every flush refused from the record on", false, record},
        {"every flush but the record's own refused", true, install},
    };
    for (const Case& c : cases) {
        test::write_whole_file(install / "quorin", "old program");
        test::write_tar_package(package, {{"quorin", "new program"}, {"lib/data.bin", "data"}});
        const auto before = test::tree_snapshot(install);
        fs::remove(log);
        // The record is open, written but for its end mark, when this step comes.
        set_install_step_hook([&](std::string_view step) {
            if (step != "end record") return;
            struct stat wanted {};
            if (::stat(record.c_str(), &wanted) != 0) ::_exit(8);
            int record_fd = -1;
            // The record's descriptor is found by matching device and inode against each open
            // descriptor. Exit codes 8 and 7 tell a failed stat from a filter that could not be
            // installed.
            for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
                const int fd = std::stoi(entry.path().filename().string());
                struct stat st {};
                if (::fstat(fd, &st) == 0 && st.st_dev == wanted.st_dev && st.st_ino == wanted.st_ino) record_fd = fd;
            }
            // Passing -1 spares no descriptor.
            if (!test::fail_every_fsync(c.spare_the_record ? record_fd : -1)) ::_exit(7);
        });
        // The installation runs in a child and its result comes back as text. Empty text means the
        // filter could not be set up, and the test is skipped.
        const std::string code =
            test::text_of_child([&] { return std::to_string(install_package()); });
        set_install_step_hook({});
        if (code.empty()) GTEST_SKIP() << "this system does not let a process filter its own system calls";
        const std::string text = test::read_whole_file(log);
        EXPECT_EQ(code, std::to_string(kInstallFailure)) << c.name << "\n" << text;
        const std::string expected = "Could not record the swap: " + c.refused.string() + ": " +
                                     std::strerror(EIO) + " (os error " + std::to_string(EIO) + ")\n";
        EXPECT_NE(text.find(expected), std::string::npos) << c.name << "\n" << text;
        // Both failures come before any file moves, so the tree must be unchanged.
        EXPECT_EQ(test::tree_snapshot(install), before) << c.name;
    }
}

TEST_F(InstallerTest, ALargeDeclaredSizeIsRefusedBeforeAnythingIsWritten) {
    // With a 4096-byte total, the 5000 bytes declared by the single member are refused before
    // anything is written.
    set_package_limits({.max_total_bytes = 4096, .max_files = 4096});
    test::write_tar_package(package, {{"quorin", std::string(5000, 'x')}});
    const auto before = test::tree_snapshot(install);
    EXPECT_EQ(install_package(), kInstallPackageInvalid);
    EXPECT_EQ(test::tree_snapshot(install), before);
}

// "c" exists as a folder with a file in it, so the package's plain file "c" cannot be put in its
// place. By then a.txt and quorin are already swapped, and the rollback must restore their content
// and quorin's 0751 mode.
TEST_F(InstallerTest, AFileThatCannotBeWrittenRollsEverythingBack) {
    test::write_whole_file(install / "a.txt", "old a");
    test::write_whole_file(install / "quorin", "old program");
    // "c" is a folder with content: the package's file cannot take its place.
    test::write_whole_file(install / "c/inside.txt", "kept");
    ::chmod((install / "quorin").c_str(), 0751);
    const auto before = test::tree_snapshot(install);
    test::write_tar_package(package, {{"a.txt", "new a"}, {"quorin", "new program"}, {"new/dir/b.txt", "b"}, {"c", "c"}});

    EXPECT_EQ(install_package(), kInstallFailure);

    EXPECT_EQ(test::tree_snapshot(install), before);
    struct stat st {};
    ASSERT_EQ(::stat((install / "quorin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0751u);
    EXPECT_NE(test::read_whole_file(log).find("Rolling back."), std::string::npos);
}

// The hook blocks quorin's place with a folder just as the rollback comes to restore it. The old
// program stays in the backup folder while a.txt is still restored. Recovery then fails with the
// backup's path while the way is blocked, and rolls back fully once the obstacle is gone.
TEST_F(InstallerTest, AFileThatCannotBeRestoredKeepsItsBackupForTheNextRun) {
    test::write_whole_file(install / "a.txt", "old a");
    test::write_whole_file(install / "quorin", "old program");
    test::write_whole_file(install / "c/inside.txt", "kept");
    const auto before = test::tree_snapshot(install);
    test::write_tar_package(package, {{"a.txt", "new a"}, {"quorin", "new program"}, {"c", "c"}});
    // While the swap is undone, something takes the program's place.
    set_install_step_hook([&](std::string_view step) {
        if (step == "restore quorin") fs::create_directories(install / "quorin" / "in the way");
    });
    EXPECT_EQ(install_package(), kInstallFailure);
    set_install_step_hook({});

    fs::path backup;
    for (const auto& entry : fs::directory_iterator(install))
        if (entry.path().filename().string().starts_with(".quorin-backup-")) backup = entry.path();
    ASSERT_FALSE(backup.empty()) << test::read_whole_file(log);
    EXPECT_EQ(test::read_whole_file(backup / "quorin"), "old program");
    EXPECT_EQ(test::read_whole_file(install / "a.txt"), "old a");
    const std::string text = test::read_whole_file(log);
    EXPECT_NE(text.find("Could not restore quorin: "), std::string::npos) << text;
    EXPECT_NE(text.find("; the old file is kept in " + backup.string() + "\n"), std::string::npos) << text;

    // The next run tries again; while the way is blocked it says so.
    auto blocked = recover_interrupted_install(install);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().text,
              "Не удалось вернуть прежние файлы клиента после прерванной установки; они сохранены в " +
                  backup.string() + ".");
    EXPECT_EQ(test::read_whole_file(backup / "quorin"), "old program");
    fs::remove_all(install / "quorin");
    auto recovered = recover_interrupted_install(install);
    ASSERT_TRUE(recovered) << recovered.error().text;
    EXPECT_EQ(*recovered, InstallRecovery::rolled_back);
    EXPECT_EQ(test::tree_snapshot(install), before);
}

TEST_F(InstallerTest, AReadOnlyInstallFolderFailsCleanly) {
    // Root can write into a 0555 folder, so the refusal could not be seen.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    test::write_whole_file(install / "quorin", "old");
    ::chmod(install.c_str(), 0555);
    test::write_tar_package(package, {{"quorin", "new"}});
    EXPECT_NE(install_package(), kInstallSuccess);
    ::chmod(install.c_str(), 0755);
    EXPECT_EQ(test::read_whole_file(install / "quorin"), "old");
}

TEST_F(InstallerTest, CommandLinesOtherThanTheOneFormAreRefused) {
    test::write_tar_package(package, {{"quorin", "new"}});
    int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
    // One open descriptor serves every refused form. Since each form is refused, quorin must never
    // appear in the folder.
    for (std::string line : {std::string(""), std::string("APPLICATIONFOLDER=\"") + install.string() + "\"",
                             "REBOOT=ReallySuppress APPLICATIONFOLDER=" + install.string(),
                             std::string("REBOOT=ReallySuppress APPLICATIONFOLDER=\"relative\""),
                             "REBOOT=ReallySuppress APPLICATIONFOLDER=\"" + install.string() + "\" X=1",
                             std::string("REBOOT=ReallySuppress APPLICATIONFOLDER=\"\"")}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(install_product(fd, package, line), kInstallInvalidCommandLine);
    }
    ::close(fd);
    EXPECT_FALSE(fs::exists(install / "quorin"));
}

// The size argument is in and out. On success it becomes the version's length. Given 4, the call
// returns more-data and sets it to the length needed, kNewer.size().
TEST(FileVersion, ReadsTheSectionAndRefusesOtherFiles) {
    test::TempDir dir;
    char buffer[64];
    std::uint32_t size = sizeof buffer;
    EXPECT_EQ(get_file_version(kProbe, buffer, &size), kInstallSuccess);
    EXPECT_EQ(std::string(buffer, size), kNewer);

    size = 4;
    EXPECT_EQ(get_file_version(kProbe, buffer, &size), kInstallMoreData);
    EXPECT_EQ(size, kNewer.size());

    // This test program carries the client's own section.
    size = sizeof buffer;
    EXPECT_EQ(get_file_version("/proc/self/exe", buffer, &size), kInstallSuccess);
    EXPECT_EQ(std::string(buffer, size), kRunning);

    // An ELF magic with nothing after it, a missing path, a real program without the version
    // section (/bin/true) and the first 200 bytes of the probe must each be refused with its own
    // code.
    test::write_whole_file(dir.path() / "text", "\x7f" "ELF but not really");
    size = sizeof buffer;
    EXPECT_EQ(get_file_version(dir.path() / "text", buffer, &size), kInstallFileInvalid);
    size = sizeof buffer;
    EXPECT_EQ(get_file_version(dir.path() / "missing", buffer, &size), kInstallFileNotFound);
    size = sizeof buffer;
    EXPECT_EQ(get_file_version("/bin/true", buffer, &size), kInstallFileInvalid);
    // A truncated copy of a real program.
    std::string program = test::read_whole_file(kProbe);
    test::write_whole_file(dir.path() / "cut", program.substr(0, 200));
    size = sizeof buffer;
    EXPECT_EQ(get_file_version(dir.path() / "cut", buffer, &size), kInstallFileInvalid);
}

// Fields are numbered from 1: a string, the integer 42, and a null. "InstallFiles" is 12
// characters, so a size of 12 leaves no room for the NUL. Reading an integer from the string
// field, the null field or the absent field 9 gives kNullInteger.
TEST(InstallerRecords, FieldsReadAsTheInstallerDefinesThem) {
    InstallerRecord record;
    record.fields = {{true, kNullInteger, "InstallFiles"}, {false, 42, {}}, {false, kNullInteger, {}}};
    char buffer[128];
    std::uint32_t size = sizeof buffer;
    EXPECT_EQ(record_get_string(record, 1, buffer, &size), kInstallSuccess);
    EXPECT_EQ(std::string(buffer, size), "InstallFiles");
    size = 12;  // no room for the NUL
    EXPECT_EQ(record_get_string(record, 1, buffer, &size), kInstallMoreData);
    EXPECT_EQ(record_get_integer(record, 2), 42);
    EXPECT_EQ(record_get_integer(record, 1), kNullInteger);
    EXPECT_EQ(record_get_integer(record, 3), kNullInteger);
    EXPECT_EQ(record_get_integer(record, 9), kNullInteger);
}

}  // namespace
}  // namespace quorin
