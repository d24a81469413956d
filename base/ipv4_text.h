#pragma once
// IPv4 addresses as operators write them in settings and options.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// An IPv4 address in host byte order.
using Ipv4 = uint32_t;

// A dotted quad of four decimal parts from 0 to 255 ("192.168.10.7"). Leading zeros are
// refused ("010" reads as octal to some tools and decimal to others), as are blanks, signs
// and anything else.
std::optional<Ipv4> ParseIpv4(std::string_view text);

// A decimal number without sign or leading zero, at most `maxValue` (three digits at most).
std::optional<int> ParseSmallDecimal(std::string_view text, int maxValue);

std::string Ipv4Text(Ipv4 address);
