/*
 * Opens one borderless GTK window over the first monitor, either with the "TAVO System" menu bar
 * or full screen without it, paints the latest frame unscaled into a drawing area, and passes menu
 * choices and function keys through HandleMenuItem to the caller's Actions. Open closes any
 * earlier window first, counts the windows it opens and fixes the frame size from the mode. Show
 * keeps the frame and queues a paint. F2 and F8 go through a key-repeat filter that is told the
 * window number, and a focus loss clears that filter except while Close is destroying the window.
 */
#include "server/app/screen.h"

#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <string>

#include "base/platform.h"

#include "server/app/key_state.h"

namespace {

constexpr int kFullWidth = 1920;
constexpr int kFullHeight = 1080;

// Without a default display or a monitor 0, the area stays 1920 x 1080 at (0, 0), so Open can
// still size and place the window.
GdkRectangle FirstMonitorGeometry() {
  GdkRectangle area{0, 0, kFullWidth, kFullHeight};
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr) {
    if (GdkMonitor* monitor = gdk_display_get_monitor(display, 0)) {
      gdk_monitor_get_geometry(monitor, &area);
    }
  }
  return area;
}

// Zero when there is no display, which makes MoveToNextMonitor return without moving.
int MonitorCount() {
  GdkDisplay* display = gdk_display_get_default();
  return display ? gdk_display_get_n_monitors(display) : 0;
}

}  // namespace

Screen::Screen(Actions actions) : actions_(std::move(actions)) {}

Screen::~Screen() { Close(); }

GtkWidget* Screen::BuildMenuBar() {
  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* top = gtk_menu_item_new_with_label("TAVO System");
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);

  struct Item {
    int id;  // 0 = separator
    const char* text;
    guint key;
  };
  // The keys are handled by the window itself (they must also work in full screen, where the
  // menu is hidden); the menu only shows them.
  const Item items[] = {
      {MenuReload, "Reload", GDK_KEY_F5},
      {0, nullptr, 0},
      {MenuNextScreen, "Set to next Screen", GDK_KEY_F2},
      {MenuSwitchFullScreen, "Switch to Fullscreen", GDK_KEY_F8},
      {0, nullptr, 0},
      {MenuSettings, "Settings", 0},
      {0, nullptr, 0},
      {MenuClose, "Close (Escape)", 0},
  };
  for (const Item& item : items) {
    GtkWidget* entry;
    if (item.id == 0) {
      entry = gtk_separator_menu_item_new();
    } else {
      entry = gtk_menu_item_new_with_label(item.text);
      if (item.key != 0) {
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(entry));
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), item.key, GdkModifierType(0));
      }
      // The id travels on the widget itself, so one shared activate callback can tell the entries
      // apart.
      g_object_set_data(G_OBJECT(entry), "tavo-item-id", GINT_TO_POINTER(item.id));
      // The lambda captures nothing, so the leading + turns it into a plain function pointer for
      // G_CALLBACK; the Screen arrives as the user data.
      g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* menuItem, gpointer self) {
                         const int id = GPOINTER_TO_INT(
                             g_object_get_data(G_OBJECT(menuItem), "tavo-item-id"));
                         static_cast<Screen*>(self)->HandleMenuItem(id);
                       }),
                       this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  return bar;
}

bool Screen::Open(ScreenMode mode) {
  // Only one window exists at a time. The counter below grows once per opened window, and
  // TogglePress hands it to the key filter.
  Close();
  // The last frame has the other mode's size; the new window shows black until its own
  // first frame arrives.
  shown_.reset();
  mode_ = mode;
  const GdkRectangle monitor = FirstMonitorGeometry();

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window_ == nullptr) return false;
  ++windowNumber_;
  gtk_window_set_title(GTK_WINDOW(window_), std::string(platform::kServer.name).c_str());
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(OnKeyPress), this);
  g_signal_connect(window_, "key-release-event", G_CALLBACK(OnKeyRelease), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(OnFocusOut), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);

  int menuHeight = 0;
  if (mode == ScreenMode::Windowed) {
    GtkWidget* bar = BuildMenuBar();
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
    int natural = 0;
    // The larger of the minimum and natural heights is taken off 1080, so a bar of 28 px leaves a
    // 1920 x 1052 frame.
    gtk_widget_get_preferred_height(bar, &menuHeight, &natural);
    menuHeight = std::max(menuHeight, natural);
  }

  canvas_ = gtk_drawing_area_new();
  gtk_box_pack_start(GTK_BOX(box), canvas_, TRUE, TRUE, 0);
  g_signal_connect(canvas_, "draw", G_CALLBACK(OnDraw), this);

  frameWidth_ = kFullWidth;
  // The frame size depends only on the mode, not on the monitor: full screen is always 1920 x
  // 1080.
  frameHeight_ = kFullHeight - (mode == ScreenMode::Windowed ? menuHeight : 0);

  // Both modes cover the first monitor by size and position, so they also look right where
  // no window manager carries out the full-screen request.
  gtk_window_set_default_size(GTK_WINDOW(window_), monitor.width, monitor.height);
  gtk_window_move(GTK_WINDOW(window_), monitor.x, monitor.y);
  if (mode == ScreenMode::FullScreen) {
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    gtk_window_fullscreen_on_monitor(GTK_WINDOW(window_), gtk_widget_get_screen(window_), 0);
  }
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
  return true;
}

void Screen::Close() {
  if (window_ != nullptr) {
    // Destroying the window makes it lose the focus. While closing_ is set, OnFocusOut leaves the
    // key filter alone, so a key still held across a mode switch is not seen as a new press.
    closing_ = true;
    gtk_widget_destroy(window_);
    closing_ = false;
    window_ = nullptr;
    canvas_ = nullptr;
  }
}

void Screen::Show(cairo_surface_t* frame) {
  // Replacing shown_ drops the previous frame. With no canvas open, nothing is queued, and the
  // next Open resets shown_ anyway.
  shown_ = ShareSurface(frame);
  if (canvas_ != nullptr) gtk_widget_queue_draw(canvas_);
}

void Screen::MoveToNextMonitor() {
  if (window_ == nullptr || MonitorCount() < 2) return;
  const GdkRectangle first = FirstMonitorGeometry();
  // The window's left edge goes to the first monitor's right edge at y 0; a first monitor 1920
  // wide at (0, 0) puts it at (1920, 0).
  gtk_window_move(GTK_WINDOW(window_), first.x + first.width, 0);
}

void Screen::HandleMenuItem(int id) {
  switch (id) {
    case MenuReload:
      if (actions_.reload) actions_.reload();
      break;
    case MenuNextScreen:
      MoveToNextMonitor();
      break;
    case MenuSwitchFullScreen:
      if (actions_.toggleMode) actions_.toggleMode();
      break;
    case MenuClose:
      if (actions_.quit) actions_.quit();
      break;
    default:
      break;
  }
}

gboolean Screen::OnDraw(GtkWidget*, cairo_t* cr, gpointer self) {
  auto* screen = static_cast<Screen*>(self);
  if (screen->shown_) {
    // Painted at (0, 0) without scaling; returning TRUE ends the draw handling here.
    cairo_set_source_surface(cr, screen->shown_.get(), 0, 0);
    cairo_paint(cr);
  } else {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
  }
  return TRUE;
}

gboolean Screen::OnKeyPress(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* screen = static_cast<Screen*>(self);
  // F5 and Escape act on every press, auto-repeat included. F2 and F8 act only when TogglePress
  // lets the press through, so holding one does not switch over and over. Other keys return FALSE
  // and go on to GTK.
  switch (event->keyval) {
    case GDK_KEY_F5:
      screen->HandleMenuItem(MenuReload);
      return TRUE;
    case GDK_KEY_F2:
      if (screen->TogglePress(event)) screen->HandleMenuItem(MenuNextScreen);
      return TRUE;
    case GDK_KEY_F8:
      if (screen->TogglePress(event)) screen->HandleMenuItem(MenuSwitchFullScreen);
      return TRUE;
    case GDK_KEY_Escape:
      screen->HandleMenuItem(MenuClose);
      return TRUE;
    default:
      return FALSE;
  }
}

bool Screen::TogglePress(GdkEventKey* event) {
  // The keyboard check is passed as a callable, so the key's physical state is asked for only when
  // the filter calls it.
  return toggleKeys_.Press(event->keyval, windowNumber_, [event] {
    return KeyboardHoldsKey(event->window, event->hardware_keycode);
  });
}

gboolean Screen::OnKeyRelease(GtkWidget*, GdkEventKey* event, gpointer self) {
  static_cast<Screen*>(self)->toggleKeys_.Release(event->keyval);
  // FALSE lets the release go on to any other handlers.
  return FALSE;
}

gboolean Screen::OnFocusOut(GtkWidget*, GdkEventFocus*, gpointer self) {
  auto* screen = static_cast<Screen*>(self);
  // Keys released while another window has the focus never reach the screen. A window that
  // a switch replaces loses the focus too, but the key that made the switch is still down.
  if (!screen->closing_) screen->toggleKeys_.Forget();
  return FALSE;
}

gboolean Screen::OnDelete(GtkWidget*, GdkEvent*, gpointer) {
  // The window has no border; a close request from elsewhere (a window manager) is ignored,
  // like a click on a close control would be.
  return TRUE;
}
