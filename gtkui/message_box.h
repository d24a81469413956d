#pragma once
// Message boxes on the display: a modal GtkMessageDialog with the icon its flags ask for.
#include <gtk/gtk.h>

#include <memory>
#include <string_view>

#include "app/message_box.h"

// The icon of a message box from its flags, for every GTK box of both programs.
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

// A modal GtkMessageDialog. GTK must have been initialised with a display.
class GtkMessageBoxes final : public MessageBoxes {
 public:
  int Show(std::string_view title, std::string_view text, int flags) override;
};

// Boxes on the display when there is one, on standard error otherwise. The display is
// looked for (gtk_init_check) only when the first box is shown, so a run that shows no box
// never connects to a display.
std::unique_ptr<MessageBoxes> MakeMessageBoxes();
