/*
 * Implements the message-box helpers: titles built from the program identity, carriage-return line
 * breaks turned into line feeds, stream boxes for machines without a display, and the server's
 * error report that writes the log before showing a box.
 */
#include "app/message_box.h"

#include <iostream>

#include "app/log_file.h"

// Example: "a\r\nb\rc" becomes "a\nb\nc". A CR-LF pair yields one line feed, and a lone "\n" is
// copied unchanged.
std::string WithLineFeeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

StreamMessageBoxes::StreamMessageBoxes() : out_(std::cerr) {}

int StreamMessageBoxes::Show(std::string_view title, std::string_view text, int flags) {
  out_ << title << ": " << WithLineFeeds(text) << std::endl;
  // Nobody can answer a stream box, so a Yes/No box returns No and every other box returns Ok.
  return (flags & kBoxYesNo) ? kBoxAnswerNo : kBoxAnswerOk;
}

std::string ProgramBoxTitle(Program program, std::string_view suffix) {
  return std::string(IdentityOf(program).name) + " " + std::string(suffix);
}

int ProgramBox(MessageBoxes& boxes, Program program, std::string_view text, int flags,
               std::string_view suffix) {
  return boxes.Show(ProgramBoxTitle(program, suffix), text, flags);
}

void ReportError(MessageBoxes& boxes, LogFile& log, std::string_view text) {
  // The line is written to the log before the box, because Show returns only when the box is
  // closed.
  log.WriteLogLine(text);
  ProgramBox(boxes, Program::Server, text, kBoxError, "Error");
}
