#pragma once
// The standing pictures the display shows: the logo (start-up picture), the blank picture
// used as background, and a black picture of the frame size. Loaded at start-up and again
// after an upload or a slot reset; owned here, named by PictureId in the display record.
// All pictures are cairo RGB24 image surfaces.
#include <cstdint>
#include <span>
#include <string>

#include "codec/jpeg.h"
#include "server/cairo_holders.h"

struct Pictures {
  SurfacePtr logo;     // the stored logo, the built-in start-up picture, or none
  SurfacePtr blank;    // the stored blank picture, black of frame size, or none
  SurfacePtr black;    // black, frame size
  SurfacePtr builtIn;  // the built-in start-up picture, decoded once
};

// Where the standing pictures come from (settings `defaultlogo` and `blankfile`): an empty
// path means the built-in start-up picture for the logo and a black picture for the blank.
struct PictureSources {
  std::string defaultLogo;
  std::string blankFile;
};

inline constexpr const char* kLogoLoadError = "ERROR: Can't load default logo file";
inline constexpr const char* kBlankLoadError = "ERROR: Can't load blank file";

// Which named files could not be loaded (missing, empty, too large or not a picture). A
// missing or empty file leaves its picture none (the renderer shows its own error for a
// missing logo and skips a missing blank background); a file that is there but cannot be
// used is replaced by the built-in picture, so a bad file never keeps the display from
// starting. The caller reports kLogoLoadError / kBlankLoadError.
struct LoadPicturesResult {
  bool logoFailed = false;
  bool blankFailed = false;
};

// (Re)builds all three pictures; width and height are the frame size. The built-in start-up
// picture is decoded once and kept in `builtIn`.
LoadPicturesResult LoadPictures(Pictures& pictures, const PictureSources& sources, int width,
                                int height);

// Pictures wider or higher than this are refused, whatever their file size.
inline constexpr int kMaxPictureSide = 8192;
// A stored picture is kept no larger than the frame: wider or higher pictures are reduced
// once, when they are decoded, so that no picture costs more than a frame to hold or draw.
inline constexpr int kPictureFitWidth = 1920;
inline constexpr int kPictureFitHeight = 1080;
// Picture files are read up to this size (the largest upload); larger ones are refused.
inline constexpr int64_t kMaxPictureFileBytes = 64 * 1024 * 1024;
// How long decoding one picture may take before it is given up.
inline constexpr int64_t kDecodeBudgetMs = 5000;

// The limits every picture from outside is decoded with.
DecodeLimits PictureDecodeLimits();

// A decoded picture (Rgb24Words) as an RGB24 surface; none when the surface cannot be made.
SurfacePtr SurfaceFromImage(const Image& image);

// A JPEG decoded into an RGB24 surface no larger than the frame; none when the bytes are not
// a JPEG this server can show within the limits.
SurfacePtr DecodePicture(std::span<const uint8_t> bytes);

enum class PictureFileStatus { Loaded, Missing, Unusable };
struct PictureFile {
  PictureFileStatus status = PictureFileStatus::Missing;
  SurfacePtr picture;
};

// The picture in a file. Missing: no such file, or it is empty. Unusable: not a regular file,
// unreadable, larger than kMaxPictureFileBytes, or not a picture within the limits.
PictureFile LoadPictureFile(const std::string& path);

// The built-in start-up picture, decoded (1500 x 844).
SurfacePtr StartupPicture();

// A black RGB24 picture; none when the size cannot be made.
SurfacePtr BlackPicture(int width, int height);
