#include "protocol/replies.h"

namespace {

std::string Join(std::string_view head, std::string_view tail) {
  std::string text;
  text.reserve(head.size() + tail.size());
  text.append(head).append(tail);
  return text;
}

}  // namespace

std::string UploadReadyReply(int64_t size) { return "250#2#" + std::to_string(size); }

std::string UploadDoneReply(int64_t count, int64_t slot) {
  return "250#4#" + std::to_string(count) + "#" + std::to_string(slot);
}

std::string VersionReply(int version) { return "253#1#" + std::to_string(version); }

std::string BuildTextReply(std::string_view buildText) { return Join("253#2#", buildText); }

std::string MachineTextReply(std::string_view machineText) { return Join("253#4#", machineText); }

std::string PreviewReadyReply(int64_t size) { return "254#2#" + std::to_string(size); }

std::string FrameReply(std::string_view replyText) { return Join(replyText, kServerLineEnd); }
