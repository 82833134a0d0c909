// The login screen in the headless harness (theme fonts, no renderer, input
// through ImGuiIO): its widgets are found by their ids, its links by their text.
#include "ui/apply_action.h"
#include "ui/login_screen.h"
#include "ui/notices.h"

#include "design/paint_text.h"
#include "design/theme.h"
#include "drawn_glyphs.h"
#include "gui_harness.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace quorin {
namespace {

using namespace std::chrono_literals;
using test::GuiHarness;

class LoginScreen : public ::testing::Test {
public:  // the tables' cases drive the fixture
    LoginScreen() { reset(); }

    void reset() {
        app_ = ClientApp{};
        ports_ = CorePorts{};
        ports_.now = [this] { return now_; };
        fox_ = make_fox_animation(FoxPicture::Large, false, kLargeFoxTexture, now_);
    }

    Actions draw() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::Begin("##screen", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
        ImGui::PopStyleVar();
        Actions actions = draw_login_screen(app_, fox_, 1000, ports_.now(), ports_.repaint);
        ImGui::End();
        keep_what_the_form_holds(actions);
        return actions;
    }
    std::function<Actions()> drawer() {
        return [this] { return draw(); };
    }
    Actions frame() { return gui_.frame(drawer()); }

    // A click on a widget of the screen as it stands now.
    Actions click(ImGuiID item) {
        frame();
        return gui_.click(item, drawer());
    }
    // A click on a link (a label: it has no id of its own).
    Actions click_text(std::string_view text) {
        frame();
        const std::optional<test::Box> label = gui_.text_rect(text);
        if (!label) {
            ADD_FAILURE() << "no \"" << text << "\" on the screen";
            return {};
        }
        return gui_.click_at(label->centre(), drawer());
    }

    static std::string column() { return GuiHarness::child_name("##screen", "##login-column"); }
    static ImGuiID column_item(const char* label) {
        const std::string name = column();
        return GuiHarness::id({std::string_view(name), label});
    }
    static ImGuiID form_item(const char* label) {
        const std::string name = column();
        return GuiHarness::id({std::string_view(name), "login-form", label});
    }
    static ImGuiID pill_cancel() {
        const std::string pill = GuiHarness::child_name(column(), "##status-pill");
        return GuiHarness::id({std::string_view(pill), "##cancel"});
    }

    // What the fields and the box hold after the frame, as the window applies it.
    void keep_what_the_form_holds(const Actions& actions) {
        for (const Action& action : actions) {
            if (auto* name = std::get_if<actions::EditLoginName>(&action)) app_.sign_in.login_name = name->text;
            if (auto* password = std::get_if<actions::EditPassword>(&action)) app_.sign_in.password = password->text;
            if (auto* remember = std::get_if<actions::RememberLoginToggled>(&action)) app_.sign_in.remember_login = remember->on;
        }
    }

    // Every vertex the last frame handed to the renderer.
    static std::vector<ImDrawVert> drawn_vertices() {
        std::vector<ImDrawVert> out;
        const ImDrawData* data = ImGui::GetDrawData();
        for (int i = 0; data && i < data->CmdListsCount; ++i) {
            const ImDrawList* list = data->CmdLists[i];
            out.insert(out.end(), list->VtxBuffer.begin(), list->VtxBuffer.end());
        }
        return out;
    }
    static bool same_vertices(const std::vector<ImDrawVert>& a, const std::vector<ImDrawVert>& b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(ImDrawVert)) == 0;
    }

    template <class T>
    static int count(const Actions& actions) {
        int n = 0;
        for (const auto& a : actions) n += std::holds_alternative<T>(a);
        return n;
    }
    template <class T>
    static std::optional<T> first(const Actions& actions) {
        for (const auto& a : actions)
            if (auto* hit = std::get_if<T>(&a)) return *hit;
        return std::nullopt;
    }

    GuiHarness gui_;
    ClientApp app_;
    FoxAnimation fox_;
    CorePorts ports_;
    Clock::time_point now_{std::chrono::hours(1)};
};

TEST_F(LoginScreen, ClicksGiveTheirActions) {
    const struct {
        const char* what;
        std::function<Actions(LoginScreen&)> click;
        int submit, mode, remember;
    } cases[] = {
        {"submit button", [](LoginScreen& t) { return t.click(form_item(kLoginButton)); }, 1, 0, 0},
        {"mode link", [](LoginScreen& t) { return t.click_text(kRegisterButton); }, 0, 1, 0},
        {"remember box", [](LoginScreen& t) { return t.click(form_item(kRememberText)); }, 0, 0, 1},
        {"empty space under the form",
         [](LoginScreen& t) {
             t.frame();
             const std::optional<test::Box> below = t.gui_.window_rect(column().c_str());
             EXPECT_TRUE(below);
             return below ? t.gui_.click_at(ImVec2(below->centre().x, below->bottom - 20), t.drawer()) : Actions{};
         },
         0, 0, 0},
    };
    for (const auto& c : cases) {
        Actions actions = c.click(*this);
        EXPECT_EQ(count<actions::SubmitLogin>(actions), c.submit) << c.what;
        EXPECT_EQ(count<actions::SwitchLoginMode>(actions), c.mode) << c.what;
        EXPECT_EQ(count<actions::RememberLoginToggled>(actions), c.remember) << c.what;
    }
    EXPECT_TRUE(app_.sign_in.remember_login) << "the box holds the new value";
}

// The retry link after a failed update check: offered only while nobody is
// signed in, no session runs and no check is under way; a click starts one.
TEST_F(LoginScreen, RetryLinkOnlyAfterAFailedCheckAndItStartsOne) {
    const struct {
        const char* what;
        bool signed_in, session, running, failed, shown;
    } cases[] = {
        {"failed check, idle", false, false, false, true, true},
        {"last check succeeded", false, false, false, false, false},
        {"a check runs", false, false, true, true, false},
        {"a session connects", false, true, false, true, false},
        {"signed in", true, false, false, true, false},
    };
    for (const auto& c : cases) {
        reset();
        app_.link.account_id = c.signed_in ? std::optional<std::uint64_t>(7) : std::nullopt;
        if (c.session) app_.link.session.emplace();
        app_.update.check_running = c.running;
        app_.update.last_check_failed = c.failed;
        EXPECT_EQ(retry_update_check_offered(app_.link, app_.update), c.shown) << c.what;
        frame();
        EXPECT_EQ(gui_.drew_text(kRetryUpdateCheckText), c.shown) << c.what;
        if (c.shown) {
            EXPECT_EQ(count<actions::RetryUpdateCheck>(click_text(kRetryUpdateCheckText)), 1) << c.what;
        }
    }

    reset();
    app_.update.check_running = false;
    app_.update.last_check_failed = true;
    int started = 0;
    ports_.start_update_check = [&](UpdateSender) { ++started; };
    apply_action(app_, ports_, actions::RetryUpdateCheck{});
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(app_.update.check_running);
    EXPECT_TRUE(std::holds_alternative<update_phase::Checking>(app_.update.update_screen.phase));
    // A second click before the answer starts nothing more.
    apply_action(app_, ports_, actions::RetryUpdateCheck{});
    EXPECT_EQ(started, 1);
}

// Both fields take what is typed in place, without control characters,
// and have no length limit of their own (the
// server judges the name and the password): a long paste goes in whole.
TEST_F(LoginScreen, TypingEditsInPlaceDropsControlCharactersAndClearsTheStatus) {
    const struct {
        const char* field;
        std::string SignIn::*text;
    } fields[] = {{"##login-nick", &SignIn::login_name}, {"##login-password", &SignIn::password}};
    for (const auto& f : fields) {
        reset();
        for (int i = 0; i < 30; ++i) frame();  // so this click is no double click
        app_.link.status_text = "Введи ник и пароль.";
        click(form_item(f.field));
        gui_.type("ab\x07" "c\x1b");
        Actions actions = frame();
        EXPECT_EQ(app_.sign_in.*f.text, "abc") << f.field;
        EXPECT_EQ(count<actions::ClearStatus>(actions), 1) << f.field;
        // Bytes that are not UTF-8 reach a field as the toolkit's U+FFFD,
        // which is a character like any other: kept, in their place.
        gui_.type("\xff\xfe");
        frame();
        EXPECT_EQ(app_.sign_in.*f.text, "abc\uFFFD\uFFFD") << f.field;
        gui_.press(ImGuiKey_Backspace, drawer());
        gui_.press(ImGuiKey_Backspace, drawer());
        EXPECT_EQ(app_.sign_in.*f.text, "abc") << f.field;
        const std::string long_paste(10000, 'x');
        ImGui::SetClipboardText(long_paste.c_str());
        gui_.key_down(ImGuiKey_LeftCtrl);
        gui_.press(ImGuiKey_V, drawer());
        gui_.key_up(ImGuiKey_LeftCtrl);
        EXPECT_TRUE(app_.sign_in.*f.text == "abc" + long_paste) << f.field << ": " << (app_.sign_in.*f.text).size() << " bytes";
        ImGui::ClearActiveID();
    }
}

// A nickname with a character above U+FFFF: typed, it is kept (the
// toolkit holds it); remembered, it stays as it was.
TEST_F(LoginScreen, ANicknameNeverGetsAReplacementCharacter) {
    click(form_item("##login-nick"));
    gui_.type("Лиса🦊");
    frame();
    ImGui::GetIO().AddInputCharacter(0x1F98A);
    frame();
    EXPECT_EQ(app_.sign_in.login_name, "Лиса🦊🦊");

    ImGui::ClearActiveID();
    app_.sign_in.login_name = "Лиса🦊";
    for (int i = 0; i < 30; ++i) frame();  // so the next click is no double click
    click(form_item("##login-nick"));
    gui_.key_down(ImGuiKey_LeftCtrl);
    gui_.press(ImGuiKey_End, drawer());
    gui_.key_up(ImGuiKey_LeftCtrl);
    gui_.type("й");
    frame();
    EXPECT_EQ(app_.sign_in.login_name, "Лиса🦊й");
}

TEST_F(LoginScreen, WhileConnectingTheFormIsDisabledAndTheCancelPillEndsIt) {
    app_.link.session.emplace();
    EXPECT_EQ(count<actions::SubmitLogin>(click(form_item(kLoginButton))), 0);
    const std::optional<actions::CancelSignIn> cancel = first<actions::CancelSignIn>(click(pill_cancel()));
    ASSERT_TRUE(cancel) << "no \"Отмена\" found";
    EXPECT_TRUE(cancel->clear_status);
}

TEST_F(LoginScreen, OutageBannerCloseAndPillCancelEndTheSession) {
    app_.link.session.emplace();
    app_.sign_in.outage_since = 900;
    app_.sign_in.outage_retry_at = now_ + 5s;
    const std::optional<actions::CancelSignIn> closed = first<actions::CancelSignIn>(click(column_item("##close-notice")));
    ASSERT_TRUE(closed) << "banner close button not found";
    EXPECT_FALSE(closed->clear_status);
    app_.sign_in.outage_retry_at = now_ - 1s;
    const std::optional<actions::CancelSignIn> cancelled = first<actions::CancelSignIn>(click(pill_cancel()));
    ASSERT_TRUE(cancelled) << "reconnecting pill not found";
    EXPECT_FALSE(cancelled->clear_status);
}

TEST_F(LoginScreen, HugeServerTextIsShownCutAndTheBannerCloses) {
    std::string huge(1 << 20, 'W');
    huge[10] = '%';
    app_.link.status_is_login_error = true;
    // Drawn as its shown part alone, the huge text costs what a long one
    // does: the frames of both are the same, vertex for vertex. The long
    // one scrolls the column, which settles over a few frames first.
    app_.link.status_text = std::string(shown_text(huge));
    std::vector<ImDrawVert> cut;
    for (int i = 0; i < 10; ++i) {
        frame();
        std::vector<ImDrawVert> next = drawn_vertices();
        if (same_vertices(next, cut)) break;
        cut = std::move(next);
    }
    ASSERT_FALSE(cut.empty());
    app_.link.status_text = huge;
    frame();
    EXPECT_TRUE(same_vertices(drawn_vertices(), cut));
    app_.link.status_text = "Неверный пароль.";
    EXPECT_EQ(count<actions::ClearStatus>(click(column_item("##close-notice"))), 1);
}

// The notices under the form span the column's content width, as the
// fields and the button above them do.
TEST(LoginNotices, AreAsWideAsTheFields) {
    struct Case {
        const char* name;
        bool session, outage, retry_due;
        const char* status;
        bool pill;  // else the banner
    };
    const Case cases[] = {
        {"status", false, false, false, "Введи ник и пароль.", false},
        {"long status", false, false, false,
         "Очень длинный текст ошибки, который переносится на несколько строк внутри рамки.", false},
        {"connecting", true, false, false, nullptr, true},
        {"outage", true, true, false, nullptr, false},
        {"reconnecting", true, true, true, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::GuiHarness gui;
        const Clock::time_point now{std::chrono::hours(1)};
        ClientApp app;
        const Repainter repaint;
        FoxAnimation fox = make_fox_animation(FoxPicture::Large, false, kLargeFoxTexture, now);
        if (c.session) app.link.session.emplace();
        if (c.outage) {
            app.sign_in.outage_since = 900;
            app.sign_in.outage_retry_at = c.retry_due ? now - 1s : now + 5s;
        }
        if (c.status) app.link.status_text = c.status;
        auto draw = [&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
            ImGui::Begin("##screen", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
            ImGui::PopStyleVar();
            (void)draw_login_screen(app, fox, 1000, now, repaint);
            ImGui::End();
        };
        gui.frame(draw);
        const std::string column = test::GuiHarness::child_name("##screen", "##login-column");
        const test::LaidOutItem* field = gui.item(test::GuiHarness::id({std::string_view(column), "login-form", "##login-nick"}));
        ASSERT_TRUE(field);
        if (c.pill) {
            const std::string pill = test::GuiHarness::child_name(column, "##status-pill");
            const test::LaidOutItem* cancel = gui.item(test::GuiHarness::id({std::string_view(pill), "##cancel"}));
            ASSERT_TRUE(cancel);
            EXPECT_EQ(cancel->rect.right, field->rect.right);
        } else {
            // The close button stands 10 points inside the banner's edge.
            const test::LaidOutItem* close = gui.item(test::GuiHarness::id({std::string_view(column), "##close-notice"}));
            ASSERT_TRUE(close);
            EXPECT_EQ(close->rect.right + 10, field->rect.right);
        }
    }
}

TEST_F(LoginScreen, UncheckingRememberDeletesTheRememberedLoginAtOnce) {
    test::TempDir folder;
    app_.connection_file = folder.path() / "connection.json";
    const auto remembered = folder.path() / "remembered-login.bin";
    std::ofstream(remembered) << "x";
    app_.sign_in.auto_login_pending = true;
    apply_action(app_, ports_, actions::RememberLoginToggled{true});
    EXPECT_TRUE(std::filesystem::exists(remembered)) << "turning it on writes nothing";
    EXPECT_FALSE(app_.sign_in.auto_login_pending);
    apply_action(app_, ports_, actions::RememberLoginToggled{false});
    EXPECT_FALSE(std::filesystem::exists(remembered));

    app_.sign_in.register_mode = false;
    app_.link.status_text = "x";
    apply_action(app_, ports_, actions::SwitchLoginMode{});
    EXPECT_TRUE(app_.sign_in.register_mode);
    EXPECT_FALSE(app_.link.status_text);
}

TEST(SignInCard, ProgressRingIsEasedAndClosesAtOne) {
    const struct {
        float s;
        float x, y;  // the last point, relative to the centre
    } cases[] = {{0.0f, 0, -50}, {0.5f, 0, 50}, {1.0f, 0, -50}, {0.25f, 50, 0}};
    for (const auto& c : cases) {
        auto points = progress_ring_points(ImVec2(0, 0), c.s);
        EXPECT_NEAR(points.front().x, 0, 1e-3);
        EXPECT_NEAR(points.front().y, -50, 1e-3);
        EXPECT_NEAR(points.back().x, c.x, 1e-3) << c.s;
        EXPECT_NEAR(points.back().y, c.y, 1e-3) << c.s;
    }
}

// Drawn into a window at the top-left corner with no padding, `width` wide.
template <class Draw>
void in_plain_window(float width, Draw&& draw) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(width, 400));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##plain", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::PopStyleVar();
    draw();
    ImGui::End();
}

// The check badge and "Вход выполнен" come with a progress of exactly 1;
// at 0.999 the card still says "Выполняется вход" and has no badge.
TEST(SignInCard, BadgeAndDoneTextOnlyAtOne) {
    test::GuiHarness gui;
    const struct {
        float progress;
        bool done;
    } cases[] = {{0.0f, false}, {0.999f, false}, {1.0f, true}};
    const float width = 400;
    const test::Box area{0, 0, width, 132};
    const ImVec2 centre(width / 2, 66);
    for (const auto& c : cases) {
        // Account 3 has the violet avatar: nothing else in the ring is #9be0c5.
        gui.frame([&] { in_plain_window(width, [&] { sign_in_progress(3, "alice", c.progress); }); });
        const std::optional<test::Box> badge = gui.painted(to_im_u32(colours::kPositive), area);
        ASSERT_EQ(badge.has_value(), c.done) << c.progress;
        if (badge) {
            EXPECT_NEAR(badge->centre().x, centre.x + 32, 0.5f);
            EXPECT_NEAR(badge->centre().y, centre.y + 31, 0.5f);
            EXPECT_NEAR(badge->width(), 20.0f, 1.5f);
            EXPECT_TRUE(gui.painted(to_im_u32(colours::kPanel), area)) << "the badge's dark rim and tick";
        }
        // The label under the card, in its own colour.
        const test::Box below{0, 132, width, 400};
        EXPECT_EQ(gui.painted(to_im_u32(colours::kPositive), below).has_value(), c.done) << c.progress;
        EXPECT_EQ(gui.painted(to_im_u32(colours::kSecondaryText), below).has_value(), !c.done) << c.progress;
    }
    // The two texts differ in width: the label drawn is the right one.
    gui.frame([&] { in_plain_window(width, [&] { sign_in_progress(3, "alice", 1.0f); }); });
    const test::Box done = *gui.painted(to_im_u32(colours::kPositive), test::Box{0, 132, width, 400});
    EXPECT_NEAR(done.width(), measure_text(kSignedInText, 17.0f).x, 2.0f);
}

// A name that fits the card is drawn whole, wherever the card stands and
// however its centred room rounds; a longer one ends in "…" inside the card.
TEST_F(LoginScreen, TheSignInCardCutsOnlyANameThatDoesNotFit) {
    const struct {
        const char* name;
        bool cut;
    } cases[] = {{"Боб", false},
                 {"Лисаx", false},
                 {"alice", false},
                 {"Очень_длинное_имя_пользователя_Кворина", true}};
    const ImVec2 screens[] = {{886, 510}, {1280, 800}, {1013, 677}};
    ImFont* font = font_at(26.0f);
    for (const ImVec2 screen : screens) {
        gui_.set_display_size(screen);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(int(screen.x)) + "x" + std::to_string(int(screen.y)));
            reset();
            app_.link.account_id = 3;
            app_.sign_in.login_name = c.name;
            app_.sign_in.signed_in_at = now_;
            frame();
            const std::string card = GuiHarness::child_name("##screen", "##sign-in-card");
            const std::optional<test::Box> area = gui_.window_rect(card.c_str());
            ASSERT_TRUE(area);
            EXPECT_EQ(test::drew_with_font(font, 26.0f, c.name), !c.cut);
            EXPECT_EQ(test::drew_with_font(font, 26.0f, kEllipsis), c.cut);
            const std::optional<test::Box> name = gui_.painted(to_im_u32(colours::kMainText), *area);
            ASSERT_TRUE(name);
            EXPECT_LE(name->right, area->right);
            EXPECT_GE(name->left, area->left);
        }
    }
}

// The cut itself: a text fits a room as wide as it measures, or a hair
// narrower (the room is a difference of rounded positions); a narrower room
// keeps the longest start that fits with the ellipsis, at least one character.
TEST(CutText, WholeWhenItFitsElseTheLongestStartWithTheEllipsis) {
    test::GuiHarness gui;
    const float size = 26.0f;
    const struct {
        const char* text;
        float less;  // the room is the text's width less this
        const char* kept;
        bool cut;
    } cases[] = {
        {"Боб", 0.0f, "Боб", false},
        {"Боб", 0.001f, "Боб", false},
        {"Лисаx", 0.01f, "Лисаx", false},
        {"Лисаx", 2.0f, "Лис", true},
        {"Лисаx", 1000.0f, "Л", true},
        {"Лис ах", 0.0f, "Лис ах", false},
        {"", 0.0f, "", false},
    };
    gui.frame([&] {
        for (const auto& c : cases) {
            const float room = measure_text(c.text, size).x - c.less;
            const CutText shown = cut_text(c.text, size, room);
            EXPECT_EQ(shown.kept, c.kept) << c.text << " less " << c.less;
            EXPECT_EQ(shown.cut, c.cut) << c.text << " less " << c.less;
            // Unless only the first character is left, the ellipsis fits too.
            if (shown.cut && c.less < 100.0f) {
                EXPECT_LE(measure_text(shown.kept, size).x + measure_text(kEllipsis, size).x, room + 0.05f) << c.text;
            }
        }
        // A space before the cut goes: "Лис …" would push the ellipsis away.
        const float room = measure_text("Лис …", size).x;
        EXPECT_EQ(cut_text("Лис ахх", size, room).kept, "Лис");
    });
}

// The banner's fill, border and icon take the style's colours; a long text
// wraps inside it, left of the close button, which stays centred on the row.
TEST(NoticeBanner, ColoursByStyleAndWrappedText) {
    struct Case {
        const char* name;
        bool error;
        std::uint32_t fill, border, accent;
    } cases[] = {
        {"information", false, 0x252033, 0x4d4163, 0xbaa8ff},
        {"error", true, 0x2d2033, 0x634467, 0xefb4d5},
    };
    const std::string long_text =
        "Очень длинный текст уведомления, который не помещается в одну строку и переносится внутри рамки.";
    const float width = 360;
    for (const Case& c : cases) {
        for (const std::string& text : {std::string("Коротко."), long_text}) {
            test::GuiHarness gui;
            gui.frame([&] { in_plain_window(width, [&] { notice_banner(text, c.error); }); });
            const test::Box window{0, 0, width, 400};
            const std::optional<test::Box> fill = gui.painted(to_im_u32(rgb(c.fill)), window);
            const std::optional<test::Box> border = gui.painted(to_im_u32(rgb(c.border)), window);
            ASSERT_TRUE(fill && border) << c.name;
            EXPECT_NEAR(fill->left, 0.0f, 1.0f) << c.name;
            EXPECT_NEAR(fill->right, width, 1.0f) << c.name;
            EXPECT_NEAR(border->height(), fill->height(), 2.5f) << c.name;  // a stroke on the edge
            // The ring and its letter, 17 points at the left of the inner margin.
            const std::optional<test::Box> icon = gui.painted(to_im_u32(rgb(c.accent)), *fill);
            ASSERT_TRUE(icon) << c.name;
            EXPECT_GE(icon->left, 10.0f - 0.5f) << c.name;
            EXPECT_LE(icon->right, 10.0f + 17.0f + 0.5f) << c.name;
            // The text and the close button.
            const test::LaidOutItem* close = gui.item(test::GuiHarness::id({"##plain", "##close-notice"}));
            const std::optional<test::Box> words = gui.painted(to_im_u32(colours::kMainText), *fill);
            ASSERT_TRUE(close && words) << c.name;
            EXPECT_NEAR(close->rect.right, width - 10.0f, 0.5f) << c.name;
            EXPECT_LE(words->right, close->rect.left - 7.0f) << c.name;
            EXPECT_NEAR(close->rect.centre().y, fill->centre().y, 1.0f) << c.name << ": the close button is centred";
            const float line = measure_text("Ш", 14.0f).y;
            if (text == long_text) {
                EXPECT_GT(words->height(), 1.5f * line) << c.name << ": wrapped";
                EXPECT_GT(fill->height(), words->height() + 10.0f) << c.name << ": the frame holds every line";
            } else {
                EXPECT_LT(words->height(), 1.5f * line) << c.name;
            }
        }
    }
}

TEST(LoginTexts, OutageTextByKind) {
    EXPECT_STREQ(outage_text(OutageKind::Pause), "Сервер временно остановлен. Скоро Кворин снова заработает.");
    EXPECT_STREQ(outage_text(OutageKind::Update), "Обновляем сервер Кворин. Ты подключишься автоматически.");
    EXPECT_STREQ(outage_text(std::nullopt), "В данный момент сервер отключен. Приносим свои извинения!");
}

// The path of the file mapped at `address` in this process, or "" for
// anonymous memory (the heap among it).
std::string mapped_file_at(const void* address) {
    std::ifstream maps("/proc/self/maps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::string line;
    while (std::getline(maps, line)) {
        std::uintptr_t from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%zx-%zx", &from, &to) != 2 || at < from || at >= to) continue;
        const auto path = line.find('/');
        return path == std::string::npos ? std::string() : line.substr(path);
    }
    return {};
}

// The atlas reads each face where its file is mapped, not from a copy of
// it (two megabytes of fresh pages at every start and in every context);
// fonts loaded again, and the context ended, leave the files mapped.
TEST_F(LoginScreen, FontsAreReadWhereTheirFilesAreMapped) {
    {
        test::GuiHarness other;
        ASSERT_TRUE(load_fonts(other.context()));
        ImGui::SetCurrentContext(gui_.context());
    }  // the other context's atlas lets go of the same files
    for (int load = 0; load < 2; ++load) {
        ASSERT_TRUE(load_fonts(gui_.context()));
        int faces = 0;
        for (ImFont* font : ImGui::GetIO().Fonts->Fonts) {
            const ImFontConfig* text = font->Sources.empty() ? nullptr : font->Sources[0];
            if (!text || std::strncmp(text->Name, "DejaVu Sans", 11) != 0) continue;
            ++faces;
            const std::string file = mapped_file_at(text->FontData);
            EXPECT_TRUE(file.starts_with("/usr/share/fonts/truetype/dejavu/DejaVuSans") && file.ends_with(".ttf"))
                << text->Name << " is read from " << (file.empty() ? "anonymous memory" : file);
        }
        EXPECT_EQ(faces, 3);
    }
}

// Nothing is baked before the first frame: each glyph is made when a state
// of the screen first draws it, at the size drawn, and a frame drawing the
// same again makes none.
TEST_F(LoginScreen, GlyphsAreMadeWhenFirstDrawnAndOnlyThen) {
    ASSERT_TRUE(load_fonts(gui_.context()));
    auto made = [] {
        int glyphs = 0;
        ImFontAtlasBuilder* builder = ImGui::GetIO().Fonts->Builder;
        for (int i = 0; builder && i < builder->BakedPool.Size; ++i) glyphs += builder->BakedPool[i].Glyphs.Size;
        return glyphs;
    };
    EXPECT_EQ(made(), 0);
    ImFont* body = font_for_size(kBodyTextSize);
    const std::function<void()> states[] = {
        [] {},
        [&] {
            app_.sign_in.register_mode = true;
            app_.link.status_text = "В нике нужно хотя бы 3 символа.";
            app_.link.status_is_login_error = true;
        },
        [&] {
            app_.link.session.emplace();
            app_.link.status_text.reset();
        },
        [&] {
            app_.sign_in.outage_since = 900;
            app_.sign_in.outage_retry_at = now_ + 5s;
        },
        [&] {
            app_.sign_in.outage_retry_at.reset();
            app_.link.account_id = 7;
            app_.sign_in.login_name = "Анна";
            app_.sign_in.signed_in_at = now_;
        },
    };
    for (std::size_t i = 0; i < std::size(states); ++i) {
        states[i]();
        const int before = made();
        frame();
        const int first = made();
        EXPECT_GT(first, before == 0 ? 0 : before - 1) << "state " << i;
        frame();
        EXPECT_EQ(made(), first) << "state " << i << " drawn again";
    }
    EXPECT_EQ(font_for_size(kBodyTextSize), body) << "one font for every size";
    app_.link.session.reset();
}

}  // namespace
}  // namespace quorin
