// An installation killed at any point: a child process installs a small
// package and is killed at a counted step (or at a random moment); the
// recovery that the next run of the applier or of the program makes must
// leave the install folder byte for byte as the old or the new release, with
// no work folder left behind.
#include "update/installer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "platform/process_control.h"
#include "tar_package.h"
#include "temp_dir.h"

namespace quorin {
namespace {

namespace fs = std::filesystem;
using test::TarMember;
using Tree = std::map<std::string, std::string>;

const fs::path kClient = fs::path(QUORIN_BINARY_DIR) / "client" / "quorin";

std::string recovery_command_for(const fs::path& folder) {
    return "REBOOT=ReallySuppress APPLICATIONFOLDER=\"" + folder.string() + "\"";
}

std::uint32_t install(const fs::path& folder, const fs::path& package) {
    int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    std::uint32_t code = install_product(fd, package, recovery_command_for(folder));
    ::close(fd);
    return code;
}

void write_tree(const fs::path& root, const Tree& tree) {
    fs::remove_all(root);
    fs::create_directories(root);
    for (const auto& [name, entry] : tree) {
        if (entry == "D")
            fs::create_directories(root / name);
        else
            test::write_whole_file(root / name, entry.substr(1));
    }
}

// Runs `work` in a child that is killed (SIGKILL) at the `kill_at`-th step
// of the installer, counting from 1; 0 never kills. True when it was killed.
bool run_killed_at(int kill_at, const std::function<void()>& work) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int count = 0;
        set_install_step_hook([&](std::string_view) {
            if (++count == kill_at) ::raise(SIGKILL);
        });
        work();
        ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

class InstallRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dir.path() / "Кворин";
        package = dir.path() / "client.msi";
        // Packed sorted by name, as releases are: the program is swapped
        // among the first files. The large member makes the copy of the
        // package take more than one write.
        test::write_tar_package(package, {{"lib/data.bin", std::string(70000, 'n')},
                                          {"lib/extra/new.txt", "только в новой версии"},
                                          {"quorin", "new program", TarMember::Kind::File, {}, 0, 0755},
                                          {"readme.txt", "new readme"}});
        old_tree = {{"lib", "D"},
                    {"lib/data.bin", "F" + std::string(5000, 'o')},
                    {"quorin", "Fold program"},
                    {"quorin-update-base.msi", "Fold package"},
                    {"share", "D"},
                    {"share/old-only.txt", "Fnot in the package"}};
        write_tree(folder, old_tree);
        // The new release, and the steps that lead to it.
        std::vector<std::string> names;
        set_install_step_hook([&](std::string_view step) { names.emplace_back(step); });
        EXPECT_EQ(install(folder, package), kInstallSuccess);
        set_install_step_hook({});
        steps = names;
        new_tree = test::tree_snapshot(folder);
        write_tree(folder, old_tree);
    }

    std::size_t index_of(std::string_view step) const {
        auto it = std::find(steps.begin(), steps.end(), step);
        EXPECT_NE(it, steps.end()) << step;
        return static_cast<std::size_t>(it - steps.begin());
    }

    // What the next run finds must be one release or the other, whole.
    void expect_one_release(std::string_view which = {}) {
        auto recovered = recover_interrupted_install(folder);
        ASSERT_TRUE(recovered) << recovered.error().text;
        Tree now = test::tree_snapshot(folder);
        if (which == "old")
            EXPECT_EQ(now, old_tree);
        else if (which == "new")
            EXPECT_EQ(now, new_tree);
        else
            EXPECT_TRUE(now == old_tree || now == new_tree);
    }

    test::TempDir dir;
    fs::path folder, package;
    Tree old_tree, new_tree;
    std::vector<std::string> steps;
};

TEST_F(InstallRecoveryTest, TheNewReleaseIsWhatThePackageHolds) {
    EXPECT_EQ(new_tree.at("quorin"), "Fnew program");
    EXPECT_EQ(new_tree.at("lib/data.bin"), "F" + std::string(70000, 'n'));
    EXPECT_EQ(new_tree.at("lib/extra/new.txt"), "Fтолько в новой версии");
    EXPECT_EQ(new_tree.at("quorin-update-base.msi"), "F" + test::read_whole_file(package));
    EXPECT_EQ(new_tree.at("share/old-only.txt"), "Fnot in the package");
    EXPECT_EQ(new_tree.size(), old_tree.size() + 3);
    // Every kind of step is there to be killed at.
    for (std::string_view step : {"stage quorin", "write record", "end record", "make folder lib/extra",
                                  "move aside quorin", "put in place quorin", "put in place readme.txt",
                                  "put in place quorin-update-base.msi", "forget record", "clean up"})
        index_of(step);
    EXPECT_GE(std::count(steps.begin(), steps.end(), "keep package"), 3);
}

TEST_F(InstallRecoveryTest, AKillAtEveryStepLeavesTheOldOrTheNewRelease) {
    const std::size_t commit = index_of("forget record");
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("killed at step " + std::to_string(i + 1) + ": " + steps[i]);
        write_tree(folder, old_tree);
        ASSERT_TRUE(run_killed_at(static_cast<int>(i + 1), [&] { install(folder, package); }));
        // Until the record is gone the swap is undone; after it, it stands.
        expect_one_release(i <= commit ? "old" : "new");
    }
}

TEST_F(InstallRecoveryTest, ARecoveryKilledOnItsWayIsFinishedByTheNextOne) {
    // Killed in the middle of the swap: the program is already new, the
    // readme and the kept package are not.
    const int mid_swap = static_cast<int>(index_of("put in place readme.txt")) + 1;
    std::vector<std::string> recovery_steps;
    write_tree(folder, old_tree);
    ASSERT_TRUE(run_killed_at(mid_swap, [&] { install(folder, package); }));
    EXPECT_EQ(test::read_whole_file(folder / "quorin"), "new program");
    const Tree interrupted = test::tree_snapshot(folder);
    set_install_step_hook([&](std::string_view step) { recovery_steps.emplace_back(step); });
    ASSERT_TRUE(recover_interrupted_install(folder));
    set_install_step_hook({});
    ASSERT_GE(recovery_steps.size(), 5u);
    for (std::size_t j = 0; j < recovery_steps.size(); ++j) {
        SCOPED_TRACE("recovery killed at " + recovery_steps[j]);
        write_tree(folder, interrupted);
        ASSERT_TRUE(run_killed_at(static_cast<int>(j + 1), [&] { (void)recover_interrupted_install(folder); }));
        expect_one_release("old");
    }
}

TEST_F(InstallRecoveryTest, KillsAtRandomMomentsLeaveTheOldOrTheNewRelease) {
    // How long one installation takes here, only to spread the kills over it.
    auto started = std::chrono::steady_clock::now();
    ASSERT_FALSE(run_killed_at(0, [&] { install(folder, package); }));
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<std::int64_t> moment(0, took.count() + took.count() / 2);
    for (int i = 0; i < 8; ++i) {
        const auto delay = std::chrono::microseconds(moment(random));
        SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " µs");
        write_tree(folder, old_tree);
        pid_t pid = ::fork();
        if (pid == 0) {
            install(folder, package);
            ::_exit(0);
        }
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
        expect_one_release();
    }
}

TEST_F(InstallRecoveryTest, TheApplierInstallsAfterUndoingAnInterruptedInstallation) {
    ASSERT_TRUE(run_killed_at(static_cast<int>(index_of("put in place quorin")) + 1, [&] { install(folder, package); }));
    EXPECT_EQ(install(folder, package), kInstallSuccess);
    EXPECT_EQ(test::tree_snapshot(folder), new_tree);
}

TEST_F(InstallRecoveryTest, LeftoversOfAKillBeforeTheSwapAreRemoved) {
    struct Case {
        const char* what;
        std::function<void()> make;
        InstallRecovery expected;
    };
    const std::vector<Case> cases = {
        {"nothing", [] {}, InstallRecovery::nothing},
        {"work folders",
         [&] {
             test::write_whole_file(folder / ".quorin-stage-abc123/quorin", "half");
             fs::create_directories(folder / ".quorin-backup-abc123");
         },
         InstallRecovery::cleaned},
        {"a record cut short", [&] { test::write_whole_file(folder / ".quorin-swap", "QUORIN-SWAP-1\nstage .quo"); },
         InstallRecovery::cleaned},
        {"an old copy of the package", [&] { test::write_whole_file(folder / ".quorin-base.tmp", "half"); },
         InstallRecovery::cleaned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_tree(folder, old_tree);
        c.make();
        auto recovered = recover_interrupted_install(folder);
        ASSERT_TRUE(recovered) << recovered.error().text;
        EXPECT_EQ(*recovered, c.expected);
        EXPECT_EQ(test::tree_snapshot(folder), old_tree);
    }
}

TEST_F(InstallRecoveryTest, ARecordThatMakesNoSenseIsRefusedAndNothingIsTouched) {
    const std::vector<std::string> records = {
        "QUORIN-SWAP-1\nstage .quorin-stage-a\nbackup .quorin-backup-a\nfile ../../etc/passwd\nend\n",
        "QUORIN-SWAP-1\nstage /tmp\nbackup .quorin-backup-a\nfile quorin\nend\n",
        "QUORIN-SWAP-1\nstage .quorin-stage-a\nbackup ../x\nfile quorin\nend\n",
        "something else\nend\n",
        "QUORIN-SWAP-1\nstage .quorin-stage-a\nbackup .quorin-backup-a\nrename a b\nend\n",
    };
    for (const std::string& record : records) {
        SCOPED_TRACE(record);
        write_tree(folder, old_tree);
        test::write_whole_file(folder / ".quorin-swap", record);
        const Tree before = test::tree_snapshot(folder);
        auto recovered = recover_interrupted_install(folder);
        ASSERT_FALSE(recovered);
        EXPECT_EQ(recovered.error().text, "Запись прерванной установки повреждена: " + (folder / ".quorin-swap").string());
        EXPECT_EQ(test::tree_snapshot(folder), before);
    }
}

// What an installation killed in the middle of its swap leaves: the
// program is new, the readme not yet in place. The work folders are found
// by their prefix.
class PlantedLinkTest : public InstallRecoveryTest {
protected:
    void SetUp() override {
        InstallRecoveryTest::SetUp();
        outside = dir.path() / "outside";
        write_tree(outside, {{"empty", "D"},
                             {"full", "D"},
                             {"full/quorin", "Fplanted program"},
                             {"full/quorin-update-base.msi", "Fplanted package"},
                             {"full/lib", "D"},
                             {"full/lib/data.bin", "Fplanted data"},
                             {"file", "Fa file"}});
        write_tree(folder, old_tree);
        ASSERT_TRUE(run_killed_at(static_cast<int>(index_of("put in place readme.txt")) + 1,
                                  [&] { install(folder, package); }));
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(".quorin-stage-")) stage = entry.path();
            if (name.starts_with(".quorin-backup-")) backup = entry.path();
        }
        ASSERT_FALSE(stage.empty());
        ASSERT_FALSE(backup.empty());
    }

    fs::path outside, stage, backup;
};

// A record whose stage or backup folder is no plain folder of the install
// folder is refused as one naming "../" is: a link there would move the
// program out to where it points, or pull a file from there in.
TEST_F(PlantedLinkTest, WorkFoldersThatAreNoPlainFoldersAreRefusedAndNothingIsTouched) {
    struct Case {
        const char* what;
        bool in_stage;
        std::function<void(const fs::path& work)> plant;
    };
    const std::vector<Case> cases = {
        {"stage: a link to an empty folder outside", true, [&](auto& w) { fs::create_symlink(outside / "empty", w); }},
        {"backup: a link to a folder outside", false, [&](auto& w) { fs::create_symlink(outside / "full", w); }},
        {"stage: a link to a folder of the install folder", true,
         [&](auto& w) { fs::create_symlink(folder / "share", w); }},
        {"backup: a relative link to a folder outside", false,
         [&](auto& w) { fs::create_symlink("../outside/full", w); }},
        {"stage: a link to a file outside", true, [&](auto& w) { fs::create_symlink(outside / "file", w); }},
        {"backup: a link to a file outside", false, [&](auto& w) { fs::create_symlink(outside / "file", w); }},
        {"backup: a dangling link", false, [&](auto& w) { fs::create_symlink(outside / "nowhere", w); }},
        {"stage: a file", true, [&](auto& w) { test::write_whole_file(w, "x"); }},
        {"backup: missing", false, [](auto&) {}},
    };
    const Tree outside_before = test::tree_snapshot(outside);
    ASSERT_TRUE(fs::exists(outside / "full/quorin"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path work = c.in_stage ? stage : backup;
        const fs::path kept = dir.path() / "kept";
        fs::rename(work, kept);
        c.plant(work);
        const Tree before = test::tree_snapshot(folder);
        auto recovered = recover_interrupted_install(folder);
        ASSERT_FALSE(recovered);
        EXPECT_EQ(recovered.error().text, "Запись прерванной установки повреждена: " + (folder / ".quorin-swap").string());
        EXPECT_EQ(test::tree_snapshot(folder), before);
        EXPECT_EQ(test::tree_snapshot(outside), outside_before);
        // With the real folder back, the next run puts the old release back.
        fs::remove(work);
        fs::rename(kept, work);
        expect_one_release("old");
        write_tree(folder, old_tree);
        ASSERT_TRUE(run_killed_at(static_cast<int>(index_of("put in place readme.txt")) + 1,
                                  [&] { install(folder, package); }));
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(".quorin-stage-")) stage = entry.path();
            if (name.starts_with(".quorin-backup-")) backup = entry.path();
        }
    }
}

// Links further down, in the work folders or the install folder, are not
// followed either: the recovery fails, keeping the record for the next run,
// and what the links point to stays as it was.
TEST_F(PlantedLinkTest, LinksInsideTheFoldersAreNotFollowed) {
    struct Case {
        const char* what;
        std::function<fs::path()> link;  // the folder made a link
        fs::path target;
    };
    const std::vector<Case> cases = {
        {"the backup's lib, to a folder outside with the file", [&] { return backup / "lib"; }, outside / "full/lib"},
        {"the stage's lib, to an empty folder outside", [&] { return stage / "lib"; }, outside / "empty"},
        {"the install folder's lib, to a folder outside with the file", [&] { return folder / "lib"; },
         outside / "full/lib"},
    };
    const Tree outside_before = test::tree_snapshot(outside);
    const Tree interrupted = test::tree_snapshot(folder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_tree(folder, interrupted);
        const fs::path at = c.link();
        ASSERT_TRUE(fs::is_directory(fs::symlink_status(at))) << at;
        fs::remove_all(at);
        fs::create_directory_symlink(c.target, at);
        auto recovered = recover_interrupted_install(folder);
        EXPECT_FALSE(recovered);
        EXPECT_EQ(test::tree_snapshot(outside), outside_before);
        EXPECT_TRUE(fs::is_symlink(at));
        EXPECT_TRUE(fs::exists(folder / ".quorin-swap"));
    }
}

// The program itself undoes an interrupted installation before anything
// else, and then runs the program file the folder holds again.
TEST_F(InstallRecoveryTest, TheProgramStartsAsTheOldReleaseAfterAKill) {
    // The old program is a script that leaves a mark; the new one is the client.
    const fs::path mark = dir.path() / "mark";
    old_tree["quorin"] = "F#!/bin/sh\necho \"old $*\" > '" + mark.string() + "'\n";
    write_tree(folder, old_tree);
    ::chmod((folder / "quorin").c_str(), 0755);
    const Tree old_with_script = test::tree_snapshot(folder);
    ASSERT_TRUE(run_killed_at(static_cast<int>(index_of("put in place readme.txt")) + 1,
                              [&] { install(folder, package); }));
    fs::remove(folder / "quorin");
    std::error_code ec;
    fs::create_hard_link(kClient, folder / "quorin", ec);
    if (ec) fs::copy_file(kClient, folder / "quorin");

    const fs::path settings = dir.path() / "settings";
    fs::create_directories(settings);
    ::setenv("QUORIN_CONFIG_DIR", settings.c_str(), 1);
    ::unsetenv("DISPLAY");
    auto pid = spawn_process(folder / "quorin", {(folder / "quorin").string(), "--start-in-tray"});
    ::unsetenv("QUORIN_CONFIG_DIR");
    ASSERT_TRUE(pid);
    int status = 0;
    ASSERT_EQ(::waitpid(static_cast<pid_t>(*pid), &status, 0), static_cast<pid_t>(*pid));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(test::read_whole_file(mark), "old --start-in-tray\n");
    EXPECT_EQ(test::tree_snapshot(folder), old_with_script);
    EXPECT_TRUE(fs::exists(kClient));
}

}  // namespace
}  // namespace quorin
