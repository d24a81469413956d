/*
 * Implements the ASCII-only trimming and case helpers; every other byte passes through unchanged.
 */
#include "base/strings.h"

std::string_view Trim(std::string_view text, std::string_view characters) {
  const size_t first = text.find_first_not_of(characters);
  // When every byte is in `characters`, or the text is empty, there is nothing to keep.
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(characters);
  // Example: " ab " with kBlanks gives first 1 and last 2, so the length is 2 and the result is
  // "ab".
  return text.substr(first, last - first + 1);
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = AsciiLower(c);
  return lower;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}
