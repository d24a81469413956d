#pragma once
// The wire carries one byte per character (ISO 8859-1); the programs' own texts and GTK are
// UTF-8. These two conversions are the only place where one becomes the other.
#include <string>
#include <string_view>

// Each character of utf8 becomes the byte of its code. Characters above 255 have no byte and
// are left out; so are bytes that are not valid UTF-8 (stray continuation bytes, truncated or
// overlong sequences, surrogates), so that any input converts without failing.
std::string Utf8ToLatin1(std::string_view utf8);

// Each byte becomes the character with that code, in UTF-8. Never fails.
std::string Latin1ToUtf8(std::string_view latin1);
