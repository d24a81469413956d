#pragma once
// The GTK windows of an image upload: the media upload window (slot chooser, file selection,
// reset and upload buttons) and the upload progress window. What their buttons do is decided
// in upload.h; these only show it.
#include <functional>
#include <optional>
#include <string>

#include "base/glib_sources.h"
#include "controller/upload.h"
#include "gtkui/widgets.h"

inline constexpr int kUploadWindowWidth = 380;
inline constexpr int kUploadWindowHeight = 160;
inline constexpr int kProgressWindowWidth = 250;
inline constexpr int kProgressWindowHeight = 160;
// How often the progress window looks at the writer's progress.
inline constexpr int kProgressRefreshMs = 5;

// Asks for the picture file; the chosen path, or empty when cancelled.
using UploadFileChooser = std::function<std::string(GtkWindow* parent, const std::string& title)>;

// The file-open dialog with the image filter, proposing "logo.png".
std::string ChooseUploadFileDialog(GtkWindow* parent, const std::string& title);

class GtkUploadWindow final : public UploadWindowView {
 public:
  explicit GtkUploadWindow(ParentWindow parent, UploadFileChooser chooser = ChooseUploadFileDialog)
      : parent_(std::move(parent)), chooser_(std::move(chooser)) {}
  ~GtkUploadWindow() override;
  GtkUploadWindow(const GtkUploadWindow&) = delete;
  GtkUploadWindow& operator=(const GtkUploadWindow&) = delete;

  std::optional<UploadWindowResult> Run(ControllerSession& session) override;

  // Runs once the window is shown, each time it opens (for tests that operate it).
  std::function<void(GtkUploadWindow&)> onOpened;

  // While the window is open.
  GtkWidget* Window() const { return window_; }
  GtkWidget* SlotChooser() const { return slots_; }
  GtkWidget* SelectButton() const { return select_; }
  GtkWidget* ResetButton() const { return reset_; }
  GtkWidget* UploadButton() const { return upload_; }

 private:
  void Refresh();
  void Destroy();

  static void OnSlotChanged(GtkComboBox* box, gpointer self);
  static void OnSelect(GtkWidget* widget, gpointer self);
  static void OnReset(GtkWidget* widget, gpointer self);
  static void OnUpload(GtkWidget* widget, gpointer self);
  static gboolean OnDelete(GtkWidget* widget, GdkEvent* event, gpointer self);

  ParentWindow parent_;
  UploadFileChooser chooser_;
  UploadWindowModel* model_ = nullptr;  // while Run runs
  std::string fileDialogTitle_;
  GMainLoop* loop_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* slots_ = nullptr;
  GtkWidget* select_ = nullptr;
  GtkWidget* reset_ = nullptr;
  GtkWidget* upload_ = nullptr;
};

class GtkProgressWindow final : public UploadProgressView {
 public:
  explicit GtkProgressWindow(ParentWindow parent) : parent_(std::move(parent)) {}
  ~GtkProgressWindow() override;
  GtkProgressWindow(const GtkProgressWindow&) = delete;
  GtkProgressWindow& operator=(const GtkProgressWindow&) = delete;

  bool Run(int slot, const UploadProgress& progress) override;
  bool ShowOutcome(bool confirmed) override;

  // Runs once the window is shown (for tests that operate it).
  std::function<void(GtkProgressWindow&)> onOpened;

  // While the window is open.
  GtkWidget* Window() const { return window_; }
  GtkWidget* SlotText() const { return slotText_; }
  GtkWidget* PercentText() const { return percentText_; }
  GtkWidget* Bar() const { return bar_; }
  GtkWidget* CloseButton() const { return close_; }

 private:
  void Update();
  void Destroy();

  static gboolean OnTick(gpointer self);
  static void OnClose(GtkWidget* widget, gpointer self);
  static gboolean OnDelete(GtkWidget* widget, GdkEvent* event, gpointer self);

  ParentWindow parent_;
  const UploadProgress* progress_ = nullptr;  // while Run runs
  GMainLoop* loop_ = nullptr;
  SourceId tick_;
  bool closable_ = false;
  bool bytesOut_ = false;  // every byte went out; the window waits for the server's answer
  GtkWidget* window_ = nullptr;
  GtkWidget* slotText_ = nullptr;
  GtkWidget* percentText_ = nullptr;
  GtkWidget* bar_ = nullptr;
  GtkWidget* close_ = nullptr;
};
