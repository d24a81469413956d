#pragma once
// Small GTK pieces shared by the controller's sub-windows: a window laid out by pixel
// positions, styling of single widgets, and the queue through which a modal window hands its
// events to the code that runs it.
#include <gtk/gtk.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/latin1.h"  // ValidUtf8 for every text a widget shows

// The window that sub-windows belong to (the main window); nullptr when there is none.
using ParentWindow = std::function<GtkWidget*()>;

struct WidgetDestroyer {
  void operator()(GtkWidget* widget) const { gtk_widget_destroy(widget); }
};
using OwnedWidget = std::unique_ptr<GtkWidget, WidgetDestroyer>;


// Applies `css` (declarations for the widget's own node, e.g. "color: #fff;") to this widget
// alone.
void StyleWidget(GtkWidget* widget, std::string_view declarations);

// Applies a whole style sheet to this widget alone, for rules on its inner nodes
// ("progressbar progress { ... }").
void StyleWidgetSheet(GtkWidget* widget, std::string_view css);

// Color of a widget's text, given as three channels.
void SetTextColor(GtkWidget* widget, int red, int green, int blue);

// Buttons keep the size of their layout rectangle instead of the theme's generous padding.
void MakeCompact(GtkWidget* button);

// A new top-level window of the given inner size with a fixed layout inside, not resizable,
// modal over `parent` when there is one, black when `black`. The fixed layout is returned in
// `layout`.
GtkWidget* NewSubWindow(std::string_view title, int width, int height, GtkWidget* parent,
                        bool black, GtkWidget** layout);

// The sub-window made by NewSubWindow that was opened last and is still shown, or nullptr. A
// message box belongs over it: the operator is working there.
GtkWidget* TopSubWindow();

// Puts `widget` at x, y with the size width x height into a fixed layout; returns it.
GtkWidget* Place(GtkWidget* layout, GtkWidget* widget, int x, int y, int width, int height);

// A compact button showing `caption`, placed like Place; a click calls onClicked(button, data).
GtkWidget* PlaceButton(GtkWidget* layout, std::string_view caption, GCallback onClicked,
                       gpointer data, int x, int y, int width, int height);

// A label for a fixed layout: xalign 0 left, 0.5 centred, 1 right.
GtkWidget* NewLabel(std::string_view text, float xalign);

// Events of a modal window, queued by its signal handlers and taken by the code that runs
// it. Next() runs a main loop of its own until an event is there, so the window stays alive
// and the rest of the program waits, as for a dialog.
template <typename Event>
class ModalEvents {
 public:
  ModalEvents() : loop_(g_main_loop_new(nullptr, FALSE)) {}
  ~ModalEvents() { g_main_loop_unref(loop_); }
  ModalEvents(const ModalEvents&) = delete;
  ModalEvents& operator=(const ModalEvents&) = delete;

  void Push(Event event) {
    events_.push_back(std::move(event));
    if (g_main_loop_is_running(loop_)) g_main_loop_quit(loop_);
  }

  Event Next() {
    while (events_.empty()) g_main_loop_run(loop_);
    Event event = std::move(events_.front());
    events_.pop_front();
    return event;
  }

  void Clear() { events_.clear(); }

 private:
  GMainLoop* loop_;
  std::deque<Event> events_;
};
