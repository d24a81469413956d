#pragma once
// The names on the broker: every topic of the rooms sits under "qortavo/", one level per
// room or group name, so the names themselves must be single topic levels.
#include <optional>
#include <string>
#include <string_view>

// A room or group name is one topic level of at most this many bytes.
inline constexpr size_t kMaxRoomNameBytes = 64;

// True when `name` can be a room or group name: printable UTF-8 without "/", "+" and "#",
// which would make it more than one topic level or a wildcard.
bool IsRoomName(std::string_view name);

// qortavo/rooms/<room>/<leaf>, leaf one of "command", "result", "state", "preview".
std::string RoomTopic(std::string_view room, std::string_view leaf);
// qortavo/groups/<group>/command
std::string GroupCommandTopic(std::string_view group);
// Commands for every room.
inline constexpr std::string_view kAllCommandTopic = "qortavo/all/command";
// Every room's `leaf` topic, for a subscription: qortavo/rooms/+/<leaf>.
std::string EveryRoomTopic(std::string_view leaf);

// The room of a qortavo/rooms/<room>/<leaf> topic; nothing for any other topic or a room
// name that could not be one.
std::optional<std::string> RoomOfTopic(std::string_view topic, std::string_view leaf);
