/*
 * Checks LazyLibrary, which opens a shared library by soname on the first open() and then runs its
 * set-up callback. Eight threads open at once, and the tests check that set-up runs once, that
 * every caller and every later call gets the same failure text, and that symbol lookups work or
 * give nullptr. They also check that curl calls reach the library once open_curl succeeds, and
 * that ldd shows none of the lazily opened libraries linked into the client at start.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/lazy_libraries.h"
#include "platform/lazy_library.h"

namespace {

using quorin::Error;
using quorin::LazyLibrary;
using quorin::Status;

// Every outcome seen by eight threads opening the library at once.
std::vector<Status> open_from_threads(LazyLibrary& library) {
    // Each thread writes only its own element, so the results need no lock.
    std::vector<Status> outcomes(8);
    std::vector<std::thread> threads;
    // The threads spin until go is set, so their open() calls overlap as much as possible.
    std::atomic<bool> go{false};
    for (Status& outcome : outcomes)
        threads.emplace_back([&library, &go, &outcome] {
            while (!go.load()) std::this_thread::yield();
            outcome = library.open();
        });
    go = true;
    // Joining before the return ensures every outcome has been written.
    for (std::thread& t : threads) t.join();
    return outcomes;
}

// Atomic because set-up may run on any of the opening threads.
std::atomic<int> set_up_runs{0};

TEST(LazyLibrary, OpensOnceFromManyThreadsAndFindsItsFunctions) {
    set_up_runs = 0;
    LazyLibrary zlib("libz.so.1", [](void*) -> Status {
        ++set_up_runs;
        return {};
    });
    for (const Status& outcome : open_from_threads(zlib)) EXPECT_TRUE(outcome.ok());
    // Eight opens ran set-up exactly once.
    EXPECT_EQ(set_up_runs.load(), 1);
    using Version = const char*();
    Version* version = quorin::find_function<Version>(zlib, "zlibVersion");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version()[0], '1');
    // A name the library lacks gives nullptr, not a failure.
    EXPECT_EQ(zlib.symbol("no_such_function_here"), nullptr);
}

TEST(LazyLibrary, AFailureIsTheSameTextForEveryCaller) {
    struct Case {
        const char* soname;
        LazyLibrary::SetUp set_up;
        std::string text_start;
    } cases[] = {
        {"libquorin-missing.so.0", nullptr, "Не удалось загрузить библиотеку libquorin-missing.so.0"},
        {"libz.so.1", [](void*) -> Status { return Error{"Не удалось запустить библиотеку"}; },
         "Не удалось запустить библиотеку"},
    };
    for (const Case& c : cases) {
        LazyLibrary library(c.soname, c.set_up);
        for (const Status& outcome : open_from_threads(library)) {
            ASSERT_FALSE(outcome.ok()) << c.soname;
            // rfind(text_start, 0) == 0 checks the prefix only, since the missing-library text
            // goes on with more detail.
            EXPECT_EQ(outcome.error().text.rfind(c.text_start, 0), 0u) << outcome.error().text;
        }
        // A later open returns the same error as another threaded round, so the first result is
        // kept.
        EXPECT_EQ(library.open().error(), open_from_threads(library)[0].error()) << c.soname;
        // After a failed set-up, symbols stay unavailable even though libz itself loaded.
        EXPECT_EQ(library.symbol("zlibVersion"), nullptr) << c.soname;
    }
}

TEST(LazyLibrary, CurlCallsReachTheOpenedLibrary) {
    ASSERT_TRUE(quorin::open_curl().ok());
    EXPECT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    // One option of each argument kind; the private pointer comes back
    // through the information call.
    int marker = 0;
    // A lambda with no captures converts to the plain function pointer that curl_write_callback
    // needs.
    curl_write_callback write = [](char*, size_t, size_t n, void*) { return n; };
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_URL, "http://127.0.0.1/"), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{1} << 40), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_PRIVATE, &marker), CURLE_OK);
    // An option number libcurl does not know must come back as CURLE_UNKNOWN_OPTION.
    EXPECT_EQ(curl_easy_setopt(curl, static_cast<CURLoption>(CURLOPTTYPE_BLOB + 999), nullptr),
              CURLE_UNKNOWN_OPTION);
    void* back = nullptr;
    EXPECT_EQ(curl_easy_getinfo(curl, CURLINFO_PRIVATE, &back), CURLE_OK);
    EXPECT_EQ(back, &marker);
    EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
    curl_easy_cleanup(curl);
}

// The libraries that only the updater, the voice room, the tray, the chat
// store, the fallback faces and TLS connections need, and some of those
// they bring with them; the resizer and Boost.JSON, which the program
// carries itself.
TEST(LazyLibrary, TheProgramStartsWithoutTheLibrariesOpenedOnFirstUse) {
    const std::string program = std::string(QUORIN_BINARY_DIR) + "/client/quorin";
    // ldd lists the libraries loaded at start; 2>&1 puts its errors in the listing too.
    FILE* ldd = ::popen(("ldd '" + program + "' 2>&1").c_str(), "r");
    ASSERT_NE(ldd, nullptr);
    std::string listing;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, ldd)) > 0;) listing.append(buffer, n);
    // A nonzero status means ldd failed, and the listing shows why.
    ASSERT_EQ(::pclose(ldd), 0) << listing;
    // Without this check, an empty listing would pass every absence check below.
    ASSERT_NE(listing.find("libc.so.6"), std::string::npos) << listing;
    // A substring match, so any version of each named library counts.
    for (const char* late : {"libcurl", "libarchive", "libcubeb", "libgnutls", "libssh2", "libldap", "librtmp",
                             "libxml2", "libpulse", "libasound", "libjack", "libsndfile", "libsystemd", "libgcrypt",
                             "liblz4", "libsqlite3", "libstb", "libfontconfig", "libssl", "libboost_json"})
        EXPECT_EQ(listing.find(late), std::string::npos) << late << " is loaded at start:\n" << listing;
}

}  // namespace
