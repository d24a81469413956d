/*
 * Builds and reads back the topic strings under "qortavo/". RoomOfTopic undoes RoomTopic for one
 * given leaf, and IsRoomName checks every room name read back from a topic.
 */
#include "rooms/room_topics.h"

#include <glib.h>

namespace {

constexpr std::string_view kRoomsPrefix = "qortavo/rooms/";

}  // namespace

bool IsRoomName(std::string_view name) {
  if (name.empty() || name.size() > kMaxRoomNameBytes) return false;
  // UTF-8 is checked first so that multibyte names pass. The byte loop after it rejects only
  // control bytes, DEL and the three topic characters, all ASCII, so it never splits a multibyte
  // sequence.
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return false;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '/' || c == '+' || c == '#') return false;
  }
  return true;
}

std::string RoomTopic(std::string_view room, std::string_view leaf) {
  std::string topic(kRoomsPrefix);
  topic.append(room).append("/").append(leaf);
  return topic;
}

std::string GroupCommandTopic(std::string_view group) {
  std::string topic("qortavo/groups/");
  topic.append(group).append("/command");
  return topic;
}

// "+" is passed straight to RoomTopic without IsRoomName, since here it is the subscription
// wildcard.
std::string EveryRoomTopic(std::string_view leaf) { return RoomTopic("+", leaf); }

std::optional<std::string> RoomOfTopic(std::string_view topic, std::string_view leaf) {
  if (!topic.starts_with(kRoomsPrefix)) return std::nullopt;
  topic.remove_prefix(kRoomsPrefix.size());
  // The room needs at least one byte plus the slash. For "hall-b/state" with leaf "state": 12 > 6,
  // cutting "state" leaves "hall-b/", and cutting "/" leaves "hall-b". "xstate" and "/state" are
  // each only 6 bytes and are refused here.
  if (topic.size() <= leaf.size() + 1 || !topic.ends_with(leaf)) return std::nullopt;
  topic.remove_suffix(leaf.size());
  if (!topic.ends_with('/')) return std::nullopt;
  topic.remove_suffix(1);
  if (!IsRoomName(topic)) return std::nullopt;
  return std::string(topic);
}
