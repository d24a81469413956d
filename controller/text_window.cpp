/*
 * Provides the send-text flow and its GTK window. Colors are packed with red in the low byte and
 * blue in the high byte; ColorDigits writes them as hex red first, and the GDK conversions scale
 * channels between 0–255 and 0.0–1.0. RunTextWindow fills a TextWindowContent from the session's
 * texts, opens the view and loops on NextEvent, storing the colors only on Send. SendTextAction
 * asks about a running countdown, runs the window, then sends the countdown message and the text,
 * delaying the text when both go out. GtkTextWindow turns clicks, Enter and closing into queued
 * events that NextEvent hands back.
 */
#include "controller/text_window.h"

#include <algorithm>
#include <cmath>

#include "app/message_box.h"
#include "base/platform.h"
#include "protocol/framing.h"
#include "protocol/messages.h"

namespace {

// The accent color of every label in the window.
constexpr int kLabelRed = 233;
constexpr int kLabelGreen = 255;
constexpr int kLabelBlue = 50;

// High nibble first: 0x0A gives "0A", 233 gives "E9".
std::string TwoHexDigits(uint8_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[value >> 4], kDigits[value & 0x0F]};
}

// Clamps to 0..1 and rounds half away from zero: 0.5 gives lround(127.5) = 128, and 1.2 gives 255.
uint8_t ChannelFromUnit(double unit) {
  return static_cast<uint8_t>(std::lround(std::clamp(unit, 0.0, 1.0) * 255.0));
}

}  // namespace

// Red in bits 0–7, green in 8–15, blue in 16–23: (255, 0, 0) is 0x0000FF and (0, 0, 10) is
// 0x0A0000.
uint32_t ColorFromChannels(uint8_t red, uint8_t green, uint8_t blue) {
  return uint32_t{red} | (uint32_t{green} << 8) | (uint32_t{blue} << 16);
}

uint8_t RedOf(uint32_t color) { return static_cast<uint8_t>(color & 0xFF); }
uint8_t GreenOf(uint32_t color) { return static_cast<uint8_t>((color >> 8) & 0xFF); }
uint8_t BlueOf(uint32_t color) { return static_cast<uint8_t>((color >> 16) & 0xFF); }

// Digits go red, green, blue whatever the packing, so 0x0A0000 is written "00000A".
std::string ColorDigits(uint32_t color) {
  return TwoHexDigits(RedOf(color)) + TwoHexDigits(GreenOf(color)) + TwoHexDigits(BlueOf(color));
}

std::string ColorText(uint32_t color) { return "#" + ColorDigits(color); }

uint32_t ColorFromRgba(const GdkRGBA& rgba) {
  return ColorFromChannels(ChannelFromUnit(rgba.red), ChannelFromUnit(rgba.green),
                            ChannelFromUnit(rgba.blue));
}

GdkRGBA RgbaFromColor(uint32_t color) {
  // Alpha is always 1.0, since the packed colors carry none.
  return {RedOf(color) / 255.0, GreenOf(color) / 255.0, BlueOf(color) / 255.0, 1.0};
}

std::string RunTextWindow(ControllerSession& session, TextWindowView& view) {
  ControllerState& state = session.State();
  // The white replaces black in the state itself, so it stays even when the window is closed
  // without sending.
  if (state.frontColor == kBlack) state.frontColor = kWhite;
  // Working copies; only the Send event writes them back to the state.
  uint32_t front = state.frontColor;
  uint32_t back = state.backColor;

  TextWindowContent content;
  content.title =
      ProgramBoxTitle(Program::Controller, session.Text(TextSection::Text, "ST_Window"));
  content.frontLabel = session.Text(TextSection::Text, "ST_FrontColor");
  content.backLabel = session.Text(TextSection::Text, "ST_BackColor");
  content.pickerCaption = session.Text(TextSection::Button, "ST_ColorSet");
  content.sendCaption = session.Text(TextSection::Button, "ST_SendBut");
  content.text = session.Text(TextSection::Text, "ST_StringVar");
  content.front = front;
  content.back = back;
  // The empty result makes SendTextAction send no text, though a countdown answer still goes out.
  if (!view.Open(content)) {
    session.ErrorBox(kTextWindowError, kBoxError);
    return {};
  }

  while (true) {
    TextWindowEvent event = view.NextEvent();
    switch (event.kind) {
      case TextWindowEvent::Kind::PickFront:
        // A cancelled dialog sets white instead of keeping the previous color.
        front = view.PickColor(front).value_or(kWhite);
        view.ShowColors(front, back);
        break;
      case TextWindowEvent::Kind::PickBack:
        back = view.PickColor(back).value_or(kWhite);
        view.ShowColors(front, back);
        break;
      case TextWindowEvent::Kind::Send:
        state.frontColor = front;
        state.backColor = back;
        view.Close();
        return std::move(event.text);
      case TextWindowEvent::Kind::Closed:
        view.Close();
        return {};
    }
  }
}

void SendTextAction(ControllerSession& session, TextWindowView& view, const Clock& clock) {
  ControllerState& state = session.State();
  std::optional<int> answer;
  // Asked before the window opens; with no countdown running, answer stays empty and matches
  // neither branch below.
  if (state.countdownActive != 0) {
    answer = session.Ui().ShowMessageBox(platform::kController.name,
                                         session.Text(TextSection::Message, "ST_IN_KillCD"),
                                         kBoxYesNo | kBoxWarning);
  }
  const std::string text = RunTextWindow(session, view);

  bool countdownSent = false;
  // The countdown message goes out after the window has closed, even when the text turns out
  // empty.
  if (answer == kBoxAnswerNo) {
    session.Send(message::Countdown(message::CountdownAction::Hide));
    // 0 means "nothing to show again", so the tick is never stored as 0.
    state.countdownRestoreAt = std::max<int64_t>(clock.NowMs(), 1);
    countdownSent = true;
  } else if (answer == kBoxAnswerYes) {
    session.Send(message::Countdown(message::CountdownAction::Stop));
    countdownSent = true;
  }
  if (text.empty()) return;

  std::string line = message::Text(ColorDigits(state.frontColor), text);
  // After a countdown message the text follows kTextAfterCountdownMs later on the same connection.
  // The lambda holds session by reference, so the session must outlive the pending call.
  if (countdownSent && session.Connected()) {
    session.AfterOnConnection(kTextAfterCountdownMs,
                              [&session, line = std::move(line)] { session.Send(line); });
  } else {
    session.Send(line);
  }
}

// ---------------------------------------------------------------------------------------
// The window

GtkTextWindow::~GtkTextWindow() { Close(); }

bool GtkTextWindow::Open(const TextWindowContent& content) {
  // Closing first means a reopen never leaves an earlier window behind, and clearing the queue
  // drops events left over from it.
  Close();
  events_.Clear();
  GtkWidget* layout = nullptr;
  window_ = NewSubWindow(content.title, kTextWindowWidth, kTextWindowHeight,
                         parent_ ? parent_() : nullptr, true, &layout);
  if (window_ == nullptr) return false;
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  // The color dialog reuses the window's title.
  pickerTitle_ = content.title;

  const auto accent = [](GtkWidget* label) {
    SetTextColor(label, kLabelRed, kLabelGreen, kLabelBlue);
    return label;
  };
  Place(layout, accent(NewLabel(content.frontLabel, 1.0f)), 10, 10, 100, 25);
  frontText_ = accent(NewLabel(ColorText(content.front), 0.0f));
  Place(layout, frontText_, 110, 10, 60, 25);
  Place(layout, accent(NewLabel(content.backLabel, 1.0f)), 180, 10, 100, 25);
  backText_ = accent(NewLabel(ColorText(content.back), 0.0f));
  Place(layout, backText_, 280, 10, 60, 25);

  frontPicker_ = PlaceButton(layout, content.pickerCaption, G_CALLBACK(OnFrontPicker), this, 10,
                             40, 160, 30);
  backPicker_ = PlaceButton(layout, content.pickerCaption, G_CALLBACK(OnBackPicker), this, 180,
                            40, 160, 30);

  field_ = gtk_entry_new();
  // The screen shows no more of a text; the field stops where the screen would cut.
  gtk_entry_set_max_length(GTK_ENTRY(field_), static_cast<gint>(kMaxTextCharacters));
  gtk_entry_set_text(GTK_ENTRY(field_), ValidUtf8(content.text).c_str());
  gtk_entry_set_width_chars(GTK_ENTRY(field_), 1);  // the layout decides the width
  // Enter in the field goes through the same OnSend as the button.
  g_signal_connect(field_, "activate", G_CALLBACK(OnSend), this);
  Place(layout, field_, 10, 80, 430, 30);

  send_ = PlaceButton(layout, content.sendCaption, G_CALLBACK(OnSend), this, 10, 120, 230, 30);

  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  gtk_widget_show_all(window_);
  // The operator types behind the pre-filled words.
  gtk_widget_grab_focus(field_);
  gtk_editable_set_position(GTK_EDITABLE(field_), -1);
  return true;
}

TextWindowEvent GtkTextWindow::NextEvent() {
  // Without an open window the default event, of kind Closed, is returned, so a flow loop ends.
  if (window_ == nullptr) return {};
  return events_.Next();
}

std::optional<uint32_t> GtkTextWindow::PickColor(uint32_t current) {
  const OwnedWidget dialog(gtk_color_chooser_dialog_new(
      ValidUtf8(pickerTitle_).c_str(), window_ != nullptr ? GTK_WINDOW(window_) : nullptr));
  if (!dialog) return std::nullopt;
  // Alpha is switched off because the packed colors hold none.
  gtk_color_chooser_set_use_alpha(GTK_COLOR_CHOOSER(dialog.get()), FALSE);
  const GdkRGBA start = RgbaFromColor(current);
  gtk_color_chooser_set_rgba(GTK_COLOR_CHOOSER(dialog.get()), &start);
  gtk_window_set_modal(GTK_WINDOW(dialog.get()), TRUE);
  // Any response other than OK, closing the dialog included, counts as cancelled.
  if (gtk_dialog_run(GTK_DIALOG(dialog.get())) != GTK_RESPONSE_OK) return std::nullopt;
  GdkRGBA chosen{};
  gtk_color_chooser_get_rgba(GTK_COLOR_CHOOSER(dialog.get()), &chosen);
  return ColorFromRgba(chosen);
}

void GtkTextWindow::ShowColors(uint32_t front, uint32_t back) {
  if (frontText_ != nullptr) gtk_label_set_text(GTK_LABEL(frontText_), ColorText(front).c_str());
  if (backText_ != nullptr) gtk_label_set_text(GTK_LABEL(backText_), ColorText(back).c_str());
}

void GtkTextWindow::Close() {
  if (window_ != nullptr) gtk_widget_destroy(window_);
  // Destroying the window destroys its children, so every pointer is cleared; NextEvent and
  // ShowColors test them for null.
  window_ = frontText_ = backText_ = frontPicker_ = backPicker_ = field_ = send_ = nullptr;
}

void GtkTextWindow::OnFrontPicker(GtkWidget*, gpointer self) {
  static_cast<GtkTextWindow*>(self)->events_.Push({TextWindowEvent::Kind::PickFront, {}});
}

void GtkTextWindow::OnBackPicker(GtkWidget*, gpointer self) {
  static_cast<GtkTextWindow*>(self)->events_.Push({TextWindowEvent::Kind::PickBack, {}});
}

void GtkTextWindow::OnSend(GtkWidget*, gpointer self) {
  auto* window = static_cast<GtkTextWindow*>(self);
  window->events_.Push(
      {TextWindowEvent::Kind::Send, gtk_entry_get_text(GTK_ENTRY(window->field_))});
}

gboolean GtkTextWindow::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  // A default event has kind Closed.
  static_cast<GtkTextWindow*>(self)->events_.Push({});
  return TRUE;  // the flow closes the window; the main window is not concerned
}
