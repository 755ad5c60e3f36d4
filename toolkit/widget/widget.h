// Widgets: every element the system draws (windows, panels, buttons, lists, menus, the page view)
// is a Widget, a plain record with a fixed head (this file) that each kind extends with fields of
// its own behind the head. Widgets form trees: a top-level window is the root, every other widget
// has one parent, and a parent keeps its children ordered by z-level.
//
// Coordinates: a widget's x, y are relative to its parent's top-left corner (a window's are
// screen coordinates). Widget coordinates have (0, 0) at the widget's own top-left, window
// coordinates at its top window's top-left.
//
// Canvas: a widget draws into its canvas, an Image that is a view of its parent's canvas over
// the widget's rectangle, so a window's whole tree paints straight into the window's canvas (a
// view of the screen's back buffer). A widget pushed wholly out of its parent has a canvas without
// pixels: it is not painted, not invalidated and marked hidden until it comes back.
//
// Child order: by non-increasing z-level from first to last (a lower z-level is in front); a child
// goes after the last sibling whose z-level is greater or equal, so among equals the newest is
// last. Painting runs first to last (the last ends up in front), hit testing last to first.
//
// What varies per kind: the paint and hit-test functions and the rectangle callback in the
// record, the kind's const WidgetCallbacks table, and handlers registered for messages
// (toolkit/ui/handler_registry.h). A kind is one const WidgetClass record
// (toolkit/widget/widget_kind.h) from which widget_kind_create makes its larger record in the UI
// pool; it frees its own extra fields in a handler of message 2.
//
// Ownership: a widget owns its canvas, its font copy and its key bindings; children are destroyed
// with their parent; the callbacks table is a constant of the kind.
//
// Liveness: a widget is live from ui_widget_init (its serial enters the live set) until its
// destruction. Walks that call out (notifications, messages) note each child's serial first and
// skip children destroyed meanwhile; paint callbacks must not change the tree.
//
// Results: setters return TK_OK, or TK_NOT_DONE for a null widget; getters of a null widget
// return 0 or null. UI thread only; nothing here takes a lock.
#pragma once

#include "toolkit/gfx/rect.h"
#include "toolkit/image/image.h"
#include "toolkit/text/font.h"

#include "base/containers/list.h"

#include <cstdint>

struct Widget;

// Type codes of the widget kinds.
inline constexpr int32_t WIDGET_PANEL = 256;        // containers, widgets drawn by an app paint
inline constexpr int32_t WIDGET_WINDOW = 257;       // top-level window
inline constexpr int32_t WIDGET_BUTTON = 258;
inline constexpr int32_t WIDGET_LABEL = 259;
inline constexpr int32_t WIDGET_CHECK_BOX = 261;
inline constexpr int32_t WIDGET_SCROLL_BAR = 263;
inline constexpr int32_t WIDGET_LIST = 264;
inline constexpr int32_t WIDGET_MENU_ITEM = 265;
inline constexpr int32_t WIDGET_POPUP_PANEL = 267;  // popup panel window (menu popups)
inline constexpr int32_t WIDGET_PROGRESS_BAR = 268;
inline constexpr int32_t WIDGET_TREE_LIST = 273;
inline constexpr int32_t WIDGET_PAGE_SCROLL_BAR = 275;
inline constexpr int32_t WIDGET_MUSIC_PLAYER = 276;
inline constexpr int32_t WIDGET_EDIT_BOX = 278;
inline constexpr int32_t WIDGET_PAGE_VIEW = 279;

// Style bits the toolkit core interprets (other bits belong to the kinds that define them).
inline constexpr uint32_t WIDGET_STYLE_PRESSED = 0x1;           // button: pressed look
inline constexpr uint32_t WIDGET_STYLE_NO_FRAME = 0x2;          // button: no frame
inline constexpr uint32_t WIDGET_STYLE_NO_BACKGROUND = 0x10;    // label: no background fill
inline constexpr uint32_t WIDGET_STYLE_SUNKEN = 0x20;           // label: sunken frame
inline constexpr uint32_t WIDGET_STYLE_BACKGROUND = 0x1000000;  // window: behind all, never active
inline constexpr uint32_t WIDGET_STYLE_CHAR = 0x10000000;       // unbound key-downs also come as 258

inline constexpr uint32_t WIDGET_DEFAULT_FILL = 0xffe7e7e7;  // what the default paint fills with

// Paints the widget into image (its canvas, or a view of it clipped to dirty in which the
// widget's coordinates still hold); dirty is in widget coordinates.
using WidgetPaint = void (*)(Widget* widget, Image* image, const Rect* dirty);
// Whether the point (the parent's coordinates) hits the widget.
using WidgetHitTest = bool (*)(Widget* widget, int32_t x, int32_t y);
// Relayout: fills rect (parent coordinates, preset to the current rectangle) for a parent of
// rectangle parent; 0 applies it, anything else leaves the widget and its subtree as they are.
using WidgetRectCallback = int32_t (*)(void* argument, const Rect* parent, Rect* rect);

// Notifications, each called with the widget first; a null slot is skipped. A kind keeps one
// constant table and hands it to ui_widget_set_callbacks.
struct WidgetCallbacks {
    void (*resized)(Widget* w, const Size* size);           // 0: resize, set_rect with a new size
    void (*moved)(Widget* w, const Point* position);        // 1: move, set_rect
    void (*enabled_changed)(Widget* w, int32_t enabled);    // 2: set_enabled
    void (*shown_changed)(Widget* w, int32_t shown);        // 3: show and its propagation, canvas rebuild
    void (*focus_changed)(Widget* w, int32_t focused);      // 4: focus change, window activation
    void (*style_added)(Widget* w, uint32_t bits);          // 5: add_style
    void (*value_changed)(Widget* w, uintptr_t value);      // 6: raised by kinds, never by the core
    void (*area_invalidated)(Widget* w, const Rect* area);  // 7: invalidate_rect (null: all)
    void (*z_changed)(Widget* w, int32_t z);                // 8: set_z
    void (*canvas_rebuilt)(Widget* w);                      // 9: canvas rebuild of a shown widget
    void (*child_added)(Widget* w);                         // 10: insert_child, on the parent
    void (*child_removed)(Widget* w);                       // 11: remove_child, on the parent
};

// The head of every widget kind.
struct Widget {
    int32_t id;                   // the caller's identifier (ui_widget_find_child)
    uint32_t serial;              // unique, from the window manager (first widget 1); 0 without
                                  // a UiContext
    void* handle;                 // platform object (a native window's host window, the player's
                                  // media object), else null
    int32_t x;                    // position: parent coordinates (screen for a window)
    int32_t y;
    int32_t width;
    int32_t height;
    int32_t shown;                // effective: a hidden widget is neither painted, hit nor focused
    int32_t shown_requested;      // what ui_widget_show last asked for
    int32_t enabled;              // 1; only windows are disabled (under a modal window)
    int32_t focused;              // 1 while this is its window's focused widget
    int32_t focusable;            // 1 unless ui_widget_set_focusable cleared it
    int32_t selected;             // set for a subtree by ui_widget_set_selected
    int32_t type;                 // WIDGET_*
    Widget* parent;               // null only for windows
    Image* canvas;                // owned view of the parent's canvas over the rectangle
    uint32_t text_color;          // 0xff000000
    uint32_t bg_color;            // 0xffffffff
    uint32_t style;               // WIDGET_STYLE_* and the kind's bits
    int32_t z_level;              // 0; among siblings a lower value is in front
    List children;                // Widget*, by z-level
    int32_t pressed_button;       // pen button pressed on this widget: 0 none, 1 left, 2 right
    FontDesc* font;               // own copy; null means face "song", size 12
    List key_bindings;            // the window manager's bindings (UI pool records), owned
    void* user_data;              // the application's
    WidgetPaint paint;            // ui_widget_default_paint
    WidgetHitTest hit_test;       // ui_widget_default_hit_test
    WidgetRectCallback rect_callback;  // null: the widget takes no part in relayout
    const WidgetCallbacks* callbacks;  // the kind's constant table, or null
    int32_t destroying;           // 1 once its destruction began: a second one is refused
};

// ---- Creation and destruction -------------------------------------------------------------------

// A zeroed Widget from the UI pool, initialised; null when memory is short.
Widget* ui_widget_create(int32_t id, Widget* parent, const Rect* rect, int32_t shown, uint32_t style,
                         int32_t type);
// Initialises the head of a zeroed record: fields and serial, the canvas (not for windows, whose
// constructor makes it), its place among the parent's children, the default paint and hit test,
// the toolkit's pen and focus handlers, an empty binding list; enters the serial in the live set
// and posts message 272. TK_NOT_DONE for a null widget or rect, or when the parent's list cannot
// take the child, a pen or focus handler is refused or the live set cannot take the serial:
// nothing of the widget then remains (the caller frees the record). A refused post is not
// reported.
[[nodiscard]] int32_t ui_widget_init(Widget* widget, int32_t id, Widget* parent, const Rect* rect, int32_t shown,
                       uint32_t style, int32_t type);
// Destroys the widget and its subtree: the focus leaves it (to its parent when the parent can
// take it, else the window has none), it leaves its parent's list; then depth first each widget
// gives up the capture, is sent message 2, loses its handlers, its children, canvas, font,
// bindings and serial, and is freed. TK_NOT_DONE for null or a widget already being destroyed.
int32_t ui_widget_destroy(Widget* widget);

// ---- Geometry -----------------------------------------------------------------------------------

// Nothing when unchanged; else the old area is invalidated, canvases rebuilt, the new area
// invalidated, slot 1 called.
[[nodiscard]] int32_t ui_widget_move(Widget* widget, Point position);
// Nothing when unchanged; else canvases rebuilt, invalidated, slot 0, message 5 sent.
[[nodiscard]] int32_t ui_widget_resize(Widget* widget, Size size);
// Nothing when equal; else canvases rebuilt, the new area invalidated; on a new size slot 0 and
// message 5; slot 1 always.
[[nodiscard]] int32_t ui_widget_set_rect(Widget* widget, const Rect* rect);
[[nodiscard]] int32_t ui_widget_get_position(const Widget* widget, Point* out);
[[nodiscard]] int32_t ui_widget_get_size(const Widget* widget, Size* out);
// Parent coordinates (x, y, x + width, y + height).
[[nodiscard]] int32_t ui_widget_get_rect(const Widget* widget, Rect* out);
// (0, 0, width, height).
[[nodiscard]] int32_t ui_widget_get_local_rect(const Widget* widget, Rect* out);
[[nodiscard]] int32_t ui_widget_screen_rect(const Widget* widget, Rect* out);
// Top-window coordinates; for a window (0, 0, width, height).
[[nodiscard]] int32_t ui_widget_window_rect(const Widget* widget, Rect* out);
// Conversions by the offsets of the widget and its ancestors: the window forms stop below the
// top window, the screen forms include it.
[[nodiscard]] int32_t ui_rect_to_window(const Widget* widget, Rect* rect);
[[nodiscard]] int32_t ui_rect_to_screen(const Widget* widget, Rect* rect);
[[nodiscard]] int32_t ui_rect_from_screen(const Widget* widget, Rect* rect);
// Window coordinates to widget coordinates.
[[nodiscard]] int32_t ui_point_to_widget(const Widget* widget, Point* point);
[[nodiscard]] int32_t ui_point_from_screen(const Widget* widget, Point* point);

// ---- Flags and fields ---------------------------------------------------------------------------

// Hiding invalidates first (while still shown), showing afterwards; shown and shown_requested
// take the flag, slot 3 is called, and every descendant gets shown = flag AND its own request
// (slot 3 each): the caller's flag at every depth.
[[nodiscard]] int32_t ui_widget_show(Widget* widget, int32_t shown);
bool ui_widget_is_visible(const Widget* widget);
[[nodiscard]] int32_t ui_widget_set_enabled(Widget* widget, int32_t enabled);
bool ui_widget_is_enabled(const Widget* widget);
[[nodiscard]] int32_t ui_widget_set_focusable(Widget* widget, int32_t focusable);
// The widget and, depth first, every descendant; message 9 with the flag sent to each.
[[nodiscard]] int32_t ui_widget_set_selected(Widget* widget, int32_t selected);
bool ui_widget_is_selected(const Widget* widget);
// ORs the bits in; slot 5 with the bits.
[[nodiscard]] int32_t ui_widget_add_style(Widget* widget, uint32_t bits);
[[nodiscard]] uint32_t ui_widget_get_style(const Widget* widget);
// The bits of `bits` that are set.
[[nodiscard]] uint32_t ui_widget_has_style(const Widget* widget, uint32_t bits);
[[nodiscard]] int32_t ui_widget_set_text_color(Widget* widget, uint32_t colour);
[[nodiscard]] uint32_t ui_widget_get_text_color(const Widget* widget);
[[nodiscard]] int32_t ui_widget_set_bg_color(Widget* widget, uint32_t colour);
// Keeps a copy (null: the default font again); an earlier copy is freed.
[[nodiscard]] int32_t ui_widget_set_font(Widget* widget, const FontDesc* desc);
[[nodiscard]] int32_t ui_widget_set_handle(Widget* widget, void* handle);
void* ui_widget_get_handle(const Widget* widget);
[[nodiscard]] int32_t ui_widget_set_id(Widget* widget, int32_t id);
[[nodiscard]] int32_t ui_widget_set_user_data(Widget* widget, void* data);
void* ui_widget_get_user_data(const Widget* widget);
[[nodiscard]] int32_t ui_widget_get_type(const Widget* widget);
Image* ui_widget_get_canvas(const Widget* widget);
[[nodiscard]] int32_t ui_widget_set_paint_callback(Widget* widget, WidgetPaint paint);
[[nodiscard]] int32_t ui_widget_set_rect_callback(Widget* widget, WidgetRectCallback callback);
// The kind's constant table (kept by pointer; null: none).
[[nodiscard]] int32_t ui_widget_set_callbacks(Widget* widget, const WidgetCallbacks* callbacks);
// Stores z; takes the widget out of its parent's list and puts it back by z (slots 11 and 10 on
// the parent); slot 8; invalidates the widget.
[[nodiscard]] int32_t ui_widget_set_z(Widget* widget, int32_t z);
[[nodiscard]] int32_t ui_widget_get_z(const Widget* widget);

// ---- Tree ---------------------------------------------------------------------------------------

Widget* ui_widget_get_parent(const Widget* widget);
// The first ancestor that is a window; a widget without parent is its own; null when the chain
// of parents ends without a window.
Widget* ui_widget_top_window(const Widget* widget);
// Type 257 or 267.
bool ui_widget_is_window(const Widget* widget);
// Direct children only.
Widget* ui_widget_find_child(Widget* widget, int32_t id);
[[nodiscard]] int32_t ui_widget_child_count(const Widget* widget);
List* ui_widget_children(Widget* widget);
// List nodes for walking the children in order (list_end(ui_widget_children(w)) ends the walk).
ListNode* ui_widget_first_child_node(Widget* widget);
ListNode* ui_widget_last_child_node(Widget* widget);
// Puts child (whose parent field names parent, and which is not yet in the list) in its place by
// z-level; slot 10 on the parent.
[[nodiscard]] int32_t ui_widget_insert_child(Widget* parent, Widget* child);
// Takes child out of the list; slot 11 on the parent. TK_NOT_DONE when it is not there.
[[nodiscard]] int32_t ui_widget_remove_child(Widget* parent, Widget* child);

// ---- Drawing ------------------------------------------------------------------------------------

// Nothing for a hidden widget or one whose canvas has no pixels; else the widget's area (or
// rect, widget coordinates) goes to its top window's invalidation, and slot 7 is called. Nothing
// is drawn now: the host repaints the area later.
[[nodiscard]] int32_t ui_widget_invalidate(Widget* widget);
[[nodiscard]] int32_t ui_widget_invalidate_rect(Widget* widget, const Rect* rect);
// Paints the widget over dirty (widget coordinates), then each shown child over its part of
// dirty, first to last. TK_NOT_DONE when the canvas has no pixels.
[[nodiscard]] int32_t ui_widget_paint_tree(Widget* widget, const Rect* dirty);
// The widget whose paint callback runs (the innermost when paints nest), else null; the tests'
// layout check (tests/toolkit/support/layout_check.h) names it as the widget that drew a text.
Widget* ui_widget_painting();
// A new canvas view for the widget and its subtree after a change of position or size; a widget
// whose canvas gains or loses its pixels takes shown = its request AND whether it has pixels now
// (slot 3), and every shown widget gets slot 9.
[[nodiscard]] int32_t ui_widget_rebuild_canvas(Widget* widget);
// Whether the widget's canvas has pixels.
bool ui_widget_has_pixels(const Widget* widget);
// Fills dirty with WIDGET_DEFAULT_FILL.
void ui_widget_default_paint(Widget* widget, Image* image, const Rect* dirty);
// Inside (x, y, x + width, y + height), edges included.
bool ui_widget_default_hit_test(Widget* widget, int32_t x, int32_t y);

// ---- Input --------------------------------------------------------------------------------------

// The deepest widget under the point (the parent's coordinates): null when the widget's hit test
// refuses it, else the first hit of its shown and enabled children, last to first, or itself.
Widget* ui_widget_hit_test(Widget* widget, int32_t x, int32_t y);
// The same from a window (window coordinates, the window's own hit test not asked); a hidden
// window answers itself.
Widget* ui_window_hit_test(Widget* window, int32_t x, int32_t y);
// The widget's own hit-test function (false without one).
bool ui_widget_call_hit_test(Widget* widget, int32_t x, int32_t y);
// The widget must be focusable, shown, enabled and in a window; the window's focused widget then
// changes (toolkit/window/window.h). Null is ignored.
[[nodiscard]] int32_t ui_widget_set_focus(Widget* widget);
// The one capture widget of the system, or null.
Widget* ui_get_capture();
// Releases the previous capture first.
[[nodiscard]] int32_t ui_set_capture(Widget* widget);
// Empties the capture, clears the widget's pressed button and sends it message 533.
[[nodiscard]] int32_t ui_release_capture();

// ---- Liveness -----------------------------------------------------------------------------------

// Whether the widget's serial is in the live set; the widget must not have been freed (keep the
// serial and ask ui_serial_is_live when it may be gone).
bool ui_widget_is_live(const Widget* widget);
bool ui_serial_is_live(uint32_t serial);

// ---- Relayout -----------------------------------------------------------------------------------

// After a change of screen size: nothing without a rectangle callback (the subtree is not
// visited either); otherwise the callback's rectangle is applied (a window's through the window's
// own geometry) and every child is relaid out within (0, 0, new width, new height).
[[nodiscard]] int32_t ui_widget_relayout(Widget* widget, void* argument, const Rect* parent);
