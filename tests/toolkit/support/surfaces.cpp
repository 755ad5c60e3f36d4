/*
 * Reads surfaces pixel by pixel and builds them from colour lists, so that tests can compare whole
 * pictures as vectors or text. Reads go through the stored value first and are decoded by the
 * surface's layout after that, and every walk runs row by row from the top left.
 */
#include "tests/toolkit/support/surfaces.h"

#include <cstdio>

uint32_t pixel_value(const Surface* s, int32_t x, int32_t y)
{
    return pixel_load_depth(surface_pixel_address(s, x, y), surface_bytes(s));
}

uint32_t pixel_colour(const Surface* s, int32_t x, int32_t y)
{
    return pixel_decode_layout(s->layout, pixel_value(s, x, y));
}

std::vector<uint32_t> surface_colours(const Surface* s)
{
    std::vector<uint32_t> out = surface_values(s);
    for (uint32_t& v : out)
        v = pixel_decode_layout(s->layout, v);
    return out;
}

std::vector<uint32_t> surface_values(const Surface* s)
{
    std::vector<uint32_t> out;
    for (int32_t y = 0; y < s->height; ++y)
        for (int32_t x = 0; x < s->width; ++x)
            out.push_back(pixel_value(s, x, y));
    return out;
}

SurfacePtr surface_from_colours(int32_t width, int32_t height, int32_t bpp, int32_t layout,
                                const std::vector<uint32_t>& colours)
{
    SurfacePtr s(surface_new(width, height, bpp, layout));
    if (!s)
        return s;
    // Pixel (1, 2) of a surface 4 wide takes entry 2 * 4 + 1 = 9; at() throws when the list is too
    // short.
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            (void)surface_set_pixel_rgb(s.get(), x, y,
                                        colours.at(size_t(y) * size_t(width) + size_t(x)));
    return s;
}

std::string colour_text(uint32_t colour)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", colour);
    return text;
}

std::string surface_art(const Surface* s, const std::vector<std::pair<uint32_t, char>>& legend)
{
    std::string out;
    for (int32_t y = 0; y < s->height; ++y) {
        for (int32_t x = 0; x < s->width; ++x) {
            uint32_t c = pixel_colour(s, x, y);
            char ch = '?';
            // The search does not stop at a match, so the last legend entry for a colour wins.
            for (const auto& [colour, mark] : legend)
                if (colour == c)
                    ch = mark;
            out += ch;
        }
        out += '\n';
    }
    return out;
}
