#pragma once
// Owning holders for cairo handles, so that every surface and context is released exactly once.
#include <cairo.h>

#include <memory>

struct CairoSurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoContextDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter>;
using ContextPtr = std::unique_ptr<cairo_t, CairoContextDeleter>;

// A new reference to a surface that someone else owns.
inline SurfacePtr ShareSurface(cairo_surface_t* surface) {
  return SurfacePtr(surface ? cairo_surface_reference(surface) : nullptr);
}
