// Painting the SDL host's dirty areas and copying them to its windows.
#include "toolkit/host/sdl_host_record.h"

#include "toolkit/gfx/surface.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/window/window.h"
#include "toolkit/window/window_manager.h"

#include "base/trace/trace.h"

#include <SDL_shape.h>

#include <cstddef>
#include <cstring>

namespace {

// Copies area of a 32-bit picture to an SDL window (zoomed).
void present(SdlHost* host, SDL_Window* window, const Surface* back, const Rect* area_in)
{
    Rect area = *area_in;
    SDL_Surface* target = SDL_GetWindowSurface(window);
    SDL_Surface* source = back ? SDL_CreateRGBSurfaceWithFormatFrom(
                                     back->pixels, back->width, back->height, 32, back->stride,
                                     SDL_PIXELFORMAT_ARGB8888)
                               : nullptr;
    if (!target || !source) {
        KV_TRACE(TRACE_UI, "cannot present the back buffer: %s", SDL_GetError());
        SDL_FreeSurface(source);
        return;
    }
    // The alpha byte is not shown: a plain copy.
    (void)SDL_SetSurfaceBlendMode(source, SDL_BLENDMODE_NONE);
    SDL_Rect from{area.left, area.top, area.right - area.left, area.bottom - area.top};
    SDL_Rect to{from.x * host->zoom, from.y * host->zoom, from.w * host->zoom, from.h * host->zoom};
    int rc = host->zoom == 1 ? SDL_BlitSurface(source, &from, target, &to)
                             : SDL_BlitScaled(source, &from, target, &to);
    SDL_FreeSurface(source);
    if (rc != 0) {
        KV_TRACE(TRACE_UI, "presenting failed: %s", SDL_GetError());
        return;
    }
    if (window == host->window && !host->presented) {
        // The main window was made hidden, so that it never shows before there is something to
        // show (a mapped window's content is undefined, black on most servers, until the first
        // copy); it shows now with its first frame (paint: the whole screen). SDL waits for the
        // server to map it, so the copy below lands in the shown window.
        SDL_ShowWindow(window);
    }
    if (SDL_UpdateWindowSurfaceRects(window, &to, 1) != 0) {
        KV_TRACE(TRACE_UI, "presenting failed: %s", SDL_GetError());
    } else if (window == host->window && !host->presented) {
        // The start's figure: the tick clock's time of this line against the process's start.
        host->presented = true;
        KV_TRACE(TRACE_UI, "first frame presented");
    }
}

// Shapes a shaped native window after its canvas: without its key colour's pixels when it has
// one (surface_key_mask), whole otherwise. A shape the same as the last one is not given again
// (a new shape exposes the window, whose repaint would shape it again).
void apply_shape(SdlHost* host, SdlNative* native, const Window* window)
{
    if (!SDL_IsShapedWindow(native->window))
        return;
    int w = 0, h = 0;
    SDL_GetWindowSize(native->window, &w, &h);
    if (w <= 0 || h <= 0)
        return;
    auto* mask = static_cast<uint8_t*>(SDL_malloc(size_t(w) * size_t(h)));
    SDL_Surface* shape = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
    const Surface* canvas = window->widget.canvas ? window->widget.canvas->surface : nullptr;
    bool made = mask && shape;
    if (made && window->color_key != 0)
        made = surface_key_mask(canvas, window->color_key, host->zoom, mask, w, h) == TK_OK;
    else if (made)
        std::memset(mask, 255, size_t(w) * size_t(h));
    uint64_t hash = 1469598103934665603ull ^ uint64_t(w) << 32 ^ uint64_t(h);
    for (int y = 0; made && y < h; ++y) {
        auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(shape->pixels) + y * shape->pitch);
        for (int x = 0; x < w; ++x) {
            uint8_t m = mask[size_t(y) * size_t(w) + size_t(x)];
            row[x] = m ? 0xFFFFFFFFu : 0;
            hash = (hash ^ m) * 1099511628211ull;
        }
    }
    if (made && hash != native->shape_hash) {
        SDL_WindowShapeMode mode{};
        mode.mode = ShapeModeBinarizeAlpha;
        mode.parameters.binarizationCutoff = 1;
        if (SDL_SetWindowShape(native->window, shape, &mode) != 0) {
            KV_TRACE(TRACE_UI, "the native window %d cannot be shaped: %s", window->widget.id, SDL_GetError());
        } else {
            // SDL puts a shaped window back where it lay before its first shape or a new size:
            // it goes where it was placed since.
            SDL_SetWindowPosition(native->window, native->place.x, native->place.y);
            native->shape_hash = hash;
        }
    } else if (!made) {
        KV_TRACE(TRACE_UI, "no shape for the native window %d: %s", window->widget.id, SDL_GetError());
    }
    SDL_FreeSurface(shape);
    SDL_free(mask);
}

}  // namespace

bool sdl_host_paint(SdlHost* host)
{
    UiContext* context = ui_context();
    if (!context)
        return false;
    bool presented = false;
    Rect area = host_dirty_take(&host->dirty);
    Rect screen{0, 0, host->screen.width, host->screen.height};
    // The first frame is the whole screen, whatever was invalidated: the window shows with it.
    if (!host->first_painted) {
        host->first_painted = true;
        area = screen;
    }
    if (rect_intersect(&area, &area, &screen) == TK_OK && !rect_is_empty(&area)) {
        wm_paint_area(context->window_manager, &area);
        present(host, host->window, context->screen->surface, &area);
        presented = true;
    }
    for (ListNode* n = list_first(&host->natives); n != list_end(&host->natives); n = n->next) {
        auto* native = static_cast<SdlNative*>(n->data);
        Rect dirty = host_dirty_take(&native->dirty);
        Window* window = wm_find_native(context->window_manager, native);
        if (rect_is_empty(&dirty) || !window || !window->widget.shown)
            continue;
        (void)ui_widget_paint_tree(&window->widget, &dirty);
        apply_shape(host, native, window);
        present(host, native->window, window->widget.canvas->surface, &dirty);
        presented = true;
    }
    return presented;
}
