/*
 * Checks GtkCountdownWindow on a real display: its title, size, modality, gadget rectangles, texts
 * and fonts. It also checks the digit filter on the field, and that the Start button, Enter and a
 * close request become queued events. Each test opens the window through OpenAndSettle, which
 * waits until GTK has mapped it. TearDown closes it and lets GTK settle, so no window carries over
 * into the next test.
 */
#include "controller/countdown_window.h"

#include <gtest/gtest.h>

#include "tests/support/fake_sub_window_views.h"
#include "tests/support/gtk_wait.h"

// The GTK window, on a display (the ctest run gives it a virtual one).

namespace {

class GtkCountdownWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // gtk_init_check fails without a display, and the test is then skipped rather than failed.
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }
  void TearDown() override {
    window.Close();
    SettleGtk();
  }
  void OpenAndSettle() {
    ASSERT_TRUE(window.Open());
    // Geometry and style are read only after the window is mapped and pending events have run.
    ASSERT_TRUE(RunGtkUntil([this] { return gtk_widget_get_mapped(window.Window()); }));
    SettleGtk();
  }
  std::string FieldText() {
    return gtk_entry_get_text(GTK_ENTRY(window.Gadget(kCountdownFieldId)));
  }

  // nullptr as the parent callable makes Open create the window without a parent.
  GtkCountdownWindow window{nullptr};
};

TEST_F(GtkCountdownWindowTest, TitleSizeGadgetsAndDefaultEntry) {
  OpenAndSettle();
  GtkWindow* shown = GTK_WINDOW(window.Window());
  EXPECT_STREQ(gtk_window_get_title(shown), "Qor TAVO Controller Custom Countdown");
  EXPECT_FALSE(gtk_window_get_resizable(shown));
  EXPECT_TRUE(gtk_window_get_modal(shown));
  int width = 0;
  int height = 0;
  gtk_window_get_size(shown, &width, &height);
  EXPECT_EQ(width, 305);
  EXPECT_EQ(height, 90);

  const std::pair<int, GdkRectangle> gadgets[] = {
      {kCountdownLabelId, {5, 5, 220, 30}},
      {kCountdownFieldId, {230, 5, 70, 30}},
      {kCountdownStartId, {5, 50, 295, 30}},
  };
  for (const auto& [id, want] : gadgets) {
    // Each gadget's rectangle within the window must match the coordinates Open places it at.
    const GdkRectangle at = PlaceIn(window.Gadget(id), window.Window());
    EXPECT_EQ(at.x, want.x) << id;
    EXPECT_EQ(at.y, want.y) << id;
    EXPECT_EQ(at.width, want.width) << id;
    EXPECT_EQ(at.height, want.height) << id;
  }
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(window.Gadget(kCountdownLabelId))),
               "Countdown in Minuten: ");
  EXPECT_FLOAT_EQ(gtk_label_get_xalign(GTK_LABEL(window.Gadget(kCountdownLabelId))), 1.0f);
  EXPECT_EQ(FieldText(), "45");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(window.Gadget(kCountdownStartId))),
               "Start Countdown");

  for (const int id : {kCountdownLabelId, kCountdownFieldId}) {
    PangoFontDescription* font = nullptr;
    GtkStyleContext* style = gtk_widget_get_style_context(window.Gadget(id));
    gtk_style_context_get(style, gtk_style_context_get_state(style), "font", &font, nullptr);
    ASSERT_NE(font, nullptr);
    EXPECT_STREQ(pango_font_description_get_family(font), "Arial") << id;
    // Pango sizes are in PANGO_SCALE units, so 14pt reads back as 14 * PANGO_SCALE.
    EXPECT_EQ(pango_font_description_get_size(font), 14 * PANGO_SCALE) << id;
    pango_font_description_free(font);
  }
}

TEST_F(GtkCountdownWindowTest, FieldTakesDigitsOnly) {
  OpenAndSettle();
  GtkEditable* field = GTK_EDITABLE(window.Gadget(kCountdownFieldId));
  // Clearing the field first makes the insert position start from 0.
  gtk_editable_delete_text(field, 0, -1);
  int position = 0;
  // Length -1 exercises the strlen branch of the filter. Only the three digits arrive, and the
  // caret moves by 3.
  gtk_editable_insert_text(field, "1a2-b 3", -1, &position);
  EXPECT_EQ(FieldText(), "123");
  EXPECT_EQ(position, 3);
}

TEST_F(GtkCountdownWindowTest, StartButtonEnterAndCloseButtonAreItsEvents) {
  OpenAndSettle();
  gtk_entry_set_text(GTK_ENTRY(window.Gadget(kCountdownFieldId)), "7");
  gtk_button_clicked(GTK_BUTTON(window.Gadget(kCountdownStartId)));
  CountdownWindowEvent event = window.NextEvent();
  EXPECT_EQ(event.kind, CountdownWindowEvent::Kind::Start);
  EXPECT_EQ(event.field, "7");

  // Activating the entry behaves like Enter and queues another Start with the field still holding
  // "7".
  gtk_widget_activate(window.Gadget(kCountdownFieldId));
  event = window.NextEvent();
  EXPECT_EQ(event.kind, CountdownWindowEvent::Kind::Start);

  // The close request goes to OnDelete, which queues Closed but leaves the window alive.
  gtk_window_close(GTK_WINDOW(window.Window()));
  event = window.NextEvent();
  EXPECT_EQ(event.kind, CountdownWindowEvent::Kind::Closed);
  EXPECT_NE(window.Window(), nullptr);  // closing is the flow's part
}

}  // namespace
