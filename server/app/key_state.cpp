/*
 * Reads the X11 keymap to tell whether one key is held; on any other display it answers true.
 */
#include "server/app/key_state.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

bool KeyboardHoldsKey(GdkWindow* window, unsigned hardwareKeycode) {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = window != nullptr ? gdk_window_get_display(window) : nullptr;
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    char keys[32] = {};
    XQueryKeymap(GDK_DISPLAY_XDISPLAY(display), keys);
    if (hardwareKeycode >= 256) return true;
    // The keymap holds one bit per key code in 32 bytes, so key code 38 is bit 6 of byte 4.
    const auto bits = static_cast<unsigned char>(keys[hardwareKeycode / 8]);
    return ((bits >> (hardwareKeycode % 8)) & 1u) != 0;
  }
#endif
  return true;
}
