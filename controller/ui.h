#pragma once
// What the controller's logic needs from its user interface, and nothing more. The GTK main
// window implements it; tests use a recording fake. Everything here is called on the main
// thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct RgbImage;

// Section selectors of the language table, as callers name a section.
enum class TextSection : int { Menu = 1, Button = 2, Text = 4, Message = 8 };

// Looks up the text of `key` in a section (selector value of TextSection). Keys match without
// regard to letter case; a missing key gives the table's error text.
using TextLookup = std::function<std::string(int selector, std::string_view key)>;

// A text of our own beyond the language file's: the file may give it under `key`; a file
// without that entry (every file written before the text existed) gets the default.
struct DefaultedText {
  std::string_view key;
  std::string_view defaultText;
};

// The text of `text` in `section` (selector value of TextSection), or its default when the
// language table has no entry for it.
inline std::string LookupDefaulted(const TextLookup& texts, int selector, DefaultedText text) {
  if (!texts) return std::string(text.defaultText);
  // No key of a language file contains "=", so this is the table's text for a missing key.
  const std::string missing = texts(selector, "=");
  std::string found = texts(selector, text.key);
  if (found == missing) return std::string(text.defaultText);
  return found;
}

// Identifiers of the main window's menu items.
namespace menu_item {
inline constexpr int kLoadConfig = 1;
inline constexpr int kSaveConfig = 2;
inline constexpr int kSettings = 3;
inline constexpr int kShortkeys = 4;
inline constexpr int kQuit = 10;
inline constexpr int kConnectTo = 20;
inline constexpr int kDisconnect = 21;
inline constexpr int kRooms = 22;
inline constexpr int kMediaUpload = 28;
inline constexpr int kKill = 29;
inline constexpr int kMachineInfos = 30;
inline constexpr int kMachineConfig = 31;
inline constexpr int kMachineOutWindow = 37;
inline constexpr int kMachineOutScreen = 38;
inline constexpr int kMachineShutdown = 39;
inline constexpr int kBlinkOn = 41;
inline constexpr int kBlinkOff = 42;
inline constexpr int kFlash = 43;
inline constexpr int kCountdownPause = 45;
inline constexpr int kCountdownHide = 46;
inline constexpr int kCountdownShow = 47;
inline constexpr int kInfo = 80;
inline constexpr int kHelp = 85;
inline constexpr int kAbout = 89;
}  // namespace menu_item

class ControllerUi {
 public:
  virtual ~ControllerUi() = default;

  // A modal message box; flags as in app/message_box.h. Returns kBoxAnswerYes or
  // kBoxAnswerNo for a Yes/No box (kBoxAnswerNone when it was closed), kBoxAnswerOk otherwise.
  virtual int ShowMessageBox(std::string_view title, std::string_view text, int flags) = 0;

  // A modal input box. Returns the entered text, empty when left empty or closed.
  virtual std::string InputBox(std::string_view title, std::string_view prompt,
                               std::string_view defaultText) = 0;

  // A modal box with a masked entry, an OK and a Cancel button, for a secret such as an
  // access key. Nothing when cancelled or closed.
  virtual std::optional<std::string> SecretBox(std::string_view title, std::string_view prompt,
                                               std::string_view cancelText) = 0;

  // The session has view-only access (true) or no longer (false): every menu item and
  // button that would change the server is disabled, or enabled again.
  virtual void SetViewOnly(bool viewOnly) = 0;

  // Shows a decoded preview picture, scaled to the preview's 490 x 276. A picture that cannot
  // be shown leaves the old one in place.
  virtual void ShowPreview(const RgbImage& picture) = 0;

  virtual void SetMenuItemEnabled(int itemId, bool enabled) = 0;

  // Sets the auto-refresh check box without counting as a user's click.
  virtual void SetAutoRefreshChecked(bool checked) = 0;
  // Starts or stops the 700 ms preview timer.
  virtual void SetPreviewTimerRunning(bool running) = 0;

  // The command connection was opened, closed or replaced: reply watching must follow it.
  virtual void CommandConnectionChanged() = 0;

  // lost = true: the server went away. The window says it is not connected and marks the
  // last preview picture as old. false: connected again; the marks go.
  virtual void SetServerLost(bool lost) = 0;

  // A window of its own (a sub-window) is about to run modally / has ended. While one runs,
  // the main window's timers and the reply reading wait, as they do for a message box.
  virtual void EnterModal() = 0;
  virtual void LeaveModal() = 0;

  // Ends the program's event loop.
  virtual void Quit() = 0;
};

// Keeps the main window's periodic work and reply reading waiting while it lives.
class ModalScope {
 public:
  explicit ModalScope(ControllerUi& ui) : ui_(ui) { ui_.EnterModal(); }
  ~ModalScope() { ui_.LeaveModal(); }
  ModalScope(const ModalScope&) = delete;
  ModalScope& operator=(const ModalScope&) = delete;

 private:
  ControllerUi& ui_;
};

// Runs a task later on the main loop. The GTK program uses GLib timeouts; tests run due tasks
// by hand on a fake clock.
class Scheduler {
 public:
  using TaskId = uint64_t;
  virtual ~Scheduler() = default;
  // Runs `task` once, delayMs from now. Never runs it before this call has returned.
  virtual TaskId After(int delayMs, std::function<void()> task) = 0;
  // Forgets a task that has not run yet; a task that ran or an unknown id is ignored.
  virtual void Cancel(TaskId id) = 0;
};
