#pragma once
// Where the broker is and how to log in to it, as the settings mqtthost, mqttport, mqttuser,
// mqttpassword and mqttca give it. Both programs read them the same way.
#include <optional>
#include <string>

#include "app/config_store.h"
#include "rooms/broker_client.h"

struct BrokerSettingsRead {
  std::optional<BrokerOptions> options;  // nothing: no broker to ask
  std::string error;                     // why the settings cannot be used; empty when fine
};

// The broker's host, port, user, password and CA file (host, port and file without the
// blanks around them); the rest of the options are the caller's to add. Nothing, and no
// error, while mqtthost is empty. An error never holds the password.
BrokerSettingsRead BrokerFromSettings(const Settings& settings);
