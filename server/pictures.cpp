#include "server/pictures.h"

#include <turbojpeg.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "resources/startup_picture.h"

namespace {

struct JpegDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using JpegPtr = std::unique_ptr<void, JpegDeleter>;

// Cairo keeps RGB24 pixels as native-endian 32-bit 0x00RRGGBB words.
constexpr int kCairoPixelFormat = std::endian::native == std::endian::little ? TJPF_BGRX : TJPF_XRGB;

}  // namespace

SurfacePtr BlackPicture(int width, int height) {
  // A new cairo image surface is all zeros, which in RGB24 is black.
  SurfacePtr picture(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  if (cairo_surface_status(picture.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  return picture;
}

SurfacePtr DecodePicture(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return nullptr;
  JpegPtr decoder(tjInitDecompress());
  if (!decoder) return nullptr;
  // TurboJPEG takes non-const pointers but does not write through them.
  auto* jpeg = const_cast<unsigned char*>(bytes.data());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(decoder.get(), jpeg, bytes.size(), &width, &height, &subsampling,
                          &colorspace) != 0) {
    return nullptr;
  }
  if (width < 1 || height < 1 || width > kMaxPictureSide || height > kMaxPictureSide) {
    return nullptr;
  }
  SurfacePtr picture = BlackPicture(width, height);
  if (!picture) return nullptr;
  cairo_surface_flush(picture.get());
  const int rc = tjDecompress2(decoder.get(), jpeg, bytes.size(),
                               cairo_image_surface_get_data(picture.get()), width,
                               cairo_image_surface_get_stride(picture.get()), height,
                               kCairoPixelFormat, 0);
  // A warning (for example a few missing bytes at the end) still leaves a usable picture.
  if (rc != 0 && tjGetErrorCode(decoder.get()) == TJERR_FATAL) return nullptr;
  cairo_surface_mark_dirty(picture.get());
  return picture;
}

SurfacePtr LoadPictureFile(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size == 0) return nullptr;
  std::ifstream file(path, std::ios::binary);
  if (!file) return nullptr;
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(file.gcount()));
  return DecodePicture(bytes);
}

SurfacePtr StartupPicture() { return DecodePicture(resources::StartupPictureJpeg()); }

LoadPicturesResult LoadPictures(Pictures& pictures, const PictureSources& sources, int width,
                                int height) {
  LoadPicturesResult result;
  if (sources.defaultLogo.empty()) {
    pictures.logo = StartupPicture();
  } else {
    pictures.logo = LoadPictureFile(sources.defaultLogo);
    result.logoFailed = pictures.logo == nullptr;
  }
  if (sources.blankFile.empty()) {
    pictures.blank = BlackPicture(width, height);
  } else {
    pictures.blank = LoadPictureFile(sources.blankFile);
    result.blankFailed = pictures.blank == nullptr;
  }
  pictures.black = BlackPicture(width, height);
  return result;
}
