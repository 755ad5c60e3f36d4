// Check boxes (widget type 261): a square with a check mark and a text to its right. A click
// (527, from the pen or from the space key) toggles the mark.
//
// Paint (only while shown), Pens of width 1 unless said: the square's edges (text colour towards
// the top-left, CHECK_BOX_GREY and white at the bottom-right), the inner box (3, 3, 10, 10)
// white outlined in CHECK_BOX_GREY (grey outlined in white while disabled), the mark when
// checked (six lines with a Pen of width 2 in the text colour), then the text in (20, 0)-(width,
// height), text colour, left aligned, in the widget's font (the default one without).
//
// UI thread. Results: TK_OK, TK_NOT_DONE for a null widget or one of another kind.
#pragma once

#include "toolkit/widget/widget.h"

#include <cstdint>

inline constexpr uint32_t CHECK_BOX_GREY = 0xFFD0D0D0u;

struct CheckBox {
    Widget head;
    int32_t checked;  // 0 or 1
    char* text;       // pool copy (GBK), or null
};

// Initialises a zeroed CheckBox: type 261, unchecked, no text, the click toggle, the space key
// bound to 527 for key-up (257) and key-down (266) alike (so a press and release toggles twice).
[[nodiscard]] int32_t ui_checkbox_init(CheckBox* box, int32_t id, Widget* parent, const Rect* rect,
                                       int32_t shown, uint32_t style);
// A new check box with a copy of text (null: none); null when memory is short.
Widget* ui_checkbox_create(int32_t id, Widget* parent, const Rect* rect, int32_t shown,
                           uint32_t style, const char* text);
// Replaces the text (null ignored), without repainting. OUT_OF_MEMORY when no copy can be made.
[[nodiscard]] int32_t ui_checkbox_set_text(Widget* box, const char* text);
// Copies the text's bytes without terminator into out. TK_NOT_DONE without a text or buffer.
[[nodiscard]] int32_t ui_checkbox_get_text(const Widget* box, char* out);
// The text's length; -1 without one.
[[nodiscard]] int32_t ui_checkbox_text_length(const Widget* box);
// Sets the mark (any value other than 0 checks), without repainting.
[[nodiscard]] int32_t ui_checkbox_set_checked(Widget* box, int32_t flag);
bool ui_checkbox_is_checked(const Widget* box);
