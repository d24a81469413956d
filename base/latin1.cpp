/*
 * Decodes UTF-8 one character at a time and converts between UTF-8 and one-byte ISO 8859-1 text.
 * Utf8ToLatin1 walks its input with DecodeUtf8Char and uses each result's length to step past
 * valid and broken bytes alike. ValidUtf8 strips NUL bytes and lets GLib replace the invalid ones.
 */
#include "base/latin1.h"

#include <glib.h>

namespace {

bool IsContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

Utf8Char DecodeUtf8Char(std::string_view text) {
  // text[0] is read unchecked, so callers must pass non-empty text, as Utf8ToLatin1's loop does.
  const uint8_t lead = static_cast<uint8_t>(text[0]);
  if (lead < 0x80) return {true, lead, 1};
  size_t length = 0;
  uint32_t code = 0;
  uint32_t minimum = 0;  // smallest code of this length; below it the form is overlong
  // The lead byte's high bits give the length and its low bits the top of the code; 0xC3 matches
  // 110xxxxx, giving length 2 and a starting code of 3.
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code = lead & 0x1F;
    minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code = lead & 0x0F;
    minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code = lead & 0x07;
    minimum = 0x10000;
  } else {
    return {false, 0, 1};  // stray continuation byte or a byte that never starts a character
  }
  size_t taken = 1;
  // Stops at the end of text or at the first byte that is not a continuation, so a cut-short
  // sequence never swallows the next character's lead byte.
  while (taken < length && taken < text.size() &&
         IsContinuation(static_cast<uint8_t>(text[taken]))) {
    code = (code << 6) | (static_cast<uint8_t>(text[taken]) & 0x3F);
    ++taken;
  }
  // "\xe2\x82(" stops at "(" with taken 2, so the caller resumes at "(".
  if (taken < length) return {false, 0, taken};  // cut short by the byte after `taken`
  // Overlong forms (0xC0 0xAF decodes to 0x2F, below 0x80), surrogates and codes above U+10FFFF
  // are rejected, and the whole sequence is skipped.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return {false, 0, length};
  }
  return {true, code, length};
}

std::string Utf8ToLatin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const Utf8Char c = DecodeUtf8Char(utf8);
    if (c.valid && c.code <= 0xFF) out.push_back(static_cast<char>(c.code));
    // length is at least 1, so the loop always advances.
    utf8.remove_prefix(c.length);
  }
  return out;
}

std::string Latin1ToUtf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size() * 2);
  for (const char c : latin1) {
    const uint8_t byte = static_cast<uint8_t>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      // Bytes 0x80 to 0xFF take the two-byte form: 0xE9 becomes 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return out;
}

std::string ValidUtf8(std::string_view text) {
  std::string withoutNul;
  withoutNul.reserve(text.size());
  for (const char c : text) {
    if (c != '\0') withoutNul += c;
  }
  g_autofree gchar* valid =
      g_utf8_make_valid(withoutNul.data(), static_cast<gssize>(withoutNul.size()));
  // g_autofree frees GLib's copy when the function returns, after it has been copied; a null
  // result gives an empty string.
  return valid != nullptr ? std::string(valid) : std::string();
}
