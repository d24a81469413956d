#pragma once
// What a connection may do, by the key it proved. A connection of a server without a key has
// full control, as have those that proved the access key; one that proved the view key may
// watch (ping, the information and countdown queries, previews) and change nothing.
#include <cstdint>

enum class KeyProof : uint8_t { None, AccessKey, ViewKey };

enum class AccessRole : uint8_t { Full, ViewOnly };

inline AccessRole RoleOf(KeyProof proof) {
  return proof == KeyProof::ViewKey ? AccessRole::ViewOnly : AccessRole::Full;
}

// True when a connection of `role` may run the command with this code and the numeric
// values of its fields 2 and 3. View-only connections may run:
//   1          ping
//   4#n#10     the countdown query (every other countdown action changes the display)
//   248        identification, which only pairs the connection with its image connection
//   253        every information query
//   254#1/#3   preview offer and fetch
// Everything else changes the display, the stored pictures, the screen mode or the machine.
bool RoleMayRun(AccessRole role, int64_t code, int64_t field2, int64_t field3);
