// The applier's window headless: the shared caption (dragged everywhere
// while installing, a close button only after a failure) and the outcome
// that closes or fails the window.
#include "ui/applying_window.h"
#include "ui/caption.h"

#include "app_fixture.h"
#include "gui_harness.h"

#include <gtest/gtest.h>

namespace quorin {
namespace {

using test::GuiHarness;

// The applier window's state in the installing phase with the waiting text and no percent; the
// test keeps the sender to deliver outcomes.
struct Applying {
    Applying() {
        auto ends = open_unbounded_queue<ApplyOutcome>(false);
        sender = ends.sender;
        app.outcome = std::move(ends.receiver);
        app.status = std::make_shared<ApplyStatus>();
        app.update_screen.phase = update_phase::Installing{std::string(kApplyWaitingText), false, 0};
    }
    // One headless frame drawing the window into the recording window.
    void frame(GuiHarness& gui) {
        gui.frame([&] { update_applying_window(app, window, Clock::now()); });
    }
    ApplyingWindow app;
    QueueSender<ApplyOutcome> sender;
    test::RecordingWindow window;
};

// Item IDs are built from the caption's ID stack; the close ID includes the glyph number and its
// label.
const ImGuiID kDrag = GuiHarness::id({"##caption", "drag"});
const ImGuiID kClose = GuiHarness::id({"##caption", static_cast<int>(CaptionGlyph::Close), "Закрыть"});

// The drag zone spans the full 886 width and 30 height. Pressing at (400,15), moving to (430,20)
// and releasing records exactly one Move drag and never closes.
TEST(ApplyingWindowCaption, WhileInstallingTheWholeBarDragsTheWindowAndNothingCloses) {
    GuiHarness gui;
    Applying a;
    a.frame(gui);
    ASSERT_NE(gui.item(kDrag), nullptr);
    EXPECT_EQ(gui.item(kDrag)->rect, (test::Box{0, 0, 886, 30}));
    EXPECT_EQ(gui.item(kClose), nullptr);
    EXPECT_TRUE(gui.drew_text("Устанавливаем обновление"));
    gui.mouse_move(ImVec2(400, 15));
    a.frame(gui);
    gui.mouse_down();
    a.frame(gui);
    gui.mouse_move(ImVec2(430, 20));
    a.frame(gui);
    gui.mouse_up();
    a.frame(gui);
    EXPECT_EQ(a.window.drags, std::vector<HitZone>{HitZone::Move});
    EXPECT_FALSE(a.window.closed);
}

TEST(ApplyingWindowCaption, AfterAFailureTheCloseButtonClosesTheWindow) {
    GuiHarness gui;
    Applying a;
    // The failure is queued before the first frame, so that frame already shows the failed state.
    ASSERT_TRUE(a.sender.send(ApplyOutcome(Error{"Клиент ещё не завершил работу. Повтори обновление."})));
    a.frame(gui);
    EXPECT_TRUE(gui.drew_text("Установка прервана"));
    ASSERT_NE(gui.item(kClose), nullptr);
    // The close button takes the right 44 pixels, which shrinks the drag zone to 842.
    EXPECT_EQ(gui.item(kClose)->rect, (test::Box{886 - 44, 0, 886, 30}));
    EXPECT_EQ(gui.item(kDrag)->rect, (test::Box{0, 0, 886 - 44, 30}));
    gui.click(kClose, [&] { update_applying_window(a.app, a.window, Clock::now()); });
    EXPECT_TRUE(a.window.closed);
}

TEST(ApplyingWindowCaption, SuccessClosesWithoutDrawingTheFrame) {
    GuiHarness gui;
    Applying a;
    // A success outcome closes the window in that frame, and no caption is drawn.
    ASSERT_TRUE(a.sender.send(ApplyOutcome{}));
    a.frame(gui);
    EXPECT_TRUE(a.window.closed);
    EXPECT_EQ(gui.item(kDrag), nullptr);
}

// The old client closes once this window carries "Quorin.Painted": from
// then on this window is the one the user looks at, so it takes the front
// in the frame that marks it, and only then.
TEST(ApplyingWindowPainted, TheFrameThatMarksTheWindowBringsItToTheFront) {
    // painted is the property state after the frame, and raises counts all raises up to and
    // including that frame.
    struct Frame {
        bool handle, visible;
        bool painted;  // after the frame
        int raises;    // so far
    };
    struct Case {
        const char* name;
        std::vector<Frame> frames;
    } cases[] = {
        {"visible from the start: the second frame",
         {{true, true, false, 0}, {true, true, true, 1}, {true, true, true, 1}}},
        {"started minimised: the first frame it is visible",
         {{true, false, false, 0}, {true, false, false, 0}, {true, true, true, 1}, {true, true, true, 1}}},
        {"no native handle yet", {{false, true, false, 0}, {false, true, false, 0}, {true, true, true, 1}}},
    };
    for (const Case& c : cases) {
        Applying a;
        int index = 0;
        for (const Frame& f : c.frames) {
            a.window.handle = f.handle;
            a.window.visible = f.visible;
            // Called outside any GUI frame, with the extra argument false. The property is set
            // only in a frame with a handle and a visible window, and the raise comes in that same
            // frame.
            update_applying_window(a.app, a.window, Clock::now(), false);
            EXPECT_EQ(a.window.has_property("Quorin.Painted"), f.painted) << c.name << ", frame " << index;
            EXPECT_EQ(a.window.raises, f.raises) << c.name << ", frame " << index;
            ++index;
        }
        EXPECT_FALSE(a.window.closed) << c.name;
    }
}

}  // namespace
}  // namespace quorin
