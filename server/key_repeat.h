#pragma once
// Holding a key down makes the keyboard repeat its press. The screen's toggles (F8 switches
// the output, F2 moves the window) act on a key going down, not on its repeats: a held F8
// switches once instead of flipping the output back and forth.
//
// A repeat is a press of a key whose release has not come. The switch replaces the window,
// so the filter lives beside the screen and knows which window took a press: the release of
// a key tapped faster than the switch went to the window that is gone, and a press reaching
// the new window is then only a repeat if the keyboard still holds the key down.
#include <cstdint>
#include <functional>
#include <map>

class KeyRepeatFilter {
 public:
  // A press of key on the window numbered `window`: true when the key went down now, false
  // for a repeat. keyIsDown is asked only for a press on another window than the one that
  // took the key's last press.
  bool Press(unsigned key, uint64_t window, const std::function<bool()>& keyIsDown);
  // The key came up; its next press acts again.
  void Release(unsigned key) { held_.erase(key); }
  // The releases of held keys may go elsewhere (the keyboard focus left the screen).
  void Forget() { held_.clear(); }

 private:
  std::map<unsigned, uint64_t> held_;  // key -> window that took its last press
};
