#include "server/access_role.h"

#include "protocol/command_code.h"

namespace {

constexpr int64_t Code(CommandCode code) { return static_cast<int64_t>(code); }

constexpr int64_t kCountdownQuery = 10;
constexpr int64_t kPreviewOffer = 1;
constexpr int64_t kPreviewFetch = 3;

bool ViewOnlyMayRun(int64_t code, int64_t field2, int64_t field3) {
  if (code == Code(CommandCode::PingCommand)) return true;
  if (code == Code(CommandCode::CountdownCommand)) return field3 == kCountdownQuery;
  if (code == Code(CommandCode::IdentifyCommand)) return true;
  if (code == Code(CommandCode::InfoCommand)) return true;
  if (code == Code(CommandCode::PreviewCommand)) {
    return field2 == kPreviewOffer || field2 == kPreviewFetch;
  }
  return false;
}

}  // namespace

bool RoleMayRun(AccessRole role, int64_t code, int64_t field2, int64_t field3) {
  return role == AccessRole::Full || ViewOnlyMayRun(code, field2, field3);
}
