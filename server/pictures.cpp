/*
 * Turns JPEG bytes, from a file or from the built-in start-up picture, into cairo RGB24 surfaces,
 * and fills the Pictures record from them. Every decode uses the same limits and the Rgb24Words
 * layout, and SurfaceFromImage copies the decoded rows into a new zeroed surface. LoadPictures
 * decodes builtIn only when it is absent and rebuilds black on every call. It then derives logo
 * from builtIn and blank from black, so black must be made before blank.
 */
#include "server/pictures.h"

#include <cstring>
#include <memory>

#include "base/atomic_file.h"
#include "resources/startup_picture.h"

SurfacePtr BlackPicture(int width, int height) {
  // A new cairo image surface is all zeros, which in RGB24 is black.
  SurfacePtr picture(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  // cairo hands back an error surface rather than null for a size it cannot make, such as a
  // negative side, so the status is what tells failure.
  if (cairo_surface_status(picture.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  return picture;
}

DecodeLimits PictureDecodeLimits() {
  DecodeLimits limits;
  limits.maxSide = kMaxPictureSide;
  limits.fitWidth = kPictureFitWidth;
  limits.fitHeight = kPictureFitHeight;
  return limits;
}

SurfacePtr SurfaceFromImage(const Image& image) {
  // Only the Rgb24Words layout matches RGB24 row for row; any other format, or an empty image,
  // yields none.
  if (image.format != PixelFormat::Rgb24Words || image.width < 1 || image.height < 1) {
    return nullptr;
  }
  SurfacePtr picture = BlackPicture(image.width, image.height);
  if (!picture) return nullptr;
  // Direct writes to cairo's pixel data must be bracketed by a flush before them and mark_dirty
  // after them.
  cairo_surface_flush(picture.get());
  uint8_t* data = cairo_image_surface_get_data(picture.get());
  const size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(picture.get()));
  for (int y = 0; y < image.height; ++y) {
    // Rows are addressed by each buffer's own stride, because cairo may pad its rows.
    std::memcpy(data + y * stride, image.pixels.data() + y * image.Stride(), image.Stride());
  }
  cairo_surface_mark_dirty(picture.get());
  return picture;
}

SurfacePtr DecodePicture(std::span<const uint8_t> bytes) {
  const DecodeResult decoded =
      DecodeJpeg(bytes, PictureDecodeLimits(), PixelFormat::Rgb24Words);
  if (decoded.status != DecodeStatus::Decoded) return nullptr;
  return SurfaceFromImage(decoded.image);
}

PictureFile LoadPictureFile(const std::string& path) {
  PictureFile result;
  if (!FileExistsAndNotEmpty(path)) return result;
  // From here on every early return reports Unusable, because the file is known to exist and to
  // hold bytes.
  result.status = PictureFileStatus::Unusable;
  // One byte more than allowed tells a file that is too large from one that fits exactly.
  std::optional<std::string> bytes =
      ReadWholeFile(path, static_cast<size_t>(kMaxPictureFileBytes) + 1);
  if (!bytes || bytes->empty() || bytes->size() > static_cast<size_t>(kMaxPictureFileBytes)) {
    return result;
  }
  const auto jpeg = std::make_shared<const std::vector<uint8_t>>(bytes->begin(), bytes->end());
  // The string copy is dropped before decoding, so only the shared vector is held while the
  // decoder runs.
  bytes.reset();
  const DecodeResult decoded = DecodeJpegWithin(jpeg, PictureDecodeLimits(),
                                                PixelFormat::Rgb24Words, kDecodeBudgetMs);
  if (decoded.status != DecodeStatus::Decoded) return result;
  result.picture = SurfaceFromImage(decoded.image);
  // A surface that cannot be made leaves the status Unusable.
  if (result.picture) result.status = PictureFileStatus::Loaded;
  return result;
}

SurfacePtr StartupPicture() { return DecodePicture(resources::StartupPictureJpeg()); }

namespace {

// A stored picture, or what stands in for it: none when the file is missing, the built-in
// picture when it is there but unusable.
SurfacePtr LoadStored(const std::string& path, const SurfacePtr& builtIn, bool& failed) {
  PictureFile file = LoadPictureFile(path);
  // failed is set for Missing as well as Unusable; only Missing returns no picture.
  failed = file.status != PictureFileStatus::Loaded;
  if (file.status == PictureFileStatus::Unusable) return ShareSurface(builtIn.get());
  return std::move(file.picture);
}

}  // namespace

LoadPicturesResult LoadPictures(Pictures& pictures, const PictureSources& sources, int width,
                                int height) {
  LoadPicturesResult result;
  // Kept across calls, so the built-in JPEG is decoded once however often pictures are reloaded.
  if (!pictures.builtIn) pictures.builtIn = StartupPicture();
  pictures.black = BlackPicture(width, height);
  if (sources.defaultLogo.empty()) {
    pictures.logo = ShareSurface(pictures.builtIn.get());
  } else {
    pictures.logo = LoadStored(sources.defaultLogo, pictures.builtIn, result.logoFailed);
  }
  if (sources.blankFile.empty()) {
    pictures.blank = ShareSurface(pictures.black.get());
  } else {
    pictures.blank = LoadStored(sources.blankFile, pictures.black, result.blankFailed);
  }
  return result;
}
