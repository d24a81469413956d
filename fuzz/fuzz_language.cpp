// The controller's language-file reader on arbitrary file contents. Every text it keeps must
// be valid UTF-8 without NUL bytes (GTK shows nothing else), every section holds its keys
// from entry 1 on without gaps, and a lookup of any stored key finds the first entry of that
// key.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "controller/language_texts.h"
#include "fuzz/fuzz_check.h"

namespace {

bool ShowableText(const std::string& text) {
  return text.find('\0') == std::string::npos && IsValidUtf8(text);
}

bool SameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

constexpr int kSelectors[LanguageTable::kSections] = {kTextsMenu, kTextsButton, kTextsText,
                                                      kTextsMessage};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LanguageTable table;
  LoadLanguageText(table, std::string_view(reinterpret_cast<const char*>(data), size));
  for (int s = 0; s < LanguageTable::kSections; ++s) {
    const auto& section = table.sections[s];
    FUZZ_CHECK(section[0].text == "Lang_error");
    bool ended = false;
    for (int i = 1; i < LanguageTable::kEntries; ++i) {
      const LanguageEntry& entry = section[i];
      FUZZ_CHECK(ShowableText(entry.key) && ShowableText(entry.text));
      if (entry.key.empty()) {
        ended = true;
        continue;
      }
      FUZZ_CHECK(!ended);
      int first = 1;
      while (!SameKey(section[first].key, entry.key)) ++first;
      FUZZ_CHECK(LookupText(table, kSelectors[s], entry.key) == section[first].text);
    }
  }
  FUZZ_CHECK(LookupText(table, kTextsMenu, "") == "Lang_error");
  return 0;
}
