#include "server/key_repeat.h"

#include <gtest/gtest.h>

namespace {

constexpr unsigned kF8 = 0xffc5;
constexpr unsigned kF2 = 0xffbf;

// The keyboard's answer when asked; counts the questions.
struct Keyboard {
  bool down = true;
  int asked = 0;
  std::function<bool()> IsDown() {
    return [this] {
      ++asked;
      return down;
    };
  }
};

TEST(KeyRepeatFilter, HeldKeyActsOnceUntilReleased) {
  KeyRepeatFilter keys;
  Keyboard keyboard;
  EXPECT_TRUE(keys.Press(kF8, 1, keyboard.IsDown()));
  EXPECT_FALSE(keys.Press(kF8, 1, keyboard.IsDown()));
  EXPECT_FALSE(keys.Press(kF8, 1, keyboard.IsDown()));
  keys.Release(kF8);
  EXPECT_TRUE(keys.Press(kF8, 1, keyboard.IsDown()));
  EXPECT_EQ(keyboard.asked, 0);  // one window: the releases tell everything
}

TEST(KeyRepeatFilter, KeysAreHeldApart) {
  KeyRepeatFilter keys;
  Keyboard keyboard;
  EXPECT_TRUE(keys.Press(kF8, 1, keyboard.IsDown()));
  EXPECT_TRUE(keys.Press(kF2, 1, keyboard.IsDown()));
  keys.Release(kF2);
  EXPECT_FALSE(keys.Press(kF8, 1, keyboard.IsDown()));
  EXPECT_TRUE(keys.Press(kF2, 1, keyboard.IsDown()));
}

// F8 replaced window 1 by window 2 while the key was still held: its repeats reach window 2.
TEST(KeyRepeatFilter, RepeatsOnTheNewWindowAreStillRepeats) {
  KeyRepeatFilter keys;
  Keyboard keyboard;
  EXPECT_TRUE(keys.Press(kF8, 1, keyboard.IsDown()));
  EXPECT_FALSE(keys.Press(kF8, 2, keyboard.IsDown()));
  EXPECT_FALSE(keys.Press(kF8, 2, keyboard.IsDown()));
  EXPECT_EQ(keyboard.asked, 1);
  keys.Release(kF8);
  EXPECT_TRUE(keys.Press(kF8, 2, keyboard.IsDown()));
}

// A tap faster than the switch: its release went to the window that is gone. The next tap
// on the new window acts.
TEST(KeyRepeatFilter, PressAfterALostReleaseActs) {
  KeyRepeatFilter keys;
  Keyboard keyboard;
  EXPECT_TRUE(keys.Press(kF8, 1, keyboard.IsDown()));
  keyboard.down = false;
  EXPECT_TRUE(keys.Press(kF8, 2, keyboard.IsDown()));
  // That press belongs to window 2 now; without its release a further press is a repeat.
  EXPECT_FALSE(keys.Press(kF8, 2, keyboard.IsDown()));
}

TEST(KeyRepeatFilter, ForgetLetsTheNextPressAct) {
  KeyRepeatFilter keys;
  Keyboard keyboard;
  EXPECT_TRUE(keys.Press(kF8, 1, keyboard.IsDown()));
  keys.Forget();
  EXPECT_TRUE(keys.Press(kF8, 1, keyboard.IsDown()));
}

}  // namespace
