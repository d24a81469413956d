#pragma once
// The controller's side of a server's key check, on one freshly opened connection: notice
// the challenge the server sends before anything else, answer it with the proof of the key,
// and read the server's verdict. A server without a key sends nothing on its own, so when no
// challenge comes within a short window the connection is used as it always was.
//
// Only bytes of the challenge and the verdict are taken from the socket; anything else stays
// for the connection's ordinary reading.
#include <string_view>

#include "controller/link.h"

enum class KeyCheck {
  NotAsked,  // no challenge within the window: a server without a key
  Full,      // the key proved full control
  ViewOnly,  // the key proved view-only access
  NoKey,     // the server asks for a key and there is none to give
  Refused,   // the server refused the key
  Failed,    // the connection closed or the verdict did not come
};

// How long the verdict may take; the server itself gives up on an answer after 5 s.
inline constexpr int kKeyVerdictTimeoutMs = 6000;

// Looks for a challenge for up to windowMs and answers it with `key`. With NoKey the
// connection is left as it is (the caller closes it).
//
// With `probe` the server is asked instead of given a window: a ping goes out first, and
// the challenge (a server with a key sends it before reading anything) or the ping's answer
// is waited for up to verdictTimeoutMs, so that a slow server or network is not taken for
// one without a key. The ping's answer "1#PING" is left for the ordinary reply reading.
// Only a controller that has a key probes: one without a key speaks as it always did.
KeyCheck AnswerKeyCheck(Connection& connection, std::string_view key, int windowMs,
                        bool probe = false, int verdictTimeoutMs = kKeyVerdictTimeoutMs);

// The window to wait for a challenge after a connect that took connectMs: at least
// minimumMs, longer on a slow network, where the challenge comes about one round trip after
// the connect.
int ChallengeWindowMs(int64_t connectMs, int minimumMs);
