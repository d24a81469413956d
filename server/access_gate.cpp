/*
 * CheckAccessKeys checks the keys once at start. AccessGate then judges a connection in one of two
 * ways: a challenge (Begin, then OnLine for each line, with Expired for the deadline), or a whole
 * key through CheckKey. Both ways share one FailureCounter, so wrong answers from either count
 * toward the same block.
 */
#include "server/access_gate.h"

#include <algorithm>

#include "protocol/access_proof.h"

std::optional<std::string> CheckAccessKeys(const AccessKeys& keys) {
  // An empty key means the key is not set, not that it is too short.
  const auto tooShort = [](const std::string& key) {
    return !key.empty() && key.size() < kMinimumKeyLength;
  };
  if (tooShort(keys.accessKey)) {
    return "accesskey is too short: a key needs at least " + std::to_string(kMinimumKeyLength) +
           " characters";
  }
  if (tooShort(keys.viewKey)) {
    return "viewkey is too short: a key needs at least " + std::to_string(kMinimumKeyLength) +
           " characters";
  }
  if (!keys.viewKey.empty() && keys.accessKey.empty()) {
    return "viewkey is set but accesskey is not: without an access key nobody could control "
           "the display";
  }
  // Equal keys are refused because a proof would then always match the access key first and could
  // never grant view-only access.
  if (!keys.viewKey.empty() && keys.viewKey == keys.accessKey) {
    return "viewkey must differ from accesskey";
  }
  return std::nullopt;
}

void FailureCounter::RecordFailure(Ipv4 address, int64_t nowMs) {
  // The table is pruned only once it passes kPruneAbove, before operator[] can add a new entry.
  if (entries_.size() > kPruneAbove) Prune(nowMs);
  Entry& entry = entries_[address];
  // Drops failures that have left the window. With failures at 0 and 30000 and now 60000, the
  // first goes (60000 - 0 >= 60000) and the second stays.
  while (!entry.failuresMs.empty() && nowMs - entry.failuresMs.front() >= kWindowMs) {
    entry.failuresMs.pop_front();
  }
  entry.failuresMs.push_back(nowMs);
  // The kMaxFailures-th failure within the window blocks the address until now + kBlockMs and
  // clears the list, so a new count starts afterwards.
  if (entry.failuresMs.size() >= kMaxFailures) {
    entry.blockedUntilMs = nowMs + kBlockMs;
    entry.failuresMs.clear();
  }
}

bool FailureCounter::Blocked(Ipv4 address, int64_t nowMs) const {
  const auto found = entries_.find(address);
  return found != entries_.end() && nowMs < found->second.blockedUntilMs;
}

void FailureCounter::Prune(int64_t nowMs) {
  // Forgets only entries with no failure inside the window and no block still running.
  std::erase_if(entries_, [nowMs](const auto& item) {
    const Entry& entry = item.second;
    const bool recentFailure =
        !entry.failuresMs.empty() && nowMs - entry.failuresMs.back() < kWindowMs;
    return !recentFailure && nowMs >= entry.blockedUntilMs;
  });
}

std::string Challenge::Greeting() const { return std::string(kChallengePrefix) + nonce; }

Challenge AccessGate::Begin(Ipv4 peer, std::string nonce) const {
  Challenge challenge;
  challenge.nonce = std::move(nonce);
  challenge.peer = peer;
  challenge.startMs = clock_.NowMs();
  return challenge;
}

AccessGate::Verdict AccessGate::OnLine(Challenge& challenge, std::string_view line) {
  Verdict verdict;
  // A decided challenge, or an empty line, gets an empty reply with decided left false.
  if (challenge.state != Challenge::State::Waiting || line.empty()) return verdict;
  if (Expired(challenge)) return verdict;  // too late; the connection is being closed
  if (!line.starts_with(kProofPrefix)) {
    verdict.reply = kNotAuthenticatedReply;
    return verdict;
  }
  verdict.decided = true;
  const std::string_view proof = line.substr(kProofPrefix.size());
  // Both proofs are always worked out and compared, so that the time taken says nothing
  // about which key, if any, came close.
  const bool fullMatch = !keys_.accessKey.empty() &&
                         ConstantTimeEquals(proof, AccessProof(keys_.accessKey, challenge.nonce));
  const bool viewMatch = !keys_.viewKey.empty() &&
                         ConstantTimeEquals(proof, AccessProof(keys_.viewKey, challenge.nonce));
  const int64_t now = clock_.NowMs();
  // A shut-out peer is refused even with a correct proof, and is not counted again, so the block
  // is not pushed further out.
  if (failures_.Blocked(challenge.peer, now) || (!fullMatch && !viewMatch)) {
    if (!failures_.Blocked(challenge.peer, now)) failures_.RecordFailure(challenge.peer, now);
    challenge.state = Challenge::State::Refused;
    verdict.reply = kRefusedReply;
    return verdict;
  }
  challenge.state = Challenge::State::Granted;
  // If both keys matched, full control would win; CheckAccessKeys already refuses equal keys.
  challenge.proof = fullMatch ? KeyProof::AccessKey : KeyProof::ViewKey;
  verdict.reply = fullMatch ? kGrantedFullReply : kGrantedViewReply;
  return verdict;
}

AccessGate::KeyCheck AccessGate::CheckKey(Ipv4 peer, std::string_view key) {
  KeyCheck check;
  const int64_t now = clock_.NowMs();
  // A shut-out address is refused before any hashing and is not counted.
  if (failures_.Blocked(peer, now)) {
    check.outcome = KeyCheck::Outcome::ShutOut;
    return check;
  }
  // The keys are compared through their HMACs over one fixed text: equal lengths whatever
  // was typed, so the comparison takes the same time wherever the texts differ. Both are
  // always worked out, as for the challenge's answer.
  static constexpr std::string_view kLoginText = "login";
  const std::string typed = HmacSha256Hex(key, kLoginText);
  const bool fullMatch = !keys_.accessKey.empty() &&
                         ConstantTimeEquals(typed, HmacSha256Hex(keys_.accessKey, kLoginText));
  const bool viewMatch = !keys_.viewKey.empty() &&
                         ConstantTimeEquals(typed, HmacSha256Hex(keys_.viewKey, kLoginText));
  // Returns the default outcome, Refused.
  if (!fullMatch && !viewMatch) {
    failures_.RecordFailure(peer, now);
    return check;
  }
  check.outcome = KeyCheck::Outcome::Granted;
  check.proof = fullMatch ? KeyProof::AccessKey : KeyProof::ViewKey;
  return check;
}

bool AccessGate::Expired(const Challenge& challenge) const {
  // Only a waiting challenge can expire; a granted or refused one never does.
  return challenge.state == Challenge::State::Waiting && clock_.NowMs() >= DeadlineMs(challenge);
}
