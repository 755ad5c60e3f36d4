// Fuzz target: arbitrary bytes through the image dispatch (BMP, PNG and JPEG readers), and
// whatever decodes through the scaler and the blend blit, as a page would draw it.
#include "toolkit/gfx/blend.h"
#include "toolkit/gfx/scale.h"
#include "toolkit/image/image_file.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Surface* picture = gfx_decode_image(data, size);
    if (!picture)
        return 0;
    // Every pixel is read: a reader that left part of the buffer unwritten or short shows here.
    uint32_t sum = 0;
    for (int32_t y = 0; y < picture->height; ++y)
        for (int32_t x = 0; x < picture->width; ++x)
            sum += surface_pixel_address(picture, x, y)[0];
    Surface* canvas = surface_new(24, 16, 32, PIXEL_ARGB8888);
    Surface* scaled = surface_scaled_copy(picture, 1 + int32_t(sum % 23), 1 + int32_t(size % 15));
    if (canvas && scaled) {
        Rect to{int32_t(sum % 7) - 3, -2, 20, 15};
        Rect from{0, 0, scaled->width, scaled->height};
        (void)gfx_surface_blend(canvas, scaled, &to, &from, int32_t(sum % 256), int32_t(size % 8));
        (void)gfx_surface_blend(canvas, picture, &to, &from, 255, 6);
    }
    (void)surface_free(scaled);
    (void)surface_free(canvas);
    (void)surface_free(picture);
    return 0;
}
