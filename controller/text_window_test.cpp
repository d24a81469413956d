/*
 * Tests two things: how packed colors turn into "#RRGGBB" text, and how the send-text window
 * behaves, driven through SubWindowFixture. In that fixture the text view plays scripted events,
 * the UI fake records message boxes and hands out queued answers, and a fake clock and scheduler
 * decide when deferred sends and timers run. Each SendTextTest starts connected, with the
 * connect-time queries already consumed. After that, ExpectSent and ExpectNothingSent see only
 * what the press under test caused.
 */
#include "controller/text_window.h"

#include <gtest/gtest.h>

#include "tests/support/fake_sub_window_views.h"

namespace {

// Dark blue holds 10 in its blue channel, so its text shows the two-digit padding "0A".
const uint32_t kGreen = ColorFromChannels(0, 255, 0);
const uint32_t kRed = ColorFromChannels(255, 0, 0);
const uint32_t kDarkBlue = ColorFromChannels(0, 0, 10);

// The text is red first even though the stored value keeps red in its low byte; the last case,
// with distinct digits in each channel, shows that order.
TEST(ColorTextTest, ChannelsGiveSixUpperCaseDigitsRedFirst) {
  struct Case {
    uint8_t red, green, blue;
    std::string_view text;
  };
  const Case cases[] = {
      {255, 255, 255, "#FFFFFF"}, {255, 0, 0, "#FF0000"}, {0, 255, 0, "#00FF00"},
      {0, 0, 10, "#00000A"},      {0, 0, 0, "#000000"},   {0x12, 0xAB, 0x0C, "#12AB0C"},
  };
  for (const Case& c : cases) {
    const uint32_t color = ColorFromChannels(c.red, c.green, c.blue);
    EXPECT_EQ(ColorText(color), c.text);
    // ColorDigits is the same text without the leading "#", which is the form the wire line uses.
    EXPECT_EQ(ColorDigits(color), c.text.substr(1));
  }
}

// The stored layout is the reverse of the text: red 255 is 0x0000FF and blue 10 is 0x0A0000.
TEST(ColorTextTest, StoredValueHoldsRedInTheLowByte) {
  EXPECT_EQ(kRed, 0x0000FFu);
  EXPECT_EQ(kDarkBlue, 0x0A0000u);
  EXPECT_EQ(RedOf(kRed), 255);
  EXPECT_EQ(BlueOf(kDarkBlue), 10);
  EXPECT_EQ(GreenOf(kGreen), 255);
}

TEST(ColorTextTest, DialogColorsRoundTripThroughEveryChannelValue) {
  EXPECT_EQ(ColorText(ColorFromRgba({0.0, 1.0, 0.0, 1.0})), "#00FF00");
  EXPECT_EQ(ColorText(ColorFromRgba({0.0, 0.0, 10 / 255.0, 1.0})), "#00000A");
  // Each value 0 to 255 appears in red, in green (reversed) and in blue (halved), so every channel
  // value gets tested for exact round-tripping.
  for (int value = 0; value < 256; ++value) {
    const uint32_t color = ColorFromChannels(value, 255 - value, value / 2);
    EXPECT_EQ(ColorFromRgba(RgbaFromColor(color)), color) << value;
  }
  // Values the dialog may give outside 0 to 1 stay in range.
  EXPECT_EQ(ColorText(ColorFromRgba({1.2, -0.1, 0.5, 1.0})), "#FF0080");
}

// Every test here starts connected, and the server queries that follow connecting have already
// been expected.
class SendTextTest : public SubWindowFixture {
 protected:
  void SetUp() override {
    StartWithSubWindows();
    Connect();
    // The server-information queries after connecting are out of the way.
    scheduler.Advance(kMachineQueryDelayMs);
    // Consuming the three queries here keeps them from showing up as unexpected sends in the
    // tests.
    for (const char* query : {"253#1", "253#2", "253#4"}) ExpectSent(query);
  }
  void Press() { actions->OnGadget(Gadget::SendText); }
  // The expected wire line; for example TextLine("FFFFFF", "x") gives 2#0#FFFFFF#"x".
  static std::string TextLine(std::string_view digits, std::string_view text) {
    return "2#0#" + std::string(digits) + "#\"" + std::string(text) + "\"";
  }
};

// With no countdown running, no question is asked. The window opens with the defaults of white on
// black.
TEST_F(SendTextTest, NoCountdownNoQuestionAndTheTextInWhite) {
  textView.events = {ScriptedTextView::Send("Aus der Regie: Pause")};
  Press();
  EXPECT_TRUE(ui.boxes.empty());
  ExpectSent(TextLine("FFFFFF", "Aus der Regie: Pause"));
  ASSERT_EQ(textView.contents.size(), 1u);
  const TextWindowContent& content = textView.contents[0];
  EXPECT_EQ(content.title, "Qor TAVO Controller " + KeyText(4, "ST_Window"));
  EXPECT_EQ(content.text, KeyText(4, "ST_StringVar"));
  EXPECT_EQ(content.frontLabel, KeyText(4, "ST_FrontColor"));
  EXPECT_EQ(content.backLabel, KeyText(4, "ST_BackColor"));
  // The picker and send captions come from the Button section (2); the other texts come from the
  // Text section (4).
  EXPECT_EQ(content.pickerCaption, KeyText(2, "ST_ColorSet"));
  EXPECT_EQ(content.sendCaption, KeyText(2, "ST_SendBut"));
  EXPECT_EQ(content.front, kWhite);
  EXPECT_EQ(content.back, kBlack);
}

TEST_F(SendTextTest, CountdownAnsweredYesStopsItThenSendsTheText) {
  session->State().countdownActive = 1;
  ui.yesNoAnswers = {kBoxAnswerYes};
  // The question must come before the window, so no window content may exist yet when the box
  // shows.
  ui.onBox = [this] { EXPECT_TRUE(textView.contents.empty()) << "asked after the window"; };
  textView.events = {ScriptedTextView::Send("Gleich geht's weiter")};
  Press();
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].title, "Qor TAVO Controller");
  EXPECT_EQ(ui.boxes[0].text, MessageText("ST_IN_KillCD"));
  EXPECT_EQ(ui.boxes[0].flags, kBoxYesNo | kBoxWarning);
  // Yes stops the countdown with "4#0#1". The text waits kTextAfterCountdownMs, and no restore is
  // scheduled.
  ExpectSent("4#0#1");
  scheduler.Advance(kTextAfterCountdownMs);
  ExpectSent(TextLine("FFFFFF", "Gleich geht's weiter"));
  EXPECT_EQ(session->State().countdownRestoreAt, 0);
}

// No hides the countdown with "4#0#3" and records the press time, which the restore counts 15 s
// from.
TEST_F(SendTextTest, CountdownAnsweredNoHidesItAndShowsItAgainFifteenSecondsLater) {
  session->State().countdownActive = 1;
  ui.yesNoAnswers = {kBoxAnswerNo};
  textView.events = {ScriptedTextView::Send("Kurze Info")};
  const int64_t hiddenAt = clock.NowMs();
  Press();
  ExpectSent("4#0#3");
  EXPECT_EQ(session->State().countdownRestoreAt, hiddenAt);
  scheduler.Advance(kTextAfterCountdownMs);
  ExpectSent(TextLine("FFFFFF", "Kurze Info"));

  // Timer 2 runs every 800 ms; the countdown comes back once 15 s have passed.
  while (clock.NowMs() + kCountdownRestoreTimerMs < hiddenAt + 15'000) {
    // The loop stops at the last tick whose successor would reach 15 s, so nothing may be sent
    // before that point.
    scheduler.Advance(kCountdownRestoreTimerMs);
    actions->OnTimer(MainTimer::CountdownRestore);
  }
  ExpectNothingSent();
  // This tick crosses 15 s, so the countdown is shown again and the restore time is cleared.
  scheduler.Advance(kCountdownRestoreTimerMs);
  actions->OnTimer(MainTimer::CountdownRestore);
  ExpectSent("4#0#4");
  EXPECT_EQ(session->State().countdownRestoreAt, 0);
}

// The hide and the later restore happen even when the window is closed without sending.
TEST_F(SendTextTest, CountdownAnsweredNoAndWindowClosedStillHidesAndRestores) {
  session->State().countdownActive = 1;
  ui.yesNoAnswers = {kBoxAnswerNo};
  textView.events = {ScriptedTextView::CloseButton()};
  Press();
  ExpectSent("4#0#3");
  // A single tick after 15 s is enough; the restore depends on elapsed time, not on the number of
  // ticks.
  scheduler.Advance(15'000);
  actions->OnTimer(MainTimer::CountdownRestore);
  ExpectSent("4#0#4");
}

// With no queued answer the box counts as closed. The countdown stays as it is and the text goes
// out at once, without the delay.
TEST_F(SendTextTest, QuestionClosedWithoutAnswerSendsOnlyTheText) {
  session->State().countdownActive = 1;
  textView.events = {ScriptedTextView::Send("x")};
  Press();
  EXPECT_EQ(ui.boxes.size(), 1u);
  ExpectSent(TextLine("FFFFFF", "x"));
  EXPECT_EQ(session->State().countdownRestoreAt, 0);
}

// Empty text sends nothing, either at once or after a delay.
TEST_F(SendTextTest, EmptyTextSendsNoTextMessage) {
  textView.events = {ScriptedTextView::Send("")};
  Press();
  ExpectNothingSent();
  scheduler.Advance(1000);
  ExpectNothingSent();
}

// Quotes and "#" inside the text are not escaped.
TEST_F(SendTextTest, TextGoesOutAsTypedWithQuotesAndHash) {
  textView.events = {ScriptedTextView::Send("Er sagte \"Tor\" #1")};
  Press();
  ExpectSent(TextLine("FFFFFF", "Er sagte \"Tor\" #1"));
}

// The picker starts at the current front color. The shown pair is front then back, and the chosen
// front color is kept for the next window.
TEST_F(SendTextTest, ChosenFrontColorIsShownSentAndKept) {
  textView.events = {ScriptedTextView::PickFront(), ScriptedTextView::Send("Grün")};
  textView.colors = {kGreen};
  Press();
  ASSERT_EQ(textView.shown.size(), 1u);
  EXPECT_EQ(textView.shown[0], std::make_pair(kGreen, kBlack));
  EXPECT_EQ(textView.pickerStarts, std::vector<uint32_t>{kWhite});
  // As typed; the link writes it one byte per character (its own tests check the bytes).
  ExpectSent(TextLine("00FF00", "Grün"));

  textView.events = {ScriptedTextView::Send("noch einmal")};
  Press();
  EXPECT_EQ(textView.contents.back().front, kGreen);
  ExpectSent(TextLine("00FF00", "noch einmal"));
}

// A cancelled dialog gives white, not the dark blue it started from.
TEST_F(SendTextTest, CancelledColorDialogGivesWhite) {
  session->State().frontColor = kDarkBlue;
  textView.events = {ScriptedTextView::PickFront(), ScriptedTextView::Send("t")};
  textView.colors = {std::nullopt};
  Press();
  EXPECT_EQ(textView.pickerStarts, std::vector<uint32_t>{kDarkBlue});
  ExpectSent(TextLine("FFFFFF", "t"));
}

// The back color is stored in the session and shown in the next window, but it never appears in
// the wire line.
TEST_F(SendTextTest, BackColorIsChosenShownAndKeptButNotSent) {
  textView.events = {ScriptedTextView::PickBack(), ScriptedTextView::Send("t")};
  textView.colors = {kRed};
  Press();
  EXPECT_EQ(textView.shown.back(), std::make_pair(kWhite, kRed));
  ExpectSent(TextLine("FFFFFF", "t"));
  EXPECT_EQ(session->State().backColor, kRed);
  textView.events = {ScriptedTextView::CloseButton()};
  Press();
  EXPECT_EQ(textView.contents.back().back, kRed);
}

// Colors picked in a window that is closed without sending leave the stored colors unchanged.
TEST_F(SendTextTest, ColorsChosenInAClosedWindowAreForgotten) {
  textView.events = {ScriptedTextView::PickFront(), ScriptedTextView::PickBack(),
                     ScriptedTextView::CloseButton()};
  textView.colors = {kGreen, kRed};
  Press();
  EXPECT_EQ(session->State().frontColor, kWhite);
  EXPECT_EQ(session->State().backColor, kBlack);
  ExpectNothingSent();
}

// Black goes out once, but the next window starts with white instead of keeping it.
TEST_F(SendTextTest, BlackFrontColorIsSentOnceThenStartsAsWhite) {
  textView.events = {ScriptedTextView::PickFront(), ScriptedTextView::Send("dunkel")};
  textView.colors = {kBlack};
  Press();
  ExpectSent(TextLine("000000", "dunkel"));
  textView.events = {ScriptedTextView::Send("hell")};
  Press();
  EXPECT_EQ(textView.contents.back().front, kWhite);
  ExpectSent(TextLine("FFFFFF", "hell"));
}

// When the window cannot open, an error box is shown and nothing is sent.
TEST_F(SendTextTest, WindowThatCannotOpenShowsItsErrorAndSendsNoText) {
  textView.opens = false;
  textView.events = {ScriptedTextView::Send("x")};
  Press();
  ASSERT_EQ(ui.boxes.size(), 1u);
  EXPECT_EQ(ui.boxes[0].title, kErrorBoxTitle);
  EXPECT_EQ(ui.boxes[0].text, "ERROR: Can't create first window!");
  EXPECT_EQ(ui.boxes[0].flags, kBoxError);
  ExpectNothingSent();
}

// While disconnected, each attempted send shows its own no-connection box; the test expects two.
TEST_F(SendTextTest, UnconnectedEachSendShowsNoConnection) {
  session->State().countdownActive = 1;
  session->DisconnectMenu();
  ui.yesNoAnswers = {kBoxAnswerNo};
  textView.events = {ScriptedTextView::Send("x")};
  Press();
  EXPECT_EQ(ui.CountBoxes(MessageText("IN_NoConnection")), 2u);
}

}  // namespace
