/*
 * Maps a screen class and orientation to constant layout data, by table row for the window record
 * and by index for the player layout.
 */
#include "app/window/layout.h"

namespace {

#include "app/window/layout_records.inc"

// Portrait and landscape record by class 1-6.
const LayoutRecord* const kRecords[6][2] = {
    {&kLayout176x208Portrait, &kLayout176x208Landscape},
    {&kLayout240x320Portrait, &kLayout240x320Landscape},
    {&kLayout240x400Portrait, &kLayout240x400Landscape},
    {&kLayout360x640Portrait, &kLayout360x640Landscape},
    {&kLayout480x640Portrait, &kLayout480x640Landscape},
    {&kLayout480x800Portrait, &kLayout480x800Landscape},
};

}  // namespace

const LayoutRecord* layout_record_of(int32_t screen_class, bool landscape)
{
    if (screen_class < 0 || screen_class > 6)
        return nullptr;
    // Class 0 shares row 1, the 240x320 pair, with class 2; class 6 gives row 5, the last.
    int32_t row = screen_class == 0 ? 1 : screen_class - 1;
    return kRecords[row][landscape ? 1 : 0];
}

// Unlike layout_record_of, an out-of-range class gets the default pair here, not null.
const PlayerLayout* player_layout_of(int32_t screen_class, bool landscape)
{
    switch (screen_class) {
    case 1:
        return &kPlayerLayouts[landscape ? 10 : 0];
    case 3:
        return &kPlayerLayouts[landscape ? 11 : 3];
    case 4:
    case 5:
    case 6:
        // Class 5 in landscape gives 4 + 2 + 1 = 7.
        return &kPlayerLayouts[4 + (screen_class - 4) * 2 + (landscape ? 1 : 0)];
    default:
        return &kPlayerLayouts[landscape ? 2 : 1];
    }
}
