// The applier's own window: the update screen in Installing with the apply
// status, or InstallFailed with the failure text; closes itself on success.
#pragma once

#include <memory>

#include "net/bounded_queue.h"
#include "platform/window.h"
#include "portrait/fox_animation.h"
#include "update/apply.h"
#include "update/update_flow.h"

namespace quorin {

struct ApplyingWindow {
    UpdateScreen update_screen;
    FoxAnimation large_fox;
    FoxAnimation installer_fox;
    QueueReceiver<ApplyOutcome> outcome;
    std::shared_ptr<ApplyStatus> status;
    Repainter repaint;
    bool painted_once = false;
};

ApplyingWindow new_applying_window(CreationContext& context, QueueReceiver<ApplyOutcome> outcome,
                                   std::shared_ptr<ApplyStatus> status, const std::shared_ptr<WindowContextSlot>& slot);
// One frame: the painted mark, the status copy, the outcome, then drawing.
// `draw` false skips the drawing (tests without a GUI context).
void update_applying_window(ApplyingWindow& app, WindowPort& window, Clock::time_point now, bool draw = true);

std::unique_ptr<AppOperations> create_applying_window(CreationContext& context, QueueReceiver<ApplyOutcome> outcome,
                                                      std::shared_ptr<ApplyStatus> status,
                                                      std::shared_ptr<WindowContextSlot> slot);

}  // namespace quorin
