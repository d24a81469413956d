#pragma once
// Small helpers for byte strings. Letter case here is ASCII only: the texts they serve
// (keys, options, protocol names, hex digests) are ASCII, and other bytes stay as they are.
#include <string>
#include <string_view>

// Blanks and tabs: what separates words inside a line.
inline constexpr std::string_view kBlanks = " \t";
// Blanks, tabs and line ends.
inline constexpr std::string_view kWhitespace = " \t\r\n";

// `text` without the leading and trailing bytes found in `characters`.
std::string_view Trim(std::string_view text, std::string_view characters = kBlanks);

// 'A' to 'Z' become 'a' to 'z'; every other byte is returned as it is.
char AsciiLower(char c);
std::string AsciiLowercase(std::string_view text);

// Equal when lower-cased with AsciiLower.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);
