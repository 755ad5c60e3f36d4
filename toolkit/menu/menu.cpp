#include "toolkit/menu/menu.h"

#include "toolkit/controls/control_support.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/widget_paint.h"
#include "toolkit/widget/widget_walk.h"
#include "toolkit/window/key_binding.h"
#include "toolkit/window/window.h"

#include "base/memory/pool.h"
#include "base/trace/trace.h"

#include <algorithm>
#include <cstring>

namespace {

// Key codes after the host's remapping.
constexpr int32_t KEY_SOFT_RIGHT = 3;
constexpr int32_t KEY_SOFT_LEFT = 13;
constexpr int32_t KEY_ENTER = 14;
// Rows of a popup: inset from its edges.
constexpr int32_t kInset = 4;
constexpr int32_t kEdges = 10;
// A row's text from its left.
constexpr int32_t kTextLeft = 10;
// Digit keys of a numbered menu.
constexpr int32_t kNumbered = 9;

// The item an item widget shows.
Menu* item_of(const Widget* widget)
{
    return widget && widget->type == WIDGET_MENU_ITEM ? static_cast<Menu*>(widget->user_data)
                                                      : nullptr;
}

// The menu a popup window shows.
Menu* menu_of_popup(const Widget* widget)
{
    return widget && widget->type == WIDGET_POPUP_PANEL ? static_cast<Menu*>(widget->user_data)
                                                        : nullptr;
}

// The menu whose open popup holds the item widget.
Menu* parent_of(const Widget* item_widget)
{
    return item_widget ? menu_of_popup(ui_widget_top_window(item_widget)) : nullptr;
}

bool has_items(const Menu* menu)
{
    return menu && list_size(&menu->items) > 0;
}

template <typename Fn>
void for_each_item(Menu* menu, Fn fn)
{
    for (ListNode* n = list_first(&menu->items); n != list_end(&menu->items); n = n->next)
        fn(static_cast<Menu*>(n->data));
}

// The first item whose sub-menu is open.
Menu* open_child(Menu* menu)
{
    for (ListNode* n = list_first(&menu->items); n != list_end(&menu->items); n = n->next)
        if (static_cast<Menu*>(n->data)->popup)
            return static_cast<Menu*>(n->data);
    return nullptr;
}

// The top-level menu of the tree an open item belongs to.
Menu* top_of(Menu* menu)
{
    while (menu && menu->item_widget) {
        Menu* parent = parent_of(menu->item_widget);
        if (!parent)
            break;
        menu = parent;
    }
    return menu;
}

// Closes the whole menu the item belongs to, through the window it is open on when there is one.
void close_whole(Menu* any)
{
    Menu* top = top_of(any);
    if (!top)
        return;
    if (Window* owner = top->owner_window; owner && owner->menu == top)
        (void)ui_window_close_menu(owner);  // the owner has this menu open: it closes
    else
        ui_menu_close(top);
}

Size screen_size()
{
    Size screen{};
    (void)ui_get_screen_size(&screen);  // no context: an empty screen, every popup fits nowhere
    return screen;
}

// The screen a menu's popup is placed on. A sub-menu's screen ends where its top-level popup
// ends: the application opened that one above the soft-key bar, which a sub-menu moved up to the
// screen's bottom would cover.
Size screen_for(Menu* menu)
{
    Size screen = screen_size();
    Menu* top = menu && menu->item_widget ? top_of(menu) : nullptr;
    Rect root{};
    if (top && top != menu && top->popup &&
        ui_widget_screen_rect(&top->popup->widget, &root) == TK_OK && root.bottom > 0)
        screen.height = std::min(screen.height, root.bottom);
    return screen;
}

// Where a popup goes: how it fit.
enum class Fit { placed, screen_aligned, nowhere };

Fit place(int32_t placement, Size size, const Rect& a, Size screen, Rect* out)
{
    int32_t w = size.width;
    int32_t h = size.height;
    int32_t W = screen.width;
    int32_t H = screen.height;
    Rect r{};
    Fit fit = Fit::placed;
    if (placement == MENU_PLACE_LEFT || placement == MENU_PLACE_RIGHT) {
        if (placement == MENU_PLACE_LEFT) {
            r.left = a.left - w;
            r.right = a.left;
            if (r.left < 0) {
                r.left = a.right;
                r.right = a.right + w;
                if (r.right > W)
                    fit = Fit::nowhere;
            }
        } else {
            r.left = a.right + 1;
            r.right = a.right + w;
            if (a.right + w > W) {
                r.left = a.left - w;
                r.right = a.left;
                if (r.left < 0) {
                    r.right = W;
                    r.left = W - w;
                    fit = Fit::screen_aligned;
                }
            }
        }
        if (h < H) {
            r.top = a.top;
            r.bottom = a.top + h;
            if (r.bottom > H) {
                r.top = H - h;
                r.bottom = H;
            }
        } else {
            r.top = 0;
            r.bottom = h;
        }
    } else {
        if (placement == MENU_PLACE_ABOVE) {
            r.top = a.top - h;
            r.bottom = a.top;
            if (r.top < 0) {
                r.top = a.bottom;
                r.bottom = a.bottom + h;
                if (r.bottom > H)
                    fit = Fit::nowhere;
            }
        } else {
            r.top = a.bottom;
            r.bottom = a.bottom + h;
            if (r.bottom > H) {
                r.top = a.top - h;
                r.bottom = a.top;
                if (r.top < 0)
                    fit = Fit::nowhere;
            }
        }
        if (w < W) {
            r.left = a.left;
            r.right = a.left + w;
            if (a.left + w >= W) {
                r.right = W;
                r.left = W - w;
            }
        } else {
            r.left = 0;
            r.right = w;
        }
    }
    if (fit == Fit::nowhere)
        r = Rect{0, 0, w, h};
    *out = r;
    return fit;
}

// Where the labels of a popup's rows end on the screen: its left, the inset, the text's offset
// and the widest label (number and caption) in the rows' font.
int32_t labels_end(Menu* menu, const Rect& popup)
{
    int32_t widest = 0;
    for_each_item(menu, [&](Menu* item) {
        if (!item->shown || !item->caption)
            return;
        char text[128] = {};
        size_t number = item->number ? std::strlen(item->number) : 0;
        size_t caption = std::min(std::strlen(item->caption), sizeof text - 1 - number);
        if (number)
            std::memcpy(text, item->number, number);
        std::memcpy(text + number, item->caption, caption);
        Size size{};
        if (ui_measure_text_default(item->font, text, &size) == TK_OK)
            widest = std::max(widest, size.width);
    });
    return popup.left + kInset + kTextLeft + widest;
}

// Where a menu's popup goes (place by its placement, on screen_for's screen). A sub-menu with no
// room beside its item on either side lands over the item; where it would lie across the
// parent's labels (it cut them: "1.任务操" at 176x208) it covers its parent's popup whole
// instead, at least as wide and as high, from the parent's corner as far as the screen allows;
// the parent shows again when it closes.
Fit place_menu(Menu* menu, Size size, const Rect& anchor, Rect* out)
{
    Size screen = screen_for(menu);
    Fit fit = place(menu->placement, size, anchor, screen, out);
    Menu* parent = menu->item_widget ? parent_of(menu->item_widget) : nullptr;
    Rect p{};
    if (!parent || !parent->popup || ui_widget_screen_rect(&parent->popup->widget, &p) != TK_OK ||
        out->left >= anchor.right || anchor.left >= out->right || out->left >= labels_end(parent, p))
        return fit;
    int32_t w = std::max(size.width, p.right - p.left);
    int32_t h = std::max(size.height, p.bottom - p.top);
    int32_t left = std::max(0, std::min(p.left, screen.width - w));
    int32_t top = std::max(0, std::min(p.top, screen.height - h));
    *out = Rect{left, top, left + w, top + h};
    return Fit::placed;
}

// Row height of the menu's popup.
int32_t row_height(const Menu* menu)
{
    return menu->font ? menu->font->height * 5 / 3 : 20;
}

// ---- Painting -----------------------------------------------------------------------------------

void paint_popup(Widget* widget, Image* image, const Rect*)
{
    int32_t w = widget->width;
    int32_t h = widget->height;
    Rect all{0, 0, w, h};
    // Painting has no one to report to: a shape the primitives refuse is simply not drawn.
    (void)gfx_fill_rect(image, MENU_FILL, &all);
    const PaintLine outer[] = {{0, 0, w, 0}, {0, h - 1, w, h - 1}, {0, 0, 0, h}, {w - 1, 0, w - 1, h}};
    (void)paint_lines(image, MENU_FRAME, outer, 4);
}

void paint_item(Widget* widget, Image* image, const Rect*)
{
    Menu* item = item_of(widget);
    if (!item)
        return;
    int32_t w = widget->width;
    int32_t h = widget->height;
    Rect all{0, 0, w, h};
    uint32_t ink = widget->focused ? MENU_FOCUSED_TEXT : MENU_TEXT;
    // Painting has no one to report to: a shape the primitives refuse is simply not drawn.
    (void)gfx_fill_rect(image, widget->focused ? MENU_FOCUSED_BOX : MENU_FILL, &all);
    if (widget->focused) {
        Rect edge{0, 0, MENU_EDGE_WIDTH, h};
        (void)gfx_fill_rect(image, MENU_FOCUSED_EDGE, &edge);
    }
    // A line above every row but the popup's first.
    if (widget->y > kInset)
        (void)paint_line(image, MENU_ROW_LINE, {0, 0, w, 0});
    const char* caption = item->caption ? item->caption : "";
    size_t number = item->number ? std::strlen(item->number) : 0;
    size_t length = number + std::strlen(caption);
    char local[128];
    char* text = length < sizeof local ? local : static_cast<char*>(tk_pool_take(length + 1));
    if (text) {
        if (number)
            std::memcpy(text, item->number, number);
        std::memcpy(text + number, caption, length - number + 1);
        Rect r{kTextLeft, 0, w, h};
        (void)paint_text(widget, image, &r, text, ink, TEXT_ALIGN_LEFT);
        if (text != local)
            (void)ui_pool_free(text);
    }
    if (has_items(item)) {
        for (int32_t n = h / 3, x = w - n, y = n; n > 0; n -= 2, ++x, ++y)
            (void)paint_line(image, ink, {x, y, x, y + n});
    }
}

// ---- Handlers -----------------------------------------------------------------------------------

// An item with sub-items: a sibling's open sub-menu closes, the item takes the focus and opens
// its own sub-menu, unless that was the one just closed (a second click closes it).
int32_t on_item_click(Widget* widget, int32_t, uintptr_t, int32_t*)
{
    Menu* item = item_of(widget);
    Menu* parent = parent_of(widget);
    if (!item || !parent)
        return 0;
    uint32_t serial = widget->serial;
    Menu* closed = open_child(parent);
    if (closed)
        ui_menu_close(closed);
    if (!widget_alive(serial))
        return 0;
    (void)ui_widget_set_focus(widget);  // an item of an open popup takes it
    if (closed == item || !has_items(item) || !widget_alive(serial))
        return 0;
    Rect anchor{};
    if (ui_widget_screen_rect(widget, &anchor) == TK_OK && ui_menu_open(item, &anchor, nullptr) != TK_OK)
        KV_TRACE(TRACE_UI, "menu: a sub-menu cannot open");
    return 0;
}

// An item without sub-items closes the whole menu once its action ran.
int32_t on_item_click_close(Widget* widget, int32_t, uintptr_t, int32_t*)
{
    Menu* item = item_of(widget);
    if (item && !has_items(item))
        close_whole(item);
    return 0;
}

// The right soft key on any item closes the whole menu.
int32_t on_item_back(Widget* widget, int32_t, uintptr_t, int32_t*)
{
    if (Menu* item = item_of(widget))
        close_whole(item);
    return 0;
}

// A command entry chosen: its command runs (registered after the closing handlers, so before
// them).
int32_t on_item_command(Widget* widget, int32_t, uintptr_t, int32_t*)
{
    if (Menu* item = item_of(widget); item && item->command)
        item->command();
    return 0;
}

// Left: this level closes, the whole menu from the top level.
int32_t on_popup_left(Widget* widget, int32_t, uintptr_t, int32_t*)
{
    Menu* menu = menu_of_popup(widget);
    if (!menu)
        return 0;
    if (menu->item_widget)
        ui_menu_close(menu);
    else
        close_whole(menu);
    return 0;
}

// Right: the focused item's sub-menu opens (not in a popup of one item).
int32_t on_popup_right(Widget* widget, int32_t, uintptr_t, int32_t*)
{
    Window* popup = ui_window_of(widget);
    Widget* focused = popup ? popup->focused_widget : nullptr;
    Menu* item = item_of(focused);
    if (!item || ui_widget_child_count(widget) <= 1 || !has_items(item) || item->popup)
        return 0;
    Rect anchor{};
    if (ui_widget_screen_rect(focused, &anchor) == TK_OK && ui_menu_open(item, &anchor, nullptr) != TK_OK)
        KV_TRACE(TRACE_UI, "menu: a sub-menu cannot open");
    return 0;
}

// ---- Opening ------------------------------------------------------------------------------------

bool add_item_widget(Menu* menu, Menu* item, Window* popup, const Rect& r, int32_t k)
{
    Widget* head = &popup->widget;
    Widget* w = ui_widget_create(0, head, &r, 1, 0, WIDGET_MENU_ITEM);
    if (!w)
        return false;
    item->item_widget = w;
    if (ui_widget_set_font(w, item->font) != TK_OK || ui_widget_set_user_data(w, item) != TK_OK ||
        ui_widget_set_paint_callback(w, paint_item) != TK_OK)
        return false;
    const ControlHandler handlers[] = {
        {UI_MSG_LEFT_CLICK, on_item_click, 1},
        {UI_MSG_LEFT_CLICK, on_item_click_close, 1},
        {UI_MSG_CLOSE_MENU, on_item_back, 1},
    };
    if (control_register(w, handlers, 3) != TK_OK)
        return false;
    if (item->action &&
        ui_register_handler(w, UI_MSG_LEFT_CLICK, item->target, item->action, 0) != TK_OK)
        return false;
    if (item->command && ui_register_handler(w, UI_MSG_LEFT_CLICK, w, on_item_command, 0) != TK_OK)
        return false;
    const struct {
        int32_t key;
        int32_t message;
    } keys[] = {{KEY_SOFT_RIGHT, UI_MSG_CLOSE_MENU},
                {KEY_SOFT_LEFT, UI_MSG_LEFT_CLICK},
                {KEY_ENTER, UI_MSG_LEFT_CLICK}};
    for (const auto& k : keys)
        if (ui_widget_bind_key(w, UI_MSG_HOST_KEY_DOWN, 0, k.key, w, k.message) != TK_OK)
            return false;
    if ((menu->flags & MENU_NUMBERED) && k < kNumbered) {
        char number[3] = {char('1' + k), '.', '\0'};
        if (control_text_set(&item->number, number) != TK_OK ||
            ui_widget_bind_key(head, UI_MSG_HOST_KEY_DOWN, 0, '1' + k, w, UI_MSG_LEFT_CLICK) !=
                TK_OK)
            return false;
    }
    return true;
}

// Forgets the item widgets of a popup that is gone.
void forget_item_widgets(Menu* menu)
{
    for_each_item(menu, [](Menu* item) {
        item->item_widget = nullptr;
        control_text_free(&item->number);
    });
}

bool make_popup(Menu* menu, const Rect& rect)
{
    Window* popup = ui_panel_window_create(0, &rect, 1);
    if (!popup)
        return false;
    menu->popup = popup;
    Widget* head = &popup->widget;
    const ControlHandler handlers[] = {
        {UI_MSG_MOVE_LEFT, on_popup_left, 1},
        {UI_MSG_MOVE_RIGHT, on_popup_right, 1},
    };
    if (ui_widget_set_user_data(head, menu) != TK_OK ||
        ui_widget_set_paint_callback(head, paint_popup) != TK_OK ||
        control_register(head, handlers, 2) != TK_OK)
        return false;
    int32_t e = row_height(menu);
    int32_t k = 0;
    Widget* first = nullptr;
    bool made = true;
    for_each_item(menu, [&](Menu* item) {
        if (!made || !item->shown)
            return;
        Rect r{kInset, kInset + k * e, popup->widget.width - kInset, kInset + (k + 1) * e};
        made = add_item_widget(menu, item, popup, r, k);
        if (!first)
            first = item->item_widget;
        ++k;
    });
    if (!made)
        return false;
    if (first)
        (void)ui_widget_set_focus(first);  // a shown item of a shown popup takes it
    return true;
}

void place_again(Menu* menu, const Rect& anchor)
{
    Window* popup = menu->popup;
    Size size{popup->widget.width, popup->widget.height};
    Rect r{};
    if (place_menu(menu, size, anchor, &r) != Fit::placed)
        return;  // fits nowhere, or to the right on neither side: it stays
    (void)ui_window_move(popup, Point{r.left, r.top});  // an open popup moves
}

void place_sub_menus(Menu* menu)
{
    Menu* child = open_child(menu);
    if (!child || !child->item_widget)
        return;
    Rect anchor{};
    if (ui_widget_screen_rect(child->item_widget, &anchor) == TK_OK)
        place_again(child, anchor);
    place_sub_menus(child);
}

}  // namespace

// ---- Records ------------------------------------------------------------------------------------

Menu* ui_menu_create(const char* caption, Widget* target, UiHandler action)
{
    auto* menu = tk_pool_new<Menu>();
    if (!menu)
        return nullptr;
    (void)ui_list_init(&menu->items);
    menu->shown = 1;
    menu->target = target;
    menu->action = action;
    menu->placement = MENU_PLACE_BELOW;
    if (control_text_set(&menu->caption, caption) != TK_OK) {
        ui_menu_destroy(menu);
        return nullptr;
    }
    return menu;
}

Menu* ui_menu_create_command(const char* caption, void (*command)())
{
    Menu* menu = ui_menu_create(caption, nullptr, nullptr);
    if (menu)
        menu->command = command;
    return menu;
}

int32_t ui_menu_add_item(Menu* menu, Menu* item)
{
    if (!menu || !item)
        return TK_NOT_DONE;
    if (list_push_back(&menu->items, item) != 0)
        return OUT_OF_MEMORY;
    item->placement = MENU_PLACE_RIGHT;
    return TK_OK;
}

Menu* ui_menu_item_at(Menu* menu, int32_t n)
{
    if (!menu || n < 0)
        return nullptr;
    for (ListNode* node = list_first(&menu->items); node != list_end(&menu->items);
         node = node->next)
        if (n-- == 0)
            return static_cast<Menu*>(node->data);
    return nullptr;
}

int32_t ui_menu_item_count(const Menu* menu)
{
    return menu ? int32_t(list_size(&menu->items)) : -1;
}

int32_t ui_menu_set_visible(Menu* item, int32_t shown)
{
    if (!item)
        return TK_NOT_DONE;
    item->shown = shown ? 1 : 0;
    return TK_OK;
}

int32_t ui_menu_set_caption(Menu* menu, const char* caption)
{
    return menu ? control_text_set(&menu->caption, caption) : TK_NOT_DONE;
}

int32_t ui_menu_set_font(Menu* menu, const FontDesc* font)
{
    if (!menu)
        return TK_NOT_DONE;
    FontDesc* copy = nullptr;
    if (font && !(copy = font_desc_copy(font)))
        return OUT_OF_MEMORY;
    font_desc_free(menu->font);
    menu->font = copy;
    return TK_OK;
}

int32_t ui_menu_set_placement(Menu* menu, int32_t placement)
{
    if (!menu)
        return TK_NOT_DONE;
    menu->placement = placement;
    return TK_OK;
}

int32_t ui_menu_set_rect_callback(Menu* menu, MenuAnchorCallback callback)
{
    if (!menu)
        return TK_NOT_DONE;
    menu->anchor_callback = callback;
    return TK_OK;
}

Rect ui_menu_place(int32_t placement, Size size, const Rect* anchor, Size screen, bool* fits)
{
    Rect r{};
    Fit fit = place(placement, size, anchor ? *anchor : Rect{}, screen, &r);
    if (fits)
        *fits = fit != Fit::nowhere;
    return r;
}

Size ui_menu_popup_size(const Menu* menu)
{
    if (!menu)
        return Size{0, 0};
    int32_t c = menu->font ? menu->font->size / 2 + 1 : 7;
    int32_t widest = 0;
    int32_t shown = 0;
    for (ListNode* n = list_first(const_cast<List*>(&menu->items));
         n != list_end(const_cast<List*>(&menu->items)); n = n->next) {
        const auto* item = static_cast<const Menu*>(n->data);
        int32_t length = std::max(control_text_length(item->caption), 0);
        widest = std::max(widest, c * (length + 3) + kEdges);
        shown += item->shown ? 1 : 0;
    }
    return Size{widest, row_height(menu) * shown + kEdges};
}

// ---- Opening and closing ------------------------------------------------------------------------

int32_t ui_menu_open(Menu* menu, const Rect* anchor, Window* owner)
{
    if (!menu || !anchor || !ui_context())
        return TK_NOT_DONE;
    menu->owner_window = owner;
    if (!has_items(menu) || menu->popup)
        return TK_OK;
    Rect r{};
    (void)place_menu(menu, ui_menu_popup_size(menu), *anchor, &r);
    if (!make_popup(menu, r)) {
        KV_TRACE(TRACE_UI, "menu: no popup for %d items", ui_menu_item_count(menu));
        ui_menu_close(menu);
        menu->owner_window = owner;
        return OUT_OF_MEMORY;
    }
    KV_TRACE(TRACE_UI, "menu: open with %d items", ui_menu_item_count(menu));
    return TK_OK;
}

void ui_menu_close(Menu* menu)
{
    if (!menu)
        return;
    if (Menu* child = open_child(menu))
        ui_menu_close(child);
    if (Window* popup = menu->popup) {
        menu->popup = nullptr;
        // Its item widgets go with it; a popup being destroyed already is fine.
        (void)ui_window_destroy(popup);
        forget_item_widgets(menu);
    }
    menu->owner_window = nullptr;
}

void ui_menu_destroy(Menu* menu)
{
    if (!menu)
        return;
    if (Window* owner = menu->owner_window; owner && owner->menu == menu)
        owner->menu = nullptr;
    ui_menu_close(menu);
    if (menu->item_widget) {
        // Shown in a parent's open popup: the row goes too.
        (void)ui_widget_destroy(menu->item_widget);  // a row being destroyed already is fine
        menu->item_widget = nullptr;
    }
    for_each_item(menu, [](Menu* item) { ui_menu_destroy(item); });
    list_clear(&menu->items);
    control_text_free(&menu->caption);
    control_text_free(&menu->number);
    font_desc_free(menu->font);
    (void)ui_pool_free(menu);
}

// ---- For the window manager ---------------------------------------------------------------------

Window* ui_menu_popup_at(Menu* menu, int32_t x, int32_t y)
{
    if (!menu || !menu->popup)
        return nullptr;
    if (Menu* child = open_child(menu))
        if (Window* deeper = ui_menu_popup_at(child, x, y))
            return deeper;
    const Widget* head = &menu->popup->widget;
    bool inside = x >= head->x && x <= head->x + head->width && y >= head->y &&
                  y <= head->y + head->height;
    return inside ? menu->popup : nullptr;
}

Window* ui_menu_deepest_popup(Menu* menu)
{
    if (!menu || !menu->popup)
        return nullptr;
    if (Menu* child = open_child(menu))
        if (Window* deeper = ui_menu_deepest_popup(child))
            return deeper;
    return menu->popup;
}

void ui_menu_paint_popups(Menu* menu, const Rect* area)
{
    if (!menu || !menu->popup || !area)
        return;
    if (menu->popup->widget.shown)
        (void)ui_window_paint_area(menu->popup, area);  // a popup always has its area
    for_each_item(menu, [area](Menu* item) { ui_menu_paint_popups(item, area); });
}

void ui_menu_replace(Menu* menu, void* argument, const Rect* window_rect)
{
    if (!menu || !menu->popup || !window_rect)
        return;
    Rect anchor{};
    if (menu->anchor_callback && menu->anchor_callback(argument, window_rect, &anchor) == 0)
        place_again(menu, anchor);
    place_sub_menus(menu);
}

void ui_menu_remake_canvases(Menu* menu)
{
    if (!menu || !menu->popup)
        return;
    // A popup's canvas is a view of the back buffer, which has new pixels now.
    if (ui_window_make_canvas(menu->popup) == TK_OK)
        (void)ui_widget_rebuild_canvas(&menu->popup->widget);
    else
        KV_TRACE(TRACE_UI, "menu: a popup has no canvas after the screen turned");
    for_each_item(menu, [](Menu* item) { ui_menu_remake_canvases(item); });
}

int32_t ui_menu_click_focused(Menu* menu)
{
    Window* popup = ui_menu_deepest_popup(menu);
    Widget* focused = popup ? popup->focused_widget : nullptr;
    if (!focused)
        return TK_NOT_DONE;
    UiMessage* msg = ui_msg_create_pen(focused, UI_MSG_LEFT_CLICK, 0, 0, 0);
    return msg ? ui_send_msg(msg) : OUT_OF_MEMORY;
}

Menu* ui_menu_of_widget(const Widget* widget)
{
    if (Menu* item = item_of(widget))
        return item;
    return menu_of_popup(widget);
}
