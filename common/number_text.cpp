/*
 * Parses a signed integer from the start of a text: optional blanks, a sign, then '$' for hex or
 * '%' for binary, stopping at the first character that is not a digit of that base.
 */
#include "common/number_text.h"

namespace {

int DigitValue(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  // A digit beyond the base, such as '2' after '%', counts as the end of the number.
  return value >= 0 && value < base ? value : -1;
}

}  // namespace

int64_t NumberFromText(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i < text.size() && text[i] == '%') {
    base = 2;
    ++i;
  }
  uint64_t value = 0;  // unsigned so that overlong input wraps instead of overflowing
  for (; i < text.size(); ++i) {
    const int digit = DigitValue(text[i], base);
    if (digit < 0) break;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  // Negating in unsigned arithmetic and then casting gives the negative value: "-$10" reads 16,
  // then becomes -16.
  if (negative) value = 0 - value;
  return static_cast<int64_t>(value);
}
