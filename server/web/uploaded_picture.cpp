/*
 * Checks an uploaded picture body and turns it into the JPEG bytes the caller stores, or into a
 * refusal with an HTTP status and a message. PrepareUploadedPicture picks the reader by the
 * leading signature bytes. A JPEG has its header read and is decoded in full with TurboJPEG, then
 * kept byte for byte. A PNG has the size in its header checked, is decoded with gdk-pixbuf,
 * flattened onto black and encoded anew as a JPEG. Every refusal is built by Refuse, so a refused
 * result has an empty jpeg, a status other than 200 and a non-empty error.
 */
#include "server/web/uploaded_picture.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <turbojpeg.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace {

constexpr uint8_t kPngMagic[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uint8_t kJpegMagic[] = {0xFF, 0xD8, 0xFF};

template <size_t N>
bool StartsWith(std::span<const uint8_t> bytes, const uint8_t (&magic)[N]) {
  // Input shorter than the signature fails the size test first, so std::equal never reads past the
  // end.
  return bytes.size() >= N && std::equal(magic, magic + N, bytes.begin());
}

struct TjFree {
  // Deleter for TurboJPEG handles held in a unique_ptr; unique_ptr does not call it for a null
  // handle.
  void operator()(void* handle) const { tjDestroy(handle); }
};

UploadedPicture Refuse(int status, std::string error) {
  UploadedPicture result;
  result.status = status;
  result.error = std::move(error);
  return result;
}

UploadedPicture TooLarge() {
  // The message is built from the limits, so it follows kMaxUploadWidth and kMaxUploadHeight if
  // they change.
  return Refuse(422, "the picture is larger than " + std::to_string(kMaxUploadWidth) + " x " +
                         std::to_string(kMaxUploadHeight) + " pixels");
}

UploadedPicture FromJpeg(std::span<const uint8_t> bytes) {
  std::unique_ptr<void, TjFree> tj(tjInitDecompress());
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  // Width and height come from the header alone; a handle that failed to start and an unreadable
  // header both give 422.
  if (!tj || tjDecompressHeader3(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()),
                                 &width, &height, &subsampling, &colourspace) != 0) {
    return Refuse(422, "the JPEG picture cannot be read");
  }
  if (width <= 0 || height <= 0) return Refuse(422, "the JPEG picture cannot be read");
  // The limits are checked before the pixel buffer below is sized from the header: at the limit it
  // is 3840 x 2160 x 3 = 24,883,200 bytes.
  if (width > kMaxUploadWidth || height > kMaxUploadHeight) return TooLarge();
  // A header that reads is not yet a picture: the whole picture is decoded once here, beside
  // the display loop, so that the store only ever gets pictures it can show.
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  // Only a fatal error refuses; a decode that returns non-zero with a warning code still counts as
  // readable. Pitch 0 means rows packed at width x 3 bytes. The decoded pixels are not kept.
  if (tjDecompress2(tj.get(), bytes.data(), static_cast<unsigned long>(bytes.size()),
                    pixels.data(), width, 0, height, TJPF_RGB, 0) != 0 &&
      tjGetErrorCode(tj.get()) == TJERR_FATAL) {
    return Refuse(422, "the JPEG picture cannot be read");
  }
  UploadedPicture result;
  // The stored JPEG is the uploaded bytes unchanged, not a re-encoding of the decoded pixels.
  result.jpeg.assign(bytes.begin(), bytes.end());
  return result;
}

uint32_t BigEndian32(const uint8_t* p) {
  // Reads four bytes as one big-endian number, the byte order PNG uses: bytes 00 00 0F 01 give
  // 3841.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

UploadedPicture FromPng(std::span<const uint8_t> bytes) {
  // The size stands in the first chunk, the header; a picture too large is refused before
  // the decoder reserves memory for its pixels.
  if (bytes.size() < 24 || std::string_view(reinterpret_cast<const char*>(bytes.data()) + 12, 4) != "IHDR") {
    return Refuse(422, "the PNG picture cannot be read");
  }
  if (BigEndian32(bytes.data() + 16) > kMaxUploadWidth ||
      BigEndian32(bytes.data() + 20) > kMaxUploadHeight) {
    return TooLarge();
  }
  struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
  };
  std::unique_ptr<GdkPixbufLoader, Unref> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  // A null loader means no PNG reader is available, which is answered with its own message.
  if (!loader) return Refuse(422, "PNG pictures cannot be read here");
  // The size is known from the header before any pixels are decoded; a picture too large
  // is stopped there.
  bool tooLarge = false;
  // The unary plus turns the captureless lambda into a plain function pointer for G_CALLBACK. The
  // handler checks the decoder's own idea of the size and, when it is too large, sets the flag and
  // asks the loader for a 1 x 1 result instead.
  g_signal_connect(loader.get(), "size-prepared",
                   G_CALLBACK(+[](GdkPixbufLoader* l, gint w, gint h, gpointer flag) {
                     if (w > kMaxUploadWidth || h > kMaxUploadHeight) {
                       *static_cast<bool*>(flag) = true;
                       gdk_pixbuf_loader_set_size(l, 1, 1);
                     }
                   }),
                   &tooLarge);
  // Write and close both run even when writing failed, so the loader is always closed. The size
  // flag is checked before their results, so an oversized picture is answered as too large rather
  // than as unreadable.
  const bool written = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
  if (tooLarge) return TooLarge();
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!written || !closed || pixbuf == nullptr) return Refuse(422, "the PNG picture cannot be read");
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  // Only 8-bit RGB or RGBA is converted; the loop below reads 3 colour bytes per pixel and a 4th
  // for alpha.
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || (channels != 3 && channels != 4)) {
    return Refuse(422, "the PNG picture has a pixel format that cannot be stored");
  }
  // Transparent parts are stored as black, the colour the display shows behind pictures.
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  for (int y = 0; y < height; ++y) {
    // Rows are stepped by the rowstride, which can be wider than width x channels, while the
    // output is packed at width x 3 bytes.
    const guint8* row = pixels + static_cast<size_t>(y) * static_cast<size_t>(stride);
    uint8_t* out = rgb.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 3;
    for (int x = 0; x < width; ++x) {
      const guint8* p = row + x * channels;
      // Each colour is scaled by alpha onto black: 200 at alpha 128 becomes 200 x 128 / 255 = 100,
      // and a fully transparent pixel becomes 0.
      const unsigned alpha = channels == 4 ? p[3] : 255;
      for (int c = 0; c < 3; ++c) out[x * 3 + c] = static_cast<uint8_t>(p[c] * alpha / 255);
    }
  }
  std::unique_ptr<void, TjFree> tj(tjInitCompress());
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // Encoded without chroma subsampling at quality 100. tjFree also runs on failure, for a buffer
  // the encoder may have allocated.
  if (!tj || tjCompress2(tj.get(), rgb.data(), width, width * 3, height, TJPF_RGB, &jpeg, &size,
                         TJSAMP_444, 100, 0) != 0) {
    tjFree(jpeg);
    return Refuse(422, "the PNG picture could not be converted");
  }
  UploadedPicture result;
  // The encoder's buffer is copied into the result and then released with tjFree.
  result.jpeg.assign(jpeg, jpeg + size);
  tjFree(jpeg);
  return result;
}

}  // namespace

UploadedPicture PrepareUploadedPicture(std::span<const uint8_t> bytes) {
  // The JPEG test runs first; a body matching neither signature gets 415, including one shorter
  // than three bytes.
  if (StartsWith(bytes, kJpegMagic)) return FromJpeg(bytes);
  if (StartsWith(bytes, kPngMagic)) return FromPng(bytes);
  return Refuse(415, "the picture must be a JPEG or a PNG");
}
