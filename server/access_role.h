#pragma once
// What a connection may do, by the key it proved. A connection of a server without a key has
// full control, as have those that proved the access key; one that proved the view key may
// watch (ping, the information and countdown queries, previews) and change nothing.
#include <cstdint>

#include "protocol/commands.h"

enum class KeyProof : uint8_t { None, AccessKey, ViewKey };

enum class AccessRole : uint8_t { Full, ViewOnly };

inline AccessRole RoleOf(KeyProof proof) {
  return proof == KeyProof::ViewKey ? AccessRole::ViewOnly : AccessRole::Full;
}

// True when a connection of `role` may run `command`. View-only connections may run:
//   ping, the countdown query (every other countdown action changes the display),
//   identification (it only pairs the connection with its image connection),
//   every information query, preview offer and fetch,
//   and what the server accepts without any effect.
// Everything else changes the display, the stored pictures, the screen mode or the machine.
bool RoleMayRun(AccessRole role, const Command& command);
