#pragma once
// Small text helpers for byte strings.
#include <string_view>

// `text` without leading and trailing blanks, tabs, carriage returns and line feeds.
std::string_view Trim(std::string_view text);
