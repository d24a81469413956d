#pragma once
// The controller's main window in GTK: menu bar, buttons, auto-refresh box and preview picture
// laid out from the tables of actions.h, the four window timers, and the reading of replies
// from the command connection on the GLib main loop. Every event is handed to Actions; the
// window itself decides nothing.
//
// Reply lines are read one per main-loop dispatch: a watch on the command connection's socket
// wakes for new bytes, and an idle source goes on handing out lines that one read brought in
// together. While a message box or a sub-window is open, the timers' work and the reply
// reading wait.
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "base/glib_sources.h"
#include "controller/actions.h"
#include "controller/session.h"
#include "controller/ui.h"

// Behind the program's name in the title while the server is lost.
inline constexpr std::string_view kNotConnectedTitleSuffix = " - not connected";
// A lost server's last preview is shown grey at this share (in percent) of its brightness.
inline constexpr int kDimmedShare = 45;

class MainWindow final : public ControllerUi {
 public:
  // `texts` gives the captions; `placeholderJpeg` is shown in the preview until the server
  // sends a picture (a grey area when it is empty or does not decode). GTK must be initialised.
  MainWindow(TextLookup texts, std::span<const uint8_t> placeholderJpeg);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // The logic the window's events go to; both must outlive the window's loop.
  void Attach(ControllerSession& session, Actions& actions);

  // Builds and shows the window. False when it cannot be opened.
  bool Open();

  // Starts timers 2, 3 and 4 and runs the main loop until Quit or the close button.
  void Run();

  // ControllerUi
  int ShowMessageBox(std::string_view title, std::string_view text, int flags) override;
  std::string InputBox(std::string_view title, std::string_view prompt,
                       std::string_view defaultText) override;
  std::optional<std::string> SecretBox(std::string_view title, std::string_view prompt,
                                       std::string_view cancelText) override;
  void SetViewOnly(bool viewOnly) override;
  void ShowPreview(const RgbImage& picture) override;
  void SetMenuItemEnabled(int itemId, bool enabled) override;
  void SetAutoRefreshChecked(bool checked) override;
  void SetPreviewTimerRunning(bool running) override;
  void CommandConnectionChanged() override;
  void SetServerLost(bool lost) override;
  void EnterModal() override;
  void LeaveModal() override;
  void Quit() override;

  // For tests that look into the window.
  GtkWidget* Window() const { return window_; }
  GtkWidget* MenuBar() const { return menuBar_; }
  GtkWidget* MenuItem(int itemId) const;
  GtkWidget* GadgetWidget(Gadget gadget) const;
  // The widget that shows the preview picture (inside its sunken frame).
  GtkWidget* PreviewImage() const { return previewImage_; }
  bool PreviewTimerRunning() const { return previewTimer_.active(); }
  bool ReplyWatchActive() const { return watchId_.active(); }

 private:
  GtkWidget* BuildMenuBar();
  void BuildGadgets(GtkWidget* area);
  void ApplyViewOnly();
  // A modal box with a prompt, one entry and OK (and Cancel when cancelText is given).
  // Nothing when cancelled or closed.
  std::optional<std::string> EntryBox(std::string_view title, std::string_view prompt,
                                      std::string_view defaultText, bool masked,
                                      std::optional<std::string_view> cancelText);
  std::string Text(TextSection section, std::string_view key) const;
  // The window a message or input box belongs over.
  GtkWidget* BoxParent() const;

  void InstallWatch();
  void RemoveWatch();
  void EnsureIdlePump();
  void RemoveIdlePump();
  gboolean PumpFromWatch();
  gboolean PumpFromIdle();
  gboolean OnTimer(MainTimer timer);

  static gboolean OnCommandReadable(gint fd, GIOCondition condition, gpointer self);
  static gboolean OnIdlePump(gpointer self);
  static gboolean OnPreviewTimer(gpointer self);
  static gboolean OnRestoreTimer(gpointer self);
  static gboolean OnPollTimer(gpointer self);
  static gboolean OnUpdateTimer(gpointer self);
  static void OnMenuActivate(GtkMenuItem* item, gpointer self);
  static void OnButtonClicked(GtkButton* button, gpointer self);
  static void OnAutoRefreshToggled(GtkToggleButton* box, gpointer self);
  static gboolean OnDeleteEvent(GtkWidget* widget, GdkEvent* event, gpointer self);

  TextLookup texts_;
  std::span<const uint8_t> placeholderJpeg_;
  ControllerSession* session_ = nullptr;
  Actions* actions_ = nullptr;

  GtkWidget* window_ = nullptr;
  GtkWidget* menuBar_ = nullptr;
  GtkWidget* previewImage_ = nullptr;
  struct PixbufUnref {
    void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
  };
  std::unique_ptr<GdkPixbuf, PixbufUnref> shownPreview_;  // the last picture, undimmed
  bool previewDimmed_ = false;
  GtkWidget* autoRefreshBox_ = nullptr;
  gulong autoRefreshHandler_ = 0;
  std::map<int, GtkWidget*> menuItems_;
  std::map<Gadget, GtkWidget*> gadgets_;
  // View-only access may be granted before the window is built; it is applied once it is.
  bool viewOnly_ = false;

  GMainLoop* loop_ = nullptr;
  bool quitRequested_ = false;
  int modalDepth_ = 0;

  SourceId watchId_;
  SourceId idleId_;
  SourceId previewTimer_;
  SourceId restoreTimer_;
  SourceId pollTimer_;
  SourceId updateTimer_;
};
