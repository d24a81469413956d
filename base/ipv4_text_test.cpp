/*
 * Checks ParseIpv4 on both boundary addresses and a list of malformed inputs, then checks one
 * address printed back by Ipv4Text.
 */
#include "base/ipv4_text.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseIpv4Test, DottedQuads) {
  EXPECT_EQ(ParseIpv4("0.0.0.0"), 0u);
  EXPECT_EQ(ParseIpv4("255.255.255.255"), 0xFFFFFFFFu);
  EXPECT_EQ(ParseIpv4("192.168.10.7"), 0xC0A80A07u);
  for (const std::string_view bad :
       {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.-4", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4",
        "1..3.4", "1.2.3.", "a.b.c.d", "1.2.3.4/24", "localhost", "0x7f.0.0.1", "1.2.3.1000"}) {
    EXPECT_FALSE(ParseIpv4(bad)) << bad;
  }
  EXPECT_EQ(Ipv4Text(0xC0A80A07u), "192.168.10.7");
}

}  // namespace
