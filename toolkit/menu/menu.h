// Popup menus: soft-key menus and their sub-menus. The application builds a tree of Menu
// records (one record type for a menu and each of its items), opens it on a window
// (ui_window_open_menu, toolkit/window/window.h) and the toolkit shows it as popup panel windows
// (type 267), one per open level, each holding one menu item widget (type 265) per shown item.
// Popups are not in the window manager's list: they are painted, hit and relaid out through the
// window that holds the menu.
//
// Choosing: the pen, Enter (14) or the left soft key (13) on an item; in a numbered menu the
// digit keys 1 to 9 choose the first nine shown items (shown with "1." to "9." before their
// captions). An item with sub-items opens (or, chosen again, closes) its sub-menu to its right;
// an item without closes the whole menu after its action ran. Navigating: up and down move
// through the items of a popup, wrapping around; right opens the focused item's sub-menu (not in
// a popup of a single item); left closes the level (the whole menu from the top level); Tab and
// Shift+Tab step the focus; the right soft key (3) closes the whole menu from any level.
//
// Placement of a popup of w x h against its anchor rect A on a W x H screen (MENU_PLACE_*):
//   left:  A.left - w .. A.left, else A.right .. A.right + w, else nowhere;
//   right: A.right + 1 .. A.right + w, else A.left - w .. A.left, else right-aligned to the screen;
//          for both: top at A.top, moved up to end at H; a popup as tall as the screen or taller
//          at the top;
//   above: A.top - h .. A.top, else A.bottom .. A.bottom + h, else nowhere;
//   below (any other): A.bottom .. A.bottom + h, else A.top - h .. A.top, else nowhere;
//          for both: left at A.left, moved left to end at W; as wide as the screen or wider at 0;
//   a menu that fits nowhere opens at (0, 0).
// A sub-menu is placed on a screen that ends where its top-level popup ends (H is that popup's
// bottom), so that it never covers what the application keeps below its menu (the soft-key bar).
// A popup is c x (longest caption in bytes + 3) + 10 wide (items not shown included) and e per
// shown item + 10 high, c = font size / 2 + 1 and e = font height x 5 / 3 with a font of the
// menu's own, else 7 and 20. After a rotation the anchor callback gives the new anchor and the
// popups move to their new places (a menu that fits nowhere, or to the right on neither side,
// stays where it is); open sub-menus follow their items.
//
// Looks (the project's palette, as the application's choice lists and the toolkit's dialogs):
// the popup white (MENU_FILL) inside a 1-pixel frame (MENU_FRAME); its rows white with a line
// (MENU_ROW_LINE) above each but the first, the focused one pale blue (MENU_FOCUSED_BOX) with a
// primary left edge (MENU_FOCUSED_EDGE, MENU_EDGE_WIDTH pixels); each row's text (from x 10) and
// sub-menu arrow in MENU_FOCUSED_TEXT when focused, else MENU_TEXT.
//
// Records come from the UI pool; a menu tree lives as long as the application keeps it; item
// widgets and popups exist only while open. UI thread.
#pragma once

#include "toolkit/gfx/rect.h"
#include "toolkit/text/font.h"
#include "toolkit/ui/handler_registry.h"

#include "base/containers/list.h"

#include <cstdint>

struct Widget;
struct Window;
struct Image;

// Flags.
inline constexpr uint32_t MENU_NUMBERED = 0x1;
// Placements.
inline constexpr int32_t MENU_PLACE_BELOW = 0;
inline constexpr int32_t MENU_PLACE_LEFT = 1;
inline constexpr int32_t MENU_PLACE_RIGHT = 2;
inline constexpr int32_t MENU_PLACE_ABOVE = 3;
// Colours.
inline constexpr uint32_t MENU_FILL = 0xFFFFFFFFu;          // the popup and its rows
inline constexpr uint32_t MENU_FRAME = 0xFF9AA5B1u;         // the popup's frame (no other drawing uses it: the X server tests find the popups by it)
inline constexpr uint32_t MENU_ROW_LINE = 0xFFDDE3EAu;      // between rows
inline constexpr uint32_t MENU_FOCUSED_BOX = 0xFFDCE8F7u;   // the focused row
inline constexpr uint32_t MENU_FOCUSED_EDGE = 0xFF1E5AA8u;  // the focused row's left edge
inline constexpr uint32_t MENU_FOCUSED_TEXT = 0xFF1F2933u;
inline constexpr uint32_t MENU_TEXT = 0xFF1F2933u;
inline constexpr int32_t MENU_EDGE_WIDTH = 2;

// After a relayout: fills out with the anchor for the window's rect; 0 re-places the popups there.
using MenuAnchorCallback = int32_t (*)(void* argument, const Rect* window_rect, Rect* out);

struct Menu {
    Widget* item_widget;   // the item widget showing this record in its parent's open popup
    uint32_t flags;        // MENU_NUMBERED
    char* caption;         // pool copy (GBK)
    char* number;          // pool copy of "k." while shown in a numbered popup, else null
    FontDesc* font;        // copy; null: the defaults
    Window* popup;         // the popup showing this record's items while open
    int32_t placement;     // MENU_PLACE_*
    List items;            // Menu*, in order
    Widget* target;        // handler target of the action
    int32_t shown;         // 1 by default; a hidden item gets no row
    Window* owner_window;  // the window whose menu this is while open through it
    UiHandler action;      // registered for 527 on the item widget (null: none)
    void (*command)();     // run when the item is chosen, before the menu closes (null: none)
    MenuAnchorCallback anchor_callback;
};

// A record with a copy of caption, shown, no items, placement below. Null when memory is short.
Menu* ui_menu_create(const char* caption, Widget* target, UiHandler action);
// The same for an entry that runs a plain command when chosen (by the pen, Enter, the left soft
// key or its digit), before the whole menu closes: an application's menu entries are commands
// of its own, with no handler to adapt them to.
Menu* ui_menu_create_command(const char* caption, void (*command)());
// Appends item; its placement becomes MENU_PLACE_RIGHT (sub-menus open to the right).
// TK_NOT_DONE for a null menu or item, OUT_OF_MEMORY.
[[nodiscard]] int32_t ui_menu_add_item(Menu* menu, Menu* item);
// Item n (from 0); null past the end.
Menu* ui_menu_item_at(Menu* menu, int32_t n);
// -1 for null.
[[nodiscard]] int32_t ui_menu_item_count(const Menu* menu);
// Setters: TK_NOT_DONE for a null record; OUT_OF_MEMORY when a copy cannot be made.
[[nodiscard]] int32_t ui_menu_set_visible(Menu* item, int32_t shown);
[[nodiscard]] int32_t ui_menu_set_caption(Menu* menu, const char* caption);
[[nodiscard]] int32_t ui_menu_set_font(Menu* menu, const FontDesc* font);
[[nodiscard]] int32_t ui_menu_set_placement(Menu* menu, int32_t placement);
[[nodiscard]] int32_t ui_menu_set_rect_callback(Menu* menu, MenuAnchorCallback callback);

// Where a popup of size opens against anchor on screen: the rect, or (0, 0, w, h) with *fits
// false when it fits nowhere.
Rect ui_menu_place(int32_t placement, Size size, const Rect* anchor, Size screen, bool* fits);
// The popup's size for the menu's items.
Size ui_menu_popup_size(const Menu* menu);

// Opens the menu's popup against anchor (screen coordinates); owner is the window it is open on
// (null: none). Nothing for a menu without items or one open already. TK_NOT_DONE for a null
// menu or anchor or without context; OUT_OF_MEMORY when the popup cannot be made.
[[nodiscard]] int32_t ui_menu_open(Menu* menu, const Rect* anchor, Window* owner);
// Closes the menu's open popups (sub-menus first).
void ui_menu_close(Menu* menu);
// Destroys the items (recursively), the caption, the open popups and the record; a window whose
// menu it is forgets it.
void ui_menu_destroy(Menu* menu);

// For the window manager:
// The open popup under the screen point, the deepest first (edges included); null when none.
Window* ui_menu_popup_at(Menu* menu, int32_t x, int32_t y);
// The deepest open popup (following the first open sub-menu at each level); null when closed.
Window* ui_menu_deepest_popup(Menu* menu);
// Paints the open popups over the screen area, each level after its parent.
void ui_menu_paint_popups(Menu* menu, const Rect* area);
// After a relayout: the anchor callback's new anchor (argument, the window's rect), the popups
// placed anew.
void ui_menu_replace(Menu* menu, void* argument, const Rect* window_rect);
// New canvases for the open popups after the back buffer was resized.
void ui_menu_remake_canvases(Menu* menu);
// Sends a click (527 with a zeroed PenEvent) to the focused item of the deepest open popup.
// TK_NOT_DONE when none.
[[nodiscard]] int32_t ui_menu_click_focused(Menu* menu);
// The menu an open popup or item widget shows (null for other widgets).
Menu* ui_menu_of_widget(const Widget* widget);
