// Blits between Images (and from bare Surfaces): the clipping of two requests against two
// images, and the tiling of a request with one source tile.
#include "toolkit/gfx/blend.h"
#include "toolkit/image/blit_record.h"
#include "toolkit/image/image.h"
#include "toolkit/image/image_frame.h"
#include "toolkit/toolkit_status.h"

#include <algorithm>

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

// Tells the observer (toolkit/image/blit_record.h) of a picture about to be drawn: where its
// pixels go and the source part they come from, both in their images' coordinates.
void record(const Image* destination, const BlitSource& source, const Rect& picture,
            const Rect& part, bool tiled, int32_t mode)
{
    const BlitRecordOps* ops = blit_record_ops();
    if (!ops || !ops->picture || rect_is_empty(&picture) || rect_is_empty(&part))
        return;
    BlitRecordPicture p{destination->surface,
                        image_frame_to_surface(destination, picture),
                        Rect{0, 0, destination->surface->width, destination->surface->height},
                        source.surface,
                        frame_shift(part, -int64_t{source.frame.left}, -int64_t{source.frame.top}),
                        tiled,
                        mode};
    ops->picture(blit_record_context(), &p);
}

// A blit of one picture; report: whether the observer hears of it (not of a tile).
int32_t blit(Image* destination, const BlitSource& source, const Rect* destination_rect,
             const Rect* source_rect, int32_t alpha, int32_t mode, bool report)
{
    if (!blit_allowed(destination, source))
        return TK_NOT_DONE;
    Rect dframe = image_frame(destination);
    Rect drequest = destination_rect ? *destination_rect : dframe;
    Rect srequest = source_rect ? *source_rect : source.frame;
    Rect d = relative_part(dframe, drequest);
    Rect s = relative_part(source.frame, srequest);
    if (report && blit_record_ops()) {
        // The source part's pixels from the request's corner, as far as the request reaches.
        Rect sized{s.left, s.top, std::min(s.right, frame_saturate(int64_t{drequest.right} - drequest.left)),
                   std::min(s.bottom, frame_saturate(int64_t{drequest.bottom} - drequest.top))};
        record(destination, source, frame_shift(sized, drequest.left, drequest.top),
               frame_shift(s, srequest.left, srequest.top), false, mode);
    }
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

// The part of a tile inside its source's frame (empty when they do not meet).
Rect meet_frame(const Rect& frame, const Rect& tile)
{
    Rect part{};
    if (rect_intersect(&part, &frame, &tile) != TK_OK)
        return Rect{0, 0, 0, 0};
    return part;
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
    record(destination, source, area, meet_frame(source.frame, tile), true, mode);
    int64_t y0 = area.top + (int64_t{visible.top} - area.top) / th * th;
    int64_t x0 = area.left + (int64_t{visible.left} - area.left) / tw * tw;
    for (int64_t y = y0; y < visible.bottom; y += th) {
        int64_t h = std::min<int64_t>(th, area.bottom - y);
        for (int64_t x = x0; x < visible.right; x += tw) {
            int64_t w = std::min<int64_t>(tw, area.right - x);
            Rect to{int32_t(x), int32_t(y), int32_t(x + w), int32_t(y + h)};
            Rect from{tile.left, tile.top, int32_t(tile.left + w), int32_t(tile.top + h)};
            if (blit(destination, source, &to, &from, alpha, mode, false) != TK_OK)
                return TK_NOT_DONE;
        }
    }
    return int32_t(tw);
}

}  // namespace

int32_t gfx_blit(Image* destination, const Image* source, const Rect* destination_rect,
                 const Rect* source_rect, int32_t alpha, int32_t mode)
{
    return blit(destination, source_of(source), destination_rect, source_rect, alpha, mode, true);
}

int32_t gfx_blit_surface(Image* destination, const Surface* source, const Rect* destination_rect,
                         const Rect* source_rect, int32_t alpha, int32_t mode)
{
    return blit(destination, source_of(source), destination_rect, source_rect, alpha, mode, true);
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
