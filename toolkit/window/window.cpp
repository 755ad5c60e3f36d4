/*
 * Keeps a window's rectangle, canvas and focused widget in step. Geometry changes are stored in
 * the widget head first, and the canvas, the host window and the repaint area are then derived
 * from it. An ordinary window draws into a sub-image of the screen image, so a move or resize
 * makes a new view before the children's canvases are rebuilt; a native window owns its image and
 * needs a new one only for a new size. Focus changes call out to handlers, so widgets are checked
 * by serial before they are touched again.
 */
#include "toolkit/window/window.h"

#include "toolkit/image/image.h"

#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/widget/widget_walk.h"

Window* ui_window_of(Widget* widget)
{
    // The head is the record's first member: the two addresses are the same.
    return ui_widget_is_window(widget) ? reinterpret_cast<Window*>(widget) : nullptr;
}

int32_t ui_window_invalidate(Window* window, const Rect* rect)
{
    UiContext* context = ui_context();
    if (!window || !context)
        return TK_NOT_DONE;
    Widget* head = &window->widget;
    Rect whole{0, 0, head->width, head->height};
    Rect area{};
    // For a 200 by 100 window, a rect of {150, 50, 300, 80} is clipped to {150, 50, 200, 80}; an
    // ordinary window at (10, 20) then reports {160, 70, 210, 100} to the host. An area wholly
    // outside counts as done, not as a refusal.
    if (rect_intersect(&area, rect ? rect : &whole, &whole) != TK_OK || rect_is_empty(&area))
        return TK_OK;
    HostPort* host = context->host;
    if (window->native) {
        host->ops->invalidate(host, head->handle, &area);
    } else {
        (void)rect_offset(&area, head->x, head->y);
        host->ops->invalidate(host, nullptr, &area);
    }
    return TK_OK;
}

int32_t ui_window_set_focused(Window* window, Widget* widget)
{
    if (!window)
        return TK_NOT_DONE;
    Widget* old = window->focused_widget;
    // Stored before any handler runs, so that handlers see the new focus and the later comparison
    // can tell whether one of them moved it again.
    window->focused_widget = widget;
    // The serial is read while the widget surely exists; after the call-outs its record may be
    // gone, and only the noted number can be asked about.
    uint32_t serial = widget ? widget->serial : 0;
    if (old) {
        uint32_t old_serial = old->serial;
        old->focused = 0;
        widget_send(old, UI_MSG_FOCUS_LOST, 0);
        // The message just sent may have destroyed the old widget, so its callbacks table is read
        // only if it is still alive.
        if (widget_alive(old_serial))
            widget_notify(old, &WidgetCallbacks::focus_changed, 0);
    }
    // A handler of the loss may have destroyed the new widget or moved the focus elsewhere.
    if (widget && widget_alive(serial) && window->focused_widget == widget) {
        widget->focused = 1;
        widget_send(widget, UI_MSG_FOCUS_GAINED, 0);
        if (widget_alive(serial))
            widget_notify(widget, &WidgetCallbacks::focus_changed, 1);
    }
    return TK_OK;
}

Widget* ui_window_focused_widget(const Window* window)
{
    return window ? window->focused_widget : nullptr;
}

int32_t ui_window_make_canvas(Window* window)
{
    Image* screen = ui_get_screen_image();
    if (!window || window->native || !screen)
        return TK_NOT_DONE;
    Widget* head = &window->widget;
    Rect rect{head->x, head->y, head->x + head->width, head->y + head->height};
    // The view is made before the old canvas is freed, so a refusal leaves the window with the
    // canvas it had. Only the head's canvas is replaced here; ui_window_move and ui_window_resize
    // rebuild the children's afterwards.
    Image* canvas = gfx_image_sub_image(screen, &rect, false);
    if (!canvas)
        return TK_NOT_DONE;
    (void)gfx_image_free(head->canvas);
    head->canvas = canvas;
    return TK_OK;
}

namespace {

// Moves and sizes a native window's host window to the window's rectangle.
void place_native(Window* window)
{
    UiContext* context = ui_context();
    Widget* head = &window->widget;
    Rect rect{head->x, head->y, head->x + head->width, head->y + head->height};
    // Without a context or a host window there is nothing to place, and the stored rectangle
    // simply stays.
    if (context && head->handle)
        context->host->ops->place_window(context->host, head->handle, &rect);
}

// A native window's canvas: a blank image of its own size.
int32_t make_native_canvas(Window* window)
{
    Widget* head = &window->widget;
    Image* canvas = gfx_image_create(Size{head->width, head->height}, 32,
                                     IMAGE_BLIT_SOURCE | IMAGE_DRAWABLE);
    if (!canvas)
        return TK_NOT_DONE;
    (void)gfx_image_free(head->canvas);
    head->canvas = canvas;
    return TK_OK;
}

}  // namespace

int32_t ui_window_move(Window* window, Point position)
{
    if (!window)
        return TK_NOT_DONE;
    Widget* head = &window->widget;
    // A native window's canvas does not depend on its position, so moving the host window is
    // enough: no new image and no repaint request.
    if (window->native) {
        head->x = position.x;
        head->y = position.y;
        place_native(window);
        return TK_OK;
    }
    (void)ui_window_invalidate(window, nullptr);
    // The old place must be invalidated before these lines, because ui_window_invalidate shifts by
    // the stored x and y. Moving a 200 by 100 window from (10, 20) to (50, 20) asks for {10, 20,
    // 210, 120} first and {50, 20, 250, 120} at the end.
    head->x = position.x;
    head->y = position.y;
    (void)ui_window_make_canvas(window);
    // The children's canvases are views of the back buffer too: they follow the window.
    (void)ui_widget_rebuild_canvas(head);
    (void)ui_window_invalidate(window, nullptr);
    return TK_OK;
}

int32_t ui_window_resize(Window* window, Size size)
{
    if (!window)
        return TK_NOT_DONE;
    Widget* head = &window->widget;
    // The size is stored first because both the host window's placement and the new canvas read it
    // from the head.
    head->width = size.width;
    head->height = size.height;
    if (window->native) {
        place_native(window);
        (void)make_native_canvas(window);
    } else {
        (void)ui_window_make_canvas(window);
    }
    (void)ui_widget_rebuild_canvas(head);
    (void)ui_window_invalidate(window, nullptr);
    return TK_OK;
}

int32_t ui_window_set_rect(Window* window, const Rect* rect)
{
    if (!window || !rect)
        return TK_NOT_DONE;
    // The move still uses the old size, and the resize then works at the new position. {10, 20,
    // 110, 70} becomes position (10, 20) and size 100 by 50.
    int32_t rc = ui_window_move(window, Point{rect->left, rect->top});
    return rc == TK_OK ? ui_window_resize(window, Size{rect->right - rect->left,
                                                       rect->bottom - rect->top})
                       : rc;
}

int32_t ui_window_make_native_canvas(Window* window)
{
    // An ordinary window is refused, as its canvas has to remain a view of the screen image.
    return window && window->native ? make_native_canvas(window) : TK_NOT_DONE;
}
