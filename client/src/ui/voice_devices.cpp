#include "ui/voice_devices.h"

#include "design/cursor.h"
#include "design/paint_text.h"
#include "design/theme.h"
#include "ui/apply_action.h"
#include "ui/floating_windows.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <variant>

namespace quorin {

namespace {

constexpr Rgba kLevelBarFill = colours::kSelection;

// The choosers' labels stand in one column before the boxes.
constexpr const char* kChoiceLabels[] = {"Микрофон", "Динамики"};
constexpr const char* kTestLabels[] = {"Проверить микрофон (5 с)", "Проверить динамики"};
constexpr const char* kSaveLabels[] = {"Сохранить", "Применить и переподключить звук"};
constexpr const char* kRefreshLabel = "Обновить список устройств";
// Names longer than this are cut anyway; measuring them whole would cost
// a frame for nothing.
constexpr std::size_t kMeasuredNameBytes = 256;

float text_width(std::string_view text) {
    text = shown_text(text).substr(0, kMeasuredNameBytes);
    return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
}

float label_column_width() {
    float width = 0.0f;
    for (const char* label : kChoiceLabels) width = std::max(width, ImGui::CalcTextSize(label).x);
    return width;
}

float button_width(const char* label) {
    return ImGui::CalcTextSize(label, nullptr, true).x + 2 * ImGui::GetStyle().FramePadding.x;
}

// The width at which no button is cut and no listed or chosen device name
// has to be shortened. Wrapped lines (hints, errors) wrap within it.
float devices_content_width(const DevicesWindow& window) {
    const ImGuiStyle& style = ImGui::GetStyle();
    float name = text_width(kSystemDeviceName);
    auto widen = [&](const DeviceNames& list, const std::optional<std::string>& chosen) {
        if (chosen) name = std::max(name, text_width(*chosen));
        if (const auto* names = std::get_if<std::vector<std::string>>(&list))
            for (const std::string& n : *names) name = std::max(name, text_width(n));
    };
    widen(window.lists.inputs, window.chosen_input);
    widen(window.lists.outputs, window.chosen_output);
    float width = label_column_width() + style.ItemInnerSpacing.x + name + 2 * style.FramePadding.x +
                  ImGui::GetFrameHeight();
    ButtonTextScope button_text;
    width = std::max(width, button_width(kTestLabels[0]) + style.ItemSpacing.x + button_width(kTestLabels[1]));
    width = std::max(width, button_width(kRefreshLabel));
    for (const char* label : kSaveLabels) width = std::max(width, button_width(label));
    return std::ceil(width);
}

// Puts the next item on this row when `width` more points fit, else on the next.
void same_line_if_fits(float width) {
    ImGui::SameLine();
    if (ImGui::GetCursorScreenPos().x + width > ImGui::GetCurrentWindow()->ContentRegionRect.Max.x)
        ImGui::NewLine();
}

// A label that may be long (device names, library errors): wrapped, never formatted.
void wrapped_label(std::string_view text) {
    text = shown_text(text);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
}

// `text` cut with an ellipsis to `width` in the current font.
std::string cut_to_width(std::string_view text, float width) {
    text = shown_text(text);
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    auto fits = [&](std::string_view t) {
        return font->CalcTextSizeA(size, FLT_MAX, 0.0f, t.data(), t.data() + t.size()).x <= width;
    };
    if (fits(text)) return std::string(text);
    static constexpr std::string_view kEllipsis = "…";
    std::size_t end = text.size();
    while (end > 0) {
        do --end;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80);
        std::string cut(text.substr(0, end));
        cut += kEllipsis;
        if (fits(cut)) return cut;
    }
    return std::string(kEllipsis);
}

const std::vector<std::string>* names_of(const DeviceNames& list) {
    return std::get_if<std::vector<std::string>>(&list);
}

// True when the window's contents in this frame had the height its size
// was fitted to at the frame's start.
bool devices_window_settled() {
    const ImGuiWindow* window = ImGui::FindWindowByName(kDevicesWindowTitle);
    if (!window || !window->Active) return true;
    const float height = IM_TRUNC(window->DC.CursorMaxPos.y - window->DC.CursorStartPos.y);
    return std::abs(height - window->ContentSize.y) < 1.0f;
}

}  // namespace

std::string microphone_level_text(float level) {
    char percent[16];
    std::snprintf(percent, sizeof percent, "%.0f", static_cast<double>(level) * 100.0);
    return std::string("Уровень микрофона · ") + percent + "%";
}

Actions device_choice_list(const char* label, Direction direction, const std::optional<std::string>& chosen,
                           const DeviceNames& list) {
    Actions actions;
    // The label goes before the box, which takes the rest of the row.
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(label);
    ImGui::SameLine(0.0f, 0.0f);
    set_cursor_pos_x(ImGui::GetCursorPosX() + label_column_width() - ImGui::CalcTextSize(label).x +
                         ImGui::GetStyle().ItemInnerSpacing.x);
    const float width = std::max(ImGui::GetContentRegionAvail().x, ImGui::GetFrameHeight());
    const std::string preview =
        cut_to_width(chosen ? *chosen : std::string(kSystemDeviceName),
                     width - ImGui::GetFrameHeight() - ImGui::GetStyle().FramePadding.x * 2);
    ImGui::SetNextItemWidth(width);
    ImGui::PushID(label);
    if (ImGui::BeginCombo("##device-box", preview.c_str())) {
        if (ImGui::Selectable("Системное устройство", !chosen) && chosen)
            actions.push_back(actions::ChooseDevice{direction, std::nullopt});
        if (const auto* names = names_of(list)) {
            ImGuiListClipper clipper;
            clipper.Begin(static_cast<int>(names->size()));
            while (clipper.Step()) {
                for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
                    const std::string& name = (*names)[static_cast<std::size_t>(i)];
                    const bool selected = chosen && *chosen == name;
                    ImGui::PushID(i);
                    const float x = ImGui::GetCursorPosX();
                    if (ImGui::Selectable("##device", selected) && !selected)
                        actions.push_back(actions::ChooseDevice{direction, name});
                    ImGui::SameLine();
                    set_cursor_pos_x(x);
                    const std::string_view shown = shown_text(name);
                    ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
                    ImGui::PopID();
                }
            }
        }
        ImGui::EndCombo();
    }
    ImGui::PopID();
    if (const auto* error = std::get_if<Error>(&list)) {
        wrapped_label("Устройства недоступны: " + error->text);
    } else if (chosen) {
        const auto& names = *names_of(list);
        if (std::find(names.begin(), names.end(), *chosen) == names.end())
            ImGui::TextUnformatted("Сохранённое устройство отключено.");
    }
    return actions;
}

Actions device_test_buttons() {
    Actions actions;
    ButtonTextScope button_text;
    if (ImGui::Button(kTestLabels[0])) actions.push_back(actions::StartMicrophoneTest{});
    // In a narrow main window the second button goes under the first.
    same_line_if_fits(button_width(kTestLabels[1]));
    if (ImGui::Button(kTestLabels[1])) actions.push_back(actions::StartSpeakerTest{});
    return actions;
}

Actions devices_window_body(const DevicesWindow& window, bool in_room, const AudioEngine* engine,
                            std::optional<float> level) {
    Actions actions = device_choice_list("Микрофон", Direction::Input, window.chosen_input, window.lists.inputs);
    Actions more = device_choice_list("Динамики", Direction::Output, window.chosen_output, window.lists.outputs);
    actions.insert(actions.end(), more.begin(), more.end());
    if (ButtonTextScope button_text; ImGui::Button(kRefreshLabel))
        actions.push_back(actions::RefreshDevices{});
    spaced_separator();
    if (in_room) {
        if (engine) {
            wrapped_label(std::string("В комнате · микрофон: ") +
                          (engine->capture ? engine->capture->device_name : std::string("недоступен")));
            wrapped_label(std::string("В комнате · динамики: ") +
                          (engine->playback ? engine->playback->device_name : std::string("недоступны")));
        }
        wrapped_label("Чтобы проверить микрофон и динамики отдельно, выйди из голосовой комнаты.");
    } else {
        more = device_test_buttons();
        actions.insert(actions.end(), more.begin(), more.end());
        if (window.microphone_test) {
            const float peak = std::clamp(level.value_or(0.0f), 0.0f, 1.0f);
            // The fill in the theme's selection colour: the text over it stays readable.
            ImGui::PushStyleColor(ImGuiCol_PlotHistogram, to_im_u32(kLevelBarFill));
            ImGui::ProgressBar(std::sqrt(peak), ImVec2(-FLT_MIN, 0), microphone_level_text(peak).c_str());
            ImGui::PopStyleColor();
        }
    }
    if (window.status_line) wrapped_label(*window.status_line);
    spaced_separator();
    if (ButtonTextScope button_text; ImGui::Button(kSaveLabels[in_room ? 1 : 0]))
        actions.push_back(actions::SaveDevices{});
    return actions;
}

Actions show_devices_window(const DevicesWindow& window, bool in_room, const AudioEngine* engine,
                            std::optional<float> level, const FloatingPlace& place) {
    Actions actions;
    bool open = true;
    place_floating_window(kDevicesWindowTitle, place);
    // The width is worked out from the contents, so that the wrapped lines
    // know where to wrap (left free, the first frame wraps at every word);
    // the height follows the contents in every frame, as they change with
    // the voice room, a test or a status line. Both stay within the place.
    const float padding = 2 * ImGui::GetStyle().WindowPadding.x;
    ImGui::SetNextWindowSize(ImVec2(std::min(devices_content_width(window) + padding, place.max.x - place.min.x), 0.0f));
    if (ImGui::Begin(kDevicesWindowTitle, &open,
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize))
        actions = devices_window_body(window, in_room, engine, level);
    ImGui::End();
    if (!open) actions.push_back(actions::CloseDevicesWindow{});
    return actions;
}

namespace {

bool in_voice_room(const VoiceState& voice) { return voice.voice_request_pending || voice.voice_room.has_value(); }

}  // namespace

std::optional<float> keep_devices_window_tests(ClientApp& app, Clock::time_point now) {
    auto& window = app.voice.audio_panel.devices_window;
    // Deadlines and errors are only looked at outside a voice room.
    if (!window || in_voice_room(app.voice)) return std::nullopt;
    return keep_device_tests(*window, now);
}

Actions devices_window_frame(const ClientApp& app, std::optional<float> level) {
    const auto& window = app.voice.audio_panel.devices_window;
    if (!window) return {};
    const bool in_room = in_voice_room(app.voice);
    Actions actions = show_devices_window(*window, in_room, app.voice.audio_engine ? &*app.voice.audio_engine : nullptr, level,
                                          chat_floating_place(app.panel_layout, ImGui::GetIO().DisplaySize));
    // A save wins over a close in the same frame.
    const bool save = std::any_of(actions.begin(), actions.end(),
                                  [](const Action& a) { return std::holds_alternative<actions::SaveDevices>(a); });
    if (save) {
        actions.erase(std::remove_if(actions.begin(), actions.end(),
                                     [](const Action& a) { return std::holds_alternative<actions::CloseDevicesWindow>(a); }),
                      actions.end());
    }
    return actions;
}

void request_devices_repaints(const ClientApp& app, const Repainter& repaint) {
    const auto& window = app.voice.audio_panel.devices_window;
    if (!window) return;
    if (!in_voice_room(app.voice) && device_test_running(*window)) repaint.request_after(kDeviceTestRepaint);
    // The height follows the contents a frame late: one more frame when they changed.
    if (!devices_window_settled()) repaint.request();
}

void devices_window_step(ClientApp& app, const CorePorts& ports) {
    const std::optional<float> level = keep_devices_window_tests(app, ports.now());
    for (Action& action : devices_window_frame(app, level)) {
        apply_action(app, ports, std::move(action));
        if (!app.voice.audio_panel.devices_window) break;
    }
    request_devices_repaints(app, ports.repaint);
}

}  // namespace quorin
