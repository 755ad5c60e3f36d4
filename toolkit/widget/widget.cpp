// The widget record: initialisation and destruction, flags and fields, the tree and its z-order,
// relayout.
#include "toolkit/widget/widget.h"

#include "toolkit/host/host_timers.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/widget_input.h"
#include "toolkit/widget/widget_walk.h"
#include "toolkit/window/window.h"

#include "base/memory/pool.h"
#include "base/trace/trace.h"

#include <cstring>

// ---- Walk helpers -------------------------------------------------------------------------------

bool widget_alive(uint32_t serial)
{
    // Serial 0 marks a widget initialised without a UiContext. There is no live set to ask in that
    // case, so it counts as alive; otherwise every walk would skip it.
    return serial == 0 || ui_serial_is_live(serial);
}

// Copies the child pointers with their serials, so that a walk can call handlers that change the
// real list. Children added afterwards are not in the copy. After false there are no entries to
// read.
bool child_snapshot_take(ChildSnapshot* snapshot, Widget* parent)
{
    snapshot->count = int32_t(list_size(&parent->children));
    snapshot->entries = snapshot->local;
    // Up to the size of the local array no pool memory is taken; a count exactly equal to that
    // size still fits.
    if (snapshot->count > int32_t(sizeof snapshot->local / sizeof snapshot->local[0])) {
        snapshot->entries = static_cast<ChildSnapshot::Entry*>(
            tk_pool_take(sizeof(ChildSnapshot::Entry) * size_t(snapshot->count)));
        if (!snapshot->entries) {
            KV_TRACE(TRACE_UI, "widget %u: no memory to walk %d children", parent->serial,
                     snapshot->count);
            return false;
        }
    }
    // Nothing in this loop calls out, so the list cannot change and i stays below the count taken
    // above.
    int32_t i = 0;
    for (ListNode* n = list_first(&parent->children); n != list_end(&parent->children); n = n->next) {
        auto* child = static_cast<Widget*>(n->data);
        snapshot->entries[i++] = {child, child->serial};
    }
    return true;
}

void child_snapshot_release(ChildSnapshot* snapshot)
{
    // Comparing with the local array tells whether the entries came from the pool. Because entries
    // may point into the snapshot itself, a snapshot must not be copied by value and then used.
    if (snapshot->entries != snapshot->local)
        (void)ui_pool_free(snapshot->entries);
}

Widget* child_snapshot_get(const ChildSnapshot* snapshot, int32_t i)
{
    // The test uses the serial kept in the entry, never the widget's own field, because the record
    // may already be freed. A child that merely left its parent but still lives is returned as
    // usual.
    const ChildSnapshot::Entry& entry = snapshot->entries[i];
    return widget_alive(entry.serial) ? entry.widget : nullptr;
}

void widget_send(Widget* widget, int32_t id, uintptr_t param)
{
    // Without a context, or when no message record can be made, the message is dropped silently. A
    // handler may destroy the widget, so callers that go on using it must check its serial
    // afterwards, as select_tree does.
    if (!ui_context())
        return;
    if (UiMessage* msg = ui_msg_create(widget, id, param, nullptr))
        (void)ui_send_msg(msg);
}

namespace {

int32_t insert_by_z(Widget* parent, Widget* child);

bool window_type(int32_t type)
{
    return type == WIDGET_WINDOW || type == WIDGET_POPUP_PANEL;
}

// The pen and focus handlers every widget gets at initialisation, always-call. False when one is
// refused (traced); those already registered stay for the caller to remove. Without a UiContext
// there is no registry and no message to handle: nothing to register.
bool register_core_handlers(Widget* widget)
{
    if (!ui_context())
        return true;
    struct {
        int32_t id;
        UiHandler handler;
    } const handlers[] = {
        {UI_MSG_LEFT_DOWN, widget_on_pen_down},   {UI_MSG_RIGHT_DOWN, widget_on_pen_down},
        {UI_MSG_LEFT_UP, widget_on_pen_up},       {UI_MSG_RIGHT_UP, widget_on_pen_up},
        {UI_MSG_FOCUS_GAINED, widget_on_focus},   {UI_MSG_FOCUS_LOST, widget_on_focus},
    };
    // Stops at the first refusal: if the third handler is refused, the first two stay registered
    // until unmake_head unregisters the widget.
    for (const auto& h : handlers)
        if (ui_register_handler(widget, h.id, widget, h.handler, 1) != TK_OK) {
            KV_TRACE(TRACE_UI, "widget %u (id %d): the handler of message %d refused",
                     widget->serial, widget->id, h.id);
            return false;
        }
    return true;
}

// Undoes what the initialisation gave the widget, without telling it: its handlers and
// bindings, its place among its parent's children, its canvas.
void unmake_head(Widget* widget)
{
    (void)ui_unregister_widget(widget);
    // The bindings are pool records owned by the widget, freed while the list still leads to them.
    // The list must be initialised by now, which is why ui_widget_init sets it up before
    // registering the handlers.
    for (ListNode* n = list_first(&widget->key_bindings); n != list_end(&widget->key_bindings);
         n = n->next)
        (void)ui_pool_free(n->data);
    (void)list_clear(&widget->key_bindings);
    // Goes through the notifying removal, so the parent's child_removed balances the child_added
    // it got on insertion.
    if (widget->parent)
        (void)ui_widget_remove_child(widget->parent, widget);
    (void)gfx_image_free(widget->canvas);
    // Cleared because the caller still holds the record after this and must not find a freed
    // canvas in it.
    widget->canvas = nullptr;
}

// Depth first over the subtree, each widget on its own: capture, message 2, handlers, children,
// resources, serial, record. window is the subtree's window (null when none), whose focused
// widget must never be left naming a freed widget; window_serial tells whether it still exists.
void destroy_subtree(Widget* widget, Window* window, uint32_t window_serial)
{
    // For the root this is already set; for each descendant it is set here, so a handler of
    // message 2 that tries to destroy the same widget again is refused.
    widget->destroying = 1;
    // Done while the handlers are still registered, so that the widget can still react to losing
    // the capture.
    if (ui_get_capture() == widget)
        (void)ui_release_capture();
    // Must come before the unregistering, after which no handler would receive it. The children
    // still exist at this point, so a parent's handler sees them before they go.
    widget_send(widget, UI_MSG_DESTROY, 0);
    (void)ui_unregister_widget(widget);
    // Its timers stop: their ids are free again and no expiry is left for it.
    ui_stop_widget_timers(widget);
    // Handlers of message 2 may destroy or add children: take the first until none is left.
    while (list_size(&widget->children) > 0) {
        // The child leaves the list before the recursion frees it, so the list never names a freed
        // record and the loop always advances. The plain list_erase is used, so a dying parent
        // gets no child_removed.
        ListNode* first = list_first(&widget->children);
        auto* child = static_cast<Widget*>(first->data);
        (void)list_erase(&widget->children, first);
        destroy_subtree(child, window, window_serial);
    }
    (void)gfx_image_free(widget->canvas);
    font_desc_free(widget->font);
    for (ListNode* n = list_first(&widget->key_bindings); n != list_end(&widget->key_bindings);
         n = n->next)
        (void)ui_pool_free(n->data);
    (void)list_clear(&widget->key_bindings);
    // What a handler may have pointed at this widget meanwhile.
    if (UiContext* context = ui_context()) {
        // The field is cleared directly, not by ui_release_capture, which would send a message to
        // a widget that no longer has handlers.
        if (context->window_manager->capture == widget)
            context->window_manager->capture = nullptr;
        // From here widget_alive is false for this serial, so snapshots taken earlier skip the
        // widget. It has to happen before the record is freed.
        wm_remove_live(context->window_manager, widget->serial);
        // A window leaves the manager and its modal chain: nothing may name it any more.
        if (Window* self = ui_window_of(widget)) {
            wm_forget_window(context->window_manager, self);
            // Each link is cut only if it still names this window, so a link that has meanwhile
            // been given to another window is left intact.
            if (self->owner && self->owner->modal_child == self)
                self->owner->modal_child = nullptr;
            if (self->modal_child && self->modal_child->owner == self)
                self->modal_child->owner = nullptr;
        }
    }
    // The order of the tests matters: the window's own record needs no repair when it is the one
    // being freed, and its focused_widget may be read only after the serial shows that no handler
    // has destroyed the window.
    if (window && &window->widget != widget && widget_alive(window_serial) &&
        window->focused_widget == widget)
        window->focused_widget = nullptr;
    (void)ui_pool_free(widget);
}

bool within(const Widget* widget, const Widget* root)
{
    // The walk starts at the widget itself, so a widget lies within itself; null lies within
    // nothing.
    for (; widget; widget = widget->parent)
        if (widget == root)
            return true;
    return false;
}

bool can_take_focus(const Widget* widget)
{
    // Whether the widget is in a window is not tested here; widget_destroy_tree asks only once it
    // has found the window.
    return widget->focusable && widget->shown && widget->enabled;
}

}  // namespace

// ---- Creation and destruction -------------------------------------------------------------------

Widget* ui_widget_create(int32_t id, Widget* parent, const Rect* rect, int32_t shown, uint32_t style,
                         int32_t type)
{
    if (!rect)
        return nullptr;
    Widget* widget = tk_pool_new<Widget>();
    // A failed initialisation has already undone its own work, so freeing the record is enough. A
    // failed allocation skips the block and null is returned below.
    if (widget && ui_widget_init(widget, id, parent, rect, shown, style, type) != TK_OK) {
        (void)ui_pool_free(widget);
        return nullptr;
    }
    return widget;
}

// The record must arrive zeroed: font, handle, user data, z-level, selection, callbacks and the
// destroying flag are not set here. The z-level is even read during the insertion, so a new widget
// is placed at level 0.
int32_t ui_widget_init(Widget* widget, int32_t id, Widget* parent, const Rect* rect, int32_t shown,
                       uint32_t style, int32_t type)
{
    if (!widget || !rect)
        return TK_NOT_DONE;
    (void)ui_list_init(&widget->children);
    widget->id = id;
    UiContext* context = ui_context();
    // Taken early so that traces can name the widget, but entered in the live set only near the
    // end; a failure before that has no live entry to remove.
    widget->serial = context ? wm_next_serial(context->window_manager) : 0;

    // Right and bottom are exclusive: a rectangle of (10, 20, 110, 50) gives position (10, 20),
    // width 100 and height 30.
    widget->x = rect->left;
    widget->y = rect->top;
    widget->width = rect->right - rect->left;
    widget->height = rect->bottom - rect->top;
    widget->shown = widget->shown_requested = shown ? 1 : 0;
    widget->enabled = 1;
    widget->focused = 0;
    widget->focusable = 1;
    widget->type = type;
    widget->parent = parent;
    widget->text_color = 0xff000000;
    widget->bg_color = 0xffffffff;
    widget->style = style;

    if (!window_type(type) && parent)
        widget->canvas = gfx_image_sub_image(parent->canvas, rect, false);
    // The parent's child_added runs inside this call. The canvas exists by then, but the paint
    // function, the hit test and the handlers are not yet set.
    if (parent && insert_by_z(parent, widget) != TK_OK) {
        // Nothing else knows the widget yet: the caller frees the record.
        (void)gfx_image_free(widget->canvas);
        widget->canvas = nullptr;
        return TK_NOT_DONE;
    }
    // Whatever the record held is overwritten, so a kind has to install its own paint and hit test
    // after this call.
    widget->paint = ui_widget_default_paint;
    widget->hit_test = ui_widget_default_hit_test;
    (void)ui_list_init(&widget->key_bindings);
    // A widget without its pen and focus handlers would take the pen and never let it go.
    if (!register_core_handlers(widget)) {
        // By now the widget is in its parent's list, so freeing the canvas alone would leave the
        // parent naming a record the caller is about to free.
        unmake_head(widget);
        return TK_NOT_DONE;
    }
    if (context) {
        // A widget outside the live set would get no message, not even its destroy.
        if (wm_add_live(context->window_manager, widget->serial) != TK_OK) {
            KV_TRACE(TRACE_UI, "widget %u: no memory to enter it among the live widgets",
                     widget->serial);
            unmake_head(widget);
            return TK_NOT_DONE;
        }
        // The widget is complete and live here, so failing to make or post this message does not
        // undo it.
        if (UiMessage* created = ui_msg_create(widget, UI_MSG_CREATED, 0, nullptr))
            (void)ui_post_msg(created);
    }
    return TK_OK;
}

// Undoes a completed ui_widget_init, including the live entry that unmake_head leaves alone. No
// message 2 is sent, children are not visited and the record is not freed, so the widget should
// have no children yet and the caller still frees it.
void widget_unmake(Widget* widget)
{
    unmake_head(widget);
    if (UiContext* context = ui_context())
        wm_remove_live(context->window_manager, widget->serial);
}

int32_t ui_widget_destroy(Widget* widget)
{
    // The flag makes destruction safe to request again from a handler that runs during it; the
    // second request changes nothing.
    if (!widget || widget->destroying)
        return TK_NOT_DONE;
    // A top-level window is hidden and leaves the window list first.
    if (!widget->parent && window_type(widget->type))
        return ui_window_destroy(ui_window_of(widget));
    return widget_destroy_tree(widget);
}

int32_t widget_destroy_tree(Widget* widget)
{
    if (!widget || widget->destroying)
        return TK_NOT_DONE;
    // Set before anything calls out, so that a focus handler below cannot start a second
    // destruction of this widget directly.
    widget->destroying = 1;
    // Copied because the record itself may be gone when the serial is needed after the focus
    // change.
    uint32_t serial = widget->serial;
    // The area it covered is repainted without it.
    (void)ui_widget_invalidate(widget);
    // Looked up while the parent links are intact. The window's serial is kept beside the pointer
    // so that destroy_subtree can tell whether the window outlived the handlers.
    Window* window = ui_window_of(ui_widget_top_window(widget));
    uint32_t window_serial = window ? window->widget.serial : 0;
    if (Widget* parent = widget->parent) {
        // The window's focused widget never stays inside a destroyed subtree.
        if (window && window->focused_widget && window->focused_widget != &window->widget &&
            within(window->focused_widget, widget)) {
            // Handing the focus to the parent goes through the normal focus change and may run
            // handlers. The other branch just clears the fields and notifies no one.
            if (can_take_focus(parent)) {
                (void)ui_widget_set_focus(parent);
            } else {
                window->focused_widget->focused = 0;
                window->focused_widget = nullptr;
            }
            // The destroying flag stops a direct request, but a handler that destroys the parent
            // takes this widget along, since destroy_subtree does not test the flag.
            if (!widget_alive(serial))
                return TK_OK;  // a handler of the focus change destroyed it already
        }
        (void)ui_widget_remove_child(parent, widget);
    }
    // The parent no longer lists the widget, so a message 2 handler walking the parent's children
    // does not meet it, though the widget's parent field is still set.
    destroy_subtree(widget, window, window_serial);
    return TK_OK;
}

// ---- Flags and fields ---------------------------------------------------------------------------

namespace {

void propagate_shown(Widget* widget, int32_t flag)
{
    widget_for_each_child(widget, [](Widget* child, int32_t shown) {
        // The flag handed down is the caller's, not the child's result. Showing A with child B
        // (request 0) and grandchild C (request 1) gives B 0 and C 1; hiding A gives both 0, and
        // the requests survive for the next show.
        child->shown = shown && child->shown_requested;
        widget_notify(child, &WidgetCallbacks::shown_changed, child->shown);
        propagate_shown(child, shown);
    }, flag);
}

void select_tree(Widget* widget, int32_t flag)
{
    widget->selected = flag;
    // Read before the message goes out, because a handler may free the widget; its children are
    // then gone as well and the walk stops here.
    uint32_t serial = widget->serial;
    widget_send(widget, UI_MSG_SELECTED, uintptr_t(flag));
    if (widget_alive(serial))
        widget_for_each_child(widget, select_tree, flag);
}

}  // namespace

int32_t ui_widget_show(Widget* widget, int32_t shown)
{
    if (!widget)
        return TK_NOT_DONE;
    int32_t flag = shown ? 1 : 0;
    // ui_widget_invalidate ignores a hidden widget, so the area must be reported before the flag
    // drops, and on showing only after it is raised.
    if (!flag)
        (void)ui_widget_invalidate(widget);
    widget->shown = widget->shown_requested = flag;
    if (flag)
        (void)ui_widget_invalidate(widget);
    widget_notify(widget, &WidgetCallbacks::shown_changed, flag);
    propagate_shown(widget, flag);
    return TK_OK;
}

bool ui_widget_is_visible(const Widget* widget)
{
    return widget && widget->shown;
}

int32_t ui_widget_set_enabled(Widget* widget, int32_t enabled)
{
    if (!widget)
        return TK_NOT_DONE;
    // Descendants keep their own flags; nothing is passed down as it is for shown.
    widget->enabled = enabled ? 1 : 0;
    widget_notify(widget, &WidgetCallbacks::enabled_changed, widget->enabled);
    return TK_OK;
}

bool ui_widget_is_enabled(const Widget* widget)
{
    return widget && widget->enabled;
}

int32_t ui_widget_set_focusable(Widget* widget, int32_t focusable)
{
    if (!widget)
        return TK_NOT_DONE;
    widget->focusable = focusable ? 1 : 0;
    return TK_OK;
}

int32_t ui_widget_set_selected(Widget* widget, int32_t selected)
{
    if (!widget)
        return TK_NOT_DONE;
    // Any non-zero value becomes 1, so handlers of the selection message see just 0 or 1.
    select_tree(widget, selected ? 1 : 0);
    return TK_OK;
}

bool ui_widget_is_selected(const Widget* widget)
{
    return widget && widget->selected;
}

int32_t ui_widget_add_style(Widget* widget, uint32_t bits)
{
    if (!widget)
        return TK_NOT_DONE;
    widget->style |= bits;
    // The callback gets the bits as passed, including those that were already set.
    widget_notify(widget, &WidgetCallbacks::style_added, bits);
    return TK_OK;
}

uint32_t ui_widget_get_style(const Widget* widget)
{
    return widget ? widget->style : 0;
}

uint32_t ui_widget_has_style(const Widget* widget, uint32_t bits)
{
    // Returns the matching bits, not 0 or 1: style 0x3000 asked for 0x1001 gives 0x1000. To
    // require several bits, compare the result with the mask.
    return widget ? widget->style & bits : 0;
}

int32_t ui_widget_set_text_color(Widget* widget, uint32_t colour)
{
    if (!widget)
        return TK_NOT_DONE;
    // Nothing is invalidated here or in the background colour and font setters; the change shows
    // when the widget is next painted.
    widget->text_color = colour;
    return TK_OK;
}

uint32_t ui_widget_get_text_color(const Widget* widget)
{
    return widget ? widget->text_color : 0;
}

int32_t ui_widget_set_bg_color(Widget* widget, uint32_t colour)
{
    if (!widget)
        return TK_NOT_DONE;
    widget->bg_color = colour;
    return TK_OK;
}

int32_t ui_widget_set_font(Widget* widget, const FontDesc* desc)
{
    if (!widget)
        return TK_NOT_DONE;
    // The copy is made before the old font is freed, so a failure keeps the old font, and passing
    // the widget's own current font works.
    FontDesc* copy = desc ? font_desc_copy(desc) : nullptr;
    if (desc && !copy)
        return TK_NOT_DONE;
    font_desc_free(widget->font);
    widget->font = copy;
    return TK_OK;
}

int32_t ui_widget_set_handle(Widget* widget, void* handle)
{
    if (!widget)
        return TK_NOT_DONE;
    // The widget does not own the handle or the user data: destroy_subtree frees neither.
    widget->handle = handle;
    return TK_OK;
}

void* ui_widget_get_handle(const Widget* widget)
{
    return widget ? widget->handle : nullptr;
}

int32_t ui_widget_set_id(Widget* widget, int32_t id)
{
    if (!widget)
        return TK_NOT_DONE;
    // Uniqueness is not checked; with duplicate ids ui_widget_find_child returns the first sibling
    // in child order.
    widget->id = id;
    return TK_OK;
}

int32_t ui_widget_set_user_data(Widget* widget, void* data)
{
    if (!widget)
        return TK_NOT_DONE;
    widget->user_data = data;
    return TK_OK;
}

void* ui_widget_get_user_data(const Widget* widget)
{
    return widget ? widget->user_data : nullptr;
}

int32_t ui_widget_get_type(const Widget* widget)
{
    return widget ? widget->type : 0;
}

Image* ui_widget_get_canvas(const Widget* widget)
{
    return widget ? widget->canvas : nullptr;
}

int32_t ui_widget_set_paint_callback(Widget* widget, WidgetPaint paint)
{
    if (!widget)
        return TK_NOT_DONE;
    widget->paint = paint;
    return TK_OK;
}

int32_t ui_widget_set_rect_callback(Widget* widget, WidgetRectCallback callback)
{
    if (!widget)
        return TK_NOT_DONE;
    widget->rect_callback = callback;
    return TK_OK;
}

int32_t ui_widget_set_callbacks(Widget* widget, const WidgetCallbacks* callbacks)
{
    if (!widget)
        return TK_NOT_DONE;
    widget->callbacks = callbacks;
    return TK_OK;
}

int32_t ui_widget_set_z(Widget* widget, int32_t z)
{
    if (!widget)
        return TK_NOT_DONE;
    // Stored before the reinsertion, which reads it to find the place. Setting the same level
    // again still moves the widget behind its equals in the list, and so in front of them on
    // screen.
    widget->z_level = z;
    if (Widget* parent = widget->parent) {
        (void)ui_widget_remove_child(parent, widget);
        (void)insert_by_z(parent, widget);
    }
    widget_notify(widget, &WidgetCallbacks::z_changed, z);
    (void)ui_widget_invalidate(widget);
    return TK_OK;
}

int32_t ui_widget_get_z(const Widget* widget)
{
    return widget ? widget->z_level : 0;
}

// ---- Tree ---------------------------------------------------------------------------------------

Widget* ui_widget_get_parent(const Widget* widget)
{
    return widget ? widget->parent : nullptr;
}

Widget* ui_widget_top_window(const Widget* widget)
{
    if (!widget)
        return nullptr;
    // A widget without a parent is returned whatever its type, so the result is not necessarily a
    // window.
    if (!widget->parent)
        return const_cast<Widget*>(widget);
    // Starts at the parent: a window that has a parent yields the enclosing window, not itself.
    for (Widget* w = widget->parent; w; w = w->parent)
        if (ui_widget_is_window(w))
            return w;
    return nullptr;
}

bool ui_widget_is_window(const Widget* widget)
{
    return widget && window_type(widget->type);
}

Widget* ui_widget_find_child(Widget* widget, int32_t id)
{
    if (!widget)
        return nullptr;
    for (ListNode* n = list_first(&widget->children); n != list_end(&widget->children); n = n->next)
        if (static_cast<Widget*>(n->data)->id == id)
            return static_cast<Widget*>(n->data);
    return nullptr;
}

int32_t ui_widget_child_count(const Widget* widget)
{
    return widget ? int32_t(list_size(&widget->children)) : 0;
}

List* ui_widget_children(Widget* widget)
{
    // This is the live list, not a copy. Code that calls handlers while walking it needs a
    // ChildSnapshot, and direct changes to it bypass the parent's notifications.
    return widget ? &widget->children : nullptr;
}

ListNode* ui_widget_first_child_node(Widget* widget)
{
    // Without children this is the list's end node, not null; null means a null widget.
    return widget ? list_first(&widget->children) : nullptr;
}

ListNode* ui_widget_last_child_node(Widget* widget)
{
    return widget ? list_last(&widget->children) : nullptr;
}

namespace {

ListNode* find_node(List* list, const Widget* child)
{
    for (ListNode* n = list_first(list); n != list_end(list); n = n->next)
        if (n->data == child)
            return n;
    return nullptr;
}

// Puts a child that is not in the list yet in its place by z-level; slot 10 on the parent.
int32_t insert_by_z(Widget* parent, Widget* child)
{
    // After the last sibling whose z-level is greater or equal, searched from the back: the
    // siblings are in z order, and a new child of the common level (a list's ten thousandth row)
    // goes near the end.
    ListNode* after = list_last(&parent->children);
    // With levels 5, 0, 0, -1 a new 0 steps over -1 and stops at the second 0, giving 5, 0, 0, 0,
    // -1. A new 9 steps over all of them to the end node, whose next is the first node, so it goes
    // to the front.
    while (after != list_end(&parent->children) &&
           static_cast<Widget*>(after->data)->z_level < child->z_level)
        after = after->prev;
    if (list_insert(&parent->children, child, after->next) != 0) {
        KV_TRACE(TRACE_UI, "widget %u: no memory to add child %u", parent->serial, child->serial);
        return TK_NOT_DONE;
    }
    widget_notify(parent, &WidgetCallbacks::child_added);
    return TK_OK;
}

}  // namespace

int32_t ui_widget_insert_child(Widget* parent, Widget* child)
{
    // A child listed twice would be painted twice, and since removal erases one entry, the other
    // would outlive the widget.
    if (!parent || !child || child->parent != parent || find_node(&parent->children, child))
        return TK_NOT_DONE;
    return insert_by_z(parent, child);
}

int32_t ui_widget_remove_child(Widget* parent, Widget* child)
{
    // The list decides, not the parent field. That field is left unchanged, so
    // ui_widget_insert_child can put the child back later.
    ListNode* node = parent && child ? find_node(&parent->children, child) : nullptr;
    if (!node)
        return TK_NOT_DONE;
    (void)list_erase(&parent->children, node);
    widget_notify(parent, &WidgetCallbacks::child_removed);
    return TK_OK;
}

// ---- Relayout -----------------------------------------------------------------------------------

int32_t ui_widget_relayout(Widget* widget, void* argument, const Rect* parent)
{
    if (!widget || !parent)
        return TK_NOT_DONE;
    if (!widget->rect_callback)
        return TK_OK;
    Rect rect{};
    (void)ui_widget_get_rect(widget, &rect);
    // The rectangle already holds the current geometry, so a callback may change just the sides it
    // cares about.
    if (widget->rect_callback(argument, parent, &rect) != 0)
        return TK_OK;
    // Applying the rectangle runs size handlers, which may destroy the widget; the serial has to
    // be read before that.
    uint32_t serial = widget->serial;
    if (Window* window = ui_window_of(widget))
        (void)ui_window_set_rect(window, &rect);
    else
        (void)ui_widget_set_rect(widget, &rect);
    if (!widget_alive(serial))
        return TK_OK;
    // Built from the size the widget actually has now, with its origin at zero because children
    // are placed relative to it: (10, 20, 210, 120) gives (0, 0, 200, 100).
    Rect inner{0, 0, widget->width, widget->height};
    widget_for_each_child(widget, [](Widget* child, void* arg, const Rect* area) {
        (void)ui_widget_relayout(child, arg, area);
    }, argument, &inner);
    // Lists and tree lists place their rows themselves, whatever the rows' own callbacks did:
    // their size handler lays the rows out again and sets the scroll bar.
    if (widget_alive(serial) && (widget->type == WIDGET_LIST || widget->type == WIDGET_TREE_LIST))
        widget_send_size(widget);
    return TK_OK;
}
