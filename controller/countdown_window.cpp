/*
 * Validates the typed number of minutes and runs the custom countdown window through the
 * CountdownWindowView interface, so the same flow works with the GTK window or a scripted view.
 * RunCustomCountdown opens the view and pulls events until it gets a Closed event, an empty field
 * or a valid number. It sends the start message only after Close. GtkCountdownWindow builds its
 * widgets in Open, turns the button, Enter and close requests into events queued in events_, and
 * filters typed text down to digits. Open and the destructor both call Close, so the widget
 * pointers are reset whenever the window goes.
 */
#include "controller/countdown_window.h"

#include <algorithm>
#include <cstring>

#include "app/message_box.h"
#include "protocol/messages.h"

// Reads leading digits and stops at the first non-digit, so "12a" reads as 12, and a field
// starting with a non-digit reads as 0 and is OutOfRange. For example, "007" gives 7 (Valid) and
// "65000" gives 65000, which equals the limit and is OutOfRange.
MinutesCheck CheckCustomMinutes(std::string_view field) {
  // An empty field is Empty with minutes 0, which the flow treats as nothing to send rather than
  // as an error.
  if (field.empty()) return {};
  // Digits are read with a ceiling instead of wrapping, so that no number of digits can come
  // back round into the accepted range.
  int64_t value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') break;
    // Once the value reaches the limit it stays there: "99999" reaches 65000 at its fifth digit,
    // since 9999*10+9 is clamped to the limit, and then fails the range test.
    value = std::min<int64_t>(value * 10 + (c - '0'), kCountdownMinutesLimit);
  }
  // Zero, including "000", and the clamped ceiling both end here, so a Valid value always lies
  // from 1 to 64999 and fits the uint16_t cast.
  if (value <= 0 || value >= kCountdownMinutesLimit) return {MinutesEntry::OutOfRange, 0};
  return {MinutesEntry::Valid, static_cast<uint16_t>(value)};
}

void RunCustomCountdown(ControllerSession& session, CountdownWindowView& view) {
  // A view that cannot open ends the flow with no box and no message.
  if (!view.Open()) return;
  uint16_t minutes = 0;
  while (true) {
    const CountdownWindowEvent event = view.NextEvent();
    if (event.kind == CountdownWindowEvent::Kind::Closed) break;
    const MinutesCheck check = CheckCustomMinutes(event.field);
    // The box is shown while the window stays open, and the loop waits for the next event with the
    // field as the user left it.
    if (check.entry == MinutesEntry::OutOfRange) {
      session.ErrorBox(session.Text(TextSection::Message, "CCD_IncorrectTime"), kBoxError);
      continue;
    }
    minutes = check.minutes;  // 0 for an empty field: nothing to send
    break;
  }
  // Closing before Send means any box raised while sending, such as a no-connection message,
  // appears after the window is gone.
  view.Close();
  if (minutes != 0) session.Send(message::CountdownStart(minutes));
}

// ---------------------------------------------------------------------------------------
// The window

namespace {

void UseCountdownFont(GtkWidget* widget) {
  StyleWidget(widget, "font-family: \"" + std::string(kCountdownFontFamily) +
                          "\"; font-size: " + std::to_string(kCountdownFontSize) + "pt;");
}

}  // namespace

// Destroying the object also destroys an open window, so no widget is left whose signals carry
// this object as data.
GtkCountdownWindow::~GtkCountdownWindow() { Close(); }

bool GtkCountdownWindow::Open() {
  // Reopening first tears down any earlier window and drops queued events, so a stale Start or
  // Closed is never returned.
  Close();
  events_.Clear();
  GtkWidget* layout = nullptr;
  window_ = NewSubWindow(kCountdownWindowTitle, kCountdownWindowWidth, kCountdownWindowHeight,
                         parent_ ? parent_() : nullptr, false, &layout);
  if (window_ == nullptr) return false;
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);

  label_ = NewLabel(kCountdownLabelText, 1.0f);
  UseCountdownFont(label_);
  Place(layout, label_, 5, 5, 220, 30);

  field_ = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(field_), std::string(kCountdownDefaultEntry).c_str());
  gtk_entry_set_input_purpose(GTK_ENTRY(field_), GTK_INPUT_PURPOSE_DIGITS);
  gtk_entry_set_width_chars(GTK_ENTRY(field_), 1);  // the layout decides the width
  UseCountdownFont(field_);
  // insert-text is handled before the text enters the entry, which lets OnInsertText filter it.
  // activate fires on Enter and shares the button's handler.
  g_signal_connect(field_, "insert-text", G_CALLBACK(OnInsertText), this);
  g_signal_connect(field_, "activate", G_CALLBACK(OnStart), this);
  Place(layout, field_, 230, 5, 70, 30);

  start_ = PlaceButton(layout, kCountdownStartText, G_CALLBACK(OnStart), this, 5, 50, 295, 30);

  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(field_);  // selects the entry, so typing replaces it
  return true;
}

CountdownWindowEvent GtkCountdownWindow::NextEvent() {
  // With no window, the default event (Kind::Closed) ends the flow's loop.
  if (window_ == nullptr) return {};
  return events_.Next();
}

void GtkCountdownWindow::Close() {
  if (window_ != nullptr) gtk_widget_destroy(window_);
  // Resetting every pointer makes Gadget return nullptr and makes a second Close do nothing.
  window_ = label_ = field_ = start_ = nullptr;
}

GtkWidget* GtkCountdownWindow::Gadget(int id) const {
  switch (id) {
    case kCountdownLabelId:
      return label_;
    case kCountdownFieldId:
      return field_;
    case kCountdownStartId:
      return start_;
    default:
      return nullptr;
  }
}

void GtkCountdownWindow::OnStart(GtkWidget*, gpointer self) {
  auto* window = static_cast<GtkCountdownWindow*>(self);
  window->events_.Push(
      {CountdownWindowEvent::Kind::Start, gtk_entry_get_text(GTK_ENTRY(window->field_))});
}

gboolean GtkCountdownWindow::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  // A default event is Kind::Closed with an empty field.
  static_cast<GtkCountdownWindow*>(self)->events_.Push({});
  return TRUE;  // the flow closes the window; the main window is not concerned
}

void GtkCountdownWindow::OnInsertText(GtkEditable* editable, const gchar* text, gint length,
                                      gint* position, gpointer self) {
  // A negative length means the text ends at its NUL, so strlen measures it.
  const std::string_view typed(text, length < 0 ? std::strlen(text) : static_cast<size_t>(length));
  std::string digits;
  for (const char c : typed) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  // Text made only of digits, empty text included, passes through unchanged.
  if (digits.size() == typed.size()) return;
  // Only the digits go in: the handler inserts them itself and stops the original insert.
  g_signal_handlers_block_by_func(editable, reinterpret_cast<gpointer>(OnInsertText), self);
  gtk_editable_insert_text(editable, digits.c_str(), static_cast<gint>(digits.size()), position);
  g_signal_handlers_unblock_by_func(editable, reinterpret_cast<gpointer>(OnInsertText), self);
  // Stopping the emission keeps the unfiltered text out of the entry.
  g_signal_stop_emission_by_name(editable, "insert-text");
}
