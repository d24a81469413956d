#pragma once
// The web front's logins: a browser that sent a right key gets a session, named by a random
// id that travels in a cookie, with the role of the key it sent. A session ends when its
// browser logs out or after it has been idle too long. Plain logic on the program's clock;
// the web server reads the cookie and answers.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "server/access_role.h"

// The cookie that carries the session id.
inline constexpr std::string_view kSessionCookieName = "qortavo_session";

class WebSessions {
 public:
  // A session nobody used for this long is over.
  static constexpr int64_t kIdleMs = int64_t{12} * 60 * 60 * 1000;
  // Sessions kept at once; beyond, the one idle longest is ended. Only holders of a key can
  // open sessions, so this bounds memory rather than turning anyone away.
  static constexpr size_t kMaxSessions = 256;
  // Random bytes in an id (64 hex digits in the cookie).
  static constexpr size_t kIdBytes = 32;

  // clock must outlive the sessions.
  explicit WebSessions(const Clock& clock) : clock_(clock) {}

  // A new session for the key proved; its id for the cookie. Nothing when the system's random
  // source fails: an id that might be guessed is never handed out.
  std::optional<std::string> Open(KeyProof proof);

  // The key proved by the session with this id, which counts as used now. Nothing for an
  // unknown id or a session idle for kIdleMs (which is then forgotten).
  std::optional<KeyProof> Use(std::string_view id);

  // Ends the session with this id, if there is one.
  void Close(std::string_view id);

  // Forgets the sessions idle for kIdleMs.
  void Expire();

  size_t Count() const { return sessions_.size(); }

 private:
  struct Session {
    KeyProof proof = KeyProof::None;
    int64_t lastUseMs = 0;
  };
  // Sessions are found by a digest of their id, so the table holds no id a browser could
  // present.
  static std::string Digest(std::string_view id);
  bool Idle(const Session& session, int64_t nowMs) const;

  const Clock& clock_;
  std::map<std::string, Session> sessions_;
};

// The session id in a request's Cookie header, or nothing when it names none.
std::optional<std::string> SessionIdFromCookies(std::string_view cookieHeader);

// The Set-Cookie value that gives a browser the session: never readable by the page's
// scripts, never sent along by another site's request, and sent only over an encrypted
// connection when `secure` (a server that serves TLS).
std::string SessionCookie(std::string_view id, bool secure);

// The Set-Cookie value that makes the browser forget the session.
std::string EndedSessionCookie(bool secure);
