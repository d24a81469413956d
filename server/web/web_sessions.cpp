/*
 * Keeps logins in a map keyed by the SHA-256 hex digest of each session id, so the raw id leaves
 * only through Open and every lookup hashes what the browser sends. Idle is the one age test,
 * shared by Use on a single hit and Expire on all; the cookie helpers read and build the header
 * text.
 */
#include "server/web/web_sessions.h"

#include <glib.h>

#include <algorithm>

#include "protocol/access_proof.h"

std::string WebSessions::Digest(std::string_view id) {
  g_autofree gchar* hex =
      g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(id.data()),
                                  id.size());
  return hex != nullptr ? std::string(hex) : std::string();
}

bool WebSessions::Idle(const Session& session, int64_t nowMs) const {
  // An age of exactly kIdleMs already counts as idle: a session last used at 0 is over at
  // 43,200,000 ms.
  return nowMs - session.lastUseMs >= kIdleMs;
}

std::optional<std::string> WebSessions::Open(KeyProof proof) {
  std::optional<std::string> id = RandomHex(kIdBytes);
  // The random id comes first, so a failed source leaves the table untouched.
  if (!id) return std::nullopt;
  // Idle sessions go before the cap is checked, so a live session is ended only when the table is
  // still full of live ones.
  Expire();
  if (sessions_.size() >= kMaxSessions) {
    const auto oldest = std::min_element(
        sessions_.begin(), sessions_.end(),
        [](const auto& a, const auto& b) { return a.second.lastUseMs < b.second.lastUseMs; });
    sessions_.erase(oldest);
  }
  sessions_[Digest(*id)] = Session{proof, clock_.NowMs()};
  return id;
}

std::optional<KeyProof> WebSessions::Use(std::string_view id) {
  if (id.empty()) return std::nullopt;
  const auto found = sessions_.find(Digest(id));
  if (found == sessions_.end()) return std::nullopt;
  const int64_t now = clock_.NowMs();
  // An idle hit is erased here, so a stale cookie fails without waiting for Expire.
  if (Idle(found->second, now)) {
    sessions_.erase(found);
    return std::nullopt;
  }
  found->second.lastUseMs = now;
  return found->second.proof;
}

void WebSessions::Close(std::string_view id) { sessions_.erase(Digest(id)); }

void WebSessions::Expire() {
  const int64_t now = clock_.NowMs();
  std::erase_if(sessions_, [this, now](const auto& item) { return Idle(item.second, now); });
}

std::optional<std::string> SessionIdFromCookies(std::string_view header) {
  while (!header.empty()) {
    const size_t end = header.find(';');
    std::string_view pair = header.substr(0, end);
    // With no ';' left, the whole rest is the last pair and the loop ends after it.
    header.remove_prefix(end == std::string_view::npos ? header.size() : end + 1);
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos || pair.substr(0, equals) != kSessionCookieName) {
      continue;
    }
    std::string_view value = pair.substr(equals + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // An empty value does not end the search: a later pair with the same name may still give the
    // id.
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

namespace {

std::string CookieFlags(bool secure) {
  return std::string("; Path=/; HttpOnly; SameSite=Strict") + (secure ? "; Secure" : "");
}

}  // namespace

std::string SessionCookie(std::string_view id, bool secure) {
  return std::string(kSessionCookieName) + "=" + std::string(id) + CookieFlags(secure);
}

std::string EndedSessionCookie(bool secure) {
  // Max-Age=0 makes the browser drop the cookie at once.
  return std::string(kSessionCookieName) + "=" + CookieFlags(secure) + "; Max-Age=0";
}
