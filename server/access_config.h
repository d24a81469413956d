#pragma once
// The server's access settings as the net server uses them, checked once at start: where it
// listens, who may connect, the keys and the switches for the commands that end the server
// or power the machine off.
#include <optional>
#include <string>
#include <string_view>

#include "app/config_store.h"
#include "server/access_gate.h"
#include "server/access_list.h"
#include "server/dispatcher.h"

struct AccessConfig {
  std::optional<Ipv4> listenAddress;  // nothing: all addresses
  AddressList allowFrom;              // empty: everyone
  AccessKeys keys;                    // none: no challenge
  MachineSwitches switches;
};

struct AccessConfigResult {
  std::optional<AccessConfig> config;
  std::string error;  // when config is empty: the message the server refuses to start with
};

// Reads the access settings; `listenOption` (from --listen=, already checked) wins over the
// listenaddress setting. Any bad value fails: a server that cannot apply what the operator
// asked for must not start open to everyone.
AccessConfigResult AccessConfigFrom(const Settings& settings, std::string_view listenOption);
