/*
 * Checks typed or configured broker hosts, tracks the broker link's state with its place and last
 * reason, and turns the rooms of a RoomDirectory into display rows. NoBroker, BadSettings and
 * Connecting reset the state and empty the directory; Take then moves the state along on link
 * events and hands state messages to the directory. StatusText and Rows read that state through
 * the language texts. Choose derives a room's row again, so the same rules decide whether it may
 * be connected to. Everything that came from the broker is made valid UTF-8 before it is shown.
 */
#include "controller/rooms_model.h"

#include <glib.h>

#include <cstdio>

#include "base/ipv4_text.h"
#include "base/latin1.h"
#include "base/strings.h"

namespace {

// Longest host name DNS allows.
constexpr size_t kMaxHostBytes = 253;

// A host name or an IPv4 or IPv6 address: letters, digits and ".-_:" only, so nothing typed
// can be taken for an option, a path or a second word.
bool IsHostText(std::string_view host) {
  // An empty host, or one longer than 253 bytes, is refused before any character is looked at.
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  for (const char c : host) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_' || c == ':';
    if (!fits) return false;
  }
  // A leading '-' is refused even though '-' is allowed elsewhere: "-x" fails while "a-x" passes.
  return host.front() != '-';
}

}  // namespace

// Works in one pass: "%1" and "%2" are replaced, and any other '%' (including one at the end) is
// copied as is. For example, "%1 (paused)" with "1:05" gives "1:05 (paused)", while "%3" stays
// unchanged.
std::string FillText(std::string_view text, std::string_view first, std::string_view second) {
  std::string out;
  out.reserve(text.size() + first.size() + second.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == '1' || text[i + 1] == '2')) {
      out += text[i + 1] == '1' ? first : second;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// "[::1]:1884" yields host "::1" and port "1884". Without brackets, exactly one colon splits off a
// port ("broker:1883"). Two or more colons ("fe80::1") leave the whole text as the host, with no
// port.
std::optional<BrokerHost> ReadBrokerHost(std::string_view text, std::string& error) {
  const std::string_view typed = Trim(text, kWhitespace);
  BrokerHost broker;
  std::string_view host = typed;
  std::string_view port;
  bool hasPort = false;
  if (typed.starts_with('[')) {
    const size_t close = typed.find(']');
    if (close == std::string_view::npos) {
      error = "an IPv6 address in brackets lacks its \"]\"";
      return std::nullopt;
    }
    // "[]" gives close = 1 and an empty host, which is then refused as "no host given".
    host = typed.substr(1, close - 1);
    const std::string_view rest = typed.substr(close + 1);
    // Anything after "]" must start with ':'; "[::1]x" is refused.
    if (!rest.empty()) {
      if (rest.front() != ':') {
        error = "only \":port\" may follow the address";
        return std::nullopt;
      }
      port = rest.substr(1);
      hasPort = true;
    }
  } else if (const size_t colon = typed.find(':');
             colon != std::string_view::npos && typed.find(':', colon + 1) == std::string_view::npos) {
    host = typed.substr(0, colon);
    port = typed.substr(colon + 1);
    hasPort = true;
  }
  if (host.empty()) {
    error = "no host given";
    return std::nullopt;
  }
  // The check runs on the host alone, after the port is cut off; colons stay allowed for IPv6.
  if (!IsHostText(host)) {
    error = "a host is a name or an address of letters, digits, \".\", \"-\" and \"_\"";
    return std::nullopt;
  }
  if (hasPort) {
    // ReadBrokerPort decides whether the port text is valid; an empty result is reported as a
    // range error.
    broker.port = ReadBrokerPort(port);
    if (!broker.port) {
      error = "the port must be a number from 1 to 65535";
      return std::nullopt;
    }
  }
  broker.host = std::string(host);
  return broker;
}

// A colon marks an IPv6 address, which gets brackets: ("::1", 1883) gives "[::1]:1883".
std::string BrokerPlace(std::string_view host, int port) {
  const std::string shown = host.find(':') != std::string_view::npos
                                ? "[" + std::string(host) + "]"
                                : std::string(host);
  return shown + ":" + std::to_string(port);
}

void SetBrokerHost(Settings& settings, const BrokerHost& broker) {
  settings.mqtthost = broker.host;
  // With no typed port, mqttport is emptied so that the default applies.
  settings.mqttport = broker.port ? std::to_string(*broker.port) : std::string();
}

// mqtthost is checked with the same character rules as typed text before BrokerFromSettings reads
// it. The client id gets a random suffix, payloads are capped at RoomDirectory::kMaxStateBytes,
// and only the state topics are subscribed to.
BrokerSettingsRead RoomsBrokerFrom(const Settings& settings) {
  const std::string_view host = Trim(settings.mqtthost);
  if (!host.empty() && !IsHostText(host)) {
    return {std::nullopt, "mqtthost must be a host name or an address"};
  }
  BrokerSettingsRead result = BrokerFromSettings(settings);
  // With no options, the result is returned unchanged: no link for an empty host, or
  // BrokerFromSettings' error.
  if (!result.options) return result;
  BrokerOptions& options = *result.options;
  options.clientId = "qortavo-controller-" + std::to_string(g_random_int());
  options.maxPayloadBytes = RoomDirectory::kMaxStateBytes;
  options.subscriptions = {RoomDirectory::StateTopics()};
  return result;
}

// 125 gives "2:05", 3600 gives "60:00", and -5 gives "0:00".
std::string CountdownText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  return text;
}

// Also empties the directory, so no rooms from an earlier link remain listed.
void RoomsModel::NoBroker() {
  state_ = BrokerLinkState::NoBroker;
  place_.clear();
  reason_.clear();
  directory_.Clear();
}

// Calls NoBroker first, which clears the place and the rooms, then records the error as the
// reason.
void RoomsModel::BadSettings(std::string error) {
  NoBroker();
  state_ = BrokerLinkState::BadSettings;
  reason_ = std::move(error);
}

void RoomsModel::Connecting(std::string host, int port) {
  NoBroker();
  state_ = BrokerLinkState::Connecting;
  place_ = BrokerPlace(host, port);
}

// Connected clears the reason and always reports a change. Refused, Unreachable and Disconnected
// report a change only if the state or the reason differs, so a repeated Unreachable with the same
// reason returns false. For messages, the directory decides.
bool RoomsModel::Take(const BrokerEvent& event) {
  switch (event.kind) {
    case BrokerEvent::Kind::Connected:
      state_ = BrokerLinkState::Connected;
      reason_.clear();
      return true;
    case BrokerEvent::Kind::Refused:
    case BrokerEvent::Kind::Unreachable:
    case BrokerEvent::Kind::Disconnected: {
      const BrokerLinkState now = event.kind == BrokerEvent::Kind::Refused ? BrokerLinkState::Refused
                                  : event.kind == BrokerEvent::Kind::Unreachable
                                      ? BrokerLinkState::Unreachable
                                      : BrokerLinkState::Lost;
      const bool changed = now != state_ || event.reason != reason_;
      state_ = now;
      reason_ = event.reason;
      return changed;
    }
    case BrokerEvent::Kind::Message:
      return directory_.Take(event.topic, event.payload, event.payloadBytes);
  }
  // Reached only for a kind value outside the listed cases.
  return false;
}

// Refused, Unreachable and Lost fill in both the place and the reason; BadSettings fills in only
// the reason.
std::string RoomsModel::StatusText() const {
  using namespace rooms_text;
  switch (state_) {
    case BrokerLinkState::NoBroker:
      return Text(TextSection::Message, kNoBroker);
    case BrokerLinkState::BadSettings:
      return FillText(Text(TextSection::Message, kBadSettings), reason_);
    case BrokerLinkState::Connecting:
      return FillText(Text(TextSection::Message, kConnecting), place_);
    case BrokerLinkState::Connected:
      return FillText(Text(TextSection::Message, kConnected), place_);
    case BrokerLinkState::Refused:
      return FillText(Text(TextSection::Message, kRefused), place_, reason_);
    case BrokerLinkState::Unreachable:
      return FillText(Text(TextSection::Message, kUnreachable), place_, reason_);
    case BrokerLinkState::Lost:
      return FillText(Text(TextSection::Message, kLost), place_, reason_);
  }
  return {};
}

RoomRow RoomsModel::RowOf(const RoomSummary& room) const {
  using namespace rooms_text;
  RoomRow row;
  // Everything below came from whoever may publish on the broker: shown as valid UTF-8.
  row.room = ValidUtf8(room.room);
  row.online = room.online;
  row.state = Text(TextSection::Text, room.online ? kOnline : kOffline);
  if (room.online) {
    row.mode = ValidUtf8(room.mode);
    // Only "running" and "paused" produce a countdown; any other state leaves countdown, colour
    // and stage empty.
    if (room.countdownState == "running" || room.countdownState == "paused") {
      row.countdown = CountdownText(room.countdownRemaining);
      if (room.countdownState == "paused") {
        row.countdown = FillText(Text(TextSection::Text, kPaused), row.countdown);
      }
      // The colour is used only when it is exactly six hex digits: "ff8800" becomes "#ff8800", and
      // "red" leaves it empty.
      const bool hex = room.countdownColour.size() == 6 &&
                       room.countdownColour.find_first_not_of("0123456789abcdefABCDEF") ==
                           std::string::npos;
      if (hex) row.colour = "#" + room.countdownColour;
      row.stage = ValidUtf8(room.countdownStage);
    }
  }
  for (const std::string& group : room.groups) {
    if (!row.groups.empty()) row.groups += ", ";
    row.groups += ValidUtf8(group);
  }
  if (!room.address.empty()) {
    row.address = ValidUtf8(room.address);
    // The port is appended only when it is positive, and only when there is an address.
    if (room.commandPort > 0) row.address += ":" + std::to_string(room.commandPort);
  }
  if (room.clockOffsetMs) {
    char seconds[32];
    // Milliseconds become signed seconds with one decimal: 1500 gives "+1.5" and -2000 gives
    // "-2.0".
    std::snprintf(seconds, sizeof seconds, "%+.1f", static_cast<double>(*room.clockOffsetMs) / 1000.0);
    row.note = FillText(Text(TextSection::Text, kClockOff), seconds);
  }
  // Only an IPv4 address, as rooms report theirs, is connected to: a made-up name in a state
  // message cannot send the controller anywhere else.
  const std::optional<Ipv4> address = ParseIpv4(room.address);
  // Offline is checked first. An online room whose address does not parse as IPv4, or parses to 0,
  // is not choosable.
  if (!room.online) {
    row.whyNot = FillText(Text(TextSection::Message, kOfflineChoice), row.room);
  } else if (!address || *address == 0) {
    row.whyNot = FillText(Text(TextSection::Message, kNoAddressChoice), row.room);
  } else {
    row.choosable = true;
  }
  return row;
}

// Rows come in the order that directory_.Rooms() returns them.
std::vector<RoomRow> RoomsModel::Rows() const {
  std::vector<RoomRow> rows;
  for (const RoomSummary* room : directory_.Rooms()) rows.push_back(RowOf(*room));
  return rows;
}

// Looks the room up afresh, because it may have gone or changed since the rows were shown.
RoomChoice RoomsModel::Choose(std::string_view room) const {
  RoomChoice choice;
  const RoomSummary* summary = directory_.Find(room);
  if (summary == nullptr) {
    choice.whyNot =
        FillText(Text(TextSection::Message, rooms_text::kGoneChoice), ValidUtf8(room));
    return choice;
  }
  const RoomRow row = RowOf(*summary);
  if (!row.choosable) {
    choice.whyNot = row.whyNot;
    return choice;
  }
  choice.ok = true;
  choice.host = summary->address;
  // The reported port is narrowed to 16 bits; 0 stands for the controller's own command port.
  choice.commandPort = static_cast<uint16_t>(summary->commandPort);
  return choice;
}
