// Buttons (widget type 258): a caption in a rounded frame that looks pressed while the pen holds
// it and shows a dotted focus mark. A click reaches the application as message 527 through the
// widget head's pen handling (toolkit/widget/widget.h).
//
// Style bits: WIDGET_STYLE_PRESSED (set on pen down, cleared when the capture is lost),
// WIDGET_STYLE_NO_FRAME (neither frame nor focus mark, only the caption).
//
// Paint (only while shown): unless WIDGET_STYLE_NO_FRAME, a rounded box (1, 1, width - 2,
// height - 2) with corner radii 3, outlined in BUTTON_PRESSED_FRAME while pressed and in
// BUTTON_FRAME otherwise, and, while focused, a dotted box in the text colour inset by the
// smaller of width / 5 and height / 5; then the caption in (2, 2)-(width - 2, height - 2),
// BUTTON_TEXT, centred, in the widget's font (the default font without one).
//
// UI thread. Results: TK_OK, TK_NOT_DONE for a null widget or one of another kind, OUT_OF_MEMORY
// when a text copy cannot be made.
#pragma once

#include "toolkit/widget/widget.h"

#include <cstdint>

inline constexpr uint32_t BUTTON_FRAME = 0xFF777777u;
inline constexpr uint32_t BUTTON_PRESSED_FRAME = 0x00000000u;
inline constexpr uint32_t BUTTON_TEXT = 0xFF181818u;

struct Button {
    Widget head;
    char* caption;  // pool copy (GBK), or null
    int32_t cut;    // TEXT_CUT_* (toolkit/text/text_fit.h): how a caption too wide is shortened
};

// A new button (type 258) with the pen and paint behaviour above and a copy of caption (null:
// none); null when memory is short (widget_kind_create).
Widget* ui_button_create(int32_t id, Widget* parent, const Rect* rect, int32_t shown,
                         uint32_t style, const char* caption);
// How a caption too wide for the button is shortened (TEXT_CUT_*; TEXT_CUT_END, at the end, by
// default): a folder's path keeps its end. TK_NOT_DONE for a widget that is not a button.
[[nodiscard]] int32_t ui_button_set_cut(Widget* button, int32_t cut);
// Replaces the caption (null clears it) and repaints.
[[nodiscard]] int32_t ui_button_set_text(Widget* button, const char* text);
// Copies the caption with its terminator (an empty text without one) into out, which must hold
// ui_button_text_length + 1 bytes. TK_NOT_DONE for a null buffer.
[[nodiscard]] int32_t ui_button_get_text(const Widget* button, char* out);
// The caption's length; -1 without one.
[[nodiscard]] int32_t ui_button_text_length(const Widget* button);
