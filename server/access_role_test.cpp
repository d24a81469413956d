#include "server/access_role.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  int64_t code, field2, field3;
  bool viewOnlyMay;
};

// Every command the server knows, with the sub-codes that matter.
constexpr Case kCases[] = {
    {1, 0, 0, true},        // ping
    {2, 1, 0, false},       // text
    {3, 1, 0, false},       // clock
    {4, 0, 10, true},       // countdown query
    {4, 5, 10, true},       // countdown query with minutes filled in
    {4, 5, 0, false},       // start
    {4, 0, 1, false},       // stop
    {4, 0, 2, false},       // pause
    {4, 0, 3, false},       // hide
    {4, 0, 4, false},       // show again
    {200, 0, 1, false},     // logo
    {200, 1, 1, false},     // blank
    {201, 1, 1, false},     // blink
    {201, 3, 0, false},     // flash
    {248, 12345, 0, true},  // identification
    {249, 2, 0, false},     // screen mode
    {250, 1, 5000, false},  // upload announce
    {250, 3, 5000, false},  // upload bytes
    {250, 10, 1, false},    // slot reset
    {251, 0, 0, false},    {252, 0, 0, false}, {253, 1, 0, true},  // version
    {253, 2, 0, true},                                             // build
    {253, 4, 0, true},                                             // machine
    {254, 1, 0, true},                                             // preview offer
    {254, 1, 1, true},                                             // forced offer
    {254, 3, 0, true},                                             // preview fetch
    {254, 7, 0, false},    {255, 1, 0, false},                     // end the server
    {255, 88, 0, false},                                           // end the server
    {255, 89, 0, false},                                           // power off
    {0, 0, 0, false},                                              // not a command
    {999, 0, 0, false},
};

TEST(AccessRoleTest, ViewOnlyMayOnlyWatch) {
  for (const Case& c : kCases) {
    EXPECT_EQ(RoleMayRun(AccessRole::ViewOnly, c.code, c.field2, c.field3), c.viewOnlyMay)
        << c.code << "#" << c.field2 << "#" << c.field3;
  }
}

TEST(AccessRoleTest, FullControlMayRunEverything) {
  for (const Case& c : kCases) {
    EXPECT_TRUE(RoleMayRun(AccessRole::Full, c.code, c.field2, c.field3))
        << c.code << "#" << c.field2 << "#" << c.field3;
  }
}

TEST(AccessRoleTest, RoleOfTheProvenKey) {
  EXPECT_EQ(RoleOf(KeyProof::None), AccessRole::Full);
  EXPECT_EQ(RoleOf(KeyProof::AccessKey), AccessRole::Full);
  EXPECT_EQ(RoleOf(KeyProof::ViewKey), AccessRole::ViewOnly);
}

}  // namespace
