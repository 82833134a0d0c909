// The program takes the language of the system's error texts from the
// user's environment. Seen from outside: the program is started where the
// settings folder cannot be resolved (its working folder is gone), and the
// system's text in its complaint is read back.
#include "child_output.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kClient = fs::path(QUORIN_BINARY_DIR) / "client" / "quorin";

// What the program writes to its standard error when started with exactly
// `env`, from a working folder that no longer exists.
std::string complaint_of(const std::vector<std::string>& env, const fs::path& scratch) {
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const std::string program = kClient.string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const std::string gone = (scratch / "gone").string();
    return quorin::test::output_of_child([&](int fd) {
        if (::mkdir(gone.c_str(), 0700) != 0 || ::chdir(gone.c_str()) != 0 || ::rmdir(gone.c_str()) != 0 ||
            ::dup2(fd, STDERR_FILENO) < 0)
            ::_exit(127);
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    });
}

TEST(UserLocale, SystemTextsFollowTheUsersLanguage) {
    locale_t russian = ::newlocale(LC_MESSAGES_MASK | LC_CTYPE_MASK, "ru_RU.UTF-8", static_cast<locale_t>(0));
    if (!russian) GTEST_SKIP() << "the ru_RU.UTF-8 locale is not installed here (scripts/setup generates it)";
    const std::string in_russian = ::strerror_l(ENOENT, russian);
    ::freelocale(russian);
    locale_t plain = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    ASSERT_TRUE(plain);
    const std::string in_english = ::strerror_l(ENOENT, plain);
    ::freelocale(plain);
    if (in_russian == in_english)
        GTEST_SKIP() << "the system has no Russian error texts here (package libc-l10n; scripts/setup installs it)";

    quorin::test::TempDir scratch;
    const fs::path runtime = scratch.path() / "runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    std::vector<std::string> base{"HOME=" + scratch.path().string(), "XDG_RUNTIME_DIR=" + runtime.string(),
                                  "QUORIN_CONFIG_DIR=settings", "PATH=/usr/bin:/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) base.push_back(std::string(name) + "=" + value);
    struct Case {
        std::vector<std::string> locale;
        const std::string& expected;
    } cases[] = {
        {{"LANG=ru_RU.UTF-8"}, in_russian},
        {{"LC_ALL=ru_RU.UTF-8", "LANG=C"}, in_russian},
        {{"LC_MESSAGES=ru_RU.UTF-8", "LC_CTYPE=ru_RU.UTF-8"}, in_russian},
        {{"LANG=ru_RU.UTF-8", "LC_MESSAGES=C"}, in_english},
        {{"LANG=C"}, in_english},
        {{}, in_english},
        // A language the system has no texts for keeps the English ones.
        {{"LANG=xx_YY.UTF-8"}, in_english},
    };
    for (const Case& c : cases) {
        std::vector<std::string> env = base;
        env.insert(env.end(), c.locale.begin(), c.locale.end());
        const std::string complaint = complaint_of(env, scratch.path());
        const std::string line = "): " + c.expected + "\n";
        EXPECT_NE(complaint.find(line), std::string::npos)
            << (c.locale.empty() ? "no locale" : c.locale.front()) << ": " << complaint;
    }
}

}  // namespace
