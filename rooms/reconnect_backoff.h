#pragma once
// The wait before each new attempt to reach the broker: 1 s, doubling up to 30 s, each
// within a quarter of that either way so that rooms cut off together do not all return in
// the same instant. Connected resets it.
#include <cstdint>

class ReconnectBackoff {
 public:
  static constexpr int64_t kFirstMs = 1000;
  static constexpr int64_t kMaxMs = 30000;
  // `random` is any value from a random source; the test passes chosen ones.
  int64_t NextDelayMs(uint32_t random);
  void Connected() { attempt_ = 0; }

 private:
  int attempt_ = 0;
};
