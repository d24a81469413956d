#pragma once
// The wire carries one byte per character (ISO 8859-1); the programs' own texts and GTK are
// UTF-8. This is the one place where UTF-8 is decoded and where one becomes the other.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The character at the start of a non-empty `text`. When the bytes there are no valid UTF-8
// (a byte that never starts a character, a sequence cut short, an overlong form, a surrogate,
// a code above U+10FFFF), `valid` is false and `length` spans the broken bytes: the
// sequence's bytes up to the one that broke it, at least one.
struct Utf8Char {
  bool valid = false;
  uint32_t code = 0;
  size_t length = 1;
};
Utf8Char DecodeUtf8Char(std::string_view text);

// Each character of utf8 becomes the byte of its code. Characters above 255 have no byte and
// are left out; so are bytes that are not valid UTF-8 (stray continuation bytes, truncated or
// overlong sequences, surrogates), so that any input converts without failing.
std::string Utf8ToLatin1(std::string_view utf8);

// Each byte becomes the character with that code, in UTF-8. Never fails.
std::string Latin1ToUtf8(std::string_view latin1);

// Text that GTK can show: NUL bytes are left out and every byte that is not valid UTF-8
// becomes U+FFFD, so texts from files, the wire or the operator are shown, never refused.
std::string ValidUtf8(std::string_view text);
