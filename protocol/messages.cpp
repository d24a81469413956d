#include "protocol/messages.h"

#include "protocol/replies.h"

namespace message {

namespace {

std::string Number(int64_t value) { return std::to_string(value); }

template <typename Enum>
std::string Code(Enum value) {
  return Number(static_cast<int>(value));
}

}  // namespace

std::string Identify(int32_t sessionId) { return "248#" + Number(sessionId); }

std::string ImageIdentification(int32_t sessionId) {
  return std::string(kImageIdentificationPrefix) + Number(sessionId);
}

std::string InfoQuery(InfoItem item) { return "253#" + Code(item); }

std::string PreviewAsk(bool force) { return force ? "254#1#1" : "254#1"; }

std::string PreviewFetch() { return "254#3"; }

std::string CountdownQuery() { return "4#0#10"; }

std::string Countdown(CountdownAction action) { return "4#0#" + Code(action); }

std::string CountdownStart(int64_t minutes) { return "4#" + Number(minutes); }

std::string Text(std::string_view colour, std::string_view text) {
  std::string line = "2#0#";
  line.append(colour).append("#\"");
  for (const char c : text) {
    if (c == '\n') {
      line.append("\\n");
    } else if (c != '\r') {
      line.push_back(c);
    }
  }
  line.push_back('"');
  return line;
}

std::string Clock(ClockKind kind) { return "3#" + Code(kind); }

std::string ShowPicture(Picture picture) { return "200#" + Code(picture) + "#1"; }

std::string BlinkOn() { return "201#1#1#600"; }

std::string BlinkOff() { return "201#1#0"; }

std::string FlashBackground() { return "201#4"; }

std::string ScreenMode(ScreenTarget target) { return "249#" + Code(target); }

std::string UploadAnnounce(int slot, int64_t size) {
  return "250#1#" + Number(slot) + "#" + Number(size);
}

std::string UploadStart(int slot) { return "250#3#" + Number(slot); }

std::string SlotReset(int slot) { return "250#10#" + Number(slot); }

std::string Machine(MachineAction action) { return "255#" + Code(action); }

std::string Frame(std::string_view text) {
  std::string framed;
  framed.reserve(text.size() + kControllerLineEnd.size());
  framed.append(text).append(kControllerLineEnd);
  return framed;
}

}  // namespace message
