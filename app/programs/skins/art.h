// What the skin generator draws: every file of a screen class's image folder (the 90 slot
// bitmaps under their class's names, the splash logos, the page backgrounds, the player's files,
// the class-4 landscape search-table pieces), the member pictures, the completion sound and the
// portal home pages. Sizes come from the class's layout records (app/window/layout.h), so that each
// bitmap fits the place its paint puts it in.
#pragma once

#include "app/window/layout.h"
#include "app/programs/skins/canvas.h"
#include "app/window/screen_class.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ArtContext {
    int32_t screen_class;
    const LayoutRecord* portrait;
    const LayoutRecord* landscape;  // all zero for class 1
    const PlayerLayout* player_portrait;
    const PlayerLayout* player_landscape;
    ScreenClassInfo info;
    float k;  // the class's scale against the 240x320 screen (line widths, radii, small sizes)
};

struct Picture {
    Canvas canvas;
    int32_t bpp;  // 24 or 32 for a BMP (a JPEG or PNG takes what its name says)
};

// One file of a class folder: its name (without the class's suffix for slot bitmaps, which the
// caller adds through the slot table) and how it is drawn. A null draw means the class has no
// such file.
struct ArtFile {
    std::string name;
    std::function<Picture(const ArtContext& x)> draw;
};

// The drawing of a slot bitmap by its stem; null for a stem the generator does not know.
using SlotArt = Picture (*)(const ArtContext& x);
SlotArt slot_art(const char* stem);
// The class folder's other files (logos, backgrounds, player files, landscape pieces).
std::vector<ArtFile> class_files(const ArtContext& x);
// The member pictures of the "images" folder, by file name.
std::vector<ArtFile> member_files();

// The program's icon for the desktop: its mark on a square of the side.
Picture program_icon(int32_t side);
// The completion chime: 16-bit mono samples at the given rate.
std::vector<int16_t> chime(int32_t rate);
// The portal home page of a nominal size ("240x320"): a page of the portal's page format.
std::string home_page(int32_t width, int32_t height);
