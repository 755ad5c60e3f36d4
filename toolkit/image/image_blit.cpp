// Blits between Images (and from bare Surfaces): the clipping of two requests against two
// images, and the tiling of a request with one source tile.
#include "toolkit/gfx/blend.h"
#include "toolkit/image/image.h"
#include "toolkit/image/image_frame.h"
#include "toolkit/toolkit_status.h"

namespace {

// A blit source: its surface, its rectangle in its own coordinates, and whether it may be read.
struct BlitSource {
    const Surface* surface;
    Rect frame;
    bool readable;
};

BlitSource source_of(const Image* image)
{
    if (!image)
        return BlitSource{nullptr, Rect{}, false};
    return BlitSource{image->surface, image_frame(image), (image->flags & IMAGE_BLIT_SOURCE) != 0};
}

BlitSource source_of(const Surface* surface)
{
    if (!surface)
        return BlitSource{nullptr, Rect{}, false};
    return BlitSource{surface, Rect{0, 0, surface->width, surface->height}, true};
}

bool blit_allowed(const Image* destination, const BlitSource& source)
{
    return destination && destination->surface && (destination->flags & IMAGE_DRAWABLE) &&
           source.surface && source.readable;
}

// The part of a request inside a frame, relative to the request's top-left corner; empty (but
// placed) when they do not meet.
Rect relative_part(const Rect& frame, const Rect& request)
{
    Rect part{};
    if (rect_intersect(&part, &frame, &request) != TK_OK)
        return Rect{0, 0, 0, 0};
    return frame_shift(part, -int64_t{request.left}, -int64_t{request.top});
}

int32_t blit(Image* destination, const BlitSource& source, const Rect* destination_rect,
             const Rect* source_rect, int32_t alpha, int32_t mode)
{
    if (!blit_allowed(destination, source))
        return TK_NOT_DONE;
    Rect dframe = image_frame(destination);
    Rect drequest = destination_rect ? *destination_rect : dframe;
    Rect srequest = source_rect ? *source_rect : source.frame;
    Rect d = relative_part(dframe, drequest);
    Rect s = relative_part(source.frame, srequest);
    Rect both{};
    if (rect_is_empty(&d) || rect_is_empty(&s) || rect_intersect(&both, &d, &s) != TK_OK ||
        rect_is_empty(&both))
        return TK_OK;
    // Back to each request's corner, then into each surface's coordinates.
    Rect darea = frame_shift(both, int64_t{drequest.left} - destination->x,
                             int64_t{drequest.top} - destination->y);
    Rect sarea = frame_shift(both, int64_t{srequest.left} - source.frame.left,
                             int64_t{srequest.top} - source.frame.top);
    return gfx_surface_blend(destination->surface, source.surface, &darea, &sarea, alpha, mode);
}

int32_t blit_tiled(Image* destination, const BlitSource& source, const Rect* destination_rect,
                   const Rect* source_rect, int32_t alpha, int32_t mode)
{
    if (!destination || !source.surface)
        return TK_NOT_DONE;
    Rect area = destination_rect ? *destination_rect : image_frame(destination);
    Rect tile = source_rect ? *source_rect : source.frame;
    int64_t tw = int64_t{tile.right} - tile.left;
    int64_t th = int64_t{tile.bottom} - tile.top;
    // An empty tile would never cover the area.
    if (tw <= 0 || th <= 0)
        return TK_NOT_DONE;
    if (rect_is_empty(&area))
        return int32_t(tw);
    if (!blit_allowed(destination, source))
        return TK_NOT_DONE;
    // Only tiles meeting the destination image can draw; the first of them keeps its place in
    // the grid that starts at the area's corner.
    Rect frame = image_frame(destination);
    Rect visible{};
    if (rect_intersect(&visible, &area, &frame) != TK_OK || rect_is_empty(&visible))
        return int32_t(tw);
    int64_t y0 = area.top + (int64_t{visible.top} - area.top) / th * th;
    int64_t x0 = area.left + (int64_t{visible.left} - area.left) / tw * tw;
    for (int64_t y = y0; y < visible.bottom; y += th) {
        int64_t h = std::min<int64_t>(th, area.bottom - y);
        for (int64_t x = x0; x < visible.right; x += tw) {
            int64_t w = std::min<int64_t>(tw, area.right - x);
            Rect to{int32_t(x), int32_t(y), int32_t(x + w), int32_t(y + h)};
            Rect from{tile.left, tile.top, int32_t(tile.left + w), int32_t(tile.top + h)};
            if (blit(destination, source, &to, &from, alpha, mode) != TK_OK)
                return TK_NOT_DONE;
        }
    }
    return int32_t(tw);
}

}  // namespace

int32_t gfx_blit(Image* destination, const Image* source, const Rect* destination_rect,
                 const Rect* source_rect, int32_t alpha, int32_t mode)
{
    return blit(destination, source_of(source), destination_rect, source_rect, alpha, mode);
}

int32_t gfx_blit_surface(Image* destination, const Surface* source, const Rect* destination_rect,
                         const Rect* source_rect, int32_t alpha, int32_t mode)
{
    return blit(destination, source_of(source), destination_rect, source_rect, alpha, mode);
}

int32_t gfx_blit_tiled(Image* destination, const Image* source, const Rect* destination_rect,
                       const Rect* source_rect, int32_t alpha, int32_t mode)
{
    if (!source)
        return TK_NOT_DONE;
    return blit_tiled(destination, source_of(source), destination_rect, source_rect, alpha, mode);
}

int32_t gfx_blit_surface_tiled(Image* destination, const Surface* source,
                               const Rect* destination_rect, const Rect* source_rect,
                               int32_t alpha, int32_t mode)
{
    return blit_tiled(destination, source_of(source), destination_rect, source_rect, alpha, mode);
}
