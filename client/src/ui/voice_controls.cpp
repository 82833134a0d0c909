/*
 * Draws the voice part of the chat window with ImGui: the decorative waveform, the room card
 * (connecting spinner, in-room controls or a join button), the sound and microphone footer rows,
 * and one member row with avatar, mute mark and name. Nothing here changes state. Each clickable
 * control adds an action to the returned Actions list for the caller to apply, and labels follow
 * the current VoiceState and membership. Only the spinner asks for extra frames.
 */
#include "ui/voice_controls.h"

#include "design/cursor.h"
#include "design/paint_text.h"
#include "design/theme.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quorin {

namespace {

constexpr Rgba kWaveInRoom = rgb(0x9be0c5);
constexpr Rgba kWaveOutside = rgb(0xbaa8ff);

// Raises each colour channel by `by`, capped at 255, and keeps alpha as it is. For example, 0xf0
// raised by 32 gives 272, which is capped to 0xff. Hover and active shades therefore never wrap
// around to dark.
Rgba lighter(Rgba c, int by) {
    auto up = [by](std::uint8_t v) { return static_cast<std::uint8_t>(std::min(255, v + by)); };
    return Rgba{up(c.r), up(c.g), up(c.b), c.a};
}

enum class Outline { None, Stroke };

// A framed panel button: corner radius 7, at least 35 points high, text at
// 15 points. The buttons with the card's own fill take a 1-point border in
// the theme's stroke colour, or they read as plain text on the card.
bool panel_button(const char* label, Rgba text, Rgba fill, Outline outline, bool enabled = true) {
    const bool outlined = outline == Outline::Stroke;
    ImGui::PushFont(font_at(kButtonTextSize), kButtonTextSize);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, outlined ? 1.0f : 0.0f);
    ImGui::PushStyleColor(ImGuiCol_Text, to_im_u32(text));
    ImGui::PushStyleColor(ImGuiCol_Button, to_im_u32(fill));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, to_im_u32(lighter(fill, 18)));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, to_im_u32(lighter(fill, 32)));
    // A disabled button still draws, dimmed, but the result is also masked with `enabled` on
    // return. The four colours and two style variables pushed above are popped in matching counts.
    if (!enabled) ImGui::BeginDisabled();
    const bool clicked = ImGui::Button(label, ImVec2(0, kVoiceButtonHeight));
    if (!enabled) ImGui::EndDisabled();
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar(2);
    ImGui::PopFont();
    return clicked && enabled;
}

// A compact footer button with an optional tooltip.
bool footer_button(const char* label, const char* tooltip) {
    bool clicked;
    {
        // The scope covers only the button call, so the tooltip below uses the normal text style.
        ButtonTextScope button_text;
        clicked = ImGui::SmallButton(label);
    }
    if (tooltip && ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(tooltip);
        ImGui::EndTooltip();
    }
    return clicked;
}

bool microphone_usable(const VoiceState& voice) { return voice.audio_engine && voice.audio_engine->input_ok; }

}  // namespace

// One line every 5 points. For example, a width of 140 gives 28 lines, and a width of zero or less
// gives none.
int waveform_lines(float width) { return width > 0 ? static_cast<int>(width / 5.0f) : 0; }

// The sine envelope falls to 0 at i=0, so the first line is 3 points tall each way. Because
// |cos·sin| is at most 1, no line exceeds 18+5+3 = 26 points each way. The shape depends only on i
// and n, so it stays fixed from frame to frame.
float waveform_half_height(int i, int n) {
    const double s = std::sin(std::numbers::pi * i / n);
    const double a = std::abs(std::cos(0.071 * i) * std::sin(0.31 * i)) * 18.0 + 5.0;
    return static_cast<float>(a * s + 3.0);
}

void voice_waveform(bool in_room) {
    const float available = ImGui::GetContentRegionAvail().x;
    // The result is at least 140 points. An available width of 100 gives 140, so the strip may
    // extend past a narrow panel, while an available width of 300 gives 300.
    const float width = std::max(available, std::max(available - 4.0f, 140.0f));
    const ImVec2 min = ImGui::GetCursorScreenPos();
    // The strip's space is reserved first, then the lines are painted over it, starting at the
    // top-left of the reserved area.
    ImGui::Dummy(ImVec2(width, kWaveformHeight));
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const int n = waveform_lines(width);
    const float mid = min.y + kWaveformHeight / 2;
    const ImU32 colour = to_im_u32(in_room ? kWaveInRoom : kWaveOutside);
    for (int i = 0; i < n; ++i) {
        const float h = waveform_half_height(i, n);
        const float x = min.x + 5.0f * static_cast<float>(i);
        painter->AddLine(ImVec2(x, mid - h), ImVec2(x, mid + h), colour, 2.0f);
    }
    add_space(8.0f);
}

void voice_connecting_row(const Repainter& repaint) {
    // The spinner turns only in frames asked for.
    repaint.request_after(kSpinnerFrame);
    const float size = kInteractiveHeight;
    const ImVec2 min = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const ImVec2 centre(min.x + size / 2, min.y + size / 2);
    const float radius = size / 2 - 3.0f;
    // The start angle advances one full turn per second of ImGui time. The arc covers three
    // quarters of a circle with 24 segments.
    const float start = static_cast<float>(std::fmod(ImGui::GetTime() * 2.0 * std::numbers::pi, 2.0 * std::numbers::pi));
    painter->PathArcTo(centre, radius, start, start + static_cast<float>(std::numbers::pi) * 1.5f, 24);
    painter->PathStroke(to_im_u32(colours::kMainText), 0, 3.0f);
    ImGui::SameLine();
    const float text_h = measure_text("Подключение…", kBodyTextSize).y;
    // The label is moved down so that it sits vertically centred against the spinner's square:
    // (size − text height) / 2.
    set_cursor_screen_pos(ImVec2(ImGui::GetCursorScreenPos().x, min.y + (size - text_h) / 2));
    colored_label("Подключение…", kBodyTextSize, colours::kMainText);
}

bool microphone_toggle_button(bool enabled, bool muted) {
    return panel_button(muted ? "Включить микрофон" : "Выключить микрофон", colours::kSecondaryButtonText,
                        colours::kSecondaryFill, Outline::Stroke, enabled);
}

// Returns a ToggleMicrophone action and a LeaveVoiceRoom action side by side. The microphone
// button is disabled without a working engine input, and its label follows `effective_muted`.
Actions leave_room_button(const VoiceState& voice) {
    Actions actions;
    if (microphone_toggle_button(microphone_usable(voice), voice.effective_muted))
        actions.push_back(actions::ToggleMicrophone{});
    ImGui::SameLine();
    if (panel_button("Покинуть комнату", colours::kSecondaryButtonText, colours::kSecondaryFill, Outline::Stroke))
        actions.push_back(actions::LeaveVoiceRoom{});
    return actions;
}

Actions voice_room_panel(const ClientApp& app, std::uint64_t room, bool in_room, const Repainter& repaint) {
    Actions actions;
    voice_waveform(in_room);
    // A pending room request takes priority over membership, so only the spinner shows, with no
    // buttons, until the request settles.
    if (app.voice.voice_request_pending) {
        voice_connecting_row(repaint);
    } else if (in_room) {
        // The card's sentences wrap in a narrow panel rather than run past its edge.
        ImGui::PushTextWrapPos(0.0f);
        title_label("Ты в голосовой комнате", 23.0f);
        ImGui::PopTextWrapPos();
        actions = leave_room_button(app.voice);
    } else {
        ImGui::PushTextWrapPos(0.0f);
        colored_label("Ты вне этой голосовой комнаты.", kBodyTextSize, colours::kSecondaryText);
        ImGui::PopTextWrapPos();
        if (panel_button("Подключиться", colours::kPrimaryText, colours::kPrimaryFill, Outline::None))
            actions.push_back(actions::JoinVoiceRoom{room});
    }
    return actions;
}

Actions sound_buttons(const VoiceState& voice) {
    Actions actions;
    if (footer_button("Устройства", "Микрофон и динамики")) actions.push_back(actions::OpenDevicesWindow{});
    // The sound switch appears only in a settled voice room, matching the condition used by
    // save_devices for restarting audio.
    if (voice.voice_room && !voice.voice_request_pending) {
        // The row wraps: the switch goes under "Устройства" when it would not fit beside it.
        const char* label = voice.audio_panel.sound_off ? "Вкл. звук###sound" : "Выкл. звук###sound";
        float width;
        {
            ButtonTextScope button_text;
            // Measured under the same button text style that the button uses, with the "###" part
            // hidden. Without this, the fit test would use the wrong font width.
            width = ImGui::CalcTextSize(label, nullptr, true).x + 2 * ImGui::GetStyle().FramePadding.x;
        }
        ImGui::SameLine();
        if (ImGui::GetCursorScreenPos().x + width > ImGui::GetCurrentWindow()->ContentRegionRect.Max.x)
            ImGui::NewLine();
        if (footer_button(label,
                          "Отключить или вернуть прослушивание и передачу голоса"))
            actions.push_back(actions::ToggleSound{});
    }
    return actions;
}

Actions voice_buttons(const VoiceState& voice) {
    Actions actions;
    // The label follows `effective_muted`, not `mic_off`, so with sound off it offers to turn the
    // microphone on.
    if (footer_button(voice.effective_muted ? "Вкл. микр.###microphone" : "Выкл. микр.###microphone", nullptr))
        actions.push_back(actions::ToggleMicrophone{});
    ImGui::SameLine();
    if (footer_button("Выйти", "Покинуть голос")) actions.push_back(actions::LeaveVoiceRoom{});
    return actions;
}

void mic_off_badge(const Member& member) {
    // A 22-point indent, then a 20×20 box whose avatar is painted centred 10 points in.
    ImGui::Dummy(ImVec2(22.0f, 20.0f));
    ImGui::SameLine(0, 0);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(20.0f, 20.0f));
    paint_avatar(ImGui::GetWindowDrawList(), ImVec2(min.x + 10.0f, min.y + 10.0f), member.id, member.name, 20.0f);
    if (member.muted) {
        ImGui::SameLine();
        colored_label("×", ImGui::GetFontSize(), colours::kSecondaryText);
        if (ImGui::IsItemHovered()) {
            ImGui::BeginTooltip();
            ImGui::TextUnformatted("Микрофон выключен");
            ImGui::EndTooltip();
        }
    }
    ImGui::SameLine();
    const float text_h = measure_text(member.name, 14.0f).y;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // At least 1 point wide, so the name's hover area never collapses. Text past the row's end is
    // cut off, and the tooltip shows the full name.
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    ImGui::Dummy(ImVec2(width, std::max(text_h, 20.0f)));
    // The name is centred against the 20-point avatar row. A name taller than 20 points starts
    // slightly above the row, and the reserved height grows to fit it.
    paint_text_cut(ImGui::GetWindowDrawList(), ImVec2(at.x, at.y + (20.0f - text_h) / 2), member.name, 14.0f,
                   colours::kMainText, at.x + width);
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        const std::string_view name = shown_text(member.name);
        ImGui::TextUnformatted(name.data(), name.data() + name.size());
        ImGui::EndTooltip();
    }
}

}  // namespace quorin
