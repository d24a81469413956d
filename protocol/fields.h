#pragma once
// Field access on one protocol line: the line is split at every "#" into fields numbered from
// 1. A field that the line does not have reads as empty text and as the number 0.
#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr char kFieldSeparator = '#';

// The number of fields in line; an empty line has one (empty) field.
size_t FieldCount(std::string_view line);

// Field `number` (1-based) of line, a view into line; empty when the line has no such field
// or number is 0. Any line end left on the line stays in the last field.
std::string_view Field(std::string_view line, size_t number);

// The leading number of field `number` read with NumberFromText: 0 for an empty or missing
// field and for a field that does not start with a number. A trailing CR or LF CR does not
// disturb it.
int64_t NumberField(std::string_view line, size_t number);

// True when field `number` starts with a number (after blanks, tabs and an optional sign),
// so that a caller can tell a real 0 from a field that is not numeric at all.
bool FieldIsNumeric(std::string_view line, size_t number);
