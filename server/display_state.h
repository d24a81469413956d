#pragma once
// What the server shows, held in one record that the main thread changes through the small
// procedures below and that the renderer draws from a copy (the snapshot).
//
// Threads: everything here lives on the main thread (the display loop), except PreviewStore,
// which the preview thread fills and the senders read. Nothing else may be touched from
// another thread.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/clock.h"

// A text stored inside its record, so that a plain copy of the record copies it. Holds at
// most Chars characters of UTF-8, each up to four bytes (fronts that speak UTF-8 may send
// any character); longer values are cut at a character boundary when stored.
template <size_t Chars>
struct FixedText {
  char bytes[Chars * 4 + 1];

  void Set(std::string_view value);
  std::string_view View() const { return std::string_view(bytes); }
  std::string Str() const { return std::string(bytes); }
  bool Empty() const { return bytes[0] == '\0'; }
  bool operator==(std::string_view other) const { return View() == other; }
};

enum class DisplayMode : uint8_t {
  None = 0,  // nothing requested yet; never rendered
  Text = 1,
  Clock = 3,
  Countdown = 5,
  Image = 10,
  BlinkImage = 11,
  StartupPicture = 255,
};

// Which standing picture an image mode shows. The pictures themselves are owned by the media
// store; the record names them so that replacing a picture never leaves a stale handle.
enum class PictureId : uint8_t {
  None = 0,
  Logo = 1,
  Blank = 2,
  Black = 3,
  LastFrame = 4,  // the copy of the last frame rendered in any mode but BlinkImage
};

// The display record. Trivially copyable: the main loop copies it whole into the snapshot.
// Connection and upload state are deliberately not in here, so that restoring a copy (the end
// of a flash) can never disturb a transfer.
struct DisplayState {
  DisplayMode mode;
  int64_t modeArg;  // Text: blink style; Clock: kind; Image: 1 = stretched; BlinkImage: 1
  uint8_t redrawRequested;
  PictureId image;
  FixedText<255> text;        // free text, or the formatted clock text
  FixedText<24> foreColor;    // RRGGBB
  FixedText<24> backColor;    // RRGGBB; empty = the blank picture is the background
  FixedText<24> savedColor;   // the color a running flash replaced
  uint8_t flashTarget;        // 0 none, 1 foreColor, 2 backColor
};
static_assert(std::is_trivially_copyable_v<DisplayState>);

// The countdown record, as the status queries report it.
struct CountdownState {
  enum : uint8_t { NeverStarted = 0, Running = 1, Paused = 3, Finished = 9, Stopped = 10 };
  uint16_t startMinutes = 0;
  int16_t remainSeconds = 0;
  int16_t remainMinutes = 0;
  int16_t remainHours = 0;
  uint8_t state = NeverStarted;

  // A countdown counts as running for the status query while it runs or is paused.
  bool Active() const { return state >= 1 && state <= 8; }
};

// The latest preview JPEG and its hand-over between the preview maker and the senders: the
// one part of the display context that other threads touch.
struct PreviewStore {
  std::mutex lock;
  std::shared_ptr<const std::vector<uint8_t>> jpeg;  // guarded by lock
  std::atomic<uint64_t> generation{0};  // counts the previews made; guarded writes, free reads
  std::atomic<uint8_t> held{0};  // a preview was made and not yet sent
  std::atomic<uint8_t> sent{0};  // the last preview was sent and none was made since
};

// The live record, its snapshot and the display variables. One object per server, used on
// the main thread only (its PreviewStore excepted).
struct DisplayContext {
  explicit DisplayContext(const Clock& clock);

  const Clock& clock;
  DisplayState live{};
  DisplayState snapshot{};

  CountdownState countdown;
  // Countdown running time, advanced on the main loop from the clock: one step per 1000 ms
  // of running time, nothing while paused.
  int32_t countdownRemaining = 0;
  int64_t countdownLastStep = 0;
  bool countdownTicking = false;  // the countdown is counting (it has not finished/stopped)

  uint8_t clockRunning = 0;
  int64_t clockKind = 0;
  FixedText<24> clockColor{};
  int64_t lastClockTick = 0;

  uint8_t countdownShown = 0;
  int64_t lastCountdownTick = 0;
  uint16_t lastShownSeconds = 0;

  uint8_t blinkMode = 0;       // 0 off; 1 or 2 on
  int16_t blinkInterval = 0;   // ms between blink steps
  int64_t lastBlinkTick = 0;
  int64_t blinkPhase = 0;  // 0, 1 or 2

  uint8_t flashActive = 0;
  int64_t flashStart = 0;
  FixedText<24> flashColor{};  // the color the running flash put in place

  PreviewStore preview;

  // The local date and time the clock shows; the real local time unless a test fixes it.
  std::function<std::tm()> localTime;
};

// Requesting a redraw is setting redrawRequested = 1; the main loop renders once per pass
// however many requests came in.
void RequestRedraw(DisplayContext& ctx);

// A backslash followed by "n" becomes a line feed; the text is cut to 255 characters.
// Style 1, 2, 3 make the text blink (700, 1000, 500 ms).
void ShowText(DisplayContext& ctx, std::string_view text, std::string_view color, int64_t style);
// refresh = true re-formats the running clock with its stored kind and color.
void ShowClock(DisplayContext& ctx, bool refresh, std::string_view color, int64_t kind);
void ShowImage(DisplayContext& ctx, PictureId picture, int64_t stretch);
void ShowBlinkImage(DisplayContext& ctx, PictureId picture);
void ShowStartupPicture(DisplayContext& ctx);

// The countdown counts on the main loop: AdvanceCountdown catches it up with the clock (one
// step per 1000 ms of running time, none while paused, finished at zero). TickTimers and the
// countdown procedures call it; call it before reading CountdownState at any other time.
void AdvanceCountdown(DisplayContext& ctx);
// Minutes are kept modulo 65536. Starting while a countdown counts only resumes it (state 1,
// new startMinutes, remaining time kept); otherwise a new countdown starts from the minutes.
void StartCountdown(DisplayContext& ctx, int64_t minutes);
// Ends the countdown (state 10) and shows the black picture.
void StopCountdown(DisplayContext& ctx);
// Ends the countdown (state 10) and stops showing it, leaving the screen to the caller (the
// clock command shows the clock next).
void CancelCountdown(DisplayContext& ctx);
// Toggles pause and run; does nothing when no countdown is counting.
void PauseCountdown(DisplayContext& ctx);
void HideCountdown(DisplayContext& ctx);
void ShowCountdownAgain(DisplayContext& ctx);

inline constexpr int kFlashForeground = 1;
inline constexpr int kFlashBackground = 2;
// target kFlashForeground flashes the foreground, kFlashBackground the background, for 500 ms. The end of the flash puts
// the replaced color back only where the flash color is still in place: a command that
// arrives during the flash keeps its color and everything else it set.
void StartFlash(DisplayContext& ctx, int target, std::string_view foreFlash,
                std::string_view backFlash);
void BlinkStep(DisplayContext& ctx, bool stop);

// Copies the live record into the snapshot the renderer draws from. Rendering runs on the
// same thread as every change, so the copy is always whole.
void TakeSnapshot(DisplayContext& ctx);
// The main loop calls this after showing the frame: the redraw request is met.
void FrameShown(DisplayContext& ctx);
// Clock refresh, countdown display, flash end and blink steps; once per main-loop pass.
void TickTimers(DisplayContext& ctx);
