// Screen classes: the six phone screens the application draws for, from 176x208 to 480x800.
// At start-up the class is chosen from the image folders installed below the resource folder and
// from the screen's size; it fixes the font sizes, the scroll-bar width, the layout records
// (app/window/layout.h) and the skin set (app/window/skin.h). Set once, read everywhere; UI thread.
#pragma once

#include "toolkit/gfx/rect.h"

#include <cstddef>
#include <cstdint>

inline constexpr int32_t APP_SCREEN_CLASS_COUNT = 6;

struct ScreenClassInfo {
    int32_t screen_class;        // 1 176x208, 2 240x320, 3 240x400, 4 360x640, 5 480x640, 6 480x800;
                                 // 0 when no image folder is installed
    int32_t font_size_normal;    // menus, labels, lists, dialogs
    int32_t font_size_small;
    int32_t font_size_tiny;
    int32_t font_size_medium;
    int32_t font_size_player_a;  // the music player's two font sizes
    int32_t font_size_player_b;
    int32_t scrollbar_width;     // of lists and the page view
    char image_root[8];          // "images\": the member pictures below the resource folder
};

// What a class is: its nominal screen (portrait), its image folder below the resource folder and
// the file-name suffix its own skin files carry ("_240_320").
struct ScreenClassSizes {
    int32_t width;
    int32_t height;
    const char* folder;  // "image_240_320\"
    const char* suffix;  // "_240_320"
};

// The class's record (1-6); null otherwise.
const ScreenClassSizes* app_screen_class_sizes(int32_t screen_class);
// The class of a nominal size (176x208 ... 480x800, either orientation); 0 for any other size.
int32_t app_screen_class_of(Size nominal);

// The figures of a class (1-6; all 0 for any other class), as app_detect_screen_class fills them.
void app_screen_class_info_of(int32_t screen_class, ScreenClassInfo* out);

// Chooses the image folder for a screen: over the six folders in order, each one installed
// (below the resource folder, vz_get_resource_dir) is chosen when the screen holds its size in
// either orientation, and also when nothing is chosen yet; the last choice stands. So the largest
// installed set that fits wins, the smallest installed set when none fits. Its nominal size, or
// {0, 0} when none is installed.
Size app_find_image_set(Size screen);
// Runs app_find_image_set and fills the ScreenClassInfo from its class (all sizes 0 for class 0).
void app_detect_screen_class(Size screen);
const ScreenClassInfo* app_get_screen_info();
