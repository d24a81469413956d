#pragma once
// Pictures sent to the web front: a JPEG or PNG body checked and turned into the JPEG the
// media store keeps. Runs beside the display loop (decoding a large picture takes a while).
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The largest picture taken, as for controllers' uploads.
inline constexpr int kMaxUploadWidth = 3840;
inline constexpr int kMaxUploadHeight = 2160;

struct UploadedPicture {
  std::vector<uint8_t> jpeg;  // empty when refused
  std::string error;          // why it was refused
  int status = 200;           // 415 not a JPEG or PNG, 422 unreadable or too large
};

// A JPEG is taken as it is once its header reads; a PNG is decoded and encoded as a JPEG.
UploadedPicture PrepareUploadedPicture(std::span<const uint8_t> bytes);
