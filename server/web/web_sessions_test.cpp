/*
 * Drives WebSessions on a fake clock, so idle limits are hit to the millisecond, and checks the
 * cookie helpers against literal header text. Each test opens sessions through the fixture's Open,
 * which fails the test when no id comes back, then probes them with Use, whose refresh of the last
 * use the traces below take into account.
 */
#include "server/web/web_sessions.h"

#include <gtest/gtest.h>

#include <set>

#include "tests/support/fake_clock.h"

namespace {

class WebSessionsTest : public ::testing::Test {
 protected:
  FakeClock clock;
  WebSessions sessions{clock};

  std::string Open(KeyProof proof) {
    std::optional<std::string> id = sessions.Open(proof);
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }
};

TEST_F(WebSessionsTest, EachSessionKeepsTheRoleOfItsKey) {
  const std::string full = Open(KeyProof::AccessKey);
  const std::string view = Open(KeyProof::ViewKey);
  EXPECT_EQ(sessions.Use(full), KeyProof::AccessKey);
  EXPECT_EQ(sessions.Use(view), KeyProof::ViewKey);
  EXPECT_EQ(RoleOf(*sessions.Use(view)), AccessRole::ViewOnly);
  EXPECT_EQ(sessions.Use("not-a-session"), std::nullopt);
  EXPECT_EQ(sessions.Use(""), std::nullopt);
  // A session id changed by one digit names nothing.
  std::string near = full;
  // Flipping only the last hex digit gives a different digest, so the lookup misses though 63
  // digits match.
  near.back() = near.back() == '0' ? '1' : '0';
  EXPECT_EQ(sessions.Use(near), std::nullopt);
}

TEST_F(WebSessionsTest, IdsAreLongRandomAndNeverRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = Open(KeyProof::AccessKey);
    // Two hex digits per byte: 32 bytes give 64.
    ASSERT_EQ(id.size(), 2 * WebSessions::kIdBytes);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST_F(WebSessionsTest, IdleSessionsEndAfterTwelveHours) {
  const std::string used = Open(KeyProof::AccessKey);
  const std::string idle = Open(KeyProof::ViewKey);
  // Use restarts the idle time: eleven hours, then eleven more.
  clock.Advance(11 * 3600 * 1000);
  EXPECT_EQ(sessions.Use(used), KeyProof::AccessKey);
  // Trace from opening at t: used is refreshed at t+11h; idle is looked up at t+12h-1ms, one short
  // of the limit, and that Use refreshes it. The next 12 h put idle exactly at the limit and used
  // 13h-1ms past its last use, so both are erased.
  clock.Advance(WebSessions::kIdleMs - 11 * 3600 * 1000 - 1);
  EXPECT_EQ(sessions.Use(idle), KeyProof::ViewKey);  // one millisecond left
  clock.Advance(WebSessions::kIdleMs);
  EXPECT_EQ(sessions.Use(idle), std::nullopt);
  EXPECT_EQ(sessions.Use(used), std::nullopt);
  EXPECT_EQ(sessions.Count(), 0u);
}

TEST_F(WebSessionsTest, ExpireForgetsOnlyIdleSessions) {
  Open(KeyProof::AccessKey);
  clock.Advance(WebSessions::kIdleMs / 2);
  const std::string recent = Open(KeyProof::ViewKey);
  clock.Advance(WebSessions::kIdleMs / 2);
  // The first session is exactly kIdleMs old here, which counts as idle; the second is half that.
  sessions.Expire();
  EXPECT_EQ(sessions.Count(), 1u);
  EXPECT_EQ(sessions.Use(recent), KeyProof::ViewKey);
}

TEST_F(WebSessionsTest, LogoutEndsOnlyThatSession) {
  const std::string first = Open(KeyProof::AccessKey);
  const std::string second = Open(KeyProof::AccessKey);
  sessions.Close(first);
  EXPECT_EQ(sessions.Use(first), std::nullopt);
  EXPECT_EQ(sessions.Use(second), KeyProof::AccessKey);
  sessions.Close("unknown");
  EXPECT_EQ(sessions.Count(), 1u);
}

TEST_F(WebSessionsTest, AtTheCapTheSessionIdleLongestEnds) {
  const std::string oldest = Open(KeyProof::AccessKey);
  clock.Advance(1);
  const std::string kept = Open(KeyProof::AccessKey);
  // Indices 2 to 255 add 254 sessions, filling the table to 256 with last uses one millisecond
  // apart.
  for (size_t i = 2; i < WebSessions::kMaxSessions; ++i) {
    clock.Advance(1);
    Open(KeyProof::ViewKey);
  }
  clock.Advance(1);
  EXPECT_EQ(sessions.Use(kept), KeyProof::AccessKey);  // used: now the newest
  // Expire removes nothing, the table is full, and the least recent last use is oldest's, so it
  // alone is evicted.
  const std::string newest = Open(KeyProof::AccessKey);
  EXPECT_EQ(sessions.Count(), WebSessions::kMaxSessions);
  EXPECT_EQ(sessions.Use(oldest), std::nullopt);
  EXPECT_EQ(sessions.Use(kept), KeyProof::AccessKey);
  EXPECT_EQ(sessions.Use(newest), KeyProof::AccessKey);
}

TEST(SessionCookieTest, ReadFromTheCookieHeader) {
  struct Case {
    std::string_view header;
    std::optional<std::string> id;
  };
  // Cases cover spacing, quoting, an empty value, a missing '=', and names that only contain or
  // extend the cookie name.
  const Case cases[] = {
      {"qortavo_session=abc123", "abc123"},
      {"theme=dark; qortavo_session=abc123; lang=en", "abc123"},
      {"theme=dark;qortavo_session=\"abc123\"", "abc123"},
      {"  qortavo_session=abc123  ", "abc123"},
      {"qortavo_session=", std::nullopt},
      {"qortavo_session", std::nullopt},
      {"xqortavo_session=abc123", std::nullopt},
      {"qortavo_sessions=abc123", std::nullopt},
      {"", std::nullopt},
      {";;;", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SessionIdFromCookies(c.header), c.id) << c.header;
}

TEST(SessionCookieTest, FlagsKeepTheCookieFromScriptsAndOtherSites) {
  EXPECT_EQ(SessionCookie("abc", false), "qortavo_session=abc; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(SessionCookie("abc", true),
            "qortavo_session=abc; Path=/; HttpOnly; SameSite=Strict; Secure");
  // The ended cookie keeps the same flags, so it replaces the session cookie rather than adding a
  // second one.
  EXPECT_EQ(EndedSessionCookie(false),
            "qortavo_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
}

}  // namespace
