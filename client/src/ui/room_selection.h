// What the central panel shows: a text channel, a voice room or the game room.
#pragma once

#include <cstdint>

namespace quorin {

enum class RoomKind { TextChannel, VoiceRoom, GameRoom };

struct RoomSelection {
    RoomKind kind = RoomKind::TextChannel;
    // The channel id of a text channel (0: none chosen), the index 0 or 1 of
    // a voice room; unused for the game room.
    std::uint64_t value = 0;

    bool operator==(const RoomSelection&) const = default;

    static RoomSelection text_channel(std::uint64_t id) { return {RoomKind::TextChannel, id}; }
    static RoomSelection voice_room(std::uint64_t index) { return {RoomKind::VoiceRoom, index}; }
    static RoomSelection game_room() { return {RoomKind::GameRoom, 0}; }
    bool is_text_channel(std::uint64_t id) const { return kind == RoomKind::TextChannel && value == id; }
};

}  // namespace quorin
