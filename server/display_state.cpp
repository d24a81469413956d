#include "server/display_state.h"


#include "server/clock_countdown.h"

namespace {

// Bytes of the UTF-8 character starting at pos: its lead byte and the continuation bytes
// after it. Malformed input still advances, so the cut below always ends.
size_t CharacterLength(std::string_view text, size_t pos) {
  size_t length = 1;
  while (pos + length < text.size() &&
         (static_cast<unsigned char>(text[pos + length]) & 0xC0) == 0x80) {
    ++length;
  }
  return length;
}

// Length in bytes of the longest prefix of at most maxChars whole characters and maxBytes.
size_t CutLength(std::string_view text, size_t maxChars, size_t maxBytes) {
  size_t pos = 0;
  for (size_t chars = 0; pos < text.size() && chars < maxChars; ++chars) {
    const size_t length = CharacterLength(text, pos);
    if (pos + length > maxBytes) break;
    pos += length;
  }
  return pos;
}

std::tm RealLocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}


// Every write of a color by a command goes through these, so that a running flash knows
// that its color was replaced and must not be put back over the command's color.
void SetForeColor(DisplayContext& ctx, std::string_view color) {
  ctx.live.foreColor.Set(color);
  if (ctx.live.flashTarget == 1) ctx.live.flashTarget = 0;
}

// A periodic redraw (the clock's refresh, a countdown's color stage) is not a command: while
// a foreground flash shows, the color it brings becomes the one the flash end puts back, so
// the flash keeps its full time in every mode.
void SetRefreshedForeColor(DisplayContext& ctx, std::string_view color) {
  DisplayState& live = ctx.live;
  if (ctx.flashActive == 1 && live.flashTarget == 1 && live.foreColor == ctx.flashColor.View()) {
    live.savedColor.Set(color);
    return;
  }
  SetForeColor(ctx, color);
}

// Puts back the color the flash replaced where the flash color is still in place.
void EndFlash(DisplayContext& ctx) {
  DisplayState& live = ctx.live;
  if (live.flashTarget == 1 && live.foreColor == ctx.flashColor.View()) {
    live.foreColor = live.savedColor;
  } else if (live.flashTarget == 2 && live.backColor == ctx.flashColor.View()) {
    live.backColor = live.savedColor;
  }
  live.flashTarget = 0;
  ctx.flashActive = 0;
  RequestRedraw(ctx);
}

}  // namespace

template <size_t Chars>
void FixedText<Chars>::Set(std::string_view value) {
  const size_t length = CutLength(value, Chars, sizeof bytes - 1);
  // A missing field of a command line is an empty view without data; memcpy must not see it.
  if (length > 0) std::memcpy(bytes, value.data(), length);
  bytes[length] = '\0';
}

template struct FixedText<255>;
template struct FixedText<24>;

DisplayContext::DisplayContext(const Clock& clock)
    : clock(clock), localTime(RealLocalTime) {}

void RequestRedraw(DisplayContext& ctx) { ctx.live.redrawRequested = 1; }

void ShowText(DisplayContext& ctx, std::string_view text, std::string_view color, int64_t style) {
  std::string converted;
  converted.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      converted += '\n';
      ++i;
    } else {
      converted += text[i];
    }
  }
  SetForeColor(ctx, color);
  ctx.live.text.Set(converted);
  ctx.live.modeArg = style;
  ctx.live.mode = DisplayMode::Text;
  RequestRedraw(ctx);

  struct Blink {
    uint8_t mode;
    int16_t interval;
  };
  Blink blink{};
  switch (style) {
    case 1:
      blink = {2, 700};
      break;
    case 2:
      blink = {1, 1000};
      break;
    case 3:
      blink = {1, 500};
      break;
    default:
      return;  // a steady text; the caller has already switched blinking off
  }
  ctx.blinkMode = blink.mode;
  ctx.blinkInterval = blink.interval;
  ctx.lastBlinkTick = ctx.clock.NowMs();
}

void ShowClock(DisplayContext& ctx, bool refresh, std::string_view color, int64_t kind) {
  if (refresh) {
    kind = ctx.clockKind;
    color = ctx.clockColor.View();
  } else {
    ctx.clockKind = kind;
  }
  // The color may be clockColor itself; keep a copy before the record is written.
  const std::string clockColor(color);
  ctx.live.text.Set(FormatClockText(kind, ctx.localTime()));
  ctx.live.mode = DisplayMode::Clock;
  ctx.live.modeArg = kind;
  if (refresh) {
    SetRefreshedForeColor(ctx, clockColor);
  } else {
    SetForeColor(ctx, clockColor);
  }
  RequestRedraw(ctx);
  if (!refresh) {
    ctx.clockColor.Set(clockColor);
    ctx.clockRunning = 1;
    ctx.lastClockTick = ctx.clock.NowMs();
  }
}

void ShowImage(DisplayContext& ctx, PictureId picture, int64_t stretch) {
  ctx.live.image = picture;
  ctx.live.mode = DisplayMode::Image;
  ctx.live.modeArg = stretch;
  RequestRedraw(ctx);
}

void ShowBlinkImage(DisplayContext& ctx, PictureId picture) {
  ctx.live.image = picture;
  ctx.live.mode = DisplayMode::BlinkImage;
  ctx.live.modeArg = 1;
  RequestRedraw(ctx);
}

void ShowStartupPicture(DisplayContext& ctx) {
  ctx.live.mode = DisplayMode::StartupPicture;
  RequestRedraw(ctx);
}

void AdvanceCountdown(DisplayContext& ctx) {
  if (!ctx.countdownTicking) return;
  CountdownState& countdown = ctx.countdown;
  const uint8_t state = countdown.state;
  if (state > 8) {  // ended from outside: a stopped countdown counts no further
    ctx.countdownTicking = false;
    return;
  }
  const int64_t now = ctx.clock.NowMs();
  if (state == CountdownState::Paused) {
    // No time passes while paused: the next step comes a full second after the resume.
    ctx.countdownLastStep = now;
    return;
  }
  const int32_t before = ctx.countdownRemaining;
  while (ctx.countdownRemaining > 0 && now >= ctx.countdownLastStep + 1000) {
    ctx.countdownLastStep += 1000;
    --ctx.countdownRemaining;
  }
  if (ctx.countdownRemaining != before) StoreCountdownTime(countdown, ctx.countdownRemaining);
  if (ctx.countdownRemaining <= 0) {
    ctx.blinkInterval = 500;
    ctx.blinkMode = 1;
    countdown.state = CountdownState::Finished;
    ctx.countdownTicking = false;
  }
}

void StartCountdown(DisplayContext& ctx, int64_t minutes) {
  AdvanceCountdown(ctx);  // time up to now passes in the state it had
  ctx.clockRunning = 0;
  ctx.blinkMode = 0;
  const uint16_t startMinutes = CountdownMinutes(minutes);
  ctx.countdown.startMinutes = startMinutes;
  ctx.countdown.state = CountdownState::Running;
  if (!ctx.countdownTicking) {
    ctx.countdownRemaining = CountdownStartSeconds(startMinutes);
    ctx.countdownLastStep = ctx.clock.NowMs();
    ctx.countdownTicking = true;
    StoreCountdownTime(ctx.countdown, ctx.countdownRemaining);
    AdvanceCountdown(ctx);  // a countdown of 0 minutes finishes here
    ctx.live.text.Set("");
    ctx.live.mode = DisplayMode::Countdown;
    ctx.live.modeArg = 0;
    SetForeColor(ctx, "FFFFFF");
    RequestRedraw(ctx);
  }
  ctx.countdownShown = 1;
}

void StopCountdown(DisplayContext& ctx) {
  CancelCountdown(ctx);
  ctx.blinkMode = 0;
  ShowImage(ctx, PictureId::Black, 0);
}

void CancelCountdown(DisplayContext& ctx) {
  AdvanceCountdown(ctx);
  ctx.countdown.state = CountdownState::Stopped;
  ctx.countdownTicking = false;
  ctx.countdownShown = 0;
}

void PauseCountdown(DisplayContext& ctx) {
  AdvanceCountdown(ctx);
  // Without a counting countdown a pause would leave a state that reports a countdown as
  // running when there is none.
  if (!ctx.countdownTicking) return;
  const bool paused = ctx.countdown.state == CountdownState::Paused;
  ctx.countdown.state = paused ? CountdownState::Running : CountdownState::Paused;
}

void HideCountdown(DisplayContext& ctx) { ctx.countdownShown = 0; }

void ShowCountdownAgain(DisplayContext& ctx) { ctx.countdownShown = 1; }

void StartFlash(DisplayContext& ctx, int target, std::string_view foreFlash,
                std::string_view backFlash) {
  // A flash over a running flash would save the first flash color as the one to restore.
  if (ctx.flashActive) EndFlash(ctx);
  DisplayState& live = ctx.live;
  if (target == 1) {
    live.savedColor = live.foreColor;
    live.foreColor.Set(foreFlash);
    ctx.flashColor = live.foreColor;
  } else if (target == 2) {
    live.savedColor = live.backColor;
    live.backColor.Set(backFlash);
    ctx.flashColor = live.backColor;
  }
  live.flashTarget = static_cast<uint8_t>(target);
  ctx.flashStart = ctx.clock.NowMs();
  ctx.flashActive = 1;
  RequestRedraw(ctx);
}

void BlinkStep(DisplayContext& ctx, bool stop) {
  if (stop) {
    ctx.blinkPhase = 2;
    ctx.blinkMode = 0;
  }
  switch (ctx.blinkPhase) {
    case 0:
      ctx.blinkPhase = 1;
      break;
    case 1:
      ShowBlinkImage(ctx, PictureId::Black);
      ctx.blinkPhase = 2;
      break;
    case 2:
      ShowBlinkImage(ctx, PictureId::LastFrame);
      ctx.blinkPhase = stop ? 0 : 1;
      break;
    default:
      break;
  }
}

void TakeSnapshot(DisplayContext& ctx) { ctx.snapshot = ctx.live; }

void FrameShown(DisplayContext& ctx) { ctx.live.redrawRequested = 0; }

void TickTimers(DisplayContext& ctx) {
  const Clock& clock = ctx.clock;

  int64_t now = clock.NowMs();
  if (ctx.clockRunning == 1 && now - ctx.lastClockTick > 200) {
    ctx.lastClockTick = now;
    ShowClock(ctx, true, "FEFEFE", 0);
  }

  AdvanceCountdown(ctx);
  now = clock.NowMs();
  if (ctx.countdownShown == 1 && now > ctx.lastCountdownTick + 200) {
    ctx.lastCountdownTick = now;
    const uint8_t state = ctx.countdown.state;
    const int16_t seconds = ctx.countdown.remainSeconds;
    if (static_cast<uint16_t>(seconds) != ctx.lastShownSeconds) {
      ctx.live.text.Set("");
      ctx.live.mode = DisplayMode::Countdown;
      ctx.live.modeArg = 0;
      SetRefreshedForeColor(ctx, CountdownColor(ctx.countdown));
      RequestRedraw(ctx);
      ctx.lastShownSeconds = static_cast<uint16_t>(seconds);
    }
    if (state > 8) ctx.countdownShown = 0;
  }

  now = clock.NowMs();
  if (ctx.flashActive == 1 && now - ctx.flashStart > 500) EndFlash(ctx);

  now = clock.NowMs();
  const uint8_t blinkMode = ctx.blinkMode;
  if ((blinkMode == 1 || blinkMode == 2) && now - ctx.lastBlinkTick > ctx.blinkInterval) {
    ctx.lastBlinkTick = now;
    BlinkStep(ctx, false);
  }
}
