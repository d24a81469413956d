#pragma once
// The key proof both programs use when a server asks for a key. The server sends a fresh
// random nonce; the peer proves that it knows the key by answering with an HMAC over that
// nonce. The key itself never crosses the wire, and an answer seen on the network is worth
// nothing for the next connection, which gets a nonce of its own.
//
//   server → peer  "246#1#" + 32 hexadecimal digits (the nonce)
//   peer → server  "246#2#" + 64 lower-case hexadecimal digits:
//                  HMAC-SHA256, key = the key's UTF-8 bytes, message = the 32 nonce
//                  characters exactly as the server sent them
//   server → peer  "246#3#1" full control, "246#3#2" view only, "246#3#0" refused
//   server → peer  "246#0" for any other line before a correct answer (not carried out)
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

inline constexpr std::string_view kChallengePrefix = "246#1#";
inline constexpr std::string_view kProofPrefix = "246#2#";
inline constexpr std::string_view kGrantedFullReply = "246#3#1";
inline constexpr std::string_view kGrantedViewReply = "246#3#2";
inline constexpr std::string_view kRefusedReply = "246#3#0";
inline constexpr std::string_view kNotAuthenticatedReply = "246#0";

inline constexpr size_t kNonceBytes = 16;
inline constexpr size_t kNonceHexLength = 2 * kNonceBytes;
inline constexpr size_t kProofHexLength = 64;
// A key shorter than this is guessed too easily; the programs refuse it.
inline constexpr size_t kMinimumKeyLength = 8;

// HMAC-SHA256 of `message` with `key` (both taken as bytes), as 64 lower-case hex digits.
std::string HmacSha256Hex(std::string_view key, std::string_view message);

// The answer line's payload for a nonce as the server sent it.
inline std::string AccessProof(std::string_view key, std::string_view nonceHex) {
  return HmacSha256Hex(key, nonceHex);
}

// Lower-case hex of the bytes.
std::string HexOf(std::span<const uint8_t> bytes);

// `bytes` fresh bytes from the system's random source (getrandom), as lower-case hex. Nothing
// when the random source fails: a value that might repeat is never used.
std::optional<std::string> RandomHex(size_t bytes);

// A fresh nonce, 32 hex digits (see RandomHex).
inline std::optional<std::string> RandomNonceHex() { return RandomHex(kNonceBytes); }

// Compares two texts in time that depends only on their lengths, not on where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// The nonce of a challenge line ("246#1#" + 32 hex digits, line end already removed), or
// nothing when the line is not a well-formed challenge.
std::optional<std::string> ChallengeNonce(std::string_view line);

// What a "246#3#..." line grants: 1 full, 2 view only, 0 refused; nothing for another line.
std::optional<int> GrantOf(std::string_view line);
