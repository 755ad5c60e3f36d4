// The skin files of a screen class: the picture slots of the theme (app/shell/app_theme.h) and the names of their
// files in the class's image folder. The names are the contract with the installed resource
// folder (and with the skin generator, which writes exactly these files): each slot's file is
// its stem followed by ".bmp", where some classes insert their size before ".bmp" for some
// slots ("menu_btn_240_320.bmp").
#pragma once

#include "app/shell/app_theme.h"

#include <cstddef>
#include <cstdint>

enum SkinKind : uint8_t {
    SKIN_IMAGE = 0,  // stored as loaded
    SKIN_STRIP = 1,  // a middle piece, stored pre-tiled into a 50-pixel strip
};

struct SkinSlot {
    const char* stem;           // the file name without ".bmp"
    Image* AppTheme::*slot;     // where the theme keeps it
    uint8_t suffix_classes;     // bit c - 1 set: class c inserts its size into the name
    SkinKind kind;
};

// The 95 picture slots in their order.
const SkinSlot* skin_slots(size_t* count);
// The slot whose stem this is; null when none is.
const SkinSlot* skin_slot_named(const char* stem);
// The slot's file name in a class (1-6; any other class takes the plain name). 0, or
// APP_PATH_TOO_LONG when it does not fit out_len bytes.
[[nodiscard]] int32_t skin_file_name(const SkinSlot* slot, int32_t screen_class, char* out,
                                     size_t out_len);
