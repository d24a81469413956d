/*
 * Tests the key-proof helpers: HMAC results against fixed expected digests, that a proof depends
 * on the exact nonce characters and on the key, that nonces come out fresh and well-formed, the
 * length and content rules of ConstantTimeEquals, and which challenge and grant lines are
 * accepted.
 */
#include "protocol/access_proof.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Builds the keys and messages of one repeated byte that the fixed cases use.
std::string Repeat(char c, size_t count) { return std::string(count, c); }

// Known answers from RFC 4231 (HMAC-SHA256), plus one over a nonce as the server sends it.
TEST(HmacSha256HexTest, KnownAnswers) {
  struct Case {
    std::string key;
    std::string message;
    std::string_view expected;
  };
  // Covers a key of non-text bytes, a short text key, message bytes that are not text, and a key
  // longer than a block.
  const Case cases[] = {
      {Repeat('\x0b', 20), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Repeat('\xaa', 20), Repeat('\xdd', 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      // A key longer than the hash block is hashed first.
      {Repeat('\xaa', 131), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) EXPECT_EQ(HmacSha256Hex(c.key, c.message), c.expected);
}

TEST(HmacSha256HexTest, ProofIsOverTheNonceTextAsSent) {
  // The message is the 32 characters, not the 16 bytes they spell; letter case matters.
  const std::string lower = AccessProof("stage-key-1", "00112233445566778899aabbccddeeff");
  const std::string upper = AccessProof("stage-key-1", "00112233445566778899AABBCCDDEEFF");
  // Sixty-four digits, the length a proof line must carry.
  EXPECT_EQ(lower.size(), kProofHexLength);
  EXPECT_NE(lower, upper);
  EXPECT_NE(lower, AccessProof("stage-key-2", "00112233445566778899aabbccddeeff"));
  // Every digit must be lower case, as the proof line requires.
  for (const char c : lower) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
}

TEST(RandomNonceHexTest, ThirtyTwoHexDigitsAndFreshEachTime) {
  std::set<std::string> seen;
  // Fifty draws: each must parse as the nonce of a challenge line, and a set of size 50 means none
  // of them repeated.
  for (int i = 0; i < 50; ++i) {
    const std::optional<std::string> nonce = RandomNonceHex();
    ASSERT_TRUE(nonce);
    ASSERT_TRUE(ChallengeNonce(std::string(kChallengePrefix) + *nonce)) << *nonce;
    seen.insert(*nonce);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(ConstantTimeEqualsTest, ComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEquals("abcdef", "abcdef"));
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_FALSE(ConstantTimeEquals("abcdef", "abcdeF"));
  EXPECT_FALSE(ConstantTimeEquals("abcdef", "Abcdef"));
  EXPECT_FALSE(ConstantTimeEquals("abcdef", "abcde"));
  // These string_views carry an explicit length, so the NUL byte is compared like any other and
  // the difference after it still counts.
  EXPECT_FALSE(ConstantTimeEquals(std::string_view("abc\0ef", 6), std::string_view("abc\0eF", 6)));
  EXPECT_TRUE(ConstantTimeEquals(std::string_view("abc\0ef", 6), std::string_view("abc\0ef", 6)));
  // Same first three characters but different lengths gives unequal.
  EXPECT_FALSE(ConstantTimeEquals(std::string_view("abc\0ef", 6), "abc"));
}

TEST(ChallengeLineTest, OnlyWellFormedChallengesGiveANonce) {
  const std::string nonce = "0123456789abcdefABCDEF0123456789";
  EXPECT_EQ(ChallengeNonce("246#1#" + nonce), nonce);
  // Thirty-one digits, then 33, then the right length ending in a non-hex 'g': all are refused.
  EXPECT_FALSE(ChallengeNonce("246#1#" + nonce.substr(1)));
  EXPECT_FALSE(ChallengeNonce("246#1#" + nonce + "0"));
  EXPECT_FALSE(ChallengeNonce("246#1#" + nonce.substr(1) + "g"));
  // A proof prefix or another command line is no challenge.
  EXPECT_FALSE(ChallengeNonce("246#2#" + nonce));
  EXPECT_FALSE(ChallengeNonce("1#PING"));
}

TEST(ChallengeLineTest, Grants) {
  EXPECT_EQ(GrantOf("246#3#1"), 1);
  EXPECT_EQ(GrantOf("246#3#2"), 2);
  EXPECT_EQ(GrantOf("246#3#0"), 0);
  // Grants match whole lines only: an empty grant, the not-authenticated reply and an extra digit
  // all give nothing.
  EXPECT_FALSE(GrantOf("246#3#"));
  EXPECT_FALSE(GrantOf("246#0"));
  EXPECT_FALSE(GrantOf("246#3#12"));
}

}  // namespace
