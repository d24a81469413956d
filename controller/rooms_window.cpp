/*
 * Runs the rooms window and implements its GTK view. RunRoomsWindow loops on events from a
 * RoomsWindowView, keeps a RoomsModel fed by a broker feed, and sends RoomsScreen snapshots back
 * through Show. Broker events go from the feed callback through model.Take to Show, which rebuilds
 * the list store. User actions travel the other way: GTK signal handlers push RoomsWindowEvents
 * into events_, and NextEvent hands them to the loop. Open must succeed before Show has any
 * effect, and Close may be called repeatedly; the destructor calls it too.
 */
#include "controller/rooms_window.h"

#include <memory>
#include <utility>

#include "app/message_box.h"
#include "base/strings.h"

RoomsWindowTexts LookUpRoomsWindowTexts(const TextLookup& texts) {
  using namespace rooms_text;
  // Each text is looked up with its section's number. The column titles and broker label come from
  // the Text section, and the two button captions from the Button section.
  const auto text = [&texts](TextSection section, DefaultedText defaulted) {
    return LookupDefaulted(texts, static_cast<int>(section), defaulted);
  };
  RoomsWindowTexts out;
  out.room = text(TextSection::Text, kRoom);
  out.state = text(TextSection::Text, kState);
  out.mode = text(TextSection::Text, kMode);
  out.countdown = text(TextSection::Text, kCountdown);
  out.groups = text(TextSection::Text, kGroups);
  out.address = text(TextSection::Text, kAddress);
  out.note = text(TextSection::Text, kNote);
  out.brokerLabel = text(TextSection::Text, kBrokerLabel);
  out.connect = text(TextSection::Button, kConnect);
  out.useBroker = text(TextSection::Button, kUseBroker);
  return out;
}

namespace {

// The broker of the settings as the window's field shows it: host[:port] as it was typed.
std::string BrokerFieldText(const Settings& settings) {
  const std::string_view host = Trim(settings.mqtthost);
  if (host.empty()) return {};
  // A host containing ':' is bracketed, so host fe80::1 with port 1884 reads "[fe80::1]:1884", the
  // form ReadBrokerHost reads back. Without a host the field is empty even when a port is set.
  std::string field = host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]"
                                                               : std::string(host);
  const std::string_view port = Trim(settings.mqttport);
  if (!port.empty()) field += ":" + std::string(port);
  return field;
}

// Only the broker changes in the file; other settings changed in this run are still stored
// by Save Config alone.
void StoreBroker(ControllerSession& session, const BrokerHost& broker) {
  // Starts from the session's configuration and loads the file over it. If the load fails, the
  // settings fall back to the session's own before the broker is written and the file is saved.
  ProgramConfig onDisk = session.Config();
  if (!LoadConfig(onDisk, "")) onDisk.settings = session.Config().settings;
  SetBrokerHost(onDisk.settings, broker);
  SaveConfig(onDisk, "");
}

}  // namespace

void RunRoomsWindow(ControllerSession& session, RoomsWindowView& view, const RoomsFeedMaker& feeds) {
  // If the view cannot open, nothing else happens: no model, feed or broker link is made.
  if (!view.Open(LookUpRoomsWindowTexts(session.Texts()))) return;
  RoomsModel model(session.Texts());
  // Only one feed exists at a time; it is reset before each restart, so an old broker link stops
  // delivering events to the model.
  std::unique_ptr<RoomsFeed> feed;
  std::string brokerField;
  const auto show = [&] { view.Show({model.StatusText(), brokerField, model.Rows()}); };
  // Reads the settings afresh each time, so a broker just typed and stored is the one linked to.
  const auto start = [&] {
    feed.reset();
    const Settings& settings = session.Config().settings;
    brokerField = BrokerFieldText(settings);
    BrokerSettingsRead broker = RoomsBrokerFrom(settings);
    if (!broker.options) {
      // RoomsBrokerFrom gives an empty error only when no host is set; any other missing options
      // are bad settings with a reason.
      if (broker.error.empty()) {
        model.NoBroker();
      } else {
        model.BadSettings(broker.error);
      }
      show();
      return;
    }
    // Connecting is set before the feed is made, so the status reads connecting and the previous
    // broker's rows are gone.
    model.Connecting(broker.options->host, broker.options->port);
    std::string error;
    if (feeds) {
      feed = feeds(std::move(*broker.options),
                   [&](std::vector<BrokerEvent> events) {
                     bool changed = false;
                     // Take is written first so it runs for every event; with changed first, the
                     // events after the first change would be skipped.
                     for (const BrokerEvent& event : events) changed = model.Take(event) || changed;
                     if (changed) show();
                   },
                   error);
    }
    // With no feed maker, or when making the feed fails, the error is shown as unusable settings.
    if (!feed) model.BadSettings(error);
    show();
  };

  start();
  while (true) {
    const RoomsWindowEvent event = view.NextEvent();
    // Closed is also the kind of a default event, which NextEvent returns once the window is gone,
    // so that ends the loop too.
    if (event.kind == RoomsWindowEvent::Kind::Closed) break;
    if (event.kind == RoomsWindowEvent::Kind::UseBroker) {
      std::string error;
      const std::optional<BrokerHost> typed = ReadBrokerHost(event.text, error);
      // A host that cannot be read is reported in a box; the window and the current broker stay as
      // they are.
      if (!typed) {
        session.ErrorBox(
            FillText(session.Text(TextSection::Message, rooms_text::kBadHost), error), kBoxError);
        continue;
      }
      // The in-memory settings change first so start reads the new broker; StoreBroker then writes
      // only the host and port to the file.
      SetBrokerHost(session.Config().settings, *typed);
      StoreBroker(session, *typed);
      start();
      continue;
    }
    // Every other event is Connect with a room name from the list.
    const RoomChoice choice = model.Choose(event.text);
    if (!choice.ok) {
      session.ErrorBox(choice.whyNot, kBoxError);
      continue;
    }
    // A choice is refused while the session already has a connection, and the window stays open.
    if (session.Connected()) {
      session.ErrorBox(session.Text(TextSection::Message, "IN_HaveConnection"), kBoxError);
      continue;
    }
    // The broker link ends before the connect, which may wait for the server a while.
    feed.reset();
    view.Close();
    // The loop returns right after the connect, so the cleanup after the loop runs only on close.
    session.ConnectChosen(choice.host, choice.commandPort);
    return;
  }
  // The broker link ends before the window goes away.
  feed.reset();
  view.Close();
}

// ---------------------------------------------------------------------------------------
// The window

namespace {

// The first kShownColumns columns (seven) are the visible texts. Hidden columns follow: the
// countdown colour, the text colour, the choosable flag and the why-not text. The types given to
// gtk_list_store_new must follow this order.
enum Column {
  kColumnRoom,
  kColumnState,
  kColumnMode,
  kColumnCountdown,
  kColumnGroups,
  kColumnAddress,
  kColumnNote,
  kShownColumns,
  // The first hidden column takes the value of kShownColumns, so RowTexts, which reads below
  // kShownColumns, never returns the hidden ones.
  kColumnCountdownColour = kShownColumns,  // nullptr: no colour
  kColumnTextColour,                       // nullptr: the theme's
  kColumnChoosable,
  kColumnWhyNot,
  kColumnCount,
};

// Offline rooms are greyed.
constexpr const char* kOfflineColour = "#808080";

GtkTreeViewColumn* AddColumn(GtkWidget* list, const std::string& title, int column) {
  GtkCellRenderer* cell = gtk_cell_renderer_text_new();
  // Every column draws its text from its own model column and its foreground from the text-colour
  // column; a null foreground leaves the theme's colour.
  GtkTreeViewColumn* shown = gtk_tree_view_column_new_with_attributes(
      ValidUtf8(title).c_str(), cell, "text", column, "foreground", kColumnTextColour, nullptr);
  if (column == kColumnCountdown) {
    // The remaining time on its stage's colour, in black so it stays readable on yellow.
    gtk_tree_view_column_add_attribute(shown, cell, "cell-background", kColumnCountdownColour);
  }
  gtk_tree_view_column_set_resizable(shown, TRUE);
  // Room names and addresses are read first; they get room even while short.
  if (column == kColumnRoom) gtk_tree_view_column_set_min_width(shown, 120);
  if (column == kColumnAddress) gtk_tree_view_column_set_min_width(shown, 130);
  gtk_tree_view_append_column(GTK_TREE_VIEW(list), shown);
  return shown;
}

// An empty colour is stored as null, so the cell gets no background instead of an empty colour
// string.
const char* OrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

GtkRoomsWindow::~GtkRoomsWindow() { Close(); }

bool GtkRoomsWindow::Open(const RoomsWindowTexts& texts) {
  // Closes any window from an earlier Open and drops queued events, so nothing from that window
  // reaches the flow.
  Close();
  events_.Clear();
  GtkWidget* layout = nullptr;
  window_ = NewSubWindow(kRoomsWindowTitle, kRoomsWindowWidth, kRoomsWindowHeight,
                         parent_ ? parent_() : nullptr, false, &layout);
  // Returns false without creating any gadget when the sub-window cannot be made.
  if (window_ == nullptr) return false;
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);

  status_ = NewLabel("", 0.0f);
  gtk_label_set_ellipsize(GTK_LABEL(status_), PANGO_ELLIPSIZE_NONE);
  gtk_label_set_line_wrap(GTK_LABEL(status_), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(status_), 1);  // the layout decides the width
  Place(layout, status_, 10, 5, 740, 45);

  // Eleven columns: nine strings, the choosable boolean at index 9, and the why-not string.
  store_ = gtk_list_store_new(kColumnCount, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING,
                              G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING,
                              G_TYPE_STRING, G_TYPE_STRING, G_TYPE_BOOLEAN, G_TYPE_STRING);
  list_ = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store_));
  // After the unref, the list holds the store's only reference, so store_ is valid only as long as
  // list_ is; Close clears both together.
  g_object_unref(store_);  // the list holds it
  const std::pair<const std::string*, int> columns[] = {
      {&texts.room, kColumnRoom},         {&texts.state, kColumnState},
      {&texts.mode, kColumnMode},         {&texts.countdown, kColumnCountdown},
      {&texts.groups, kColumnGroups},     {&texts.address, kColumnAddress},
      {&texts.note, kColumnNote},
  };
  for (const auto& [title, column] : columns) AddColumn(list_, *title, column);
  GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(list_));
  gtk_tree_selection_set_mode(selection, GTK_SELECTION_SINGLE);
  // A selection change refreshes the hint and the Connect button. A row activation pushes Connect
  // for that row.
  g_signal_connect(selection, "changed", G_CALLBACK(OnSelectionChanged), this);
  g_signal_connect(list_, "row-activated", G_CALLBACK(OnRowActivated), this);
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_AUTOMATIC,
                                 GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scrolled), GTK_SHADOW_IN);
  gtk_container_add(GTK_CONTAINER(scrolled), list_);
  Place(layout, scrolled, 10, 55, 740, 220);

  hint_ = NewLabel("", 0.0f);
  Place(layout, hint_, 10, 282, 630, 28);
  connect_ = PlaceButton(layout, texts.connect, G_CALLBACK(OnConnect), this, 650, 282, 100, 28);
  // Connect stays insensitive until a choosable row is selected.
  gtk_widget_set_sensitive(connect_, FALSE);

  brokerLabel_ = NewLabel(texts.brokerLabel, 0.0f);
  Place(layout, brokerLabel_, 10, 322, 230, 28);
  brokerField_ = gtk_entry_new();
  gtk_entry_set_width_chars(GTK_ENTRY(brokerField_), 1);  // the layout decides the width
  // Enter in the field and the Use broker button push the same event with the field's text.
  g_signal_connect(brokerField_, "activate", G_CALLBACK(OnUseBroker), this);
  Place(layout, brokerField_, 245, 322, 355, 28);
  useBroker_ =
      PlaceButton(layout, texts.useBroker, G_CALLBACK(OnUseBroker), this, 610, 322, 140, 28);
  // Emptied so the first Show always writes the broker field.
  shownBroker_.clear();

  // Closing the window only queues a Closed event; the flow decides when to destroy it.
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  gtk_widget_show_all(window_);
  return true;
}

void GtkRoomsWindow::Show(const RoomsScreen& screen) {
  // Before Open or after Close there are no gadgets, so nothing is shown.
  if (window_ == nullptr) return;
  gtk_label_set_text(GTK_LABEL(status_), ValidUtf8(screen.status).c_str());
  // The field follows the broker in use, but what the operator is typing is not overwritten
  // by a later update of the same broker.
  if (screen.brokerField != shownBroker_) {
    shownBroker_ = screen.brokerField;
    gtk_entry_set_text(GTK_ENTRY(brokerField_), ValidUtf8(shownBroker_).c_str());
  }
  // Clearing the store drops the selection, so the selected room is remembered by name and
  // selected again after the rebuild.
  const std::string selected = SelectedRoom();
  GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(list_));
  // The selection handler is blocked while the store is cleared and refilled. SelectionChanged
  // then runs once at the end, so the hint and button match the new data, such as a room that just
  // went offline.
  g_signal_handlers_block_by_func(selection, reinterpret_cast<gpointer>(OnSelectionChanged), this);
  gtk_list_store_clear(store_);
  for (const RoomRow& row : screen.rows) {
    GtkTreeIter at;
    gtk_list_store_append(store_, &at);
    // Offline rows get the grey foreground; online rows leave it null for the theme's colour.
    gtk_list_store_set(store_, &at, kColumnRoom, row.room.c_str(), kColumnState, row.state.c_str(),
                       kColumnMode, row.mode.c_str(), kColumnCountdown, row.countdown.c_str(),
                       kColumnGroups, row.groups.c_str(), kColumnAddress, row.address.c_str(),
                       kColumnNote, row.note.c_str(), kColumnCountdownColour, OrNull(row.colour),
                       kColumnTextColour, row.online ? nullptr : kOfflineColour, kColumnChoosable,
                       row.choosable ? TRUE : FALSE, kColumnWhyNot, row.whyNot.c_str(), -1);
  }
  // A room no longer listed stays unselected, and the final SelectionChanged disables Connect.
  if (!selected.empty()) Select(selected);
  g_signal_handlers_unblock_by_func(selection, reinterpret_cast<gpointer>(OnSelectionChanged),
                                    this);
  SelectionChanged();
}

RoomsWindowEvent GtkRoomsWindow::NextEvent() {
  // With no window, a default event is returned, whose kind is Closed.
  if (window_ == nullptr) return {};
  return events_.Next();
}

void GtkRoomsWindow::Close() {
  // Destroying the window destroys the gadgets in it, and with the list the store. All pointers
  // are then cleared so a second call does nothing.
  if (window_ != nullptr) gtk_widget_destroy(window_);
  window_ = status_ = list_ = hint_ = connect_ = brokerLabel_ = brokerField_ = useBroker_ = nullptr;
  store_ = nullptr;
}

GtkWidget* GtkRoomsWindow::Gadget(int id) const {
  // After Close every pointer is null, so each identifier gives nullptr then.
  switch (id) {
    case kRoomsStatusId:
      return status_;
    case kRoomsListId:
      return list_;
    case kRoomsHintId:
      return hint_;
    case kRoomsConnectId:
      return connect_;
    case kRoomsBrokerLabelId:
      return brokerLabel_;
    case kRoomsBrokerFieldId:
      return brokerField_;
    case kRoomsUseBrokerId:
      return useBroker_;
    default:
      return nullptr;
  }
}

int GtkRoomsWindow::RowCount() const {
  if (store_ == nullptr) return 0;
  return gtk_tree_model_iter_n_children(GTK_TREE_MODEL(store_), nullptr);
}

// Only the visible columns are read. gtk_tree_model_get hands back a copy of each string, which is
// freed after being copied; a null cell becomes "".
std::vector<std::string> GtkRoomsWindow::RowTexts(int index) const {
  std::vector<std::string> texts;
  GtkTreeIter at;
  if (store_ == nullptr ||
      !gtk_tree_model_iter_nth_child(GTK_TREE_MODEL(store_), &at, nullptr, index)) {
    return texts;
  }
  for (int column = 0; column < kShownColumns; ++column) {
    gchar* text = nullptr;
    gtk_tree_model_get(GTK_TREE_MODEL(store_), &at, column, &text, -1);
    texts.emplace_back(text != nullptr ? text : "");
    g_free(text);
  }
  return texts;
}

// Scans the rows in order and selects the first one whose room name matches.
bool GtkRoomsWindow::Select(std::string_view room) {
  if (store_ == nullptr) return false;
  GtkTreeIter at;
  bool more = gtk_tree_model_get_iter_first(GTK_TREE_MODEL(store_), &at);
  while (more) {
    gchar* name = nullptr;
    gtk_tree_model_get(GTK_TREE_MODEL(store_), &at, kColumnRoom, &name, -1);
    const bool found = name != nullptr && room == name;
    g_free(name);
    if (found) {
      gtk_tree_selection_select_iter(gtk_tree_view_get_selection(GTK_TREE_VIEW(list_)), &at);
      return true;
    }
    more = gtk_tree_model_iter_next(GTK_TREE_MODEL(store_), &at);
  }
  return false;
}

// Empty when nothing is selected or the window is closed.
std::string GtkRoomsWindow::SelectedRoom() const {
  if (list_ == nullptr) return {};
  GtkTreeModel* model = nullptr;
  GtkTreeIter at;
  if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(list_)), &model,
                                       &at)) {
    return {};
  }
  gchar* name = nullptr;
  gtk_tree_model_get(model, &at, kColumnRoom, &name, -1);
  std::string room = name != nullptr ? name : "";
  g_free(name);
  return room;
}

// With nothing selected, choosable stays FALSE and the hint is emptied.
void GtkRoomsWindow::SelectionChanged() {
  if (list_ == nullptr) return;
  GtkTreeModel* model = nullptr;
  GtkTreeIter at;
  gboolean choosable = FALSE;
  gchar* whyNot = nullptr;
  if (gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(list_)), &model,
                                      &at)) {
    gtk_tree_model_get(model, &at, kColumnChoosable, &choosable, kColumnWhyNot, &whyNot, -1);
  }
  gtk_widget_set_sensitive(connect_, choosable);
  gtk_label_set_text(GTK_LABEL(hint_), whyNot != nullptr ? whyNot : "");
  g_free(whyNot);
}

void GtkRoomsWindow::OnConnect(GtkWidget*, gpointer self) {
  auto* window = static_cast<GtkRoomsWindow*>(self);
  const std::string room = window->SelectedRoom();
  // Nothing is pushed when no row is selected.
  if (!room.empty()) window->events_.Push({RoomsWindowEvent::Kind::Connect, room});
}

void GtkRoomsWindow::OnUseBroker(GtkWidget*, gpointer self) {
  auto* window = static_cast<GtkRoomsWindow*>(self);
  // The raw text of the field is passed on; the flow reads and checks it.
  window->events_.Push(
      {RoomsWindowEvent::Kind::UseBroker, gtk_entry_get_text(GTK_ENTRY(window->brokerField_))});
}

void GtkRoomsWindow::OnRowActivated(GtkTreeView*, GtkTreePath* path, GtkTreeViewColumn*,
                                    gpointer self) {
  auto* window = static_cast<GtkRoomsWindow*>(self);
  GtkTreeIter at;
  // A path that no longer names a row is ignored.
  if (!gtk_tree_model_get_iter(GTK_TREE_MODEL(window->store_), &at, path)) return;
  gchar* name = nullptr;
  gtk_tree_model_get(GTK_TREE_MODEL(window->store_), &at, kColumnRoom, &name, -1);
  // An offline room is passed on too: the flow says why it cannot be connected to.
  if (name != nullptr) window->events_.Push({RoomsWindowEvent::Kind::Connect, name});
  g_free(name);
}

void GtkRoomsWindow::OnSelectionChanged(GtkTreeSelection*, gpointer self) {
  static_cast<GtkRoomsWindow*>(self)->SelectionChanged();
}

gboolean GtkRoomsWindow::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  // A default-constructed event has the kind Closed.
  static_cast<GtkRoomsWindow*>(self)->events_.Push({});
  return TRUE;  // the flow closes the window
}
