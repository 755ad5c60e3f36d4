// What many places of the application share: the message box (a toast that closes itself after
// 1.5 s), the yes/no confirm box, the buttons and soft keys added to such windows, the close
// helpers, the size formatter, the selected-row background and what the empty pages' notices
// draw alike. UI thread only.
//
// The boxes are windows shown modally over the main window; their texts are UI-pool copies freed
// by the window's destroy handler. Handlers given to the boxes are called as ordinary message
// handlers with the box window as target.
#pragma once

#include "app/app_common.h"

#include "toolkit/image/image.h"
#include "toolkit/menu/menu.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/widget/list_widget.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

// How long a message box stays.
inline constexpr uint32_t APP_MESSAGE_BOX_MS = 1500;
// Units of app_format_size.
inline constexpr int32_t APP_UNIT_B = 0;
inline constexpr int32_t APP_UNIT_K = 1;
inline constexpr int32_t APP_UNIT_M = 2;
inline constexpr int32_t APP_UNIT_G = 3;
inline constexpr int32_t APP_UNIT_T = 4;

// A handler of one of a widget's messages, for app_register_handlers.
struct AppHandler {
    int32_t id;         // the message (UI_MSG_*, APP_MSG_*)
    UiHandler handler;  // run with the widget as target
    int32_t always_call = 0;  // 1: runs even after a handler that ran before it set *handled
};
// Registers each handler of the list on widget, in order; the first the registry refuses ends it,
// traced with what (the widget's part, for the trace) and the message id:
// APP_HANDLER_NOT_REGISTERED. 0 when all are registered.
[[nodiscard]] int32_t
app_register_handlers(Widget* widget, std::initializer_list<AppHandler> handlers, const char* what);
// Sends message id (no parameter) to target, as a tap or a key of the user would. 0;
// OUT_OF_MEMORY without a message record, the toolkit's code (traced with what) when it is not
// sent.
[[nodiscard]] int32_t app_send_message(Widget* target, int32_t id, const char* what);

// A message box with the first length bytes of text over the main window, closed by its button
// ("确定"), Enter or the left soft key. A notice (kind APP_BOX_INFO) also goes by its 1.5 s timer
// and loses no input meant for the window under it: a tap elsewhere on the screen closes it and
// goes on to what lies there, any other key closes it and goes on to the window that takes the
// keys. Any other kind (APP_BOX_WARNING: a failure) stays until it is answered, and the window
// under it keeps what was typed. A window shown over either (app_show_modal) closes it first.
// 0; INVALID_ARGUMENT for a null text or without a main window, OUT_OF_MEMORY,
// APP_HANDLER_NOT_REGISTERED (no box shows).
int32_t app_message_box(const char* text, uint32_t length, uint32_t kind);
// Closes the message box when one shows (nothing otherwise).
void app_close_message_box();
// A yes/no box: yes by its left button, Enter or the left soft key; no by its right button or
// the right soft key. 0; INVALID_ARGUMENT for a null text or without a main window,
// OUT_OF_MEMORY, APP_HANDLER_NOT_REGISTERED (no box shows).
int32_t app_confirm_box(const char* text, uint32_t length, UiHandler yes, UiHandler no);
// The id of the one check box a page may add to a confirmation box (the delete confirmations'
// "delete the files too"), by which it finds the box again when the answer comes.
inline constexpr int32_t APP_CONFIRM_CHECK_ID = 77;
// The two buttons of a box at the layout's confirm-button places; a side is added only when its
// handler is given; a null caption paints the OK or cancel picture.
void app_add_confirm_buttons(Window* window, const char* left_caption, const char* right_caption,
                             UiHandler left, UiHandler right);
// The soft keys of a full dialog window; a side is added only when its handler and its out
// pointer are given. The window gets APP_MSG_SOFT_KEY_LEFT / APP_MSG_SOFT_KEY_RIGHT bound to the
// handlers and keys TK_KEY_LEFT_SOFT / TK_KEY_RIGHT_SOFT to them. 0; INVALID_ARGUMENT without a
// window, APP_HANDLER_NOT_REGISTERED (traced) when a key's message cannot be bound: the caller
// drops the window, whose keys would be dead.
[[nodiscard]] int32_t app_add_soft_keys(Window* window, const char* left_caption,
                                        const char* right_caption, UiHandler left, UiHandler right,
                                        Widget** out_left, Widget** out_right);
// Lays the window out over the whole screen and shows it modally over the main window (the
// boxes and the full dialogs); a message box showing is closed first.
void app_show_modal(Window* window);

// Handlers (target: the window or widget they act on).
// Hides and destroys the target's window.
int32_t app_close_window(Widget* target, int32_t id, uintptr_t param, int32_t* handled);
// Closes the window's open popup menu when there is one, else closes the window.
int32_t app_close_menu_or_window(Widget* target, int32_t id, uintptr_t param, int32_t* handled);
// Closes the confirm window and posts the quit message.
int32_t app_on_exit_confirmed(Widget* target, int32_t id, uintptr_t param, int32_t* handled);
// The "退出" of the pages' menus: asks "您确定退出手机Korvane?"; "确定" ends the message loop.
void app_ask_exit();
// Gives the target the focus.
int32_t app_focus_this(Widget* target, int32_t id, uintptr_t param, int32_t* handled);
// Selects, in the list holding it (cell -> row -> list), the row of the target's cell.
int32_t app_select_row_of(Widget* target, int32_t id, uintptr_t param, int32_t* handled);

// Writes value in the largest unit (B, K, M, G, T) that leaves a whole part of at least 1, never
// below min_unit (a value under it writes "0" and min_unit's letter), with decimals (0-3) digits
// of the fraction cut, not rounded: 2047 bytes with one decimal is "1.9K". Bounded by size.
// 0; INVALID_ARGUMENT for a null buffer or a size of 0.
[[nodiscard]] int32_t app_format_size(uint64_t value, int32_t min_unit, char* buffer, size_t size, int32_t decimals);

// Paints.
// A terminated text in rect on one line, or wrapped onto the lines rect holds.
void app_draw_line(Image* canvas, const TextStyle* style, const char* text, const Rect& rect);
void app_draw_wrapped(Image* canvas, const TextStyle* style, const char* text, const Rect& rect);
// An empty page's hint of what to do (one short line, wrapped when it must) in the small blue of
// secondary texts, from the top of room, as high as its lines.
void app_draw_hint(Image* canvas, const char* hint, const Rect& room);
// One line in place: a field's title, then its value shortened by cut (TEXT_CUT_*) to the room
// the title leaves, so that the title shows whole and a path keeps its end.
void app_draw_field(Image* canvas, const TextStyle* style, const char* title, const char* value, const Rect& place,
                    int32_t cut);
void app_draw_item_select(Image* canvas);
void app_draw_confirm_background(Widget* widget, Image* canvas);
void app_paint_message_box(Widget* widget, Image* canvas, const Rect* dirty);
void app_paint_confirm_box(Widget* widget, Image* canvas, const Rect* dirty);
void app_paint_confirm_button_left(Widget* widget, Image* canvas, const Rect* dirty);
void app_paint_confirm_button_right(Widget* widget, Image* canvas, const Rect* dirty);
// What the pages' notices share: the hint of an empty notice, below above_bottom (the bottom of
// its last text) by half a line, across the notice's widest text column; and the count title
// above a list ("您有N个任务正在下载"), the title bar's three pieces across rc_notice_title with the
// count between its ends.
void app_draw_notice_hint(Image* canvas, const char* hint, int32_t above_bottom);
void app_draw_count_title(Image* canvas, int32_t count);
// The paints of a widget's own rectangle: a skin bitmap blitted at the rectangle's top-left, or
// centred across it (top kept). A null bitmap draws nothing.
void app_blit_at(Image* canvas, const Image* bitmap, int32_t x, int32_t y);
void app_blit_centred(Widget* widget, Image* canvas, const Image* bitmap);
// A left piece, a tiled middle and a right piece across rect.
void app_blit_bar(Image* canvas, const Image* left, const Image* middle, const Image* right,
                  const Rect* rect);
