#pragma once
// The standing pictures the display shows: the logo (start-up picture), the blank picture
// used as background, and a black picture of the frame size. Loaded at start-up and again
// after an upload or a slot reset; owned here, named by PictureId in the display record.
#include <string>

#include "server/cairo_holders.h"

struct Pictures {
  SurfacePtr logo;   // the stored logo, or the built-in start-up picture
  SurfacePtr blank;  // the stored blank picture, or none
  SurfacePtr black;  // black, frame size
};

// Where the standing pictures come from: empty paths mean the built-in picture (logo) and
// a black picture (blank).
struct PictureSources {
  std::string defaultLogo;  // setting `defaultlogo`
  std::string blankFile;    // setting `blankfile`
};

// Result of a load: which pictures could not be read from their files. A picture that
// cannot be loaded keeps the built-in or black fallback so the display always has one.
struct LoadPicturesResult {
  bool logoFailed = false;   // "ERROR: Can't load default logo file"
  bool blankFailed = false;  // "ERROR: Can't load blank file"
};

LoadPicturesResult LoadPictures(Pictures& pictures, const PictureSources& sources, int width,
                                int height);
