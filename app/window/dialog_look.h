// The look every full dialog shares with the pages: the page background under a dialog window,
// the white rounded page frame the main window draws behind a list, and the rows of the dialogs'
// lists (white, the selected one pale blue with the primary colour at its left edge, the
// toolkit dialogs' palette). A dialog paints with these and never reaches the main window for
// them. UI thread.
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
// A row of a dialog's list over size: white, or the selected row's pale blue with its primary
// left edge (DIALOG_ROW, DIALOG_SELECTED_ROW, DIALOG_FOCUS of toolkit/dialog/dialog_support.h).
void app_draw_list_row(Image* canvas, Size size, bool selected);
// The paint of a row panel of the settings' and the choice dialogs' lists: its colours where its
// cell leaves it, ending where a dialog row's highlight ends, left of the list's scroll bar. A
// list's rows are LIST_BAR_ROOM narrower than the list whatever its bar's width, so a row reached
// under the wider bar of the larger classes, and the selected row's colour with it.
void app_paint_dialog_list_row(Widget* row, Image* canvas, const Rect* dirty);
