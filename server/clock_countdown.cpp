/*
 * Maps a clock kind number to its mask and label, formats clock texts, and splits, stores, colors
 * and formats a countdown's remaining time. Each kind-dependent function goes through ClockKindOf,
 * so an unknown kind gets the time mask and the "Time" label alike. Remaining seconds pass through
 * CountdownTime into the 16-bit fields of CountdownState and back out, and both the color and the
 * text read that split form.
 */
#include "server/clock_countdown.h"

#include <cstdio>

#include "app/date_mask.h"
#include "server/display_state.h"

// The full 64-bit value is compared, so 257 is Time, not kind 1.
ClockKind ClockKindOf(int64_t kind) {
  switch (kind) {
    case 1:
      return ClockKind::TimeDate;
    case 2:
      return ClockKind::Date;
    default:
      return ClockKind::Time;
  }
}

std::string_view ClockMask(int64_t kind) {
  switch (ClockKindOf(kind)) {
    case ClockKind::TimeDate:
      return "%hh:%ii:%ss|%dd.%mm.%yyyy";
    case ClockKind::Date:
      return "%dd.%mm.%yyyy";
    case ClockKind::Time:
      break;
  }
  return "%hh:%ii:%ss";
}

std::string_view ClockLabel(int64_t kind) {
  switch (ClockKindOf(kind)) {
    case ClockKind::TimeDate:
      return "Time / Date";
    case ClockKind::Date:
      return "Date";
    case ClockKind::Time:
      break;
  }
  return "Time";
}

std::string FormatClockText(int64_t kind, const std::tm& localTime) {
  return FormatDateMask(ClockMask(kind), localTime);
}

// Only the first bar splits the text; the date part keeps anything after it.
ClockTextParts SplitClockText(std::string_view text) {
  const size_t bar = text.find('|');
  if (bar == std::string_view::npos) return {text, {}};
  return {text.substr(0, bar), text.substr(bar + 1)};
}

// The cast wraps, so 65536 gives 0 and -1 gives 65535.
uint16_t CountdownMinutes(int64_t minutes) { return static_cast<uint16_t>(minutes); }

// The product is taken in 32 bits; the largest length, 65535 minutes, gives 3932100 seconds, which
// fits.
int32_t CountdownStartSeconds(uint16_t minutes) { return static_cast<int32_t>(minutes) * 60; }

CountdownTime SplitCountdownSeconds(int32_t remaining) {
  CountdownTime time;
  time.hours = remaining / 3600;
  // Minutes are the whole minutes beyond the full hours: 3750 seconds gives 1 hour, 62 - 60 = 2
  // minutes and 30 seconds.
  time.minutes = remaining / 60 - time.hours * 60;
  time.seconds = remaining % 60;
  return time;
}

void StoreCountdownTime(CountdownState& countdown, int32_t remaining) {
  const CountdownTime time = SplitCountdownSeconds(remaining);
  // The longest countdown (65535 minutes) has 1092 hours, so every part fits 16 bits.
  countdown.remainSeconds = static_cast<int16_t>(time.seconds);
  countdown.remainMinutes = static_cast<int16_t>(time.minutes);
  countdown.remainHours = static_cast<int16_t>(time.hours);
}

CountdownTime ReadCountdownTime(const CountdownState& countdown) {
  CountdownTime time;
  time.hours = countdown.remainHours;
  time.minutes = countdown.remainMinutes;
  time.seconds = countdown.remainSeconds;
  return time;
}

std::string_view CountdownColor(const CountdownTime& time) {
  // Any hours left mean white whatever the minutes, so 1:01:30 is white, not red.
  if (time.hours == 0 && time.minutes < 2) return "FF2200";
  if (time.hours == 0 && time.minutes == 2) return "EEFF00";
  return "FFFFFF";
}

std::string_view CountdownColor(const CountdownState& countdown) {
  return CountdownColor(ReadCountdownTime(countdown));
}

namespace {

// At least two characters, padded with "0"; a longer value keeps all its digits.
std::string AtLeastTwoCharacters(int32_t value) {
  char digits[16];
  // The buffer is wide enough for any int with its sign, so no digits are cut.
  std::snprintf(digits, sizeof digits, "%02d", static_cast<int>(value));
  return digits;
}

}  // namespace

std::string FormatCountdownText(const CountdownTime& time) {
  // Minutes and seconds never exceed 59; hours of a long countdown (up to 1092) are shown
  // whole, so a countdown of 6000 minutes reads "100:00:00".
  return AtLeastTwoCharacters(time.hours) + ":" + AtLeastTwoCharacters(time.minutes) + ":" +
         AtLeastTwoCharacters(time.seconds);
}

std::string FormatCountdownText(const CountdownState& countdown) {
  return FormatCountdownText(ReadCountdownTime(countdown));
}
