#include "controller/link_access.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "base/clock.h"
#include "protocol/access_proof.h"
#include "protocol/replies.h"

namespace {

// Longer than any line of the key check.
constexpr size_t kPeekBytes = 128;
constexpr int kMaxChallengeWindowMs = 2000;
constexpr std::string_view kPing = "1";

enum class Peeked { Line, Partial, Closed, Nothing };

// Looks at the waiting bytes without taking them. Line: a whole line is waiting (its text
// without the line end in *text, its length with the line end in *length). Partial: the
// start of a line, *text holding what has come of it.
Peeked PeekLine(int fd, std::string* text, size_t* length) {
  char buffer[kPeekBytes];
  ssize_t got;
  do {
    got = recv(fd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return Peeked::Closed;
  if (got < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK ? Peeked::Nothing : Peeked::Closed;
  }
  const std::string_view bytes(buffer, static_cast<size_t>(got));
  const size_t end = bytes.find(kServerLineEnd);
  if (end == std::string_view::npos) {
    *text = std::string(bytes);
    return Peeked::Partial;
  }
  *text = std::string(bytes.substr(0, end));
  *length = end + kServerLineEnd.size();
  return Peeked::Line;
}

bool CouldStart(std::string_view partial, std::string_view prefix) {
  const size_t compared = std::min(partial.size(), prefix.size());
  return partial.substr(0, compared) == prefix.substr(0, compared);
}

// Waits until deadlineMs for a whole line starting with `prefix` and takes it from the socket
// (without its line end). Lines equal to `skip` on the way are taken and passed over. Nothing
// when another line comes first (it stays in the socket), the connection closes or the time
// is up.
std::optional<std::string> TakeLine(int fd, std::string_view prefix, std::string_view skip,
                                    int64_t deadlineMs) {
  const Clock& clock = SystemClock();
  for (;;) {
    std::string text;
    size_t length = 0;
    switch (PeekLine(fd, &text, &length)) {
      case Peeked::Line: {
        const bool skipped = !skip.empty() && text == skip;
        if (!skipped && !text.starts_with(prefix)) return std::nullopt;
        std::string taken(length, '\0');
        ssize_t got;
        do {
          got = recv(fd, taken.data(), length, MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        if (got != static_cast<ssize_t>(length)) return std::nullopt;
        if (skipped) continue;
        return text;
      }
      case Peeked::Partial:
        if (text.size() >= kPeekBytes ||
            (!CouldStart(text, prefix) && (skip.empty() || !CouldStart(text, skip)))) {
          return std::nullopt;
        }
        break;
      case Peeked::Closed:
        return std::nullopt;
      case Peeked::Nothing:
        break;
    }
    const int64_t left = deadlineMs - clock.NowMs();
    if (left <= 0) return std::nullopt;
    pollfd watch{fd, POLLIN, 0};
    poll(&watch, 1, static_cast<int>(std::min<int64_t>(left, 100)));
  }
}

}  // namespace

int ChallengeWindowMs(int64_t connectMs, int minimumMs) {
  const int64_t window = std::max<int64_t>(minimumMs, 3 * connectMs);
  return static_cast<int>(std::min<int64_t>(window, kMaxChallengeWindowMs));
}

KeyCheck AnswerKeyCheck(Connection& connection, std::string_view key, int windowMs, bool probe,
                        int verdictTimeoutMs) {
  if (!connection.IsOpen()) return KeyCheck::Failed;
  // The check reads the socket itself, without taking bytes meant for the reply reading; a
  // connection without a socket (an in-memory stand-in) speaks as to a server without a key.
  const int fd = connection.WatchFd();
  if (fd < 0) return KeyCheck::NotAsked;
  int64_t deadline = SystemClock().NowMs() + windowMs;
  if (probe) {
    // A server with a key sends its challenge before it reads anything, so the challenge
    // comes before the answer to this ping; a server without one answers the ping.
    if (!connection.SendMessage(kPing)) return KeyCheck::Failed;
    deadline = SystemClock().NowMs() + verdictTimeoutMs;
  }
  const std::optional<std::string> challenge = TakeLine(fd, kChallengePrefix, "", deadline);
  if (!challenge) return KeyCheck::NotAsked;
  const std::optional<std::string> nonce = ChallengeNonce(*challenge);
  if (!nonce) return KeyCheck::Failed;
  if (key.empty()) return KeyCheck::NoKey;
  if (!connection.SendMessage(std::string(kProofPrefix) + AccessProof(key, *nonce))) {
    return KeyCheck::Failed;
  }
  // Lines sent before the proof (the ping) were answered "246#0" on the way.
  const std::optional<std::string> verdict =
      TakeLine(fd, "246#3#", kNotAuthenticatedReply, SystemClock().NowMs() + verdictTimeoutMs);
  if (!verdict) return KeyCheck::Failed;
  switch (GrantOf(*verdict).value_or(-1)) {
    case 1:
      return KeyCheck::Full;
    case 2:
      return KeyCheck::ViewOnly;
    case 0:
      return KeyCheck::Refused;
    default:
      return KeyCheck::Failed;
  }
}
