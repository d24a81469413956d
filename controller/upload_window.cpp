/*
 * Builds the GTK side of an image upload: a file-open dialog, the media upload window and the
 * progress window. Each Run builds its widgets, then runs a nested GMainLoop until the model or
 * the progress record says to stop. The signal handlers pass clicks to the UploadWindowModel and
 * call Refresh, which sets button sensitivity and quits the loop once the model is finished. The
 * progress window polls a shared UploadProgress on a timer; once every byte is out, it leaves its
 * loop but keeps the window open for ShowOutcome. Destroy nulls every widget pointer, so the
 * handlers and accessors see nothing after a close.
 */
#include "controller/upload_window.h"

#include <algorithm>
#include <cctype>

#include "app/message_box.h"

namespace {

constexpr const char* kAccentColor = "rgb(233,255,50)";
constexpr const char* kUploadBackColor = "rgb(233,25,0)";
constexpr const char* kProgressColor = "rgb(255,255,0)";

// Takes its argument by value and upper-cases it byte by byte; the unsigned char cast keeps
// std::toupper away from negative char values.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

std::string ChooseUploadFileDialog(GtkWindow* parent, const std::string& title) {
  const OwnedWidget dialog(gtk_file_chooser_dialog_new(
      ValidUtf8(title).c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
      GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr));
  // A dialog that could not be created gives the same empty result as a cancel.
  if (!dialog) return {};
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.get());
  const FileFilter wanted = ParseFileFilter(kUploadFileFilter);
  GtkFileFilter* filter = gtk_file_filter_new();  // the chooser takes it over
  gtk_file_filter_set_name(filter, wanted.name.c_str());
  for (const std::string& pattern : wanted.patterns) {
    // Pictures named in capitals ("LOGO.PNG") are pictures too.
    gtk_file_filter_add_pattern(filter, pattern.c_str());
    // The capital form is added only when it differs, so "*.png" also adds "*.PNG", while a
    // pattern with no letters is not added twice.
    if (Upper(pattern) != pattern) gtk_file_filter_add_pattern(filter, Upper(pattern).c_str());
  }
  gtk_file_chooser_add_filter(chooser, filter);
  g_autofree gchar* folder = g_get_current_dir();
  g_autofree gchar* proposed =
      g_build_filename(folder, std::string(kProposedUploadName).c_str(), nullptr);
  // Proposes kProposedUploadName inside the current working directory.
  gtk_file_chooser_set_filename(chooser, proposed);
  // Any response other than Open, such as Cancel or closing the dialog, returns empty.
  if (gtk_dialog_run(GTK_DIALOG(dialog.get())) != GTK_RESPONSE_ACCEPT) return {};
  g_autofree gchar* chosen = gtk_file_chooser_get_filename(chooser);
  return chosen != nullptr ? std::string(chosen) : std::string();
}

// ---------------------------------------------------------------------------------------
// The media upload window

GtkUploadWindow::~GtkUploadWindow() { Destroy(); }

std::optional<UploadWindowResult> GtkUploadWindow::Run(ControllerSession& session) {
  // Tears down any window left from an earlier Run before building a new one.
  Destroy();
  // The model lives on this stack frame; model_ points at it only until the loop ends, which is
  // why every handler checks model_ for null.
  UploadWindowModel model(session);
  GtkWidget* layout = nullptr;
  const std::string title =
      ProgramBoxTitle(Program::Controller, session.Text(TextSection::Text, "MU_Window"));
  // With no parent function, or a null parent, the window is centred on the screen instead.
  GtkWidget* parent = parent_ ? parent_() : nullptr;
  window_ = NewSubWindow(title, kUploadWindowWidth, kUploadWindowHeight, parent, true, &layout);
  if (window_ == nullptr) return std::nullopt;
  gtk_window_set_position(GTK_WINDOW(window_),
                          parent != nullptr ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  fileDialogTitle_ =
      ProgramBoxTitle(Program::Controller, session.Text(TextSection::Text, "MU_Upload_Requester"));

  GtkWidget* label = NewLabel(session.Text(TextSection::Text, "MU_Media"), 0.5f);
  StyleWidget(label, std::string("color: ") + kAccentColor + ";");
  Place(layout, label, 10, 10, 200, 25);

  slots_ = gtk_combo_box_text_new();
  for (const UploadSlot& slot : UploadSlots()) {
    gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(slots_), std::string(slot.text).c_str());
  }
  // Index 0 is selected before the changed handler is connected, so this first selection does not
  // reach OnSlotChanged.
  gtk_combo_box_set_active(GTK_COMBO_BOX(slots_), 0);
  g_signal_connect(slots_, "changed", G_CALLBACK(OnSlotChanged), this);
  Place(layout, slots_, 10, 40, 200, 25);

  select_ = PlaceButton(layout, session.Text(TextSection::Button, "MU_SelectFile"),
                        G_CALLBACK(OnSelect), this, 10, 80, 200, 30);
  reset_ = PlaceButton(layout, session.Text(TextSection::Button, "MU_Clean"), G_CALLBACK(OnReset),
                       this, 10, 120, 200, 30);

  upload_ =
      gtk_button_new_with_label(ValidUtf8(session.Text(TextSection::Button, "MU_Upload")).c_str());
  // Its colors stay in every state; disabled, it is dimmed so that it reads as disabled.
  StyleWidgetSheet(upload_,
                   std::string("button { padding: 0; min-width: 0; min-height: 0; color: ") +
                       kAccentColor + "; background-image: none; background-color: " +
                       kUploadBackColor + "; }\nbutton:disabled { opacity: 0.5; }");
  g_signal_connect(upload_, "clicked", G_CALLBACK(OnUpload), this);
  Place(layout, upload_, 220, 10, 150, 140);

  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  // model_ is set only after every handler is connected, and Refresh then sets the initial button
  // sensitivity before the window is shown.
  model_ = &model;
  Refresh();
  gtk_widget_show_all(window_);
  // onOpened runs before the loop exists, so if it finishes the model, the while below never runs
  // the loop.
  if (onOpened) onOpened(*this);

  // Refresh quits the loop only when the model is finished, and the while re-checks Finished, so
  // Run returns only then.
  loop_ = g_main_loop_new(nullptr, FALSE);
  while (!model.Finished()) g_main_loop_run(loop_);
  g_main_loop_unref(std::exchange(loop_, nullptr));
  model_ = nullptr;
  // The model is still alive as a local here, so its Result is read after the widgets are gone.
  Destroy();
  return model.Result();
}

void GtkUploadWindow::Refresh() {
  if (model_ == nullptr || window_ == nullptr) return;
  gtk_widget_set_sensitive(select_, model_->SelectEnabled());
  gtk_widget_set_sensitive(upload_, model_->UploadEnabled());
  // loop_ is null during onOpened; a model finished then is caught by Run's while condition
  // instead.
  if (model_->Finished() && loop_ != nullptr) g_main_loop_quit(loop_);
}

void GtkUploadWindow::Destroy() {
  if (window_ != nullptr) gtk_widget_destroy(window_);
  window_ = slots_ = select_ = reset_ = upload_ = nullptr;
}

void GtkUploadWindow::OnSlotChanged(GtkComboBox* box, gpointer self) {
  auto* window = static_cast<GtkUploadWindow*>(self);
  const int active = gtk_combo_box_get_active(box);
  // gtk_combo_box_get_active gives -1 when nothing is selected, and that case is skipped.
  if (window->model_ != nullptr && active >= 0) window->model_->SelectSlot(active);
}

void GtkUploadWindow::OnSelect(GtkWidget*, gpointer self) {
  auto* window = static_cast<GtkUploadWindow*>(self);
  if (window->model_ == nullptr) return;
  std::string path;
  if (window->chooser_) {
    // The chooser runs its own modal dialog inside this click handler. With no chooser set, an
    // empty path is still passed to FileChosen.
    path = window->chooser_(GTK_WINDOW(window->window_), window->fileDialogTitle_);
  }
  window->model_->FileChosen(std::move(path));
  window->Refresh();
}

void GtkUploadWindow::OnReset(GtkWidget*, gpointer self) {
  auto* window = static_cast<GtkUploadWindow*>(self);
  if (window->model_ == nullptr) return;
  // The buttons are shown disabled while the question is open.
  gtk_widget_set_sensitive(window->select_, FALSE);
  gtk_widget_set_sensitive(window->upload_, FALSE);
  // ResetPressed may keep the question open for a while; the Refresh after it restores sensitivity
  // from the model.
  window->model_->ResetPressed();
  window->Refresh();
}

void GtkUploadWindow::OnUpload(GtkWidget*, gpointer self) {
  auto* window = static_cast<GtkUploadWindow*>(self);
  if (window->model_ == nullptr) return;
  window->model_->UploadPressed();
  window->Refresh();
}

gboolean GtkUploadWindow::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<GtkUploadWindow*>(self);
  // Returning TRUE keeps GTK from destroying the window here; the Destroy at the end of Run does
  // that.
  if (window->model_ != nullptr) window->model_->Closed();
  window->Refresh();
  return TRUE;  // Run closes the window; the main window is not concerned
}

// ---------------------------------------------------------------------------------------
// The progress window

GtkProgressWindow::~GtkProgressWindow() { Destroy(); }

bool GtkProgressWindow::Run(int slot, const UploadProgress& progress) {
  Destroy();
  GtkWidget* layout = nullptr;
  window_ = NewSubWindow(kProgressWindowTitle, kProgressWindowWidth, kProgressWindowHeight,
                         parent_ ? parent_() : nullptr, true, &layout);
  if (window_ == nullptr) return false;
  // The window is undecorated, so closing goes through the Close button or a delete-event, both
  // handled by OnClose.
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);

  slotText_ = NewLabel(kProgressStartText, 0.0f);
  StyleWidget(slotText_, std::string("color: ") + kAccentColor + ";");
  Place(layout, slotText_, 10, 10, 230, 30);

  percentText_ = NewLabel(ProgressPercentText(0), 0.5f);
  StyleWidget(percentText_, std::string("color: ") + kProgressColor + ";");
  Place(layout, percentText_, 10, 50, 230, 30);

  bar_ = gtk_progress_bar_new();
  // The bar fills its 20 pixels: the trough's one-pixel borders around an 18-pixel bar.
  StyleWidgetSheet(bar_, std::string("progressbar progress { background-image: none; "
                                     "background-color: ") +
                             kProgressColor + "; border-color: " + kProgressColor +
                             "; min-height: 18px; }\nprogressbar trough { min-height: 18px; }");
  Place(layout, bar_, 10, 80, 230, 20);

  close_ = PlaceButton(layout, "Close", G_CALLBACK(OnClose), this, 10, 120, 230, 30);
  gtk_widget_set_sensitive(close_, FALSE);
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);

  progress_ = &progress;
  closable_ = false;
  bytesOut_ = false;
  gtk_widget_show_all(window_);
  gtk_label_set_text(GTK_LABEL(slotText_), ProgressSlotText(slot).c_str());
  gtk_window_present(GTK_WINDOW(window_));
  if (onOpened) onOpened(*this);

  loop_ = g_main_loop_new(nullptr, FALSE);
  // tick_ holds the timer source, so Reset and Destroy remove it. The direct Update shows the
  // first state without waiting for a tick.
  tick_.Reset(g_timeout_add(kProgressRefreshMs, OnTick, this));
  Update();
  // The loop is run once, with no while: either Update quits it when every byte is out, or OnClose
  // quits it after the user closes.
  g_main_loop_run(loop_);
  g_main_loop_unref(std::exchange(loop_, nullptr));
  tick_.Reset();
  progress_ = nullptr;  // the writer's record ends with the data step
  // Every byte out: the window stays for the server's answer. A failed write has been said
  // and the user has closed the window.
  if (!bytesOut_) Destroy();
  return true;
}

// Returns false when no window is open. On failure, the text stays until Close, which destroys the
// window because loop_ is then null.
bool GtkProgressWindow::ShowOutcome(bool confirmed) {
  if (window_ == nullptr) return false;
  if (confirmed) {
    Destroy();
    return true;
  }
  gtk_label_set_text(GTK_LABEL(percentText_), std::string(kUploadFailedText).c_str());
  return true;
}

void GtkProgressWindow::Update() {
  if (progress_ == nullptr || window_ == nullptr) return;
  const double percent = progress_->percent.load();
  const bool finished = progress_->finished.load();
  // failed counts only once the writer has set finished.
  const bool failed = finished && progress_->failed.load();
  // Clamped so that, for example, 150 gives a full bar and -5 an empty one.
  gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), std::clamp(percent / 100.0, 0.0, 1.0));
  gtk_label_set_text(GTK_LABEL(percentText_), failed ? std::string(kUploadFailedText).c_str()
                                                     : ProgressPercentText(percent).c_str());
  // Close is enabled once, either on failure or on a finished transfer at 100 percent, and it
  // takes the focus.
  if (!closable_ && (failed || (finished && percent >= 100.0))) {
    closable_ = true;
    gtk_widget_set_sensitive(close_, TRUE);
    gtk_widget_grab_focus(close_);
  }
  // Only success leaves the loop by itself. After a failure, the loop keeps running until the user
  // closes.
  if (finished && !failed && percent >= 100.0 && loop_ != nullptr) {
    bytesOut_ = true;
    g_main_loop_quit(loop_);
  }
}

void GtkProgressWindow::Destroy() {
  // The timer is removed before the widgets are destroyed, so OnTick never updates freed widgets.
  tick_.Reset();
  progress_ = nullptr;
  bytesOut_ = false;
  if (window_ != nullptr) gtk_widget_destroy(window_);
  window_ = slotText_ = percentText_ = bar_ = close_ = nullptr;
}

gboolean GtkProgressWindow::OnTick(gpointer self) {
  static_cast<GtkProgressWindow*>(self)->Update();
  // Keeps firing until tick_ is reset.
  return G_SOURCE_CONTINUE;
}

void GtkProgressWindow::OnClose(GtkWidget*, gpointer self) {
  auto* window = static_cast<GtkProgressWindow*>(self);
  // Clicks and close requests before Close is enabled are ignored.
  if (!window->closable_) return;
  // Inside Run, quitting the loop lets Run destroy the window unless bytesOut_ is set. After Run
  // has returned, the window is destroyed here directly.
  if (window->loop_ != nullptr) {
    g_main_loop_quit(window->loop_);
  } else {
    window->Destroy();  // waiting for the server's answer; the operator need not
  }
}

gboolean GtkProgressWindow::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  OnClose(nullptr, self);  // only once the bytes are out, like the Close button
  return TRUE;
}
