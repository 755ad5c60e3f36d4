// The look every full dialog shares with the pages: the page background under a dialog window
// and the white rounded page frame the main window draws behind a list. A dialog paints its
// background with this and never reaches the main window for it. UI thread.
#pragma once

#include "toolkit/gfx/rect.h"
#include "toolkit/image/image.h"
#include "toolkit/widget/widget.h"

#include <cstdint>

// A full dialog's background (its paint callback, or the first step of one): the part of the
// page background the dialog window covers, and the page frame.
void app_paint_dialog_background(Widget* widget, Image* canvas, const Rect* dirty);
// The page frame of the layout record, offset down by offset pixels (the main window draws it
// below its status band, a dialog at its own top).
void app_draw_page_frame(Image* canvas, int32_t offset);
