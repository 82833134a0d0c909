/*
 * Draws the full update screen and the smaller update bar. show_update_screen fills a LayoutInputs
 * from the screen state once per frame and passes it down. show_update_layout places the large fox
 * pane and a centred column, and show_transfer_panel stacks the ring indicator, heading, figures,
 * error text and buttons there. Each clicked button pushes an Action into LayoutInputs::result,
 * which goes back to the caller. show_update_bar stands apart: a fixed strip at the bottom of a
 * panel that returns StartUpdateDownload when clicked. A repaint is asked for every 32 ms unless a
 * download or install has failed.
 */
#include "ui/update_screen.h"

#include "design/fixed_window.h"
#include "design/cursor.h"
#include "platform/frame_canvas.h"

#include "design/theme.h"
#include "platform/process_control.h"
#include "portrait/fox_pane.h"
#include "update/update_texts.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace quorin {

namespace {

constexpr Rgba kScreenFill = colours::kScreenGround;

// The per-frame bundle built by show_update_screen. Its pointers borrow that call's arguments and
// are valid only during it. `result` collects actions in the order the buttons were clicked.
struct LayoutInputs {
    UpdateTexts texts;
    const UpdateScreen* screen = nullptr;
    FoxAnimation* large_fox = nullptr;
    FoxAnimation* installer_fox = nullptr;
    float fraction = 0;
    bool flowing = false;
    bool signed_in = false;
    UpdateInstant now{};
    const Repainter* repaint = nullptr;
    Actions result;
};

// Measures unwrapped text with the face's font at `size`, falling back to the current font when
// there is none.
ImVec2 text_size(float size, std::string_view text, FontFace face = FontFace::regular) {
    ImFont* font = font_for_face(size, face);
    if (!font) font = ImGui::GetFont();
    return font->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
}

void draw_text(ImDrawList* painter, float size, ImVec2 at, Rgba colour, std::string_view text) {
    ImFont* font = font_for_size(size);
    if (!font) font = ImGui::GetFont();
    painter->AddText(font, size, at, to_im_u32(colour), text.data(), text.data() + text.size());
}

// A label wrapped to the column, each of its lines centred on its own: in a
// narrow window a heading takes two lines instead of being cut.
void centred_label(std::string_view text, float size, Rgba colour, float column_width,
                   FontFace face = FontFace::regular) {
    // Splits on '\n' first, then word-wraps each piece to the column. An empty piece still yields
    // one empty line, so "a\n\nb" becomes "a", "" and "b".
    ImFont* font = font_for_face(size, face);
    if (!font) font = ImGui::GetFont();
    std::vector<std::string_view> lines;
    for (std::size_t from = 0;;) {
        const std::size_t to = std::min(text.find('\n', from), text.size());
        const char* s = text.data() + from;
        const char* end = text.data() + to;
        if (s == end) lines.emplace_back();
        while (s < end) {
            const char* cut = font->CalcWordWrapPosition(size, s, end, column_width);
            // Forces at least one whole UTF-8 character, and never less than one byte, onto the
            // line, so the loop always advances.
            if (cut == s) {  // not even one character fits
                unsigned int c = 0;
                cut = s + std::max(ImTextCharFromUtf8(&c, s, end), 1);
            }
            // Trailing spaces and carriage returns are dropped so centring uses the visible width.
            // The spaces after the cut are skipped so the next line does not start with them.
            std::string_view line(s, static_cast<std::size_t>(cut - s));
            while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
            lines.push_back(line);
            s = cut;
            while (s < end && *s == ' ') ++s;
        }
        // The last piece ends the loop; otherwise the next piece starts just past the newline.
        if (to == text.size()) break;
        from = to + 1;
    }
    // The lines of one label stand as close as a wrapped label's would.
    const float x0 = ImGui::GetCursorPosX();
    const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
    // Every line but the last is drawn with zero vertical spacing. The last keeps the normal
    // spacing, so the item after the label is spaced as usual.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool last = i + 1 == lines.size();
        if (!last) ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(spacing.x, 0.0f));
        // The width is capped at the column, so a line wider than the column starts at the
        // column's left edge rather than to its left.
        const float width = std::min(text_size(size, lines[i], face).x, column_width);
        set_cursor_pos_x(x0 + std::max(0.0f, (column_width - width) / 2));
        colored_label(lines[i], size, colour, face);
        if (!last) ImGui::PopStyleVar();
    }
}

// Draws an open polyline through the n points arc_points gives for the arc.
void stroke_arc(ImDrawList* painter, ImVec2 c, float radius, float start, float sweep, int n, float thickness, Rgba colour) {
    auto points = arc_points({c.x, c.y}, radius, start, sweep, n);
    std::vector<ImVec2> im;
    im.reserve(points.size());
    for (const auto& p : points) im.emplace_back(p.x, p.y);
    painter->AddPolyline(im.data(), static_cast<int>(im.size()), to_im_u32(colour), 0, thickness);
}

// For the non-negative values used here, returns the part after the decimal point, in [0, 1).
float fract(float x) { return x - std::trunc(x); }

// Reserves a 158 x 147 box centred in the column. The ring's centre sits 79 right and 63 down
// inside it, and the percentage goes at the box's bottom. The two discs and outlines come first,
// then the fox, then the radius-56 track the indicator draws over.
void paint_indicator(LayoutInputs& in, float column_width) {
    ImDrawList* painter = ImGui::GetWindowDrawList();
    ImVec2 top_left = ImGui::GetCursorScreenPos();
    top_left.x += (column_width - 158) / 2;
    set_cursor_screen_pos(top_left);
    ImGui::Dummy(ImVec2(158, 147));
    const ImVec2 c(top_left.x + 79, top_left.y + 63);
    painter->AddCircleFilled(c, 63, to_im_u32(rgb(0x221b30)), 64);
    painter->AddCircle(c, 62, to_im_u32(rgb(0x3d2f51)), 64, 1);
    painter->AddCircleFilled(c, 51, to_im_u32(rgb(0x211a30)), 64);
    painter->AddCircle(c, 50, to_im_u32(rgb(0x4d3a62)), 64, 1);
    // The fox's 140 x 140 square of the 162 x 312 picture.
    const ImVec2 from(12.0f / 162, 85.0f / 312), to(152.0f / 162, 225.0f / 312);
    // The fox is fitted to its on-screen size in framebuffer pixels (69 points times the display
    // scale) and to the part of the picture shown.
    const ImVec2 scale = ImGui::GetIO().DisplayFramebufferScale;
    fit_fox_sampling(*in.installer_fox, 69 * scale.x, 69 * scale.y, to.x - from.x, to.y - from.y);
    // The fox is drawn only when the animation has a frame for this moment.
    if (auto texture = paint_fox_animation(*in.installer_fox, in.now, *in.repaint)) {
        const TexturePoint uv0 = fox_texture_point(*in.installer_fox, from.x, from.y);
        const TexturePoint uv1 = fox_texture_point(*in.installer_fox, to.x, to.y);
        painter->AddImage(as_texture_id(*texture), ImVec2(c.x - 34.5f, c.y - 34.5f), ImVec2(c.x + 34.5f, c.y + 34.5f),
                          ImVec2(uv0.u, uv0.v), ImVec2(uv1.u, uv1.v));
    }
    painter->AddCircle(c, 56, to_im_u32(rgb(0x4d3d61)), 64, 3);
    const float t = static_cast<float>(std::fmod(ImGui::GetTime(), 180.0));
    const float pi = std::numbers::pi_v<float>;
    Indicator indicator = indicator_for(*in.screen, in.fraction);
    const bool sparks = std::holds_alternative<update_phase::Downloading>(in.screen->phase) && in.flowing;
    switch (indicator.mode) {
    case IndicatorMode::Spinning:
        // A 0.38π arc, about 68 degrees, starts at the top at t = 0 and turns clockwise (screen y
        // points down) at 1.9 radians a second.
        stroke_arc(painter, c, 56, 1.9f * t - pi / 2, 0.38f * pi, 20, 3, rgb(0xbaa8ff));
        break;
    // The arc starts at the top and sweeps 2πf clockwise, with ceil(102f) points but at least 2.
    // For example, f = 0.5 gives 51 points.
    case IndicatorMode::Progress: {
        const float f = indicator.fraction;
        if (f > 0)
            stroke_arc(painter, c, 56, -pi / 2, 2 * pi * f, std::max(static_cast<int>(std::ceil(102 * f)), 2), 3.3f,
                       rgb(0xbaa8ff));
        // The glowing head marks the arc's moving end, so it is drawn only strictly between empty
        // and full.
        if (f > 0 && f < 1) {
            const float theta = -pi / 2 + 2 * pi * f;
            const ImVec2 h(c.x + 56 * std::cos(theta), c.y + 56 * std::sin(theta));
            painter->AddCircleFilled(h, 7, to_im_u32(rgb(0x9249ff).with_alpha(60)));
            painter->AddCircleFilled(h, 4.5f, to_im_u32(rgb(0xb166ff).with_alpha(200)));
            painter->AddCircleFilled(h, 2.4f, to_im_u32(rgb(0xedceff)));
            // There are twelve sparks. Each has its own rate (fract(0.618k) + 1.7 cycles a second)
            // and phase, and u in [0, 1) is how far along its life it is. The offset (a, b) is
            // rotated into the ring's frame: a is 5 to 16 points outward and b is -11 to 11 along
            // the ring. The spark drifts down by 3u², its trail shrinks from 0.25 to 0.1 of d, and
            // its alpha falls as (1 - u²) x 239. For k = 0: rate 1.7, a = 5, b = -11.
            if (sparks) {
                for (int k = 0; k < 12; ++k) {
                    const float s = (fract(0.618f * k) + 1.7f) * t + 0.618f * k;
                    const float u = fract(s);
                    const float a = static_cast<float>((7 * k) % 12 + 5), b = static_cast<float>((11 * k) % 23 - 11);
                    const ImVec2 d(a * std::cos(theta) - b * std::sin(theta), a * std::sin(theta) + b * std::cos(theta));
                    const ImVec2 p(h.x + u * d.x, h.y + u * d.y + 3 * u * u);
                    const float back = (1 - u) * 0.15f + 0.1f;
                    const auto alpha = static_cast<std::uint8_t>(std::trunc(std::clamp((1 - u * u) * 239, 0.0f, 255.0f)));
                    Rgba colour = (k % 3 == 0 ? rgb(0xe8c7ff) : rgb(0xb56dff)).with_alpha(alpha);
                    painter->AddLine(ImVec2(p.x - back * d.x, p.y - back * d.y), p, to_im_u32(colour), 1.15f);
                }
            }
        }
        // The percentage sits centred 4 points above the bottom of the reserved box.
        const std::string percent = std::to_string(ring_percent(f)) + "%";
        ImVec2 size = text_size(17, percent);
        draw_text(painter, 17, ImVec2(c.x - size.x / 2, top_left.y + 147 - 4 - size.y), colours::kMainText, percent);
        break;
    }
    // Finished shows only a full ring; Still draws nothing over the fox.
    case IndicatorMode::Finished:
        painter->AddCircle(c, 56, to_im_u32(rgb(0x9be0c5)), 64, 2);
        break;
    case IndicatorMode::Still:
        break;
    }
}

// The remaining figure is 0 when done exceeds total, so the unsigned subtraction cannot wrap. A
// column at least 356 wide shows four cells in one row; a narrower one shows 2 x 2. Rows are 49
// high plus 8. For example, a column of 300 gives cells 140 wide and a box 106 high.
void show_figures(LayoutInputs& in, float column_width) {
    const UpdateScreen& screen = *in.screen;
    const bool fresh = fresh_progress(screen, in.now);
    add_space(9);
    const std::string values[4] = {format_byte_size(screen.done),
                                   format_byte_size(screen.done > screen.total ? 0 : screen.total - screen.done),
                                   format_byte_size(screen.total), speed_text(screen, fresh)};
    const char* labels[4] = {"Скачано", "Осталось", "Всего", "Скорость"};
    const int columns = column_width >= 356 ? 4 : 2, rows = columns == 4 ? 1 : 2;
    ImVec2 tl = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(column_width, static_cast<float>(rows * 49 + 8)));
    const float L = tl.x, T = tl.y, R = tl.x + column_width, B = tl.y + static_cast<float>(rows * 49 + 8);
    ImDrawList* painter = ImGui::GetWindowDrawList();
    painter->AddRectFilled(ImVec2(L, T), ImVec2(R, B), to_im_u32(rgb(0x201a2d)), 9);
    const float w = ((R - 10) - (L + 10)) / static_cast<float>(columns);
    for (int i = 0; i < 4; ++i) {
        const int col = i % columns, row = i / columns;
        const float x = L + 10 + static_cast<float>(col) * w + 8, y = T + 4 + static_cast<float>(row) * 49;
        if (col != 0) painter->AddLine(ImVec2(x - 8, y + 9), ImVec2(x - 8, y + 40), to_im_u32(rgb(0x353444)), 1);
        draw_text(painter, 11, ImVec2(x, y + 7), colours::kSecondaryText, labels[i]);
        float size = 14;
        float width = text_size(14, values[i]).x;
        // A value wider than its cell is scaled down to fit. A 150-wide value in a 102.5 cell gets
        // size 14 x 90.5 / 150, about 8.4.
        if (width > w - 12 && width > 0) size = 14 * (w - 12) / width;
        draw_text(painter, size, ImVec2(x, y + 24), colours::kMainText, values[i]);
        // The speed cell gets a hover area for its tooltip only when a speed is shown. The cursor
        // then returns to the box's bottom-left, and the empty item makes the layout continue
        // below the box.
        if (i == 3 && values[i] != "—") {
            set_cursor_screen_pos(ImVec2(x - 6, y));
            ImGui::InvisibleButton("transfer-speed", ImVec2(std::max(w - 2, 1.0f), 49));
            if (ImGui::IsItemHovered()) {
                const std::string tip = speed_tooltip(screen.bytes_per_second);
                ImGui::BeginTooltip();
                ImGui::TextUnformatted(tip.c_str());
                ImGui::EndTooltip();
            }
            set_cursor_screen_pos(ImVec2(L, B));
            ImGui::Dummy(ImVec2(0, 0));
        }
    }
    // The time estimate appears only with fresh progress and an unfinished download, and only when
    // remaining_time can give one.
    if (fresh && screen.done < screen.total) {
        if (auto left = remaining_time(screen.done, screen.total, screen.bytes_per_second)) {
            auto n = static_cast<std::uint64_t>(left->count());
            centred_label("Примерно " + format_time_left(n) + " до завершения", 13, colours::kSecondaryText, column_width);
        }
    }
}

// All three button states share one fill, so hovering or pressing does not change the colour. The
// button is 35 high and 32 wider than its label, centred in the column.
bool action_button(const char* label, float column_width) {
    ButtonTextScope button_text(FontFace::bold);
    ImGui::PushStyleColor(ImGuiCol_Button, to_im_vec4(colours::kPrimaryFill));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, to_im_vec4(colours::kPrimaryFill));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, to_im_vec4(colours::kPrimaryFill));
    ImGui::PushStyleColor(ImGuiCol_Text, to_im_vec4(colours::kPrimaryText));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7);
    const float width = ImGui::CalcTextSize(label).x + 32;
    set_cursor_pos_x(ImGui::GetCursorPosX() + std::max(0.0f, (column_width - width) / 2));
    bool clicked = ImGui::Button(label, ImVec2(width, 35));
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(4);
    return clicked;
}

void show_transfer_panel(LayoutInputs& in, float column_width) {
    const UpdatePhase& phase = in.screen->phase;
    paint_indicator(in, column_width);
    add_space(5);
    centred_label(in.texts.heading, 26, colours::kMainText, column_width, FontFace::bold);
    if (!in.texts.detail.empty()) centred_label(in.texts.detail, 14, colours::kSecondaryText, column_width);
    const bool downloading = std::holds_alternative<update_phase::Downloading>(phase);
    const auto* failed = std::get_if<update_phase::Failed>(&phase);
    const auto* install_failed = std::get_if<update_phase::InstallFailed>(&phase);
    // The figures show while downloading, or after a failed download, and only once a total is
    // known.
    if ((downloading || failed) && in.screen->total != 0) show_figures(in, column_width);
    if (failed || install_failed) {
        const std::string& message = failed ? failed->message : install_failed->message;
        centred_label(message, 14, colours::kSecondaryText, column_width);
        add_space(9);
        // After a failed install the button closes the screen; after a failed download it starts
        // the download again.
        if (action_button(install_failed ? "Закрыть" : "Повторить", column_width))
            in.result.push_back(install_failed ? Action(actions::CloseUpdateScreen{})
                                               : Action(actions::StartUpdateDownload{}));
        add_space(4);
        const char* link = "Скачать с сайта";
        float width = text_size(kBodyTextSize, link).x;
        set_cursor_pos_x(ImGui::GetCursorPosX() + std::max(0.0f, (column_width - width) / 2));
        ImGui::PushStyleColor(ImGuiCol_Text, to_im_vec4(colours::kAccent));
        ImGui::TextUnformatted(link);
        ImGui::PopStyleColor();
        if (ImGui::IsItemHovered()) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            // The address goes in as an argument to "%s", never as the format itself.
            ImGui::SetTooltip("%s", kDownloadPageAddress);
        }
        if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) open_in_browser(kDownloadPageAddress);
    }
    // While checking, or after a failed download, a button leads back: to the app when signed in,
    // to sign-in otherwise.
    if (std::holds_alternative<update_phase::Checking>(phase) || failed) {
        add_space(3);
        const char* label = in.signed_in ? "Вернуться в Кворин" : "Перейти ко входу";
        ButtonTextScope button_text;
        float width = ImGui::CalcTextSize(label).x + ImGui::GetStyle().FramePadding.x * 2;
        set_cursor_pos_x(ImGui::GetCursorPosX() + std::max(0.0f, (column_width - width) / 2));
        if (ImGui::Button(label)) in.result.push_back(actions::CloseUpdateScreen{});
    }
}

// The fox pane takes the left of the window and the column is centred in the rest. The column is W
// - 28 clamped to 150..430. For example, W = 600 gives 430 with an indent of 85, while W = 100
// gives 150 with no indent. The top gap is 5.5% of the height clamped to 8..24 and rounded to 1/32
// point: H = 300 gives 16.5.
void show_update_layout(LayoutInputs& in) {
    ImVec2 min = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    PaneRect area{min.x, min.y, min.x + size.x, min.y + size.y};
    PaneRect pane = fox_pane(*in.large_fox, area, in.now, *in.repaint);
    set_cursor_screen_pos(ImVec2(pane.right, area.top));
    const float W = area.right - pane.right, H = area.bottom - area.top;
    const float column_width = std::clamp(W - 28, 150.0f, 430.0f);
    // The child is at least 1 x 1 because a zero size would make it fill the remaining space.
    ImGui::BeginChild("update-column", ImVec2(std::max(W, 1.0f), std::max(H, 1.0f)), false,
                      0);
    const float indent = std::max(0.0f, (W - column_width) / 2);
    set_cursor_pos_x(indent);
    const float gap = std::round(std::clamp(H * 0.055f, 8.0f, 24.0f) * 32) / 32;
    add_space(gap);
    ImGui::BeginGroup();
    set_cursor_pos_x(indent);
    // The panel's widget ids are scoped under "transfer".
    ImGui::PushID("transfer");
    ImGui::BeginGroup();
    show_transfer_panel(in, column_width);
    ImGui::EndGroup();
    ImGui::PopID();
    ImGui::EndGroup();
    add_space(10);
    ImGui::EndChild();
}

}  // namespace

Actions show_update_screen(const UpdateScreen& screen, const std::optional<std::string>& version, bool signed_in,
                           FoxAnimation& large_fox, FoxAnimation& installer_fox, UpdateInstant now,
                           const Repainter& repaint, bool fill_ground) {
    // An idle update draws nothing and returns no actions.
    if (is_update_idle(screen.phase)) return {};
    LayoutInputs in;
    in.texts = update_texts(screen, version, now);
    in.screen = &screen;
    in.large_fox = &large_fox;
    in.installer_fox = &installer_fox;
    in.fraction = progress_fraction(screen);
    in.flowing = recent_progress(screen, now);
    in.signed_in = signed_in;
    in.now = now;
    in.repaint = &repaint;
    ImDrawList* painter = ImGui::GetWindowDrawList();
    ImVec2 min = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
    if (fill_ground) painter->AddRectFilled(min, ImVec2(min.x + size.x, min.y + size.y), to_im_u32(kScreenFill));
    show_update_layout(in);
    // A repaint every 32 ms keeps the spinner, progress and sparks moving. The failed phases stay
    // still until the next input.
    if (!std::holds_alternative<update_phase::InstallFailed>(screen.phase) &&
        !std::holds_alternative<update_phase::Failed>(screen.phase))
        repaint.request_after(std::chrono::milliseconds(32));
    return in.result;
}

// The strip is 70 high at the bottom of `bar`. It is "hot" when hovered, or whenever the mouse is
// anywhere inside `bar`, and pressed wins over hot for its fill. A bar narrower than 205 gets a
// 13-radius avatar and a 13-point title instead of 19 and 16.
Actions show_update_bar(const UpdateScreen& screen, const PanelRect& bar, const std::string& version,
                        FoxAnimation& moving_fox, UpdateInstant now, const Repainter& repaint) {
    const UpdateBarTexts texts = update_bar_texts(screen);
    const float width = bar.right - bar.left;
    begin_fixed_window("##update-bar", ImVec2(bar.left, bar.bottom - 70), ImVec2(width, 70), ImVec2(0, 0),
                       ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
    const ImVec2 tl = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton("update-bar", ImVec2(std::max(width, 1.0f), 70));
    const bool hovered = ImGui::IsItemHovered();
    const bool pressed = ImGui::IsItemActive() && ImGui::IsMouseDown(ImGuiMouseButton_Left);
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    const bool inside = mouse.x >= bar.left && mouse.x < bar.right && mouse.y >= bar.top && mouse.y < bar.bottom;
    const bool hot = hovered || inside;
    const Rgba fill = pressed ? rgb(0x41325a) : hot ? rgb(0x392d4d) : rgb(0x2c233b);
    const Rgba accent = hot || pressed ? rgb(0xbaa8ff) : rgb(0x685386);
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const ImVec2 br(tl.x + width, tl.y + 70);
    painter->AddRectFilled(tl, br, to_im_u32(fill));
    painter->AddLine(tl, ImVec2(br.x, tl.y), to_im_u32(accent), 1);
    painter->AddRectFilled(tl, ImVec2(tl.x + 3, br.y), to_im_u32(accent));
    const bool narrow = width < 205;
    const float R = narrow ? 13 : 19;
    const ImVec2 c(tl.x + 7 + R, tl.y + 35);
    painter->AddCircleFilled(c, R, to_im_u32(rgb(0x413153)), 48);
    void* texture = nullptr;
    TexturePoint uv1{1, 1};
    // Without an animation frame the static icon is drawn whole, sampled from (0, 0) to (1, 1).
    if (auto frame = paint_fox_animation(moving_fox, now, repaint)) {
        texture = *frame;
        uv1 = fox_texture_point(moving_fox, 1, 1);
    } else {
        texture = fox_icon_texture();
    }
    if (texture)
        painter->AddImage(as_texture_id(texture), ImVec2(c.x - R + 3, c.y - R + 3), ImVec2(c.x + R - 3, c.y + R - 3),
                          ImVec2(0, 0), ImVec2(uv1.u, uv1.v));
    const float title_size = narrow ? 13 : 16;
    const float left = c.x + R + 8, wrap = std::max(br.x - 5 - left, 1.0f);
    ImFont* title_font = font_for_size(title_size);
    if (!title_font) title_font = ImGui::GetFont();
    const ImVec2 title = title_font->CalcTextSizeA(title_size, FLT_MAX, wrap, texts.title.c_str());
    // The wrapped title and the 13-point version line below it are centred as one block around the
    // strip's middle, 35 down.
    const float top = tl.y + 35 - (title.y + 16) / 2;
    painter->AddText(title_font, title_size, ImVec2(left, top), to_im_u32(colours::kMainText), texts.title.c_str(),
                     nullptr, wrap);
    draw_text(painter, 13, ImVec2(left, top + title.y + 2), colours::kSecondaryText, "Кворин " + version);
    if (hovered) {
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(texts.tooltip.c_str());
        ImGui::EndTooltip();
    }
    // The window ends before the result is returned; a click yields StartUpdateDownload.
    ImGui::End();
    if (!clicked) return {};
    return {actions::StartUpdateDownload{}};
}

}  // namespace quorin
