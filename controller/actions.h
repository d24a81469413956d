#pragma once
// The controller's vocabulary: the main window's menu and gadgets as tables, what each menu
// item, button and window timer does, and what each reply line from the server changes and
// shows. Plain C++ over ControllerSession and the ControllerUi interface; the GTK window only
// builds the tables and forwards its events here.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "build_info.h"
#include "base/clock.h"
#include "controller/session.h"
#include "protocol/command_code.h"
#include "protocol/replies.h"

// ---------------------------------------------------------------------------------------
// Menu bar

enum class MenuRowKind { Title, Item, Separator, SubmenuBegin, SubmenuEnd };

struct MenuRow {
  MenuRowKind kind;
  int id;                      // items only (menu_item::k...); 0 otherwise
  std::string_view text;       // a key of the menu section, or the text itself when literal
  bool literal = false;        // text is shown as it stands, not looked up
  bool enabledAtStart = true;  // items only
  // Set for an item of our own that the language file may not have: shown when it has not.
  std::string_view defaultText = {};
};

// Every title, item, separator and submenu of the main window's menu bar, in order. A Title
// row opens the next menu; SubmenuBegin opens a submenu inside it until SubmenuEnd.
std::span<const MenuRow> MainMenuRows();

// ---------------------------------------------------------------------------------------
// Gadgets

enum class Gadget {
  SendText,
  DefaultLogo,
  Blank,
  ViewClock,
  ViewClockDate,
  ViewOnlyDate,
  Countdown1,
  Countdown2,
  Countdown5,
  Countdown10,
  Countdown15,
  Countdown20,
  Countdown30,
  Countdown60,
  CustomCountdown,
  StopCountdown,
  AutoRefresh,
  Preview,
};

enum class GadgetKind { Button, CheckBox, Picture };

struct GadgetRow {
  Gadget gadget;
  GadgetKind kind;
  std::string_view textKey;     // button section; empty for the preview
  std::string_view tooltipKey;  // button section; empty when the gadget has no tooltip
  int x, y, width, height;      // inside the gadget area below the menu bar
};

// The main window's gadgets in creation order.
std::span<const GadgetRow> MainGadgetRows();

// Inner size of the main window without its menu bar. The preview picture is shown at the
// size the server makes it (kPreviewWidth x kPreviewHeight).
inline constexpr int kMainWindowWidth = 502;
inline constexpr int kMainWindowHeight = 413;

// The message a button sends as it stands; nothing for gadgets that open a window or do
// something else.
std::optional<std::string> GadgetMessage(Gadget gadget);

// Whether a menu item or gadget changes the server (its picture, stored pictures, screen
// mode or machine). A view-only session disables exactly these; connecting, the machine
// information, the preview and its auto-refresh box stay.
bool ChangesServer(int menuItemId);
bool ChangesServer(Gadget gadget);

// ---------------------------------------------------------------------------------------
// Timers of the main window

enum class MainTimer : int {
  Preview = 1,
  CountdownRestore = 2,
  CountdownPoll = 3,
  UpdateCheck = 4
};

inline constexpr int kPreviewTimerMs = 700;
inline constexpr int kCountdownRestoreTimerMs = 800;
inline constexpr int kCountdownPollTimerMs = 5000;
inline constexpr int kUpdateCheckTimerMs = 10000;  // fires once
// Between the preview request and the countdown-state query when the window opens.
inline constexpr int kStartQueryGapMs = 10;
// After a command that changes the picture, the preview is asked for this much later instead
// of at the next poll: the server has drawn the new frame and made its preview by then.
inline constexpr int kEarlyPreviewDelayMs = 50;

// ---------------------------------------------------------------------------------------
// Sub-windows

// The windows that menu items and buttons open, and the work behind the upload steps that
// replies drive. Every function does nothing by default; the sub-window module overrides
// them. Each runs on the main thread; the window ones run modally.
class SubWindows {
 public:
  virtual ~SubWindows() = default;
  // Button CD_C: asks for the minutes and sends the countdown.
  virtual void CustomCountdown(ControllerSession&) {}
  // Button Send_Text: the send-text action with its countdown question.
  virtual void SendText(ControllerSession&) {}
  // Menu item Media_Upload; called only when connected.
  virtual void MediaUpload(ControllerSession&) {}
  // What the session's upload flow runs when the server answers an announced picture; nothing
  // when there is no one to send it.
  virtual UploadSteps* UploadWork() { return nullptr; }
  // Menu item Rooms: the rooms the broker knows, to connect to one of them.
  virtual void Rooms(ControllerSession&) {}
  // Menu items Info, Help and About.
  virtual void Info(ControllerSession&) {}
  virtual void Help(ControllerSession&) {}
  virtual void About(ControllerSession&) {}
};

// ---------------------------------------------------------------------------------------
// Texts

inline constexpr std::string_view kMachineBoxTitle = TAVO_PRODUCT_NAME " Controller Machine";
inline constexpr std::string_view kServerInfoBoxTitle = TAVO_PRODUCT_NAME " Controller Server Info";
inline constexpr std::string_view kConfigLoadedText = "Config is load!";
inline constexpr std::string_view kConfigSavedText = "Config save!";
inline constexpr std::string_view kIncorrectCommandText = "Server: Incorrect Command!";
inline constexpr std::string_view kServerLostText = "Connection to the server lost!";
// The Server menu's item that opens the rooms window.
inline constexpr DefaultedText kRoomsMenuText{"Rooms", "Rooms..."};

// A server version as three digits: right-aligned with "0" in front, a longer number cut to
// its first three characters (23 → "023", 0 → "000", 1234 → "123").
std::string ThreeDigitVersion(int64_t version);

// ---------------------------------------------------------------------------------------
// Actions

enum class PumpResult {
  Nothing,  // no complete reply line (or none may be read now)
  Handled,  // one reply line was read and acted on
  Closed,   // the server closed the command connection; nothing more will come
};

class Actions {
 public:
  // session, subWindows and clock must outlive the actions. updateCheck runs once, when the
  // update-check timer fires.
  // The sub-windows' upload work serves the session's upload flow while the actions live.
  Actions(ControllerSession& session, SubWindows& subWindows, const Clock& clock,
          std::function<void()> updateCheck = {});
  ~Actions();
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;

  // The main window has been built: sets the auto-refresh box from responserefresh, starts the
  // preview timer when it is checked and asks the connected server for a preview at once, and
  // a moment later whether a countdown is running.
  void WindowOpened();

  void OnMenu(int itemId);
  void OnGadget(Gadget gadget);
  void OnAutoRefreshToggled(bool checked);

  // Periodic work of one window timer. Ignored (false) while an upload is busy; true when the
  // timer's work was done (so the once-only update-check timer can be removed).
  bool OnTimer(MainTimer timer);

  // Acts on one reply line (as ReadReplyLine returns it: without its line end).
  void HandleReply(std::string_view line);
  void ActOnReply(const Reply& reply);

  // Reads and handles at most one reply line from the command connection. Reads nothing
  // while unconnected or while a preview is being received. When the server has closed the
  // connection, the controller disconnects and tells the operator once (Closed).
  PumpResult PumpOneReply();

 private:
  // Sends a command that changes the server's picture; with auto-refresh on, the preview
  // follows shortly after instead of at the next poll.
  void SendPictureCommand(const std::string& message);
  void AskPreviewSoon();
  void ServerLost();

  void MachineInfoBox();
  void KillServer();
  void ShutDownMachine();
  void LoadConfigItem();
  void SaveConfigItem();
  void FetchPreview(int64_t size);

  ControllerSession& session_;
  SubWindows& subWindows_;
  const Clock& clock_;
  std::function<void()> updateCheck_;
  bool autoRefresh_ = false;  // the auto-refresh box is checked
  std::optional<Scheduler::TaskId> earlyPreview_;
};
