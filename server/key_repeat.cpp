/*
 * Each key remembers the window of its last press; a press on that window is a repeat, and
 * elsewhere keyIsDown decides.
 */
#include "server/key_repeat.h"

bool KeyRepeatFilter::Press(unsigned key, uint64_t window, const std::function<bool()>& keyIsDown) {
  const auto [entry, fresh] = held_.try_emplace(key, window);
  if (fresh) return true;
  if (entry->second == window) return false;
  entry->second = window;
  return !keyIsDown();
}
