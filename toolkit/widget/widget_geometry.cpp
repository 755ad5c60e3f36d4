// Widget geometry: position and size, coordinate conversions, canvases, invalidation and
// painting.
#include "toolkit/widget/widget.h"

#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/widget/widget_walk.h"
#include "toolkit/window/window.h"

namespace {

// The widget whose paint callback runs (ui_widget_painting).
Widget* g_painting = nullptr;

// Whether the conversions in window coordinates stop at this widget: it is a window, or the
// root of a tree without one.
bool is_root(const Widget* widget)
{
    return !widget->parent || ui_widget_is_window(widget);
}

// The sum of the offsets of the widget and its ancestors: below the root (window form) or
// including it (screen form).
Point offsets(const Widget* widget, bool screen)
{
    Point sum{0, 0};
    for (const Widget* w = widget; w; w = w->parent) {
        // For a window itself the window form stops at once and gives (0, 0); the screen form goes
        // on past it until there is no parent.
        if (!screen && is_root(w))
            break;
        sum.x += w->x;
        sum.y += w->y;
    }
    return sum;
}

// With sign 1 the rectangle goes from the widget's own coordinates out to the window or screen,
// with -1 the other way. Size is unaffected.
int32_t shift(const Widget* widget, Rect* rect, bool screen, int32_t sign)
{
    if (!widget || !rect)
        return TK_NOT_DONE;
    // For a widget at (10, 5) in a panel at (20, 30) of a window at (100, 200), the window form
    // gives (30, 35) and the screen form (130, 235).
    Point d = offsets(widget, screen);
    (void)rect_offset(rect, sign * d.x, sign * d.y);
    return TK_OK;
}

// The point form only converts inwards, so it subtracts: with offsets (30, 35) the window point
// (32, 40) becomes (2, 5).
int32_t shift(const Widget* widget, Point* point, bool screen)
{
    if (!widget || !point)
        return TK_NOT_DONE;
    Point d = offsets(widget, screen);
    point->x -= d.x;
    point->y -= d.y;
    return TK_OK;
}

Rect rect_of(const Widget* widget)
{
    return Rect{widget->x, widget->y, widget->x + widget->width, widget->y + widget->height};
}

// Works from parent to child, because each canvas is a sub-image of the parent's and must be cut
// after that one is renewed. A window's own canvas is left alone; only those below it are cut
// again.
void rebuild(Widget* widget)
{
    if (!ui_widget_is_window(widget)) {
        // Read before the old canvas is freed, to tell below whether the widget gained or lost its
        // pixels.
        bool had_pixels = ui_widget_has_pixels(widget);
        (void)gfx_image_free(widget->canvas);
        Rect rect = rect_of(widget);
        widget->canvas = widget->parent ? gfx_image_sub_image(widget->parent->canvas, &rect, false)
                                        : nullptr;
        bool has_pixels = ui_widget_has_pixels(widget);
        if (had_pixels != has_pixels) {
            // Losing its pixels hides the widget; gaining them shows it again only if that was
            // requested. shown_requested is not touched, so the wish outlasts the time without
            // pixels.
            widget->shown = widget->shown_requested && has_pixels ? 1 : 0;
            widget_notify(widget, &WidgetCallbacks::shown_changed, widget->shown);
        }
    }
    if (widget->shown)
        widget_notify(widget, &WidgetCallbacks::canvas_rebuilt);
    // Hidden widgets pass this on too, so that no descendant keeps a canvas cut from the replaced
    // one.
    widget_for_each_child(widget, rebuild);
}

}  // namespace

// ---- Position and size --------------------------------------------------------------------------

void widget_send_size(Widget* widget)
{
    if (UiMessage* msg = ui_msg_create_pair(UI_MSG_SIZE, widget, Size{widget->width, widget->height}))
        (void)ui_send_msg(msg);
}

int32_t ui_widget_move(Widget* widget, Point position)
{
    if (!widget)
        return TK_NOT_DONE;
    if (Window* window = ui_window_of(widget))
        return ui_window_move(window, position);
    if (widget->x == position.x && widget->y == position.y)
        return TK_OK;
    (void)ui_widget_invalidate(widget);
    // The area was invalidated just above, while x and y still gave the old place; the call after
    // the rebuild covers the new one.
    widget->x = position.x;
    widget->y = position.y;
    // The canvas is cut at the widget's position in its parent, so a move needs a new one even at
    // the same size.
    rebuild(widget);
    (void)ui_widget_invalidate(widget);
    widget_notify(widget, &WidgetCallbacks::moved, const_cast<const Point*>(&position));
    return TK_OK;
}

int32_t ui_widget_resize(Widget* widget, Size size)
{
    if (!widget)
        return TK_NOT_DONE;
    if (Window* window = ui_window_of(widget))
        return ui_window_resize(window, size);
    if (widget->width == size.width && widget->height == size.height)
        return TK_OK;
    // Set before the rebuild, which cuts the canvas from these fields.
    widget->width = size.width;
    widget->height = size.height;
    rebuild(widget);
    (void)ui_widget_invalidate(widget);
    widget_notify(widget, &WidgetCallbacks::resized, const_cast<const Size*>(&size));
    widget_send_size(widget);
    return TK_OK;
}

int32_t ui_widget_set_rect(Widget* widget, const Rect* rect)
{
    if (!widget || !rect)
        return TK_NOT_DONE;
    if (Window* window = ui_window_of(widget))
        return ui_window_set_rect(window, rect);
    Rect now = rect_of(widget);
    if (rect_equal(&now, rect))
        return TK_OK;
    // A rect of {10, 20, 110, 70} gives a size of 100 by 50.
    Size size{rect->right - rect->left, rect->bottom - rect->top};
    // Compared before the fields are overwritten below; afterwards the difference would be lost.
    bool resized = size.width != widget->width || size.height != widget->height;
    widget->x = rect->left;
    widget->y = rect->top;
    widget->width = size.width;
    widget->height = size.height;
    rebuild(widget);
    (void)ui_widget_invalidate(widget);
    // The resized slot and the size message run foreign code that may destroy the widget, so its
    // serial is kept to check by without touching the record.
    uint32_t serial = widget->serial;
    if (resized) {
        widget_notify(widget, &WidgetCallbacks::resized, const_cast<const Size*>(&size));
        widget_send_size(widget);
        if (!widget_alive(serial))
            return TK_OK;
    }
    // Read back from the widget, since a resize handler may have moved it meanwhile. The moved
    // slot is called even when only the size changed.
    Point position{widget->x, widget->y};
    widget_notify(widget, &WidgetCallbacks::moved, const_cast<const Point*>(&position));
    return TK_OK;
}

int32_t ui_widget_get_position(const Widget* widget, Point* out)
{
    if (!widget || !out)
        return TK_NOT_DONE;
    *out = Point{widget->x, widget->y};
    return TK_OK;
}

int32_t ui_widget_get_size(const Widget* widget, Size* out)
{
    if (!widget || !out)
        return TK_NOT_DONE;
    *out = Size{widget->width, widget->height};
    return TK_OK;
}

int32_t ui_widget_get_rect(const Widget* widget, Rect* out)
{
    if (!widget || !out)
        return TK_NOT_DONE;
    *out = rect_of(widget);
    return TK_OK;
}

int32_t ui_widget_get_local_rect(const Widget* widget, Rect* out)
{
    if (!widget || !out)
        return TK_NOT_DONE;
    *out = Rect{0, 0, widget->width, widget->height};
    return TK_OK;
}

int32_t ui_widget_screen_rect(const Widget* widget, Rect* out)
{
    // Starts from the local rect at (0, 0), because the conversion adds the widget's own x and y;
    // starting from ui_widget_get_rect would count them twice.
    return ui_widget_get_local_rect(widget, out) == TK_OK ? ui_rect_to_screen(widget, out)
                                                           : TK_NOT_DONE;
}

int32_t ui_widget_window_rect(const Widget* widget, Rect* out)
{
    return ui_widget_get_local_rect(widget, out) == TK_OK ? ui_rect_to_window(widget, out)
                                                           : TK_NOT_DONE;
}

int32_t ui_rect_to_window(const Widget* widget, Rect* rect)
{
    return shift(widget, rect, false, 1);
}

int32_t ui_rect_to_screen(const Widget* widget, Rect* rect)
{
    return shift(widget, rect, true, 1);
}

int32_t ui_rect_from_screen(const Widget* widget, Rect* rect)
{
    return shift(widget, rect, true, -1);
}

int32_t ui_point_to_widget(const Widget* widget, Point* point)
{
    return shift(widget, point, false);
}

int32_t ui_point_from_screen(const Widget* widget, Point* point)
{
    return shift(widget, point, true);
}

// ---- Canvases -----------------------------------------------------------------------------------

bool ui_widget_has_pixels(const Widget* widget)
{
    return widget && widget->canvas && !gfx_image_is_empty(widget->canvas);
}

int32_t ui_widget_rebuild_canvas(Widget* widget)
{
    if (!widget)
        return TK_NOT_DONE;
    rebuild(widget);
    return TK_OK;
}

// ---- Invalidation and painting ------------------------------------------------------------------

int32_t ui_widget_invalidate(Widget* widget)
{
    return ui_widget_invalidate_rect(widget, nullptr);
}

int32_t ui_widget_invalidate_rect(Widget* widget, const Rect* rect)
{
    if (!widget)
        return TK_NOT_DONE;
    // Nothing to repaint counts as success, and area_invalidated is not called.
    if (!widget->shown || !ui_widget_has_pixels(widget) || (rect && rect_is_empty(rect)))
        return TK_OK;
    // A copy, so that the conversion to window coordinates leaves the caller's rect as it was.
    Rect area = rect ? *rect : Rect{0, 0, widget->width, widget->height};
    (void)ui_rect_to_window(widget, &area);
    if (Window* window = ui_window_of(ui_widget_top_window(widget)))
        (void)ui_window_invalidate(window, &area);
    // Passes on the caller's rect in the widget's own coordinates, null meaning the whole widget.
    widget_notify(widget, &WidgetCallbacks::area_invalidated, rect);
    return TK_OK;
}

Widget* ui_widget_painting()
{
    return g_painting;
}

// Takes dirty in the widget's own coordinates. The widget paints first and its children after it
// in list order, so later siblings end up on top, matching a hit test that starts from the last.
int32_t ui_widget_paint_tree(Widget* widget, const Rect* dirty)
{
    if (!widget || !dirty || !ui_widget_has_pixels(widget))
        return TK_NOT_DONE;
    Rect local{0, 0, widget->width, widget->height};
    Image* view = nullptr;
    if (!rect_equal(dirty, &local))
        view = gfx_image_sub_image(widget->canvas, dirty, true);
    // Without a view of a partial area the widget's own paint is skipped, but its children are
    // still visited.
    Image* target = rect_equal(dirty, &local) ? widget->canvas : view;
    if (target && widget->paint) {
        // Kept and put back, so that a paint tree run from within a paint callback leaves
        // ui_widget_painting right for the outer one.
        Widget* outer = g_painting;
        g_painting = widget;
        widget->paint(widget, target, dirty);
        g_painting = outer;
    }
    (void)gfx_image_free(view);
    for (ListNode* n = list_first(&widget->children); n != list_end(&widget->children); n = n->next) {
        auto* child = static_cast<Widget*>(n->data);
        if (!child->shown)
            continue;
        Rect area{};
        Rect child_rect = rect_of(child);
        // Both rects are in this widget's coordinates; the overlap is then moved into the child's.
        // Dirty {0, 0, 50, 50} and a child at {40, 10, 70, 30} meet in {40, 10, 50, 30}, which the
        // child gets as {0, 0, 10, 20}.
        if (rect_intersect(&area, dirty, &child_rect) != TK_OK || rect_is_empty(&area))
            continue;
        (void)rect_offset(&area, -child->x, -child->y);
        (void)ui_widget_paint_tree(child, &area);
    }
    // A child that could not be painted does not change the result.
    return TK_OK;
}

void ui_widget_default_paint(Widget*, Image* image, const Rect* dirty)
{
    (void)gfx_fill_rect(image, WIDGET_DEFAULT_FILL, dirty);
}
