/*
 * Parses and applies the list of IPv4 addresses and CIDR ranges allowed to connect, and limits how
 * often refused addresses are reported. ParseAddressList splits the text at commas into
 * AddressRange values, each a network and a prefix length. AddressList::Allows then tests an
 * address against each range with a mask built from the prefix. RefusalNotes keeps the last report
 * time of each address in a map that it prunes once the map grows beyond a limit.
 */
#include "server/access_list.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Keeps the top `prefix` bits, so 24 gives a mask with the low eight bits clear. Prefix 0 returns
// 0 directly instead of shifting by 32, a shift the language does not define for a 32-bit value.
Ipv4 MaskOf(int prefix) { return prefix == 0 ? 0u : ~Ipv4{0} << (32 - prefix); }

}  // namespace

bool AddressRange::Contains(Ipv4 address) const {
  const Ipv4 mask = MaskOf(prefix);
  return (address & mask) == (network & mask);
}

bool AddressList::Allows(Ipv4 address) const {
  if (ranges.empty()) return true;
  for (const AddressRange& range : ranges) {
    if (range.Contains(address)) return true;
  }
  return false;
}

AddressListParse ParseAddressList(std::string_view text) {
  AddressListParse result;
  AddressList list;
  if (Trim(text).empty()) {
    result.list = std::move(list);
    return result;
  }
  for (;;) {
    // When no comma is left, find gives npos and substr takes the rest of the text as the last
    // entry.
    const size_t comma = text.find(',');
    const std::string_view entry = Trim(text.substr(0, comma));
    const std::string quoted = "\"" + std::string(entry) + "\"";
    if (entry.empty()) {
      result.error = "allowfrom has an empty entry between commas";
      return result;
    }
    const size_t slash = entry.find('/');
    const std::optional<Ipv4> address = ParseIpv4(entry.substr(0, slash));
    if (!address) {
      result.error = "allowfrom entry " + quoted + " is not an IPv4 address or range";
      return result;
    }
    AddressRange range{*address, 32};
    if (slash != std::string_view::npos) {
      const std::optional<int> prefix = ParseSmallDecimal(entry.substr(slash + 1), 32);
      if (!prefix) {
        result.error = "allowfrom entry " + quoted + " has a prefix that is not 0 to 32";
        return result;
      }
      range.prefix = *prefix;
      if ((range.network & ~MaskOf(range.prefix)) != 0) {
        result.error = "allowfrom entry " + quoted + " has address bits set behind its /" +
                       std::to_string(range.prefix) + " (did you mean " +
                       Ipv4Text(range.network & MaskOf(range.prefix)) + "/" +
                       std::to_string(range.prefix) + "?)";
        return result;
      }
    }
    list.ranges.push_back(range);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  result.list = std::move(list);
  return result;
}

bool RefusalNotes::ShouldReport(Ipv4 address, int64_t nowMs) {
  // Pruning runs only above kPruneAbove entries and drops those whose interval has passed, so a
  // table that stays small is never scanned.
  if (lastReportMs_.size() > kPruneAbove) {
    std::erase_if(lastReportMs_,
                  [nowMs](const auto& entry) { return nowMs - entry.second >= kIntervalMs; });
  }
  const auto found = lastReportMs_.find(address);
  if (found != lastReportMs_.end()) {
    if (nowMs - found->second < kIntervalMs) return false;
    found->second = nowMs;
    return true;
  }
  // Thousands of addresses within one interval: a flood, whose every address is not worth
  // a line of its own.
  if (lastReportMs_.size() > kPruneAbove) return false;
  lastReportMs_.emplace(address, nowMs);
  return true;
}
