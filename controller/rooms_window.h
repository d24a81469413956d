#pragma once
// The rooms window: every room the broker knows (from their kept state messages), and a
// connect to the chosen one over TCP the way "Connect to" makes it. The broker is read only
// while the window is open. The flow is plain C++ over a small view interface and a feed
// maker; GtkRoomsWindow is the real window.
#include <string>
#include <string_view>
#include <vector>

#include "build_info.h"
#include "controller/rooms_feed.h"
#include "controller/rooms_model.h"
#include "controller/session.h"
#include "gtkui/widgets.h"

inline constexpr std::string_view kRoomsWindowTitle = TAVO_PRODUCT_NAME " Controller Rooms";
inline constexpr int kRoomsWindowWidth = 760;
inline constexpr int kRoomsWindowHeight = 360;
// Fixed identifiers of the window's gadgets.
inline constexpr int kRoomsStatusId = 2000;
inline constexpr int kRoomsListId = 2001;
inline constexpr int kRoomsHintId = 2002;
inline constexpr int kRoomsConnectId = 2003;
inline constexpr int kRoomsBrokerLabelId = 2004;
inline constexpr int kRoomsBrokerFieldId = 2005;
inline constexpr int kRoomsUseBrokerId = 2006;

// The window's fixed texts, looked up once when it opens.
struct RoomsWindowTexts {
  std::string room, state, mode, countdown, groups, address, note;
  std::string connect, useBroker, brokerLabel;
};
RoomsWindowTexts LookUpRoomsWindowTexts(const TextLookup& texts);

// What the window shows.
struct RoomsScreen {
  std::string status;       // the broker link's state
  std::string brokerField;  // host[:port] of the broker in use; empty when none is set
  std::vector<RoomRow> rows;
};

struct RoomsWindowEvent {
  enum class Kind { Connect, UseBroker, Closed };
  Kind kind = Kind::Closed;
  std::string text;  // Connect: the room; UseBroker: what was typed
};

class RoomsWindowView {
 public:
  virtual ~RoomsWindowView() = default;
  // Opens the window; false when it cannot be opened.
  virtual bool Open(const RoomsWindowTexts& texts) = 0;
  // Shows the screen; the selected room stays selected while it is listed.
  virtual void Show(const RoomsScreen& screen) = 0;
  // Waits for Connect (the button or a double-click on a row), Use broker (the button or
  // Enter in the field) or the close button, keeping the main loop running meanwhile.
  virtual RoomsWindowEvent NextEvent() = 0;
  virtual void Close() = 0;
};

// The Rooms menu item: opens the window, links to the broker of the settings (when one is
// set) and keeps the list current until the window closes. A broker typed into the window
// is stored in the configuration file (only mqtthost and mqttport change there) and used at
// once. Connect on a room that is online with an address closes the window and connects to
// that address and command port as "Connect to" does (refused while connected); on any
// other room it says why not and the window stays.
void RunRoomsWindow(ControllerSession& session, RoomsWindowView& view, const RoomsFeedMaker& feeds);

class GtkRoomsWindow final : public RoomsWindowView {
 public:
  explicit GtkRoomsWindow(ParentWindow parent) : parent_(std::move(parent)) {}
  ~GtkRoomsWindow() override;
  GtkRoomsWindow(const GtkRoomsWindow&) = delete;
  GtkRoomsWindow& operator=(const GtkRoomsWindow&) = delete;

  bool Open(const RoomsWindowTexts& texts) override;
  void Show(const RoomsScreen& screen) override;
  RoomsWindowEvent NextEvent() override;
  void Close() override;

  // The gadget with one of the fixed identifiers while the window is open, else nullptr.
  GtkWidget* Gadget(int id) const;
  GtkWidget* Window() const { return window_; }
  // The columns shown, left to right, as the list holds them for row `index`; empty when
  // there is no such row.
  std::vector<std::string> RowTexts(int index) const;
  int RowCount() const;
  // Selects the row of `room`; false when it is not listed.
  bool Select(std::string_view room);

 private:
  std::string SelectedRoom() const;
  void SelectionChanged();
  static void OnConnect(GtkWidget* widget, gpointer self);
  static void OnUseBroker(GtkWidget* widget, gpointer self);
  static void OnRowActivated(GtkTreeView* view, GtkTreePath* path, GtkTreeViewColumn* column,
                             gpointer self);
  static void OnSelectionChanged(GtkTreeSelection* selection, gpointer self);
  static gboolean OnDelete(GtkWidget* widget, GdkEvent* event, gpointer self);

  ParentWindow parent_;
  GtkWidget* window_ = nullptr;
  GtkWidget* status_ = nullptr;
  GtkWidget* list_ = nullptr;
  GtkListStore* store_ = nullptr;  // owned by list_
  GtkWidget* hint_ = nullptr;
  GtkWidget* connect_ = nullptr;
  GtkWidget* brokerLabel_ = nullptr;
  GtkWidget* brokerField_ = nullptr;
  GtkWidget* useBroker_ = nullptr;
  std::string shownBroker_;
  ModalEvents<RoomsWindowEvent> events_;
};
