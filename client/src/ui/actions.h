// What the user did in one frame, as returned by the drawing functions.
// Drawing reads state and returns these; `apply_action` is the one place
// that turns them into state changes and commands, beside `apply_events`
// for what the server sent. Each screen adds its own records here.
#pragma once

#include "client_chat/edit_conflict.h"
#include "audio/audio_host.h"
#include "ui/panel_layout.h"
#include "ui/room_selection.h"
#include "ui/row_heights.h"

#include <quorin/protocol.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorin {

namespace actions {

// Sign-in form: "Войти" or "Создать аккаунт" with the fields as they stand.
struct SubmitLogin {};

// The caption: "Свернуть", "Развернуть"/"Восстановить размер" or a
// double-click on the bar, a drag started on the bar, and the close button
// (hide or quit, as the tray says). Done to the window port.
struct MinimiseWindow {};
struct ToggleMaximised {};
struct StartWindowDrag {};
struct CaptionClose {};

// A panel toggle of the top bar.
struct TogglePanel {
    Drawer side = Drawer::None;
    bool narrow = false;
};
// The narrow window's drawer closed (Escape or its close button).
struct CloseDrawer {};

// The message list asks for history before its oldest loaded line.
struct RequestOlder {
    std::uint64_t room = 0;
    std::int64_t before = 0;
};
// The reader reached the last loaded line while newer ones were dropped:
// they are asked for again, the page right above it where its start is
// known, else from the channel's newest page down.
struct RequestNewest {
    std::uint64_t room = 0;
};

// The editor for a message that is not among the loaded lines asks the
// server for its source.
struct ReadMessage {
    std::uint64_t room = 0;
    std::int64_t id = 0;
};

// Login screen.
// A field was edited or a notice closed: the status text goes.
struct ClearStatus {};
// "Создать аккаунт" / "Войти" under the form: the other mode.
struct SwitchLoginMode {};
// A sign-in field was edited: the text it holds now.
struct EditLoginName {
    std::string text;
};
struct EditPassword {
    std::string text;
};
// "Запомнить вход" was toggled to `on`.
struct RememberLoginToggled {
    bool on = false;
};
// "Отмена" of the connecting pill, or the outage notice closed: the
// session ends; the pill without an outage also drops the status text.
struct CancelSignIn {
    bool clear_status = false;
};
// "Повторить проверку обновлений" after a failed update check.
struct RetryUpdateCheck {};

// Update screen and update bar.
// "Закрыть", "Вернуться в Кворин" or "Перейти ко входу": the screen goes.
struct CloseUpdateScreen {};
// The update bar, or "Повторить" after a failed download: the stored
// release downloads (when it is newer and no update work runs).
struct StartUpdateDownload {};

// Channel search window.
// "Поиск": the window opens for the channel (afresh, unless it already is).
struct OpenSearch {
    std::uint64_t channel = 0;
};
// The query was edited: the status goes back to the hint.
struct EditSearchQuery {};
// "Найти" or Enter with a valid query: the next numbered search starts and
// is sent (the query trimmed); a refusal fails it.
struct StartSearch {
    std::uint64_t room = 0;
    std::string query;
};
// The window's close button.
struct CloseSearch {};
// A result row was clicked: show that message in the list.
struct OpenSearchResult {
    std::uint64_t room = 0;
    std::int64_t id = 0;
};

// Text channel: message list, composer and message dialogs.

// "Ответить" (a target) or the reply bar's "×" (none).
struct SetReplyTarget {
    std::uint64_t room = 0;
    std::optional<std::int64_t> target;
};

// A click on a quote: show the quoted message, asking the server for it
// when it is not loaded.
struct OpenQuote {
    std::uint64_t room = 0;
    std::int64_t id = 0;
};

// Four-in-a-row table: the player's wishes, sent as they are.
struct TakeSeat {};
struct LeaveSeat {};
struct DropDisc {
    std::uint64_t column = 0;
};
struct AskRematch {};
// Voice devices window.
// A drop-down list chose a device; none is the system's.
struct ChooseDevice {
    Direction direction = Direction::Input;
    std::optional<std::string> name;
};
// "Обновить список устройств".
struct RefreshDevices {};
// "Проверить микрофон (5 с)" / "Проверить динамики".
struct StartMicrophoneTest {};
struct StartSpeakerTest {};
// "Сохранить" / "Применить и переподключить звук".
struct SaveDevices {};
// The title bar's close button.
struct CloseDevicesWindow {};

// Voice room panel and voice controls.
// "Подключиться" in the panel of voice room `room`.
struct JoinVoiceRoom {
    std::uint64_t room = 0;
};
// "Покинуть комнату" or "Выйти".
struct LeaveVoiceRoom {};
struct ToggleMicrophone {};
struct ToggleSound {};
// "Устройства" of the account footer.
struct OpenDevicesWindow {};

// A reaction toggled in the picker or the reactions row.
struct SendReaction {
    commands::SetReaction command;
};

// "Повторить" and "Отменить" of a pending entry.
struct RetryPost {
    std::uint64_t room = 0;
    std::string nonce;
};
struct CancelPost {
    std::uint64_t room = 0;
    std::string nonce;
};

// The composer's field changed this frame (`text` is what it holds now) /
// Enter asked to send.
struct SaveDraft {
    std::uint64_t room = 0;
    std::string text;
};
struct SendDraft {
    std::uint64_t room = 0;
};

// The composer's field has the keyboard focus in this frame.
struct ComposerFocused {};

// Where the reader is after this frame of the message list: the first row
// in sight, the last one reaching into it, whether the view sits at its end
// (known only inside the scroll area), and the scroll target it moved to.
struct KeepReadingPosition {
    std::optional<ScrollPoint> anchor;
    std::optional<std::int64_t> last_visible;
    std::optional<bool> at_end;
    std::optional<ScrollPoint> reached_target;
};

// "Редактировать" or "Удалить" in a message menu: replaces any open dialog.
struct OpenMessageDialog {
    MessageAction dialog;
};
// "Загрузить актуальную версию": the newer version of the message becomes
// the one the dialog works on.
struct TakeNewerVersion {};
// The dialog's primary button: "edit_message" or "delete_message".
struct SendMessageDialog {
    Command command;
};
struct CloseMessageDialog {};
// "Вернуться к ответу" of the quoted-message view.
struct CloseQuotedView {};
// Channels and members panels, account footer, logout confirmation.

// A row of the channel list: a text channel, a voice room or the game room.
struct SelectRoom {
    RoomKind kind = RoomKind::TextChannel;
    std::uint64_t value = 0;
};

// What the owner's channel management window produced.
struct ManageChannel {
    Command command;
};
// "Управление каналами" opens the window; its close button closes it.
struct OpenChannelManager {};
struct CloseChannelManager {};

// "Выйти из аккаунта" in the account footer.
struct AskLogout {};

// "Да, выйти" (true) or "Нет" in the logout confirmation.
struct AnswerLogout {
    bool confirmed = false;
};

}  // namespace actions

using Action = std::variant<actions::SubmitLogin,
                            // Caption.
                            actions::MinimiseWindow, actions::ToggleMaximised, actions::StartWindowDrag,
                            actions::CaptionClose,
                            actions::TogglePanel, actions::CloseDrawer, actions::RequestOlder,
                            actions::RequestNewest, actions::ReadMessage,
                            // Login screen.
                            actions::ClearStatus, actions::EditLoginName, actions::EditPassword,
                            actions::SwitchLoginMode, actions::RememberLoginToggled,
                            actions::CancelSignIn, actions::RetryUpdateCheck,
                            // Update screen and update bar.
                            actions::CloseUpdateScreen, actions::StartUpdateDownload,
                            // Channel search window.
                            actions::OpenSearch, actions::EditSearchQuery, actions::StartSearch,
                            actions::CloseSearch, actions::OpenSearchResult,
                            // Four-in-a-row table.
                            actions::TakeSeat, actions::LeaveSeat, actions::DropDisc,
                            actions::AskRematch,
                            // Text channel.
                            actions::SetReplyTarget, actions::OpenQuote, actions::SendReaction,
                            actions::RetryPost, actions::CancelPost, actions::SaveDraft, actions::SendDraft,
                            actions::ComposerFocused, actions::KeepReadingPosition,
                            actions::OpenMessageDialog, actions::TakeNewerVersion, actions::SendMessageDialog,
                            actions::CloseMessageDialog, actions::CloseQuotedView,
                            // Channels and members panels, account footer, logout confirmation.
                            actions::SelectRoom, actions::ManageChannel, actions::OpenChannelManager,
                            actions::CloseChannelManager, actions::AskLogout,
                            actions::AnswerLogout,
                            // Voice devices window.
                            actions::ChooseDevice, actions::RefreshDevices, actions::StartMicrophoneTest,
                            actions::StartSpeakerTest, actions::SaveDevices, actions::CloseDevicesWindow,
                            // Voice room panel and voice controls.
                            actions::JoinVoiceRoom, actions::LeaveVoiceRoom, actions::ToggleMicrophone,
                            actions::ToggleSound, actions::OpenDevicesWindow>;

// What one drawing function returns: usually nothing, sometimes several
// things in one frame (a click and a closed dialog).
using Actions = std::vector<Action>;

// Adds `more` after what `to` holds.
inline void append(Actions& to, Actions more) {
    for (Action& action : more) to.push_back(std::move(action));
}

}  // namespace quorin
