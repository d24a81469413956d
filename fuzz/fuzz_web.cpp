// The web front's parsers on arbitrary bodies: a JSON command under each command name, a
// login body, a Cookie header and a picture body. Besides crashes it checks what the front
// relies on: a refused command has a reason and a 4xx status, an accepted one is a single
// line of valid UTF-8 that the dispatcher reads, a login body gives a key or a reason, a
// cookie gives a whole session id or none, and a refused picture has no bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "server/web/json_commands.h"
#include "server/web/uploaded_picture.h"
#include "server/web/web_sessions.h"

namespace {

constexpr std::string_view kNames[] = {
    "clock", "countdown", "countdown/pause", "countdown/resume", "countdown/stop",
    "countdown/hide", "countdown/show", "text", "picture", "blink", "flash", "screen",
    "kill", "poweroff", "nothing",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view name = kNames[data[0] % std::size(kNames)];
  const JsonCommandResult result = ParseJsonCommand(name, body);
  if (result.command) {
    FUZZ_CHECK(result.error.empty());
    FUZZ_CHECK(!result.command->lines.empty());
    for (const std::string& line : result.command->lines) {
      FUZZ_CHECK(!line.empty());
      FUZZ_CHECK(line.find('\r') == std::string::npos);
      FUZZ_CHECK(line.find('\n') == std::string::npos);
      FUZZ_CHECK(IsValidUtf8(line));
    }
  } else {
    FUZZ_CHECK(!result.error.empty());
    FUZZ_CHECK(result.status >= 400 && result.status < 500);
  }
  const LoginRequest login = ParseLoginRequest(body);
  FUZZ_CHECK(login.key.has_value() == login.error.empty());
  if (const std::optional<std::string> id = SessionIdFromCookies(body)) {
    FUZZ_CHECK(!id->empty());
    FUZZ_CHECK(id->find(';') == std::string::npos);
  }
  if (data[0] & 0x80) {
    const UploadedPicture picture =
        PrepareUploadedPicture(std::span<const uint8_t>(data + 1, size - 1));
    FUZZ_CHECK(picture.jpeg.empty() == (picture.status != 200));
  }
  return 0;
}
