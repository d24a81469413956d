#pragma once
// Which peers may connect: the "allowfrom" list of IPv4 addresses and CIDR ranges, and the
// note that keeps a refused address from filling the log. Plain values; the net server asks
// before it reads a byte from a new connection.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ipv4_text.h"

struct AddressRange {
  Ipv4 network = 0;
  int prefix = 32;  // 0 to 32 leading bits that must match
  bool Contains(Ipv4 address) const;
};

struct AddressList {
  std::vector<AddressRange> ranges;  // empty: everyone may connect
  bool Allows(Ipv4 address) const;
};

struct AddressListParse {
  std::optional<AddressList> list;  // set when every entry was good
  std::string error;                // otherwise: which entry is wrong and why
};

// Parses a comma-separated list of addresses ("10.1.2.3") and ranges ("192.168.10.0/24").
// Blanks and tabs around entries are ignored. An empty or blank text gives the empty list
// (everyone). Any bad entry (an empty one between commas included) fails the whole list, so
// that a typing mistake never opens the server to everyone; so does a range with bits set
// behind its prefix ("192.168.10.5/24"), which is usually a mistyped prefix.
AddressListParse ParseAddressList(std::string_view text);

// Remembers when each refused address was last reported, so that a peer that keeps trying
// is reported once per interval, not once per attempt. Bounded: addresses whose interval has
// passed are forgotten when the table grows, and while more than kPruneAbove addresses are
// remembered, new ones are not reported.
class RefusalNotes {
 public:
  static constexpr int64_t kIntervalMs = 60'000;
  static constexpr size_t kPruneAbove = 4096;

  // True when a refusal of `address` at nowMs should be reported.
  bool ShouldReport(Ipv4 address, int64_t nowMs);

 private:
  std::map<Ipv4, int64_t> lastReportMs_;
};
