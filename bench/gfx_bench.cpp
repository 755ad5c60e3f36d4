// The toolkit's pixel engines over a whole 480 x 800 screen (the largest screen class), beside
// SDL's software blitters doing the same work in the same run as the reference. The goal is a
// full repaint of a page in under 5 ms; a page repaint is mostly mode-6 blits of skins and
// pictures onto the 32-bit back buffer, plus the occasional scaled picture.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cstdint>

#include "toolkit/gfx/blend.h"
#include "toolkit/gfx/scale.h"
#include "toolkit/gfx/surface.h"

namespace {

constexpr int32_t kWidth = 480;
constexpr int32_t kHeight = 800;

// Pixels with every alpha value (the blend's slowest path), or opaque ones.
void fill(Surface* s, bool varied_alpha)
{
    uint32_t x = 0x12345678;
    for (int32_t row = 0; row < s->height; ++row)
        for (int32_t col = 0; col < s->width; ++col) {
            x = x * 1664525u + 1013904223u;
            uint32_t colour = varied_alpha ? x : (x | 0xFF000000u);
            (void)surface_set_pixel_rgb(s, col, row, colour);
        }
}

struct Screen {
    Surface* back;    // the back buffer: 32 bits, layout 5
    Surface* source;  // the picture drawn onto it
    Screen(int32_t bpp, int32_t layout, bool varied_alpha, int32_t w = kWidth, int32_t h = kHeight)
    {
        back = surface_new(kWidth, kHeight, 32, PIXEL_ARGB8888);
        source = surface_new(w, h, bpp, layout);
        fill(back, false);
        fill(source, varied_alpha);
    }
    ~Screen()
    {
        (void)surface_free(back);
        (void)surface_free(source);
    }
};

void blend(benchmark::State& state, int32_t bpp, int32_t layout, bool varied_alpha, int32_t alpha,
           int32_t mode)
{
    Screen screen(bpp, layout, varied_alpha);
    Rect all{0, 0, kWidth, kHeight};
    for (auto _ : state) {
        int32_t rc = gfx_surface_blend(screen.back, screen.source, &all, &all, alpha, mode);
        benchmark::DoNotOptimize(rc);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void scaled_copy(benchmark::State& state)
{
    Screen screen(32, PIXEL_ARGB8888, true, kWidth / 2, kHeight / 2);
    for (auto _ : state) {
        Surface* copy = surface_scaled_copy(screen.source, kWidth, kHeight);
        benchmark::DoNotOptimize(copy);
        (void)surface_free(copy);
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void stretch(benchmark::State& state)
{
    Screen screen(32, PIXEL_ARGB8888, true, kWidth / 2 + 7, kHeight / 2 + 3);
    for (auto _ : state) {
        int32_t rc = surface_stretch(screen.back, screen.source, kWidth, kHeight);
        benchmark::DoNotOptimize(rc);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

// ---- The reference: SDL's blitters on the same pixels -------------------------------------------

SDL_Surface* sdl_over(Surface* s, Uint32 format)
{
    return SDL_CreateRGBSurfaceWithFormatFrom(s->pixels, s->width, s->height, s->bpp, s->stride,
                                              format);
}

void sdl_blend(benchmark::State& state, int32_t bpp, int32_t layout, Uint32 format,
               bool varied_alpha)
{
    Screen screen(bpp, layout, varied_alpha);
    SDL_Surface* back = sdl_over(screen.back, SDL_PIXELFORMAT_ARGB8888);
    SDL_Surface* source = sdl_over(screen.source, format);
    SDL_SetSurfaceBlendMode(source, varied_alpha ? SDL_BLENDMODE_BLEND : SDL_BLENDMODE_NONE);
    for (auto _ : state) {
        int rc = SDL_BlitSurface(source, nullptr, back, nullptr);
        benchmark::DoNotOptimize(rc);
        benchmark::ClobberMemory();
    }
    SDL_FreeSurface(source);
    SDL_FreeSurface(back);
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

void sdl_scaled(benchmark::State& state)
{
    Screen screen(32, PIXEL_ARGB8888, true, kWidth / 2 + 7, kHeight / 2 + 3);
    SDL_Surface* back = sdl_over(screen.back, SDL_PIXELFORMAT_ARGB8888);
    SDL_Surface* source = sdl_over(screen.source, SDL_PIXELFORMAT_ARGB8888);
    SDL_SetSurfaceBlendMode(source, SDL_BLENDMODE_NONE);
    SDL_Rect to{0, 0, kWidth, kHeight};
    for (auto _ : state) {
        int rc = SDL_BlitScaled(source, nullptr, back, &to);
        benchmark::DoNotOptimize(rc);
        benchmark::ClobberMemory();
    }
    SDL_FreeSurface(source);
    SDL_FreeSurface(back);
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

}  // namespace

// Mode 6 at full global alpha from a 32-bit picture with alpha: the common case of icons and
// portal pictures, and the slowest per pixel.
BENCHMARK_CAPTURE(blend, alpha_argb32, 32, PIXEL_ARGB8888, true, 255, BLEND_ALPHA)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sdl_blend, sdl_alpha_argb32, 32, PIXEL_ARGB8888, SDL_PIXELFORMAT_ARGB8888, true)
    ->Unit(benchmark::kMillisecond);
// Mode 6 from a 24-bit skin (no alpha: converted and copied, the back buffer's alpha kept).
BENCHMARK_CAPTURE(blend, alpha_skin24, 24, PIXEL_XRGB8888, false, 255, BLEND_ALPHA)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sdl_blend, sdl_copy_bgr24, 24, PIXEL_XRGB8888, SDL_PIXELFORMAT_BGR24, false)
    ->Unit(benchmark::kMillisecond);
// Mode 6 with a global alpha (the player's fading element).
BENCHMARK_CAPTURE(blend, alpha_global128, 32, PIXEL_ARGB8888, true, 128, BLEND_ALPHA)
    ->Unit(benchmark::kMillisecond);
// Mode 7 between two alpha surfaces (tiled strips, text): a byte copy.
BENCHMARK_CAPTURE(blend, compose_copy, 32, PIXEL_ARGB8888, true, 255, BLEND_COMPOSE)
    ->Unit(benchmark::kMillisecond);
// A 16-bit picture onto the back buffer.
BENCHMARK_CAPTURE(blend, copy_rgb565, 16, PIXEL_RGB565, false, 255, BLEND_COPY)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(sdl_blend, sdl_copy_rgb565, 16, PIXEL_RGB565, SDL_PIXELFORMAT_RGB565, false)
    ->Unit(benchmark::kMillisecond);
// Scaling a picture to the whole screen.
BENCHMARK(scaled_copy)->Unit(benchmark::kMillisecond);
BENCHMARK(stretch)->Unit(benchmark::kMillisecond);
BENCHMARK(sdl_scaled)->Unit(benchmark::kMillisecond);
