// Skins: the bitmap set of the screen class, loaded once at start-up from the class's image folder
// below the resource folder into the theme (app/shell/app_theme.h), where every paint takes them
// from. A missing or unreadable file leaves its slot empty and nothing else happens: the paint
// then draws nothing there. Only the page background, the class-4 search-table pieces (both
// follow the screen's orientation) and the VIP badge are replaced later. UI thread.
//
// Middle pieces of three-part bars and boxes are stored pre-tiled: the loaded bitmap is repeated
// into a 32-bit strip 50 pixels wide, which the paints tile between a left and a right piece for
// any width.
#pragma once

#include "toolkit/gfx/rect.h"
#include "toolkit/image/image.h"

#include <cstddef>
#include <cstdint>

// The width of a pre-tiled middle piece.
inline constexpr int32_t SKIN_STRIP_WIDTH = 50;
// Load kinds of skin_load_image.
inline constexpr int32_t SKIN_LOAD_JPEG = 0;
inline constexpr int32_t SKIN_LOAD_BMP = 1;

// Loads the member pictures, then every bitmap slot of the current class (none for class 0).
void skin_load();
// Frees every Image and Surface skin_load and the page background put into the theme.
void skin_free();
// Writes the resource folder followed by the class's image folder ("image_240_320\"; nothing
// after the resource folder for class 0) into buffer. 0; APP_PATH_TOO_LONG (traced, buffer
// emptied) when it does not fit.
[[nodiscard]] int32_t skin_image_folder(char* buffer, size_t buffer_len);
// A file of the class's image folder, through the BMP reader for SKIN_LOAD_BMP and as a JPEG
// for any other kind; null when it is missing or unreadable.
Image* skin_load_image(const char* file_name, int32_t kind);
// Loads the bitmap at path and stores a 32-bit copy pre-tiled from it in *slot (the old Image
// freed): 50 pixels wide and as high as the bitmap, or with flag set as wide as the bitmap and
// size pixels high. The slot is left empty when the bitmap cannot be loaded.
void skin_load_strip(Image** slot, const char* path, int32_t size, int32_t flag);
// Replaces the slot's Image by a copy scaled to width x height and frees the old one (nothing
// for an empty slot).
void skin_scale_image(Image** slot, int32_t width, int32_t height);
// The four member pictures from the "images\" folder (member_vip_badge stays empty).
void skin_load_vip_images();
// Frees member_vip_badge and loads the badge of a VIP type, "vip_level<type>.bmp". A type outside
// 0-9 (the digit of the name) loads nothing: it comes from the member server and must not put
// another character into the file name.
void skin_load_vip_level(int32_t vip_type);
// The screen-change hook (and called once at start-up): picks the portrait or landscape layout
// record for the size and loads its page background ("background.jpg" or
// "background_cross.jpg"); class 4 also reloads its three search-table pieces for the
// orientation, the middle one stretched to the screen's width.
void app_load_page_background(const Size* size);
