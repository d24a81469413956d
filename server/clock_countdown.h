#pragma once
// Texts and arithmetic of the two time modes: the clock (time, time and date, or date) and
// the countdown. Pure functions; the display state calls them to fill its record and the
// renderer calls them to draw, so both agree on every text.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

struct CountdownState;

// The clock kinds as the display record carries them (modeArg in mode Clock). Any value
// other than 1 and 2 is a plain time clock.
enum class ClockKind : uint8_t { Time = 0, TimeDate = 1, Date = 2 };
ClockKind ClockKindOf(int64_t kind);

// "%hh:%ii:%ss", "%hh:%ii:%ss|%dd.%mm.%yyyy" or "%dd.%mm.%yyyy".
std::string_view ClockMask(int64_t kind);
// "Time", "Time / Date" or "Date": the line drawn above the clock.
std::string_view ClockLabel(int64_t kind);
// The clock text of a kind for a local time, e.g. "09:05:03|01.02.2025" for kind 1.
std::string FormatClockText(int64_t kind, const std::tm& localTime);

// A time-and-date clock text holds both lines joined by a vertical bar; other kinds hold one
// line, which comes back as `time` with an empty `date`.
struct ClockTextParts {
  std::string_view time;
  std::string_view date;
};
ClockTextParts SplitClockText(std::string_view text);

// Countdown lengths travel as any number but are kept in 16 bits (modulo 65536).
uint16_t CountdownMinutes(int64_t minutes);
// Whole seconds a countdown of that many minutes starts with.
int32_t CountdownStartSeconds(uint16_t minutes);

// A remaining time split for display: seconds and minutes 0-59, hours unbounded.
struct CountdownTime {
  int32_t hours = 0;
  int32_t minutes = 0;
  int32_t seconds = 0;
};
CountdownTime SplitCountdownSeconds(int32_t remaining);
// Writes the split remaining time into the shared countdown record, one field at a time.
void StoreCountdownTime(CountdownState& countdown, int32_t remaining);
CountdownTime ReadCountdownTime(const CountdownState& countdown);

// The color a remaining time is shown in: "FF2200" under two minutes, "EEFF00" from 2:00 to
// 2:59, "FFFFFF" from three minutes on and whenever hours remain.
std::string_view CountdownColor(const CountdownTime& time);
std::string_view CountdownColor(const CountdownState& countdown);

// "hh:mm:ss". Each part is written in decimal and padded to two characters with "0"; hours
// of three or more digits are written in full (100 hours show as "100:00:00").
std::string FormatCountdownText(const CountdownTime& time);
std::string FormatCountdownText(const CountdownState& countdown);
