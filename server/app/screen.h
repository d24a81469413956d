#pragma once
// The server's screen: a borderless window over the first monitor with the "TAVO System" menu
// (windowed mode, screenMode 1) or the same window full screen on the first monitor without
// the menu (screenMode 2). The frame is shown unscaled at (0, 0) of the canvas.
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>

#include "server/cairo_holders.h"
#include "server/key_repeat.h"

enum class ScreenMode : int { Windowed = 1, FullScreen = 2 };

// Menu item ids of the display window.
enum ScreenMenuItem : int {
  MenuReload = 1,
  MenuNextScreen = 90,
  MenuSwitchFullScreen = 96,
  MenuSettings = 97,
  MenuClose = 99,
};

class Screen {
 public:
  struct Actions {
    std::function<void()> reload;      // F5, "Reload"
    std::function<void()> toggleMode;  // F8, "Switch to Fullscreen"
    std::function<void()> quit;        // Escape, "Close (Escape)"
  };

  explicit Screen(Actions actions);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Opens the window for the mode; false when no window could be opened.
  bool Open(ScreenMode mode);
  void Close();
  bool IsOpen() const { return window_ != nullptr; }
  ScreenMode mode() const { return mode_; }

  // Frame size for the open mode: 1920 x 1080, less the menu bar in windowed mode.
  int frameWidth() const { return frameWidth_; }
  int frameHeight() const { return frameHeight_; }

  // Shows this frame at the next paint; the screen keeps a reference until the next frame.
  void Show(cairo_surface_t* frame);

  // Moves the window to the right of the first monitor when there are two or more.
  void MoveToNextMonitor();

  // Dispatches one menu item id; other ids are ignored.
  void HandleMenuItem(int id);

 private:
  static gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
  static gboolean OnKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer self);
  bool TogglePress(GdkEventKey* event);
  static gboolean OnKeyRelease(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static gboolean OnFocusOut(GtkWidget* widget, GdkEventFocus* event, gpointer self);
  static gboolean OnDelete(GtkWidget* widget, GdkEvent* event, gpointer self);
  GtkWidget* BuildMenuBar();

  Actions actions_;
  ScreenMode mode_ = ScreenMode::Windowed;
  GtkWidget* window_ = nullptr;  // owned by GTK's toplevel list; destroyed in Close()
  GtkWidget* canvas_ = nullptr;
  int frameWidth_ = 1920;
  int frameHeight_ = 1080;
  SurfacePtr shown_;
  KeyRepeatFilter toggleKeys_;  // F2 and F8; kept across the window a switch replaces
  uint64_t windowNumber_ = 0;   // counts the windows opened, so a replaced one is told apart
  bool closing_ = false;        // the window is being destroyed; its focus loss is no signal
};
