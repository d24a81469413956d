/*
 * Expands a date mask by scanning it left to right: at each '%' the token table is tried in order,
 * and the first name that matches is replaced by its precomputed value. Any other character,
 * including a '%' that starts no token, is copied unchanged. FormatDateMaskNow feeds in the
 * current local time.
 */
#include "app/date_mask.h"

#include <cstdio>

namespace {

// Keeps only the last two digits, zero-padded: 2024 gives "24" and 5 gives "05".
std::string TwoDigits(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%02d", value % 100);
  return text;
}

}  // namespace

std::string FormatDateMask(std::string_view mask, const std::tm& time) {
  struct Token {
    std::string_view name;
    std::string value;
  };
  const int year = time.tm_year + 1900;
  char fullYear[16];
  std::snprintf(fullYear, sizeof fullYear, "%04d", year);
  // "%yyyy" before "%yy" so that the longer token wins.
  const Token tokens[] = {
      {"%yyyy", fullYear},
      {"%yy", TwoDigits(year)},
      {"%mm", TwoDigits(time.tm_mon + 1)},
      {"%dd", TwoDigits(time.tm_mday)},
      {"%hh", TwoDigits(time.tm_hour)},
      {"%ii", TwoDigits(time.tm_min)},
      {"%ss", TwoDigits(time.tm_sec)},
  };
  std::string out;
  size_t i = 0;
  while (i < mask.size()) {
    bool matched = false;
    if (mask[i] == '%') {
      for (const Token& token : tokens) {
        // substr clips at the end of the mask, so a trailing "%y" is shorter than every name,
        // matches none and is copied as it stands.
        if (mask.substr(i, token.name.size()) == token.name) {
          out += token.value;
          i += token.name.size();
          matched = true;
          break;
        }
      }
    }
    if (!matched) out += mask[i++];
  }
  return out;
}

std::string FormatDateMaskNow(std::string_view mask) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return FormatDateMask(mask, local);
}
