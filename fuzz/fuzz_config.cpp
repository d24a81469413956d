// The INI reader of both programs on arbitrary file contents, and the writer behind it: the
// settings read from any file, written out and read again, come back as they were (apart
// from what the file format cannot hold: line breaks inside a value and blanks around it).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/config_store.h"
#include "fuzz/fuzz_check.h"

namespace {

// A text value as a configuration line can carry it.
std::string Representable(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c != '\r' && c != '\n') out += c;
  }
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!out.empty() && blank(out.back())) out.pop_back();
  size_t first = 0;
  while (first < out.size() && blank(out[first])) ++first;
  return out.substr(first);
}

void CheckProgram(Program program, std::string_view text) {
  Settings read = StartupSettings(program);
  ReadConfigText(program, text, read);

  const std::string written = ConfigFileText(program, read);
  FUZZ_CHECK(written.starts_with("\xEF\xBB\xBF\n[gerenal]\n"));
  FUZZ_CHECK(written.find('\r') == std::string::npos);

  Settings again = StartupSettings(program);
  ReadConfigText(program, written, again);
  for (const ConfigKey& key : ConfigKeys(program)) {
    if (key.text != nullptr) {
      FUZZ_CHECK(again.*key.text == Representable(read.*key.text));
    }
    if (key.number != nullptr) FUZZ_CHECK(again.*key.number == read.*key.number);
  }
  // From then on the file stays as it is, however often it is read and written.
  const std::string settled = ConfigFileText(program, again);
  Settings third = StartupSettings(program);
  ReadConfigText(program, settled, third);
  FUZZ_CHECK(ConfigFileText(program, third) == settled);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckProgram(Program::Server, text);
  CheckProgram(Program::Controller, text);
  return 0;
}
