#pragma once
// Waiting on the default GLib main context in tests: every wait turns the loop and ends at a
// deadline.
#include <glib.h>

#include "base/clock.h"

// Runs the default main loop until `done` holds or timeoutMs have passed; whether it held.
template <typename Done>
bool RunLoopUntil(Done done, int timeoutMs = 10000) {
  const int64_t deadline = SystemClock().NowMs() + timeoutMs;
  while (!done()) {
    if (SystemClock().NowMs() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(500);
  }
  return true;
}
