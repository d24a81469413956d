/*
 * Tests the countdown flow without GTK. First comes the digit reader over a table of fields. Then
 * RunCustomCountdown is driven through the custom-countdown gadget with a scripted view that hands
 * out prepared events. Each case checks what was sent, which boxes appeared, and how often the
 * view opened and closed.
 */
#include "controller/countdown_window.h"

#include <gtest/gtest.h>

#include "tests/support/fake_sub_window_views.h"

namespace {

TEST(CheckCustomMinutesTest, AcceptsOneTo64999AndNothingElse) {
  struct Case {
    std::string_view field;
    MinutesEntry entry;
    uint16_t minutes;
  };
  // The table covers both ends of the range, leading zeros, zero written more than once, and a
  // number far beyond any integer width.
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
    // The session is connected before each test so that a valid entry is actually sent; the
    // unconnected test disconnects it again.
    StartWithSubWindows();
    Connect();
  }
  // Pressing the custom-countdown gadget runs the flow against countdownView.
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
  // Two rejected entries and then a valid one: two identical error boxes, a single open and close,
  // and only the last value sent.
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
  // The close event ends the flow at once, so the later Start is never read.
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
  // With opens false, Open fails and the scripted Start is left unused.
  countdownView.opens = false;
  countdownView.events = {ScriptedCountdownView::Start("5")};
  Press();
  EXPECT_TRUE(ui.boxes.empty());
  ExpectNothingSent();
}

TEST_F(CustomCountdownTest, UnconnectedValidEntryClosesThenShowsNoConnection) {
  session->DisconnectMenu();
  countdownView.events = {ScriptedCountdownView::Start("12")};
  // onBox runs as each box is shown, so it can check whether the window is still open at that
  // moment.
  ui.onBox = [this] {
    EXPECT_FALSE(countdownView.open) << "the box came before the window closed";
  };
  Press();
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].text, MessageText("IN_NoConnection"));
}

}  // namespace
