/*
 * Tests how a signed-out client applies the server's welcome event and the login steps before it.
 * The fixture gives the client a session double, a manual clock and a private folder for the
 * connection file, the remembered login and the login key. Each test calls apply_welcome,
 * submit_login, run_automatic_login or apply_events and then checks the app's fields and the files
 * on disk. The cases cover a first login against a reconnection of the same name, saving or
 * deleting the remembered login, failed writes and the status text they leave, a refused protocol,
 * and automatic login waiting for the updater.
 */
#include "ui/welcome.h"

#include "app_fixture.h"
#include "client_chat/outbox.h"
#include "session_double.h"
#include "ui/apply_events.h"
#include "ui/login.h"
#include "ui/saved_login.h"
#include "ui/server_address.h"
#include "versions.h"

#include <gtest/gtest.h>

#include <quorin/version.h>

#include <fstream>

namespace quorin {
namespace {

// The running version: the build's, whatever it is raised to.
using test::kRunning;

namespace fs = std::filesystem;

// A signed-out client that has just submitted a login, with its files in a
// private folder.
class Welcome : public ::testing::Test {
protected:
    // Everything is reassigned here, so the table tests can call SetUp again for each case and
    // start from a fresh client.
    void SetUp() override {
        app = ClientApp{};
        ports = CorePorts{};
        ports.now = clock;
        app.sign_in.server = ServerSettings{"ws://127.0.0.1:9/", ""};
        app.connection_file = dir.path() / "connection.json";
        ports.login_files.key_file = dir.path() / "keys" / "login.key";
        ports.login_files.now = [] { return std::chrono::system_clock::now(); };
        app.sign_in.login_name = "Anna";
        app.sign_in.password = "typed secret";
        // A session already runs, so submit_login spawns nothing until the test resets it; far
        // keeps the double's other ends.
        app.link.session.emplace(test::make_session_double(far));
    }

    // Protocol 2 is the one accepted: the refusal test uses 1 and 3, and the login command sends
    // 2.
    events::Welcome welcome(std::uint64_t id = 42, std::string name = "anna") {
        return events::Welcome{id, std::move(name), 2, "1.0"};
    }

    // The remembered login lives beside connection.json in the fixture's folder.
    fs::path remembered() const { return dir.path() / "remembered-login.bin"; }
    // A non-empty folder where a file is expected makes writing that file fail.
    void make_blocking_folder(const fs::path& path) {
        fs::create_directories(path);
        std::ofstream(path / "keep") << "x";
    }

    test::TempDir dir;
    test::ManualClock clock;
    test::SessionFarEnds far;
    ClientApp app;
    CorePorts ports;
};

// Each field set here is state the welcome must reset or end, so every one is checked afterwards.
TEST_F(Welcome, ANewLoginOpensTheStoreAndWritesTheLoginFilesOnce) {
    app.sign_in.remember_login = true;
    app.sign_in.outage_retry_at = clock() + std::chrono::seconds(3);
    app.sign_in.register_mode = true;
    app.sign_in.first_start = true;
    app.link.status_text = "Подключение…";
    app.room.loaded_lines = {test::line_of(5, 1)};
    app.room.scroll_anchor = ScrollPoint{1, 0};

    ASSERT_EQ(apply_welcome(app, ports, welcome()), WelcomeOutcome::Applied);

    EXPECT_EQ(app.link.account_id, 42u);
    EXPECT_EQ(app.sign_in.login_name, "anna") << "the server's spelling replaces the typed one";
    EXPECT_TRUE(app.link.connected);
    EXPECT_FALSE(app.channels_received);
    EXPECT_FALSE(app.sign_in.outage_retry_at) << "the outage countdown ends";
    EXPECT_FALSE(app.sign_in.register_mode);
    EXPECT_FALSE(app.sign_in.first_start);
    EXPECT_FALSE(app.link.status_text);
    EXPECT_EQ(app.sign_in.signed_in_at, clock());
    EXPECT_TRUE(app.room.loaded_lines.empty());
    EXPECT_FALSE(app.room.scroll_anchor);
    EXPECT_TRUE(app.store.connection);
    // The typed password leaves the form but stays as the session password; the re-login test
    // signs in with that value.
    EXPECT_EQ(app.sign_in.password, "");
    EXPECT_EQ(app.sign_in.session_password, "typed secret");

    // Both files must hold the server's spelling of the name, and the remembered password must
    // read back with the same login files.
    auto saved = load_saved_connection(*app.connection_file, app.sign_in.server);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->login_name, "anna");
    auto password = read_remembered_login(*app.connection_file, display_server_address(app.sign_in.server), "anna",
                                          ports.login_files);
    ASSERT_TRUE(password) << password.error().text;
    EXPECT_EQ(*password, "typed secret");
}

TEST_F(Welcome, RememberOffDeletesTheRememberedLogin) {
    ASSERT_TRUE(write_remembered_login(*app.connection_file, display_server_address(app.sign_in.server), "anna", "old",
                                       ports.login_files));
    app.sign_in.remember_login = false;
    apply_welcome(app, ports, welcome());
    EXPECT_FALSE(fs::exists(remembered()));
    EXPECT_FALSE(app.link.status_text);
}

// A second welcome with the same id and name counts as a reconnection; connection.json is removed
// first, so its absence afterwards shows nothing was written.
TEST_F(Welcome, AReconnectionOfTheSameLoginKeepsTheStoreAndWritesNothing) {
    apply_welcome(app, ports, welcome());
    app.store.drafts[5] = "draft";
    ASSERT_TRUE(save_draft(app.store, 5));
    app.store.drafts[5] = "queued";
    ASSERT_TRUE(send_draft(app.store, 5));
    // The in-flight entry is keyed by the queued message's nonce.
    app.store.in_flight[app.store.outbox[0].nonce] = clock();
    const sqlite::Connection* database = &*app.store.connection;
    const auto signed_in_at = app.sign_in.signed_in_at;
    fs::remove(*app.connection_file);

    // After 30 seconds, signed_in_at must keep its old value while the update check moves to the
    // new time.
    clock.advance(std::chrono::seconds(30));
    app.link.connected = false;
    apply_welcome(app, ports, welcome());

    EXPECT_EQ(&*app.store.connection, database) << "the open store is kept";
    EXPECT_EQ(app.store.outbox.size(), 1u);
    EXPECT_EQ(app.store.in_flight.size(), 1u);
    EXPECT_EQ(app.sign_in.signed_in_at, signed_in_at);
    EXPECT_EQ(app.update.next_check_at, clock()) << "an update check is due at once";
    EXPECT_TRUE(app.link.connected);
    EXPECT_FALSE(fs::exists(*app.connection_file)) << "nothing written";
}

// Names are compared with case: "ANNA" after "anna" clears the in-flight map and rewrites
// connection.json.
TEST_F(Welcome, ANameDifferingOnlyInCaseIsAnotherLogin) {
    apply_welcome(app, ports, welcome(42, "anna"));
    app.store.in_flight["x"] = clock();
    fs::remove(*app.connection_file);
    apply_welcome(app, ports, welcome(42, "ANNA"));
    EXPECT_TRUE(app.store.in_flight.empty()) << "the store was reopened";
    EXPECT_TRUE(fs::exists(*app.connection_file));
    EXPECT_EQ(load_saved_connection(*app.connection_file, app.sign_in.server)->login_name, "ANNA");
}

// Each case blocks some of the three writes; when connection.json fails its text is shown, even
// when other writes failed too, and a failed store leaves the store closed without signing out.
TEST_F(Welcome, EachFailureShowsItsTextAndTheLastOneWins) {
    struct Case {
        const char* name;
        bool block_remembered, block_store, block_connection;
        std::optional<std::string> text;
        bool store_open;
    } cases[] = {
        {"all written", false, false, false, std::nullopt, true},
        {"remembered login", true, false, false, kRememberedLoginNotSavedText, true},
        {"store", false, true, false, kStoreOpenFailedText, false},
        {"connection.json", false, false, true, kConnectionNotSavedText, true},
        {"store and connection.json", false, true, true, kConnectionNotSavedText, false},
        {"every write", true, true, true, kConnectionNotSavedText, false},
    };
    for (const Case& c : cases) {
        // Each case gets its own folder, so entries blocked in one case cannot affect the next.
        SetUp();
        test::TempDir own;
        app.connection_file = own.path() / "connection.json";
        app.sign_in.remember_login = true;
        if (c.block_remembered) make_blocking_folder(own.path() / "remembered-login.bin");
        // A plain file named chat stands where the store expects a folder.
        if (c.block_store) std::ofstream(own.path() / "chat") << "not a folder";
        if (c.block_connection) make_blocking_folder(own.path() / "connection.json");
        EXPECT_EQ(apply_welcome(app, ports, welcome()), WelcomeOutcome::Applied) << c.name;
        EXPECT_EQ(app.link.status_text, c.text) << c.name;
        EXPECT_EQ(app.store.connection.has_value(), c.store_open) << c.name;
        EXPECT_EQ(app.link.account_id, 42u) << c.name << ": still signed in";
        EXPECT_EQ(app.sign_in.session_password, "typed secret") << c.name;
    }
}

TEST_F(Welcome, WithoutAConnectionFolderNothingIsWritten) {
    app.connection_file.reset();
    apply_welcome(app, ports, welcome());
    EXPECT_EQ(app.link.status_text, kNoStoreFolderText);
    EXPECT_FALSE(app.store.connection);
    EXPECT_EQ(app.link.account_id, 42u);
    // An empty folder shows that the key file under keys/ was not created either.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// The welcome comes through apply_events from the session's far end, and the notice queued after
// it must stay unapplied once the protocol is refused.
TEST_F(Welcome, AnotherProtocolSignsOutAndLeavesTheRestUnapplied) {
    for (std::uint16_t protocol : {1, 3}) {
        SetUp();
        app.sign_in.server = default_server_settings();
        far.push(Event(events::Welcome{42, "anna", protocol, "9.0"}));
        far.push(Event(events::Notice{"never applied"}));
        apply_events(app, test::recorded_ports().ports);
        EXPECT_EQ(app.link.status_text, "Версия сетевого протокола сервера несовместима.") << protocol;
        EXPECT_FALSE(app.link.session) << protocol;
        EXPECT_FALSE(app.link.account_id) << protocol;
        EXPECT_FALSE(app.link.connected) << protocol;
        EXPECT_FALSE(fs::exists(*app.connection_file)) << protocol;
    }
}

// The login step with a spawner that records what it was asked.
class SignIn : public Welcome {
protected:
    // Installed after the base SetUp, which replaces ports with a fresh value.
    void SetUp() override {
        Welcome::SetUp();
        ports.spawn_session = spawner();
    }
    struct Spawned {
        std::string url, pin;
        Command auth;
    };
    // Records the arguments of each spawn and returns a double tied to next, so the new session's
    // stop can be checked.
    SessionSpawner spawner() {
        return [this](std::string url, std::string pin, Command auth, RepaintRequest, SessionStart) {
            spawned.push_back({std::move(url), std::move(pin), std::move(auth)});
            return test::make_session_double(next);
        };
    }
    std::vector<Spawned> spawned;
    test::SessionFarEnds next;
};

// The first submit runs while the fixture's session exists; the second runs after that session is
// reset.
TEST_F(SignIn, SubmitKeepsTheRunningSessionAndStartsOneWhenNoneRuns) {
    app.link.status_is_login_error = true;
    app.sign_in.register_mode = true;
    submit_login(app, ports);
    EXPECT_TRUE(spawned.empty()) << "a session runs already";
    EXPECT_FALSE(far.stop->fired()) << "the running session stays";

    app.link.session.reset();
    submit_login(app, ports);
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(spawned[0].url, "ws://127.0.0.1:9") << "the validated form";
    const auto& auth = std::get<commands::Auth>(spawned[0].auth);
    EXPECT_EQ(auth.protocol, 2);
    EXPECT_EQ(auth.client_version, kRunning);
    EXPECT_TRUE(auth.register_);
    EXPECT_EQ(auth.name, "Anna");
    EXPECT_EQ(auth.password, "typed secret");
    EXPECT_FALSE(app.link.status_is_login_error);
    EXPECT_FALSE(next.stop->fired());

    app.link.session.reset();
    // An http address is refused before any spawn and leaves a status text.
    app.sign_in.server.url = "http://example.com/";
    app.link.status_text.reset();
    submit_login(app, ports);
    EXPECT_EQ(spawned.size(), 1u) << "a refused address connects nothing";
    EXPECT_TRUE(app.link.status_text);
}

// While the updater is checking nothing is spawned; once it is idle, the re-login runs with the
// kept session password.
TEST_F(SignIn, AutomaticLoginWaitsForTheUpdaterThenRunsBothSteps) {
    app.link.session.reset();
    app.sign_in.password.clear();
    app.sign_in.session_password = "kept";
    app.sign_in.relogin_pending = true;
    app.sign_in.auto_login_pending = true;
    app.update.update_screen.phase = update_phase::Checking{};
    run_automatic_login(app, ports);
    EXPECT_TRUE(spawned.empty());

    // The re-login signs in; its login step ends the pending remembered
    // login, which is then neither read nor switched off.
    app.sign_in.remember_login = true;
    app.update.update_screen.phase = update_phase::Idle{};
    run_automatic_login(app, ports);
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(std::get<commands::Auth>(spawned[0].auth).password, "kept");
    EXPECT_FALSE(app.sign_in.relogin_pending);
    EXPECT_FALSE(app.sign_in.auto_login_pending);
    EXPECT_TRUE(app.sign_in.remember_login);

    // Alone, the remembered login with no file to read switches the choice off.
    app.link.session.reset();
    // No remembered-login file was written here, so reading fails and the choice is switched off.
    app.sign_in.auto_login_pending = true;
    run_automatic_login(app, ports);
    EXPECT_EQ(spawned.size(), 1u);
    EXPECT_FALSE(app.sign_in.auto_login_pending);
    EXPECT_FALSE(app.sign_in.remember_login);

    // Without a settings folder nothing is read and the choice stays.
    app.connection_file.reset();
    // With connection_file reset there is no folder to read, so the pending flag ends but the
    // choice stays on.
    app.sign_in.remember_login = app.sign_in.auto_login_pending = true;
    run_automatic_login(app, ports);
    EXPECT_EQ(spawned.size(), 1u);
    EXPECT_FALSE(app.sign_in.auto_login_pending);
    EXPECT_TRUE(app.sign_in.remember_login);
}

// With a matching name the stored password signs in; with another name, reading fails, the choice
// goes off and the file stays.
TEST_F(SignIn, RememberedLoginSignsInOrSwitchesTheChoiceOff) {
    app.link.session.reset();
    app.sign_in.login_name = "anna";
    app.sign_in.password.clear();
    ASSERT_TRUE(write_remembered_login(*app.connection_file, display_server_address(app.sign_in.server), "anna", "stored",
                                       ports.login_files));
    app.sign_in.remember_login = app.sign_in.auto_login_pending = true;
    run_automatic_login(app, ports);
    ASSERT_EQ(spawned.size(), 1u);
    EXPECT_EQ(std::get<commands::Auth>(spawned[0].auth).password, "stored");
    EXPECT_FALSE(app.sign_in.auto_login_pending);

    // Another login name cannot open it: the choice goes off, the file stays.
    app.sign_in.login_name = "boris";
    app.sign_in.remember_login = app.sign_in.auto_login_pending = true;
    run_automatic_login(app, ports);
    EXPECT_EQ(spawned.size(), 1u);
    EXPECT_FALSE(app.sign_in.remember_login);
    EXPECT_TRUE(fs::exists(remembered()));
}

}  // namespace
}  // namespace quorin
