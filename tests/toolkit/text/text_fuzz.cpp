// Fuzz target: arbitrary bytes as a portal page's text, measured and drawn single-line and
// wrapped with arbitrary sizes, effects, alignment and target rects, onto surfaces of three
// layouts (the back buffer's, a 24-bit and a 16-bit one).
//
// Input: byte 0 the height (signed), byte 1 effect bits (bold, underline, italic, strike-out,
// monochrome), byte 2 the alignment and the surface, bytes 3-6 the rect's left, top (signed),
// width and height, byte 7 the wrapping width; the rest is the GBK text (up to a NUL).
#include "toolkit/text/text_renderer.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static TextRenderer* renderer = text_renderer_create();
    static Surface* surfaces[3] = {surface_new(64, 40, 32, PIXEL_ARGB8888),
                                   surface_new(64, 40, 24, PIXEL_XRGB8888),
                                   surface_new(64, 40, 16, PIXEL_RGB565)};
    if (!renderer || size < 8)
        return 0;
    FontDesc desc{};
    desc.size = desc.height = int8_t(data[0]);
    desc.bold = data[1] & 1;
    desc.underline = data[1] >> 1 & 1;
    desc.italic = data[1] >> 2 & 1;
    desc.strike_out = data[1] >> 3 & 1;
    desc.quality = data[1] & 16 ? FONT_QUALITY_MONOCHROME : 0;
    desc.key = "fuzz";
    int32_t format = data[2] & 3;
    Surface* surface = surfaces[(data[2] >> 2) % 3];
    Rect rect{int8_t(data[3]), int8_t(data[4]), int8_t(data[3]) + data[5],
              int8_t(data[4]) + data[6]};
    std::string text(reinterpret_cast<const char*>(data + 8), size - 8);
    Size size_out{};
    (void)text_renderer_measure(renderer, text.c_str(), &desc, &size_out);
    Size block{data[7], 0};
    (void)text_renderer_measure_wrapped(renderer, text.c_str(), &desc, &block);
    (void)text_renderer_draw(renderer, surface, text.c_str(), &desc, format, 0xFF102030, &rect);
    (void)text_renderer_draw_wrapped(renderer, surface, text.c_str(), &desc, format, 0xFFFFFFFF,
                                     &rect);
    return 0;
}
