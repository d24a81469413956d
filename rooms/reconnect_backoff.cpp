#include "rooms/reconnect_backoff.h"

#include <algorithm>

int64_t ReconnectBackoff::NextDelayMs(uint32_t random) {
  int64_t base = kFirstMs;
  for (int i = 0; i < attempt_ && base < kMaxMs; ++i) base *= 2;
  base = std::min(base, kMaxMs);
  ++attempt_;
  // From three quarters to five quarters of the base.
  const int64_t spread = base / 2;
  return base - base / 4 + static_cast<int64_t>(random % static_cast<uint32_t>(spread + 1));
}
