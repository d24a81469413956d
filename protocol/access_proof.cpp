/*
 * Implements the key-proof helpers: the HMAC through GLib's checksum code, hex encoding, fresh
 * random hex from getrandom, a comparison whose time depends only on the lengths, and strict
 * parsers for challenge and grant lines.
 */
#include "protocol/access_proof.h"

#include <glib.h>
#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string HmacSha256Hex(std::string_view key, std::string_view message) {
  g_autofree gchar* hex = g_compute_hmac_for_data(
      G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(key.data()), key.size(),
      reinterpret_cast<const guchar*>(message.data()), message.size());
  // A null result from GLib becomes an empty string, which never equals a 64-digit proof.
  return hex != nullptr ? std::string(hex) : std::string();
}

std::string HexOf(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const uint8_t byte : bytes) {
    // The high half comes first: byte 0xA7 gives "a", then "7".
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

std::optional<std::string> RandomHex(size_t count) {
  std::vector<uint8_t> bytes(count);
  size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may fill fewer bytes than asked, so the loop carries on at `filled`; an
    // interrupted call is retried, and any other failure gives nothing.
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<size_t>(got);
  }
  return HexOf(bytes);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Only a length mismatch ends the comparison early; otherwise every byte pair is XORed into
  // `difference`.
  if (a.size() != b.size()) return false;
  volatile unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

std::optional<std::string> ChallengeNonce(std::string_view line) {
  if (!line.starts_with(kChallengePrefix)) return std::nullopt;
  const std::string_view nonce = line.substr(kChallengePrefix.size());
  if (nonce.size() != kNonceHexLength) return std::nullopt;
  for (const char c : nonce) {
    // Upper-case digits are accepted too, and the nonce is returned exactly as it came, because
    // the proof is computed over those characters.
    if (!IsHexDigit(c)) return std::nullopt;
  }
  return std::string(nonce);
}

std::optional<int> GrantOf(std::string_view line) {
  if (line == kGrantedFullReply) return 1;
  if (line == kGrantedViewReply) return 2;
  if (line == kRefusedReply) return 0;
  return std::nullopt;
}
