#pragma once
// The send-text action: the question about a running countdown, the send-text window with its
// two color pickers, and the text message in the chosen front color. The flow is plain C++
// over a small view interface; GtkTextWindow is the real window.
//
// Colors are kept as the controller keeps them everywhere: red in the low byte, green in the
// middle byte, blue in the high byte. Their texts are always built from the three channels.
#include <gtk/gtk.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "controller/session.h"
#include "gtkui/widgets.h"

inline constexpr uint32_t kWhite = 0xFFFFFF;
inline constexpr uint32_t kBlack = 0x000000;

inline constexpr int kTextWindowWidth = 450;
inline constexpr int kTextWindowHeight = 160;
inline constexpr std::string_view kTextWindowError = "ERROR: Can't create first window!";
// Between the countdown message and the text, so that they reach the server apart.
inline constexpr int kTextAfterCountdownMs = 100;

uint32_t ColorFromChannels(uint8_t red, uint8_t green, uint8_t blue);
uint8_t RedOf(uint32_t color);
uint8_t GreenOf(uint32_t color);
uint8_t BlueOf(uint32_t color);

// Six upper-case hexadecimal digits, red, green, blue: the color on the wire.
std::string ColorDigits(uint32_t color);
// "#" and the six digits: the color as the window shows it.
std::string ColorText(uint32_t color);

// The color a GTK color chooser answered, each channel rounded to the nearest of 0 to 255.
uint32_t ColorFromRgba(const GdkRGBA& rgba);
GdkRGBA RgbaFromColor(uint32_t color);

// What the window shows when it opens.
struct TextWindowContent {
  std::string title;
  std::string frontLabel;
  std::string backLabel;
  std::string pickerCaption;
  std::string sendCaption;
  std::string text;  // pre-filled into the text field
  uint32_t front = kWhite;
  uint32_t back = kBlack;
};

struct TextWindowEvent {
  enum class Kind { PickFront, PickBack, Send, Closed };
  Kind kind = Kind::Closed;
  std::string text;  // the text field's content, for Send
};

class TextWindowView {
 public:
  virtual ~TextWindowView() = default;
  // False when the window cannot be opened.
  virtual bool Open(const TextWindowContent& content) = 0;
  virtual TextWindowEvent NextEvent() = 0;
  // The system color dialog, starting at `current`; nothing when it was cancelled.
  virtual std::optional<uint32_t> PickColor(uint32_t current) = 0;
  virtual void ShowColors(uint32_t front, uint32_t back) = 0;
  virtual void Close() = 0;
};

// Runs the send-text window: the text to send, or an empty text when nothing is to be sent
// (closed, or sent with an empty field). The chosen colors are kept in the session's state
// only when the window ends with its send button. A black front color starts as white.
std::string RunTextWindow(ControllerSession& session, TextWindowView& view);

// The Send_Text button. With a countdown running, asks first whether to kill it: Yes stops it
// ("4#0#1"), No hides it ("4#0#3") and lets the main window's timer show it again 15 s later;
// that message goes out after the window has closed, whether or not a text follows. A text
// goes out as "2#0#" + front color digits + "#" + the text in quotation marks.
void SendTextAction(ControllerSession& session, TextWindowView& view, const Clock& clock);

class GtkTextWindow final : public TextWindowView {
 public:
  explicit GtkTextWindow(ParentWindow parent) : parent_(std::move(parent)) {}
  ~GtkTextWindow() override;
  GtkTextWindow(const GtkTextWindow&) = delete;
  GtkTextWindow& operator=(const GtkTextWindow&) = delete;

  bool Open(const TextWindowContent& content) override;
  TextWindowEvent NextEvent() override;
  std::optional<uint32_t> PickColor(uint32_t current) override;
  void ShowColors(uint32_t front, uint32_t back) override;
  void Close() override;

  // For tests that look into the window.
  GtkWidget* Window() const { return window_; }
  GtkWidget* FrontText() const { return frontText_; }
  GtkWidget* BackText() const { return backText_; }
  GtkWidget* FrontPicker() const { return frontPicker_; }
  GtkWidget* BackPicker() const { return backPicker_; }
  GtkWidget* Field() const { return field_; }
  GtkWidget* SendButton() const { return send_; }

 private:
  static void OnFrontPicker(GtkWidget* widget, gpointer self);
  static void OnBackPicker(GtkWidget* widget, gpointer self);
  static void OnSend(GtkWidget* widget, gpointer self);
  static gboolean OnDelete(GtkWidget* widget, GdkEvent* event, gpointer self);

  ParentWindow parent_;
  GtkWidget* window_ = nullptr;
  GtkWidget* frontText_ = nullptr;
  GtkWidget* backText_ = nullptr;
  GtkWidget* frontPicker_ = nullptr;
  GtkWidget* backPicker_ = nullptr;
  GtkWidget* field_ = nullptr;
  GtkWidget* send_ = nullptr;
  std::string pickerTitle_;
  ModalEvents<TextWindowEvent> events_;
};
