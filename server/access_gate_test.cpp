/*
 * Drives AccessGate through a fake clock to pin down its key challenge and its failure counting.
 * Each test begins a challenge for a peer with a fixed nonce, feeds it lines through OnLine, and
 * reads the verdict's reply along with the challenge's state and proof. Answer builds a correct
 * answer line for any key. Other tests check the deadline of an unanswered challenge, the
 * per-address shut-out after ten failures within a minute, the check of keys sent whole through
 * CheckKey, and CheckAccessKeys, which vets the configured keys at start.
 */
#include "server/access_gate.h"

#include <gtest/gtest.h>

#include "protocol/access_proof.h"
#include "tests/support/fake_clock.h"

namespace {

constexpr std::string_view kNonce = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr std::string_view kAccessKey = "front-of-house";
constexpr std::string_view kViewKey = "stage-manager";
constexpr Ipv4 kPeer = 0x0A000005;

// Builds the line a controller would send: the proof prefix followed by the proof of `key` over
// `nonce`. A wrong key or nonce gives a line of the right shape with a wrong proof.
std::string Answer(std::string_view key, std::string_view nonce = kNonce) {
  return std::string(kProofPrefix) + AccessProof(key, nonce);
}

class AccessGateTest : public ::testing::Test {
 protected:
  FakeClock clock;
  // The gate reads time from the fake clock, so deadlines and shut-outs move only when a test
  // calls Advance. gtest builds a fresh fixture for each test, so no failure count carries over
  // from one test to the next.
  AccessGate gate{AccessKeys{std::string(kAccessKey), std::string(kViewKey)}, clock};

  Challenge Begin(Ipv4 peer = kPeer) { return gate.Begin(peer, std::string(kNonce)); }
};

TEST_F(AccessGateTest, GreetingCarriesTheNonce) {
  EXPECT_EQ(Begin().Greeting(), "246#1#" + std::string(kNonce));
}

TEST_F(AccessGateTest, AccessKeyGrantsFullControl) {
  Challenge challenge = Begin();
  const AccessGate::Verdict verdict = gate.OnLine(challenge, Answer(kAccessKey));
  EXPECT_TRUE(verdict.decided);
  EXPECT_EQ(verdict.reply, "246#3#1");
  EXPECT_EQ(challenge.state, Challenge::State::Granted);
  EXPECT_EQ(challenge.proof, KeyProof::AccessKey);
}

TEST_F(AccessGateTest, ViewKeyGrantsViewOnly) {
  Challenge challenge = Begin();
  const AccessGate::Verdict verdict = gate.OnLine(challenge, Answer(kViewKey));
  EXPECT_EQ(verdict.reply, "246#3#2");
  EXPECT_EQ(challenge.state, Challenge::State::Granted);
  EXPECT_EQ(challenge.proof, KeyProof::ViewKey);
}

TEST_F(AccessGateTest, WrongAnswersAreRefused) {
  // Each wrong answer below differs from the right proof in one way only (key, nonce, letter case,
  // length or prefix), so each refusal shows that the comparison is exact.
  const std::string right = AccessProof(kAccessKey, kNonce);
  std::string upper = right;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string answers[] = {
      Answer("front-of-housE"),
      Answer(kAccessKey, "00000000000000000000000000000000"),  // proof for another nonce
      "246#2#" + upper,                                        // upper-case hex
      "246#2#" + right.substr(1),                              // one digit short
      "246#2#" + right + "0",
      "246#2#",
      "246#2#" + std::string(kAccessKey),  // the key itself is no proof
  };
  for (const std::string& answer : answers) {
    // The index of the answer in the array gives every case its own peer address, so the seven
    // refusals are counted on seven addresses and none is refused for being shut out.
    Challenge challenge = Begin(kPeer + 1 + static_cast<Ipv4>(&answer - answers));
    const AccessGate::Verdict verdict = gate.OnLine(challenge, answer);
    EXPECT_TRUE(verdict.decided) << answer;
    EXPECT_EQ(verdict.reply, "246#3#0") << answer;
    EXPECT_EQ(challenge.state, Challenge::State::Refused) << answer;
    EXPECT_EQ(challenge.proof, KeyProof::None);
  }
}

TEST_F(AccessGateTest, OtherLinesBeforeTheAnswerAreNotCarriedOut) {
  Challenge challenge = Begin();
  // Lines that are not a well-formed answer, including the gate's own greeting and reply shapes,
  // leave the challenge waiting and get the reply "246#0". An empty line, checked next, gets no
  // reply at all.
  for (const std::string_view line :
       {"1", "255#1", "248#12345", "IMG-MAGIC_Number:12345", "246#1#abc", "246#3#1", "246"}) {
    const AccessGate::Verdict verdict = gate.OnLine(challenge, line);
    EXPECT_FALSE(verdict.decided) << line;
    EXPECT_EQ(verdict.reply, "246#0") << line;
    EXPECT_EQ(challenge.state, Challenge::State::Waiting);
  }
  EXPECT_EQ(gate.OnLine(challenge, "").reply, "");
  EXPECT_EQ(gate.OnLine(challenge, Answer(kAccessKey)).reply, "246#3#1");
  // Decided: later lines are the connection's business, not the gate's.
  EXPECT_FALSE(gate.OnLine(challenge, Answer(kViewKey)).decided);
  EXPECT_EQ(challenge.proof, KeyProof::AccessKey);
}

TEST_F(AccessGateTest, AnswerTimeOut) {
  Challenge challenge = Begin();
  // The deadline lies 5000 ms after the challenge began. Expired turns true at exactly that
  // moment, 4999 + 1 ms later, not one millisecond before.
  EXPECT_EQ(gate.DeadlineMs(challenge), challenge.startMs + 5000);
  clock.Advance(4999);
  EXPECT_FALSE(gate.Expired(challenge));
  clock.Advance(1);
  EXPECT_TRUE(gate.Expired(challenge));
  // A right answer after the time is up opens nothing.
  const AccessGate::Verdict late = gate.OnLine(challenge, Answer(kAccessKey));
  // Past the deadline, the right answer is not decided and the challenge is not granted.
  EXPECT_FALSE(late.decided);
  EXPECT_NE(challenge.state, Challenge::State::Granted);

  Challenge answered = Begin();
  ASSERT_EQ(gate.OnLine(answered, Answer(kAccessKey)).reply, "246#3#1");
  clock.Advance(60'000);
  // A granted challenge has no deadline left: a minute later it still does not count as expired.
  EXPECT_FALSE(gate.Expired(answered));
}

TEST_F(AccessGateTest, TenFailuresInAMinuteShutAnAddressOutForAMinute) {
  // Nine refusals with 5000 ms steps fall at 0 to 40 000 ms, and the tenth comes at 45 000 ms, so
  // all ten lie within one minute.
  for (int i = 0; i < 9; ++i) {
    Challenge challenge = Begin();
    gate.OnLine(challenge, Answer("guess-number-" + std::to_string(i)));
    clock.Advance(5000);
  }
  EXPECT_FALSE(gate.Blocked(kPeer));
  Challenge tenth = Begin();
  gate.OnLine(tenth, Answer("guess-number-10"));
  EXPECT_TRUE(gate.Blocked(kPeer));
  EXPECT_FALSE(gate.Blocked(kPeer + 100));

  // While shut out, even the right key is refused; other addresses are not affected.
  Challenge right = Begin();
  // While the address is shut out, the right access key gets the refusal reply; the same key from
  // another address is granted.
  EXPECT_EQ(gate.OnLine(right, Answer(kAccessKey)).reply, "246#3#0");
  Challenge elsewhere = Begin(kPeer + 100);
  EXPECT_EQ(gate.OnLine(elsewhere, Answer(kAccessKey)).reply, "246#3#1");

  // The shut-out lasts kBlockMs from the tenth failure: one millisecond short it still holds, and
  // at exactly kBlockMs it ends.
  clock.Advance(FailureCounter::kBlockMs - 1);
  EXPECT_TRUE(gate.Blocked(kPeer));
  clock.Advance(1);
  EXPECT_FALSE(gate.Blocked(kPeer));
  Challenge after = Begin();
  EXPECT_EQ(gate.OnLine(after, Answer(kAccessKey)).reply, "246#3#1");
}

TEST_F(AccessGateTest, FailuresSpreadOverMoreThanAMinuteDoNotShutOut) {
  // Failures 7000 ms apart put at most nine into any 60 000 ms window (0 to 56 000 ms, with the
  // tenth at 63 000 ms), so thirty of them never shut the address out.
  for (int i = 0; i < 30; ++i) {
    Challenge challenge = Begin();
    gate.OnLine(challenge, Answer("slow-guess-" + std::to_string(i)));
    EXPECT_FALSE(gate.Blocked(kPeer)) << i;
    clock.Advance(7000);  // at most 9 within any minute
  }
}

TEST_F(AccessGateTest, WithoutKeysNothingIsRequired) {
  AccessGate open(AccessKeys{}, clock);
  EXPECT_FALSE(open.KeyRequired());
  EXPECT_TRUE(gate.KeyRequired());
  // Setting the access key alone is enough to make a key required.
  AccessGate accessOnly(AccessKeys{std::string(kAccessKey), ""}, clock);
  EXPECT_TRUE(accessOnly.KeyRequired());
  Challenge challenge = accessOnly.Begin(kPeer, std::string(kNonce));
  // An empty view key proves nothing, not even with the proof of an empty key.
  EXPECT_EQ(accessOnly.OnLine(challenge, Answer("")).reply, "246#3#0");
}

TEST_F(AccessGateTest, KeysSentWholeGrantTheirRoles) {
  using Outcome = AccessGate::KeyCheck::Outcome;
  struct Case {
    std::string_view key;
    Outcome outcome;
    KeyProof proof;
  };
  const std::string challengeProof = AccessProof(kAccessKey, kNonce);
  // Strings that differ from a key by letter case, a trailing blank or a missing last character
  // are all refused, so keys sent whole are compared exactly.
  const Case cases[] = {
      {kAccessKey, Outcome::Granted, KeyProof::AccessKey},
      {kViewKey, Outcome::Granted, KeyProof::ViewKey},
      {"front-of-housE", Outcome::Refused, KeyProof::None},
      {"front-of-house ", Outcome::Refused, KeyProof::None},
      {"front-of-hous", Outcome::Refused, KeyProof::None},
      {"", Outcome::Refused, KeyProof::None},
      // The proof of a challenge is no key.
      {challengeProof, Outcome::Refused, KeyProof::None},
  };
  for (const Case& c : cases) {
    // The five refusals here count against kPeer + 1 only, which stays below the ten failures that
    // would turn later outcomes into ShutOut.
    const AccessGate::KeyCheck check = gate.CheckKey(kPeer + 1, c.key);
    EXPECT_EQ(check.outcome, c.outcome) << c.key;
    EXPECT_EQ(check.proof, c.proof) << c.key;
  }
  // An access key alone: an empty key matches no empty view key.
  AccessGate accessOnly(AccessKeys{std::string(kAccessKey), ""}, clock);
  EXPECT_EQ(accessOnly.CheckKey(kPeer, "").outcome, Outcome::Refused);
}

// Wrong keys sent whole and wrong answers to the challenge are one count per address.
TEST_F(AccessGateTest, WrongKeysAndWrongAnswersShareOneCount) {
  using Outcome = AccessGate::KeyCheck::Outcome;
  // Each round adds one wrong answer and one wrong key. After the answer of round i the address
  // holds 2i + 1 failures, at most nine; after five rounds it holds ten, which shuts it out.
  for (int i = 0; i < 5; ++i) {
    Challenge challenge = Begin();
    gate.OnLine(challenge, Answer("answer-guess-" + std::to_string(i)));
    EXPECT_FALSE(gate.Blocked(kPeer)) << i;
    EXPECT_EQ(gate.CheckKey(kPeer, "login-guess-" + std::to_string(i)).outcome,
              Outcome::Refused);
  }
  EXPECT_TRUE(gate.Blocked(kPeer));
  // Shut out: the right key is refused both ways, without being counted again.
  EXPECT_EQ(gate.CheckKey(kPeer, kAccessKey).outcome, Outcome::ShutOut);
  Challenge right = Begin();
  EXPECT_EQ(gate.OnLine(right, Answer(kAccessKey)).reply, "246#3#0");
  // Another address is not shut out, and after kBlockMs the shut-out address is granted again.
  EXPECT_EQ(gate.CheckKey(kPeer + 100, kAccessKey).outcome, Outcome::Granted);
  clock.Advance(FailureCounter::kBlockMs);
  EXPECT_EQ(gate.CheckKey(kPeer, kAccessKey).outcome, Outcome::Granted);

  // Nine wrong keys are not yet enough; the tenth, a wrong answer, is.
  for (int i = 0; i < 9; ++i) gate.CheckKey(kPeer, "again-" + std::to_string(i));
  EXPECT_FALSE(gate.Blocked(kPeer));
  Challenge tenth = Begin();
  gate.OnLine(tenth, Answer("again-10"));
  EXPECT_TRUE(gate.Blocked(kPeer));
}

TEST(CheckAccessKeysTest, KeysAreCheckedAtStart) {
  // An empty result means the keys are acceptable: no keys, an eight-character access key alone,
  // or two different eight-character keys.
  EXPECT_FALSE(CheckAccessKeys({}));
  EXPECT_FALSE(CheckAccessKeys({"12345678", ""}));
  EXPECT_FALSE(CheckAccessKeys({"12345678", "abcdefgh"}));
  struct Case {
    AccessKeys keys;
    std::string_view mentions;
  };
  const Case cases[] = {
      {{"1234567", ""}, "accesskey is too short"},
      {{"12345678", "short"}, "viewkey is too short"},
      {{"", "abcdefgh"}, "accesskey is not"},
      {{"abcdefgh", "abcdefgh"}, "must differ"},
  };
  // Each bad pair gives a message naming its fault. Because find of an empty string matches at
  // position 0, an empty access key is searched for as a control character that no message holds.
  for (const Case& c : cases) {
    const std::optional<std::string> error = CheckAccessKeys(c.keys);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find(c.mentions), std::string::npos) << *error;
    // The message never repeats a key.
    EXPECT_EQ(error->find(c.keys.accessKey.empty() ? "\x01" : c.keys.accessKey), std::string::npos);
  }
}

}  // namespace
