#include "ui/search_window.h"

#include "design/cursor.h"
#include "design/one_line.h"
#include "design/paint_text.h"
#include "design/theme.h"
#include "ui/text_field.h"

#include <quorin/text.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <ctime>

namespace quorin {

// ---- State changes --------------------------------------------------------

void open_search(SearchState& search, std::uint64_t channel) {
    if (!search.open || search.channel != channel) reset_search(search);
    search.open = true;
    search.channel = channel;
}

namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

bool search_query_valid(std::string_view query) {
    std::size_t pos = 0;
    while (pos < query.size())
        if (is_control(next_scalar(query, pos))) return false;
    std::size_t length = count_scalars(trim_white_space(query));
    return length >= kSearchQueryMin && length <= kSearchQueryMax;
}

commands::Search start_search(SearchState& search, std::uint64_t channel, std::string_view query,
                              Clock::time_point now) {
    search.request += 1;
    search.phase = search_phase::Searching{search.request, now};
    return commands::Search{channel, std::string(trim_white_space(query)), search.request};
}

bool expire_search(SearchState& search, Clock::time_point now) {
    const auto* searching = std::get_if<search_phase::Searching>(&search.phase);
    if (!searching) return false;
    if (now - searching->started >= kSearchTimeout) {
        search.phase = search_phase::SearchFailed{};
        return false;
    }
    return true;
}

void search_timeout_step(SearchState& search, Clock::time_point now, const Repainter& repaint) {
    if (expire_search(search, now)) repaint.request_after(std::chrono::seconds(1));
}

void fail_refused_search(SearchState& search) {
    if (std::holds_alternative<search_phase::Searching>(search.phase))
        search.phase = search_phase::SearchFailed{};
}

std::string search_status_text(const SearchPhase& phase) {
    struct Text {
        std::string operator()(const search_phase::Hint&) const { return std::string(kSearchHintText); }
        std::string operator()(const search_phase::Searching&) const { return std::string(kSearchingText); }
        std::string operator()(const search_phase::Results& results) const {
            if (results.lines.empty()) return std::string(kSearchNoMatchesText);
            if (results.lines.size() == kSearchFullPage) return "Последние 50 совпадений";
            return "Совпадений — " + std::to_string(results.lines.size());
        }
        std::string operator()(const search_phase::HistoryChanged&) const {
            return std::string(kSearchHistoryChangedText);
        }
        std::string operator()(const search_phase::SearchFailed&) const { return std::string(kSearchFailedText); }
    };
    return std::visit(Text{}, phase);
}

std::string search_result_time(std::int64_t unix_seconds) {
    const std::time_t time = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    if (!localtime_r(&time, &local)) return "";
    char out[64];
    std::size_t n = std::strftime(out, sizeof out, "%d.%m.%Y %H:%M", &local);
    return n == 0 ? std::string() : std::string(out, n);
}

// ---- Drawing --------------------------------------------------------------

namespace {

// Widths of the author line, drawn bold at the body size.
float bold_width(std::string_view text) {
    ImFont* font = font_for_face(kBodyTextSize, FontFace::bold);
    if (!font) return measure_text(text, kBodyTextSize).x;
    return font->CalcTextSizeA(kBodyTextSize, FLT_MAX, 0.0f, text.data(), text.data() + text.size()).x;
}

// `text` cut with "…" to `width` in the bold face: fitted in the regular
// face, then narrowed by what the bold one still runs over.
std::string fit_bold_line(std::string_view text, float width) {
    float room = width;
    std::string cut = fit_one_line(text, kBodyTextSize, room);
    for (int tries = 0; tries < 8 && room > 0.0f; ++tries) {
        const float over = bold_width(cut) - width;
        if (over <= 0.0f) break;
        room = std::max(room - over - 1.0f, 0.0f);
        cut = fit_one_line(text, kBodyTextSize, room);
    }
    return cut;
}

// The title shows the name cut to the window's room; a "##" in it would end
// the shown text, so a word joiner (drawn with no width) goes between two
// such signs.
std::string window_title(std::string_view channel_name, float room) {
    std::string title = "Поиск в #";
    for (char c : fit_one_line(channel_name, ImGui::GetFontSize(), room)) {
        if (c == '#' && title.back() == '#') title += "\u2060";
        title += c;
    }
    return title + "###channel-search";
}

// The height of the window's contents as last laid out, with its title bar.
float fitted_height(const ImGuiWindow& window) {
    const float content = IM_TRUNC(std::max(window.DC.CursorMaxPos.y, window.DC.IdealMaxPos.y) - window.DC.CursorStartPos.y);
    return content + window.WindowPadding.y * 2 + window.TitleBarHeight;
}

// Each row starts with a separator of 6 points, its line in the middle,
// with the item spacing after it as after any separator.
constexpr float kSeparatorSpacing = 6.0f;

float row_height(const ChatLine& line, float width) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const std::string_view shown = line.body;
    float body = ImGui::CalcTextSize(shown.data(), shown.data() + shown.size(), false, width).y;
    return kSeparatorSpacing + style.ItemSpacing.y + ImGui::GetTextLineHeight() + style.ItemSpacing.y + body;
}

}  // namespace

Actions search_query_row(std::string& query, std::uint64_t channel) {
    Actions actions;
    float button_width;
    {
        ButtonTextScope button_text;
        button_width = ImGui::CalcTextSize("Найти").x + ImGui::GetStyle().FramePadding.x * 2;
    }
    ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - button_width - ImGui::GetStyle().ItemSpacing.x,
                                     80.0f));
    const bool entered = single_line_field("##query", query, "Фрагмент сообщения", kSearchQueryMax,
                                           ImGuiInputTextFlags_EnterReturnsTrue);
    if (ImGui::IsItemEdited()) actions.push_back(actions::EditSearchQuery{});
    const bool valid = search_query_valid(query);
    ImGui::SameLine();
    ImGui::BeginDisabled(!valid);
    bool clicked;
    {
        ButtonTextScope button_text;
        clicked = ImGui::Button("Найти");
    }
    ImGui::EndDisabled();
    if (valid && (clicked || entered))
        actions.push_back(actions::StartSearch{channel, std::string(trim_white_space(query))});
    return actions;
}

Actions search_results(std::span<const ChatLine> lines) {
    Actions actions;
    const float width = ImGui::GetContentRegionAvail().x;
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const ImVec2 clip_min = painter->GetClipRectMin(), clip_max = painter->GetClipRectMax();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const ChatLine& line = lines[i];
        const float height = row_height(line, width);
        const ImVec2 top = ImGui::GetCursorScreenPos();
        // Rows outside the visible part only take their place.
        if (top.y + height < clip_min.y || top.y > clip_max.y) {
            ImGui::Dummy(ImVec2(width, height));
            continue;
        }
        ImGui::PushID(static_cast<int>(i));
        if (ImGui::InvisibleButton("##row", ImVec2(width, height)))
            actions.push_back(actions::OpenSearchResult{line.room, line.id});
        const bool hovered = ImGui::IsItemHovered();
        ImGui::PopID();
        if (hovered) painter->AddRectFilled(top, ImVec2(top.x + width, top.y + height), to_im_u32(colours::kHovered.with_alpha(90)), 4.0f);
        // The line as the toolkit's separator draws it: one point from its top.
        const float line_y = top.y + kSeparatorSpacing / 2;
        painter->AddRectFilled(ImVec2(top.x, line_y), ImVec2(top.x + width, line_y + 1.0f),
                               ImGui::GetColorU32(ImGuiCol_Separator));
        set_cursor_screen_pos(ImVec2(top.x, top.y + kSeparatorSpacing + spacing));
        // A long name is cut before the time rather than widening the row.
        const std::string when = " · " + search_result_time(line.time);
        const float name_room = std::max(width - bold_width(when), 0.0f);
        colored_label(fit_bold_line(line.name, name_room) + when, kBodyTextSize, colours::kMainText,
                      FontFace::bold);
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
        const std::string_view body = line.body;
        ImGui::TextUnformatted(body.data(), body.data() + body.size());
        ImGui::PopTextWrapPos();
        set_cursor_screen_pos(ImVec2(top.x, top.y + height + spacing));
        ImGui::Dummy(ImVec2(0, 0));
        set_cursor_screen_pos(ImVec2(top.x, top.y + height + spacing));
    }
    return actions;
}

Actions search_window_body(const SearchState& search, std::string& query, std::uint64_t channel,
                           const SearchFrame& frame) {
    // What the user types right after opening the window is the query.
    if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
    Actions actions = search_query_row(query, channel);
    // The status as the row's actions leave the phase once applied: a start
    // searches, an edit drops the results.
    auto did = [&](auto kind) {
        return std::any_of(actions.begin(), actions.end(),
                           [](const Action& a) { return std::holds_alternative<decltype(kind)>(a); });
    };
    const bool started = did(actions::StartSearch{}), edited = did(actions::EditSearchQuery{});
    const SearchPhase& phase = search.phase;
    ImGui::PushTextWrapPos(0.0f);
    const std::string status = started  ? std::string(kSearchingText)
                               : edited ? std::string(kSearchHintText)
                                        : search_status_text(phase);
    ImGui::TextUnformatted(status.data(), status.data() + status.size());
    ImGui::PopTextWrapPos();
    if (const auto* results = std::get_if<search_phase::Results>(&phase);
        results && !results->lines.empty() && !started && !edited) {
        const float width = ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ScrollbarSize;
        float total = 0;
        // Enough rows to know whether the list is taller than the area.
        for (const ChatLine& line : results->lines) {
            total += row_height(line, width) + ImGui::GetStyle().ItemSpacing.y;
            if (total >= kSearchResultsHeight) break;
        }
        // Down to the bottom of its place the list grows; below, it gets
        // shorter rather than the window moving up, and never below a row.
        const float room_below =
            frame.place.max.y - ImGui::GetCursorScreenPos().y - ImGui::GetStyle().WindowPadding.y;
        const float first_row = row_height(results->lines.front(), width);
        const float height = std::min({total, kSearchResultsHeight, std::max(room_below, first_row)});
        ImGui::BeginChild("##results", ImVec2(0, height));
        append(actions, search_results(results->lines));
        ImGui::EndChild();
    }
    return actions;
}

Actions show_search_window(const SearchState& search, std::string& query, std::uint64_t channel,
                           std::string_view channel_name, const SearchFrame& frame) {
    if (!search.open || search.channel != channel) return {};
    bool open = true;
    Actions actions;
    const ImVec2 room(frame.place.max.x - frame.place.min.x, frame.place.max.y - frame.place.min.y);
    const std::string title = window_title(channel_name, room.x);
    place_floating_window(title.c_str(), frame.place);
    // The width is the user's (430 points at first); the height follows the
    // contents, as an auto-sized window's would.
    const float min_width = std::min(kSearchWindowMinWidth, room.x);
    if (const ImGuiWindow* shown = ImGui::FindWindowByName(title.c_str()); shown && shown->WasActive) {
        const float height = std::min(fitted_height(*shown), room.y);
        ImGui::SetNextWindowSizeConstraints(ImVec2(min_width, height), ImVec2(room.x, height));
    } else {
        ImGui::SetNextWindowSize(ImVec2(std::min(kSearchWindowWidth, room.x), 0.0f));
        ImGui::SetNextWindowSizeConstraints(ImVec2(min_width, 0.0f), room);
    }
    if (ImGui::Begin(title.c_str(), &open, ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse))
        actions = search_window_body(search, query, channel, frame);
    ImGui::End();
    if (!open) {
        query.clear();
        // A search started in the closing frame is dropped with the window.
        std::erase_if(actions, [](const Action& a) { return std::holds_alternative<actions::StartSearch>(a); });
        actions.push_back(actions::CloseSearch{});
    }
    return actions;
}

Actions search_button(const SearchState& search, std::string& query, std::uint64_t channel,
                      std::string_view channel_name, const SearchFrame& frame) {
    // A window closed, or open for another channel, leaves no text behind.
    SearchState shown = search;
    if (!shown.open || shown.channel != channel) query.clear();
    Actions actions;
    if (ButtonTextScope button_text; ImGui::Button("Поиск")) {
        open_search(shown, channel);
        actions.push_back(actions::OpenSearch{channel});
    }
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::TextUnformatted("Найти сообщение в истории канала");
        ImGui::EndTooltip();
    }
    for (Action& action : show_search_window(shown, query, channel, channel_name, frame))
        actions.push_back(std::move(action));
    return actions;
}

}  // namespace quorin
