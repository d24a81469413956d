#pragma once
#include <ctime>
#include <string>
#include <string_view>

// Formats a point in time with a date mask: "%yyyy" four-digit year, "%yy" two-digit year,
// "%mm" month, "%dd" day, "%hh" hours, "%ii" minutes, "%ss" seconds, each in two digits;
// every other character is copied as it stands.
std::string FormatDateMask(std::string_view mask, const std::tm& time);

// The same for the current local time.
std::string FormatDateMaskNow(std::string_view mask);
