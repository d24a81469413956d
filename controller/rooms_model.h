#pragma once
// The rooms window's logic, apart from GTK and the broker library: where the broker is (from
// the settings, or as the operator types it), the broker link's state as one line of text,
// the rooms of a RoomDirectory as the window's rows, and which room may be connected to.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config_store.h"
#include "controller/ui.h"
#include "rooms/broker_client.h"
#include "rooms/broker_port.h"
#include "rooms/broker_settings.h"
#include "rooms/room_directory.h"

// The window's texts: a language file may give each under its key; without one the default
// is shown. Texts with "%1" and "%2" get values put in their place.
namespace rooms_text {
// Section "text"
inline constexpr DefaultedText kRoom{"RW_Room", "Room"};
inline constexpr DefaultedText kState{"RW_State", "State"};
inline constexpr DefaultedText kMode{"RW_Mode", "Mode"};
inline constexpr DefaultedText kCountdown{"RW_Countdown", "Countdown"};
inline constexpr DefaultedText kGroups{"RW_Groups", "Groups"};
inline constexpr DefaultedText kAddress{"RW_Address", "Address"};
inline constexpr DefaultedText kNote{"RW_Note", "Note"};
inline constexpr DefaultedText kOnline{"RW_Online", "online"};
inline constexpr DefaultedText kOffline{"RW_Offline", "offline"};
inline constexpr DefaultedText kPaused{"RW_Paused", "%1 (paused)"};
inline constexpr DefaultedText kClockOff{"RW_ClockOff", "clock %1 s off"};
inline constexpr DefaultedText kBrokerLabel{"RW_Broker", "Broker (host or host:port):"};
// Section "button"
inline constexpr DefaultedText kConnect{"RW_Connect", "Connect"};
inline constexpr DefaultedText kUseBroker{"RW_UseBroker", "Use broker"};
// Section "message"
inline constexpr DefaultedText kNoBroker{
    "RW_NoBroker", "No broker is set for the rooms. Enter the broker's host or host:port below."};
inline constexpr DefaultedText kBadSettings{"RW_BadSettings",
                                            "The broker settings cannot be used: %1"};
inline constexpr DefaultedText kConnecting{"RW_Connecting", "Connecting to the broker at %1..."};
inline constexpr DefaultedText kConnected{"RW_Connected", "Connected to the broker at %1."};
inline constexpr DefaultedText kRefused{"RW_Refused",
                                        "The broker at %1 refused the connection: %2"};
inline constexpr DefaultedText kUnreachable{"RW_Unreachable",
                                            "Cannot reach the broker at %1: %2 (trying again)"};
inline constexpr DefaultedText kLost{"RW_Lost", "Lost the broker at %1: %2 (trying again)"};
inline constexpr DefaultedText kBadHost{"RW_BadHost", "Not a broker host: %1"};
inline constexpr DefaultedText kOfflineChoice{
    "RW_OfflineChoice", "The room %1 is offline: it cannot be connected to."};
inline constexpr DefaultedText kNoAddressChoice{
    "RW_NoAddressChoice", "The room %1 has not given an address that can be connected to."};
inline constexpr DefaultedText kGoneChoice{"RW_GoneChoice", "The room %1 is no longer listed."};
}  // namespace rooms_text

// `text` with "%1" replaced by the first value and "%2" by the second, in one pass (a value
// that itself holds "%2" stays as it is).
std::string FillText(std::string_view text, std::string_view first, std::string_view second = {});

// A broker's place as typed: "host", "host:port", "[v6 address]" or "[v6 address]:port". A
// bare IPv6 address (two colons or more) is a host without a port.
struct BrokerHost {
  std::string host;
  std::optional<int> port;  // as typed; nothing: the default port
};

// Reads what the operator typed; nothing, with the reason in `error`, for anything that is
// not one host name or address with an optional port from 1 to 65535.
std::optional<BrokerHost> ReadBrokerHost(std::string_view text, std::string& error);

// "host:port" for the window; an IPv6 address in brackets.
std::string BrokerPlace(std::string_view host, int port);

// Puts a typed broker into the settings: mqtthost, and mqttport as typed (emptied when no
// port was typed, which means the default).
void SetBrokerHost(Settings& settings, const BrokerHost& broker);

// The window's broker link from the controller's settings: nothing (and no error) while
// mqtthost is empty. It subscribes to every room's kept state and nothing else.
BrokerSettingsRead RoomsBrokerFrom(const Settings& settings);

enum class BrokerLinkState { NoBroker, BadSettings, Connecting, Connected, Refused, Unreachable, Lost };

// One row of the rooms list, every column as it is shown.
struct RoomRow {
  std::string room;
  std::string state;      // "online" / "offline"
  std::string mode;       // empty while offline or unknown
  std::string countdown;  // "m:ss" of a running or paused countdown, else empty
  std::string colour;     // "#RRGGBB" of the countdown's stage, empty when none
  std::string stage;
  std::string groups;   // comma-separated
  std::string address;  // "address:port", empty when the room gave none
  std::string note;     // the clock warning, empty when none
  bool online = false;
  // Whether the controller may connect to it; `whyNot` says why not.
  bool choosable = false;
  std::string whyNot;
};

// Where a chosen room is.
struct RoomChoice {
  bool ok = false;
  std::string host;
  uint16_t commandPort = 0;  // 0: the controller's own command port
  std::string whyNot;        // when not ok: the message for the operator
};

// "m:ss" (minutes grow beyond 59); negative counts show as 0:00.
std::string CountdownText(int64_t seconds);

class RoomsModel {
 public:
  explicit RoomsModel(TextLookup texts) : texts_(std::move(texts)) {}

  // What the window shows before and between broker links.
  void NoBroker();
  void BadSettings(std::string error);
  // A link to `host`:`port` is being set up; the rooms of an earlier link are forgotten.
  void Connecting(std::string host, int port);

  // One event of the broker link: its state or a message on a state topic. True when what
  // the window shows has changed.
  bool Take(const BrokerEvent& event);

  BrokerLinkState State() const { return state_; }
  std::string StatusText() const;
  std::vector<RoomRow> Rows() const;
  RoomChoice Choose(std::string_view room) const;

 private:
  std::string Text(TextSection section, DefaultedText text) const {
    return LookupDefaulted(texts_, static_cast<int>(section), text);
  }
  RoomRow RowOf(const RoomSummary& room) const;

  TextLookup texts_;
  BrokerLinkState state_ = BrokerLinkState::NoBroker;
  std::string place_;   // host:port of the broker
  std::string reason_;  // of the last refusal, failure or loss; the settings' error
  RoomDirectory directory_;
};
