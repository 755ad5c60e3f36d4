// Labels (widget type 259) and edit boxes (type 278).
//
// A label shows one line of GBK text from its marquee offset, on its background with a frame in
// the text colour (style WIDGET_STYLE_NO_BACKGROUND: neither), optionally sunken
// (WIDGET_STYLE_SUNKEN), the text in (2, 2)-(width - 2, height - 2), left aligned, in the
// widget's font (the default font without one). A text too wide for it is shortened by the
// label's cut (ui_label_set_cut; TEXT_CUT_END by default, at the end) with an ellipsis where it
// was cut, so that what identifies it shows: a path its end, a link its start and file name. A
// focused label whose text is wider than it scrolls: the marquee timer (caller id
// LABEL_MARQUEE_TIMER, every LABEL_MARQUEE_MS) rests LABEL_MARQUEE_REST steps at the text's
// start, shortened by its cut, then skips the text's first character or two (about two bytes,
// never half a character) per step until the rest plus LABEL_MARQUEE_GAP pixels fits, then starts
// again from the beginning; a step shows the rest after an ellipsis (it was drawn from the middle
// of a link with no mark: "27.0.0.1:20081/big.bin"). The timer starts when the
// label gains the focus; losing the focus stops it and brings the text back to its start (an
// unfocused details row went on scrolling, at some middle of its link).
//
// An edit box is a label whose text the user edits in the modal text-input dialog
// (toolkit/dialog/input_dialog.h): plain, numeric (digits only) or masked (one '*' per byte of
// the text, and no marquee). Its maximum is counted in bytes of the GBK text.
//
// UI thread. Results: TK_OK, TK_NOT_DONE for a null widget or one of another kind,
// OUT_OF_MEMORY when a copy cannot be made.
#pragma once

#include "toolkit/dialog/input_dialog.h"
#include "toolkit/widget/widget.h"

#include <cstdint>

inline constexpr int32_t LABEL_MARQUEE_TIMER = 0xBF0002;  // the marquee's caller timer id
inline constexpr uint32_t LABEL_MARQUEE_MS = 250;
inline constexpr int32_t LABEL_MARQUEE_GAP = 30;          // pixels left free after the text
inline constexpr int32_t LABEL_MARQUEE_REST = 8;          // steps at the start before it moves

// Input types of an edit box (and of the input dialog).
inline constexpr int32_t EDIT_INPUT_PLAIN = INPUT_TYPE_PLAIN;
inline constexpr int32_t EDIT_INPUT_NUMERIC = INPUT_TYPE_NUMERIC;
inline constexpr int32_t EDIT_INPUT_MASKED = INPUT_TYPE_PASSWORD;
// An edit box's maximum when none was set (max length <= 0).
inline constexpr int32_t EDIT_DEFAULT_MAX = 4096;
// What ui_edit_open_input answers besides an allocation error.
inline constexpr int32_t EDIT_INPUT_TAKEN = 1;      // OK: the text was replaced
inline constexpr int32_t EDIT_INPUT_CANCELLED = 2;  // cancelled, or the dialog could not run

struct Label {
    Widget head;
    char* text;              // pool copy (GBK), or null
    int32_t marquee_offset;  // bytes of the text skipped by the marquee
    int32_t marquee_rest;    // steps the marquee has rested at the text's start
    int32_t cut;             // TEXT_CUT_* (toolkit/text/text_fit.h): how a text too wide is shortened
};

struct EditBox {
    Label label;
    int32_t input_type;  // EDIT_INPUT_*
    int32_t max_length;  // bytes; <= 0 means EDIT_DEFAULT_MAX (-1 at creation)
};

// A new label (type 259) with a copy of text (null: none), the marquee, the paint above; null
// when memory is short (widget_kind_create).
Widget* ui_label_create(int32_t id, Widget* parent, const Rect* rect, int32_t shown,
                        uint32_t style, const char* text);
// Replaces the text and puts the marquee back to the start, without repainting. TK_NOT_DONE for
// a null text.
[[nodiscard]] int32_t ui_label_set_text(Widget* label, const char* text);
// How a text too wide for the label (or edit box) is shortened (TEXT_CUT_*), without repainting.
[[nodiscard]] int32_t ui_label_set_cut(Widget* label, int32_t cut);
// Copies min(n, length) bytes of the text without terminator. TK_NOT_DONE for a null buffer.
[[nodiscard]] int32_t ui_label_get_text(const Widget* label, char* out, int32_t n);
// The text's length: 0 without text, -1 for a null widget or one of another kind.
[[nodiscard]] int32_t ui_label_text_length(const Widget* label);
// The marquee's offset in bytes (0 for anything but a label or edit box).
[[nodiscard]] int32_t ui_label_marquee_offset(const Widget* label);

// A new edit box (type 278) of the input type with a copy of text: a label's behaviour (a masked
// box without marquee, painting stars), max length -1; null when memory is short
// (widget_kind_create).
Widget* ui_edit_create(int32_t id, Widget* parent, const Rect* rect, int32_t shown,
                       uint32_t style, const char* text, int32_t input_type);
[[nodiscard]] int32_t ui_edit_set_text(Widget* edit, const char* text);
[[nodiscard]] int32_t ui_edit_get_text(const Widget* edit, char* out, int32_t n);
[[nodiscard]] int32_t ui_edit_text_length(const Widget* edit);
// Sets the maximum in bytes; -1 for a null widget or one of another kind.
[[nodiscard]] int32_t ui_edit_set_max_length(Widget* edit, int32_t n);
// Edits the text in the modal input dialog with prompt (GBK, may be null): sends
// UI_MSG_EDIT_OPENING to the box, runs the dialog with the current text (cut to the maximum at
// a character boundary), and then, after OK, takes the new text, repaints and sends
// UI_MSG_EDIT_CLOSED with 1 (EDIT_INPUT_TAKEN); after cancel, or when the dialog could not run,
// sends UI_MSG_EDIT_CLOSED with 0 (EDIT_INPUT_CANCELLED). OUT_OF_MEMORY when the buffer or the
// new text cannot be had; TK_NOT_DONE for a widget that is not an edit box.
[[nodiscard]] int32_t ui_edit_open_input(Widget* edit, const char* prompt);
