// The controller's rooms window on arbitrary input: the first line is what an operator types
// as the broker, the rest a room's state message from the broker. A broker that is read back
// is one host of the allowed characters with a port in range, and reads the same again as
// the window shows it. Every text of a room's row is valid UTF-8 without NUL bytes (GTK
// shows nothing else), and a room can be chosen only when it is online with an IPv4 address,
// which is then where the controller would connect.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ipv4_text.h"
#include "controller/rooms_model.h"
#include "fuzz/fuzz_check.h"

namespace {

bool ShowableText(const std::string& text) {
  return text.find('\0') == std::string::npos && IsValidUtf8(text);
}

void CheckBrokerHost(std::string_view typed) {
  std::string error;
  const std::optional<BrokerHost> read = ReadBrokerHost(typed, error);
  if (!read) {
    FUZZ_CHECK(!error.empty());
    return;
  }
  FUZZ_CHECK(!read->host.empty() && read->host.size() <= 253);
  FUZZ_CHECK(read->host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789.-_:") == std::string::npos);
  FUZZ_CHECK(!read->port || (*read->port >= 1 && *read->port <= 65535));
  const std::string shown = BrokerPlace(read->host, read->port.value_or(kDefaultBrokerPort));
  const std::optional<BrokerHost> again = ReadBrokerHost(shown, error);
  FUZZ_CHECK(again && again->host == read->host &&
             again->port == read->port.value_or(kDefaultBrokerPort));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  CheckBrokerHost(input.substr(0, newline));
  const std::string_view state =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  RoomsModel model({});
  model.Connecting("broker", kDefaultBrokerPort);
  BrokerEvent event;
  event.topic = "qortavo/rooms/fuzz/state";
  event.payload = std::string(state);
  event.payloadBytes = state.size();
  model.Take(event);
  for (const RoomRow& row : model.Rows()) {
    for (const std::string* text : {&row.room, &row.state, &row.mode, &row.countdown,
                                    &row.colour, &row.stage, &row.groups, &row.address,
                                    &row.note, &row.whyNot}) {
      FUZZ_CHECK(ShowableText(*text));
    }
    const RoomChoice choice = model.Choose(row.room);
    FUZZ_CHECK(choice.ok == row.choosable);
    FUZZ_CHECK(!choice.ok || (row.online && ParseIpv4(choice.host).has_value()));
    FUZZ_CHECK(choice.ok || !choice.whyNot.empty());
  }
  FUZZ_CHECK(ShowableText(model.StatusText()));
  return 0;
}
