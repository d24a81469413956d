/*
 * Parses and prints dotted-quad IPv4 addresses, and ParseSmallDecimal checks each of the four
 * parts.
 */
#include "base/ipv4_text.h"

std::optional<int> ParseSmallDecimal(std::string_view text, int maxValue) {
  // With at most three digits the value stays at or below 999, so int cannot overflow.
  if (text.empty() || text.size() > 3) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > maxValue) return std::nullopt;
  return value;
}

std::optional<Ipv4> ParseIpv4(std::string_view text) {
  Ipv4 address = 0;
  for (int part = 0; part < 4; ++part) {
    const size_t dot = text.find('.');
    const bool last = part == 3;
    // Parts 0 to 2 must end at a dot and part 3 must not. "1.2.3" fails at part 2, which has no
    // dot, and "1.2.3.4.5" fails at part 3, which still has one.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const std::optional<int> value = ParseSmallDecimal(text.substr(0, dot), 255);
    if (!value) return std::nullopt;
    address = (address << 8) | static_cast<Ipv4>(*value);
    if (!last) text.remove_prefix(dot + 1);
  }
  return address;
}

std::string Ipv4Text(Ipv4 address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}
