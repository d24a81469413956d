#include "server/access_role.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* line;
  bool viewOnlyMay;
};

// Every command the server knows, as controllers send them, with the sub-codes that matter.
constexpr Case kCases[] = {
    {"1", true},                      // ping
    {"2#0#FF0000#\"x\"", false},      // text
    {"3#1", false},                   // clock
    {"4#0#10", true},                 // countdown query
    {"4#5", false},                   // start
    {"4#0#1", false},                 // stop
    {"4#0#2", false},                 // pause
    {"4#0#3", false},                 // hide
    {"4#0#4", false},                 // show again
    {"200#0#1", false},               // logo
    {"200#1#1", false},               // blank
    {"201#1#1#600", false},           // blink
    {"201#1#0", false},               // blink off
    {"201#4", false},                 // flash
    {"248#12345", true},              // identification
    {"249#2", false},                 // screen mode
    {"250#1#1#5000", false},          // upload announce
    {"250#3#1", false},               // upload bytes
    {"250#10#1", false},              // slot reset
    {"251", true},                    // accepted without effect
    {"253#1", true},                  // version
    {"253#2", true},                  // build
    {"253#4", true},                  // machine
    {"254#1", true},                  // preview offer
    {"254#1#1", true},                // forced offer
    {"254#3", true},                  // preview fetch
    {"254#7", false},                 // unknown preview step
    {"255#1", false},                 // end the server
    {"255#88", false},                // end the server
    {"255#89", false},                // power off
    {"abc", false},                   // not a command
};

TEST(AccessRoleTest, ViewOnlyMayOnlyWatch) {
  for (const Case& c : kCases) {
    EXPECT_EQ(RoleMayRun(AccessRole::ViewOnly, ParseCommand(c.line)), c.viewOnlyMay) << c.line;
  }
}

TEST(AccessRoleTest, FullControlMayRunEverything) {
  for (const Case& c : kCases) {
    EXPECT_TRUE(RoleMayRun(AccessRole::Full, ParseCommand(c.line))) << c.line;
  }
}

TEST(AccessRoleTest, RoleOfTheProvenKey) {
  EXPECT_EQ(RoleOf(KeyProof::None), AccessRole::Full);
  EXPECT_EQ(RoleOf(KeyProof::AccessKey), AccessRole::Full);
  EXPECT_EQ(RoleOf(KeyProof::ViewKey), AccessRole::ViewOnly);
}

}  // namespace
