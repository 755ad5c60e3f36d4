/*
 * Gives the application's windows their shared parts: message and confirm boxes, dialog buttons
 * and soft keys, common handlers, size texts and paint routines. A box copies its text into pool
 * memory, hangs it on the window as user data, registers the handlers that free it and answer it,
 * adds buttons and keys, and is then laid out and shown through app_show_modal. Key presses and
 * button clicks end in the same handlers, mostly app_close_window, whose destroy step triggers the
 * release of the text. The one shared variable is the message box on screen, which app_show_modal
 * closes before another window appears. Paints read the current theme and layout each time they
 * run.
 */
#include "app/text/app_text.h"
#include "app/window/ui_helpers.h"

#include "app/app_status.h"
#include "app/shell/app_state.h"
#include "app/window/layout.h"
#include "app/window/main_window.h"

#include "toolkit/controls/button.h"
#include "toolkit/controls/soft_key.h"
#include "toolkit/gfx/blend.h"
#include "toolkit/gfx/draw.h"
#include "toolkit/host/event_bridge.h"
#include "toolkit/host/host_timers.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/text/font.h"
#include "toolkit/text/text_fit.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/list_widget.h"
#include "toolkit/window/key_binding.h"

#include "manager/qvm_api.h"

#include "base/memory/pool.h"
#include "base/text/codepage.h"
#include "base/text/format.h"
#include "base/trace/trace.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Colours of the boxes.
constexpr uint32_t kBoxFill = 0xffbadcff;
constexpr uint32_t kBoxOuterLine = 0xff95c3f2;
constexpr uint32_t kBoxInnerLine = 0xffd6eaff;
// Window ids of the boxes.
constexpr int32_t kMessageBoxId = 0;
constexpr int32_t kConfirmBoxId = 111;
// Button ids of the dialog soft keys.
constexpr int32_t kSoftKeyLeftId = 10;
constexpr int32_t kSoftKeyRightId = 0;
// The message box's timer.
constexpr int32_t kMessageBoxTimer = 0;

// The message box's record (the window's user data).
struct MessageBoxRecord {
    // A pool copy owned by the record; free_message_box gives back both.
    char* text;
    // Bytes of text without the terminator. The paint passes this length on instead of measuring
    // the string again.
    uint32_t length;
    // APP_BOX_INFO makes the box a notice that closes by itself; with any other value it waits for
    // an answer.
    uint32_t kind;
};

// The source needs length readable bytes but no terminator, since one is added here; a length of 0
// gives an empty string, not null. The caller owns the copy until a window's destroy handler takes
// it over.
char* copy_text(const char* text, uint32_t length)
{
    auto* copy = static_cast<char*>(tk_pool_take(size_t(length) + 1));
    if (!copy)
        return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// The message box on screen, or null: at most one shows, since every window shown over the main
// window closes it first (app_close_message_box).
Window* g_message_box = nullptr;

int32_t free_message_box(Widget* window, int32_t, uintptr_t, int32_t*)
{
    // The pointer is cleared only when it names this very window. A box destroyed before it was
    // shown was never stored there, and must not wipe out the entry of another box that is still
    // up.
    if (g_message_box && &g_message_box->widget == window)
        g_message_box = nullptr;
    ui_passing_notice_gone();
    auto* record = static_cast<MessageBoxRecord*>(ui_widget_get_user_data(window));
    // The text goes first, because its address is stored in the record. Clearing the user data
    // afterwards leaves no pointer to freed memory on the window.
    if (record) {
        (void)ui_pool_free(record->text);
        (void)ui_pool_free(record);
        (void)ui_widget_set_user_data(window, nullptr);
    }
    return 0;
}

int32_t free_confirm_text(Widget* window, int32_t, uintptr_t, int32_t*)
{
    // Here the user data is the text itself, not a record as in the message box, so the two
    // destroy handlers cannot be exchanged.
    char* text = static_cast<char*>(ui_widget_get_user_data(window));
    (void)ui_pool_free(text);
    (void)ui_widget_set_user_data(window, nullptr);
    return 0;
}

Size own_size(const Widget* widget)
{
    // Starts at zero because the call's status is dropped below.
    Size size{};
    (void)ui_widget_get_size(widget, &size);
    return size;
}

// A box's text, above its buttons and above a check row the box holds: from the record's text
// left to its right, which the records give at the screen's width, so kept inside the box by the
// text's top inset.
Rect box_text_area(const Widget* box)
{
    const LayoutRecord* l = layout_current();
    Size size = own_size(box);
    // The box at its own origin, so the button rectangle comes out in box coordinates and can be
    // compared with the children's y.
    Rect whole{0, 0, size.width, size.height};
    Rect buttons{};
    (void)layout_rect_confirm_button_left(nullptr, &whole, &buttons);
    int32_t bottom = buttons.top;
    auto* parent = const_cast<Widget*>(box);
    // The list ends at its own end node, not at null, so the loop compares with list_end.
    for (ListNode* n = ui_widget_first_child_node(parent); n != list_end(ui_widget_children(parent)); n = n->next) {
        const auto* child = static_cast<const Widget*>(n->data);
        // A hidden check box takes no room from the text. With the button at 90 and a visible
        // check row at 70, bottom becomes 70; the minimum also makes the order of several rows
        // unimportant.
        if (child->type == WIDGET_CHECK_BOX && child->shown)
            bottom = std::min(bottom, child->y);
    }
    // With a box 200 wide, a top inset of 10 and a record right edge of 230, inside is 190 and the
    // text ends at 190 instead of running past the box.
    int32_t inside = size.width - l->rc_confirm_text.top;
    return Rect{l->rc_confirm_text.left, 0, std::min(l->rc_confirm_text.right, inside), bottom};
}

void paint_confirm_button(Widget* button, Image* canvas, const Image* bitmap)
{
    Size size = own_size(button);
    Rect all{0, 0, size.width, size.height};
    (void)gfx_blit_tiled(canvas, bitmap, &all, nullptr, 255, BLEND_ALPHA);
}

// A button of a box or a dialog: its caption in the normal font, or the given paint.
Widget* add_button(Window* window, int32_t id, WidgetRectCallback place, const char* caption,
                   WidgetPaint paint, UiHandler handler)
{
    // Empty on purpose: the rectangle callback set below supplies the real place when the window
    // is laid out.
    Rect none{0, 0, 0, 0};
    Widget* button = ui_button_create(id, &window->widget, &none, 1, 0, caption);
    if (!button)
        return nullptr;
    (void)ui_widget_set_rect_callback(button, place);
    (void)ui_widget_set_focusable(button, 0);
    // The caption decides which look applies. With one, the paint argument is not used; without
    // one, the paint has to draw the whole button.
    if (caption)
        (void)ui_widget_set_font(button, app_theme()->font_normal_desc);
    else
        (void)ui_widget_set_paint_callback(button, paint);
    // If the click cannot be connected, the button is destroyed again and null returned, so no
    // button appears that does nothing. On success the handler is the same one the callers also
    // tie to a key message.
    if (ui_register_handler(button, UI_MSG_LEFT_CLICK, &window->widget, handler, 0) != TK_OK) {
        KV_TRACE(TRACE_APP, "window %d: no click handler for button %d, the button is left out",
                 window->widget.id, id);
        (void)ui_widget_destroy(button);
        return nullptr;
    }
    return button;
}

// A dialog's right soft key with its caption: the bar's separator, as the main window's "返回"
// has it, then the caption as the main window's keys show theirs.
void paint_soft_key_caption_right(Widget* widget, Image* canvas, const Rect* dirty)
{
    const LayoutRecord* l = layout_current();
    // Both tops come from the layout record, while the paint works from the key's own corner, so
    // their difference is the offset inside the key: a separator at 300 and a key at 296 give y =
    // 4.
    app_blit_at(canvas, app_theme()->soft_key_separator, 0,
                l->rc_soft_key_separator.top - l->rc_soft_key_right.top);
    ui_softkey_paint(widget, canvas, dirty);
}

// A dialog's soft key with a caption ("确定", "取消") looks as the main window's keys do, whose
// pictures hold their words: no frame, the caption in the normal font on the bar.
void as_soft_key(Widget* key, const char* caption, WidgetPaint paint)
{
    // A null key means add_button failed. A key without a caption keeps the picture paint it
    // already received.
    if (!key || !caption)
        return;
    // The flag is added to the style, so the bits set at creation stay.
    key->style |= WIDGET_STYLE_NO_FRAME;
    (void)ui_widget_set_paint_callback(key, paint);  // a button of the toolkit takes any paint
}

// The message box takes the pen anywhere on the screen, so that a tap meant for what lies under
// it is not lost while it shows (see on_message_box_pen_down).
bool takes_every_point(Widget*, int32_t, int32_t)
{
    return true;
}

// A tap during the message box closes it. On the box itself that is all; elsewhere the tap then
// goes on, at its screen point, to what the box left uncovered, as if the box had not been there
// (the rest of the touch, its lift, reaches that window by itself).
int32_t on_message_box_pen_down(Widget* head, int32_t id, uintptr_t param, int32_t* handled)
{
    const auto* pen = reinterpret_cast<const PenEvent*>(param);
    if (!pen)
        return 0;
    Rect own{0, 0, head->width, head->height};
    // The pen position counts from the box's corner, so the box is tested as a rectangle at the
    // origin.
    bool on_box = rect_contains_point(&own, Point{pen->x, pen->y});
    // Everything needed later is copied before the close, which destroys the window that head
    // belongs to. For a box at (20, 100), a pen at (-5, 30) lies outside it and becomes screen
    // point (15, 130).
    int32_t x = head->x + pen->x, y = head->y + pen->y, modifier = pen->modifier;
    if (handled)
        *handled = 1;
    (void)app_close_window(head, id, param, nullptr);
    if (on_box)
        return 0;
    KV_TRACE(TRACE_APP, "message box closed by a tap at (%d, %d): the tap goes on", x, y);
    // The new message names no window, only the screen point. It must be delivered after the
    // close, or the box, which accepts every point, would take it again.
    if (UiMessage* again = ui_msg_create_pen(nullptr, id, modifier, x, y))
        (void)host_deliver_event(again);
    return 0;
}

// A key during the message box (other than Enter and the left soft key, which answer the box)
// closes it and then goes to the window that takes the keys without it.
int32_t on_message_box_key(Widget* head, int32_t id, uintptr_t param, int32_t* handled)
{
    const auto* key = reinterpret_cast<const KeyEvent*>(param);
    if (!key)
        return 0;
    // Copied before the close for the same reason as the pen's point: afterwards neither the
    // window nor the event should be read.
    int32_t code = key->key, modifier = key->modifier;
    if (handled)
        *handled = 1;
    (void)app_close_window(head, id, param, nullptr);
    KV_TRACE(TRACE_APP, "message box closed by key %d: the key goes on", code);
    if (UiMessage* again = ui_msg_create_key(nullptr, id, code, modifier))
        (void)host_deliver_event(again);
    return 0;
}

// A box window over the main window at rc_confirm_box.
Window* make_box(int32_t id, void* user_data, WidgetPaint paint)
{
    // The box gets its real place from layout_rect_confirm_box during app_show_modal.
    Rect none{0, 0, 0, 0};
    Window* window = ui_window_create(id, &none, 1, 0);
    if (!window)
        return nullptr;
    Widget* head = &window->widget;
    (void)ui_widget_set_rect_callback(head, layout_rect_confirm_box);
    (void)ui_widget_set_user_data(head, user_data);
    (void)ui_widget_set_paint_callback(head, paint);
    // No destroy handler is set here, so the caller still owns user_data, both on a null result
    // and until it has registered one.
    return window;
}

}  // namespace

int32_t app_register_handlers(Widget* widget, std::initializer_list<AppHandler> handlers,
                              const char* what)
{
    // Registration goes in list order and stops at the first failure. Handlers registered before
    // that stay on the widget, so callers react by destroying the window or reporting the error
    // rather than by trying the list again.
    for (const AppHandler& h : handlers) {
        if (ui_register_handler(widget, h.id, nullptr, h.handler, h.always_call) != TK_OK) {
            KV_TRACE(TRACE_APP, "%s: no handler for message %d, the control stays dead", what,
                     h.id);
            return APP_HANDLER_NOT_REGISTERED;
        }
    }
    return 0;
}

int32_t app_send_message(Widget* target, int32_t id, const char* what)
{
    // A message that could not be created gives OUT_OF_MEMORY, while a refused send gives the
    // toolkit's own status; callers should therefore test for nonzero, not for one code.
    UiMessage* msg = ui_msg_create(target, id, 0, nullptr);
    if (!msg)
        return OUT_OF_MEMORY;
    if (int32_t rc = ui_send_msg(msg); rc != TK_OK) {
        KV_TRACE(TRACE_APP, "%s: message %d was not sent: %d", what, id, rc);
        return rc;
    }
    return 0;
}

// ---- Boxes --------------------------------------------------------------------------------------

int32_t app_message_box(const char* text, uint32_t length, uint32_t kind)
{
    if (!text || !app_shell()->main_window)
        return INVALID_ARGUMENT;
    auto* record = tk_pool_new<MessageBoxRecord>();
    // The copy is skipped when there is no record, so the single test below covers both failures.
    char* copy = record ? copy_text(text, length) : nullptr;
    if (!copy) {
        (void)ui_pool_free(record);
        KV_TRACE(TRACE_APP, "message box: no memory for %u bytes", length);
        return OUT_OF_MEMORY;
    }
    *record = MessageBoxRecord{copy, length, kind};
    Window* window = make_box(kMessageBoxId, record, app_paint_message_box);
    if (!window) {
        (void)ui_pool_free(copy);
        (void)ui_pool_free(record);
        KV_TRACE(TRACE_APP, "message box: no window");
        return OUT_OF_MEMORY;
    }
    Widget* head = &window->widget;
    // The destroy handler comes first because it takes over the record. Until it is registered,
    // destroying the window does not release text and record, so this path frees them by hand; the
    // later failure paths must not, or they would be freed twice.
    if (int32_t rc =
            app_register_handlers(head, {{UI_MSG_DESTROY, free_message_box}}, "message box");
        rc != 0) {
        (void)ui_window_destroy(window);
        (void)ui_pool_free(copy);
        (void)ui_pool_free(record);
        return rc;
    }
    // A box that its key would not close is not shown.
    if (int32_t rc =
            app_register_handlers(head, {{APP_MSG_SOFT_KEY_LEFT, app_close_window}}, "message box");
        rc != 0) {
        (void)ui_window_destroy(window);
        return rc;
    }
    // Only a notice gets the timer, the pen and key handlers and the wide hit test. Other kinds
    // stay until the button, Enter or the left soft key closes them.
    bool notice = kind == APP_BOX_INFO;
    if (notice) {
        // The notice goes by itself: the screen is not at rest while it shows (its destruction,
        // from here on, says it has gone).
        ui_passing_notice_shown();
        // A notice that would not close by itself or let a tap or a key go on is not shown.
        if (int32_t rc = app_register_handlers(head,
                                               {{UI_MSG_TIMER, app_close_window},
                                                {UI_MSG_LEFT_DOWN, on_message_box_pen_down},
                                                {UI_MSG_HOST_KEY_DOWN, on_message_box_key}},
                                               "message box");
            rc != 0) {
            (void)ui_window_destroy(window);
            return rc;
        }
        (void)ui_start_timer(head, kMessageBoxTimer, APP_MESSAGE_BOX_MS);
        head->hit_test = takes_every_point;
    }
    // Null captions select the picture paint, and the null right handler leaves the second button
    // out.
    app_add_confirm_buttons(window, nullptr, nullptr, app_close_window, nullptr);
    (void)ui_widget_bind_key(head, UI_MSG_HOST_KEY_DOWN, 0, TK_KEY_LEFT_SOFT, head, APP_MSG_SOFT_KEY_LEFT);
    (void)ui_widget_bind_key(head, UI_MSG_HOST_KEY_DOWN, 0, TK_KEY_ENTER, head, APP_MSG_SOFT_KEY_LEFT);
    app_show_modal(window);
    // Stored only after app_show_modal, which begins by closing whatever box is stored here. Set
    // any earlier, the new box would close itself before it was shown.
    g_message_box = window;
    if (trace_enabled(TRACE_APP)) {
        // The box's text is GBK; the trace is UTF-8.
        char utf8[kTraceLineMax] = {};
        // Holds the room on the way in and belongs to the conversion call, so it is set afresh
        // here. The whole conversion runs only when this trace is switched on.
        size_t utf8_length = sizeof utf8;
        if (gbk_to_utf8(copy, std::strlen(copy), utf8, &utf8_length) != 0)
            (void)string_format(utf8, sizeof utf8, "%s", copy);  // the trace's own reading then
        KV_TRACE(TRACE_APP, "message box shown (%u bytes, %s): %s", length,
                 notice ? "goes by itself" : "until answered", utf8);
    }
    return 0;
}

void app_close_message_box()
{
    // The destroy handler clears the pointer during the close, so a second call finds null and
    // does nothing.
    if (!g_message_box)
        return;
    KV_TRACE(TRACE_APP, "message box closed: a window comes over it");
    (void)app_close_window(&g_message_box->widget, 0, 0, nullptr);
}

int32_t app_confirm_box(const char* text, uint32_t length, UiHandler yes, UiHandler no)
{
    if (!text || !app_shell()->main_window)
        return INVALID_ARGUMENT;
    char* copy = copy_text(text, length);
    if (!copy) {
        KV_TRACE(TRACE_APP, "confirm box: no memory for %u bytes", length);
        return OUT_OF_MEMORY;
    }
    // The text copy is the user data directly; app_paint_confirm_box and free_confirm_text both
    // rely on that.
    Window* window = make_box(kConfirmBoxId, copy, app_paint_confirm_box);
    if (!window) {
        (void)ui_pool_free(copy);
        KV_TRACE(TRACE_APP, "confirm box: no window");
        return OUT_OF_MEMORY;
    }
    Widget* head = &window->widget;
    // As in the message box, ownership of the copy passes to the window with this registration:
    // before it the copy is freed by hand, after it by destroying the window.
    if (int32_t rc =
            app_register_handlers(head, {{UI_MSG_DESTROY, free_confirm_text}}, "confirm box");
        rc != 0) {
        (void)ui_window_destroy(window);
        (void)ui_pool_free(copy);
        return rc;
    }
    // A box whose answer keys would do nothing is not shown.
    if ((yes && app_register_handlers(head, {{APP_MSG_SOFT_KEY_LEFT, yes}}, "confirm box") != 0) ||
        (no && app_register_handlers(head, {{APP_MSG_SOFT_KEY_RIGHT, no}}, "confirm box") != 0)) {
        (void)ui_window_destroy(window);
        return APP_HANDLER_NOT_REGISTERED;
    }
    app_add_confirm_buttons(window, nullptr, nullptr, yes, no);
    // Enter answers yes just like the left soft key. With no handler for an answer, neither its
    // button nor its keys exist.
    if (yes) {
        (void)ui_widget_bind_key(head, UI_MSG_HOST_KEY_DOWN, 0, TK_KEY_LEFT_SOFT, head, APP_MSG_SOFT_KEY_LEFT);
        (void)ui_widget_bind_key(head, UI_MSG_HOST_KEY_DOWN, 0, TK_KEY_ENTER, head, APP_MSG_SOFT_KEY_LEFT);
    }
    if (no) {
        (void)ui_widget_bind_key(head, UI_MSG_HOST_KEY_DOWN, 0, TK_KEY_RIGHT_SOFT, head, APP_MSG_SOFT_KEY_RIGHT);
    }
    app_show_modal(window);
    return 0;
}

// A null handler leaves that button out. The results of add_button are dropped: callers bind keys
// to the same answers, so a box whose button could not be made can still be answered.
void app_add_confirm_buttons(Window* window, const char* left_caption, const char* right_caption,
                             UiHandler left, UiHandler right)
{
    if (!window)
        return;
    if (left)
        (void)add_button(window, 0, layout_rect_confirm_button_left, left_caption,
                         app_paint_confirm_button_left, left);
    if (right)
        (void)add_button(window, 0, layout_rect_confirm_button_right, right_caption,
                         app_paint_confirm_button_right, right);
}

int32_t app_add_soft_keys(Window* window, const char* left_caption, const char* right_caption,
                          UiHandler left, UiHandler right, Widget** out_left, Widget** out_right)
{
    if (!window)
        return INVALID_ARGUMENT;
    Widget* head = &window->widget;
    // A key is made only when both its handler and its out pointer are given; otherwise the out
    // pointer is left untouched.
    if (left && out_left) {
        *out_left = add_button(window, kSoftKeyLeftId, layout_rect_dialog_soft_key_left, left_caption,
                               app_paint_soft_key_left, left);
        // The button may be null here and the function can still return 0, because the key binding
        // below works without it. Callers must check the pointer before using it.
        as_soft_key(*out_left, left_caption, ui_softkey_paint);
        // On failure the function returns with the button already in place and the right key not
        // yet made. The window still belongs to the caller, who has to dispose of it.
        if (int32_t rc = app_register_handlers(head, {{APP_MSG_SOFT_KEY_LEFT, left}}, "soft keys"))
            return rc;
        (void)ui_widget_bind_key(head, UI_MSG_HOST_KEY_DOWN, 0, TK_KEY_LEFT_SOFT, head, APP_MSG_SOFT_KEY_LEFT);
    }
    if (right && out_right) {
        *out_right = add_button(window, kSoftKeyRightId, layout_rect_dialog_soft_key_right, right_caption,
                                app_paint_soft_key_right, right);
        as_soft_key(*out_right, right_caption, paint_soft_key_caption_right);
        if (int32_t rc =
                app_register_handlers(head, {{APP_MSG_SOFT_KEY_RIGHT, right}}, "soft keys"))
            return rc;
        (void)ui_widget_bind_key(head, UI_MSG_HOST_KEY_DOWN, 0, TK_KEY_RIGHT_SOFT, head, APP_MSG_SOFT_KEY_RIGHT);
    }
    return 0;
}

void app_show_modal(Window* window)
{
    // A window shown over the message box would go with it when its time is up.
    app_close_message_box();
    Size screen{};
    (void)ui_get_screen_size(&screen);
    // The layout runs over the whole screen before the window is shown. This is the step that
    // replaces the empty rectangles from make_box and add_button through their callbacks.
    Rect all{0, 0, screen.width, screen.height};
    (void)ui_window_relayout(window, ui_get_relayout_arg(), &all);
    (void)ui_window_show_modal(window, app_shell()->main_window);
}

// ---- Handlers -----------------------------------------------------------------------------------

int32_t app_close_window(Widget* target, int32_t, uintptr_t, int32_t* handled)
{
    // Finds the window from any widget inside it, so buttons and the window itself can share this
    // handler. After the call the target and its window are gone; callers must have copied what
    // they still need. When no window is found, handled stays as it was.
    Window* window = ui_window_of(target);
    if (!window)
        return 0;
    (void)ui_window_hide(window);
    (void)ui_window_destroy(window);
    if (handled)
        *handled = 1;
    return 0;
}

int32_t app_close_menu_or_window(Widget* target, int32_t id, uintptr_t param, int32_t* handled)
{
    // An open menu takes the first press and the window stays; the next press, with no menu left,
    // closes the window.
    Window* window = ui_window_of(target);
    if (window && ui_window_has_menu(window)) {
        (void)ui_window_close_menu(window);
        if (handled)
            *handled = 1;
        return 0;
    }
    return app_close_window(target, id, param, handled);
}

// The confirm box is taken down first and the quit is then posted, so its text is released before
// the application begins to leave.
int32_t app_on_exit_confirmed(Widget* target, int32_t id, uintptr_t param, int32_t* handled)
{
    (void)app_close_window(target, id, param, handled);
    (void)ui_post_quit();
    return 0;
}

// The length is taken with sizeof minus the terminator, which works only while the text is an
// array and not a pointer.
void app_ask_exit()
{
    (void)app_confirm_box(kTextExitQuestion, uint32_t(sizeof kTextExitQuestion - 1), app_on_exit_confirmed,
                          app_close_window);
}

int32_t app_focus_this(Widget* target, int32_t, uintptr_t, int32_t*)
{
    (void)ui_widget_set_focus(target);
    return 0;
}

int32_t app_select_row_of(Widget* target, int32_t, uintptr_t, int32_t*)
{
    // The target is expected exactly three levels below the list: target, cell, row, list. The
    // type test guards the cast, so if the third parent is not a list nothing is selected.
    Widget* cell = ui_widget_get_parent(target);
    Widget* row = ui_widget_get_parent(cell);
    Widget* list = ui_widget_get_parent(row);
    if (list && ui_widget_get_type(list) == WIDGET_LIST)
        (void)ui_list_select_row(reinterpret_cast<ListWidget*>(list), row);
    return 0;
}

// The length comes from strlen, so the text must be terminated and not null; app_draw_wrapped has
// the same condition.
void app_draw_line(Image* canvas, const TextStyle* style, const char* text, const Rect& rect)
{
    (void)gfx_draw_text(canvas, style, text, int32_t(std::strlen(text)), &rect);
}

void app_draw_wrapped(Image* canvas, const TextStyle* style, const char* text, const Rect& rect)
{
    (void)gfx_draw_text_wrapped(canvas, style, text, int32_t(std::strlen(text)), &rect);
}

void app_draw_hint(Image* canvas, const char* hint, const Rect& room)
{
    const TextStyle* style = app_theme()->style_tiny_blue;
    // The width goes in as the limit for wrapping, and the measured height comes back in the zero.
    Size lines{room.right - room.left, 0};
    if (!style || font_measure_text_wrapped(style, hint, int32_t(std::strlen(hint)), &lines) != TK_OK)
        return;
    Rect place = room;
    if (place.top + lines.height < place.bottom)
        place.bottom = place.top + lines.height;
    app_draw_wrapped(canvas, style, hint, place);
}

namespace {

// The measuring callback handed to text_fit, with the style travelling through the untyped
// pointer. Empty text is 0 wide without measuring, and -1 reports a failed measurement.
int32_t width_in_style(void* style, const char* text)
{
    Size size{};
    if (!text[0])
        return 0;
    return font_measure_text(static_cast<const TextStyle*>(style), text, int32_t(std::strlen(text)), &size) == TK_OK
               ? size.width
               : -1;
}

}  // namespace

void app_draw_field(Image* canvas, const TextStyle* style, const char* title, const char* value, const Rect& place,
                    int32_t cut)
{
    if (!style || !title || !value)
        return;
    char line[600] = {};
    Size head{};
    // An empty title or a failed measurement counts as width 0, so the value is then fitted to the
    // whole place.
    if (title[0] && font_measure_text(style, title, int32_t(std::strlen(title)), &head) != TK_OK)
        head.width = 0;
    size_t used = std::strlen(title);
    // Leaves at least one byte for the terminator: a title of 599 bytes still passes, one of 600
    // draws nothing.
    if (used >= sizeof line)
        return;
    std::memcpy(line, title, used);
    // The value gets what the title leaves: in a place 200 wide with a title of 60 it is fitted to
    // 140. If fitting fails, the full value is written instead, limited only by the buffer. The
    // const_cast merely matches the callback's type; width_in_style turns the style back to const.
    if (text_fit(value, place.right - place.left - head.width, cut, width_in_style, const_cast<TextStyle*>(style),
                 line + used, sizeof line - used) != TK_OK)
        (void)string_format(line + used, sizeof line - used, "%s", value);
    app_draw_line(canvas, style, line, place);
}

// ---- Size text ----------------------------------------------------------------------------------

int32_t app_format_size(uint64_t value, int32_t min_unit, char* buffer, size_t size, int32_t decimals)
{
    static const char kUnits[] = "BKMGT";
    if (!buffer || size == 0) {
        KV_TRACE(TRACE_APP, "size text of %" PRIu64 ": no buffer to write it in", value);
        return INVALID_ARGUMENT;
    }
    // From here on the buffer always holds a terminated text. One that is too short cuts the
    // result, and the function still returns 0.
    std::memset(buffer, 0, size);
    // The largest unit whose whole part is at least 1; T is the last.
    int32_t unit = 0;
    uint64_t whole = value;
    uint64_t rest = 0;  // value modulo the unit, as a fraction of 1024^unit
    uint64_t scale = 1;
    // Dividing step by step gives the same whole part as one division by scale. The unit limit
    // stops it at T, so 2^50 bytes come out as "1024T".
    while (whole >= 1024 && unit < APP_UNIT_T) {
        whole /= 1024;
        scale *= 1024;
        ++unit;
    }
    // What the whole units leave over, in bytes: for 1536 whole is 1, scale 1024 and rest 512.
    rest = value - whole * scale;
    // A value below the smallest wanted unit is shown as zero of that unit: 500 KB with a minimum
    // of M gives "0M", whatever the decimals. A minimum beyond T is shown as T.
    if (unit < min_unit) {
        int32_t shown = min_unit > APP_UNIT_T ? APP_UNIT_T : (min_unit < 0 ? 0 : min_unit);
        std::snprintf(buffer, size, "0%c", kUnits[shown]);
        return 0;
    }
    // Anything outside 1 to 3 decimals drops the fraction without rounding, so 2047 bytes give
    // "1K".
    if (decimals <= 0 || decimals > 3) {
        std::snprintf(buffer, size, "%" PRIu64 "%c", whole, kUnits[unit]);
        return 0;
    }
    // One power of ten per digit; it must match the width printed below.
    uint64_t ten = decimals == 1 ? 10 : decimals == 2 ? 100 : 1000;
    // rest < scale <= 2^40, so rest * 1000 stays far below 2^64.
    uint64_t fraction = rest * ten / scale;
    // The padding keeps leading zeros of the fraction: 1075 bytes with two decimals leave 51, 51 *
    // 100 / 1024 = 4, and the text is "1.04K" instead of "1.4K". Since the fraction is cut and not
    // rounded, it can never need an extra digit.
    std::snprintf(buffer, size, "%" PRIu64 ".%0*" PRIu64 "%c", whole, int(decimals), fraction, kUnits[unit]);
    return 0;
}

// ---- Paints -------------------------------------------------------------------------------------

void app_blit_at(Image* canvas, const Image* bitmap, int32_t x, int32_t y)
{
    // An empty theme slot arrives here as null and draws nothing, so callers may pass slots
    // unchecked.
    if (!bitmap)
        return;
    Size size{};
    (void)gfx_image_get_size(bitmap, &size);
    Rect at{x, y, x + size.width, y + size.height};
    (void)gfx_blit(canvas, bitmap, &at, nullptr, 255, BLEND_ALPHA);
}

void app_blit_centred(Widget* widget, Image* canvas, const Image* bitmap)
{
    if (!bitmap)
        return;
    Size own = own_size(widget);
    Size size{};
    (void)gfx_image_get_size(bitmap, &size);
    // Centred across only; the top stays at 0. A picture 40 wide on a widget of 100 starts at 30,
    // and one 100 wide on a widget of 40 starts at -30.
    app_blit_at(canvas, bitmap, (own.width - size.width) / 2, 0);
}

void app_blit_bar(Image* canvas, const Image* left, const Image* middle, const Image* right, const Rect* rect)
{
    Size l{}, r{};
    (void)gfx_image_get_size(left, &l);
    (void)gfx_image_get_size(right, &r);
    // In a bar from 0 to 100 with ends 8 wide, the middle covers 8 to 92.
    Rect between{rect->left + l.width, rect->top, rect->right - r.width, rect->bottom};
    // A bar narrower than its two ends leaves no room between them: at width 12 the gap would run
    // from 8 to 4, so the middle is skipped and the ends overlap.
    if (middle && between.right > between.left)
        (void)gfx_blit_tiled(canvas, middle, &between, nullptr, 255, BLEND_ALPHA);
    app_blit_at(canvas, left, rect->left, rect->top);
    // Placed from the right edge and drawn last, so where the ends overlap the right one lies on
    // top.
    app_blit_at(canvas, right, rect->right - r.width, rect->top);
}

void app_draw_item_select(Image* canvas)
{
    const AppTheme* t = app_theme();
    const LayoutRecord* l = layout_current();
    app_blit_at(canvas, t->item_selected_left, l->rc_item_select_left.left,
                l->rc_item_select_left.top);
    // Tested here because the tiling call does not go through app_blit_at, which does this for the
    // two ends.
    if (t->item_selected_middle)
        (void)gfx_blit_tiled(canvas, t->item_selected_middle, &l->rc_item_select_middle, nullptr,
                             255, BLEND_ALPHA);
    app_blit_at(canvas, t->item_selected_right, l->rc_item_select_right.left,
                l->rc_item_select_right.top);
}

void app_draw_confirm_background(Widget* widget, Image* canvas)
{
    Size size = own_size(widget);
    Rect all{0, 0, size.width, size.height};
    (void)gfx_fill_rect(canvas, kBoxFill, &all);
    Pen outer{kBoxOuterLine, PEN_SOLID, 1};
    // Drawn one pixel inside the outer line, so its width and height are each two less: 198 x 78
    // in a box of 200 x 80.
    Pen inner{kBoxInnerLine, PEN_SOLID, 1};
    (void)gfx_draw_rect(canvas, nullptr, &outer, 0, 0, size.width, size.height);
    (void)gfx_draw_rect(canvas, nullptr, &inner, 1, 1, size.width - 2, size.height - 2);
}

void app_paint_message_box(Widget* widget, Image* canvas, const Rect*)
{
    app_draw_confirm_background(widget, canvas);
    // Works only on a window whose user data is a MessageBoxRecord. The background is painted
    // before this test, so a box without text still shows as a box.
    auto* record = static_cast<const MessageBoxRecord*>(ui_widget_get_user_data(widget));
    if (!record || record->length == 0)
        return;
    // Over the box's button, as the confirm box's question: a cause too long for one line goes on
    // the next (it was cut at the box's edge).
    Rect area = box_text_area(widget);
    (void)gfx_draw_text_wrapped(canvas, app_theme()->style_normal_blue, record->text,
                                int32_t(record->length), &area);
}

void app_paint_confirm_box(Widget* widget, Image* canvas, const Rect*)
{
    app_draw_confirm_background(widget, canvas);
    // Works only on a window whose user data is a plain terminated string, as app_confirm_box sets
    // it.
    const char* text = static_cast<const char*>(ui_widget_get_user_data(widget));
    if (!text || !text[0])
        return;
    app_draw_wrapped(canvas, app_theme()->style_normal_blue, text, box_text_area(widget));
}

void app_paint_confirm_button_left(Widget* widget, Image* canvas, const Rect*)
{
    paint_confirm_button(widget, canvas, app_theme()->dialog_ok);
}

void app_paint_confirm_button_right(Widget* widget, Image* canvas, const Rect*)
{
    paint_confirm_button(widget, canvas, app_theme()->dialog_cancel);
}

void app_draw_notice_hint(Image* canvas, const char* hint, int32_t above_bottom)
{
    const LayoutRecord* l = layout_current();
    // Half the height of the first notice line is the gap above the hint: with a line of 20 and
    // above_bottom at 60, the hint starts at 70. The bottom is the notice area's height, not its
    // screen position, so above_bottom has to count from the area's top as well.
    int32_t half_line = (l->rc_notice_line_1.bottom - l->rc_notice_line_1.top) / 2;
    app_draw_hint(canvas, hint,
                  Rect{l->rc_notice_line_2.left, above_bottom + half_line, l->rc_notice_line_1.right,
                       l->rc_notice_area.bottom - l->rc_notice_area.top});
}

void app_draw_count_title(Image* canvas, int32_t count)
{
    const AppTheme* t = app_theme();
    const Rect& title = layout_current()->rc_notice_title;
    app_blit_bar(canvas, t->list_title_left, t->list_title_middle, t->list_title_right, &title);
    Size left{}, right{};
    (void)gfx_image_get_size(t->list_title_left, &left);
    (void)gfx_image_get_size(t->list_title_right, &right);
    char text[64] = {};
    // The count is filled into the title text, which serves as the format and must therefore take
    // exactly one int. Anything past 63 bytes is cut.
    std::snprintf(text, sizeof text, kTextCountTitle, count);
    // The caption is kept between the two end pieces: a title from 0 to 240 with ends 6 wide
    // leaves it 6 to 234.
    Rect between{title.left + left.width, title.top, title.right - right.width, title.bottom};
    app_draw_line(canvas, t->style_normal_blue, text, between);
}
