#pragma once
// The JPEG codec of both programs: decoding with limits, encoding, and fitting a large
// picture to a size (with scale.h). Pictures come from outside (uploads, stored files, a
// server's previews), and a few bytes can claim an enormous picture or carry thousands of
// scans, so every decode is bounded in size, in scans, in memory and, on request, in time.
// The TurboJPEG handles live only in this library.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

enum class PixelFormat {
  Rgb,         // three bytes per pixel: red, green, blue
  Rgb24Words,  // one native-endian 32-bit word 0x00RRGGBB per pixel (cairo's RGB24)
};

int BytesPerPixel(PixelFormat format);

struct Image {
  int width = 0;
  int height = 0;
  PixelFormat format = PixelFormat::Rgb;
  std::vector<uint8_t> pixels;  // rows packed without padding
  size_t Stride() const { return static_cast<size_t>(width) * BytesPerPixel(format); }
};

// What the frame of a JPEG says about the picture.
struct JpegHeader {
  int width = 0;
  int height = 0;
  bool progressive = false;
  // Bytes the decoder keeps for the whole picture's coefficients (progressive pictures
  // only; 0 for the others).
  size_t coefficientBytes = 0;
};

// The header of a JPEG, when the bytes start like one and carry a frame header.
std::optional<JpegHeader> ReadJpegHeader(std::span<const uint8_t> jpeg);

struct DecodeLimits {
  int maxSide = 8192;
  int64_t maxPixels = int64_t{8192} * 8192;
  // The coefficients a progressive picture needs while it is decoded.
  size_t maxCoefficientBytes = 96u << 20;
  // When set (both above 0), the picture comes out no wider than fitWidth and no higher than
  // fitHeight: each side is reduced on its own, first by the decoder's own scaling (which
  // costs less than a full decode), then smoothly. Smaller pictures keep their size.
  int fitWidth = 0;
  int fitHeight = 0;
  // A damaged picture decodes with warnings; by default it is refused. Only errors fail
  // when this is set.
  bool acceptWarnings = false;
};

enum class DecodeStatus {
  Decoded,
  NotJpeg,      // the bytes carry no JPEG header
  Refused,      // beyond the limits, damaged, too many scans, or the decoder failed
  OutOfMemory,  // the picture's memory could not be had
  TimedOut,     // the time budget ran out
};

struct DecodeResult {
  DecodeStatus status = DecodeStatus::NotJpeg;
  Image image;  // when Decoded
};

// Decodes on the calling thread. Progressive pictures are held to 500 scans.
DecodeResult DecodeJpeg(std::span<const uint8_t> jpeg, const DecodeLimits& limits,
                        PixelFormat format);

// Decodes within budgetMs: past it, the answer is TimedOut and the decode goes on alone until
// it ends (the limits bound how long), its result dropped. Only one such overdue decode runs
// at a time; while it does, a new decode waits for it within its own budget.
DecodeResult DecodeJpegWithin(std::shared_ptr<const std::vector<uint8_t>> jpeg,
                              const DecodeLimits& limits, PixelFormat format, int64_t budgetMs);

enum class ChromaSampling { Full, Half };  // 4:4:4, 4:2:0
// The exact transform costs a little more and keeps the most of a picture at high quality.
enum class DctMethod { Fast, Accurate };

// A reusable encoder; one thread at a time.
class JpegEncoder {
 public:
  JpegEncoder();
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // The pixels (stride bytes per row) as a JPEG; nothing when the size is empty or the
  // encoder fails.
  std::optional<std::vector<uint8_t>> Encode(const uint8_t* pixels, int width, int height,
                                             size_t stride, PixelFormat format, int quality,
                                             ChromaSampling sampling,
                                             DctMethod dct = DctMethod::Fast);

 private:
  void* handle_;
};

// One-shot encode of an image; empty on failure.
std::vector<uint8_t> EncodeJpeg(const Image& image, int quality, ChromaSampling sampling,
                                DctMethod dct = DctMethod::Fast);
