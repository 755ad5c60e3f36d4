// Window creation, showing and hiding, modal chains, activation, focus traversal, painting and
// relayout of top-level windows.
#include "toolkit/menu/menu.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/widget/widget_kind.h"
#include "toolkit/widget/widget_walk.h"
#include "toolkit/window/window.h"
#include "toolkit/window/window_manager.h"

#include "base/memory/pool.h"
#include "base/thread/thread.h"

namespace {

// Key codes and modifiers of the window's own bindings.
constexpr int32_t KEY_TAB = 9;
constexpr int32_t KEY_F4 = 115;
constexpr int32_t KEY_LEFT = 37;
constexpr int32_t KEY_UP = 38;
constexpr int32_t KEY_RIGHT = 39;
constexpr int32_t KEY_DOWN = 40;

// Null while there is no UI context. Callers pass the result on unchecked to wm_ functions that
// accept null; code that reads the manager's fields itself has to test it first, or rely on
// wm_is_listed, which is false for a null manager.
WindowManager* manager()
{
    UiContext* context = ui_context();
    return context ? context->window_manager : nullptr;
}

// The focused widget's focus slot, told whether the window holds the keys now.
void tell_focused(Window* window, int32_t flag)
{
    if (Widget* focused = window->focused_widget)
        widget_notify(focused, &WidgetCallbacks::focus_changed, flag);
}

Window* as_window(Widget* widget)
{
    return ui_window_of(widget);
}

// param carries a pointer to the area rectangle, so the sender's Rect has to be still alive when
// the handler runs.
int32_t on_paint(Widget* target, int32_t, uintptr_t param, int32_t*)
{
    (void)ui_widget_paint_tree(target, reinterpret_cast<const Rect*>(param));
    return 0;
}

// Closing hides and does not destroy, so the record outlives the message unless a handler called
// during the hiding destroys it.
int32_t on_close(Widget* target, int32_t, uintptr_t, int32_t*)
{
    (void)ui_window_hide(as_window(target));
    return 0;
}

int32_t on_activate(Widget* target, int32_t, uintptr_t param, int32_t*)
{
    // Only the loss of activation matters: an inactive window keeps neither an open menu nor the
    // pen capture.
    if (param != 0)
        return 0;
    // Closing the menu sends messages whose handlers may destroy this window. The serial is copied
    // first because afterwards target may point at freed memory; widget_alive takes the serial
    // alone.
    uint32_t serial = target->serial;
    if (Window* window = as_window(target); window && window->menu)
        (void)ui_window_close_menu(window);  // open: it closes
    // Read after the menu has closed, so that a capture changed by the closing is the one tested.
    // A capture held in another window is left alone.
    Widget* capture = ui_get_capture();
    if (widget_alive(serial) && capture && ui_widget_top_window(capture) == target)
        (void)ui_release_capture();
    return 0;
}

int32_t on_focus_step(Widget* target, int32_t id, uintptr_t, int32_t*)
{
    // One handler serves both directions: the message id picks backward or forward, and the last
    // argument lets the step enter the children of a focused container.
    Window* window = as_window(target);
    (void)ui_window_focus_step(window, window->focused_widget, id == UI_MSG_PREVIOUS_FOCUS, 1);
    return 0;
}

// Popup panels: the previous or next child of the focused one, wrapping around.
int32_t on_item_step(Widget* target, int32_t id, uintptr_t, int32_t*)
{
    Window* window = as_window(target);
    List* children = ui_widget_children(target);
    if (list_size(children) == 0)
        return 0;
    // Here "back" means towards the front of the child list, so Up goes to the previous child and
    // Down to the next.
    bool back = id == UI_MSG_MOVE_UP;
    ListNode* node = nullptr;
    for (ListNode* n = list_first(children); n != list_end(children); n = n->next)
        if (n->data == window->focused_widget)
            node = n;
    // The list is circular through its end node, so stepping off either side gives list_end. A
    // focused widget that is not a direct child, or no focus at all, is mapped to list_end as
    // well, and the wrap below handles both cases. With three items and the third focused, Down
    // reaches list_end and wraps to the first; with none focused, Down picks the first and Up the
    // last.
    node = node ? (back ? node->prev : node->next) : list_end(children);
    if (node == list_end(children))
        node = back ? list_last(children) : list_first(children);
    (void)ui_widget_set_focus(static_cast<Widget*>(node->data));
    (void)ui_widget_invalidate(target);
    return 0;
}

const KindHandler kWindowHandlers[] = {
    {UI_MSG_PAINT, on_paint, 1},
    {UI_MSG_CLOSE, on_close, 1},
    {UI_MSG_ACTIVATE, on_activate, 1},
    {UI_MSG_NEXT_FOCUS, on_focus_step, 1},
    {UI_MSG_PREVIOUS_FOCUS, on_focus_step, 1},
};

// A binding names one modifier key, so left and right Alt, and left and right Shift, need a row
// apiece.
const KindBinding kWindowBindings[] = {
    {UI_KEY_LEFT_ALT, KEY_F4, UI_MSG_CLOSE},
    {UI_KEY_RIGHT_ALT, KEY_F4, UI_MSG_CLOSE},
    {0, KEY_TAB, UI_MSG_NEXT_FOCUS},
    {UI_KEY_LEFT_SHIFT, KEY_TAB, UI_MSG_PREVIOUS_FOCUS},
    {UI_KEY_RIGHT_SHIFT, KEY_TAB, UI_MSG_PREVIOUS_FOCUS},
};

// Unlike kWindowHandlers there is no entry for UI_MSG_ACTIVATE: the menu and capture cleanup on
// losing activation belongs to ordinary windows. Up and Down go to on_item_step, which wraps among
// the direct children, while Tab uses the general focus walk.
const KindHandler kPanelHandlers[] = {
    {UI_MSG_PAINT, on_paint, 1},           {UI_MSG_CLOSE, on_close, 1},
    {UI_MSG_NEXT_FOCUS, on_focus_step, 1}, {UI_MSG_PREVIOUS_FOCUS, on_focus_step, 1},
    {UI_MSG_MOVE_UP, on_item_step, 1},     {UI_MSG_MOVE_DOWN, on_item_step, 1},
};

const KindBinding kPanelBindings[] = {
    {0, KEY_TAB, UI_MSG_NEXT_FOCUS},
    {UI_KEY_LEFT_SHIFT, KEY_TAB, UI_MSG_PREVIOUS_FOCUS},
    {UI_KEY_RIGHT_SHIFT, KEY_TAB, UI_MSG_PREVIOUS_FOCUS},
    {0, KEY_UP, UI_MSG_MOVE_UP},
    {0, KEY_DOWN, UI_MSG_MOVE_DOWN},
    {0, KEY_LEFT, UI_MSG_MOVE_LEFT},
    {0, KEY_RIGHT, UI_MSG_MOVE_RIGHT},
};

// Ordinary and native windows.
const WidgetClass kWindowClass = {
    "window",         // name
    WIDGET_WINDOW,    // type
    nullptr,          // paint: the default fill until the application sets its own
    nullptr,          // callbacks
    kWindowHandlers,  // handlers: painting, closing, losing activation, the focus walk
    kWindowBindings,  // bindings: Alt+F4 closes, Tab and Shift+Tab walk the focus
    KIND_KEY_DOWNS,   // key_messages
};

// Popup panels (menus).
const WidgetClass kPanelClass = {
    "popup panel",       // name
    WIDGET_POPUP_PANEL,  // type
    nullptr,             // paint: the default fill until the menu sets its own
    nullptr,             // callbacks
    kPanelHandlers,      // handlers: painting, closing, the focus walk, the items' steps
    kPanelBindings,      // bindings: Tab, Shift+Tab and the arrows
    KIND_KEY_DOWNS,      // key_messages
};

// A new window record of the class, its head set up; null (nothing left) when memory is short or
// the class is refused.
Window* new_window(const WidgetClass* cls, int32_t id, const Rect* rect, int32_t shown,
                   uint32_t style)
{
    auto* window = tk_pool_new<Window>();
    if (!window)
        return nullptr;
    window->owner_thread = vz_get_current_thread_id();
    // Until the head is set up the record is plain pool memory, so a failure here frees it
    // directly. Once this call has succeeded, later failures go through widget_destroy_tree
    // instead.
    if (widget_kind_init(&window->widget, cls, id, nullptr, rect, shown, style) != TK_OK) {
        (void)ui_pool_free(window);
        return nullptr;
    }
    return window;
}

// The head and canvas of a new window; null (the partial window freed) when the canvas cannot be
// made.
Window* start_window(const WidgetClass* cls, int32_t id, const Rect* rect, int32_t shown,
                     uint32_t style)
{
    if (!rect || !ui_context())
        return nullptr;
    Window* window = new_window(cls, id, rect, shown, style);
    if (!window)
        return nullptr;
    if (ui_window_make_canvas(window) != TK_OK) {
        (void)widget_destroy_tree(&window->widget);
        return nullptr;
    }
    return window;
}

}  // namespace

// ---- Creation and destruction -------------------------------------------------------------------

Window* ui_window_create(int32_t id, const Rect* rect, int32_t shown, uint32_t style)
{
    Window* window = start_window(&kWindowClass, id, rect, shown, style);
    if (!window)
        return nullptr;
    Widget* head = &window->widget;
    // A background window keeps takes_activation at 0, so ui_window_set_active does not hand it to
    // the manager and the search for a neighbour to activate passes over it.
    if (style & WIDGET_STYLE_BACKGROUND)
        head->z_level = WINDOW_BACKGROUND_Z;
    else
        window->takes_activation = 1;
    // The z-level has to be final here, because the insertion reads it once to choose the place.
    // The window also has to be listed before it is shown: ui_window_set_active makes it the
    // manager's active window only when wm_is_listed is true.
    if (wm_insert_window(manager(), window) != TK_OK) {
        (void)widget_destroy_tree(head);
        return nullptr;
    }
    (void)ui_window_set_visible(window, shown);
    return window;
}

Window* ui_window_create_native(int32_t id, const Rect* rect, int32_t shown, uint32_t style)
{
    UiContext* context = ui_context();
    if (!rect || !context)
        return nullptr;
    // start_window is not used because the native canvas is made after the host window exists. The
    // background style is forced, and takes_activation is left unset, so a native window is listed
    // but not activated through the manager.
    Window* window = new_window(&kWindowClass, id, rect, shown, style | WIDGET_STYLE_BACKGROUND);
    if (!window)
        return nullptr;
    Widget* head = &window->widget;
    HostPort* host = context->host;
    head->handle = host->ops->create_window(host, rect, 0);
    window->native = 1;
    head->z_level = WINDOW_BACKGROUND_Z;
    // The tests run in order and stop at the first failure, so neither the canvas nor the list is
    // touched without a host handle.
    if (!head->handle || ui_window_make_native_canvas(window) != TK_OK ||
        wm_insert_window(manager(), window) != TK_OK) {
        // Copied out because the record goes away with the tree. The host window is destroyed
        // after the widgets that use it, the same order as in ui_window_destroy.
        void* handle = head->handle;
        (void)widget_destroy_tree(head);
        if (handle)
            host->ops->destroy_window(host, handle);
        return nullptr;
    }
    (void)ui_window_set_visible(window, shown);
    return window;
}

int32_t ui_window_set_color_key(Window* window, uint32_t key)
{
    // Windows without a host window of their own are refused and their color_key stays as it was.
    if (!window || !window->native)
        return TK_NOT_DONE;
    window->color_key = key;
    return ui_window_invalidate(window, nullptr);
}

Window* ui_panel_window_create(int32_t id, const Rect* rect, int32_t shown)
{
    Window* window = start_window(&kPanelClass, id, rect, shown, 0);
    if (!window)
        return nullptr;
    // The panel is not inserted into the manager's list. Pen and key targets reach it through the
    // menu open on a window, and ui_window_set_visible skips the activation steps for its type.
    window->takes_activation = 1;
    (void)ui_window_set_visible(window, shown);
    return window;
}

int32_t ui_window_destroy(Window* window)
{
    // The destroying flag stops a handler that runs during the tree's destruction from starting it
    // a second time.
    if (!window || window->widget.destroying)
        return TK_NOT_DONE;
    uint32_t serial = window->widget.serial;
    // hiding is 1 from the start of ui_window_hide until ui_window_set_visible clears it. A
    // destroy called by a handler in that stretch must not start a nested hide. Hiding comes
    // before the removal from the list because hiding a modal window puts it back into the list.
    if (!window->hiding)
        (void)ui_window_hide(window);
    // A handler of the hiding may have destroyed it already.
    if (!widget_alive(serial) || window->widget.destroying)
        return TK_OK;
    (void)wm_remove_window(manager(), window);
    // Removing the window can deactivate it and activate a neighbour, and both run handlers, so
    // the check is repeated.
    if (!widget_alive(serial) || window->widget.destroying)
        return TK_OK;
    // The pointer is cleared before the menu goes, so that code called during its destruction
    // finds no menu on the window.
    if (Menu* menu = window->menu) {
        window->menu = nullptr;
        ui_menu_destroy(menu);
        if (!widget_alive(serial) || window->widget.destroying)
            return TK_OK;
    }
    // Saved now because the record does not survive widget_destroy_tree. It stays null for a
    // window that is not native, and then no host window is destroyed.
    void* handle = window->native ? window->widget.handle : nullptr;
    int32_t rc = widget_destroy_tree(&window->widget);
    if (UiContext* context = ui_context(); context && handle)
        context->host->ops->destroy_window(context->host, handle);
    return rc;
}

// ---- Showing, modal chains, activation ----------------------------------------------------------

int32_t ui_window_set_visible(Window* window, int32_t shown)
{
    if (!window)
        return TK_NOT_DONE;
    shown = shown ? 1 : 0;
    Widget* head = &window->widget;
    // Everything below may run handlers that destroy the window; the serial is what can still be
    // tested afterwards.
    uint32_t serial = head->serial;
    WindowManager* wm = manager();
    // Ends the stretch that ui_window_hide opened: from here on a destroy may hide the window
    // again.
    window->hiding = 0;
    (void)ui_window_invalidate(window, nullptr);
    head->shown = shown;
    if (!window->native) {
        // The exposure works from the window's rectangle, not from its shown flag, so it is still
        // correct after the flag is cleared. A modal window has already been unlinked from its
        // owner by ui_window_hide, and the owner is then reached through the window list.
        if (!shown)
            wm_expose_covered(wm, window);
        if (head->type == WIDGET_WINDOW) {
            if (!shown) {
                window->active = 0;
                tell_focused(window, 0);
                // The window is still listed at this point, and its position decides which
                // neighbour takes over. Nothing happens unless it is the manager's active window.
                wm_pass_activation(wm, window);
            } else if (window->owner) {
                // A modal window is active in its own right while the manager's active pointer
                // stays on the root of the chain. The owner is sent UI_MSG_ACTIVATE with 0, so
                // on_activate closes its menu and releases a capture held inside it.
                window->active = 1;
                tell_focused(window, head->enabled);
                widget_send(&window->owner->widget, UI_MSG_ACTIVATE, 0);
            } else {
                (void)ui_window_set_active(window, 1);
            }
        }
    }
    // The activation above may have destroyed the window. UI_MSG_SHOWN goes out before the host
    // window changes, and since its handler can destroy the window too, the serial is tested again
    // before the handle is used.
    if (widget_alive(serial)) {
        widget_send(head, UI_MSG_SHOWN, uintptr_t(shown));
        UiContext* context = ui_context();
        if (widget_alive(serial) && window->native && head->handle && context)
            context->host->ops->show_window(context->host, head->handle, shown);
    }
    return TK_OK;
}

int32_t ui_window_show_modal(Window* window, Window* owner)
{
    // A window has at most one owner, so one that is already shown modally is refused until it has
    // been hidden. Popup panels cannot be modal.
    if (!window || !owner || window->owner || window->widget.type != WIDGET_WINDOW)
        return TK_NOT_DONE;
    // The new window goes on top of the chain. If A already has the modal window B, showing C with
    // owner A makes B the owner of C, giving A, B, C.
    owner = ui_window_top_modal(owner);
    if (owner == window)
        return TK_NOT_DONE;
    WindowManager* wm = manager();
    // Both links are set before the owner is disabled: ui_window_set_enabled looks at modal_child
    // to decide whether to tell the focused widget, so an owner that is not active is covered too.
    owner->modal_child = window;
    window->owner = owner;
    window->hiding = 0;
    (void)ui_window_set_enabled(owner, 0);
    // While shown modally the window hangs off its owner. Had it been the active window, the
    // chain's root takes that place again (the window stays active as its top-most modal one).
    bool was_active = wm && wm->active == window;
    // Forgetting makes no call-out, whereas wm_remove_window would deactivate the window and
    // activate a neighbour in the middle of the change. It also clears wm->active, which is why
    // was_active is read first.
    wm_forget_window(wm, window);
    if (was_active) {
        Window* root = owner;
        while (root->owner)
            root = root->owner;
        wm->active = root;
    }
    // With owner set, ui_window_set_visible takes its modal branch and does not go through
    // wm_activate.
    return ui_window_set_visible(window, 1);
}

int32_t ui_window_hide(Window* window)
{
    if (!window)
        return TK_NOT_DONE;
    uint32_t serial = window->widget.serial;
    // Set before any handler can run, so that ui_window_destroy called from one does not hide the
    // window again.
    window->hiding = 1;
    // The recursion hides the chain from its top down: for A, B, C, hiding A first hides C, then
    // B, then A.
    if (window->modal_child)
        (void)ui_window_hide(window->modal_child);
    if (!widget_alive(serial))
        return TK_OK;
    Window* owner = window->owner;
    // A window without an owner keeps its place in the list while hidden, so showing it again
    // needs no insertion.
    if (!owner)
        return ui_window_set_visible(window, 0);
    // Enabling the owner and hiding the window both run handlers, and either window may be gone
    // afterwards, so the two are tracked by separate serials.
    uint32_t owner_serial = owner->widget.serial;
    owner->modal_child = nullptr;
    window->owner = nullptr;
    (void)ui_window_set_enabled(owner, 1);
    if (widget_alive(serial)) {
        (void)ui_window_set_visible(window, 0);
        // Back into the list by z-level, after the hiding, so that it can later be shown as an
        // ordinary window, activated or made modal again.
        if (widget_alive(serial))
            (void)wm_insert_window(manager(), window);
    }
    // Answers the UI_MSG_ACTIVATE with 0 that the owner got when the modal window was shown. The
    // manager's active pointer needs no change, since it stayed on the root.
    if (widget_alive(owner_serial))
        widget_send(&owner->widget, UI_MSG_ACTIVATE, 1);
    return TK_OK;
}

int32_t ui_window_set_active(Window* window, int32_t flag)
{
    if (!window)
        return TK_NOT_DONE;
    flag = flag ? 1 : 0;
    Widget* head = &window->widget;
    uint32_t serial = head->serial;
    WindowManager* wm = manager();
    // Stored before any message goes out: ui_window_close_menu, reached from on_activate, reads it
    // to decide whether the focused widget gets the keys back.
    window->active = flag;
    // Only an activation of a listed, unowned window that takes activation goes through the
    // manager, which also reorders the list and deactivates the previous window. Deactivations,
    // modal windows and unlisted windows take the other branch and are sent the message directly.
    if (window->takes_activation && flag && !window->owner && wm_is_listed(wm, window)) {
        // The manager's activation delivers message 6 when the window was not active yet.
        (void)wm_activate(wm, window);
    } else {
        // Cleared before the message is sent, so the handlers of the deactivation already see no
        // active window.
        if (!flag && wm && wm->active == window)
            wm->active = nullptr;
        widget_send(head, UI_MSG_ACTIVATE, uintptr_t(flag));
    }
    if (widget_alive(serial))
        tell_focused(window, flag && head->enabled);
    return TK_OK;
}

int32_t ui_window_set_enabled(Window* window, int32_t flag)
{
    if (!window)
        return TK_NOT_DONE;
    flag = flag ? 1 : 0;
    // The focused widget is told before the enabled flag changes. It gets 1 only if the window is
    // active and being enabled; enabling an inactive window in a modal chain passes 0.
    if (window->active || window->modal_child || window->owner)
        tell_focused(window, window->active && flag);
    return ui_widget_set_enabled(&window->widget, flag);
}

bool ui_window_is_enabled(const Window* window)
{
    return window && window->widget.enabled;
}

Window* ui_window_top_modal(Window* window)
{
    // Returns the window itself when it has no modal child, and null for null.
    while (window && window->modal_child)
        window = window->modal_child;
    return window;
}

Window* ui_window_owner(const Window* window)
{
    return window ? window->owner : nullptr;
}

bool ui_window_is_native(const Window* window)
{
    return window && window->native;
}

bool ui_window_has_menu(const Window* window)
{
    return window && window->menu;
}

int32_t ui_window_get_z(const Window* window)
{
    // The 0 for a null window cannot be told apart from a real z-level of 0.
    return window ? window->widget.z_level : 0;
}

int32_t ui_window_set_z(Window* window, int32_t z)
{
    if (!window)
        return TK_NOT_DONE;
    WindowManager* wm = manager();
    window->widget.z_level = z;
    if (wm_is_listed(wm, window)) {
        Window* active = wm->active;
        // Taking the window out and inserting it again re-sorts the list. Forgetting clears
        // wm->active if it was this window, so the pointer is saved and put back without any
        // activation message. Insertion goes after equal levels: with A at 0, B at 0 and C at 5,
        // setting A to 0 again gives B, A, C.
        wm_forget_window(wm, window);
        (void)wm_insert_window(wm, window);
        wm->active = active;
    }
    return ui_window_invalidate(window, nullptr);
}

int32_t host_show_main_window(Window* window, int32_t command)
{
    UiContext* context = ui_context();
    if (!window || !context)
        return TK_NOT_DONE;
    // A native window is reported as done without any call to the host.
    if (window->native)
        return TK_OK;
    context->host->ops->show_main(context->host, command);
    if (command == HOST_SHOW_MINIMIZE)
        context->host->ops->full_screen(context->host, nullptr, 0);
    // Reported after the host calls, so code reacting to the state finds the host already
    // switched.
    ui_window_state_changed(command == HOST_SHOW_MINIMIZE ? HOST_STATE_BACKGROUND
                                                          : HOST_STATE_ACTIVE);
    return TK_OK;
}

int32_t host_request_attention(int32_t on)
{
    UiContext* context = ui_context();
    if (!context)
        return TK_NOT_DONE;
    context->host->ops->attention(context->host, on);
    return TK_OK;
}

// ---- Menus --------------------------------------------------------------------------------------

int32_t ui_window_open_menu(Window* window, Menu* menu, const Rect* anchor)
{
    if (!window || !menu || !anchor)
        return TK_NOT_DONE;
    uint32_t serial = window->widget.serial;
    // A different menu is closed first, which can run handlers that destroy the window. Opening
    // the menu that is already set skips the closing.
    if (window->menu && window->menu != menu)
        (void)ui_window_close_menu(window);  // open: it closes
    if (!widget_alive(serial))
        return TK_NOT_DONE;
    window->menu = menu;
    int32_t rc = ui_menu_open(menu, anchor, window);
    if (!widget_alive(serial))
        return rc;
    // With a popup open, wm_key_target sends keys to the popup, so the window's focused widget is
    // told it no longer has them.
    tell_focused(window, 0);
    widget_send(&window->widget, UI_MSG_POPUP_MENU, 1);
    return rc;
}

int32_t ui_window_close_menu(Window* window)
{
    if (!window || !window->menu)
        return TK_NOT_DONE;
    Menu* menu = window->menu;
    // Cleared before the menu closes, so a nested call made during the closing returns TK_NOT_DONE
    // and does not close it twice.
    window->menu = nullptr;
    uint32_t serial = window->widget.serial;
    ui_menu_close(menu);
    if (!widget_alive(serial))
        return TK_OK;
    // The keys go back only to an active window. When the menu closes because activation was lost,
    // ui_window_set_active has already set active to 0. When a modal window is being shown, the
    // owner may still be active but has been disabled, so its focused widget is told 0.
    if (window->active)
        tell_focused(window, window->widget.enabled);
    widget_send(&window->widget, UI_MSG_POPUP_MENU, 0);
    return TK_OK;
}

Menu* ui_window_get_menu(const Window* window)
{
    return window ? window->menu : nullptr;
}

int32_t ui_window_menu_click_focused(Window* window)
{
    if (!window || !window->menu)
        return TK_NOT_DONE;
    return ui_menu_click_focused(window->menu);
}

int32_t host_set_full_screen(Window* window, int32_t on)
{
    UiContext* context = ui_context();
    if (!context)
        return TK_NOT_DONE;
    // The host gets a null handle unless the window is a native one.
    void* handle = window && window->native ? window->widget.handle : nullptr;
    context->host->ops->full_screen(context->host, handle, on ? 1 : 0);
    return TK_OK;
}

// ---- Focus traversal ----------------------------------------------------------------------------

namespace {

Widget* edge_child(Widget* parent, int32_t backward)
{
    List* children = ui_widget_children(parent);
    if (list_size(children) == 0)
        return nullptr;
    return static_cast<Widget*>((backward ? list_last(children) : list_first(children))->data);
}

// The sibling after (before) current among parent's children; null at the end of the list.
// found tells whether current was among them.
Widget* sibling(Widget* parent, Widget* current, int32_t backward, bool* found)
{
    List* children = ui_widget_children(parent);
    for (ListNode* n = list_first(children); n != list_end(children); n = n->next) {
        if (n->data != current)
            continue;
        *found = true;
        // The end node closes the list on both sides, so one comparison covers the last child
        // going forward and the first going backward.
        ListNode* next = backward ? n->prev : n->next;
        return next == list_end(children) ? nullptr : static_cast<Widget*>(next->data);
    }
    *found = false;
    return nullptr;
}

}  // namespace

int32_t ui_window_focus_step(Window* window, Widget* current, int32_t backward, int32_t descend)
{
    if (!window)
        return TK_NOT_DONE;
    Widget* head = &window->widget;
    if (ui_widget_child_count(head) == 0)
        return TK_OK;
    Widget* result = nullptr;
    // Without a starting widget the walk enters at the first child, or at the last when going
    // backward.
    if (!current) {
        result = edge_child(head, backward);
    } else if (descend && ui_widget_child_count(current) > 0) {
        result = edge_child(current, 0);
    }
    // Climbs one level per pass until a neighbour turns up. With the head holding A and P, and P
    // holding x and y: forward from y finds nothing in P, climbs, finds nothing after P in the
    // head and wraps to A; backward from x climbs to P and takes A. A container found this way
    // gets the focus itself, and a later step with descend set enters it.
    while (!result) {
        Widget* parent = current->parent;
        if (!parent)
            return ui_widget_set_focus(edge_child(head, backward));
        // An only child has no sibling to offer, so its level is skipped, except at the head,
        // where the wrap has to happen.
        if (ui_widget_child_count(parent) > 1 || parent == head) {
            bool found = false;
            result = sibling(parent, current, backward, &found);
            if (!found || (!result && parent == head))
                result = edge_child(head, backward);
        }
        current = parent;
    }
    return ui_widget_set_focus(result);
}

// ---- Painting and relayout ----------------------------------------------------------------------

int32_t ui_window_paint_area(Window* window, const Rect* area)
{
    if (!window || !area)
        return TK_NOT_DONE;
    Widget* head = &window->widget;
    Rect own{head->x, head->y, head->x + head->width, head->y + head->height};
    Rect part{};
    // area is in screen coordinates and the tree paints in the window's own. A window at (10, 20)
    // sized 100 by 50 and an area of (0, 0, 60, 40) meet in (10, 20, 60, 40), which is painted as
    // (0, 0, 50, 20).
    if (rect_intersect(&part, &own, area) == TK_OK && !rect_is_empty(&part)) {
        (void)rect_offset(&part, -head->x, -head->y);
        (void)ui_widget_paint_tree(head, &part);
    }
    // Popups and modal windows may reach beyond this window's rectangle, so they get the full area
    // even when the window itself was not touched. They come after it because they lie on top.
    ui_menu_paint_popups(window->menu, area);
    if (Window* modal = window->modal_child; modal && modal->widget.shown)
        (void)ui_window_paint_area(modal, area);
    return TK_OK;
}

int32_t ui_window_relayout(Window* window, void* argument, const Rect* parent)
{
    if (!window || !parent)
        return TK_NOT_DONE;
    uint32_t serial = window->widget.serial;
    (void)ui_widget_relayout(&window->widget, argument, parent);
    // The menu is placed against the window's new screen rectangle, so this has to follow the
    // window's own relayout.
    if (widget_alive(serial) && window->menu) {
        Rect own{};
        if (ui_widget_screen_rect(&window->widget, &own) == TK_OK)
            ui_menu_replace(window->menu, argument, &own);
    }
    // The modal window is laid out in the same parent rectangle as its owner, not inside the
    // owner.
    if (widget_alive(serial) && window->modal_child)
        (void)ui_window_relayout(window->modal_child, argument, parent);
    return TK_OK;
}
