#pragma once
// Smooth downscaling of pictures kept as native-endian 32-bit words 0x00RRGGBB (cairo's RGB24
// layout), for the preview of a frame and for pictures larger than the frame.
#include <cstdint>
#include <vector>

// Pixels of a picture in that layout. Borrowed: the owner keeps them unchanged while the view
// is in use.
struct FrameView {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row
};

// A picture in the same layout, rows packed without padding.
struct SmallPicture {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
};

// Resizes the frame to width x height (each no larger than the frame's) with smoothing: halves
// it with 2 x 2 box averages while it is at least twice the target size, then takes area
// averages. `scratch` keeps the halved pictures between calls, so repeated calls allocate
// nothing.
void DownscaleFrame(const FrameView& frame, int width, int height, SmallPicture& out,
                    std::vector<uint32_t>& scratch);
