/*
 * Checks AccessConfigFrom on the default server settings, on changed settings with and without the
 * listen option, and on bad values, each of which must stop the start with a message that names
 * it.
 */
#include "server/access_config.h"

#include <gtest/gtest.h>

namespace {

// The defaults give no listen address, an empty allow list, no keys and both switches on.
TEST(AccessConfigTest, DefaultsChangeNothing) {
  const AccessConfigResult result = AccessConfigFrom(StartupSettings(Program::Server), "");
  ASSERT_TRUE(result.config) << result.error;
  EXPECT_FALSE(result.config->listenAddress);
  EXPECT_TRUE(result.config->allowFrom.ranges.empty());
  EXPECT_FALSE(result.config->keys.Any());
  EXPECT_TRUE(result.config->switches.remoteKill);
  EXPECT_TRUE(result.config->switches.remotePowerOff);
}

TEST(AccessConfigTest, SettingsAndTheListenOption) {
  Settings settings = StartupSettings(Program::Server);
  settings.listenaddress = "10.0.0.7";
  settings.allowfrom = "10.0.0.0/8";
  settings.accesskey = "front of house";
  settings.viewkey = "stage-manager";
  settings.remotekill = 0;
  AccessConfigResult result = AccessConfigFrom(settings, "");
  ASSERT_TRUE(result.config) << result.error;
  EXPECT_EQ(result.config->listenAddress, 0x0A000007u);
  EXPECT_TRUE(result.config->allowFrom.Allows(0x0A010203));
  EXPECT_FALSE(result.config->allowFrom.Allows(0x7F000001));
  EXPECT_EQ(result.config->keys.accessKey, "front of house");
  EXPECT_FALSE(result.config->switches.remoteKill);
  EXPECT_TRUE(result.config->switches.remotePowerOff);

  result = AccessConfigFrom(settings, "127.0.0.2");
  ASSERT_TRUE(result.config) << result.error;
  EXPECT_EQ(result.config->listenAddress, 0x7F000002u);
}

TEST(AccessConfigTest, BadValuesRefuseTheStart) {
  struct Case {
    std::string_view key;
    std::string value;
    std::string_view mentions;
  };
  const Case cases[] = {
      {"listenaddress", "stage-pc", "listenaddress \"stage-pc\""},
      {"allowfrom", "10.0.0.0/8, nonsense", "\"nonsense\""},
      {"allowfrom", "10.0.0.1/8", "did you mean 10.0.0.0/8?"},
      {"accesskey", "short", "accesskey is too short"},
      {"viewkey", "watch-only", "accesskey is not"},
  };
  for (const Case& c : cases) {
    Settings settings = StartupSettings(Program::Server);
    if (c.key == "listenaddress") settings.listenaddress = c.value;
    if (c.key == "allowfrom") settings.allowfrom = c.value;
    if (c.key == "accesskey") settings.accesskey = c.value;
    if (c.key == "viewkey") settings.viewkey = c.value;
    const AccessConfigResult result = AccessConfigFrom(settings, "");
    EXPECT_FALSE(result.config) << c.key;
    EXPECT_NE(result.error.find(c.mentions), std::string::npos) << result.error;
  }
}

}  // namespace
