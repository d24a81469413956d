#pragma once
// The rooms view of the web page, relayed through this server's broker link: the page's
// request to send one command to a selection of rooms and groups, read into the messages
// the link publishes; the list of rooms the page shows; and how long the rooms are followed
// after the page last looked. Plain C++ on json-glib; the web front does the talking.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "rooms/room_directory.h"
#include "server/dispatcher.h"
#include "server/web/json_commands.h"

// One message for the broker.
struct RelayedMessage {
  std::string topic;
  std::string payload;
};

// A request to send a command to rooms, read.
struct RoomsCommandRequest {
  // The messages to publish (one per selected room or group, or one for every room), all
  // with the same payload; empty when the request is bad.
  std::vector<RelayedMessage> messages;
  // The command as the rooms will read it: its machine flag decides who may send it.
  std::optional<JsonCommand> command;
  std::string error;  // why the request is bad; empty when good
};

// Reads {"rooms":[..],"groups":[..],"all":false,"command":{"action":..,..}}. The command is
// stamped with `startAtMs` (the relaying server's wall clock, one stamp for the whole send,
// in place of any "startAt" it had) and then read exactly as a room reads a command message,
// so a command the rooms would refuse is refused here and nothing goes out. With "all" true
// the command goes to every room once, whatever else is selected; otherwise to each named
// room and group once. Names must be room names; whether a room of that name exists is for
// the broker to know.
RoomsCommandRequest ParseRoomsCommandRequest(std::string_view body, int64_t startAtMs);

// Why a relayed command may not go out for its caller; empty when it may. A command that
// ends the server or the machine goes out only for a caller logged in with the access key,
// and only where this server's own switches would take it from the network: the relaying
// server must not become a way round its own rules.
std::string RelayRefusal(const JsonCommand& command, bool accessKey,
                         const MachineSwitches& switches);

// {"broker":"connected"|"connecting","rooms":[..],"groups":[..]}: each room as its state
// said, with its name as the topic gives it and "previewVersion" (0: no picture yet;
// otherwise `versionBase` plus the directory's number of the picture, so that the numbers
// of a server started again are new ones to a browser that kept pictures by them).
std::string RoomsListJson(const RoomDirectory& directory, bool connected, uint64_t versionBase);

// Whether the rooms are followed on the broker: from the first look at the rooms view until
// it has gone unlooked-at for kIdleMs. Following every room's state and picture costs the
// broker one more copy of all of them per following server, so it is done only while
// somebody looks.
class RoomsWatch {
 public:
  static constexpr int64_t kIdleMs = 60000;

  explicit RoomsWatch(const Clock& clock) : clock_(clock) {}

  // A look at the view: true when following must start now.
  bool Look();
  // True when following must end now: nobody has looked for kIdleMs.
  bool Idle();
  // Milliseconds until Idle() may turn true (for a timer), while following.
  int64_t MsUntilIdle() const;
  // Following has ended by other means (the link has gone).
  void End() { following_ = false; }
  bool following() const { return following_; }

 private:
  const Clock& clock_;
  bool following_ = false;
  int64_t lastLookMs_ = 0;
};
