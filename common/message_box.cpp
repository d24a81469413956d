/*
 * Shows message boxes either as modal GTK dialogs or as lines on standard error, and builds the
 * program-titled boxes and error reports on top of them. MakeMessageBoxes returns a wrapper that
 * picks the GTK or the stream kind on its first Show, by whether GTK can initialise, and forwards
 * every later call to that choice. Both kinds turn carriage returns into line feeds first and
 * answer with the box answer constants. ReportError writes the text to the log before showing it
 * as the server's error box.
 */
#include "common/message_box.h"

#include <gtk/gtk.h>

#include <iostream>

#include "common/gtk_message_type.h"
#include "common/log_file.h"

namespace {

// Box texts separate their lines with carriage returns; both kinds of box show them as
// line breaks.
std::string WithLineFeeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // A CR LF pair becomes one line feed, not two: "a\r\nb" gives "a\nb", while a lone "\r"
      // still gives "\n".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct WidgetDestroyer {
  // With this deleter the unique_ptr destroys the dialog on every return path of Show.
  void operator()(GtkWidget* widget) const { gtk_widget_destroy(widget); }
};

class DisplayOrStreamBoxes final : public MessageBoxes {
 public:
  int Show(std::string_view title, std::string_view text, int flags) override {
    // The choice is made once, so a failed gtk_init_check is not retried on later boxes.
    if (!chosen_) {
      if (gtk_init_check(nullptr, nullptr)) {
        chosen_ = std::make_unique<GtkMessageBoxes>();
      } else {
        chosen_ = std::make_unique<StreamMessageBoxes>();
      }
    }
    return chosen_->Show(title, text, flags);
  }

 private:
  std::unique_ptr<MessageBoxes> chosen_;
};

}  // namespace

int GtkMessageBoxes::Show(std::string_view title, std::string_view text, int flags) {
  const GtkMessageType type = MessageTypeForFlags(flags);
  const bool yesNo = (flags & kBoxYesNo) != 0;
  // GTK needs valid UTF-8; a text carrying bytes from elsewhere is shown with replacement
  // characters instead of being refused.
  const std::string shown = WithLineFeeds(text);
  const std::string titleText(title);
  g_autofree gchar* validText = g_utf8_make_valid(shown.c_str(), -1);
  g_autofree gchar* validTitle = g_utf8_make_valid(titleText.c_str(), -1);
  std::unique_ptr<GtkWidget, WidgetDestroyer> dialog(
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type,
                             yesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", validText));
  gtk_window_set_title(GTK_WINDOW(dialog.get()), validTitle);
  gtk_window_set_position(GTK_WINDOW(dialog.get()), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog.get()), TRUE);
  const int response = gtk_dialog_run(GTK_DIALOG(dialog.get()));
  // An OK box answers Ok however it was closed; in a yes/no box any response but Yes, closing the
  // window included, answers No.
  if (!yesNo) return kBoxAnswerOk;
  return response == GTK_RESPONSE_YES ? kBoxAnswerYes : kBoxAnswerNo;
}

StreamMessageBoxes::StreamMessageBoxes() : out_(std::cerr) {}

int StreamMessageBoxes::Show(std::string_view title, std::string_view text, int flags) {
  out_ << title << ": " << WithLineFeeds(text) << std::endl;
  // With no one to answer, a yes/no question is taken as No, so the caller does the cautious
  // thing.
  return (flags & kBoxYesNo) ? kBoxAnswerNo : kBoxAnswerOk;
}

std::unique_ptr<MessageBoxes> MakeMessageBoxes() {
  return std::make_unique<DisplayOrStreamBoxes>();
}

std::string ProgramBoxTitle(Program program, std::string_view suffix) {
  return std::string(IdentityOf(program).name) + " " + std::string(suffix);
}

int ProgramBox(MessageBoxes& boxes, Program program, std::string_view text, int flags,
               std::string_view suffix) {
  return boxes.Show(ProgramBoxTitle(program, suffix), text, flags);
}

void ReportError(MessageBoxes& boxes, LogFile& log, std::string_view text) {
  log.WriteLogLine(text);
  ProgramBox(boxes, Program::kServer, text, kBoxError, "Error");
}
