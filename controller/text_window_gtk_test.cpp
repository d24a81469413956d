/*
 * Checks GtkTextWindow on a real display: its title, size and widget placement, the color labels,
 * the events from buttons, Enter and closing, the 255-character field limit, and the color
 * dialog's answer. Each test is skipped when GTK cannot initialize. PickColor blocks inside
 * gtk_dialog_run, so AnswerColorDialog sets up a repeating GTK callback beforehand that finds the
 * visible dialog and answers it from within that loop.
 */
#include "controller/text_window.h"

#include <gtest/gtest.h>

#include "tests/support/fake_sub_window_views.h"
#include "tests/support/gtk_wait.h"

// The GTK window, on a display (the ctest run gives it a virtual one).

namespace {

// (0, 0, 10) puts a small value in the high byte and checks that blue prints last: "#00000A".
const uint32_t kGreen = ColorFromChannels(0, 255, 0);
const uint32_t kRed = ColorFromChannels(255, 0, 0);
const uint32_t kDarkBlue = ColorFromChannels(0, 0, 10);

// Answers the color dialog as soon as it shows: with `color`, or cancelled.
void AnswerColorDialog(std::optional<GdkRGBA> color) {
  // The lambda returns true while no visible color dialog exists yet and false once it has
  // answered one.
  RepeatOnGtk(10, [color] {
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* dialog = nullptr;
    for (GList* item = windows; item != nullptr; item = item->next) {
      // When several are visible, the last one in the list is answered.
      if (GTK_IS_COLOR_CHOOSER_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
        dialog = GTK_WIDGET(item->data);
    }
    g_list_free(windows);
    if (dialog == nullptr) return true;
    if (color) {
      gtk_color_chooser_set_rgba(GTK_COLOR_CHOOSER(dialog), &*color);
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    } else {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    }
    return false;
  });
}

class GtkTextWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a display the test is skipped instead of failing.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    content.title = "Qor TAVO Controller Send Text";
    content.frontLabel = "Front Color:";
    content.backLabel = "Back Color:";
    content.pickerCaption = "Set";
    content.sendCaption = "Send Text";
    content.text = "Aus der Regie: ";
    content.front = kGreen;
    content.back = kDarkBlue;
  }
  void TearDown() override {
    window.Close();
    SettleGtk();
  }
  void OpenAndSettle() {
    ASSERT_TRUE(window.Open(content));
    // Waits until the window is mapped, then lets GTK settle before any geometry is read.
    ASSERT_TRUE(RunGtkUntil([this] { return gtk_widget_get_mapped(window.Window()); }));
    SettleGtk();
  }
  static std::string LabelText(GtkWidget* label) { return gtk_label_get_text(GTK_LABEL(label)); }

  TextWindowContent content;
  // A null parent makes Open create the window with no parent.
  GtkTextWindow window{nullptr};
};

TEST_F(GtkTextWindowTest, TitleSizeColorTextsAndPrefilledField) {
  OpenAndSettle();
  GtkWindow* shown = GTK_WINDOW(window.Window());
  EXPECT_STREQ(gtk_window_get_title(shown), "Qor TAVO Controller Send Text");
  int width = 0;
  int height = 0;
  gtk_window_get_size(shown, &width, &height);
  EXPECT_EQ(width, 450);
  EXPECT_EQ(height, 160);
  EXPECT_EQ(LabelText(window.FrontText()), "#00FF00");
  EXPECT_EQ(LabelText(window.BackText()), "#00000A");
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(window.Field())), "Aus der Regie: ");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(window.FrontPicker())), "Set");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(window.SendButton())), "Send Text");

  // Each rectangle repeats the corresponding Place call in Open, measured relative to the window
  // by PlaceIn.
  const std::pair<GtkWidget*, GdkRectangle> gadgets[] = {
      {window.FrontText(), {110, 10, 60, 25}},   {window.BackText(), {280, 10, 60, 25}},
      {window.FrontPicker(), {10, 40, 160, 30}}, {window.BackPicker(), {180, 40, 160, 30}},
      {window.Field(), {10, 80, 430, 30}},       {window.SendButton(), {10, 120, 230, 30}},
  };
  for (const auto& [widget, want] : gadgets) {
    const GdkRectangle at = PlaceIn(widget, window.Window());
    EXPECT_EQ(at.x, want.x);
    EXPECT_EQ(at.y, want.y);
    EXPECT_EQ(at.width, want.width);
    EXPECT_EQ(at.height, want.height);
  }

  window.ShowColors(kRed, kWhite);
  EXPECT_EQ(LabelText(window.FrontText()), "#FF0000");
  EXPECT_EQ(LabelText(window.BackText()), "#FFFFFF");
}

TEST_F(GtkTextWindowTest, ButtonsEnterAndCloseAreItsEvents) {
  OpenAndSettle();
  gtk_button_clicked(GTK_BUTTON(window.FrontPicker()));
  EXPECT_EQ(window.NextEvent().kind, TextWindowEvent::Kind::PickFront);
  gtk_button_clicked(GTK_BUTTON(window.BackPicker()));
  EXPECT_EQ(window.NextEvent().kind, TextWindowEvent::Kind::PickBack);
  gtk_entry_set_text(GTK_ENTRY(window.Field()), "Pause bis 11 Uhr");
  gtk_button_clicked(GTK_BUTTON(window.SendButton()));
  TextWindowEvent event = window.NextEvent();
  EXPECT_EQ(event.kind, TextWindowEvent::Kind::Send);
  EXPECT_EQ(event.text, "Pause bis 11 Uhr");
  // Activating the field, as Enter does, yields the same Send event as the button.
  gtk_widget_activate(window.Field());
  EXPECT_EQ(window.NextEvent().kind, TextWindowEvent::Kind::Send);
  // Closing raises delete-event, which OnDelete turns into Closed while keeping the window open.
  gtk_window_close(GTK_WINDOW(window.Window()));
  EXPECT_EQ(window.NextEvent().kind, TextWindowEvent::Kind::Closed);
}

// The screen cuts texts at 255 characters, so the field takes no more.
TEST_F(GtkTextWindowTest, FieldStopsAt255Characters) {
  OpenAndSettle();
  GtkEditable* field = GTK_EDITABLE(window.Field());
  std::string longText;
  // The limit counts characters, not bytes: 300 two-byte characters are cut to 255, so the sent
  // text is the first 510 bytes.
  for (int i = 0; i < 300; ++i) longText += "\xC3\xA9";  // two bytes each in UTF-8
  gtk_entry_set_text(GTK_ENTRY(field), longText.c_str());
  EXPECT_EQ(gtk_entry_get_text_length(GTK_ENTRY(field)), 255);
  int at = 255;
  // Inserting at position 255 is refused as well.
  gtk_editable_insert_text(field, "x", 1, &at);
  EXPECT_EQ(gtk_entry_get_text_length(GTK_ENTRY(field)), 255);
  gtk_button_clicked(GTK_BUTTON(window.SendButton()));
  const TextWindowEvent event = window.NextEvent();
  EXPECT_EQ(event.text, longText.substr(0, 510));
}

TEST_F(GtkTextWindowTest, ColorDialogGivesTheChosenColorOrNothingWhenCancelled) {
  OpenAndSettle();
  AnswerColorDialog(GdkRGBA{0.0, 1.0, 0.0, 1.0});
  EXPECT_EQ(window.PickColor(kWhite), std::optional<uint32_t>(kGreen));
  // 10 / 255.0 rounds back to exactly 10 in the blue channel.
  AnswerColorDialog(GdkRGBA{0.0, 0.0, 10 / 255.0, 1.0});
  EXPECT_EQ(window.PickColor(kWhite), std::optional<uint32_t>(kDarkBlue));
  AnswerColorDialog(std::nullopt);
  // Cancelling gives nothing here; turning that into white is left to RunTextWindow.
  EXPECT_EQ(window.PickColor(kRed), std::nullopt);
}

}  // namespace
