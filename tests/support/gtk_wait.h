#pragma once
// Waiting on a real GTK display in tests: every wait turns the main loop and ends at a
// deadline.
#include <gtk/gtk.h>

#include <functional>
#include <memory>

#include "base/clock.h"

// Runs the default main loop until `done` holds or timeoutMs have passed; whether it held.
template <typename Done>
bool RunGtkUntil(Done done, int timeoutMs = 5000) {
  const int64_t deadline = SystemClock().NowMs() + timeoutMs;
  while (!done()) {
    if (SystemClock().NowMs() >= deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
  }
  return true;
}

// Handles whatever is pending, e.g. to let a new window lay itself out.
inline void SettleGtk() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Where `widget` lies inside `window`'s client area.
inline GdkRectangle PlaceIn(GtkWidget* widget, GtkWidget* window) {
  GtkAllocation size{};
  gtk_widget_get_allocation(widget, &size);
  int x = 0;
  int y = 0;
  gtk_widget_translate_coordinates(widget, window, 0, 0, &x, &y);
  return {x, y, size.width, size.height};
}

// A window that will be shown by code the test is about to call, found by its title among the
// top-level windows; nullptr when there is none.
inline GtkWidget* FindWindowTitled(const char* title) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    const char* its = gtk_window_get_title(window);
    if (its != nullptr && g_str_equal(its, title) && gtk_widget_get_visible(GTK_WIDGET(window))) {
      found = GTK_WIDGET(window);
    }
  }
  g_list_free(windows);
  return found;
}

// Runs `step` on the main loop every intervalMs until it returns false. For tests that
// operate a modal window while the code under test runs its loop.
inline void RepeatOnGtk(int intervalMs, std::function<bool()> step) {
  using Step = std::function<bool()>;
  auto owned = std::make_unique<Step>(std::move(step));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(intervalMs),
      [](gpointer data) -> gboolean {
        return (*static_cast<Step*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      owned.release(),
      [](gpointer data) { const std::unique_ptr<Step> done(static_cast<Step*>(data)); });
}
