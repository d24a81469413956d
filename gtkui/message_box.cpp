/*
 * Builds the GTK boxes the header declares. Message dialogs get their icon put in by hand in front
 * of the text, RunMessageBox turns GTK responses into box answers, and RunInputBox puts a prompt
 * and an entry into a plain dialog. GtkMessageBoxes turns carriage-return line breaks into line
 * feeds and runs a modal box above other windows. The factory decides between GTK and stream boxes
 * only when the first box is shown. Every text goes through ValidUtf8 before GTK gets it.
 */
#include "gtkui/message_box.h"

#include "base/latin1.h"
#include "gtkui/widgets.h"

namespace {

// The first Show decides, and every later box keeps that choice. A display that appears later is
// not used, and a failed gtk_init_check is not repeated.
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
  // Empty until the first Show, then owns the implementation that was chosen.
  std::unique_ptr<MessageBoxes> chosen_;
};

}  // namespace

// The message type is checked before the Yes/No bit. For example, kBoxYesNo | kBoxWarning maps to
// GTK_MESSAGE_WARNING and gives "dialog-warning". Only when no error, warning or information bit
// is set does kBoxYesNo give "dialog-question".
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
  // If the widget is not a message dialog, or the message area's parent is not a GtkBox, the
  // function returns and the dialog keeps no icon. It does not fail.
  if (name == nullptr || !GTK_IS_MESSAGE_DIALOG(dialog)) return;
  // The text sits in a column of a row; the icon goes first in that row, at the top.
  GtkWidget* text = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GtkWidget* row = text != nullptr ? gtk_widget_get_parent(text) : nullptr;
  if (row == nullptr || !GTK_IS_BOX(row)) return;
  GtkWidget* icon = gtk_image_new_from_icon_name(name, GTK_ICON_SIZE_DIALOG);
  gtk_widget_set_valign(icon, GTK_ALIGN_START);
  // pack_start adds the icon after the text column, so the reorder to index 0 is needed to put it
  // first.
  gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(row), icon, 0);
  // The icon must be shown explicitly: gtk_widget_show and gtk_dialog_run show only the dialog
  // itself, not its new children.
  gtk_widget_show(icon);
}

GtkWidget* NewMessageDialog(GtkWindow* parent, std::string_view title, std::string_view text,
                            int flags, bool modal) {
  const bool yesNo = (flags & kBoxYesNo) != 0;
  // The text goes in as an argument to "%s", so any percent signs in it are shown as they stand
  // and are not read as format directives. Without `modal`, the dialog only goes away with its
  // parent.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, modal ? GTK_DIALOG_MODAL : GTK_DIALOG_DESTROY_WITH_PARENT, MessageTypeForFlags(flags),
      yesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", ValidUtf8(text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), ValidUtf8(title).c_str());
  AddBoxIcon(dialog, flags);
  return dialog;
}

int RunMessageBox(GtkWindow* parent, std::string_view title, std::string_view text, int flags,
                  bool keepAbove) {
  const OwnedWidget dialog(NewMessageDialog(parent, title, text, flags, true));
  // With no parent, the box is centred on the screen, not placed wherever the window manager
  // chooses.
  if (parent == nullptr) gtk_window_set_position(GTK_WINDOW(dialog.get()), GTK_WIN_POS_CENTER);
  if (keepAbove) gtk_window_set_keep_above(GTK_WINDOW(dialog.get()), TRUE);
  const int response = gtk_dialog_run(GTK_DIALOG(dialog.get()));
  // An OK box answers kBoxAnswerOk for any response, including Escape or closing the window. For a
  // Yes/No box, any response other than Yes or No, such as a delete event, gives kBoxAnswerNone.
  if ((flags & kBoxYesNo) == 0) return kBoxAnswerOk;
  if (response == GTK_RESPONSE_YES) return kBoxAnswerYes;
  if (response == GTK_RESPONSE_NO) return kBoxAnswerNo;
  return kBoxAnswerNone;
}

std::optional<std::string> RunInputBox(GtkWindow* parent, std::string_view title,
                                       std::string_view prompt, std::string_view initial,
                                       InputBoxLook look) {
  const OwnedWidget dialog(gtk_dialog_new());
  gtk_window_set_title(GTK_WINDOW(dialog.get()), ValidUtf8(title).c_str());
  gtk_window_set_transient_for(GTK_WINDOW(dialog.get()), parent);
  gtk_window_set_modal(GTK_WINDOW(dialog.get()), TRUE);
  if (look.cancelButton) {
    // The label is kept in a local string so that its c_str stays valid during the add_button
    // call.
    const std::string cancel = look.cancelText.empty() ? "_Cancel" : ValidUtf8(look.cancelText);
    gtk_dialog_add_button(GTK_DIALOG(dialog.get()), cancel.c_str(), GTK_RESPONSE_CANCEL);
  }
  gtk_dialog_add_button(GTK_DIALOG(dialog.get()), "_OK", GTK_RESPONSE_OK);
  // OK is the default response, and the entry activates the default, so Enter in the entry ends
  // the box with GTK_RESPONSE_OK.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog.get()), GTK_RESPONSE_OK);
  gtk_window_set_position(GTK_WINDOW(dialog.get()),
                          parent != nullptr ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  if (look.keepAbove) gtk_window_set_keep_above(GTK_WINDOW(dialog.get()), TRUE);
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog.get()));
  gtk_container_set_border_width(GTK_CONTAINER(content), 10);
  gtk_box_set_spacing(GTK_BOX(content), 8);
  GtkWidget* label = gtk_label_new(ValidUtf8(prompt).c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), ValidUtf8(initial).c_str());
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_entry_set_width_chars(GTK_ENTRY(entry), 36);
  if (look.masked) {
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    // Besides hiding the characters, this tells input methods that the field is a password.
    gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
  }
  gtk_box_pack_start(GTK_BOX(content), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(content), entry, FALSE, FALSE, 0);
  // The label and entry are new and hidden, so show_all is needed; a plain show would display an
  // empty dialog.
  gtk_widget_show_all(dialog.get());
  // Cancel, Escape or closing the window all give nullopt. The entry text is copied while the
  // dialog is still held, before it is released.
  if (gtk_dialog_run(GTK_DIALOG(dialog.get())) != GTK_RESPONSE_OK) return std::nullopt;
  return std::string(gtk_entry_get_text(GTK_ENTRY(entry)));
}

int GtkMessageBoxes::Show(std::string_view title, std::string_view text, int flags) {
  // Box texts of this interface separate their lines with carriage returns.
  const int answer = RunMessageBox(nullptr, title, WithLineFeeds(text), flags, true);
  // A Yes/No box closed without an answer counts as No, the choice that changes nothing.
  return answer == kBoxAnswerNone ? kBoxAnswerNo : answer;
}

std::unique_ptr<MessageBoxes> MakeMessageBoxes() {
  return std::make_unique<DisplayOrStreamBoxes>();
}
