#include "controller/countdown_window.h"

#include <gtest/gtest.h>

#include "tests/support/fake_sub_window_views.h"
#include "tests/support/gtk_wait.h"

namespace {

TEST(CheckCustomMinutesTest, AcceptsOneTo64999AndNothingElse) {
  struct Case {
    std::string_view field;
    MinutesEntry entry;
    uint16_t minutes;
  };
  const Case cases[] = {
      {"0", MinutesEntry::OutOfRange, 0},
      {"1", MinutesEntry::Valid, 1},
      {"45", MinutesEntry::Valid, 45},
      {"64999", MinutesEntry::Valid, 64999},
      {"65000", MinutesEntry::OutOfRange, 0},
      {"", MinutesEntry::Empty, 0},
      {"99999", MinutesEntry::OutOfRange, 0},
      {"007", MinutesEntry::Valid, 7},
      {"000", MinutesEntry::OutOfRange, 0},
      // So many digits that a wrapping reader would come back round to 5.
      {"18446744073709551621", MinutesEntry::OutOfRange, 0},
  };
  for (const Case& c : cases) {
    const MinutesCheck check = CheckCustomMinutes(c.field);
    EXPECT_EQ(check.entry, c.entry) << '"' << c.field << '"';
    EXPECT_EQ(check.minutes, c.minutes) << '"' << c.field << '"';
  }
}

class CustomCountdownTest : public SubWindowFixture {
 protected:
  void SetUp() override {
    StartWithSubWindows();
    Connect();
  }
  void Press() { actions->OnGadget(Gadget::CustomCountdown); }
};

TEST_F(CustomCountdownTest, DefaultEntrySendsFortyFiveAfterTheWindowClosed) {
  countdownView.events = {ScriptedCountdownView::Start(std::string(kCountdownDefaultEntry))};
  Press();
  EXPECT_EQ(countdownView.closed, 1);
  ExpectSent("4#45");
  EXPECT_TRUE(ui.boxes.empty());
  EXPECT_EQ(ui.modalEntries, 1);  // the window ran modally
}

TEST_F(CustomCountdownTest, OutOfRangeShowsTheErrorAndKeepsTheWindowOpen) {
  countdownView.events = {ScriptedCountdownView::Start("0"), ScriptedCountdownView::Start("65000"),
                          ScriptedCountdownView::Start("64999")};
  Press();
  ASSERT_EQ(ui.boxes.size(), 2u);
  for (const FakeControllerUi::Box& box : ui.boxes) {
    EXPECT_EQ(box.title, kErrorBoxTitle);
    EXPECT_EQ(box.text, MessageText("CCD_IncorrectTime"));
    EXPECT_EQ(box.flags, kBoxError);
  }
  EXPECT_EQ(countdownView.opened, 1);
  EXPECT_EQ(countdownView.closed, 1);
  ExpectSent("4#64999");
}

TEST_F(CustomCountdownTest, EmptyFieldClosesWithoutSending) {
  countdownView.events = {ScriptedCountdownView::Start("")};
  Press();
  EXPECT_EQ(countdownView.closed, 1);
  EXPECT_TRUE(ui.boxes.empty());
  ExpectNothingSent();
}

TEST_F(CustomCountdownTest, CloseButtonSendsNothingAndLeavesTheControllerRunning) {
  countdownView.events = {ScriptedCountdownView::CloseButton(),
                          ScriptedCountdownView::Start("5")};  // never reached
  Press();
  EXPECT_EQ(countdownView.closed, 1);
  EXPECT_FALSE(ui.quitRequested);
  ExpectNothingSent();
  // The main window goes on working.
  actions->OnGadget(Gadget::Countdown5);
  ExpectSent("4#5");
}

TEST_F(CustomCountdownTest, WindowThatCannotOpenDoesNothing) {
  countdownView.opens = false;
  countdownView.events = {ScriptedCountdownView::Start("5")};
  Press();
  EXPECT_TRUE(ui.boxes.empty());
  ExpectNothingSent();
}

TEST_F(CustomCountdownTest, UnconnectedValidEntryClosesThenShowsNoConnection) {
  session->DisconnectMenu();
  countdownView.events = {ScriptedCountdownView::Start("12")};
  ui.onBox = [this] {
    EXPECT_FALSE(countdownView.open) << "the box came before the window closed";
  };
  Press();
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, MessageText("IN_NoConnection"));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The GTK window (on a display; the ctest run gives it a virtual one)

namespace {

class GtkCountdownWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }
  void TearDown() override {
    window.Close();
    SettleGtk();
  }
  void OpenAndSettle() {
    ASSERT_TRUE(window.Open());
    ASSERT_TRUE(RunGtkUntil([this] { return gtk_widget_get_mapped(window.Window()); }));
    SettleGtk();
  }
  std::string FieldText() {
    return gtk_entry_get_text(GTK_ENTRY(window.Gadget(kCountdownFieldId)));
  }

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
    EXPECT_EQ(pango_font_description_get_size(font), 14 * PANGO_SCALE) << id;
    pango_font_description_free(font);
  }
}

TEST_F(GtkCountdownWindowTest, FieldTakesDigitsOnly) {
  OpenAndSettle();
  GtkEditable* field = GTK_EDITABLE(window.Gadget(kCountdownFieldId));
  gtk_editable_delete_text(field, 0, -1);
  int position = 0;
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

  gtk_widget_activate(window.Gadget(kCountdownFieldId));
  event = window.NextEvent();
  EXPECT_EQ(event.kind, CountdownWindowEvent::Kind::Start);

  gtk_window_close(GTK_WINDOW(window.Window()));
  event = window.NextEvent();
  EXPECT_EQ(event.kind, CountdownWindowEvent::Kind::Closed);
  EXPECT_NE(window.Window(), nullptr);  // closing is the flow's part
}

}  // namespace
