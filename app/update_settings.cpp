#include "app/update_settings.h"

#include "base/platform.h"
#include "base/strings.h"

std::string UpdateHostAddress(std::string_view updatehost) {
  std::string address(Trim(updatehost));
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
