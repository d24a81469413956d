/*
 * Checks ReadBrokerPort against a table of texts; a leading zero is accepted, while zero, values
 * above 65535, six digits and any non-digit are refused.
 */
#include "rooms/broker_port.h"

#include <gtest/gtest.h>

namespace {

TEST(ReadBrokerPort, DecimalDigitsFromOneTo65535Only) {
  const std::pair<std::string_view, std::optional<int>> cases[] = {
      {"1883", 1883}, {"1", 1},         {"65535", 65535},     {"08883", 8883},
      {"0", {}},      {"65536", {}},    {"99999", {}},        {"123456", {}},
      {"", {}},       {"-1", {}},       {"+1883", {}},        {"18 83", {}},
      {"0x10", {}},   {"1883\n", {}},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(ReadBrokerPort(text), port) << text;
}

}  // namespace
