#include "rooms/reconnect_backoff.h"

#include <gtest/gtest.h>

namespace {

// low always draws 0 and gets the shortest wait, high draws base / 2 and gets the longest; the
// sixth and seventh waits both stay at the 30 s cap, from 22500 to 37500 ms.
TEST(ReconnectBackoff, DoublesUpToHalfAMinuteWithinAQuarterAndStartsOverWhenConnected) {
  ReconnectBackoff low, high;
  const int64_t bases[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (const int64_t base : bases) {
    EXPECT_EQ(low.NextDelayMs(0), base - base / 4);
    EXPECT_EQ(high.NextDelayMs(static_cast<uint32_t>(base / 2)), base + base / 4);
  }
  low.Connected();
  EXPECT_EQ(low.NextDelayMs(0), 750);
  ReconnectBackoff any;
  // Every draw, 4000000000 included, is brought into 750 to 1250 ms by the modulo.
  for (uint32_t r : {7u, 4'000'000'000u, 123'456u}) {
    const int64_t delay = any.NextDelayMs(r);
    EXPECT_GE(delay, 750);
    EXPECT_LE(delay, 1250);
    any.Connected();
  }
}
}  // namespace
