#pragma once
// What the fuzz targets share: a check that stops the run with a message, so that a broken
// property is reported like a crash, with the input that caused it saved by the fuzzer.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(condition)                                                               \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (0)

// Valid UTF-8, where a NUL byte counts as the character U+0000 (GLib's check with a length
// refuses NUL bytes, so each stretch between them is checked on its own).
inline bool IsValidUtf8(std::string_view text) {
  while (true) {
    const size_t nul = text.find('\0');
    const std::string_view stretch = text.substr(0, nul);
    if (!g_utf8_validate(stretch.data(), static_cast<gssize>(stretch.size()), nullptr)) {
      return false;
    }
    if (nul == std::string_view::npos) return true;
    text.remove_prefix(nul + 1);
  }
}
