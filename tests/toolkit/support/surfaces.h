// Test support for surfaces: owning handles, pixel reads as colours, small builders.
#pragma once

#include "toolkit/gfx/surface.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

struct SurfaceFree {
    void operator()(Surface* s) const
    {
        (void)surface_free(s);
    }
};
using SurfacePtr = std::unique_ptr<Surface, SurfaceFree>;

// The stored value of pixel (x, y), read by depth.
uint32_t pixel_value(const Surface* s, int32_t x, int32_t y);
// Its colour 0xAARRGGBB, decoded by the surface's layout.
uint32_t pixel_colour(const Surface* s, int32_t x, int32_t y);
// Every pixel's colour, row by row.
std::vector<uint32_t> surface_colours(const Surface* s);
// Every pixel's stored value, row by row.
std::vector<uint32_t> surface_values(const Surface* s);
// A surface_new whose pixels are the given colours (row by row, width x height of them).
SurfacePtr surface_from_colours(int32_t width, int32_t height, int32_t bpp, int32_t layout,
                                const std::vector<uint32_t>& colours);
// The surface as text, one line per row and one character per pixel: the legend's character for
// a colour it names, '?' for any other (pictures of small drawings that read like the drawing).
std::string surface_art(const Surface* s, const std::vector<std::pair<uint32_t, char>>& legend);
// "0xAARRGGBB" for messages.
std::string colour_text(uint32_t colour);
