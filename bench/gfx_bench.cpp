// The toolkit's pixel engines over a whole 480 x 800 screen (the largest screen class), beside
// SDL's software blitters doing the same work in the same run as the reference. The goal is a
// full repaint of a page in under 5 ms; a page repaint is mostly mode-6 blits of skins and
// pictures onto the 32-bit back buffer, plus the occasional scaled picture.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <cstdint>

#include "base/text/codepage.h"
#include "tests/toolkit/support/gbk.h"
#include "toolkit/gfx/blend.h"
#include "toolkit/gfx/draw.h"
#include "toolkit/gfx/scale.h"
#include "toolkit/gfx/surface.h"
#include "toolkit/text/font.h"
#include "toolkit/text/text_renderer.h"

#include <string>
#include <vector>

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

// ---- Text: a page of list rows ------------------------------------------------------------------

// The downloading page of the 480 x 800 screen class: 16 rows of 50 pixels, each with a task name
// in the normal font (24), a status line in the small font (19) and a right-aligned size in the
// tiny font (16) on a row fill; the selected row in bold.
struct TextPage {
    FontDesc normal{}, bold{}, small{}, tiny{};
    FontHandle* handles[4]{};
    TextStyle* styles[4]{};
    std::vector<std::string> names, states, sizes;

    TextPage()
    {
        FontDesc* descs[4] = {&normal, &bold, &small, &tiny};
        const int32_t heights[4] = {24, 24, 19, 16};
        for (int i = 0; i < 4; ++i) {
            descs[i]->size = descs[i]->height = heights[i];
            descs[i]->bold = i == 1;
            descs[i]->key = "xfont";
            handles[i] = font_handle_create(descs[i]);
            styles[i] = font_style_create(handles[i], i == 3 ? 0xFF808080 : 0xFF202020, 0xFFFFFFFF,
                                          0, i == 3 ? TEXT_ALIGN_RIGHT : TEXT_ALIGN_LEFT, 0);
        }
        const char* kinds[] = {"ubuntu-22.04-desktop-amd64.iso", "周杰伦 - 稻香.mp3",
                               "下载管理器安装包 v2.1.exe", "电影 第三部 1080p.mkv"};
        for (int row = 0; row < 16; ++row) {
            names.push_back(gbk(std::to_string(row + 1) + ". " + kinds[row % 4]));
            states.push_back(gbk("正在下载 " + std::to_string(row * 6 + 3) + "% 速度 " +
                                 std::to_string(120 + row * 17) + "KB/s 剩余 00:0" +
                                 std::to_string(row % 10) + ":25"));
            sizes.push_back(gbk(std::to_string(row * 13 + 7) + ".5MB/" +
                                std::to_string(row * 29 + 100) + ".0MB"));
        }
    }
    ~TextPage()
    {
        for (int i = 0; i < 4; ++i) {
            font_handle_free(handles[i]);
            benchmark::DoNotOptimize(styles[i]);
        }
    }

    void draw(Surface* back) const
    {
        for (int32_t row = 0; row < 16; ++row) {
            int32_t top = row * 50;
            Rect fill{0, top, kWidth, top + 50};
            (void)surface_fill_rect(back,
                                    row == 3  ? 0xFF7AA7E4
                                    : row % 2 ? 0xFFF2F2F2
                                              : 0xFFFFFFFF,
                                    &fill);
            Rect name{10, top + 2, 470, top + 28};
            Rect state{10, top + 28, 300, top + 48};
            Rect size{300, top + 28, 470, top + 48};
            (void)font_draw_text(back, styles[row == 3 ? 1 : 0], names[row].c_str(), 1, &name);
            (void)font_draw_text(back, styles[2], states[row].c_str(), 1, &state);
            (void)font_draw_text(back, styles[3], sizes[row].c_str(), 1, &size);
        }
    }
};

// A repaint of the page: every glyph already rendered once.
void text_page(benchmark::State& state)
{
    TextRenderer* renderer = text_renderer_create();
    if (!renderer) {
        state.SkipWithError("no face for Chinese text (fonts-wqy-microhei)");
        return;
    }
    text_renderer_set_current(renderer);
    TextPage page;
    Surface* back = surface_new(kWidth, kHeight, 32, PIXEL_ARGB8888);
    page.draw(back);
    for (auto _ : state) {
        page.draw(back);
        benchmark::ClobberMemory();
    }
    (void)surface_free(back);
    text_renderer_free(renderer);
    state.SetItemsProcessed(state.iterations() * 48);  // text runs
}

// The first paint: a new renderer (the face opened) and every glyph rendered.
void text_page_first(benchmark::State& state)
{
    TextPage page;
    Surface* back = surface_new(kWidth, kHeight, 32, PIXEL_ARGB8888);
    for (auto _ : state) {
        TextRenderer* renderer = text_renderer_create();
        text_renderer_set_current(renderer);
        page.draw(back);
        text_renderer_free(renderer);
        benchmark::ClobberMemory();
    }
    (void)surface_free(back);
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
// A full page of list rows: text drawing, glyphs cached, and the first paint.
BENCHMARK(text_page)->Unit(benchmark::kMillisecond);
BENCHMARK(text_page_first)->Unit(benchmark::kMillisecond);
