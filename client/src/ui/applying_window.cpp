#include "ui/applying_window.h"

#include "design/fixed_window.h"
#include "design/theme.h"
#include "platform/window_properties.h"
#include "portrait/gl_textures.h"
#include "ui/caption.h"
#include "ui/update_screen.h"

#include <imgui.h>

#include <algorithm>
#include <variant>

namespace quorin {

ApplyingWindow new_applying_window(CreationContext& context, QueueReceiver<ApplyOutcome> outcome,
                                   std::shared_ptr<ApplyStatus> status, const std::shared_ptr<WindowContextSlot>& slot) {
    if (context.gui) apply_theme(context.gui);
    {
        std::lock_guard lock(slot->mutex);
        if (!slot->repaint) slot->repaint = context.repaint;
    }
    const auto now = Clock::now();
    ApplyingWindow app;
    app.installer_fox = make_fox_animation(FoxPicture::Small, false, kInstallerFoxTexture, now);
    app.update_screen.phase = update_phase::Installing{std::string(kApplyWaitingText), false, 0};
    app.large_fox = make_fox_animation(FoxPicture::Large, false, kLargeFoxTexture, now);
    app.outcome = std::move(outcome);
    app.status = std::move(status);
    app.repaint = context.repaint;
    return app;
}

void update_applying_window(ApplyingWindow& app, WindowPort& window, Clock::time_point now, bool draw) {
    // Marked on the second frame or the first later visible one; the
    // old client closes on the mark, so this window takes the front then.
    if (app.painted_once && window.has_handle() && !window.has_property(kPaintedProperty) && window.is_visible()) {
        window.set_property(kPaintedProperty);
        window.bring_to_front();
    }
    app.painted_once = true;
    // While installing: the applier's status text, then its outcome. A close
    // meanwhile only minimises, so the outcome still has a window to show in.
    if (auto* installing = std::get_if<update_phase::Installing>(&app.update_screen.phase)) {
        ApplyStatusCopy copy = read_apply_status(*app.status);
        installing->text = std::string(copy.text);
        installing->has_percent = copy.has_percent;
        installing->percent = copy.percent;
        ApplyOutcome outcome;
        switch (app.outcome.try_receive(outcome)) {
        case QueueReceive::Empty:
            if (window.close_requested()) {
                window.cancel_close();
                window.minimise();
            }
            break;
        case QueueReceive::Closed:
            app.update_screen.phase = update_phase::InstallFailed{std::string(kApplyNoOutcomeText)};
            break;
        case QueueReceive::Item:
            if (outcome) {
                window.close();
                return;
            }
            app.update_screen.phase = update_phase::InstallFailed{outcome.error().text};
            break;
        }
    }
    if (!draw) return;
    // The shared caption: no icon, no minimise or maximise; a close
    // button only after a failure, else the drag area spans the whole bar.
    const bool failed = std::holds_alternative<update_phase::InstallFailed>(app.update_screen.phase);
    // Its window has no app state behind it: the caption's actions are done here.
    for (const Action& action :
         title_bar(kCaptionTitle, CaptionColours{}, failed ? "Закрыть" : nullptr, false, false, ImTextureID{})) {
        if (std::holds_alternative<actions::StartWindowDrag>(action)) window.begin_drag(HitZone::Move);
        if (std::holds_alternative<actions::CaptionClose>(action)) window.close();
    }
    ImVec2 size = ImGui::GetIO().DisplaySize;
    begin_fixed_window("##applying", ImVec2(0, kCaptionHeight), ImVec2(size.x, std::max(size.y - kCaptionHeight, 1.0f)),
                       ImVec2(0, 0), ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
    // The install screen itself; its one button, shown after a failure,
    // ends the window, and nothing else here changes the record.
    const Actions actions =
        show_update_screen(app.update_screen, std::nullopt, false, app.large_fox, app.installer_fox, now, app.repaint);
    if (std::any_of(actions.begin(), actions.end(),
                    [](const Action& a) { return std::holds_alternative<actions::CloseUpdateScreen>(a); }))
        window.close();
    ImGui::End();
}

namespace {

class ApplyingWindowApp final : public AppOperations {
public:
    explicit ApplyingWindowApp(ApplyingWindow app) : app_(std::move(app)) {}
    void update(ImGuiContext*, WindowPort& window) override { update_applying_window(app_, window, Clock::now()); }
    void save() override {}
    void on_exit() override {}
    std::array<float, 4> clear_color() const override { return quorin::clear_color(); }
    std::optional<std::vector<void*>> animate(Clock::time_point now, const std::vector<void*>& shown) override {
        return advance_shown_foxes({&app_.large_fox, &app_.installer_fox}, now, shown, app_.repaint);
    }

private:
    ApplyingWindow app_;
};

}  // namespace

std::unique_ptr<AppOperations> create_applying_window(CreationContext& context, QueueReceiver<ApplyOutcome> outcome,
                                                      std::shared_ptr<ApplyStatus> status,
                                                      std::shared_ptr<WindowContextSlot> slot) {
    if (context.gui) install_gl_textures();
    return std::make_unique<ApplyingWindowApp>(new_applying_window(context, std::move(outcome), std::move(status), slot));
}

}  // namespace quorin
