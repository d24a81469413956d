/*
 * Turns the loaded settings into an AccessConfig in a fixed order: listen address, allow list,
 * keys, switches. The first bad value stops it with its message and leaves config empty.
 */
#include "server/access_config.h"

AccessConfigResult AccessConfigFrom(const Settings& settings, std::string_view listenOption) {
  AccessConfigResult result;
  AccessConfig config;
  // An empty option counts as not given and falls back to the setting; if both are empty,
  // listenAddress stays unset.
  const std::string_view listen = listenOption.empty() ? settings.listenaddress : listenOption;
  if (!listen.empty()) {
    config.listenAddress = ParseIpv4(listen);
    if (!config.listenAddress) {
      result.error = "listenaddress \"" + std::string(listen) +
                     "\" is not an IPv4 address such as 192.168.1.20";
      return result;
    }
  }
  // The parser's own error message is passed on unchanged.
  AddressListParse allow = ParseAddressList(settings.allowfrom);
  if (!allow.list) {
    result.error = std::move(allow.error);
    return result;
  }
  config.allowFrom = std::move(*allow.list);
  config.keys = AccessKeys{settings.accesskey, settings.viewkey};
  if (std::optional<std::string> keyError = CheckAccessKeys(config.keys)) {
    result.error = std::move(*keyError);
    return result;
  }
  // Any non-zero value turns a switch on.
  config.switches.remoteKill = settings.remotekill != 0;
  config.switches.remotePowerOff = settings.remotepoweroff != 0;
  result.config = std::move(config);
  return result;
}
