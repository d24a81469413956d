/*
 * Runs the service window: a top-level window with three menus, plus three buttons on a fixed area
 * at access level 2. Menu and button callbacks only put the chosen item or button into
 * WindowState's queues. RunWindow's loop handles one GTK event at a time, then passes the queued
 * entries to HandleServiceItem and HandleServiceButton together with GtkServiceDialogs, which
 * shows boxes, input boxes and a file chooser over the window. RunServiceWindow sets up the
 * session and a curl-based update runner, asks for the password when requested, and returns the
 * session's service level, end flag and exit code.
 */
#include "gtkui/service_window.h"

#include <gtk/gtk.h>

#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/message_box.h"
#include "base/latin1.h"
#include "base/platform.h"
#include "gtkui/message_box.h"
#include "gtkui/widgets.h"
#include "update/curl_fetcher.h"
#include "update/update_files.h"

namespace {

// Message boxes go through the injected MessageBoxes. Input boxes and the file chooser are placed
// over parent_, which RunWindow sets only while its window exists.
class GtkServiceDialogs final : public ServiceDialogs {
 public:
  explicit GtkServiceDialogs(MessageBoxes& boxes) : boxes_(boxes) {}

  // Passing nullptr clears the parent. RunWindow does this before it releases its window, so no
  // later dialog is made transient for a window that is gone.
  void SetParent(GtkWidget* parent) { parent_ = parent != nullptr ? GTK_WINDOW(parent) : nullptr; }

  int Box(std::string_view title, std::string_view text, int flags) override {
    return boxes_.Show(title, text, flags);
  }

  std::optional<std::string> Input(std::string_view title, std::string_view prompt,
                                   std::string_view initial, bool masked) override {
    // Every service input box has a Cancel button and stays above other windows; cancelling gives
    // nullopt.
    return RunInputBox(parent_, title, prompt, initial,
                       {.masked = masked, .cancelButton = true, .keepAbove = true, .cancelText = {}});
  }

  std::optional<std::string> ChooseFile(std::string_view title, const std::string& start) override {
    OwnedWidget chooser(gtk_file_chooser_dialog_new(
        ValidUtf8(title).c_str(), parent_, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr));
    // "*.*" is the customary name for every file; on this system that is the pattern "*".
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "*.*");
    gtk_file_filter_add_pattern(filter, "*");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser.get()), filter);
    // If `start` names an existing regular file, that file is preselected. Otherwise the chooser
    // opens in its directory part: "/opt/app/missing.ini" opens "/opt/app", and a name with no
    // slash opens ".".
    if (g_file_test(start.c_str(), G_FILE_TEST_IS_REGULAR)) {
      gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser.get()), start.c_str());
    } else {
      g_autofree gchar* folder = g_path_get_dirname(start.c_str());
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser.get()), folder);
    }
    // Cancelling or closing gives nullopt. So does a chosen item with no local file name, for
    // which gtk_file_chooser_get_filename returns NULL.
    if (gtk_dialog_run(GTK_DIALOG(chooser.get())) != GTK_RESPONSE_ACCEPT) return std::nullopt;
    g_autofree gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser.get()));
    if (chosen == nullptr) return std::nullopt;
    return std::string(chosen);
  }

 private:
  // Held by reference, so the MessageBoxes passed in must outlive these dialogs.
  MessageBoxes& boxes_;
  GtkWindow* parent_ = nullptr;
};

struct MenuRow {
  int item;  // 0: a separator line
  const char* text;
};

// Items appear in the menu in array order. Rows with item 0 become separators, and their text is
// never read.
constexpr MenuRow kServiceMenu[] = {
    {kItemProgramInfos, "Read Program Infos"},
    {0, nullptr},
    {kItemMode, "Mode"},
    {0, nullptr},
    {kItemEndWithExitCode, "End with Exitcode"},
    {kItemEndWithoutExitCode, "End without Exitcode"},
    {0, nullptr},
    {kItemQuitAndLoad, "Quit (and load program)"},
    {0, nullptr},
    {kItemServiceLevel1, "Quit and load (Service Level: 1)"},
    {kItemServiceLevel2, "Quit and load (Service Level: 2)"},
    {kItemServiceLevel3, "Quit and load (Service Level: 3)"},
};
constexpr MenuRow kNetworkMenu[] = {{kItemUpdateService, "UpdateService"}};
constexpr MenuRow kProgLoadMenu[] = {
    {kItemLoadConfig, "Load other config file"},
    {0, nullptr},
    {kItemDeepInfo, "Deep Info"},
};

struct ButtonRow {
  ServiceButton button;
  const char* text;
  int x;
};
// Label and x position in pixels on the fixed area. With 80-pixel buttons, x of 5, 90 and 175
// leave 5 pixels between neighbours.
constexpr ButtonRow kButtons[] = {
    {ServiceButton::Ping, "PING", 5},
    {ServiceButton::Hostname, "Hostname", 90},
    {ServiceButton::IpAddress, "IP-Adresse", 175},
};

}  // namespace

GtkWidget* PlaceServiceButton(GtkWidget* area, const char* text, int x) {
  GtkWidget* button = gtk_button_new_with_label(text);
  // The compact style of the main window's buttons: without it the theme's padding makes
  // "IP-Adresse" wider than its 80 pixels and it covers its neighbour.
  MakeCompact(button);
  // A label too long for the fixed width ends in an ellipsis instead of making the button wider.
  if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(button)); GTK_IS_LABEL(label)) {
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  }
  // A fixed size and a fixed place at kServiceButtonTop, so the theme cannot move or resize the
  // buttons.
  gtk_widget_set_size_request(button, kServiceButtonWidth, kServiceButtonHeight);
  gtk_fixed_put(GTK_FIXED(area), button, x, kServiceButtonTop);
  return button;
}

// Labels and x positions in kButtons order, so code outside this file can place the same buttons
// the window places.
std::vector<std::pair<const char*, int>> ServiceButtonPlaces() {
  std::vector<std::pair<const char*, int>> places;
  for (const ButtonRow& row : kButtons) places.emplace_back(row.text, row.x);
  return places;
}

namespace {

// The window's events only queue what was chosen; the loop carries it out once the event
// (and the menu that delivered it) is done.
struct WindowState {
  bool closed = false;
  std::deque<int> items;
  std::deque<ServiceButton> buttons;
};

// The same key stores menu item numbers and ServiceButton values, each as an integer packed into a
// pointer.
constexpr char kItemKey[] = "qor-service-item";

// Runs while the menu is still delivering the activation, so it only records the item number;
// RunWindow's loop acts on it later.
void OnItemActivated(GtkMenuItem* item, gpointer data) {
  static_cast<WindowState*>(data)->items.push_back(
      GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kItemKey)));
}

// Returning TRUE stops GTK's default handler from destroying the window. The flag only ends
// RunWindow's loop, which then releases the window itself.
gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WindowState*>(data)->closed = true;
  return TRUE;  // the loop destroys the window
}

// Every signal gets the address of `state`, so the WindowState must outlive the menus. RunWindow's
// local state does, because its window is reset before it returns.
void AddMenu(GtkWidget* bar, const char* title, std::span<const MenuRow> rows, WindowState& state) {
  GtkWidget* menu = gtk_menu_new();
  for (const MenuRow& row : rows) {
    GtkWidget* entry =
        row.item == 0 ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(row.text);
    if (row.item != 0) {
      g_object_set_data(G_OBJECT(entry), kItemKey, GINT_TO_POINTER(row.item));
      g_signal_connect(entry, "activate", G_CALLBACK(OnItemActivated), &state);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  GtkWidget* top = gtk_menu_item_new_with_label(title);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
}

void RunWindow(ServiceSession& session, GtkServiceDialogs& dialogs) {
  WindowState state;
  OwnedWidget window(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(GTK_WINDOW(window.get()),
                       ProgramBoxTitle(session.program(), "Service").c_str());
  gtk_window_set_default_size(GTK_WINDOW(window.get()), 600, 100);
  gtk_window_set_position(GTK_WINDOW(window.get()), GTK_WIN_POS_CENTER);
  g_signal_connect(window.get(), "delete-event", G_CALLBACK(OnDelete), &state);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* bar = gtk_menu_bar_new();
  AddMenu(bar, "Service", kServiceMenu, state);
  AddMenu(bar, "Network", kNetworkMenu, state);
  AddMenu(bar, "Prog load", kProgLoadMenu, state);
  gtk_box_pack_start(GTK_BOX(column), bar, FALSE, FALSE, 0);
  GtkWidget* area = gtk_fixed_new();
  gtk_box_pack_start(GTK_BOX(column), area, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window.get()), column);

  // The buttons are placed only at access level 2, and placing them raises the level to 3.
  if (session.accessLevel == 2) {
    for (const ButtonRow& row : kButtons) {
      GtkWidget* button = PlaceServiceButton(area, row.text, row.x);
      struct Click {
        static void On(GtkButton* widget, gpointer data) {
          const auto which = static_cast<ServiceButton>(
              GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), kItemKey)));
          static_cast<WindowState*>(data)->buttons.push_back(which);
        }
      };
      g_object_set_data(G_OBJECT(button), kItemKey, GINT_TO_POINTER(static_cast<int>(row.button)));
      g_signal_connect(button, "clicked", G_CALLBACK(Click::On), &state);
    }
    session.accessLevel = 3;
  }

  gtk_widget_show_all(window.get());
  dialogs.SetParent(window.get());
  // gtk_main_iteration blocks until an event has been handled, so queued entries are acted on only
  // after the event that queued them is done. In each round, items come before buttons. Once a
  // handler sets leave or endProgram, the remaining queued entries are not handled and the loop
  // ends.
  while (!state.closed && !session.leave && !session.endProgram) {
    gtk_main_iteration();
    while (!state.items.empty() && !session.leave && !session.endProgram) {
      const int item = state.items.front();
      state.items.pop_front();
      HandleServiceItem(item, session, dialogs);
    }
    while (!state.buttons.empty() && !session.leave && !session.endProgram) {
      const ServiceButton button = state.buttons.front();
      state.buttons.pop_front();
      HandleServiceButton(button, session, dialogs);
    }
  }
  // The parent is cleared before the window is released, so the dialogs never hold a window that
  // is gone.
  dialogs.SetParent(nullptr);
  window.reset();
  // Let the window disappear before the program's own windows appear.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace

ServiceModeOutcome RunServiceWindow(ServiceModeRequest& request, UpdateSettings& update) {
  ServiceSession session(request.config, update);
  // With no display, nothing is shown and a default-constructed outcome is returned.
  if (!gtk_init_check(nullptr, nullptr)) return {};
  GtkServiceDialogs dialogs(request.boxes);
  CurlFetcher fetcher;
  // The runner captures `fetcher`, `request` and `update` by reference, so it may only be called
  // while RunServiceWindow is running, which is the case inside RunWindow.
  session.runUpdate = [&] {
    // No log file is open yet in the service window: the reasons go to standard error.
    const UpdateEnvironment environment = MakeUpdateEnvironment(
        session.program(), session.config.settings.updatehost, fetcher, request.boxes, nullptr);
    return RunUpdate(update, environment);
  };
  // The password is asked for before the window is built.
  if (request.withPassword) AskServicePassword(session, dialogs);
  RunWindow(session, dialogs);
  return {session.serviceLevel, session.endProgram, session.exitCode};
}

StartupHooks ServiceAndUpdateHooks(UpdateSettings& update) {
  StartupHooks hooks;
  // Except on macOS, startup runs CleanUpUpdate on the current directory with the program's own
  // path; the config argument is not used.
  if (!platform::kIsMac) {
    hooks.updateCleanup = [](const ProgramConfig&) { CleanUpUpdate(".", OwnExecutablePath()); };
  }
  // `update` is captured by reference, so the UpdateSettings must outlive the returned hooks.
  hooks.serviceMode = [&update](ServiceModeRequest& request) {
    return RunServiceWindow(request, update);
  };
  return hooks;
}
