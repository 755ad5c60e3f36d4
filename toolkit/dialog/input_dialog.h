// The modal text-input dialog: a prompt, one edit field and the soft keys OK ("确定") and Cancel
// ("取消"), through which the user types every text (edit boxes, and a few screens directly). The
// toolkit draws it itself in the host window, over the window that holds the keys, in the look
// of the application's own dialogs (dialog_look: the class's font, the soft keys on their band at
// the bottom, toolkit/controls/soft_key.h), and takes the text from the host's text input (the
// platform's input methods included); while it is open a nested message loop on the UI thread
// keeps timers, posted messages and painting going.
//
// Texts are GBK on both sides; the field keeps UTF-16 characters. Input types: plain, numeric
// (digits only) and password (each character shown as '*'). The field takes a character only
// when the GBK text still fits in the maximum number of bytes, and only characters GBK has, so
// that OK always converts the whole field.
//
// Layout: the dialog takes the whole screen; the eight sizes of INPUT_DIALOG_LAYOUTS give the
// prompt and the field their left margin, tops and bottoms, any other size puts them a font's
// height from the edges (the field five lines high); both span the screen between equal margins
// and the field ends above the soft keys' band, whose corners hold OK and Cancel. After a
// rotation the dialog is laid out again.
//
// Keys (after the host's remapping): typed characters go into the field (at its end); Backspace
// (8) removes the last character; the left soft key (13) is OK and the right soft key (3)
// Cancel wherever the focus is; Enter (14) presses the focused button, OK elsewhere; Space (32)
// presses the focused button; Tab and Shift+Tab move the focus between field, OK and Cancel. The
// pen presses a button; a tap on the field focuses it.
//
// One dialog at a time; UI thread.
#pragma once

#include "toolkit/gfx/rect.h"

#include <cstddef>
#include <cstdint>

struct Window;
struct Widget;

// Input types.
inline constexpr int32_t INPUT_TYPE_PLAIN = 0;
inline constexpr int32_t INPUT_TYPE_NUMERIC = 1;
inline constexpr int32_t INPUT_TYPE_PASSWORD = 2;

// What the dialog answers.
inline constexpr int32_t INPUT_DIALOG_CANCELLED = 0;  // cancelled, or it could not run
inline constexpr int32_t INPUT_DIALOG_OK = 1;

// Ids of the dialog's window and controls (the window paints the prompt itself, so that its
// children are the three controls the focus moves between).
inline constexpr int32_t INPUT_DIALOG_WINDOW_ID = 0x7D10;
inline constexpr int32_t INPUT_DIALOG_FIELD_ID = 1003;
inline constexpr int32_t INPUT_DIALOG_OK_ID = 1;
inline constexpr int32_t INPUT_DIALOG_CANCEL_ID = 2;

// The places of the sizes with a layout of their own (screen coordinates, right and bottom
// exclusive).
struct InputDialogPlaces {
    Size screen;
    Rect dialog;
    Rect prompt;
    Rect field;
};
// Where the dialog and its controls lie (screen coordinates, right and bottom exclusive).
struct InputDialogLayout {
    Size screen;  // the screen size it is for
    Rect dialog;
    Rect prompt;
    Rect field;
    Rect ok;
    Rect cancel;
};

// The eight screen sizes with a layout of their own.
inline constexpr int32_t INPUT_DIALOG_LAYOUT_COUNT = 8;
extern const InputDialogPlaces INPUT_DIALOG_LAYOUTS[INPUT_DIALOG_LAYOUT_COUNT];

// The layout for a screen (into out, which may be null); true when the size has a table entry.
bool input_dialog_layout(Size screen, InputDialogLayout* out);

// Runs the dialog over buffer, which holds the current text (*length bytes, GBK) and must hold
// max_length + 1 bytes. INPUT_DIALOG_OK after OK: the buffer holds the field's text,
// NUL-terminated, and *length its length, except that an empty field leaves the buffer and
// *length as they were (the previous text stays). INPUT_DIALOG_CANCELLED after Cancel, and when
// the dialog cannot run: a null buffer or length, max_length <= 0, no context, a dialog already
// open, the window cannot be made, or the host's loop ended without an answer (a quit). The
// prompt (GBK, null: none) and a text that is not valid GBK show as empty.
[[nodiscard]] int32_t input_dialog_show(char* buffer, int32_t* length, const char* prompt,
                                        int32_t input_type, int32_t max_length);
// The same call under the name the application uses.
[[nodiscard]] int32_t ui_input_dialog(char* buffer, int32_t* length, const char* prompt,
                                      int32_t input_type, int32_t max_length);

// ---- For the hosts and tests, while the dialog runs ---------------------------------------------

bool input_dialog_running();
// Typed text (UTF-8) goes into the field character by character; those the field refuses (a
// non-digit in a numeric field, a character GBK lacks, one that would pass the maximum) are
// dropped. How many characters were taken (0 when no dialog runs).
int32_t input_dialog_type_text(const char* utf8);
// What the input method is composing (UTF-8; empty or null: nothing), shown after the text.
void input_dialog_compose(const char* utf8);
// The dialog's window and field; null when none runs.
Window* input_dialog_window();
Widget* input_dialog_field();
// The field's characters (0 when no dialog runs).
[[nodiscard]] int32_t input_dialog_field_length();
// The field's text as UTF-8 into out (terminated, cut to out_len - 1 bytes at a character). False
// when no dialog runs.
bool input_dialog_field_utf8(char* out, size_t out_len);
