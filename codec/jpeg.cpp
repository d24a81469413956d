/*
 * Decodes JPEG bytes into packed RGB or 32-bit-word pictures under limits on size, coefficient
 * memory, scans and, on request, time, and encodes pictures back with TurboJPEG. ReadJpegHeader
 * walks the segments to the frame header on its own, so that Decode can refuse a picture before
 * anything is allocated. Decode then picks the decoder's own reduction, decodes, and finishes with
 * DownscaleFrame and a word-to-RGB conversion. DecodeJpeg turns allocation failure into
 * OutOfMemory. DecodeJpegWithin runs it on a worker thread against a deadline and lets at most one
 * overdue worker run on, tracked by a shared OverdueDecode.
 */
#include "codec/jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "codec/scale.h"

namespace {

// Destroys the decompress handle on every return path of Decode.
struct TjHandleDeleter {
  void operator()(void* handle) const {
    if (handle) tjDestroy(handle);
  }
};
using TjHandle = std::unique_ptr<void, TjHandleDeleter>;

// Frees the buffer TurboJPEG allocated, also when compression failed after allocating it.
struct TjBufferDeleter {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

// A 0x00RRGGBB word is stored as bytes B,G,R,0 on little-endian machines and 0,R,G,B on big-endian
// ones, hence BGRX or XRGB.
int TjPixelFormat(PixelFormat format) {
  if (format == PixelFormat::Rgb) return TJPF_RGB;
  return std::endian::native == std::endian::little ? TJPF_BGRX : TJPF_XRGB;
}

// Frame headers are C0 to CF except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
// conditioning).
bool IsFrameMarker(uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

bool IsProgressiveFrame(uint8_t marker) {
  return marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
}

size_t CeilDiv(size_t a, size_t b) { return (a + b - 1) / b; }

// The smallest of the decoder's scaling factors that still gives at least the target size.
tjscalingfactor ScalingFor(int width, int height, int targetWidth, int targetHeight) {
  // Starts at 1/1, so a side that no reduction can keep at its target leaves the picture unscaled.
  // For example, 3840 x 2160 to 1920 x 1080 takes 1/2, and 4000 x 500 to 1920 x 500 stays 1/1.
  tjscalingfactor best{1, 1};
  int count = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&count);
  for (int i = 0; factors && i < count; ++i) {
    const tjscalingfactor f = factors[i];
    if (f.num > f.denom) continue;  // only reductions
    if (TJSCALED(width, f) < targetWidth || TJSCALED(height, f) < targetHeight) continue;
    // Compares the fractions by cross-multiplying instead of dividing, so 1/2 < 5/8 is 1*8 < 5*2.
    if (static_cast<int64_t>(f.num) * best.denom < static_cast<int64_t>(best.num) * f.denom) {
      best = f;
    }
  }
  return best;
}

// Area-averages a picture of Rgb24Words down to width x height, in place of its pixels.
void ShrinkWords(Image& image, int width, int height) {
  // Expects image in Rgb24Words; DownscaleFrame returns one word per pixel, copied back as four
  // bytes each.
  SmallPicture small;
  std::vector<uint32_t> scratch;
  DownscaleFrame(FrameView{image.pixels.data(), image.width, image.height,
                           static_cast<int>(image.Stride())},
                 width, height, small, scratch);
  image.width = width;
  image.height = height;
  image.pixels.resize(small.pixels.size() * 4);
  // Releases the larger buffer the full-size decode left.
  image.pixels.shrink_to_fit();
  std::memcpy(image.pixels.data(), small.pixels.data(), image.pixels.size());
}

void WordsToRgb(Image& image) {
  const size_t count = static_cast<size_t>(image.width) * image.height;
  std::vector<uint8_t> rgb(count * 3);
  for (size_t i = 0; i < count; ++i) {
    uint32_t word;
    // Reads each word natively, so the shifts pick red, green and blue whatever the byte order.
    std::memcpy(&word, &image.pixels[i * 4], 4);
    rgb[i * 3] = static_cast<uint8_t>(word >> 16);
    rgb[i * 3 + 1] = static_cast<uint8_t>(word >> 8);
    rgb[i * 3 + 2] = static_cast<uint8_t>(word);
  }
  image.pixels = std::move(rgb);
  image.format = PixelFormat::Rgb;
}

DecodeResult Decode(std::span<const uint8_t> jpeg, const DecodeLimits& limits,
                    PixelFormat format) {
  // The default status is NotJpeg, so a missing header and a failed header read both report
  // NotJpeg.
  DecodeResult result;
  const std::optional<JpegHeader> header = ReadJpegHeader(jpeg);
  if (!header) return result;
  const TjHandle decoder(tjInitDecompress());
  if (!decoder) {
    result.status = DecodeStatus::OutOfMemory;
    return result;
  }
  // TurboJPEG takes non-const pointers but does not write through them.
  auto* source = const_cast<unsigned char*>(jpeg.data());
  const auto size = static_cast<unsigned long>(jpeg.size());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(decoder.get(), source, size, &width, &height, &subsampling,
                          &colorspace) != 0) {
    return result;
  }
  // From here on, every early return reports Refused.
  result.status = DecodeStatus::Refused;
  // Checked before any pixel memory is allocated; the 64-bit product keeps 60000 x 60000 from
  // overflowing int. The coefficient limit uses the frame header's own figures.
  if (width < 1 || height < 1 || width > limits.maxSide || height > limits.maxSide ||
      static_cast<int64_t>(width) * height > limits.maxPixels ||
      header->coefficientBytes > limits.maxCoefficientBytes) {
    return result;
  }

  const bool fit = limits.fitWidth > 0 && limits.fitHeight > 0;
  // Each side is capped on its own, so 4000 x 500 fit to 1920 x 1080 targets 1920 x 500.
  const int targetWidth = fit ? std::min(width, limits.fitWidth) : width;
  const int targetHeight = fit ? std::min(height, limits.fitHeight) : height;
  const bool shrinkAfter = targetWidth != width || targetHeight != height;
  // Shrinking works on words; a picture for RGB output is converted at the end.
  const PixelFormat decodeFormat = shrinkAfter ? PixelFormat::Rgb24Words : format;
  const tjscalingfactor factor = ScalingFor(width, height, targetWidth, targetHeight);

  Image image;
  // TJSCALED rounds up, so the decoded size never falls below the target. For 2000 x 1200 to 1920
  // x 1080, 1/2 gives 1000 wide, so 1/1 stays and ShrinkWords does the rest.
  image.width = TJSCALED(width, factor);
  image.height = TJSCALED(height, factor);
  image.format = decodeFormat;
  // May throw bad_alloc, which DecodeJpeg turns into OutOfMemory.
  image.pixels.resize(image.Stride() * image.height);

  // The scan limit stops a progressive picture made of thousands of tiny scans, each of
  // which costs a pass over the whole picture.
  int flags = TJFLAG_LIMITSCANS | TJFLAG_ACCURATEDCT;
  if (!limits.acceptWarnings) flags |= TJFLAG_STOPONWARNING;
  if (tjDecompress2(decoder.get(), source, size, image.pixels.data(), image.width,
                    static_cast<int>(image.Stride()), image.height, TjPixelFormat(decodeFormat),
                    flags) != 0) {
    // With acceptWarnings a truncated picture keeps what was decoded, but an error (including the
    // scan limit) still refuses it.
    if (!limits.acceptWarnings || tjGetErrorCode(decoder.get()) != TJERR_WARNING) return result;
  }
  if (image.width > targetWidth || image.height > targetHeight) {
    ShrinkWords(image, targetWidth, targetHeight);
  }
  // Also needed when the decoder's scaling was exact: 3840 x 2160 decodes to words at 1920 x 1080
  // and is only converted here.
  if (image.format != format) WordsToRgb(image);
  result.status = DecodeStatus::Decoded;
  result.image = std::move(image);
  return result;
}

// The one decode that may still run past its budget.
struct OverdueDecode {
  // running is true while a detached worker still decodes. The caller sets it and the abandoned
  // worker clears it, both under this mutex.
  std::mutex mutex;
  std::condition_variable finished;
  bool running = false;
};

// Shared by caller and worker through shared_ptr, so it outlives whichever leaves first. The
// worker sets done and the caller sets abandoned, both under mutex.
struct DecodeJob {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;
  DecodeResult result;
};

}  // namespace

int BytesPerPixel(PixelFormat format) { return format == PixelFormat::Rgb ? 3 : 4; }

std::optional<JpegHeader> ReadJpegHeader(std::span<const uint8_t> jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return std::nullopt;
  size_t pos = 2;
  // Four bytes must remain so the marker and a length can be read.
  while (pos + 4 <= jpeg.size()) {
    if (jpeg[pos] != 0xFF) return std::nullopt;
    const uint8_t marker = jpeg[pos + 1];
    // Skipping one byte lets the next 0xFF start the marker.
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    // TEM and SOI/RST0–7 carry no length.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // markers without a length
      pos += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame before the data
    // The length counts its own two bytes but not the marker.
    const size_t length = (size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3];
    if (length < 2 || pos + 2 + length > jpeg.size()) return std::nullopt;
    if (IsFrameMarker(marker)) {
      const uint8_t* frame = &jpeg[pos + 4];
      const size_t frameLength = length - 2;
      if (frameLength < 6) return std::nullopt;
      JpegHeader header;
      // The frame holds precision, height, width and component count, then three bytes per
      // component whose middle byte has H in the high nibble and V in the low one.
      header.height = (frame[1] << 8) | frame[2];
      header.width = (frame[3] << 8) | frame[4];
      header.progressive = IsProgressiveFrame(marker);
      const size_t components = frame[5];
      if (components == 0 || frameLength < 6 + 3 * components) return std::nullopt;
      size_t maxH = 1, maxV = 1;
      for (size_t i = 0; i < components; ++i) {
        maxH = std::max<size_t>(maxH, frame[7 + 3 * i] >> 4);
        maxV = std::max<size_t>(maxV, frame[7 + 3 * i] & 15);
      }
      if (header.progressive) {
        for (size_t i = 0; i < components; ++i) {
          const size_t h = std::max<size_t>(1, frame[7 + 3 * i] >> 4);
          const size_t v = std::max<size_t>(1, frame[7 + 3 * i] & 15);
          // Blocks of 8 x 8 coefficients of two bytes each, padded to whole MCUs.
          const size_t blocksWide = CeilDiv(CeilDiv(header.width * h, maxH), 8 * h) * h;
          const size_t blocksHigh = CeilDiv(CeilDiv(header.height * v, maxV), 8 * v) * v;
          header.coefficientBytes += blocksWide * blocksHigh * 64 * 2;
        }
      }
      return header;
    }
    // Any other segment is skipped whole.
    pos += 2 + length;
  }
  return std::nullopt;
}

DecodeResult DecodeJpeg(std::span<const uint8_t> jpeg, const DecodeLimits& limits,
                        PixelFormat format) {
  // Only allocation failure is caught; other exceptions pass to the caller.
  try {
    return Decode(jpeg, limits, format);
  } catch (const std::bad_alloc&) {
    DecodeResult result;
    result.status = DecodeStatus::OutOfMemory;
    return result;
  }
}

DecodeResult DecodeJpegWithin(std::shared_ptr<const std::vector<uint8_t>> jpeg,
                              const DecodeLimits& limits, PixelFormat format, int64_t budgetMs) {
  // Shared with the decoding threads, so that one still running at exit finds it.
  static const std::shared_ptr<OverdueDecode> overdue = std::make_shared<OverdueDecode>();
  DecodeResult timedOut;
  timedOut.status = DecodeStatus::TimedOut;
  if (!jpeg) return DecodeResult{};
  // One deadline covers both the wait for an overdue decode and this decode, so budgetMs 0 answers
  // TimedOut at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs);
  {
    std::unique_lock<std::mutex> lock(overdue->mutex);
    // A new worker starts only once the previous overdue one has ended within this call's budget.
    if (!overdue->finished.wait_until(lock, deadline, [&] { return !overdue->running; })) {
      return timedOut;
    }
  }
  const auto job = std::make_shared<DecodeJob>();
  std::thread worker;
  try {
    // Captures shared_ptrs by value so the bytes, the job and the overdue state live on after a
    // detach; limits is copied.
    worker = std::thread([job, jpeg, limits, format, keep = overdue] {
      DecodeResult result = DecodeJpeg(*jpeg, limits, format);
      std::unique_lock<std::mutex> lock(job->mutex);
      job->result = std::move(result);
      job->done = true;
      // Both sides take the job mutex before the overdue mutex. The caller sets abandoned and
      // running before unlocking, so either it sees done or the worker sees abandoned and clears
      // running.
      const bool abandoned = job->abandoned;
      job->finished.notify_all();
      if (abandoned) {
        const std::lock_guard<std::mutex> guard(keep->mutex);
        keep->running = false;
        keep->finished.notify_all();
      }
    });
  } catch (const std::system_error&) {
    // Thread creation failure (std::system_error) is reported as OutOfMemory.
    DecodeResult result;
    result.status = DecodeStatus::OutOfMemory;
    return result;
  }
  std::unique_lock<std::mutex> lock(job->mutex);
  if (job->finished.wait_until(lock, deadline, [&] { return job->done; })) {
    DecodeResult result = std::move(job->result);
    lock.unlock();
    // Joined after unlocking, as the worker still needs the job mutex to finish.
    worker.join();
    return result;
  }
  job->abandoned = true;
  {
    const std::lock_guard<std::mutex> guard(overdue->mutex);
    overdue->running = true;
  }
  lock.unlock();
  // The abandoned worker's result is dropped when it ends.
  worker.detach();
  return timedOut;
}

// The handle may be null; Encode checks it.
JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
  if (handle_) tjDestroy(handle_);
}

std::optional<std::vector<uint8_t>> JpegEncoder::Encode(const uint8_t* pixels, int width,
                                                        int height, size_t stride,
                                                        PixelFormat format, int quality,
                                                        ChromaSampling sampling, DctMethod dct) {
  if (!handle_ || !pixels || width < 1 || height < 1) return std::nullopt;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const int failed =
      tjCompress2(handle_, pixels, width, static_cast<int>(stride), height, TjPixelFormat(format),
                  &buffer, &size, sampling == ChromaSampling::Full ? TJSAMP_444 : TJSAMP_420,
                  quality, dct == DctMethod::Accurate ? TJFLAG_ACCURATEDCT : 0);
  // Owned before checking for failure, so the buffer is freed on every path.
  const std::unique_ptr<unsigned char, TjBufferDeleter> owned(buffer);
  if (failed != 0 || buffer == nullptr || size == 0) return std::nullopt;
  try {
    return std::vector<uint8_t>(buffer, buffer + size);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::vector<uint8_t> EncodeJpeg(const Image& image, int quality, ChromaSampling sampling,
                                DctMethod dct) {
  if (image.width < 1 || image.height < 1 ||
      image.pixels.size() != image.Stride() * static_cast<size_t>(image.height)) {
    return {};
  }
  JpegEncoder encoder;
  return encoder
      .Encode(image.pixels.data(), image.width, image.height, image.Stride(), image.format,
              quality, sampling, dct)
      .value_or(std::vector<uint8_t>{});
}
