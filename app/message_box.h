#pragma once
// Modal message boxes titled with the program name. The programs talk to them through the
// small MessageBoxes interface so that tests can record what would have been shown and
// machines without a display still get the message, on standard error. The boxes on the
// display are in gtkui/message_box.h.
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "app/program.h"

class LogFile;

// Flags of a box; combinable.
inline constexpr int kBoxOk = 0;
inline constexpr int kBoxYesNo = 1;
inline constexpr int kBoxInformation = 4;
inline constexpr int kBoxError = 8;
inline constexpr int kBoxWarning = 16;

// Answers of a box.
inline constexpr int kBoxAnswerOk = 1;
inline constexpr int kBoxAnswerYes = 6;
inline constexpr int kBoxAnswerNo = 7;
// A Yes/No box that was closed without an answer.
inline constexpr int kBoxAnswerNone = 0;

class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // Shows `text` in a box titled `title` and returns when it is closed: kBoxAnswerYes or
  // kBoxAnswerNo for a Yes/No box, kBoxAnswerOk otherwise. Main thread only.
  virtual int Show(std::string_view title, std::string_view text, int flags) = 0;
};

// For machines without a display: writes the title and the text to `out` (standard error
// by default). Nobody can answer, so a Yes/No box answers No, the choice that changes
// nothing.
class StreamMessageBoxes final : public MessageBoxes {
 public:
  StreamMessageBoxes();
  explicit StreamMessageBoxes(std::ostream& out) : out_(out) {}
  int Show(std::string_view title, std::string_view text, int flags) override;

 private:
  std::ostream& out_;
};

// The title of a program box: the program name, a blank and the suffix.
std::string ProgramBoxTitle(Program program, std::string_view suffix);

// Box texts separate their lines with carriage returns; every kind of box shows them as line
// breaks.
std::string WithLineFeeds(std::string_view text);

// Shows the program's message box; returns kBoxAnswerYes when Yes was chosen.
int ProgramBox(MessageBoxes& boxes, Program program, std::string_view text, int flags,
               std::string_view suffix);

// The server's error report: the text goes into the log when a service level is set, then
// an error box titled "Qor TAVO Server Error" shows it; returns when the box is closed.
void ReportError(MessageBoxes& boxes, LogFile& log, std::string_view text);
