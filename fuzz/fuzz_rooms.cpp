// The rooms link's reading of broker messages on arbitrary payloads. Besides crashes it
// checks what the link relies on: a refused message has a reason and no command, an accepted
// one holds command lines of valid UTF-8 without line ends, and the id it echoes (in a
// result that must itself be JSON) is a number or a string. The same payload is also read as
// a room's state by the rooms directory, which lists a room only for a state it could read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "rooms/room_directory.h"
#include "server/rooms/room_link.h"
#include "server/rooms/rooms_relay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const RoomCommand command = ParseRoomCommand(payload, size);
  if (command.command) {
    FUZZ_CHECK(command.error.empty());
    FUZZ_CHECK(!command.command->lines.empty());
    for (const std::string& line : command.command->lines) {
      FUZZ_CHECK(!line.empty());
      FUZZ_CHECK(line.find('\n') == std::string::npos);
      FUZZ_CHECK(IsValidUtf8(line));
    }
  } else {
    FUZZ_CHECK(!command.error.empty());
  }
  if (!command.idJson.empty()) {
    FUZZ_CHECK(command.idJson[0] == '"' || command.idJson[0] == '-' ||
               (command.idJson[0] >= '0' && command.idJson[0] <= '9'));
  }
  const std::string result = RoomResultJson("room", command.idJson, command.error);
  FUZZ_CHECK(result.front() == '{' && result.back() == '}');
  FUZZ_CHECK(IsValidUtf8(result));

  RoomDirectory directory;
  const bool taken = directory.Take("qortavo/rooms/fuzz/state", payload, size);
  const RoomSummary* room = directory.Find("fuzz");
  FUZZ_CHECK(taken == (room != nullptr));
  if (room != nullptr) {
    FUZZ_CHECK(room->stateJson == payload);
    for (const std::string& group : room->groups) FUZZ_CHECK(IsRoomName(group));
    FUZZ_CHECK(room->commandPort >= 0 && room->commandPort < 65536);
  }

  const RoomsCommandRequest relayed = ParseRoomsCommandRequest(payload, 1'800'000'000'000);
  FUZZ_CHECK(relayed.command.has_value() == relayed.error.empty());
  FUZZ_CHECK(relayed.command.has_value() == !relayed.messages.empty());
  FUZZ_CHECK(IsValidUtf8(relayed.error));
  for (const RelayedMessage& message : relayed.messages) {
    FUZZ_CHECK(message.topic.rfind("qortavo/", 0) == 0);
    FUZZ_CHECK(message.topic.find_first_of("+#") == std::string::npos);
    const RoomCommand read = ParseRoomCommand(message.payload, message.payload.size());
    FUZZ_CHECK(read.command.has_value());
    FUZZ_CHECK(read.startAtMs == 1'800'000'000'000);
  }
  return 0;
}
