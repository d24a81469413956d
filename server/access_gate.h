#pragma once
// The key check every new connection passes when the server has a key: the challenge it is
// sent, the judgement of its answer, the time it has to answer, and the count of wrong
// answers per address that shuts out a peer guessing keys. Plain logic on the program's
// clock; the net server does the sending, closing and timing.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "server/access_list.h"
#include "server/access_role.h"

struct AccessKeys {
  std::string accessKey;  // proves full control
  std::string viewKey;    // proves view-only access
  bool Any() const { return !accessKey.empty() || !viewKey.empty(); }
};

// Checks the keys as the server loads them. Nothing when they are usable; otherwise the
// message the server refuses to start with. The keys themselves never appear in it.
std::optional<std::string> CheckAccessKeys(const AccessKeys& keys);

// Wrong answers per address. An address with kMaxFailures wrong answers within kWindowMs is
// refused for kBlockMs from the last of them. Bounded: addresses with nothing recent are
// forgotten as the table grows.
class FailureCounter {
 public:
  static constexpr size_t kMaxFailures = 10;
  static constexpr int64_t kWindowMs = 60'000;
  static constexpr int64_t kBlockMs = 60'000;
  static constexpr size_t kPruneAbove = 4096;

  void RecordFailure(Ipv4 address, int64_t nowMs);
  bool Blocked(Ipv4 address, int64_t nowMs) const;

 private:
  struct Entry {
    std::deque<int64_t> failuresMs;  // within the last kWindowMs, oldest first
    int64_t blockedUntilMs = 0;
  };
  void Prune(int64_t nowMs);
  std::map<Ipv4, Entry> entries_;
};

// One connection's challenge, from the nonce it was sent to its outcome.
struct Challenge {
  enum class State { Waiting, Granted, Refused };

  std::string nonce;  // 32 hex digits as sent
  Ipv4 peer = 0;
  int64_t startMs = 0;
  State state = State::Waiting;
  KeyProof proof = KeyProof::None;  // which key the answer proved, once granted

  // "246#1#" + nonce: the first line the connection receives.
  std::string Greeting() const;
};

class AccessGate {
 public:
  // Time a peer has to answer the challenge.
  static constexpr int64_t kAnswerTimeoutMs = 5000;
  // A refused connection is closed this long after "246#3#0", so that guessing is slow.
  static constexpr int64_t kRefusalCloseDelayMs = 1000;

  // keys and clock must outlive the gate.
  AccessGate(AccessKeys keys, const Clock& clock) : keys_(std::move(keys)), clock_(clock) {}

  // Whether connections are challenged at all. Without a key every connection has full
  // control at once, as before keys existed.
  bool KeyRequired() const { return keys_.Any(); }

  // An address shut out for guessing: new connections from it are closed at once.
  bool Blocked(Ipv4 address) const { return failures_.Blocked(address, clock_.NowMs()); }

  // A new connection's challenge, started now.
  Challenge Begin(Ipv4 peer, std::string nonce) const;

  struct Verdict {
    std::string reply;  // what to send back; empty: nothing
    // true when the line was the answer and the challenge is decided (see state)
    bool decided = false;
  };
  // Judges one line received while the challenge waits. The answer "246#2#" + proof decides
  // it: the proof of the access key grants full control ("246#3#1"), that of the view key
  // view-only access ("246#3#2"); anything else, and any answer from an address that is shut
  // out, is refused ("246#3#0") and counted against the address. Any other line is not
  // carried out and gets "246#0"; an empty line gets nothing.
  Verdict OnLine(Challenge& challenge, std::string_view line);

  // A key presented whole, as the web front's login form sends it (the challenge above is for
  // peers that can work out a proof). Judged like an answer to the challenge: the access key
  // grants full control, the view key view-only access, anything else is refused and counted
  // against the address in the same count as wrong answers, and an address that is shut out
  // is refused whatever it sends (and not counted again).
  struct KeyCheck {
    enum class Outcome { Granted, Refused, ShutOut };
    Outcome outcome = Outcome::Refused;
    KeyProof proof = KeyProof::None;  // when granted
  };
  KeyCheck CheckKey(Ipv4 peer, std::string_view key);

  // True once the challenge has waited kAnswerTimeoutMs without a correct answer.
  bool Expired(const Challenge& challenge) const;
  int64_t DeadlineMs(const Challenge& challenge) const {
    return challenge.startMs + kAnswerTimeoutMs;
  }

 private:
  AccessKeys keys_;
  const Clock& clock_;
  FailureCounter failures_;
};
