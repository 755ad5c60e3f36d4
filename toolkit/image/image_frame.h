// Coordinate arithmetic shared by the Image calls: an Image's rectangle, and moving values from
// the Image's coordinate system to its surface's. Sums saturate at the int32 range, so that
// callers' coordinates far outside any surface stay far outside instead of wrapping into it.
#pragma once

#include "toolkit/gfx/rect.h"
#include "toolkit/image/image.h"

#include <algorithm>
#include <cstdint>

inline int32_t frame_saturate(int64_t v)
{
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// a - b, saturated.
inline int32_t frame_sub(int32_t a, int32_t b)
{
    return frame_saturate(int64_t{a} - b);
}

// r moved by (dx, dy), 64-bit offsets, saturated.
inline Rect frame_shift(const Rect& r, int64_t dx, int64_t dy)
{
    return Rect{frame_saturate(r.left + dx), frame_saturate(r.top + dy),
                frame_saturate(r.right + dx), frame_saturate(r.bottom + dy)};
}

// {x, y, x + surface width, y + surface height}; empty at the origin without surface.
inline Rect image_frame(const Image* image)
{
    int32_t w = image->surface ? image->surface->width : 0;
    int32_t h = image->surface ? image->surface->height : 0;
    return Rect{image->x, image->y, frame_saturate(int64_t{image->x} + w),
                frame_saturate(int64_t{image->y} + h)};
}

// A rect of the Image's coordinate system in its surface's.
inline Rect image_frame_to_surface(const Image* image, const Rect& r)
{
    return frame_shift(r, -int64_t{image->x}, -int64_t{image->y});
}
