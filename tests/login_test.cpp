// The login step: which forms start a session, with what name, and which
// status text a refused form leaves.
#include "ui/login.h"

#include "session_double.h"
#include "temp_dir.h"
#include "ui/saved_login.h"
#include "ui/server_address.h"
#include "versions.h"

#include <gtest/gtest.h>

#include <quorin/version.h>

#include <optional>
#include <string>
#include <vector>

namespace quorin {
namespace {

// The running version: the build's, whatever it is raised to.
using test::kRunning;

// Checks the login step, meaning submit_login and run_automatic_login. Each case builds a fresh
// ClientApp, presets the form and status fields, and passes CorePorts whose only set port is a
// fake session spawner. That spawner records what it was given and returns a session double. The
// test then compares the status text, the error style, the pending flags and the recorded spawns
// with what the case expects. kOldNotice is a marker status text: a case that ends with it shows
// the step left the status untouched.
constexpr const char* kOldNotice = "старое сообщение";

// One record per spawner call, so a case can check the address the session was started with and
// the auth command it would send.
struct Spawned {
    std::string url, pin;
    Command auth;
};

// Ports whose session starter is `spawn`.
CorePorts spawning(SessionSpawner spawn) {
    // Only spawn_session is set; every other port keeps its default value.
    CorePorts ports;
    ports.spawn_session = std::move(spawn);
    return ports;
}

TEST(SubmitLogin, ChecksTheFormThenStartsOneSession) {
    // The refused address goes through the validator itself, so the expected status text is
    // whatever validate_server_address reports and does not need to be written out here.
    const std::string refused_url = "http://example.com/";
    const auto refusal = validate_server_address(refused_url, "");
    // Stops the test if the validator accepts this address, since the refused_url case would then
    // expect a refusal that never happens.
    ASSERT_FALSE(refusal);
    const std::string refused_text = refusal.error().text;

    // sent_name doubles as the branch switch in the loop below: when it is empty, the case must
    // refuse and spawn nothing.
    struct Case {
        const char* name;
        std::string login_name;
        std::string password;
        bool register_mode;
        bool session_running;
        std::string url;
        // The name sent in "auth"; none: nothing starts.
        std::optional<std::string> sent_name;
        // The status text afterwards; none: cleared.
        std::optional<std::string> status;
    } cases[] = {
        {"sign in", "Anna", "pw", false, false, "ws://127.0.0.1:9/", "Anna", std::nullopt},
        {"a session already runs", "Anna", "pw", false, true, "ws://127.0.0.1:9/", std::nullopt, kOldNotice},
        {"spaces-only name, sign in", "   ", "pw", false, false, "ws://127.0.0.1:9/", std::nullopt,
         kEnterNameAndPasswordText},
        {"spaces-only name, register", " \t ", "pw", true, false, "ws://127.0.0.1:9/", std::nullopt,
         kEnterNameAndPasswordText},
        {"empty password, sign in", "Anna", "", false, false, "ws://127.0.0.1:9/", std::nullopt,
         kEnterNameAndPasswordText},
        {"empty password, register", "Anna", "", true, false, "ws://127.0.0.1:9/", std::nullopt,
         kEnterNameAndPasswordText},
        {"two letters with spaces, register", "  ab ", "pw", true, false, "ws://127.0.0.1:9/", std::nullopt,
         kNameTooShortText},
        {"two letters with spaces, sign in: sent trimmed", "  ab ", "pw", false, false, "ws://127.0.0.1:9/", "ab",
         std::nullopt},
        // Unicode white space (no-break and ideographic spaces) is trimmed too.
        {"two letters in Unicode spaces, register", "\u00a0Ян\u3000", "pw", true, false, "ws://127.0.0.1:9/",
         std::nullopt, kNameTooShortText},
        // Characters are counted, not bytes (six bytes here).
        {"three Cyrillic letters, register", "Аня", "pw", true, false, "ws://127.0.0.1:9/", "Аня", std::nullopt},
        {"a password is sent as typed", "Anna", " pw ", false, false, "ws://127.0.0.1:9/", "Anna", std::nullopt},
        {"refused address", "Anna", "pw", false, false, refused_url, std::nullopt, refused_text},
    };
    // A new app and new far ends per case, so no spawn, status or pending flag carries over from
    // one case to the next.
    for (const Case& c : cases) {
        ClientApp app;
        app.sign_in.server = ServerSettings{c.url, ""};
        app.sign_in.login_name = c.login_name;
        app.sign_in.password = c.password;
        app.sign_in.register_mode = c.register_mode;
        // Starts with a stale notice in error style and a pending remembered login, so each case
        // shows whether the step replaces, clears or keeps them.
        app.link.status_text = kOldNotice;
        app.link.status_is_login_error = true;
        app.sign_in.auto_login_pending = true;
        test::SessionFarEnds running;
        // The double is wired to `running`, so a case can check that a refused login never sent
        // stop to the session already in place.
        if (c.session_running) app.link.session.emplace(test::make_session_double(running));

        std::vector<Spawned> spawned;
        test::SessionFarEnds next;
        // The lambda captures `spawned` and `next` by reference, so its records and the new
        // session's far ends can still be checked after submit_login returns.
        submit_login(app, spawning([&](std::string url, std::string pin, Command auth, RepaintRequest, SessionStart) {
            spawned.push_back({std::move(url), std::move(pin), std::move(auth)});
            return test::make_session_double(next);
        }));

        // Holds for every case, refused or not, as the loop checks it before branching.
        EXPECT_FALSE(app.sign_in.auto_login_pending) << c.name;
        EXPECT_EQ(app.sign_in.login_name, c.login_name) << c.name << ": the field keeps what was typed";
        EXPECT_EQ(app.link.status_text, c.status) << c.name;
        // Refusal branch: nothing spawned, the error style kept, and the session state the same as
        // before the call.
        if (!c.sent_name) {
            EXPECT_TRUE(spawned.empty()) << c.name;
            EXPECT_TRUE(app.link.status_is_login_error) << c.name << ": a refusal keeps the style";
            EXPECT_EQ(app.link.session.has_value(), c.session_running) << c.name;
            if (c.session_running) {
                EXPECT_FALSE(running.stop->fired()) << c.name << ": the running session stays";
            }
            continue;
        }
        ASSERT_EQ(spawned.size(), 1u) << c.name;
        EXPECT_EQ(spawned[0].url, "ws://127.0.0.1:9") << c.name << ": the validated form";
        // std::get throws if the command is not an Auth, which fails the test rather than reading
        // a wrong field.
        const auto& auth = std::get<commands::Auth>(spawned[0].auth);
        EXPECT_EQ(auth.name, *c.sent_name) << c.name;
        // Compared with the untrimmed password, so " pw " must arrive with its spaces.
        EXPECT_EQ(auth.password, c.password) << c.name;
        EXPECT_EQ(auth.register_, c.register_mode) << c.name;
        EXPECT_EQ(auth.protocol, 2) << c.name;
        EXPECT_EQ(auth.client_version, kRunning) << c.name;
        // A started session drops the error style that was preset above.
        EXPECT_FALSE(app.link.status_is_login_error) << c.name;
        ASSERT_TRUE(app.link.session) << c.name;
        EXPECT_FALSE(next.stop->fired()) << c.name;
    }
}

// The re-login and the remembered login both go through the login step, so
// a refused form stops them with its text as well.
TEST(SubmitLogin, AutomaticLoginsMeetTheSameChecks) {
    ClientApp app;
    app.sign_in.server = ServerSettings{"ws://127.0.0.1:9/", ""};
    // A spaces-only name with a kept session password: the re-login must refuse on the name check,
    // as a typed form would.
    app.sign_in.login_name = "  ";
    app.sign_in.session_password = "kept";
    app.sign_in.relogin_pending = true;
    app.sign_in.auto_login_pending = true;
    // Puts the update screen in its idle phase before the automatic login runs, as the next test
    // does as well.
    app.update.update_screen.phase = update_phase::Idle{};
    int spawned = 0;
    test::SessionFarEnds next;
    run_automatic_login(app, spawning([&](std::string, std::string, Command, RepaintRequest, SessionStart) {
        ++spawned;
        return test::make_session_double(next);
    }));
    EXPECT_EQ(spawned, 0);
    EXPECT_EQ(app.link.status_text, kEnterNameAndPasswordText);
    // Both pending flags end false even though no session started.
    EXPECT_FALSE(app.sign_in.relogin_pending);
    EXPECT_FALSE(app.sign_in.auto_login_pending) << "the login step ends the pending remembered login";
}

// Only the re-login that the server's return asked for (the outage notice
// is up) starts a session that waits out the server's passing refusals;
// the password an update handed over, a remembered login and a typed
// sign-in start a plain one.
TEST(SubmitLogin, OnlyTheReloginAfterAnOutageWaitsOutRefusals) {
    struct Case {
        const char* name;
        bool relogin, remembered, outage_notice;
        SessionStart start;
    };
    const Case cases[] = {
        {"re-login after an outage", true, false, true, SessionStart::AfterOutage},
        {"password handed over by an update", true, false, false, SessionStart::SignIn},
        {"remembered login", false, true, false, SessionStart::SignIn},
    };
    for (const Case& c : cases) {
        ClientApp app;
        app.sign_in.server = ServerSettings{"ws://127.0.0.1:9/", ""};
        app.sign_in.login_name = "Anna";
        app.sign_in.session_password = "kept";
        app.sign_in.relogin_pending = c.relogin;
        app.sign_in.auto_login_pending = c.remembered;
        // Setting outage_retry_at stands for the outage notice being up; the time value it holds
        // plays no part here.
        if (c.outage_notice) app.sign_in.outage_retry_at = Clock::time_point{};
        app.update.update_screen.phase = update_phase::Idle{};
        std::vector<SessionStart> starts;
        test::SessionFarEnds next;
        CorePorts ports = spawning([&](std::string, std::string, Command, RepaintRequest, SessionStart start) {
            starts.push_back(start);
            return test::make_session_double(next);
        });
        // The temporary directory holds both the connection file and the key file, so the
        // remembered login is written and read only there.
        test::TempDir dir;
        app.connection_file = dir.path() / "connection.json";
        ports.login_files.key_file = dir.path() / "login.key";
        if (c.remembered) {
            // Stores "Anna" with the password "remembered" under the displayed address; the case
            // stops if the write fails.
            ASSERT_TRUE(write_remembered_login(*app.connection_file, display_server_address(app.sign_in.server),
                                               "Anna", "remembered", ports.login_files));
        }
        run_automatic_login(app, ports);
        // Exactly one start, and of the kind the case expects.
        EXPECT_EQ(starts, std::vector<SessionStart>{c.start}) << c.name;
    }

    // Same outage notice as above, but with a typed password, to show that only an automatic
    // re-login gets the outage start.
    ClientApp app;
    app.sign_in.server = ServerSettings{"ws://127.0.0.1:9/", ""};
    app.sign_in.login_name = "Anna";
    app.sign_in.password = "typed";
    app.sign_in.outage_retry_at = Clock::time_point{};
    std::vector<SessionStart> starts;
    test::SessionFarEnds next;
    submit_login(app, spawning([&](std::string, std::string, Command, RepaintRequest, SessionStart start) {
        starts.push_back(start);
        return test::make_session_double(next);
    }));
    EXPECT_EQ(starts, std::vector<SessionStart>{SessionStart::SignIn}) << "typed under the outage notice";
}

}  // namespace
}  // namespace quorin
