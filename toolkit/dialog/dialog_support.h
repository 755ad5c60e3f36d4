// What the toolkit's modal dialogs (the input dialog, the file browser) share: their palette, the
// look of the screen class (the application's normal font and the height of its soft-key band,
// so that they look as the application's own dialogs do), the captions of their two soft keys,
// binding a key (toolkit/ui/key_codes.h) to a message, and showing a dialog window modally over
// the window that holds the keys.
#pragma once

#include "toolkit/gfx/rect.h"
#include "toolkit/text/font.h"

#include <cstdint>

struct Window;
struct Widget;

// Looks (the project's palette).
inline constexpr uint32_t DIALOG_BACKGROUND = 0xFFF4F6F9u;
inline constexpr uint32_t DIALOG_FIELD_BACKGROUND = 0xFFFFFFFFu;
inline constexpr uint32_t DIALOG_FRAME = 0xFF616E7Cu;
inline constexpr uint32_t DIALOG_FOCUS = 0xFF1E5AA8u;  // a focused frame, a selected row's edge
inline constexpr uint32_t DIALOG_TEXT = 0xFF1F2933u;
inline constexpr uint32_t DIALOG_SECONDARY_TEXT = 0xFF616E7Cu;
inline constexpr uint32_t DIALOG_ROW = 0xFFFFFFFFu;
inline constexpr uint32_t DIALOG_SELECTED_ROW = 0xFFDCE8F7u;
inline constexpr uint32_t DIALOG_ROW_LINE = 0xFFDDE3EAu;
inline constexpr int32_t DIALOG_SELECTED_EDGE = 2;  // the selected row's left edge

// The look of the screen class: the font of every text and the soft-key band's height.
struct DialogLook {
    FontDesc font;
    int32_t band_height;
};
// The application's look (copied); null forgets it.
void dialog_set_look(const DialogLook* look);
// The look installed, else one for the screen: a font of a seventeenth of its shorter side (at
// least 12 pixels, 14 on a 240-wide screen) and a band of twice the font and 5 pixels.
DialogLook dialog_look(Size screen);
// The soft keys' places on a dialog of size: the band's left and right corners, each three font
// heights wide.
Rect dialog_soft_key_left(const DialogLook& look, Size dialog);
Rect dialog_soft_key_right(const DialogLook& look, Size dialog);

// The captions "确定" and "取消" (GBK).
inline constexpr char DIALOG_OK_CAPTION[] = "\xC8\xB7\xB6\xA8";
inline constexpr char DIALOG_CANCEL_CAPTION[] = "\xC8\xA1\xCF\xFB";

// A key press on widget (or a child with the focus) sends message to target. False when the
// binding cannot be made.
bool dialog_bind_key(Widget* widget, int32_t key, Widget* target, int32_t message);
// Shows the dialog window modally over the window that holds the keys (on its own when none does,
// or when a menu's popup holds them), then focuses `focus`. False when the window could not be
// shown or was destroyed meanwhile (serial: the window's).
bool dialog_show(Window* window, uint32_t serial, Widget* focus);
