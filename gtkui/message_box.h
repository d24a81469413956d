#pragma once
// The boxes of both programs on the display: message boxes with the icon their flags ask for,
// Yes/No boxes and the one-line input box. Texts are made valid UTF-8 before GTK sees them.
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/message_box.h"

// The icon of a message box from its flags.
inline GtkMessageType MessageTypeForFlags(int flags) {
  if (flags & kBoxError) return GTK_MESSAGE_ERROR;
  if (flags & kBoxWarning) return GTK_MESSAGE_WARNING;
  if (flags & kBoxInformation) return GTK_MESSAGE_INFO;
  return GTK_MESSAGE_OTHER;  // flags 0 and 1 show no icon
}

// The standard icon name a box of these flags shows ("dialog-error", "dialog-warning",
// "dialog-information", "dialog-question" for a Yes/No box without another icon); nullptr
// for a plain box (flags 0).
const char* BoxIconName(int flags);

// Puts the icon of `flags` at dialog size in front of a GtkMessageDialog's text. GTK 3 no
// longer draws one from the message type alone.
void AddBoxIcon(GtkWidget* dialog, int flags);

// A message dialog, not yet shown: icon (AddBoxIcon) and buttons (OK, or Yes and No) from
// `flags`, the title and the text. Modal over `parent` (none: the whole program) when `modal`.
GtkWidget* NewMessageDialog(GtkWindow* parent, std::string_view title, std::string_view text,
                            int flags, bool modal);

// Shows a modal message box over `parent` (centred on the screen when there is none) and
// returns when it is closed: kBoxAnswerOk for an OK box; kBoxAnswerYes, kBoxAnswerNo or
// kBoxAnswerNone (closed without an answer) for a Yes/No box.
int RunMessageBox(GtkWindow* parent, std::string_view title, std::string_view text, int flags,
                  bool keepAbove);

struct InputBoxLook {
  bool masked = false;        // a password: the typed characters are not shown
  bool cancelButton = false;  // a Cancel button beside OK
  bool keepAbove = false;
  std::string_view cancelText = {};  // the Cancel button's label; empty: the stock "_Cancel"
};

// A modal box with a prompt and a one-line entry that starts with `initial`; the text when
// OK (or Enter) ends it, nothing when it was cancelled or closed.
std::optional<std::string> RunInputBox(GtkWindow* parent, std::string_view title,
                                       std::string_view prompt, std::string_view initial,
                                       InputBoxLook look);

// A modal GtkMessageDialog for the MessageBoxes interface, above every other window.
// GTK must have been initialised with a display.
class GtkMessageBoxes final : public MessageBoxes {
 public:
  int Show(std::string_view title, std::string_view text, int flags) override;
};

// Boxes on the display when there is one, on standard error otherwise. The display is
// looked for (gtk_init_check) only when the first box is shown, so a run that shows no box
// never connects to a display.
std::unique_ptr<MessageBoxes> MakeMessageBoxes();
