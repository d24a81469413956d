#include "protocol/fields.h"

#include "common/number_text.h"

size_t FieldCount(std::string_view line) {
  size_t count = 1;
  for (const char c : line) {
    if (c == kFieldSeparator) ++count;
  }
  return count;
}

std::string_view Field(std::string_view line, size_t number) {
  if (number == 0) return {};
  size_t start = 0;
  for (size_t i = 1; i < number; ++i) {
    const size_t separator = line.find(kFieldSeparator, start);
    if (separator == std::string_view::npos) return {};
    start = separator + 1;
  }
  const size_t end = line.find(kFieldSeparator, start);
  return line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

int64_t NumberField(std::string_view line, size_t number) {
  return NumberFromText(Field(line, number));
}

namespace {

bool IsDigitOfBase(char c, int base) {
  if (base == 2) return c == '0' || c == '1';
  if (base == 16) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
  return c >= '0' && c <= '9';
}

}  // namespace

bool FieldIsNumeric(std::string_view line, size_t number) {
  const std::string_view text = Field(line, number);
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i < text.size() && text[i] == '%') {
    base = 2;
    ++i;
  }
  return i < text.size() && IsDigitOfBase(text[i], base);
}
