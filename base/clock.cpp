/*
 * SteadyClock reads std::chrono::steady_clock in milliseconds, and SystemClock hands out one
 * shared instance.
 */
#include "base/clock.h"

#include <chrono>

int64_t SteadyClock::NowMs() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

const Clock& SystemClock() {
  // A function-local static is built once, on the first call, and lives until exit.
  static const SteadyClock clock;
  return clock;
}
