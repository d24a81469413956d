/*
 * Builds and runs the controller's GTK main window: a menu bar from MainMenuRows and a
 * fixed-position gadget area from MainGadgetRows, where every widget carries its id as object data
 * so that one handler per kind hands the id to Actions. Attach must come before Open and Run,
 * since the handlers and the reply watch do nothing while session_ or actions_ is null. Run starts
 * the timers and the socket watch and turns the GLib main loop until Quit. Replies arrive through
 * a descriptor watch plus an idle pump for lines already held, each handling one line through
 * Actions::PumpOneReply. Boxes raise modalDepth_, which removes the watch and idle pump and makes
 * timer ticks skip their work.
 */
#include "controller/main_window.h"

#include <glib-unix.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "app/message_box.h"
#include "base/platform.h"
#include "gtkui/message_box.h"
#include "gtkui/widgets.h"

// ---------------------------------------------------------------------------------------
// MainWindow

namespace {

// The widget name the CSS selectors match, so the rules, though added for the whole screen, touch
// only this window's gadgets.
constexpr const char* kWindowName = "tavo-main-window";
// Object-data keys under which each gadget and menu item keeps its id as a pointer-sized int, read
// back by the shared handlers.
constexpr const char* kGadgetKey = "tavo-gadget";
constexpr const char* kMenuIdKey = "tavo-menu-id";

// The gadgets keep the sizes of the layout table: buttons give up the theme's generous
// padding, and captions that do not fit are cut with an ellipsis instead of growing the
// button over its neighbours.
constexpr const char* kCss =
    "#tavo-main-window button { padding: 0 2px; min-width: 0; min-height: 0; }\n"
    "#tavo-main-window checkbutton { padding: 0; min-height: 0; }\n"
    "#tavo-main-window checkbutton check { margin: 0 3px 0 0; }\n";

// A caption that does not fit its gadget is cut with an ellipsis; neither its smallest nor its
// preferred width may make the gadget (and with it the window) wider than the layout says.
void EllipsizeLabel(GtkWidget* widget) {
  // Only a gadget whose child is a label is changed.
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  if (child == nullptr || !GTK_IS_LABEL(child)) return;
  gtk_label_set_ellipsize(GTK_LABEL(child), PANGO_ELLIPSIZE_END);
  // At one character the label asks for almost no width, so the size request set for the gadget
  // decides how wide it is.
  gtk_label_set_max_width_chars(GTK_LABEL(child), 1);
}

// The check box's caption is "Autorefresh" in a box of 95 pixels, a tight fit in many fonts:
// the box may grow into the free margin on its right, and only a caption wider than that is
// cut with an ellipsis. The widget must already be inside the window, so that its font is
// known.
void FitCheckBox(GtkWidget* box, int width, int widest) {
  // The natural width is measured before EllipsizeLabel, whose one-character limit would shrink
  // it. The width is clamped between the layout width and widest: with 95 and 120, a caption
  // wanting 110 gets 110, one wanting 140 gets 120 and is cut. The height set earlier is kept.
  int natural = 0;
  gtk_widget_show_all(box);  // a hidden widget measures 0
  gtk_widget_get_preferred_width(box, nullptr, &natural);
  EllipsizeLabel(box);
  int height = 0;
  gtk_widget_get_size_request(box, nullptr, &height);
  gtk_widget_set_size_request(box, std::clamp(natural, width, widest), height);
}

void SetTooltip(GtkWidget* widget, const std::string& text) {
  // An empty text, as every text is without a language file, leaves the gadget without a tooltip.
  if (!text.empty()) gtk_widget_set_tooltip_text(widget, text.c_str());
}

// A preview-sized RGB picture without alpha, filled with a middle grey; the fill value's last byte
// is the alpha, which this picture has none of.
GdkPixbuf* GreyPicture() {
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, kPreviewWidth, kPreviewHeight);
  if (picture != nullptr) gdk_pixbuf_fill(picture, 0x808080ff);
  return picture;
}

}  // namespace

MainWindow::MainWindow(TextLookup texts, std::span<const uint8_t> placeholderJpeg)
    : texts_(std::move(texts)), placeholderJpeg_(placeholderJpeg) {
  // Only the main loop is made here; the widgets come with Open.
  loop_ = g_main_loop_new(nullptr, FALSE);
}

// The watch, idle pump and timers are dropped before the widgets go, so none of their callbacks
// reaches a window being torn down.
MainWindow::~MainWindow() {
  RemoveWatch();
  RemoveIdlePump();
  for (SourceId* timer : {&previewTimer_, &restoreTimer_, &pollTimer_, &updateTimer_}) {
    timer->Reset();
  }
  if (window_ != nullptr) gtk_widget_destroy(window_);
  g_main_loop_unref(loop_);
}

void MainWindow::Attach(ControllerSession& session, Actions& actions) {
  // Until this is called, the handlers, timers and the reply watch do nothing.
  session_ = &session;
  actions_ = &actions;
}

std::string MainWindow::Text(TextSection section, std::string_view key) const {
  // Without a lookup every text is empty; the result is made valid UTF-8, which GTK labels
  // require.
  if (!texts_) return {};
  return ValidUtf8(texts_(static_cast<int>(section), key));
}

bool MainWindow::Open() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window_ == nullptr) return false;
  gtk_widget_set_name(window_, kWindowName);
  gtk_window_set_title(GTK_WINDOW(window_), std::string(platform::kController.name).c_str());
  // Not resizable, because the gadgets sit at fixed positions of the layout.
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER_ON_PARENT);

  // g_autoptr drops this function's reference; the screen keeps the provider it was given.
  g_autoptr(GtkCssProvider) css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window_), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), column);
  menuBar_ = BuildMenuBar();
  gtk_box_pack_start(GTK_BOX(column), menuBar_, FALSE, FALSE, 0);
  // The gadget area keeps its own 502 x 413; the menu bar makes the window that much taller.
  GtkWidget* area = gtk_fixed_new();
  gtk_widget_set_size_request(area, kMainWindowWidth, kMainWindowHeight);
  gtk_box_pack_start(GTK_BOX(column), area, TRUE, TRUE, 0);
  BuildGadgets(area);
  // Runs after BuildGadgets because it walks the menu and gadget maps filled there.
  ApplyViewOnly();

  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDeleteEvent), this);
  gtk_widget_show_all(window_);
  return true;
}

// Rows come in order: menu is the menu being filled and outer the one to go back to when a submenu
// ends; outer is cleared then, so submenus nest one level deep.
GtkWidget* MainWindow::BuildMenuBar() {
  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* menu = nullptr;
  GtkWidget* outer = nullptr;
  for (const MenuRow& row : MainMenuRows()) {
    // Literal rows keep their text, rows with a default text are looked up with that default, and
    // the rest are looked up in the menu section.
    const std::string text =
        row.literal                  ? std::string(row.text)
        : !row.defaultText.empty() ? ValidUtf8(LookupDefaulted(
                                         texts_, static_cast<int>(TextSection::Menu),
                                         {row.text, row.defaultText}))
                                     : Text(TextSection::Menu, row.text);
    switch (row.kind) {
      case MenuRowKind::Title: {
        GtkWidget* title = gtk_menu_item_new_with_label(text.c_str());
        menu = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), menu);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), title);
        outer = nullptr;
        break;
      }
      case MenuRowKind::Item: {
        GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
        gtk_widget_set_sensitive(item, row.enabledAtStart);
        g_object_set_data(G_OBJECT(item), kMenuIdKey, GINT_TO_POINTER(row.id));
        g_signal_connect(item, "activate", G_CALLBACK(OnMenuActivate), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        // Kept by id for enabling and view-only; a repeated id keeps the last item.
        menuItems_[row.id] = item;
        break;
      }
      case MenuRowKind::Separator:
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        break;
      case MenuRowKind::SubmenuBegin: {
        GtkWidget* opener = gtk_menu_item_new_with_label(text.c_str());
        GtkWidget* submenu = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(opener), submenu);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), opener);
        outer = menu;
        menu = submenu;
        break;
      }
      case MenuRowKind::SubmenuEnd:
        menu = outer;
        outer = nullptr;
        break;
    }
  }
  return bar;
}

// The picture row ends with continue, because the frame, not the image, goes into the area, one
// pixel up and left: a w x h picture at (x, y) gets a (w + 2) x (h + 2) frame at (x - 1, y - 1).
void MainWindow::BuildGadgets(GtkWidget* area) {
  for (const GadgetRow& row : MainGadgetRows()) {
    GtkWidget* widget = nullptr;
    const std::string text = Text(TextSection::Button, row.textKey);
    switch (row.kind) {
      case GadgetKind::Button:
        widget = gtk_button_new_with_label(text.c_str());
        EllipsizeLabel(widget);
        g_signal_connect(widget, "clicked", G_CALLBACK(OnButtonClicked), this);
        break;
      case GadgetKind::CheckBox:
        widget = gtk_check_button_new_with_label(text.c_str());
        if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget)); label && GTK_IS_LABEL(label)) {
          // The caption is right-aligned and takes the spare width, so it sits against the right
          // edge of the check box.
          gtk_label_set_xalign(GTK_LABEL(label), 1.0f);
          gtk_widget_set_hexpand(label, TRUE);
        }
        // Only one check box is kept; a second check box row would replace the first here.
        autoRefreshBox_ = widget;
        // The handler id is kept so SetAutoRefreshChecked can block it.
        autoRefreshHandler_ =
            g_signal_connect(widget, "toggled", G_CALLBACK(OnAutoRefreshToggled), this);
        break;
      case GadgetKind::Picture: {
        // A sunken frame whose one-pixel border lies just outside the picture's area.
        GtkWidget* frame = gtk_frame_new(nullptr);
        gtk_frame_set_shadow_type(GTK_FRAME(frame), GTK_SHADOW_IN);
        previewImage_ = gtk_image_new();
        gtk_widget_set_size_request(previewImage_, row.width, row.height);
        gtk_container_add(GTK_CONTAINER(frame), previewImage_);
        gtk_widget_set_size_request(frame, row.width + 2, row.height + 2);
        gtk_fixed_put(GTK_FIXED(area), frame, row.x - 1, row.y - 1);
        SetTooltip(frame, Text(TextSection::Button, row.tooltipKey));
        gadgets_[row.gadget] = previewImage_;

        std::optional<RgbImage> placeholder;
        // The built-in picture is shown at start; when there is none or it does not decode, a
        // plain grey one takes its place.
        if (!placeholderJpeg_.empty()) placeholder = DecodeJpeg(placeholderJpeg_);
        if (placeholder) {
          ShowPreview(*placeholder);
        } else {
          g_autoptr(GdkPixbuf) grey = GreyPicture();
          gtk_image_set_from_pixbuf(GTK_IMAGE(previewImage_), grey);
        }
        continue;
      }
    }
    // The id is stored as an int, which OnButtonClicked turns back into a Gadget.
    g_object_set_data(G_OBJECT(widget), kGadgetKey, GINT_TO_POINTER(static_cast<int>(row.gadget)));
    gtk_widget_set_size_request(widget, row.width, row.height);
    gtk_fixed_put(GTK_FIXED(area), widget, row.x, row.y);
    if (row.kind == GadgetKind::CheckBox) FitCheckBox(widget, row.width, kMainWindowWidth - row.x);
    if (!row.tooltipKey.empty()) SetTooltip(widget, Text(TextSection::Button, row.tooltipKey));
    gadgets_[row.gadget] = widget;
  }
}

// The timers start before the watch. quitRequested_ covers a Quit before Run: quitting a loop that
// is not running would be undone when g_main_loop_run starts it.
void MainWindow::Run() {
  restoreTimer_.Reset(g_timeout_add(kCountdownRestoreTimerMs, OnRestoreTimer, this));
  pollTimer_.Reset(g_timeout_add(kCountdownPollTimerMs, OnPollTimer, this));
  updateTimer_.Reset(g_timeout_add(kUpdateCheckTimerMs, OnUpdateTimer, this));
  InstallWatch();
  if (!quitRequested_) g_main_loop_run(loop_);
}

// nullptr for an id that no row created.
GtkWidget* MainWindow::MenuItem(int itemId) const {
  const auto found = menuItems_.find(itemId);
  return found == menuItems_.end() ? nullptr : found->second;
}

GtkWidget* MainWindow::GadgetWidget(Gadget gadget) const {
  const auto found = gadgets_.find(gadget);
  return found == gadgets_.end() ? nullptr : found->second;
}

// ---------------------------------------------------------------------------------------
// ControllerUi

int MainWindow::ShowMessageBox(std::string_view title, std::string_view text, int flags) {
  // For the box's lifetime the window counts as modal, so replies and timer work wait until it
  // closes.
  const ModalScope modal(*this);
  GtkWidget* parent = BoxParent();
  return RunMessageBox(parent != nullptr ? GTK_WINDOW(parent) : nullptr, title, text, flags,
                       false);
}

std::optional<std::string> MainWindow::EntryBox(std::string_view title, std::string_view prompt,
                                                std::string_view defaultText, bool masked,
                                                std::optional<std::string_view> cancelText) {
  const ModalScope modal(*this);
  InputBoxLook look;
  look.masked = masked;
  // A cancel button appears only when a cancel text is given.
  look.cancelButton = cancelText.has_value();
  if (cancelText) look.cancelText = *cancelText;
  // Over the sub-window the operator is working in, when one is open.
  GtkWidget* parent = BoxParent();
  return RunInputBox(parent != nullptr ? GTK_WINDOW(parent) : nullptr, title, prompt,
                     defaultText, look);
}

std::string MainWindow::InputBox(std::string_view title, std::string_view prompt,
                                 std::string_view defaultText) {
  // Without a cancel text, a box that returns nothing gives an empty string.
  return EntryBox(title, prompt, defaultText, false, std::nullopt).value_or(std::string());
}

std::optional<std::string> MainWindow::SecretBox(std::string_view title, std::string_view prompt,
                                                 std::string_view cancelText) {
  // A masked entry with an empty default; nullopt when the operator cancels.
  return EntryBox(title, prompt, "", true, cancelText);
}

void MainWindow::SetViewOnly(bool viewOnly) {
  viewOnly_ = viewOnly;
  ApplyViewOnly();
}

// Only items and gadgets that ChangesServer picks are switched; the others keep their state.
void MainWindow::ApplyViewOnly() {
  for (const auto& [id, item] : menuItems_) {
    if (ChangesServer(id)) gtk_widget_set_sensitive(item, !viewOnly_);
  }
  for (const auto& [gadget, widget] : gadgets_) {
    if (ChangesServer(gadget)) gtk_widget_set_sensitive(widget, !viewOnly_);
  }
}

GtkWidget* MainWindow::BoxParent() const {
  // A box opened from a sub-window (a wrong entry, a failed upload) stands over that window.
  if (GtkWidget* sub = TopSubWindow()) return sub;
  return window_;
}

// The picture must hold exactly width * height * 3 bytes (10 x 2 needs 60); anything else leaves
// the old picture shown.
void MainWindow::ShowPreview(const RgbImage& picture) {
  if (previewImage_ == nullptr || picture.width < 1 || picture.height < 1 ||
      picture.pixels.size() != static_cast<size_t>(picture.width) * picture.height * 3) {
    return;
  }
  g_autoptr(GdkPixbuf) decoded =
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, picture.width, picture.height);
  if (decoded == nullptr) return;
  const int stride = gdk_pixbuf_get_rowstride(decoded);
  guchar* rows = gdk_pixbuf_get_pixels(decoded);
  const size_t rowBytes = static_cast<size_t>(picture.width) * 3;
  // Copied row by row because the pixbuf's rowstride may be wider than width * 3.
  for (int y = 0; y < picture.height; ++y) {
    std::memcpy(rows + static_cast<size_t>(y) * stride, picture.pixels.data() + y * rowBytes,
                rowBytes);
  }
  g_autoptr(GdkPixbuf) scaled = nullptr;
  // A picture of the preview size is shown as it is, with a new reference instead of a scaled
  // copy.
  if (picture.width == kPreviewWidth && picture.height == kPreviewHeight) {
    scaled = static_cast<GdkPixbuf*>(g_object_ref(decoded));
  } else {
    scaled = gdk_pixbuf_scale_simple(decoded, kPreviewWidth, kPreviewHeight, GDK_INTERP_BILINEAR);
  }
  if (scaled == nullptr) return;  // the old picture stays
  // The window keeps its own reference to the undimmed picture, for dimming it and showing it
  // again.
  shownPreview_.reset(static_cast<GdkPixbuf*>(g_object_ref(scaled)));
  previewDimmed_ = false;
  gtk_image_set_from_pixbuf(GTK_IMAGE(previewImage_), scaled);
}

// The title gains its not-connected suffix while the server is lost, whether or not a picture is
// shown.
void MainWindow::SetServerLost(bool lost) {
  if (window_ != nullptr) {
    const std::string title(platform::kController.name);
    gtk_window_set_title(GTK_WINDOW(window_),
                         (lost ? title + std::string(kNotConnectedTitleSuffix) : title).c_str());
  }
  // Without a picture, or with the picture already in the asked state, only the title changes.
  if (previewImage_ == nullptr || !shownPreview_ || lost == previewDimmed_) return;
  previewDimmed_ = lost;
  if (!lost) {
    gtk_image_set_from_pixbuf(GTK_IMAGE(previewImage_), shownPreview_.get());
    return;
  }
  // The last picture stays, grey and darkened: what the server showed then, not now.
  g_autoptr(GdkPixbuf) dimmed = gdk_pixbuf_copy(shownPreview_.get());
  if (dimmed == nullptr) return;
  // Saturation 0 turns the copy grey.
  gdk_pixbuf_saturate_and_pixelate(dimmed, dimmed, 0.0f, FALSE);
  const int width = gdk_pixbuf_get_width(dimmed);
  const int height = gdk_pixbuf_get_height(dimmed);
  const int channels = gdk_pixbuf_get_n_channels(dimmed);
  const int stride = gdk_pixbuf_get_rowstride(dimmed);
  guchar* rows = gdk_pixbuf_get_pixels(dimmed);
  for (int y = 0; y < height; ++y) {
    guchar* pixel = rows + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x, pixel += channels) {
      // Each colour keeps kDimmedShare percent of its value; stepping by the channel count passes
      // over an alpha byte when the picture has one.
      for (int c = 0; c < 3; ++c) pixel[c] = static_cast<guchar>(pixel[c] * kDimmedShare / 100);
    }
  }
  gtk_image_set_from_pixbuf(GTK_IMAGE(previewImage_), dimmed);
}

void MainWindow::SetMenuItemEnabled(int itemId, bool enabled) {
  if (GtkWidget* item = MenuItem(itemId)) gtk_widget_set_sensitive(item, enabled);
}

// The handler is blocked so that setting the box from code is not reported to the actions as an
// operator's click.
void MainWindow::SetAutoRefreshChecked(bool checked) {
  if (autoRefreshBox_ == nullptr) return;
  g_signal_handler_block(autoRefreshBox_, autoRefreshHandler_);
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(autoRefreshBox_), checked);
  g_signal_handler_unblock(autoRefreshBox_, autoRefreshHandler_);
}

// A running timer is left alone, so repeated calls never stack timers; false stops it.
void MainWindow::SetPreviewTimerRunning(bool running) {
  if (running && !previewTimer_.active()) {
    previewTimer_.Reset(g_timeout_add(kPreviewTimerMs, OnPreviewTimer, this));
  } else if (!running) {
    previewTimer_.Reset();
  }
}

// The connection may have a new descriptor, so the old watch and idle pump go and a new watch is
// set on the current one.
void MainWindow::CommandConnectionChanged() {
  RemoveWatch();
  RemoveIdlePump();
  InstallWatch();
}

// Boxes may nest: only the first removes the watch and only the last LeaveModal puts it back.
void MainWindow::EnterModal() {
  if (modalDepth_++ == 0) {
    // A box runs a main loop of its own; the socket would wake it over and over.
    RemoveWatch();
    RemoveIdlePump();
  }
}

void MainWindow::LeaveModal() {
  if (modalDepth_ > 0 && --modalDepth_ == 0) InstallWatch();
}

void MainWindow::Quit() {
  // The flag lets a Run that has not started yet see the quit.
  quitRequested_ = true;
  g_main_loop_quit(loop_);
}

// ---------------------------------------------------------------------------------------
// Reply reading

void MainWindow::InstallWatch() {
  // There is no watch while one already runs, a box is open, Attach has not been called or there
  // is no connection.
  if (watchId_.active() || modalDepth_ > 0 || session_ == nullptr || actions_ == nullptr ||
      !session_->Connected()) {
    return;
  }
  const int fd = session_->CommandConnection().WatchFd();
  if (fd < 0) return;  // nothing to watch; the main window reads replies from sockets only
  // G_IO_HUP and G_IO_ERR wake the watch when the server goes away too, so the pump gets to see
  // the closed connection.
  watchId_.Reset(g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                               OnCommandReadable, this));
  // Lines kept from an earlier read do not wake the watch.
  EnsureIdlePump();
}

void MainWindow::RemoveWatch() {
  watchId_.Reset();
}

// Started only when a whole reply is waiting and no idle pump already runs.
void MainWindow::EnsureIdlePump() {
  if (idleId_.active() || modalDepth_ > 0 || session_ == nullptr || !session_->Connected()) return;
  if (session_->CommandConnection().ReplyWaiting() != ReplyState::DataWaiting) return;
  idleId_.Reset(g_idle_add(OnIdlePump, this));
}

void MainWindow::RemoveIdlePump() {
  idleId_.Reset();
}

// One reply per wake-up; self tells whether the watch running now is still the one installed.
gboolean MainWindow::PumpFromWatch() {
  const guint self = watchId_.get();
  const PumpResult result = actions_->PumpOneReply();
  // Handling the line may have closed or replaced the connection, or opened a box, and with
  // that removed this watch.
  if (watchId_.get() != self) return G_SOURCE_REMOVE;
  if (result == PumpResult::Closed) {
    // The server went away (the actions have said so and disconnected). Watching a closed
    // socket would only spin.
    watchId_.Forget();
    return G_SOURCE_REMOVE;
  }
  // Lines left from the same read do not wake the descriptor watch, so the idle pump takes them.
  if (result == PumpResult::Handled) EnsureIdlePump();
  return G_SOURCE_CONTINUE;
}

// One line per idle call lets GTK draw between lines; it keeps going while lines are handled and
// more are waiting, and otherwise ends and forgets its id.
gboolean MainWindow::PumpFromIdle() {
  const guint self = idleId_.get();
  const PumpResult result = actions_->PumpOneReply();
  if (idleId_.get() != self) return G_SOURCE_REMOVE;
  if (result == PumpResult::Handled && session_->Connected() &&
      session_->CommandConnection().ReplyWaiting() == ReplyState::DataWaiting) {
    return G_SOURCE_CONTINUE;
  }
  idleId_.Forget();
  return G_SOURCE_REMOVE;
}

gboolean MainWindow::OnCommandReadable(gint, GIOCondition, gpointer self) {
  return static_cast<MainWindow*>(self)->PumpFromWatch();
}

gboolean MainWindow::OnIdlePump(gpointer self) {
  return static_cast<MainWindow*>(self)->PumpFromIdle();
}

// ---------------------------------------------------------------------------------------
// Timers and events

gboolean MainWindow::OnTimer(MainTimer timer) {
  // While a box or a sub-window is open the timer's work waits for a later tick.
  if (modalDepth_ > 0 || actions_ == nullptr) return G_SOURCE_CONTINUE;
  // true from the update-check work means it has finished; the other timers run as long as the
  // window.
  const bool done = actions_->OnTimer(timer);
  if (timer == MainTimer::UpdateCheck && done) {
    updateTimer_.Forget();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

gboolean MainWindow::OnPreviewTimer(gpointer self) {
  return static_cast<MainWindow*>(self)->OnTimer(MainTimer::Preview);
}

gboolean MainWindow::OnRestoreTimer(gpointer self) {
  return static_cast<MainWindow*>(self)->OnTimer(MainTimer::CountdownRestore);
}

gboolean MainWindow::OnPollTimer(gpointer self) {
  return static_cast<MainWindow*>(self)->OnTimer(MainTimer::CountdownPoll);
}

gboolean MainWindow::OnUpdateTimer(gpointer self) {
  return static_cast<MainWindow*>(self)->OnTimer(MainTimer::UpdateCheck);
}

void MainWindow::OnMenuActivate(GtkMenuItem* item, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  if (window->actions_ == nullptr) return;
  // The id stored by BuildMenuBar is read back from the item.
  window->actions_->OnMenu(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kMenuIdKey)));
}

void MainWindow::OnButtonClicked(GtkButton* button, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  if (window->actions_ == nullptr) return;
  window->actions_->OnGadget(
      static_cast<Gadget>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), kGadgetKey))));
}

void MainWindow::OnAutoRefreshToggled(GtkToggleButton* box, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  if (window->actions_ == nullptr) return;
  window->actions_->OnAutoRefreshToggled(gtk_toggle_button_get_active(box));
}

gboolean MainWindow::OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  // TRUE keeps GTK from destroying the window itself; Quit ends the loop and the destructor
  // destroys the widgets.
  static_cast<MainWindow*>(self)->Quit();
  return TRUE;  // the window goes with the program
}
