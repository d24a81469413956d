#pragma once
// The rooms link's own logic, apart from the broker library and the display: its settings,
// the topic names under "qortavo/", the command messages read into the web API's JSON
// commands, the result and state messages, when state and picture go out, the wait between
// connection attempts and the reading of a command's start instant. Plain C++ on json-glib;
// the fronts do the talking.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config_store.h"
#include "base/clock.h"
#include "rooms/broker_settings.h"
#include "rooms/room_topics.h"
#include "server/web/json_commands.h"


// The link's settings, checked.
struct RoomLinkConfig {
  // Where the broker is and how to log in; the password is never logged.
  BrokerOptions broker;
  std::string room;
  std::vector<std::string> groups;
};

struct RoomLinkConfigResult {
  std::optional<RoomLinkConfig> config;  // nothing: no link
  std::string error;                     // why the settings cannot be used; empty when fine
};

// The link from the settings: nothing (and no error) while mqtthost is empty. The room is
// named by the setting `room`, or `hostName` when that is empty. Room and group names are
// printable UTF-8 without "/", "+" and "#", which would make them more than one topic level.
RoomLinkConfigResult RoomLinkConfigFrom(const Settings& settings, std::string_view hostName);

struct RoomTopics {
  std::string command;  // qortavo/rooms/<room>/command
  std::string result;
  std::string state;
  std::string preview;
  // Where commands for this room arrive: its own, its groups', everybody's.
  std::vector<std::string> commandTopics;
};
RoomTopics TopicsOf(const RoomLinkConfig& config);

// A command message read.
struct RoomCommand {
  // The message's "id" as JSON text (a number or a string), echoed in the result; empty
  // when it had none or an unusable one.
  std::string idJson;
  std::optional<JsonCommand> command;  // set when the message is good
  std::string error;                   // why not
  // The wall-clock instant (ms since 1970) the relaying server stamped, if any.
  std::optional<int64_t> startAtMs;
};

// Reads one command message: a JSON object whose "action" names a command of the web API
// (the path below /api/, such as "countdown" or "countdown/pause"), with that command's
// members beside it, an optional "id" (number or string) and an optional "startAt" (whole
// milliseconds since 1970). `payloadBytes` is the message's size, which may be more than
// the payload handed in when the link did not keep an oversized message. Nothing is carried
// out here.
RoomCommand ParseRoomCommand(std::string_view payload, size_t payloadBytes);

// {"room":..,"id":..,"ok":true} or with "ok":false and "error".
std::string RoomResultJson(std::string_view room, const std::string& idJson,
                           std::string_view error);

// What a room says about itself besides the display.
struct RoomInfo {
  std::string room;
  std::vector<std::string> groups;
  std::string address;  // the machine's IPv4 address; may be empty
  int commandPort = 0;
  int imagePort = 0;
  int httpPort = 0;  // 0: no web front
  // Set while the last stamped command showed this machine's clock off by more than a second.
  std::optional<int64_t> clockOffsetMs;
};

// The web API's state (without the caller's role) with "online":true and the room's
// members.
std::string RoomStateJson(const DisplayReport& report, const RoomInfo& info);
// The state the broker keeps once the room has gone: {"online":false,"room":..,...}.
std::string OfflineStateJson(const RoomInfo& info);

// How a room counts a countdown whose start the relaying server stamped.
struct StampedStart {
  int64_t startedAgoMs = 0;  // how long ago the countdown counts as started
  // The two clocks disagree by more than a second (this machine's minus the stamper's,
  // the message's travel included); nothing when they agree.
  std::optional<int64_t> clockOffsetMs;
};
// Within a second, the room counts from the stamped instant; beyond it, its own clock cannot
// be trusted to say when that was, so it counts from the message's arrival and reports the
// difference.
StampedStart CountFromStamp(int64_t stampMs, int64_t wallNowMs);

// When the state and the picture go out: the state whenever it changed and at least every
// kStateRepeatMs; the picture at most once per kPictureGapMs and only when its bytes
// changed. Everything is due again after a new connection (the broker may have restarted
// with nothing kept).
class RoomPublishSchedule {
 public:
  static constexpr int64_t kStateRepeatMs = 30000;
  static constexpr int64_t kPictureGapMs = 1000;

  explicit RoomPublishSchedule(const Clock& clock) : clock_(clock) {}

  // True when `state` must go out now; the caller then sends it and calls StateSent.
  bool StateDue(const std::string& state) const;
  void StateSent(const std::string& state);
  // Milliseconds until the state repeats (0: due now).
  int64_t MsUntilStateRepeat() const;

  // For a picture whose bytes are `jpeg`: -1 nothing to send (the same as the last),
  // 0 send now, otherwise the wait before asking again.
  int64_t PictureWaitMs(const std::vector<uint8_t>& jpeg) const;
  void PictureSent(const std::vector<uint8_t>& jpeg);

  void Reconnected();

 private:
  const Clock& clock_;
  std::optional<std::string> lastState_;
  int64_t lastStateMs_ = 0;
  std::optional<std::vector<uint8_t>> lastPicture_;
  int64_t lastPictureMs_ = 0;
};
