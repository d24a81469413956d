/*
 * Shows one progress window per default file being written, and writes the files with or without a
 * display. FollowEntry builds an undecorated fixed-layout window and runs a private GMainLoop. A
 * 20 ms Refresh timer polls the writer, updates the labels and bar, and enables the button once
 * the writer finishes. It quits the loop on a press, or, for a successful self-closing window,
 * through a delayed CloseAfterDelay. All callbacks share one WindowRun on FollowEntry's stack, so
 * its timers are removed and its window destroyed before FollowEntry returns.
 */
#include "controller/default_files_window.h"

#include <gtk/gtk.h>

#include <string>

#include "base/glib_sources.h"
#include "base/platform.h"
#include "gtkui/widgets.h"

namespace {

constexpr int kWidth = 250;
constexpr int kHeight = 160;
// Refresh polls every 20 ms; a self-closing window quits 100 ms after a successful write shows
// full progress.
constexpr guint kRefreshMs = 20;
constexpr guint kSelfCloseDelayMs = 100;

// The ids match the names that Style gives the widgets, so each rule reaches one widget.
constexpr const char* kCss =
    "#tavo-default-files { background-color: #000000; }\n"
    "#tavo-default-files-title { color: rgb(233, 255, 20); }\n"
    "#tavo-default-files-percent { color: #FFFFFF; }\n";

// Everything one window run needs; lives on FollowEntry's stack for the whole run.
struct WindowRun {
  DefaultFileWriter* writer = nullptr;
  // Chooses between a window that closes on its own after a successful write and one that waits
  // for its button.
  bool selfClosing = false;
  GMainLoop* loop = nullptr;
  GtkWidget* title = nullptr;
  GtkWidget* percent = nullptr;
  GtkWidget* bar = nullptr;
  GtkWidget* button = nullptr;
  // Marks that the title has switched from "First Start", which happens on the first tick.
  bool started = false;
  // A press made before the writer finishes is kept here and acted on by Refresh once it is done.
  bool buttonPressed = false;
  // Keeps the failure texts and focus from being set again on every tick.
  bool failureShown = false;
  SourceId refreshSource;
  SourceId closeSource;
};

gboolean CloseAfterDelay(gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  // The source ends by returning G_SOURCE_REMOVE, so its holder only forgets the id instead of
  // removing it again in FollowEntry.
  run->closeSource.Forget();
  g_main_loop_quit(run->loop);
  return G_SOURCE_REMOVE;
}

gboolean Refresh(gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  if (!run->started) {
    gtk_label_set_text(GTK_LABEL(run->title), " Create Default files...");
    run->started = true;
  }
  const int percent = run->writer->Percent();
  // For example, Percent 37 sets the bar to 0.37 and the label to "37%".
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(run->bar), percent / 100.0);
  gtk_label_set_text(GTK_LABEL(run->percent), (std::to_string(percent) + "%").c_str());

  // Until the writer finishes, the button, the failure texts and closing are left alone.
  if (!run->writer->Finished()) return G_SOURCE_CONTINUE;
  // Checking sensitivity first means the waiting window's button is enabled and focused just once.
  if (!gtk_widget_get_sensitive(run->button)) {
    gtk_widget_set_sensitive(run->button, TRUE);
    gtk_widget_grab_focus(run->button);  // Enter or Space confirms
  }
  // A failure takes precedence over self-closing: either variant then waits for the button.
  if (!run->writer->Succeeded()) {
    if (!run->failureShown) {
      gtk_label_set_text(GTK_LABEL(run->title), "Can't write data!");
      gtk_button_set_label(GTK_BUTTON(run->button), "Abort!");
      gtk_widget_grab_focus(run->button);
      run->failureShown = true;
    }
  } else {
    // The active check starts a single delayed close, even though Refresh keeps ticking until the
    // loop quits.
    if (run->selfClosing && percent == 100 && !run->closeSource.active()) {
      run->closeSource.Reset(g_timeout_add(kSelfCloseDelayMs, CloseAfterDelay, run));
    }
  }
  // Quits here for a press that came while the writer was still busy.
  if (run->buttonPressed) g_main_loop_quit(run->loop);
  return G_SOURCE_CONTINUE;
}

// The button ends the window, but never before the writer is done with the file.
void ButtonPressed(GtkButton*, gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  run->buttonPressed = true;
  // Before the writer finishes the press is only recorded, and Refresh quits later.
  if (run->writer->Finished()) g_main_loop_quit(run->loop);
}

// The window has no title bar, but a window manager can still ask it to close.
gboolean CloseRequested(GtkWidget*, GdkEvent*, gpointer data) {
  // A close request counts as a press, so it too waits for the writer.
  ButtonPressed(nullptr, data);
  return TRUE;  // the run destroys the window itself
}

// The name ties the widget to its CSS rule; the provider is added to each widget rather than to
// the screen.
void Style(GtkWidget* widget, GtkCssProvider* css, const char* name) {
  gtk_widget_set_name(widget, name);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

void DefaultFilesWindow::FollowEntry(DefaultFileWriter& writer, bool selfClosing) {
  WindowRun run;
  run.writer = &writer;
  run.selfClosing = selfClosing;

  g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kCss, -1, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), std::string(platform::kController.name).c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  Style(window, css, kDefaultFilesWindowName);

  GtkWidget* fixed = gtk_fixed_new();
  gtk_widget_set_size_request(fixed, kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(window), fixed);

  // Place returns the widget it placed, so each gadget is kept in run for Refresh.
  run.title = Place(fixed, gtk_label_new("First Start"), 10, 10, 230, 30);
  gtk_label_set_xalign(GTK_LABEL(run.title), 0.0f);
  Style(run.title, css, kDefaultFilesTitleName);
  run.percent = Place(fixed, gtk_label_new("0%"), 10, 50, 230, 30);
  gtk_label_set_xalign(GTK_LABEL(run.percent), 0.5f);
  Style(run.percent, css, kDefaultFilesPercentName);
  run.bar = Place(fixed, gtk_progress_bar_new(), 10, 80, 230, 20);
  run.button = Place(fixed, gtk_button_new_with_label("Next..."), 10, 120, 230, 30);
  Style(run.button, css, kDefaultFilesButtonName);
  // The waiting window's button only makes sense once the file is written.
  gtk_widget_set_sensitive(run.button, selfClosing);

  // A loop of its own makes FollowEntry block until this window ends, while events keep being
  // dispatched.
  run.loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect(run.button, "clicked", G_CALLBACK(ButtonPressed), &run);
  g_signal_connect(window, "delete-event", G_CALLBACK(CloseRequested), &run);
  // The signals and the timer get &run, which lives only for this call; they are removed, or go
  // with the window, before it returns.
  run.refreshSource.Reset(g_timeout_add(kRefreshMs, Refresh, &run));

  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  g_main_loop_run(run.loop);

  // Both timers go before the window is destroyed, so Refresh never touches freed widgets.
  run.refreshSource.Reset();
  run.closeSource.Reset();
  gtk_widget_destroy(window);
  g_main_loop_unref(run.loop);
  // Let the window disappear from the screen before the next one opens.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

bool WriteControllerDefaultFiles(const std::string& dataDirectory) {
  const std::vector<DefaultFile> files = DefaultFileList(dataDirectory);
  // Without a display gtk_init_check fails, and the files are written through the quiet progress
  // instead of windows.
  if (gtk_init_check(nullptr, nullptr)) {
    DefaultFilesWindow window;
    return WriteDefaultFiles(files, window);
  }
  PlainDefaultFilesProgress quiet;
  return WriteDefaultFiles(files, quiet);
}
