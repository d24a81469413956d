#pragma once
#include <cstdint>

// The program's one monotonic millisecond clock. Code that measures elapsed time takes a
// Clock& so that tests can drive it with a fake in no time.
class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary fixed point; never goes backwards.
  virtual int64_t NowMs() const = 0;
};

// The real clock (CLOCK_MONOTONIC).
class SteadyClock final : public Clock {
 public:
  int64_t NowMs() const override;
};

// The process-wide real clock.
const Clock& SystemClock();
