/*
 * Wraps a Surface in an Image record that adds an origin, a kind and flags, and hands the real
 * work to the surface, font and file functions. Drawing coordinates are in the image's frame, so
 * they are made relative to its origin before the surface sees them: on an image at (10, 5), the
 * point (12, 5) is pixel (2, 0). An Image owns its surface, and gfx_image_free releases both.
 * Drawing needs a surface and IMAGE_DRAWABLE, and otherwise answers TK_NOT_DONE.
 */
#include "toolkit/image/image.h"

#include "toolkit/gfx/scale.h"
#include "toolkit/image/image_file.h"
#include "toolkit/image/image_frame.h"
#include "toolkit/toolkit_status.h"

#include "toolkit/toolkit_pool.h"

namespace {

// A null surface is accepted, for an image with nothing in it. On a null result the surface still
// belongs to the caller, who must release it.
Image* image_new(int32_t x, int32_t y, Surface* surface, int32_t kind, int32_t flags)
{
    Image* image = tk_pool_new<Image>();
    if (image)
        *image = Image{x, y, surface, kind, flags};
    return image;
}

// An Image around a new surface; the surface is released when the record cannot be had.
Image* image_over(Surface* surface, int32_t kind, int32_t flags)
{
    // A null surface means that making or loading it failed, so the creators below can pass their
    // result straight in without a test.
    if (!surface)
        return nullptr;
    Image* image = image_new(0, 0, surface, kind, flags);
    if (!image)
        (void)surface_free(surface);
    return image;
}

// Guards the drawing functions only: an image without the flag still answers queries and can be
// scaled or cut.
bool drawable(const Image* image)
{
    return image && image->surface && (image->flags & IMAGE_DRAWABLE);
}

}  // namespace

// ---- Making and releasing ---------------------------------------------------------------------

Image* gfx_image_create(Size size, int32_t bpp, int32_t flags)
{
    int32_t layout = bpp == 16 ? PIXEL_RGB565 : PIXEL_ARGB8888;
    return image_over(surface_new(size.width, size.height, bpp, layout), IMAGE_KIND_BLANK, flags);
}

// The length is ignored and the loader gets the path alone, so the path must be zero-terminated.
Image* gfx_image_load(const char* path, int32_t /*path_length*/, int32_t flags)
{
    return image_over(gfx_load_image(path), IMAGE_KIND_FILE, flags);
}

Image* gfx_image_load_within(const char* path, int32_t flags, int64_t max_pixels)
{
    return image_over(gfx_load_image_within(path, max_pixels), IMAGE_KIND_FILE, flags);
}

Image* gfx_image_load_bmp(const char* path, int32_t /*path_length*/, int32_t flags)
{
    return image_over(gfx_load_bmp(path), IMAGE_KIND_FILE, flags);
}

Image* gfx_image_load_jpeg(const char* path, int32_t /*path_length*/, int32_t flags)
{
    return image_over(gfx_load_jpeg(path), IMAGE_KIND_FILE, flags);
}

// Null is accepted, and the answer is TK_OK whatever the two releases report. The surface goes
// first because its pointer is read from the record.
int32_t gfx_image_free(Image* image)
{
    if (image) {
        if (image->surface)
            (void)surface_free(image->surface);
        (void)ui_pool_free(image);
    }
    return TK_OK;
}

Image* gfx_image_scale(Image* image, int32_t w, int32_t h)
{
    if (!image || !surface_usable(image->surface))
        return nullptr;
    // The copy takes over kind and flags but not the origin, since image_over places it at (0, 0).
    // The source image remains the caller's to free.
    return image_over(surface_scaled_copy(image->surface, w, h), image->kind, image->flags);
}

// A rect that misses the image still gives an Image, one without a surface. Null is left for
// missing arguments, a view that cannot be made, or no memory for the record.
Image* gfx_image_sub_image(const Image* image, const Rect* rect, bool keep_origin)
{
    if (!image || !rect)
        return nullptr;
    Rect whole = image_frame(image);
    Rect part{};
    bool meets = rect_intersect(&part, &whole, rect) == TK_OK && !rect_is_empty(&part);
    Surface* view = nullptr;
    if (meets && image->surface) {
        // The part is in frame coordinates, while the view is cut in the surface's own.
        Rect inside = image_frame_to_surface(image, part);
        view = surface_sub_view(image->surface, &inside);
        if (!view)
            return nullptr;
    }
    // The new origin is where the part begins within rect: with the image at x 10, a rect starting
    // at 4 gives 6, and one starting at 15 gives 0. With keep_origin the part stays at its place
    // in the parent's frame, here 10 or 15.
    int32_t x = rect->left < image->x ? frame_sub(image->x, rect->left) : 0;
    int32_t y = rect->top < image->y ? frame_sub(image->y, rect->top) : 0;
    if (keep_origin) {
        x = part.left;
        y = part.top;
    }
    Image* sub = image_new(x, y, view, image->kind, image->flags);
    // image_new, unlike image_over, does not release the surface on failure, so the view is
    // released here.
    if (!sub && view)
        (void)surface_free(view);
    return sub;
}

// ---- Queries and size -------------------------------------------------------------------------

int32_t gfx_image_resize(Image* image, const Size* size)
{
    return image ? surface_resize(image->surface, size) : TK_NOT_DONE;
}

int32_t gfx_image_bpp(const Image* image)
{
    // -1 covers both a null image and one without a surface.
    return image && image->surface ? image->surface->bpp : -1;
}

int32_t gfx_image_get_size(const Image* image, Size* size)
{
    // Only a null argument fails; an image without a surface reports 0 x 0 with TK_OK.
    if (!image || !size)
        return TK_NOT_DONE;
    *size = image->surface ? Size{image->surface->width, image->surface->height} : Size{0, 0};
    return TK_OK;
}

int32_t gfx_image_get_rect(const Image* image, Rect* rect)
{
    if (!image || !rect)
        return TK_NOT_DONE;
    *rect = image_frame(image);
    return TK_OK;
}

bool gfx_image_is_empty(const Image* image)
{
    return !image || !image->surface;
}

// ---- Drawing ----------------------------------------------------------------------------------

int32_t gfx_draw_line(Image* image, const Pen* pen, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    if (!drawable(image))
        return TK_NOT_DONE;
    return surface_draw_line(image->surface, pen, frame_sub(x0, image->x), frame_sub(y0, image->y),
                             frame_sub(x1, image->x), frame_sub(y1, image->y));
}

int32_t gfx_draw_rect(Image* image, const Brush* brush, const Pen* pen, int32_t x, int32_t y,
                      int32_t w, int32_t h)
{
    if (!drawable(image))
        return TK_NOT_DONE;
    // Only the corner is shifted; width and height are lengths and do not depend on the origin.
    return surface_draw_rect(image->surface, brush, pen, frame_sub(x, image->x),
                             frame_sub(y, image->y), w, h);
}

int32_t gfx_draw_round_rect(Image* image, const Brush* brush, Pen* pen, int32_t x, int32_t y,
                            int32_t w, int32_t h, int32_t a, int32_t b)
{
    if (!drawable(image))
        return TK_NOT_DONE;
    return surface_draw_round_rect(image->surface, brush, pen, frame_sub(x, image->x),
                                   frame_sub(y, image->y), w, h, a, b);
}

int32_t gfx_fill_gradient(Image* image, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t c0,
                          uint32_t c1)
{
    if (!drawable(image))
        return TK_NOT_DONE;
    return surface_fill_gradient(image->surface, frame_sub(x, image->x), frame_sub(y, image->y), w,
                                 h, c0, c1);
}

int32_t gfx_fill_rect(Image* image, uint32_t colour, const Rect* rect)
{
    if (!drawable(image))
        return TK_NOT_DONE;
    // Without a rect there is nothing to shift, so the null goes on to surface_fill_rect as it is.
    if (!rect)
        return surface_fill_rect(image->surface, colour, nullptr);
    Rect inside = image_frame_to_surface(image, *rect);
    return surface_fill_rect(image->surface, colour, &inside);
}

int32_t gfx_draw_text(Image* image, const TextStyle* style, const char* text, int32_t length,
                      const Rect* rect)
{
    // A length of 0 or less is refused, so -1 cannot be used to mean text up to its terminating
    // zero.
    if (!drawable(image) || length <= 0 || !rect)
        return TK_NOT_DONE;
    Rect inside = image_frame_to_surface(image, *rect);
    return font_draw_text(image->surface, style, text, length, &inside);
}

int32_t gfx_draw_text_wrapped(Image* image, const TextStyle* style, const char* text,
                              int32_t length, const Rect* rect)
{
    if (!drawable(image) || length <= 0 || !rect)
        return TK_NOT_DONE;
    Rect inside = image_frame_to_surface(image, *rect);
    return font_draw_text_wrapped(image->surface, style, text, length, &inside);
}
