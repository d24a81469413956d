#pragma once
// Asks the display whether the keyboard holds a key down right now. Kept apart from the
// screen: the X headers it needs define names (Screen, Window) that clash with ours.
#include <gdk/gdk.h>

// True when the key with this hardware code is down on the keyboard of `window`'s display.
// Where the display cannot be asked (not X11), the key counts as down.
bool KeyboardHoldsKey(GdkWindow* window, unsigned hardwareKeycode);
