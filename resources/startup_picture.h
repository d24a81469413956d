#pragma once
// The server's built-in start-up picture: a 1500 x 844 JPEG drawn at build time by
// startup_picture_gen and carried inside the program, directly followed by a four-byte
// marker. Picture and marker sit in one contiguous array, so the marker is exactly the four
// bytes behind the picture in the executable file too; a damaged or tampered copy of the
// program shows up as a changed marker at start-up.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace resources {

inline constexpr int kStartupPictureWidth = 1500;
inline constexpr int kStartupPictureHeight = 844;

// Shared by the generator, which writes it, and by CheckEmbeddedMarker, which compares it.
inline constexpr std::array<uint8_t, 4> kStartupPictureMarker = {0x7A, 0xC3, 0x51, 0xE8};

// The JPEG bytes, without the marker.
std::span<const uint8_t> StartupPictureJpeg();

// The JPEG bytes and the marker, as they lie in the program.
std::span<const uint8_t> StartupPictureWithMarker();

// Compares the four bytes behind the embedded picture, one by one, with the marker.
// The bytes are read from memory as loaded from the executable, never from a copy the
// compiler could have folded, so a changed byte in the file makes the check fail.
bool CheckEmbeddedMarker();

}  // namespace resources
