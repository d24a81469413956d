/*
 * Accepts a port written in decimal digits only, refusing signs, blanks, prefixes and any extra
 * text.
 */
#include "rooms/broker_port.h"

std::optional<int> ReadBrokerPort(std::string_view text) {
  // At most five digits keeps the value below 100000, so the int cannot overflow.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}
