#pragma once
#include <cstdint>
#include <string_view>

// Reads the leading number of a text: blanks and tabs are skipped, then an optional "+" or
// "-", then "$" and hexadecimal digits, "%" and binary digits, or decimal digits, up to the
// first other character. A text without digits reads as 0. Overlong numbers wrap in 64 bits
// instead of failing, so no input can make this misbehave.
int64_t NumberFromText(std::string_view text);

// True when the text has at least one digit where NumberFromText reads its number, so that a
// real 0 can be told from a text without a number.
bool TextStartsWithNumber(std::string_view text);
