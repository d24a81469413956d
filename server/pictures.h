#pragma once
// The standing pictures the display shows: the logo (start-up picture), the blank picture
// used as background, and a black picture of the frame size. Loaded at start-up and again
// after an upload or a slot reset; owned here, named by PictureId in the display record.
// All pictures are cairo RGB24 image surfaces.
#include <cstdint>
#include <span>
#include <string>

#include "server/cairo_holders.h"

struct Pictures {
  SurfacePtr logo;   // the stored logo, the built-in start-up picture, or none
  SurfacePtr blank;  // the stored blank picture, black of frame size, or none
  SurfacePtr black;  // black, frame size
};

// Where the standing pictures come from (settings `defaultlogo` and `blankfile`): an empty
// path means the built-in start-up picture for the logo and a black picture for the blank.
struct PictureSources {
  std::string defaultLogo;
  std::string blankFile;
};

inline constexpr const char* kLogoLoadError = "ERROR: Can't load default logo file";
inline constexpr const char* kBlankLoadError = "ERROR: Can't load blank file";

// Which named files could not be loaded (missing, empty or not a picture). Such a picture
// is none: the renderer shows its own error for a missing logo and skips a missing blank
// background. The caller reports kLogoLoadError / kBlankLoadError.
struct LoadPicturesResult {
  bool logoFailed = false;
  bool blankFailed = false;
};

// (Re)builds all three pictures; width and height are the frame size.
LoadPicturesResult LoadPictures(Pictures& pictures, const PictureSources& sources, int width,
                                int height);

// Pictures wider or higher than this are refused: a picture is decoded whole into memory,
// and a small file can claim an enormous size. 8K UHD (7680 x 4320) fits.
inline constexpr int kMaxPictureSide = 8192;

// A JPEG decoded into an RGB24 surface; none when the bytes are not a JPEG this server can
// show (or it is larger than kMaxPictureSide).
SurfacePtr DecodePicture(std::span<const uint8_t> bytes);

// The picture in a file; none when the file is missing, empty, unreadable or not a picture.
SurfacePtr LoadPictureFile(const std::string& path);

// The built-in start-up picture, decoded (1500 x 844).
SurfacePtr StartupPicture();

// A black RGB24 picture; none when the size cannot be made.
SurfacePtr BlackPicture(int width, int height);
