/*
 * Turns the mqtt settings into BrokerOptions: host, port and CA file are trimmed, user and
 * password are used as written, and the default port stays when mqttport is blank.
 */
#include "rooms/broker_settings.h"

#include "base/strings.h"
#include "rooms/broker_port.h"

BrokerSettingsRead BrokerFromSettings(const Settings& settings) {
  BrokerSettingsRead result;
  const std::string_view host = Trim(settings.mqtthost);
  if (host.empty()) return result;
  BrokerOptions options;
  options.host = std::string(host);
  const std::string_view port = Trim(settings.mqttport);
  if (!port.empty()) {
    const std::optional<int> read = ReadBrokerPort(port);
    if (!read) {
      // The message names the setting but not the value that was given.
      result.error = "mqttport must be a port number from 1 to 65535";
      return result;
    }
    options.port = *read;
  }
  options.user = settings.mqttuser;
  options.password = settings.mqttpassword;
  options.caFile = std::string(Trim(settings.mqttca));
  result.options = std::move(options);
  return result;
}
