#pragma once
// The custom countdown window: the operator types a number of minutes from 1 to 64999 and the
// controller starts a countdown of that length ("4#" + minutes) once the window has closed.
// The flow is plain C++ over a small view interface; GtkCountdownWindow is the real window.
#include <cstdint>
#include <string>
#include <string_view>

#include "build_info.h"
#include "controller/session.h"
#include "gtkui/widgets.h"

inline constexpr std::string_view kCountdownWindowTitle = TAVO_PRODUCT_NAME " Controller Custom Countdown";
inline constexpr int kCountdownWindowWidth = 305;
inline constexpr int kCountdownWindowHeight = 90;
// Fixed identifiers of the window's gadgets.
inline constexpr int kCountdownLabelId = 1000;
inline constexpr int kCountdownFieldId = 1001;
inline constexpr int kCountdownStartId = 1010;
inline constexpr std::string_view kCountdownLabelText = "Countdown in Minuten: ";
inline constexpr std::string_view kCountdownStartText = "Start Countdown";
inline constexpr std::string_view kCountdownDefaultEntry = "45";
inline constexpr std::string_view kCountdownFontFamily = "Arial";
inline constexpr int kCountdownFontSize = 14;
// The accepted minutes lie above 0 and below this.
inline constexpr int64_t kCountdownMinutesLimit = 65000;

enum class MinutesEntry { Empty, Valid, OutOfRange };

struct MinutesCheck {
  MinutesEntry entry = MinutesEntry::Empty;
  uint16_t minutes = 0;  // for Valid
};

// Reads the field of the window: empty, a valid number of minutes (1 to 64999), or anything
// else (0, 65000 and more, however many digits).
MinutesCheck CheckCustomMinutes(std::string_view field);

struct CountdownWindowEvent {
  enum class Kind { Start, Closed };
  Kind kind = Kind::Closed;
  std::string field;  // the field's content, for Start
};

class CountdownWindowView {
 public:
  virtual ~CountdownWindowView() = default;
  // Opens the window with its field pre-filled; false when it cannot be opened.
  virtual bool Open() = 0;
  // Waits for the Start button (or Enter in the field) or the close button.
  virtual CountdownWindowEvent NextEvent() = 0;
  virtual void Close() = 0;
};

// The CD_C button: runs the window until a valid or empty entry or the close button, then
// sends "4#" + minutes for a valid entry. An out-of-range entry shows CCD_IncorrectTime and
// keeps the window open with the entry as it is.
void RunCustomCountdown(ControllerSession& session, CountdownWindowView& view);

class GtkCountdownWindow final : public CountdownWindowView {
 public:
  explicit GtkCountdownWindow(ParentWindow parent) : parent_(std::move(parent)) {}
  ~GtkCountdownWindow() override;
  GtkCountdownWindow(const GtkCountdownWindow&) = delete;
  GtkCountdownWindow& operator=(const GtkCountdownWindow&) = delete;

  bool Open() override;
  CountdownWindowEvent NextEvent() override;
  void Close() override;

  // The gadget with one of the fixed identifiers while the window is open, else nullptr.
  GtkWidget* Gadget(int id) const;
  GtkWidget* Window() const { return window_; }

 private:
  static void OnStart(GtkWidget* widget, gpointer self);
  static gboolean OnDelete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void OnInsertText(GtkEditable* editable, const gchar* text, gint length, gint* position,
                           gpointer self);

  ParentWindow parent_;
  GtkWidget* window_ = nullptr;
  GtkWidget* label_ = nullptr;
  GtkWidget* field_ = nullptr;
  GtkWidget* start_ = nullptr;
  ModalEvents<CountdownWindowEvent> events_;
};
