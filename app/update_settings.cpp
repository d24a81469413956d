#include "app/update_settings.h"

#include "base/platform.h"
#include "base/strings.h"

namespace {

// The placeholder earlier builds stored as the update host before anyone had configured one.
// It names no real host; a configuration that still holds it has no update host.
constexpr std::string_view kRetiredPlaceholderHost = "updates.qor-tavo.example.org";

}  // namespace

bool UpdateHostIsSet(std::string_view updatehost) {
  const std::string_view host = Trim(updatehost, kWhitespace);
  return !host.empty() && host != kRetiredPlaceholderHost;
}

std::string UpdateHostAddress(std::string_view updatehost) {
  std::string address(Trim(updatehost, kWhitespace));
  if (address.find("://") == std::string::npos) address = "https://" + address;
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

std::string DefaultUpdateBase(std::string_view updatehost) {
  return UpdateHostAddress(updatehost) + std::string(platform::kUpdatePath);
}

std::string DescriptorUrl(Program program, std::string_view updatehost) {
  return DefaultUpdateBase(updatehost) + std::string(IdentityOf(program).updateDescriptor);
}
