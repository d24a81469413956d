#include "codec/scale.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace {

constexpr uint32_t kRedBlue = 0x00FF00FF;
constexpr uint32_t kGreen = 0x0000FF00;

// Four pixels at a time, seen either as 32-bit pixels or as 16-bit lanes. Plain compiler
// vectors: SSE2 on x86-64, NEON on ARM, scalar code elsewhere.
using Pixels4 = uint32_t __attribute__((vector_size(16)));
using Lanes8 = uint16_t __attribute__((vector_size(16)));

// Averages of four pixels, channel by channel: red and blue travel together in one word,
// green in another, each in a lane wide enough for the sum. Works alike on one pixel and
// on vectors of four.
template <typename P>
inline P Average4(P a, P b, P c, P d) {
  const P redBlue = (a & kRedBlue) + (b & kRedBlue) + (c & kRedBlue) + (d & kRedBlue);
  const P green = (a & kGreen) + (b & kGreen) + (c & kGreen) + (d & kGreen);
  return (((redBlue + 0x00020002u) >> 2) & kRedBlue) | (((green + 0x00000200u) >> 2) & kGreen);
}

// 2 x 2 box average; an odd last row or column is dropped.
void Halve(const uint32_t* source, int width, int height, size_t strideWords, uint32_t* out) {
  const int outWidth = width / 2;
  const int outHeight = height / 2;
  for (int y = 0; y < outHeight; ++y) {
    const uint32_t* row0 = source + static_cast<size_t>(2 * y) * strideWords;
    const uint32_t* row1 = row0 + strideWords;
    uint32_t* target = out + static_cast<size_t>(y) * outWidth;
    int x = 0;
    for (; x + 4 <= outWidth; x += 4) {
      Pixels4 top[2], bottom[2];
      std::memcpy(top, row0 + 2 * x, sizeof top);
      std::memcpy(bottom, row1 + 2 * x, sizeof bottom);
      const Pixels4 result =
          Average4(__builtin_shufflevector(top[0], top[1], 0, 2, 4, 6),
                   __builtin_shufflevector(top[0], top[1], 1, 3, 5, 7),
                   __builtin_shufflevector(bottom[0], bottom[1], 0, 2, 4, 6),
                   __builtin_shufflevector(bottom[0], bottom[1], 1, 3, 5, 7));
      std::memcpy(target + x, &result, sizeof result);
    }
    for (; x < outWidth; ++x) {
      target[x] = Average4(row0[2 * x], row0[2 * x + 1], row1[2 * x], row1[2 * x + 1]);
    }
  }
}

// The source pixels that make up each output pixel of an area-average resample along one
// axis: output i takes `taps` neighbouring source pixels from `first[i]` on, weighted by
// weights[i * taps + k] in 1/256 (adding up to 256). Every output has the same number of
// taps, padded with zero weights, so that the loops below have a fixed trip count.
struct AreaTaps {
  int taps = 1;
  std::vector<int> first;
  std::vector<uint32_t> weights;

  AreaTaps(int sourceSize, int outSize) : first(outSize) {
    const double scale = static_cast<double>(sourceSize) / outSize;
    const auto span = [&](int i) {
      const double begin = i * scale;
      const double end = std::min((i + 1) * scale, static_cast<double>(sourceSize));
      const int from = std::min(static_cast<int>(begin), sourceSize - 1);
      const int to = std::clamp(static_cast<int>(std::ceil(end)) - 1, from, sourceSize - 1);
      return std::pair{from, to};
    };
    for (int i = 0; i < outSize; ++i) {
      const auto [from, to] = span(i);
      taps = std::max(taps, to - from + 1);
    }
    taps = std::min(taps, sourceSize);
    weights.assign(static_cast<size_t>(outSize) * taps, 0);
    for (int i = 0; i < outSize; ++i) {
      const auto [from, to] = span(i);
      // Near the far edge the padding goes in front, so no tap reads past the last pixel.
      first[i] = std::min(from, sourceSize - taps);
      uint32_t* w = &weights[static_cast<size_t>(i) * taps];
      const double begin = i * scale;
      const double end = std::min((i + 1) * scale, static_cast<double>(sourceSize));
      uint32_t sum = 0;
      int largest = from - first[i];
      for (int j = from; j <= to; ++j) {
        const double overlap = std::min<double>(j + 1, end) - std::max<double>(j, begin);
        const int k = j - first[i];
        w[k] = static_cast<uint32_t>(std::lround(256.0 * std::max(overlap, 0.0) / scale));
        sum += w[k];
        if (w[k] > w[largest]) largest = k;
      }
      // Rounding may leave the sum off by one or two; the largest tap absorbs it so that a
      // plain color keeps its exact value.
      w[largest] += 256 - sum;
    }
  }
};

// One output pixel from `taps` source pixels `step` words apart.
template <int Taps>
inline uint32_t Weighted(const uint32_t* pixel, size_t step, const uint32_t* weights,
                         int taps) {
  if constexpr (Taps > 0) taps = Taps;
  uint32_t redBlue = 0x00800080;  // rounding
  uint32_t green = 0x00008000;
  for (int k = 0; k < taps; ++k) {
    const uint32_t p = pixel[k * step];
    redBlue += (p & kRedBlue) * weights[k];
    green += (p & kGreen) * weights[k];
  }
  return ((redBlue >> 8) & kRedBlue) | ((green >> 8) & kGreen);
}

// Resamples every row of the source to the output width.
template <int Taps>
void ResampleRows(const uint32_t* source, size_t strideWords, int rows, const AreaTaps& columns,
                  uint32_t* out, int outWidth) {
  for (int y = 0; y < rows; ++y) {
    const uint32_t* row = source + static_cast<size_t>(y) * strideWords;
    uint32_t* target = out + static_cast<size_t>(y) * outWidth;
    for (int x = 0; x < outWidth; ++x) {
      target[x] = Weighted<Taps>(row + columns.first[x], 1,
                                 &columns.weights[static_cast<size_t>(x) * columns.taps],
                                 columns.taps);
    }
  }
}

// Resamples every column of the source to the output height. The weights are the same
// along a row, so four pixels go through at once: red and blue as 16-bit lanes of one
// vector, green of another, each product below 2^16.
void ResampleColumns(const uint32_t* source, size_t strideWords, int width, const AreaTaps& rows,
                     uint32_t* out, int outHeight) {
  const int taps = rows.taps;
  for (int y = 0; y < outHeight; ++y) {
    const uint32_t* top = source + static_cast<size_t>(rows.first[y]) * strideWords;
    const uint32_t* weights = &rows.weights[static_cast<size_t>(y) * taps];
    uint32_t* target = out + static_cast<size_t>(y) * width;
    int x = 0;
    for (; x + 4 <= width; x += 4) {
      Lanes8 redBlue = Lanes8{} + static_cast<uint16_t>(0x80);  // rounding
      Lanes8 green = Lanes8{} + static_cast<uint16_t>(0x80);
      for (int k = 0; k < taps; ++k) {
        Pixels4 p;
        std::memcpy(&p, top + static_cast<size_t>(k) * strideWords + x, sizeof p);
        const auto weight = static_cast<uint16_t>(weights[k]);
        redBlue += reinterpret_cast<Lanes8>(p & kRedBlue) * weight;
        green += reinterpret_cast<Lanes8>((p >> 8) & 0xFFu) * weight;
      }
      const Pixels4 result = ((reinterpret_cast<Pixels4>(redBlue) >> 8) & kRedBlue) |
                             (((reinterpret_cast<Pixels4>(green) >> 8) & 0xFFu) << 8);
      std::memcpy(target + x, &result, sizeof result);
    }
    for (; x < width; ++x) target[x] = Weighted<0>(top + x, strideWords, weights, taps);
  }
}

}  // namespace

void DownscaleFrame(const FrameView& frame, int width, int height, SmallPicture& out,
                    std::vector<uint32_t>& scratch) {
  out.width = width;
  out.height = height;
  out.pixels.assign(static_cast<size_t>(width) * height, 0);
  if (frame.data == nullptr || frame.width <= 0 || frame.height <= 0 || width <= 0 ||
      height <= 0) {
    return;
  }

  // How often the frame can be halved, and room for every halved picture and the column
  // pass.
  int halvings = 0;
  size_t scratchWords = 0;
  int w = frame.width;
  for (int h = frame.height; w >= 2 * width && h >= 2 * height; w /= 2, h /= 2) {
    ++halvings;
    scratchWords += static_cast<size_t>(w / 2) * (h / 2);
  }
  scratchWords += static_cast<size_t>(w) * height;
  if (scratch.size() < scratchWords) scratch.resize(scratchWords);

  const auto* source = reinterpret_cast<const uint32_t*>(frame.data);
  size_t strideWords = static_cast<size_t>(frame.stride) / 4;
  int sourceWidth = frame.width;
  int sourceHeight = frame.height;
  uint32_t* spare = scratch.data();
  for (int i = 0; i < halvings; ++i) {
    Halve(source, sourceWidth, sourceHeight, strideWords, spare);
    source = spare;
    sourceWidth /= 2;
    sourceHeight /= 2;
    strideWords = static_cast<size_t>(sourceWidth);
    spare += static_cast<size_t>(sourceWidth) * sourceHeight;
  }

  // What is left (for a 1920 x 1080 frame a factor just under two) goes through an area
  // average in two passes, which keeps every source pixel's share, so fine detail turns
  // into its mean color instead of a moire. The vertical pass comes first, while the rows
  // are long and the work vectorises.
  const AreaTaps rows(sourceHeight, height);
  const AreaTaps columns(sourceWidth, width);
  uint32_t* tall = spare;  // sourceWidth x height
  ResampleColumns(source, strideWords, sourceWidth, rows, tall, height);
  // After the halvings three taps are the usual case.
  switch (columns.taps) {
    case 2:
      ResampleRows<2>(tall, sourceWidth, height, columns, out.pixels.data(), width);
      break;
    case 3:
      ResampleRows<3>(tall, sourceWidth, height, columns, out.pixels.data(), width);
      break;
    default:
      ResampleRows<0>(tall, sourceWidth, height, columns, out.pixels.data(), width);
      break;
  }
}

