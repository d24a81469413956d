#include "resources/startup_picture.h"

// Written by startup_picture_gen into the build tree.
namespace resources::generated {
extern const size_t kStartupPictureJpegSize;
extern const uint8_t kStartupPictureBytes[];
}  // namespace resources::generated

namespace resources {

std::span<const uint8_t> StartupPictureJpeg() {
  return {generated::kStartupPictureBytes, generated::kStartupPictureJpegSize};
}

std::span<const uint8_t> StartupPictureWithMarker() {
  return {generated::kStartupPictureBytes,
          generated::kStartupPictureJpegSize + kStartupPictureMarker.size()};
}

bool CheckEmbeddedMarker() {
  // volatile: each byte is read from the loaded program image at run time.
  const volatile uint8_t* behind =
      generated::kStartupPictureBytes + generated::kStartupPictureJpegSize;
  for (size_t i = 0; i < kStartupPictureMarker.size(); ++i) {
    if (behind[i] != kStartupPictureMarker[i]) return false;
  }
  return true;
}

}  // namespace resources
