/*
 * Reads numbered fields of one line as views into the caller's text, so the line must outlive what
 * Field returns. Number reading is left to NumberFromText and TextStartsWithNumber.
 */
#include "protocol/fields.h"

#include "base/number_text.h"

size_t FieldCount(std::string_view line) {
  // One more field than there are separators. An empty line and a line with no "#" are both one
  // field.
  size_t count = 1;
  for (const char c : line) {
    if (c == kFieldSeparator) ++count;
  }
  return count;
}

std::string_view Field(std::string_view line, size_t number) {
  if (number == 0) return {};
  size_t start = 0;
  // Skips number - 1 separators. If the line runs out of them first, the field does not exist and
  // reads as empty.
  for (size_t i = 1; i < number; ++i) {
    const size_t separator = line.find(kFieldSeparator, start);
    if (separator == std::string_view::npos) return {};
    start = separator + 1;
  }
  const size_t end = line.find(kFieldSeparator, start);
  // With no later separator, the field runs to the end of the line, line-end bytes included.
  return line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

int64_t NumberField(std::string_view line, size_t number) {
  return NumberFromText(Field(line, number));
}

bool FieldIsNumeric(std::string_view line, size_t number) {
  return TextStartsWithNumber(Field(line, number));
}
