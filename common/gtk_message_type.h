#pragma once
// The icon of a message box from its flags, for every GTK box of both programs.
#include <gtk/gtk.h>

#include "common/message_box.h"

inline GtkMessageType MessageTypeForFlags(int flags) {
  if (flags & kBoxError) return GTK_MESSAGE_ERROR;
  if (flags & kBoxWarning) return GTK_MESSAGE_WARNING;
  if (flags & kBoxInformation) return GTK_MESSAGE_INFO;
  return GTK_MESSAGE_OTHER;  // flags 0 and 1 show no icon
}
