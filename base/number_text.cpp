/*
 * Reads the leading integer of a text as operators write it: blanks, an optional sign, then '$'
 * for hexadecimal or '%' for binary digits, otherwise decimal. FindNumberStart skips that prefix,
 * and both public functions start from its result.
 */
#include "base/number_text.h"

namespace {

int DigitValue(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  // Hex letters are read for every base but rejected when not below it: 'a' in base 10 gives -1,
  // and so does '2' in base 2.
  return value >= 0 && value < base ? value : -1;
}

// Where the digits of a text's leading number start, with its sign and base.
struct NumberStart {
  size_t digits = 0;
  bool negative = false;
  int base = 10;
};

NumberStart FindNumberStart(std::string_view text) {
  NumberStart start;
  size_t& i = start.digits;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    start.negative = text[i] == '-';
    ++i;
  }
  if (i < text.size() && text[i] == '$') {
    start.base = 16;
    ++i;
  } else if (i < text.size() && text[i] == '%') {
    start.base = 2;
    ++i;
  }
  return start;
}

}  // namespace

int64_t NumberFromText(std::string_view text) {
  const NumberStart start = FindNumberStart(text);
  uint64_t value = 0;  // unsigned so that overlong input wraps instead of overflowing
  for (size_t i = start.digits; i < text.size(); ++i) {
    const int digit = DigitValue(text[i], start.base);
    // Parsing stops at the first non-digit, so "12ab" gives 12 and text without digits gives 0.
    if (digit < 0) break;
    value = value * static_cast<uint64_t>(start.base) + static_cast<uint64_t>(digit);
  }
  // Negation is done in unsigned arithmetic, and the cast gives the signed result: "-$1F" reads 31
  // and returns -31.
  if (start.negative) value = 0 - value;
  return static_cast<int64_t>(value);
}

bool TextStartsWithNumber(std::string_view text) {
  const NumberStart start = FindNumberStart(text);
  // True only when a digit valid for the chosen base follows the prefix, so "$" alone or "%2"
  // gives false.
  return start.digits < text.size() && DigitValue(text[start.digits], start.base) >= 0;
}
