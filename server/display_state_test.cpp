/*
 * Tests the fixed-length text cut and the display procedures, driven by a fake clock. The Display
 * fixture stands in for the main loop: Pass runs TickTimers and then RenderPass, which takes a
 * snapshot only when a redraw was requested, records it as a Frame and clears the request with
 * FrameShown. Run repeats passes at a fixed step, so tests can assert which frames appeared, in
 * what order and when. Parameterized suites cover the text styles, the countdown status after
 * sequences of commands, and flashes that overlap the clock and countdown redraws.
 */
#include "server/display_state.h"
#include "tests/support/calendar_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "server/clock_countdown.h"
#include "tests/support/fake_clock.h"

namespace {

// ---- Fixed-length texts ----------------------------------------------------------------

struct CutCase {
  // Used as the test name, both by PrintTo and by the instantiation's name generator.
  std::string name;
  std::string value;
  std::string stored;
};

// Lets gtest print a failing case by its name instead of dumping the raw bytes of its strings.
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class FixedTextCut : public testing::TestWithParam<CutCase> {};

// FixedText<24> has 97 bytes, so Set cuts at 24 characters or 96 bytes. With 30 two-byte
// characters, the character limit binds first and 48 bytes are kept.
TEST_P(FixedTextCut, StoresWholeCharactersUpToTheLimit) {
  FixedText<24> text{};
  text.Set(GetParam().value);
  EXPECT_EQ(text.Str(), GetParam().stored);
}

// Returns an empty string when times is zero or negative.
std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// In LastCharacterTwoBytes, the 24th character is two bytes and fits, so the string is 25 bytes
// long. In NeverHalfACharacter, the same character would be the 25th, so it is dropped whole.
INSTANTIATE_TEST_SUITE_P(
    Values, FixedTextCut,
    testing::Values(CutCase{"Empty", "", ""}, CutCase{"Short", "00FFAA", "00FFAA"},
                    CutCase{"AsciiCut", Repeat("a", 30), Repeat("a", 24)},
                    CutCase{"TwoByteCharacters", Repeat("\xC3\xA9", 30), Repeat("\xC3\xA9", 24)},
                    CutCase{"LastCharacterTwoBytes", Repeat("a", 23) + "\xC3\xA9" + "b",
                            Repeat("a", 23) + "\xC3\xA9"},
                    CutCase{"NeverHalfACharacter", Repeat("a", 24) + "\xC3\xA9", Repeat("a", 24)},
                    // Characters wider than the wire carries count as one character each.
                    CutCase{"FourByteCharacters", Repeat("\xF0\x9F\x98\x80", 30),
                            Repeat("\xF0\x9F\x98\x80", 24)}),
    [](const testing::TestParamInfo<CutCase>& info) { return info.param.name; });

// Every byte after the first is a continuation byte, so CharacterLength treats all 100 bytes as
// one character. That exceeds the 96-byte limit, so the cut stops at 0. The second Set shows the
// record can still be used afterwards.
TEST(FixedTextTest, MalformedInputStaysInsideTheRecord) {
  FixedText<24> text{};
  text.Set(Repeat("\x80", 100));
  EXPECT_LE(text.View().size(), sizeof text.bytes - 1);
  text.Set("ok");
  EXPECT_EQ(text, "ok");
}

// A field a command line does not have is an empty view without data (a text command
// without a color, for example).
TEST(FixedTextTest, EmptyViewWithoutDataClearsTheText) {
  // A default string_view has a null data pointer. Set skips memcpy when the length is 0 and
  // writes only the terminator.
  FixedText<24> text{};
  text.Set("FF0000");
  text.Set(std::string_view());
  EXPECT_TRUE(text.Empty());
}

TEST(FixedTextTest, RecordCopyCopiesTheText) {
  // The bytes live inside the record, so a plain struct copy duplicates the text. Later writes to
  // a do not reach b.
  DisplayState a{};
  a.text.Set("hello");
  a.foreColor.Set("FF0000");
  const DisplayState b = a;
  a.text.Set("changed");
  EXPECT_EQ(b.text, "hello");
  EXPECT_EQ(b.foreColor, "FF0000");
}

// ---- The display on a fake clock -------------------------------------------------------

// What one rendered frame showed, as far as the display state decides it.
struct Frame {
  DisplayMode mode;
  PictureId image;
  std::string text;  // the free text, the clock text, or the countdown as drawn
  std::string fore;
  std::string back;
};

// clock is declared before ctx, so it is built first. This matters because ctx keeps a reference
// to it.
class Display : public testing::Test {
 public:
  Display() : ctx(clock) {
    // The lambda reads localNow at each call, so a test can change localNow and the next clock
    // refresh formats the new value.
    ctx.localTime = [this] { return localNow; };
  }

  // The frame part of one main-loop pass: at most one frame however many requests came.
  void RenderPass() {
    // Like the main loop, this draws at most one frame per pass, however many requests came in.
    if (!ctx.live.redrawRequested) return;
    TakeSnapshot(ctx);
    const DisplayState& s = ctx.snapshot;
    Frame frame{s.mode, s.image, s.text.Str(), s.foreColor.Str(), s.backColor.Str()};
    // Countdown mode stores an empty text, so the drawn text is formatted from the countdown
    // record when the frame is rendered.
    if (s.mode == DisplayMode::Countdown) frame.text = FormatCountdownText(ctx.countdown);
    frames.push_back(frame);
    // Clearing the request makes the next RenderPass draw nothing until some procedure requests a
    // redraw again.
    FrameShown(ctx);
  }

  // Timers run before rendering, so a refresh or flash end triggered in this pass is drawn in the
  // same pass.
  void Pass() {
    TickTimers(ctx);
    RenderPass();
  }

  // Runs the main loop for ms milliseconds, one pass every step ms.
  void Run(int64_t ms, int64_t step = 10) {
    // The clock advances before each pass. Run(700) makes 70 passes, and the last one sees exactly
    // 700 ms more time.
    for (int64_t passed = 0; passed < ms; passed += step) {
      clock.Advance(step);
      Pass();
    }
  }

  // The countdown frames as "hh:mm:ss color", in the order they were shown.
  std::vector<std::string> CountdownFrames() const {
    std::vector<std::string> out;
    for (const Frame& f : frames) {
      if (f.mode == DisplayMode::Countdown) out.push_back(f.text + " " + f.fore);
    }
    return out;
  }

  std::string Remaining() {
    // Catches the countdown up first, because plain clock advances without passes leave
    // CountdownState behind.
    AdvanceCountdown(ctx);
    return FormatCountdownText(ctx.countdown);
  }

  static bool Contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  }

  FakeClock clock;
  DisplayContext ctx;
  // A fixed calendar time, so the clock's formatted text is predictable.
  std::tm localNow = CalendarTime(2025, 3, 7, 12, 34, 56);
  std::vector<Frame> frames;
};

// ---- Text ------------------------------------------------------------------------------

struct StyleCase {
  int64_t style;
  uint8_t blinkMode;
  int16_t blinkInterval;
  // When false, ShowText must leave the seeded blink fields exactly as they were.
  bool blinkSet;
};

class TextStyles : public Display, public testing::WithParamInterface<StyleCase> {};

TEST_P(TextStyles, StyleSetsBlinking) {
  const StyleCase& c = GetParam();
  // Values that ShowText would never write, so an unchanged field is easy to tell apart from a
  // written one.
  ctx.blinkMode = 0;
  ctx.blinkInterval = 123;
  ctx.lastBlinkTick = 5;
  clock.Set(50'000);

  ShowText(ctx, "Hello", "00FF00", c.style);

  EXPECT_EQ(ctx.live.mode, DisplayMode::Text);
  EXPECT_EQ(ctx.live.modeArg, c.style);
  EXPECT_EQ(ctx.live.text, "Hello");
  EXPECT_EQ(ctx.live.foreColor, "00FF00");
  EXPECT_EQ(ctx.live.redrawRequested, 1);
  if (c.blinkSet) {
    EXPECT_EQ(ctx.blinkMode, c.blinkMode);
    EXPECT_EQ(ctx.blinkInterval, c.blinkInterval);
    EXPECT_EQ(ctx.lastBlinkTick, 50'000);
  } else {
    EXPECT_EQ(ctx.blinkMode, 0);
    EXPECT_EQ(ctx.blinkInterval, 123);
    EXPECT_EQ(ctx.lastBlinkTick, 5);
  }
}

// Styles 0, 4 and -1 reach the default case, which returns before any blink field is touched.
INSTANTIATE_TEST_SUITE_P(Styles, TextStyles,
                         testing::Values(StyleCase{0, 0, 0, false}, StyleCase{1, 2, 700, true},
                                         StyleCase{2, 1, 1000, true}, StyleCase{3, 1, 500, true},
                                         StyleCase{4, 0, 0, false}, StyleCase{-1, 0, 0, false}));

// Style 1 uses blink mode 2 with 700 ms steps. TickTimers needs strictly more than 700 ms, so the
// step comes at 710. That first step only moves the phase from 0 to 1. The black picture appears
// one interval later, at 1420.
TEST_F(Display, BlinkingTextAlternatesAtItsInterval) {
  ShowText(ctx, "Blink", "FFFFFF", 1);  // 700 ms steps
  RenderPass();
  Run(700);  // not yet more than 700 ms
  ASSERT_EQ(frames.size(), 1u);
  Run(10);  // the first step shows nothing new
  ASSERT_EQ(frames.size(), 1u);
  Run(710);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].mode, DisplayMode::BlinkImage);
  EXPECT_EQ(frames[1].image, PictureId::Black);
}

TEST_F(Display, TextBackslashNBecomesLineFeed) {
  // The doubled backslash is not an escape of its own. The first backslash is copied, and the
  // second pairs with n to form a line feed. A trailing backslash has no successor and is kept.
  ShowText(ctx, "one\\ntwo\\\\nthree\\", "FFFFFF", 0);
  EXPECT_EQ(ctx.live.text, "one\ntwo\\\nthree\\");
}

TEST_F(Display, TextIsCutAfterTheLineFeedConversion) {
  // 254 characters, then a line break written as two characters: converted it is the 255th.
  ShowText(ctx, Repeat("a", 254) + "\\nbbb", "FFFFFF", 0);
  // The conversion happens before the cut. The line feed becomes the 255th character, and bbb is
  // dropped.
  EXPECT_EQ(ctx.live.text.Str(), Repeat("a", 254) + "\n");

  ShowText(ctx, Repeat("\xC3\xA9", 300), "FFFFFF", 0);
  // The 255 two-byte characters take 510 bytes, well inside the 1020-byte buffer, so here the
  // character limit is what cuts.
  EXPECT_EQ(ctx.live.text.Str(), Repeat("\xC3\xA9", 255));
}

// ---- Clock -----------------------------------------------------------------------------

TEST_F(Display, ClockShowsKindTextAndColor) {
  clock.Set(40'000);
  // A fresh clock, not a refresh, stores its kind and color, and records the current time as the
  // last tick.
  ShowClock(ctx, false, "00FF00", 1);
  EXPECT_EQ(ctx.live.mode, DisplayMode::Clock);
  EXPECT_EQ(ctx.live.modeArg, 1);
  EXPECT_EQ(ctx.live.text, "12:34:56|07.03.2025");
  EXPECT_EQ(ctx.live.foreColor, "00FF00");
  EXPECT_EQ(ctx.clockRunning, 1);
  EXPECT_EQ(ctx.clockKind, 1);
  EXPECT_EQ(ctx.clockColor, "00FF00");
  EXPECT_EQ(ctx.lastClockTick, 40'000);
  EXPECT_EQ(ctx.live.redrawRequested, 1);
}

TEST_F(Display, ClockRefreshesAfterMoreThan200Ms) {
  ShowClock(ctx, false, "00FF00", 2);
  RenderPass();
  // Changing the day shows that a refresh calls localTime again instead of reusing the stored
  // text.
  localNow.tm_mday = 8;
  // The refresh needs strictly more than 200 ms, so the pass at exactly 200 ms draws nothing.
  clock.Advance(200);
  Pass();
  EXPECT_EQ(frames.size(), 1u);

  clock.Advance(1);
  Pass();
  ASSERT_EQ(frames.size(), 2u);
  // The refresh keeps the running clock's kind and color.
  EXPECT_EQ(frames[1].text, "08.03.2025");
  EXPECT_EQ(frames[1].fore, "00FF00");
  EXPECT_EQ(ctx.live.modeArg, 2);

  // A refresh happens whether or not the text changed: about five frames a second.
  Run(1000, 1);
  EXPECT_EQ(frames.size(), 6u);
}

TEST_F(Display, TextCommandStopsTheClockRefresh) {
  ShowClock(ctx, false, "00FF00", 0);
  RenderPass();
  // ShowText does not touch clockRunning, so the refresh would otherwise keep redrawing the clock
  // over the text.
  ctx.clockRunning = 0;  // what the text command does before showing its text
  ShowText(ctx, "Hello", "FFFFFF", 0);
  Run(1000);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].mode, DisplayMode::Text);
}

// ---- Countdown -------------------------------------------------------------------------

TEST_F(Display, ThreeMinutesChangeColorStages) {
  // The first frame comes from StartCountdown's own redraw request, in white. After that,
  // TickTimers draws only when remainSeconds differs from the last value shown.
  StartCountdown(ctx, 3);
  Pass();
  Run(62'000);
  const std::vector<std::string> shown = CountdownFrames();
  ASSERT_GE(shown.size(), 3u);
  EXPECT_EQ(shown[0], "00:03:00 FFFFFF");
  EXPECT_EQ(shown[1], "00:02:59 EEFF00");
  EXPECT_TRUE(Contains(shown, "00:02:00 EEFF00"));
  EXPECT_EQ(shown.back(), "00:01:59 FF2200");
  // One frame per second, none skipped or doubled.
  EXPECT_EQ(shown.size(), 62u);
  EXPECT_EQ(ctx.countdown.state, CountdownState::Running);
}

TEST_F(Display, CountdownReachingZeroBlinksTheLastFrame) {
  // The 60th step brings the remaining time to 0. AdvanceCountdown then switches on 500 ms
  // blinking and marks the countdown finished.
  StartCountdown(ctx, 1);
  Pass();
  Run(59'000);
  EXPECT_EQ(ctx.blinkMode, 0);
  Run(1'000);
  EXPECT_EQ(ctx.countdown.state, CountdownState::Finished);
  EXPECT_EQ(ctx.blinkMode, 1);
  EXPECT_EQ(ctx.blinkInterval, 500);
  Run(300);
  // The last seconds change is still drawn. Then the finished state clears countdownShown, so
  // TickTimers draws no more countdown frames.
  EXPECT_EQ(CountdownFrames().back(), "00:00:00 FF2200");
  EXPECT_EQ(ctx.countdownShown, 0);

  frames.clear();
  Run(2'000);
  ASSERT_GE(frames.size(), 3u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].mode, DisplayMode::BlinkImage);
    // Black and the last real frame take turns.
    EXPECT_NE(frames[i].image, i > 0 ? frames[i - 1].image : PictureId::None);
  }
}

TEST_F(Display, ZeroMinutesFinishAtOnceInWhite) {
  // StartCountdown clears blinkMode before its inner AdvanceCountdown. A zero-length countdown
  // therefore finishes and leaves blinking on.
  StartCountdown(ctx, 0);
  EXPECT_EQ(ctx.countdown.state, CountdownState::Finished);
  EXPECT_FALSE(ctx.countdown.Active());
  EXPECT_EQ(ctx.blinkMode, 1);
  EXPECT_EQ(ctx.blinkInterval, 500);
  Pass();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(CountdownFrames().front(), "00:00:00 FFFFFF");
  // The displayed seconds never change from their initial value, so TickTimers draws no color
  // stage. It only sees the finished state and clears countdownShown.
  EXPECT_EQ(ctx.countdownShown, 0);  // nothing more to count

  Run(1'100);
  bool sawBlack = false;
  for (const Frame& f : frames) sawBlack |= f.image == PictureId::Black;
  EXPECT_TRUE(sawBlack);
  EXPECT_EQ(CountdownFrames().size(), 1u);  // no color stage ever replaces the white
}

TEST_F(Display, SixThousandMinutesShowAllHourDigits) {
  // 6000 minutes are 100 hours, so the hour field needs three digits.
  StartCountdown(ctx, 6000);
  Pass();
  EXPECT_EQ(ctx.countdown.remainHours, 100);
  EXPECT_EQ(CountdownFrames().front(), "100:00:00 FFFFFF");
  Run(1'300);
  EXPECT_EQ(CountdownFrames().back(), "99:59:59 FFFFFF");
}

TEST_F(Display, MinutesAreKeptModulo65536) {
  // 65538 minutes wrap to 2.
  StartCountdown(ctx, 65536 + 2);
  EXPECT_EQ(ctx.countdown.startMinutes, 2);
  EXPECT_EQ(Remaining(), "00:02:00");
}

TEST_F(Display, OneStepPerSecondOfRunningTime) {
  StartCountdown(ctx, 1);
  // A step needs now to be at least the last step plus 1000. At 999 ms nothing moves, and at 1000
  // ms one second is taken.
  clock.Advance(999);
  EXPECT_EQ(Remaining(), "00:01:00");
  clock.Advance(1);
  EXPECT_EQ(Remaining(), "00:00:59");
  // A main loop that fell behind catches up every second it missed.
  clock.Advance(3'500);
  EXPECT_EQ(Remaining(), "00:00:56");
  clock.Advance(500);
  EXPECT_EQ(Remaining(), "00:00:55");
}

TEST_F(Display, PauseHoldsAndResumeStepsAfterAFullSecond) {
  StartCountdown(ctx, 1);
  Pass();
  clock.Advance(1'500);
  EXPECT_EQ(Remaining(), "00:00:59");

  // AdvanceCountdown runs before the toggle, so the second that passed before the pause is
  // counted.
  PauseCountdown(ctx);
  EXPECT_EQ(ctx.countdown.state, CountdownState::Paused);
  EXPECT_TRUE(ctx.countdown.Active());
  Run(10'000);
  EXPECT_EQ(Remaining(), "00:00:59");
  EXPECT_EQ(CountdownFrames().back(), "00:00:59 FF2200");

  // The resume's own AdvanceCountdown still runs in the paused state. It sets the last step to
  // now, so a full second must pass after the resume.
  PauseCountdown(ctx);  // resume
  EXPECT_EQ(ctx.countdown.state, CountdownState::Running);
  // The half second that had run before the pause is not carried over.
  clock.Advance(999);
  EXPECT_EQ(Remaining(), "00:00:59");
  clock.Advance(1);
  EXPECT_EQ(Remaining(), "00:00:58");
}

TEST_F(Display, StartWhilePausedResumesWithoutReset) {
  StartCountdown(ctx, 5);
  clock.Advance(2'000);
  PauseCountdown(ctx);
  clock.Advance(5'000);
  // The countdown is still counting, so StartCountdown only sets Running and the new startMinutes.
  // The 298 remaining seconds are kept, and none passed while paused.
  StartCountdown(ctx, 9);
  EXPECT_EQ(ctx.countdown.state, CountdownState::Running);
  EXPECT_EQ(ctx.countdown.startMinutes, 9);
  EXPECT_EQ(Remaining(), "00:04:58");
  clock.Advance(1'000);
  EXPECT_EQ(Remaining(), "00:04:57");
}

TEST_F(Display, StartWhileRunningKeepsTheRemainingTime) {
  StartCountdown(ctx, 5);
  Pass();
  clock.Advance(3'000);
  ShowText(ctx, "In between", "FFFFFF", 0);
  RenderPass();
  // This is the resume branch. No mode, text or color is written, so the screen keeps the text
  // until TickTimers draws the next seconds change.
  StartCountdown(ctx, 2);
  EXPECT_EQ(Remaining(), "00:04:57");
  // The screen stays as it is until the next seconds change draws the countdown.
  EXPECT_EQ(ctx.live.mode, DisplayMode::Text);
  EXPECT_EQ(ctx.countdownShown, 1);
  Run(1'300);
  EXPECT_EQ(CountdownFrames().back(), "00:04:56 FFFFFF");
}

TEST_F(Display, RestartAfterFinishStartsFresh) {
  StartCountdown(ctx, 1);
  Run(61'000);
  ASSERT_EQ(ctx.countdown.state, CountdownState::Finished);
  // Finishing cleared countdownTicking, so this start takes the fresh branch and resets the
  // remaining time, mode and color.
  StartCountdown(ctx, 2);
  EXPECT_EQ(ctx.countdown.state, CountdownState::Running);
  EXPECT_EQ(ctx.blinkMode, 0);
  EXPECT_EQ(ctx.live.mode, DisplayMode::Countdown);
  EXPECT_EQ(ctx.live.foreColor, "FFFFFF");
  EXPECT_EQ(Remaining(), "00:02:00");
  clock.Advance(1'000);
  EXPECT_EQ(Remaining(), "00:01:59");
}

TEST_F(Display, RestartAfterStopStartsFresh) {
  StartCountdown(ctx, 3);
  clock.Advance(10'000);
  // CancelCountdown counts time up to now, then clears countdownTicking. Later AdvanceCountdown
  // calls return at once, so the ten seconds already run stay counted.
  StopCountdown(ctx);
  EXPECT_EQ(ctx.live.mode, DisplayMode::Image);
  EXPECT_EQ(ctx.live.image, PictureId::Black);
  EXPECT_EQ(ctx.live.modeArg, 0);
  clock.Advance(10'000);
  EXPECT_EQ(Remaining(), "00:02:50");  // a stopped countdown counts no further

  StartCountdown(ctx, 3);
  EXPECT_EQ(Remaining(), "00:03:00");
}

TEST_F(Display, HiddenCountdownKeepsCountingAndShowsAgain) {
  StartCountdown(ctx, 1);
  Pass();
  // Hiding only stops TickTimers from drawing. AdvanceCountdown still runs on every pass.
  HideCountdown(ctx);
  Run(5'000);
  EXPECT_EQ(CountdownFrames().size(), 1u);  // the last frame stays
  EXPECT_EQ(Remaining(), "00:00:55");

  ShowCountdownAgain(ctx);
  Run(1'300);
  EXPECT_EQ(CountdownFrames().back(), "00:00:54 FF2200");
}

TEST_F(Display, CountdownAfterClockStopsTheClock) {
  ShowClock(ctx, false, "00FF00", 0);
  RenderPass();
  // StartCountdown clears clockRunning, so no clock refresh can draw over the countdown.
  StartCountdown(ctx, 3);
  EXPECT_EQ(ctx.clockRunning, 0);
  Run(1'300);
  ASSERT_GE(frames.size(), 3u);
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].mode, DisplayMode::Countdown);
}

TEST_F(Display, CancelledCountdownCountsNoFurther) {
  StartCountdown(ctx, 3);
  Pass();
  clock.Advance(2'000);
  // Cancel leaves the screen alone, so the clock command that follows decides what is shown.
  CancelCountdown(ctx);
  ShowClock(ctx, false, "FFFFFF", 1);
  Run(3'000);
  EXPECT_EQ(ctx.countdown.state, CountdownState::Stopped);
  EXPECT_EQ(Remaining(), "00:02:58");
  EXPECT_EQ(frames.back().mode, DisplayMode::Clock);
}

struct ActiveCase {
  std::string name;
  // Commands applied to the fixture before the status is read.
  std::function<void(Display*)> steps;
  uint8_t state;
  bool active;
};

void PrintTo(const ActiveCase& c, std::ostream* os) { *os << c.name; }

class CountdownActive : public Display, public testing::WithParamInterface<ActiveCase> {};

void Start(Display* d, int64_t minutes) { StartCountdown(d->ctx, minutes); }
void Pause(Display* d) { PauseCountdown(d->ctx); }
void Stop(Display* d) { StopCountdown(d->ctx); }
void Cancel(Display* d) { CancelCountdown(d->ctx); }
// Only moves the clock. The countdown catches up later, when AdvanceCountdown runs.
void RunFor(Display* d, int64_t ms) { d->clock.Advance(ms); }

TEST_P(CountdownActive, StatusAfterSteps) {
  GetParam().steps(this);
  // Catches up the time that RunFor advanced before the state is compared.
  AdvanceCountdown(ctx);
  EXPECT_EQ(ctx.countdown.state, GetParam().state);
  EXPECT_EQ(ctx.countdown.Active(), GetParam().active);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, CountdownActive,
    testing::Values(
        ActiveCase{"NeverStarted", [](Display*) {}, CountdownState::NeverStarted, false},
        ActiveCase{"Running", [](Display* d) { Start(d, 5); }, CountdownState::Running, true},
        ActiveCase{"Paused",
                   [](Display* d) {
                     Start(d, 5);
                     Pause(d);
                   },
                   CountdownState::Paused, true},
        ActiveCase{"Resumed",
                   [](Display* d) {
                     Start(d, 5);
                     Pause(d);
                     Pause(d);
                   },
                   CountdownState::Running, true},
        ActiveCase{"Stopped",
                   [](Display* d) {
                     Start(d, 5);
                     Stop(d);
                   },
                   CountdownState::Stopped, false},
        ActiveCase{"CancelledByClock",
                   [](Display* d) {
                     Start(d, 5);
                     Cancel(d);
                   },
                   CountdownState::Stopped, false},
        ActiveCase{"Finished",
                   [](Display* d) {
                     Start(d, 1);
                     RunFor(d, 60'000);
                   },
                   CountdownState::Finished, false},
        ActiveCase{"FinishedWhileNobodyLooked",
                   [](Display* d) {
                     Start(d, 1);
                     // The catch-up loop stops at zero remaining. An hour of missed time still
                     // ends in the finished state after 60 steps.
                     RunFor(d, 3'600'000);
                   },
                   CountdownState::Finished, false},
        ActiveCase{"PausedLongerThanItsLength",
                   [](Display* d) {
                     Start(d, 1);
                     Pause(d);
                     // While paused, AdvanceCountdown only moves the last step to now. However
                     // long the pause, no time is counted.
                     RunFor(d, 3'600'000);
                   },
                   CountdownState::Paused, true},
        // Pausing when nothing counts must not report a countdown that does not exist.
        ActiveCase{"PauseWithoutCountdown", [](Display* d) { Pause(d); },
                   CountdownState::NeverStarted, false},
        ActiveCase{"PauseAfterStop",
                   [](Display* d) {
                     Start(d, 5);
                     Stop(d);
                     Pause(d);
                   },
                   CountdownState::Stopped, false},
        ActiveCase{"PauseAfterFinish",
                   [](Display* d) {
                     Start(d, 1);
                     RunFor(d, 60'000);
                     // Finishing cleared countdownTicking, so the pause is ignored and the state
                     // stays Finished.
                     Pause(d);
                   },
                   CountdownState::Finished, false}),
    [](const testing::TestParamInfo<ActiveCase>& info) { return info.param.name; });

// ---- Blink -----------------------------------------------------------------------------

TEST_F(Display, BlinkPhasesCycleAndStopLeavesTheLastFrame) {
  ShowText(ctx, "x", "FFFFFF", 0);
  // The request is cleared by hand so the test can see that the step from phase 0 to 1 requests no
  // redraw.
  ctx.live.redrawRequested = 0;

  BlinkStep(ctx, false);  // 0 -> 1: nothing shown yet
  EXPECT_EQ(ctx.blinkPhase, 1);
  EXPECT_EQ(ctx.live.mode, DisplayMode::Text);
  EXPECT_EQ(ctx.live.redrawRequested, 0);

  // Phase 1 shows black and moves to 2. Phase 2 shows the last frame and moves back to 1. Four
  // steps therefore end in phase 1.
  const PictureId expected[] = {PictureId::Black, PictureId::LastFrame, PictureId::Black,
                                PictureId::LastFrame};
  for (const PictureId picture : expected) {
    BlinkStep(ctx, false);
    EXPECT_EQ(ctx.live.mode, DisplayMode::BlinkImage);
    EXPECT_EQ(ctx.live.modeArg, 1);
    EXPECT_EQ(ctx.live.image, picture);
    EXPECT_EQ(ctx.live.redrawRequested, 1);
  }
  EXPECT_EQ(ctx.blinkPhase, 1);

  // Blink mode is set only so the test can see the stop clear it.
  ctx.blinkMode = 1;
  BlinkStep(ctx, false);  // black is on screen
  // A stop forces phase 2 before the switch, so the last frame is shown and the phase drops to 0.
  BlinkStep(ctx, true);
  EXPECT_EQ(ctx.live.image, PictureId::LastFrame);
  EXPECT_EQ(ctx.blinkMode, 0);
  EXPECT_EQ(ctx.blinkPhase, 0);

  // Started again it goes on from where it stopped.
  BlinkStep(ctx, false);
  EXPECT_EQ(ctx.blinkPhase, 1);
}

TEST_F(Display, StopFromAnyPhaseShowsTheLastFrame) {
  // From every starting phase the forced phase 2 runs, so a stop always ends on the last frame.
  for (int64_t phase : {0, 1, 2}) {
    ctx.blinkPhase = phase;
    ctx.blinkMode = 2;
    BlinkStep(ctx, true);
    EXPECT_EQ(ctx.live.image, PictureId::LastFrame) << "phase " << phase;
    EXPECT_EQ(ctx.blinkPhase, 0);
    EXPECT_EQ(ctx.blinkMode, 0);
  }
}

TEST_F(Display, StoppedBlinkTakesNoMoreSteps) {
  ShowText(ctx, "x", "FFFFFF", 3);
  Run(1'100);
  // With blinkMode at 0, TickTimers' blink condition never holds again. The RenderPass before the
  // clear flushes the stop's own frame.
  BlinkStep(ctx, true);
  RenderPass();
  frames.clear();
  Run(3'000);
  EXPECT_TRUE(frames.empty());
}

// ---- Flash -----------------------------------------------------------------------------

TEST_F(Display, ForegroundFlashRestoresAfterMoreThan500Ms) {
  ShowText(ctx, "Hello", "112233", 0);
  RenderPass();
  StartFlash(ctx, 1, "00FFFF", "FF5555");
  EXPECT_EQ(ctx.live.foreColor, "00FFFF");
  EXPECT_EQ(ctx.live.savedColor, "112233");
  EXPECT_EQ(ctx.live.flashTarget, 1);
  EXPECT_EQ(ctx.flashActive, 1);
  RenderPass();
  ASSERT_EQ(frames.back().fore, "00FFFF");

  // The flash ends only when more than 500 ms have passed, which first happens at 510.
  Run(500);
  EXPECT_EQ(ctx.flashActive, 1);
  Run(10);
  EXPECT_EQ(ctx.flashActive, 0);
  EXPECT_EQ(ctx.live.flashTarget, 0);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames.back().fore, "112233");
  EXPECT_EQ(frames.back().text, "Hello");
}

// The clock redraws every 200 ms and the countdown at every second; neither may end a
// foreground flash early. Frames are taken every 10 ms.
struct TimedModeCase {
  std::string name;
  std::function<void(DisplayContext&)> show;
  // Chosen so the mode's periodic redraw falls inside the 500 ms flash.
  int64_t lead;  // ms the mode runs before the flash starts
  std::string colorAfter;
};

void PrintTo(const TimedModeCase& c, std::ostream* os) { *os << c.name; }

class FlashInTimedModes : public Display, public testing::WithParamInterface<TimedModeCase> {};

// Periodic redraws go through SetRefreshedForeColor. While the flash color is on screen, their
// color goes into savedColor, so the flash stays visible until its end puts the latest redraw
// color back.
TEST_P(FlashInTimedModes, ForegroundFlashLastsItsFullTime) {
  GetParam().show(ctx);
  Run(GetParam().lead);  // the mode's own refresh is under way when the flash starts
  frames.clear();
  StartFlash(ctx, 1, "00FFFF", "FF5555");
  const int64_t flashStart = clock.NowMs();
  // The time of each frame after the flash started, and its foreground color.
  std::vector<std::pair<int64_t, std::string>> shown;
  for (int step = 0; step < 70; ++step) {
    const size_t before = frames.size();
    clock.Advance(10);
    Pass();
    // Records the time since the flash started, so the end can be checked against the 500 ms
    // limit.
    if (frames.size() > before) shown.emplace_back(clock.NowMs() - flashStart, frames.back().fore);
  }
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front().second, "00FFFF");
  const auto firstAfter = std::find_if(shown.begin(), shown.end(),
                                       [](const auto& frame) { return frame.second != "00FFFF"; });
  ASSERT_NE(firstAfter, shown.end());
  EXPECT_GT(firstAfter->first, 500) << "the flash ended early";
  EXPECT_EQ(firstAfter->second, GetParam().colorAfter);
  for (auto later = firstAfter; later != shown.end(); ++later) EXPECT_NE(later->second, "00FFFF");
  // The mode must not change, only the color: the redraws keep the same mode.
  EXPECT_EQ(frames.back().mode, frames.front().mode);
  EXPECT_EQ(ctx.flashActive, 0);
  EXPECT_EQ(ctx.live.foreColor, GetParam().colorAfter);
}

TEST_P(FlashInTimedModes, FlashIsStillShownJustBefore500Ms) {
  GetParam().show(ctx);
  Run(GetParam().lead);
  StartFlash(ctx, 1, "00FFFF", "FF5555");
  // 490 ms is still under the limit, so the flash color must remain.
  Run(490);
  EXPECT_EQ(ctx.live.foreColor, "00FFFF");
  RenderPass();
  EXPECT_EQ(frames.back().fore, "00FFFF");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FlashInTimedModes,
    testing::Values(
        TimedModeCase{"Clock", [](DisplayContext& c) { ShowClock(c, false, "FEFEFE", 0); }, 150,
                      "FEFEFE"},
        TimedModeCase{"ClockAndDate", [](DisplayContext& c) { ShowClock(c, false, "FEFEFE", 1); }, 150,
                      "FEFEFE"},
        // The countdown's color stage changes during the flash (00:03:00 white, 00:02:59
        // yellow at one second): the stage reached is the color after the flash.
        TimedModeCase{"CountdownStage", [](DisplayContext& c) { StartCountdown(c, 3); }, 800,
                      "EEFF00"}),
    [](const testing::TestParamInfo<TimedModeCase>& info) { return info.param.name; });

TEST_F(Display, BackgroundFlashRestoresTheEmptyBackground) {
  // The live record starts zeroed, so backColor is empty. A background flash saves that empty
  // color and restores it.
  StartCountdown(ctx, 5);
  RenderPass();
  StartFlash(ctx, 2, "00FFFF", "FF5555");
  RenderPass();
  EXPECT_EQ(frames.back().back, "FF5555");
  EXPECT_EQ(frames.back().fore, "FFFFFF");
  Run(520);
  EXPECT_EQ(ctx.live.backColor, "");
  EXPECT_EQ(frames.back().back, "");
}

TEST_F(Display, CommandDuringFlashKeepsItsColorAndMode) {
  ShowText(ctx, "Before", "112233", 0);
  RenderPass();
  StartFlash(ctx, 1, "00FFFF", "FF5555");
  RenderPass();
  clock.Advance(200);
  // A non-refresh ShowClock goes through SetForeColor, which clears a foreground flashTarget. The
  // flash end then restores nothing over the new color.
  ShowClock(ctx, false, "445566", 1);
  RenderPass();
  Run(600);
  EXPECT_EQ(ctx.flashActive, 0);
  EXPECT_EQ(ctx.live.mode, DisplayMode::Clock);
  EXPECT_EQ(ctx.live.foreColor, "445566");
  EXPECT_EQ(ctx.live.text, "12:34:56|07.03.2025");
  EXPECT_EQ(frames.back().mode, DisplayMode::Clock);
  EXPECT_EQ(frames.back().fore, "445566");
}

TEST_F(Display, CommandInTheFlashColorKeepsIt) {
  ShowText(ctx, "Before", "112233", 0);
  StartFlash(ctx, 1, "00FFFF", "FF5555");
  // Even a command color equal to the flash color is kept. SetForeColor cleared flashTarget, so
  // EndFlash no longer restores anything.
  ShowText(ctx, "After", "00FFFF", 0);
  Run(600);
  EXPECT_EQ(ctx.live.text, "After");
  EXPECT_EQ(ctx.live.foreColor, "00FFFF");
}

TEST_F(Display, ColorWrittenStraightIntoTheRecordDuringFlashIsKept) {
  ShowText(ctx, "Before", "112233", 0);
  StartFlash(ctx, 1, "00FFFF", "FF5555");
  // A direct Set bypasses SetForeColor, so flashTarget stays 1. The color no longer matches
  // flashColor, though, so EndFlash leaves it alone.
  ctx.live.foreColor.Set("ABCDEF");
  Run(600);
  EXPECT_EQ(ctx.live.foreColor, "ABCDEF");
}

TEST_F(Display, BackgroundFlashLeavesACommandDuringItAlone) {
  ShowText(ctx, "Before", "112233", 0);
  StartFlash(ctx, 2, "00FFFF", "FF5555");
  // SetForeColor clears flashTarget only when it is 1, so the background flash stays armed. Its
  // color is still in place, so it is restored to empty.
  StartCountdown(ctx, 4);
  Run(600);
  EXPECT_EQ(ctx.live.mode, DisplayMode::Countdown);
  EXPECT_EQ(ctx.live.foreColor, "FFFFFF");
  EXPECT_EQ(ctx.live.backColor, "");
  EXPECT_EQ(ctx.countdown.state, CountdownState::Running);
}

TEST_F(Display, SecondFlashStillRestoresTheOriginalColor) {
  ShowText(ctx, "Hello", "112233", 0);
  StartFlash(ctx, 1, "00FFFF", "FF5555");
  clock.Advance(300);
  // StartFlash ends the running flash first. The original color is back in place before it is
  // saved again.
  StartFlash(ctx, 1, "00FFFF", "FF5555");
  clock.Advance(300);
  StartFlash(ctx, 2, "00FFFF", "FF5555");
  EXPECT_EQ(ctx.live.foreColor, "112233");
  Run(600);
  EXPECT_EQ(ctx.live.foreColor, "112233");
  EXPECT_EQ(ctx.live.backColor, "");
}

TEST_F(Display, FlashOfOtherTargetChangesNoColor) {
  ShowText(ctx, "Hello", "112233", 0);
  // Target 3 matches neither branch. No color changes, but the flash still runs and EndFlash
  // resets flashTarget to 0.
  StartFlash(ctx, 3, "00FFFF", "FF5555");
  EXPECT_EQ(ctx.live.foreColor, "112233");
  EXPECT_EQ(ctx.live.backColor, "");
  Run(600);
  EXPECT_EQ(ctx.flashActive, 0);
  EXPECT_EQ(ctx.live.flashTarget, 0);
  EXPECT_EQ(ctx.live.foreColor, "112233");
}

// ---- Snapshot --------------------------------------------------------------------------

TEST_F(Display, RequestsBeforeAFrameMakeOneFrame) {
  ShowText(ctx, "first", "FFFFFF", 0);
  // Both calls set the same flag. The single frame shows the last mode written, Image.
  ShowImage(ctx, PictureId::Logo, 1);
  Pass();
  Pass();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].mode, DisplayMode::Image);
  EXPECT_EQ(ctx.snapshot.image, PictureId::Logo);
  EXPECT_EQ(ctx.snapshot.modeArg, 1);
  EXPECT_EQ(ctx.live.redrawRequested, 0);
}

TEST_F(Display, StartupPictureIsAFrameOfItsOwn) {
  // The startup picture gets its own mode, and a single pass draws it as one frame.
  ShowStartupPicture(ctx);
  Pass();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].mode, DisplayMode::StartupPicture);
}

}  // namespace
