#include "gtkui/message_box.h"

#include <string>

namespace {

struct WidgetDestroyer {
  void operator()(GtkWidget* widget) const { gtk_widget_destroy(widget); }
};

class DisplayOrStreamBoxes final : public MessageBoxes {
 public:
  int Show(std::string_view title, std::string_view text, int flags) override {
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

const char* BoxIconName(int flags) {
  switch (MessageTypeForFlags(flags)) {
    case GTK_MESSAGE_ERROR:
      return "dialog-error";
    case GTK_MESSAGE_WARNING:
      return "dialog-warning";
    case GTK_MESSAGE_INFO:
      return "dialog-information";
    default:
      break;
  }
  return (flags & kBoxYesNo) != 0 ? "dialog-question" : nullptr;
}

void AddBoxIcon(GtkWidget* dialog, int flags) {
  const char* name = BoxIconName(flags);
  if (name == nullptr || !GTK_IS_MESSAGE_DIALOG(dialog)) return;
  // The text sits in a column of a row; the icon goes first in that row, at the top.
  GtkWidget* text = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GtkWidget* row = text != nullptr ? gtk_widget_get_parent(text) : nullptr;
  if (row == nullptr || !GTK_IS_BOX(row)) return;
  GtkWidget* icon = gtk_image_new_from_icon_name(name, GTK_ICON_SIZE_DIALOG);
  gtk_widget_set_valign(icon, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(row), icon, 0);
  gtk_widget_show(icon);
}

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
  AddBoxIcon(dialog.get(), flags);
  gtk_window_set_position(GTK_WINDOW(dialog.get()), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog.get()), TRUE);
  const int response = gtk_dialog_run(GTK_DIALOG(dialog.get()));
  if (!yesNo) return kBoxAnswerOk;
  return response == GTK_RESPONSE_YES ? kBoxAnswerYes : kBoxAnswerNo;
}

std::unique_ptr<MessageBoxes> MakeMessageBoxes() {
  return std::make_unique<DisplayOrStreamBoxes>();
}
