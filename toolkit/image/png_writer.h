// Writes a Surface as a PNG file, so that tests and people can look at surfaces: failed golden
// comparisons, screenshots of the back buffer. A diagnostic of the host, not a file of the
// system: it takes a Linux path (test output folders lie outside the simulated device).
#pragma once

#include "toolkit/gfx/surface.h"

#include <cstdint>

// 8 bits per channel; RGBA when the surface has the alpha flag, else RGB. Every pixel is
// decoded by the surface's layout. TK_OK, or TK_FAILED for a null or bufferless surface, a file
// that cannot be written, or a library error (a partly written file is then removed).
[[nodiscard]] int32_t gfx_save_png(const Surface* surface, const char* linux_path);
