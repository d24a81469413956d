/*
 * Builds and styles the controller's sub-windows. NewSubWindow names each window so that one
 * screen-wide style sheet, installed once by InstallSubWindowStyle, reaches only sub-windows. It
 * also records the window in a static list that the "destroy" handler trims and that TopSubWindow
 * reads. The single-widget styling helpers all go through StyleWidgetSheet, which attaches a new
 * CSS provider to one widget's style context. Place, PlaceButton and NewLabel fill the fixed
 * layout a sub-window hands back, and they pass every shown text through ValidUtf8.
 */
#include "gtkui/widgets.h"

#include <vector>

namespace {

// Serves both as the widget name that the style sheet's selectors match and as the key that marks
// a screen as already styled.
constexpr const char* kSubWindowName = "tavo-sub-window";

// The gadgets keep the sizes of their layout rectangles: the theme's minimum heights and
// paddings of entries, buttons, drop-down lists and progress bars would make them taller.
constexpr const char* kSubWindowCss =
    "#tavo-sub-window entry { min-height: 0; padding-top: 0; padding-bottom: 0; }\n"
    "#tavo-sub-window button { padding: 0 2px; min-width: 0; min-height: 0; }\n"
    "#tavo-sub-window combobox button { padding-top: 0; padding-bottom: 0; }\n"
    "#tavo-sub-window progressbar trough { min-height: 0; }\n"
    "#tavo-sub-window progressbar progress { min-height: 0; }\n";

void InstallSubWindowStyle(GtkWidget* window) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  // Once per screen; the provider stays with the screen for the program's life.
  if (g_object_get_data(G_OBJECT(screen), kSubWindowName) != nullptr) return;
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, kSubWindowCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The data entry both marks the screen and keeps the reference that gtk_css_provider_new gave;
  // g_object_unref releases it when the entry goes.
  g_object_set_data_full(G_OBJECT(screen), kSubWindowName, provider, g_object_unref);
}

// The sub-windows in the order they were opened; each leaves the list when destroyed.
std::vector<GtkWidget*>& OpenSubWindows() {
  static std::vector<GtkWidget*> windows;
  return windows;
}

// Connected to "destroy" in NewSubWindow, so the list never keeps a pointer to a destroyed window;
// std::erase drops every copy of it.
void ForgetSubWindow(GtkWidget* window, gpointer) { std::erase(OpenSubWindows(), window); }

}  // namespace

GtkWidget* TopSubWindow() {
  const std::vector<GtkWidget*>& windows = OpenSubWindows();
  // Searches from the newest entry and skips hidden windows: with A and then B opened and B
  // hidden, A is returned; with none shown, nullptr.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    if (gtk_widget_get_visible(*it)) return *it;
  }
  return nullptr;
}

void StyleWidget(GtkWidget* widget, std::string_view declarations) {
  // Example: "color: #fff;" becomes "* { color: #fff; }"; the provider sits on this widget's own
  // style context, so * matches only this widget's node.
  StyleWidgetSheet(widget, "* { " + std::string(declarations) + " }");
}

void StyleWidgetSheet(GtkWidget* widget, std::string_view sheet) {
  g_autoptr(GtkCssProvider) provider = gtk_css_provider_new();
  // The copy supplies the terminating NUL that a length of -1 requires and that a string_view may
  // lack.
  const std::string css(sheet);
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  // The style context keeps its own reference, so g_autoptr dropping ours at the end of scope
  // leaves the provider in use; each call adds one more provider and the earlier ones stay.
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void SetTextColor(GtkWidget* widget, int red, int green, int blue) {
  // Channels go into the text as given, with no clamping: 255, 128, 0 gives "color:
  // rgb(255,128,0);".
  StyleWidget(widget, "color: rgb(" + std::to_string(red) + "," + std::to_string(green) + "," +
                          std::to_string(blue) + ");");
}

void MakeCompact(GtkWidget* button) {
  StyleWidget(button, "padding: 0 2px; min-width: 0; min-height: 0;");
}

GtkWidget* NewSubWindow(std::string_view title, int width, int height, GtkWidget* parent,
                        bool black, GtkWidget** layout) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // On failure nothing is registered and *layout is left untouched.
  if (window == nullptr) return nullptr;
  // This name is what lets the screen-wide rules of kSubWindowCss select this window's gadgets.
  gtk_widget_set_name(window, kSubWindowName);
  InstallSubWindowStyle(window);
  gtk_window_set_title(GTK_WINDOW(window), ValidUtf8(title).c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  if (parent != nullptr) {
    gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(parent));
  }
  gtk_window_set_modal(GTK_WINDOW(window), TRUE);
  OpenSubWindows().push_back(window);
  g_signal_connect(window, "destroy", G_CALLBACK(ForgetSubWindow), nullptr);
  if (black) StyleWidget(window, "background-color: #000000;");
  GtkWidget* fixed = gtk_fixed_new();
  // The size request goes on the fixed layout, not on the window, so width and height are the
  // inner size, and with resizing off the window keeps it.
  gtk_widget_set_size_request(fixed, width, height);
  gtk_container_add(GTK_CONTAINER(window), fixed);
  *layout = fixed;
  return window;
}

GtkWidget* Place(GtkWidget* layout, GtkWidget* widget, int x, int y, int width, int height) {
  gtk_widget_set_size_request(widget, width, height);
  gtk_fixed_put(GTK_FIXED(layout), widget, x, y);
  return widget;
}

GtkWidget* PlaceButton(GtkWidget* layout, std::string_view caption, GCallback onClicked,
                       gpointer data, int x, int y, int width, int height) {
  GtkWidget* button = gtk_button_new_with_label(ValidUtf8(caption).c_str());
  MakeCompact(button);
  g_signal_connect(button, "clicked", onClicked, data);
  return Place(layout, button, x, y, width, height);
}

GtkWidget* NewLabel(std::string_view text, float xalign) {
  GtkWidget* label = gtk_label_new(ValidUtf8(text).c_str());
  gtk_label_set_xalign(GTK_LABEL(label), xalign);
  // Ellipsizing at the end cuts a long text with an ellipsis instead of asking for more width than
  // its rectangle.
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  return label;
}
