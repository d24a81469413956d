#pragma once
// The broker's port as the settings and the operator give it.
#include <optional>
#include <string_view>

// The broker's port when none is set.
inline constexpr int kDefaultBrokerPort = 1883;

// A port number from 1 to 65535 written in decimal digits only; nothing for anything else.
std::optional<int> ReadBrokerPort(std::string_view text);
