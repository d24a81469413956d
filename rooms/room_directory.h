#pragma once
// The rooms as an operator sees them from one place: what each room last said on its kept
// state topic, and its last picture, read from the broker's messages. Plain C++ on
// json-glib; whoever holds a broker link feeds it the messages of the topics below.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rooms/room_topics.h"

// One room as its last state message described it.
struct RoomSummary {
  std::string room;  // the name in the topic
  bool online = false;
  std::vector<std::string> groups;
  std::string address;  // the machine's IPv4 address as the room reports it; may be empty
  int commandPort = 0;
  int imagePort = 0;
  int httpPort = 0;  // 0: no web front
  std::string mode;  // the display mode's name; empty when the room has not said
  std::string countdownState;
  int64_t countdownRemaining = 0;  // seconds, when the state was sent
  std::string countdownColour;     // RRGGBB of the remaining time's stage
  std::string countdownStage;
  bool countdownShown = false;
  std::string text;
  std::optional<int64_t> clockOffsetMs;
  // The state as the room sent it (a JSON object), for a page that relays it; empty while
  // only a picture is known.
  std::string stateJson;
  // The last picture (a JPEG) and a number that changes whenever it does.
  std::shared_ptr<const std::vector<uint8_t>> preview;
  uint64_t previewVersion = 0;
};

class RoomDirectory {
 public:
  // Beyond this many rooms new names are not taken (a flood of made-up rooms on a broker
  // without access lists cannot grow the directory without end).
  static constexpr size_t kMaxRooms = 2000;
  static constexpr size_t kMaxStateBytes = 16 * 1024;
  static constexpr size_t kMaxPreviewBytes = 256 * 1024;

  // The topics whose messages Take reads.
  static std::string StateTopics() { return EveryRoomTopic("state"); }
  static std::string PreviewTopics() { return EveryRoomTopic("preview"); }

  // Takes one message of a room's state or preview topic: true when the directory changed.
  // An empty message (a kept message taken off the broker) forgets what it held; a state
  // that is not a JSON object, or a message larger than the limits above (`payloadBytes`
  // is its size on the broker), changes nothing. Other topics are ignored.
  bool Take(std::string_view topic, std::string_view payload, size_t payloadBytes);

  // The rooms by name: those whose state is known. A picture that arrives before its room's
  // state (the broker hands kept messages over in any order) waits for it.
  std::vector<const RoomSummary*> Rooms() const;
  const RoomSummary* Find(std::string_view room) const;
  // Every group some room names, sorted, each once.
  std::vector<std::string> Groups() const;
  void Clear() { rooms_.clear(); }

 private:
  RoomSummary* FindOrAdd(const std::string& room);

  // Sorted by name.
  std::vector<RoomSummary> rooms_;
  uint64_t nextPreviewVersion_ = 1;
};

// Reads a room's state message into `summary` (its room name and picture are left as they
// are); false, with `summary` unchanged, when it is not a JSON object.
bool ReadRoomState(std::string_view json, RoomSummary& summary);
