// A left press that starts a move or resize of the window belongs to the
// window manager (or to the drag by hand), as a press on a system frame
// does: the GUI toolkit must never see it, nor the release injected when the
// drag ends, or the widget under the pointer would take the two for a click
// (a caption button under the top border). From such a press until the
// button is up again, the toolkit sees the left button up and no pointer.
#pragma once

struct ImGuiIO;

namespace quorin {

class DragGuard {
public:
    // The press under way went to a move or resize.
    void begin() { guarding_ = true; }
    bool guarding() const { return guarding_; }
    // Before a frame, after the toolkit's backend wrote its input. `held`:
    // the button is still down for the window, or a drag is under way. The
    // frame that first sees it up still hides the press (pressed and
    // released between two frames, the backend would show it down once).
    void before_frame(ImGuiIO& io, bool held);

private:
    bool guarding_ = false;
};

}  // namespace quorin
