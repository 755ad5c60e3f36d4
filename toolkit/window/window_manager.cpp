#include "toolkit/window/window_manager.h"

#include "toolkit/menu/menu.h"

#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/widget/widget_walk.h"
#include "toolkit/window/window.h"

#include "base/memory/pool.h"

namespace {

void* as_data(uint32_t serial)
{
    return reinterpret_cast<void*>(uintptr_t(serial));
}

Window* window_of(ListNode* node)
{
    return static_cast<Window*>(node->data);
}

ListNode* find_node(WindowManager* wm, const Window* window)
{
    List* list = &wm->windows;
    for (ListNode* n = list_first(list); n != list_end(list); n = n->next)
        if (n->data == window)
            return n;
    return nullptr;
}

bool can_activate(const Window* window)
{
    return window->widget.shown && window->takes_activation;
}

// The nearest window behind node (towards the back) that is shown and takes activation, else the
// nearest one in front of it.
Window* neighbour(WindowManager* wm, ListNode* node)
{
    List* list = &wm->windows;
    for (ListNode* n = node->prev; n != list_end(list); n = n->prev)
        if (can_activate(window_of(n)))
            return window_of(n);
    for (ListNode* n = node->next; n != list_end(list); n = n->next)
        if (can_activate(window_of(n)))
            return window_of(n);
    return nullptr;
}

// The screen rectangle of a window.
Rect screen_rect(const Window* window)
{
    const Widget* w = &window->widget;
    return Rect{w->x, w->y, w->x + w->width, w->y + w->height};
}

// Invalidates the part of window under area (screen coordinates) and takes the window's
// rectangle off area. False once nothing is left of area.
bool expose_on(Window* window, Rect* area)
{
    Rect own = screen_rect(window);
    if (window->widget.shown && rect_overlaps(&own, area)) {
        Rect part{};
        if (rect_intersect(&part, &own, area) == TK_OK) {
            (void)rect_offset(&part, -own.left, -own.top);
            (void)ui_window_invalidate(window, &part);
        }
        (void)rect_subtract(area, area, &own);
    }
    return !rect_is_empty(area);
}

// Whether the window's hit test accepts the screen point.
bool accepts(Window* window, int32_t x, int32_t y)
{
    Widget* head = &window->widget;
    // The hit test takes the parent's coordinates, which are screen coordinates for a window.
    return ui_widget_call_hit_test(head, x, y);
}

}  // namespace

WindowManager* wm_init()
{
    auto* wm = tk_pool_new<WindowManager>();
    if (wm) {
        (void)ui_set_init(&wm->live, set_compare_pointers);
        (void)ui_list_init(&wm->windows);
    }
    return wm;
}

void wm_destroy_windows(WindowManager* wm)
{
    // Front first; each destruction takes its window out of the list.
    while (wm && list_size(&wm->windows) > 0) {
        Window* window = window_of(list_last(&wm->windows));
        if (ui_window_destroy(window) != TK_OK)
            wm_forget_window(wm, window);
    }
}

void wm_destroy(WindowManager* wm)
{
    if (!wm)
        return;
    (void)list_clear(&wm->windows);
    (void)set_clear(&wm->live);
    (void)ui_pool_free(wm);
}

uint32_t wm_next_serial(WindowManager* wm)
{
    do
        ++wm->serial_counter;
    while (wm->serial_counter == 0 || wm_is_live_serial(wm, wm->serial_counter));
    return wm->serial_counter;
}

int32_t wm_add_live(WindowManager* wm, uint32_t serial)
{
    return set_insert(&wm->live, as_data(serial)) == 0 ? TK_OK : TK_NOT_DONE;
}

void wm_remove_live(WindowManager* wm, uint32_t serial)
{
    (void)set_erase_key(&wm->live, as_data(serial));
}

bool wm_is_live_serial(WindowManager* wm, uint32_t serial)
{
    void* found = nullptr;
    (void)set_find(&wm->live, as_data(serial), &found);
    return serial != 0 && found != nullptr;
}

bool wm_is_live_widget(WindowManager* wm, const Widget* widget)
{
    return widget && wm_is_live_serial(wm, widget->serial);
}

// ---- The window list ----------------------------------------------------------------------------

int32_t wm_insert_window(WindowManager* wm, Window* window)
{
    if (!wm || !window || find_node(wm, window))
        return TK_NOT_DONE;
    List* list = &wm->windows;
    ListNode* before = list_end(list);
    for (ListNode* n = list_first(list); n != list_end(list); n = n->next)
        if (window_of(n)->widget.z_level > window->widget.z_level) {
            before = n;
            break;
        }
    return list_insert(list, window, before) == 0 ? TK_OK : TK_NOT_DONE;
}

int32_t wm_remove_window(WindowManager* wm, Window* window)
{
    ListNode* node = wm && window ? find_node(wm, window) : nullptr;
    if (!node)
        return TK_NOT_DONE;
    if (wm->active == window) {
        (void)ui_window_set_active(window, 0);
        wm->active = nullptr;
        node = find_node(wm, window);  // handlers of the deactivation may have moved it
        if (node) {
            if (Window* next = neighbour(wm, node))
                (void)ui_window_set_active(next, 1);
        }
    }
    if ((node = find_node(wm, window)) != nullptr)
        (void)list_erase(&wm->windows, node);
    return TK_OK;
}

void wm_forget_window(WindowManager* wm, Window* window)
{
    if (!wm || !window)
        return;
    if (ListNode* node = find_node(wm, window))
        (void)list_erase(&wm->windows, node);
    if (wm->active == window)
        wm->active = nullptr;
}

bool wm_is_listed(WindowManager* wm, const Window* window)
{
    return wm && find_node(wm, window) != nullptr;
}

Window* wm_window_at_index(WindowManager* wm, int32_t index)
{
    List* list = &wm->windows;
    for (ListNode* n = list_first(list); n != list_end(list); n = n->next)
        if (index-- == 0)
            return window_of(n);
    return nullptr;
}

int32_t wm_window_count(WindowManager* wm)
{
    return int32_t(list_size(&wm->windows));
}

// ---- Activation ---------------------------------------------------------------------------------

int32_t wm_activate(WindowManager* wm, Window* window)
{
    if (!wm || !window || wm->active == window)
        return TK_OK;
    if (Window* previous = wm->active) {
        uint32_t serial = window->widget.serial;
        wm->active = nullptr;
        (void)ui_window_set_active(previous, 0);
        if (!widget_alive(serial))
            return TK_OK;  // a deactivation handler destroyed the window
    }
    ListNode* node = find_node(wm, window);
    if (!node)
        return TK_OK;
    List* list = &wm->windows;
    ListNode* before = list_end(list);
    if (window->widget.z_level < 0) {
        window->widget.z_level = window_of(list_last(list))->widget.z_level;
    } else {
        for (ListNode* n = node->next; n != list_end(list); n = n->next)
            if (window_of(n)->widget.z_level < 0) {
                before = n;
                break;
            }
    }
    (void)list_erase(list, node);
    if (list_insert(list, window, before) != 0)
        (void)wm_insert_window(wm, window);
    wm->active = window;
    window->active = 1;
    widget_send(&window->widget, UI_MSG_ACTIVATE, 1);
    return TK_OK;
}

void wm_pass_activation(WindowManager* wm, Window* window)
{
    if (!wm || !window || wm->active != window)
        return;
    wm->active = nullptr;
    if (ListNode* node = find_node(wm, window))
        if (Window* next = neighbour(wm, node))
            (void)ui_window_set_active(next, 1);
}

// ---- Painting, targets, relayout ----------------------------------------------------------------

void wm_expose_covered(WindowManager* wm, Window* window)
{
    if (!wm || !window)
        return;
    Rect area = screen_rect(window);
    if (rect_is_empty(&area))
        return;
    // Its owners lie right under it.
    Window* reference = window;
    for (Window* owner = window->owner; owner; owner = owner->owner) {
        reference = owner;
        if (!expose_on(owner, &area))
            return;
    }
    // Then the windows behind the reference window, front to back: windows in front of it cover
    // it and are skipped. A reference that is not listed (a modal window just leaving its owner)
    // has every listed window behind it.
    List* list = &wm->windows;
    ListNode* start = find_node(wm, reference);
    start = start ? start->prev : list_last(list);
    for (ListNode* n = start; n != list_end(list); n = n->prev)
        for (Window* w = ui_window_top_modal(window_of(n)); w; w = w->owner)
            if (w != window && !expose_on(w, &area))
                return;
}

void wm_paint_area(WindowManager* wm, const Rect* area)
{
    if (!wm || !area)
        return;
    List* list = &wm->windows;
    for (ListNode* n = list_first(list); n != list_end(list); n = n->next) {
        Window* window = window_of(n);
        if (window->widget.shown && !window->native)
            (void)ui_window_paint_area(window, area);
    }
}

Widget* wm_window_at(WindowManager* wm, int32_t x, int32_t y)
{
    if (!wm)
        return nullptr;
    if (Widget* capture = wm->capture) {
        Widget* top = ui_widget_top_window(capture);
        if (capture->enabled && top && top->enabled)
            return capture;
    }
    if (wm->active) {
        // With a menu open only its popups take the point here; elsewhere the search below
        // finds the window, whose pen-down closes the menu.
        Window* top = ui_window_top_modal(wm->active);
        if (top->menu) {
            if (Window* popup = ui_menu_popup_at(top->menu, x, y))
                return &popup->widget;
        } else if (accepts(top, x, y)) {
            return &top->widget;
        }
    }
    List* list = &wm->windows;
    for (ListNode* n = list_last(list); n != list_end(list); n = n->prev) {
        Window* top = ui_window_top_modal(window_of(n));
        if (top->widget.shown && top->widget.enabled && top->takes_activation && accepts(top, x, y))
            return &top->widget;
    }
    return nullptr;
}

Window* wm_key_target(WindowManager* wm)
{
    Window* top = wm && wm->active ? ui_window_top_modal(wm->active) : nullptr;
    // An open menu takes the keys in its deepest popup; a menu without a popup (no items) leaves
    // them to the window.
    Window* popup = top ? ui_menu_deepest_popup(top->menu) : nullptr;
    return popup ? popup : top;
}

Window* wm_find_native(WindowManager* wm, const void* handle)
{
    if (!wm || !handle)
        return nullptr;
    for (ListNode* n = list_first(&wm->windows); n != list_end(&wm->windows); n = n->next)
        if (window_of(n)->native && window_of(n)->widget.handle == handle)
            return window_of(n);
    return nullptr;
}

void wm_relayout_all(WindowManager* wm, void* argument, Size screen)
{
    if (!wm)
        return;
    Rect parent{0, 0, screen.width, screen.height};
    // By index: a relayout handler that destroys a window cannot leave the walk on a freed node.
    int32_t count = wm_window_count(wm);
    for (int32_t i = 0; i < count; ++i) {
        Window* window = wm_window_at_index(wm, i);
        if (window)
            (void)ui_window_relayout(window, argument, &parent);
    }
}
