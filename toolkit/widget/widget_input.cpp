// Hit testing, the pen capture and click synthesis, focus.
#include "toolkit/widget/widget_input.h"

#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/widget/widget_walk.h"
#include "toolkit/window/window.h"

namespace {

// The first hit among the shown and enabled children, front (last) to back; the point is in the
// parent's own coordinates.
Widget* hit_children(Widget* parent, int32_t x, int32_t y)
{
    for (ListNode* n = list_last(&parent->children); n != list_end(&parent->children); n = n->prev) {
        auto* child = static_cast<Widget*>(n->data);
        if (!child->shown || !child->enabled)
            continue;
        if (Widget* hit = ui_widget_hit_test(child, x, y))
            return hit;
    }
    return nullptr;
}

WindowManager* window_manager()
{
    UiContext* context = ui_context();
    return context ? context->window_manager : nullptr;
}

}  // namespace

// ---- Hit testing --------------------------------------------------------------------------------

Widget* ui_widget_hit_test(Widget* widget, int32_t x, int32_t y)
{
    if (!widget || !ui_widget_call_hit_test(widget, x, y))
        return nullptr;
    Widget* hit = hit_children(widget, x - widget->x, y - widget->y);
    return hit ? hit : widget;
}

Widget* ui_window_hit_test(Widget* window, int32_t x, int32_t y)
{
    if (!window || !window->shown)
        return window;
    Widget* hit = hit_children(window, x, y);
    return hit ? hit : window;
}

bool ui_widget_call_hit_test(Widget* widget, int32_t x, int32_t y)
{
    return widget && widget->hit_test && widget->hit_test(widget, x, y);
}

bool ui_widget_default_hit_test(Widget* widget, int32_t x, int32_t y)
{
    Rect rect{};
    (void)ui_widget_get_rect(widget, &rect);
    return rect_contains_point(&rect, Point{x, y});
}

// ---- Capture ------------------------------------------------------------------------------------

Widget* ui_get_capture()
{
    WindowManager* wm = window_manager();
    return wm ? wm->capture : nullptr;
}

int32_t ui_set_capture(Widget* widget)
{
    WindowManager* wm = window_manager();
    if (!wm)
        return TK_NOT_DONE;
    uint32_t serial = widget ? widget->serial : 0;
    (void)ui_release_capture();
    // A handler of the previous holder's 533 may have destroyed the new one.
    wm->capture = widget && widget_alive(serial) ? widget : nullptr;
    return TK_OK;
}

int32_t ui_release_capture()
{
    WindowManager* wm = window_manager();
    if (!wm)
        return TK_NOT_DONE;
    Widget* holder = wm->capture;
    if (!holder)
        return TK_OK;
    // Emptied before the message, so that its handlers see no capture and cannot release it
    // again into a loop.
    wm->capture = nullptr;
    holder->pressed_button = 0;
    widget_send(holder, UI_MSG_CAPTURE_LOST, 0);
    return TK_OK;
}

// ---- The toolkit's own handlers -----------------------------------------------------------------

int32_t widget_on_pen_down(Widget* widget, int32_t id, uintptr_t, int32_t*)
{
    int32_t button = id == UI_MSG_LEFT_DOWN ? 1 : 2;
    uint32_t serial = widget->serial;
    // A touch activates the window it lands in (menu items and popup panels belong to a menu,
    // whose window stays as it is).
    if (widget->type != WIDGET_MENU_ITEM && widget->type != WIDGET_POPUP_PANEL) {
        Window* window = ui_window_of(ui_widget_top_window(widget));
        if (window && !window->active)
            (void)ui_window_set_active(window, 1);
        if (!widget_alive(serial))
            return 0;
        // A touch outside an open menu only closes it.
        if (window && window->menu) {
            (void)ui_release_capture();            // none held is as good
            (void)ui_window_close_menu(window);    // open: it closes
            return 0;
        }
    }
    if (ui_get_capture() != widget) {
        (void)ui_set_capture(widget);
        if (widget_alive(serial) && ui_get_capture() == widget)
            widget->pressed_button = button;
    }
    return 0;
}

int32_t widget_on_pen_up(Widget* widget, int32_t id, uintptr_t param, int32_t*)
{
    int32_t button = id == UI_MSG_LEFT_UP ? 1 : 2;
    if (widget->pressed_button != button)
        return 0;
    auto* pen = reinterpret_cast<PenEvent*>(param);
    Rect local{0, 0, widget->width, widget->height};
    if (pen && rect_contains_point(&local, Point{pen->x, pen->y})) {
        pen->follow_up = button == 1 ? UI_MSG_LEFT_CLICK : UI_MSG_RIGHT_CLICK;
        if (widget->focusable && widget->shown && widget->enabled && !widget->focused)
            (void)ui_widget_set_focus(widget);
    }
    (void)ui_release_capture();
    return 0;
}

int32_t widget_on_focus(Widget* widget, int32_t, uintptr_t, int32_t*)
{
    (void)ui_widget_invalidate(widget);
    return 0;
}

// ---- Focus --------------------------------------------------------------------------------------

int32_t ui_widget_set_focus(Widget* widget)
{
    if (!widget || !widget->focusable || !widget->shown || !widget->enabled)
        return TK_NOT_DONE;
    Window* window = ui_window_of(ui_widget_top_window(widget));
    if (!window)
        return TK_NOT_DONE;
    return ui_window_set_focused(window, widget);
}

// ---- Liveness -----------------------------------------------------------------------------------

bool ui_widget_is_live(const Widget* widget)
{
    WindowManager* wm = window_manager();
    return wm && wm_is_live_widget(wm, widget);
}

bool ui_serial_is_live(uint32_t serial)
{
    WindowManager* wm = window_manager();
    return wm && wm_is_live_serial(wm, serial);
}
