/*
 * Draws the owner's channel management: a button that opens a floating window for creating a
 * channel, renaming one and granting or removing members' access to a closed channel. Whether the
 * window is open comes from ChannelPanel, while ChannelFields keeps the entered names, the managed
 * channel and the chosen member across frames. channel_manager_window draws the button and then
 * the window, whose contents come from channel_dialog, which in turn calls channel_rename_row and
 * access_toggle. Nothing is changed on the server here: each click becomes an action in the
 * returned list. The lists are looked up by linear search, so with duplicate ids the first match
 * wins.
 */
#include "ui/channel_manager.h"

#include "design/one_line.h"
#include "design/theme.h"
#include "ui/client_state.h"

#include <quorin/text.h>

#include <imgui.h>
#include <imgui_internal.h>
#include "ui/text_field.h"

#include <algorithm>
#include <utility>

namespace quorin {

namespace {

constexpr const char* kUnknownName = "…";
constexpr float kDialogWidth = 330.0f;
constexpr const char* kManagerTitle = "Управление каналами";
constexpr float kRenameFieldWidth = 165.0f;

bool name_field(const char* id, const char* hint, std::string& text) {
    // Every name field is capped at kChannelNameLimit characters.
    return single_line_field(id, text, hint, kChannelNameLimit);
}

// A list entry showing a server text: the id comes from its position, the
// text is drawn as it is, on one line.
bool text_entry(int index, std::string_view text, bool selected) {
    // The id comes from the row's position, so rows with equal names or repeated ids do not share
    // widget state.
    ImGui::PushID(index);
    const float x = ImGui::GetCursorPosX();
    const float width = ImGui::GetContentRegionAvail().x;
    // The selectable has an empty visible label; the text is drawn over it afterwards, starting at
    // the same x, so a long or multi-line name can be cut to the row's width.
    bool clicked = ImGui::Selectable("##entry", selected);
    ImGui::SameLine(x, 0.0f);
    ImGui::TextUnformatted(fit_one_line(text, kBodyTextSize, width).c_str());
    ImGui::PopID();
    return clicked;
}

// A drop-down of `count` entries (only the visible ones laid out); the
// chosen index, if one was clicked.
template <class Name, class Selected>
std::optional<std::size_t> chooser(const char* id, std::string_view closed_text, std::size_t count, Name name,
                                   Selected is_selected) {
    std::optional<std::size_t> chosen;
    // The closed combo shows its text cut to the item width.
    std::string preview = fit_one_line(closed_text, kBodyTextSize, ImGui::CalcItemWidth());
    if (ImGui::BeginCombo(id, preview.c_str())) {
        ImGuiListClipper clipper;
        // The clipper takes an int, so the count is capped at INT32_MAX. Only the rows in view are
        // laid out, so a very long list costs only its visible rows.
        clipper.Begin(static_cast<int>(std::min<std::size_t>(count, INT32_MAX)));
        while (clipper.Step())
            for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i)
                if (text_entry(i, name(i), is_selected(i))) chosen = static_cast<std::size_t>(i);
        ImGui::EndCombo();
    }
    return chosen;
}

const Account* find_account(const std::vector<Account>& accounts, std::uint64_t id) {
    for (const Account& account : accounts)
        if (account.id == id) return &account;
    return nullptr;
}

}  // namespace

// Returns the first channel with that id, or null when none has it.
const TextChannel* find_channel(const std::vector<TextChannel>& channels, std::uint64_t id) {
    for (const TextChannel& channel : channels)
        if (channel.id == id) return &channel;
    return nullptr;
}

void select_channel_to_manage(ChannelFields& fields, const std::vector<TextChannel>& channels, std::uint64_t id) {
    fields.managed_channel = id;
    const TextChannel* channel = find_channel(channels, id);
    // The rename field starts from the current name, clipped to the field's limit, or from "…"
    // when the id is not in the list.
    fields.rename_text = channel ? clip_scalars(channel->name, kChannelNameLimit) : kUnknownName;
    // A member chosen for the previous channel does not carry over.
    fields.access_member.reset();
}

void follow_channel_list(const ChannelPanel& panel, ChannelFields& fields) {
    if (!panel.is_owner) {
        // The filter is kept for non-owners, because the channel list uses it for everyone; the
        // manager's fields are cleared.
        std::string filter = std::move(fields.channel_filter);
        fields = ChannelFields{};
        fields.channel_filter = std::move(filter);
    }
    // With too few channels the filter field is not drawn, so a leftover query would narrow the
    // list with no way to clear it.
    if (panel.channels.size() < kChannelFilterFrom) fields.channel_filter.clear();
}

Actions channel_manager_window(const ChannelPanel& panel, ChannelFields& fields, std::uint64_t selected_channel,
                               const std::vector<Account>& accounts, const FloatingPlace& place) {
    // A non-owner gets neither the button nor the window.
    if (!panel.is_owner) return {};
    Actions result;
    bool shown = panel.manager_open;
    if (ButtonTextScope button_text; ImGui::Button("Управление каналами")) {
        shown = true;
        // A click makes the selected text channel the managed one (0 when none is selected), and
        // the window shows in this same frame.
        select_channel_to_manage(fields, panel.channels, selected_channel);
        result.push_back(actions::OpenChannelManager{});
    }
    if (!shown) return result;
    // Opens 330 points wide and as high as its sections; from then on its
    // size is the user's, but for the height when a section comes or goes.
    place_floating_window(kManagerTitle, place);
    // On appearing, the window is 330 points wide and, with a height of 0, fits its contents.
    ImGui::SetNextWindowSize(ImVec2(kDialogWidth, 0.0f), ImGuiCond_Appearing);
    // The content height of the previous frame is kept in the window's own storage. When it
    // changes (for example, when the access section comes or goes), the height is set to content
    // plus padding on both sides plus the title bar, and the width is kept. For example, 200 + 2×8
    // + 19 = 235. The first recorded value is only stored, which leaves the appearing size alone.
    if (ImGuiWindow* shown = ImGui::FindWindowByName(kManagerTitle); shown && shown->WasActive) {
        const float content = shown->ContentSizeIdeal.y;
        const ImGuiID key = ImHashStr("##sections-height");
        const float before = shown->StateStorage.GetFloat(key, -1.0f);
        if (before != content) {
            if (before >= 0.0f)
                ImGui::SetNextWindowSize(
                    ImVec2(shown->Size.x, content + shown->WindowPadding.y * 2 + shown->TitleBarHeight));
            shown->StateStorage.SetFloat(key, content);
        }
    }
    bool open = true;
    if (ImGui::Begin(kManagerTitle, &open, ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoCollapse))
        append(result, channel_dialog(panel.channels, fields, accounts));
    ImGui::End();
    // The close button clears open, and the frame is told through CloseChannelManager.
    if (!open) result.push_back(actions::CloseChannelManager{});
    return result;
}

Actions channel_dialog(const std::vector<TextChannel>& channels, ChannelFields& panel,
                       const std::vector<Account>& accounts) {
    Actions result;
    // A new channel: its name and whether it is closed.
    colored_label("Новый канал", 20.0f, colours::kMainText);
    name_field("##new-channel-name", "Название канала", panel.new_channel_name);
    ImGui::Checkbox("Закрытый канал", &panel.new_channel_private);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Доступ получат владелец сервера и выбранные участники");
    // The name is sent trimmed, and an empty or all-space name keeps the button disabled.
    std::string_view new_name = trim_white_space(panel.new_channel_name);
    ImGui::BeginDisabled(new_name.empty());
    if (ButtonTextScope button_text; ImGui::Button("Создать"))
        result.push_back(actions::ManageChannel{commands::CreateChannel{std::string(new_name), panel.new_channel_private}});
    ImGui::EndDisabled();

    // The settings of one channel, chosen from the list.
    spaced_separator();
    colored_label("Настройки канала", 20.0f, colours::kMainText);
    const TextChannel* managed = panel.managed_channel ? find_channel(channels, *panel.managed_channel) : nullptr;
    // The combo shows a prompt when no channel is managed, the channel's name when it is found,
    // and "…" for an id that has left the list.
    std::string_view closed = !panel.managed_channel ? std::string_view("Выбрать канал")
                              : managed              ? std::string_view(managed->name)
                                                     : std::string_view(kUnknownName);
    // The earlier value lets a change of choice be caught, so the rename field and member are
    // refilled only when the channel changes, not every frame.
    const std::optional<std::uint64_t> before = panel.managed_channel;
    auto chosen = chooser(
        "##channel-to-manage", closed, channels.size(),
        [&](int i) { return std::string_view(channels[static_cast<std::size_t>(i)].name); },
        [&](int i) { return panel.managed_channel == channels[static_cast<std::size_t>(i)].id; });
    if (chosen) panel.managed_channel = channels[*chosen].id;
    if (panel.managed_channel && panel.managed_channel != before)
        select_channel_to_manage(panel, channels, *panel.managed_channel);
    if (!panel.managed_channel) return result;
    // The lookup is repeated, because the chooser may have just changed the managed channel.
    managed = find_channel(channels, *panel.managed_channel);

    // The rename row is shown even for an id missing from the list; only the access section needs
    // the channel itself.
    append(result, channel_rename_row(channels, panel, *panel.managed_channel));

    // Only a closed channel has members to let in or shut out.
    if (!managed || !managed->private_) return result;
    spaced_separator();
    ImGui::TextUnformatted("Доступ к закрытому каналу");
    const Account* member = panel.access_member ? find_account(accounts, *panel.access_member) : nullptr;
    auto picked = chooser(
        "##channel-access-member", member ? std::string_view(member->name) : std::string_view("Выбрать участника"),
        accounts.size(), [&](int i) { return std::string_view(accounts[static_cast<std::size_t>(i)].name); },
        [&](int i) { return panel.access_member == accounts[static_cast<std::size_t>(i)].id; });
    // The chosen member stays in ChannelFields until the managed channel changes.
    if (picked) panel.access_member = accounts[*picked].id;
    // Both access buttons stay disabled until a member is chosen.
    ImGui::BeginDisabled(!panel.access_member);
    append(result, access_toggle(panel.access_member, managed->id));
    ImGui::EndDisabled();
    return result;
}

Actions channel_rename_row(const std::vector<TextChannel>& channels, ChannelFields& panel, std::uint64_t managed) {
    Actions result;
    ImGui::SetNextItemWidth(kRenameFieldWidth);
    name_field("##rename", "", panel.rename_text);
    ImGui::SameLine();
    const TextChannel* channel = find_channel(channels, managed);
    std::string_view current = channel ? std::string_view(channel->name) : std::string_view(kUnknownName);
    std::string_view name = trim_white_space(panel.rename_text);
    // Renaming is disabled for an empty trimmed name, and for a trimmed name equal to the current
    // one.
    ImGui::BeginDisabled(name.empty() || name == current);
    if (ButtonTextScope button_text; ImGui::Button("Переименовать"))
        result.push_back(actions::ManageChannel{commands::RenameChannel{managed, std::string(name)}});
    ImGui::EndDisabled();
    return result;
}

Actions access_toggle(std::optional<std::uint64_t> member, std::uint64_t managed) {
    Actions result;
    // One scope covers both buttons.
    ButtonTextScope button_text;
    // The member check repeats the caller's disabling, so no command is produced without a member.
    if (ImGui::Button("Открыть доступ") && member)
        result.push_back(actions::ManageChannel{commands::SetChannelAccess{managed, *member, true}});
    ImGui::SameLine();
    if (ImGui::Button("Закрыть доступ") && member)
        result.push_back(actions::ManageChannel{commands::SetChannelAccess{managed, *member, false}});
    return result;
}

}  // namespace quorin
