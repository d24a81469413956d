#pragma once
#include <atomic>

#include "base/clock.h"

// A clock that only moves when the test moves it. Safe to read from other threads.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t startMs = 1'000'000) : nowMs_(startMs) {}
  int64_t NowMs() const override { return nowMs_.load(); }
  void Advance(int64_t ms) { nowMs_ += ms; }
  void Set(int64_t ms) { nowMs_ = ms; }

 private:
  std::atomic<int64_t> nowMs_;
};
