// Top-level windows: the roots of widget trees. A Window is a Widget head (type 257, or 267 for
// the popup panels that carry menus) followed by the window's own fields. An ordinary window's
// canvas is a view of the screen's back buffer over the window's rectangle; a native window has
// a host window and a canvas of its own.
//
// A shown window is active unless it is a background window (style WIDGET_STYLE_BACKGROUND) or a
// popup panel. A window shown modally over another (its owner) disables the owner until it hides;
// such chains may be several windows deep and are always walked from the owner up to the
// top-most modal window. UI thread only.
#pragma once

#include "toolkit/widget/widget.h"

#include <cstdint>

struct Menu;

// Style bits and z-level of background windows.
inline constexpr int32_t WINDOW_BACKGROUND_Z = -999999;

struct Window {
    Widget widget;            // the head; widget.type is WIDGET_WINDOW or WIDGET_POPUP_PANEL
    int32_t active;           // 1 while it is the active window (or a shown modal window)
    int32_t takes_activation; // 1 for ordinary windows and popup panels; 0 for background and
                              // native windows
    int32_t hiding;           // 1 while it is being hidden
    uint32_t owner_thread;    // thread that made it: ui_deliver_msg sends from it, posts otherwise
    int32_t native;           // 1 with a host window of its own (widget.handle)
    Widget* focused_widget;   // the window's focused widget, or null
    Window* modal_child;      // the window shown modally over this one, or null
    Menu* menu;               // the popup menu open on this window, or null
    Window* owner;            // while shown modally: the window it is shown over
    uint32_t color_key;       // a native window's key colour 0xAARRGGBB, whose pixels its host
                              // window does not show; 0: every pixel shows
};

// The window whose head this is; null for null or a widget that is not a window.
Window* ui_window_of(Widget* widget);

// Clips rect (window coordinates; null: the whole window) to the window and asks the host to
// repaint that area: of the window's own host window for a native window, else of the main host
// window (shifted to screen coordinates). Nothing for an empty area.
[[nodiscard]] int32_t ui_window_invalidate(Window* window, const Rect* rect);

// The focus moves within the window: the old focused widget loses it (focused 0, message 8,
// slot 4 with 0), the new one gains it (focused 1, message 7, slot 4 with 1); the same widget
// again repeats both steps. widget may be null (no focused widget). A widget destroyed by a
// handler of the first step does not gain the focus.
[[nodiscard]] int32_t ui_window_set_focused(Window* window, Widget* widget);
Widget* ui_window_focused_widget(const Window* window);

// A new view of the back buffer over the window's rectangle for an ordinary window (its old
// canvas freed). TK_NOT_DONE when there is no back buffer or the view cannot be made.
[[nodiscard]] int32_t ui_window_make_canvas(Window* window);
// A native window's canvas: a new blank 32-bit image of its size (the old one freed).
[[nodiscard]] int32_t ui_window_make_native_canvas(Window* window);
// Geometry: the move invalidates, stores x, y, takes a new canvas at the new place (a native
// window moves its host window instead) and invalidates again; the resize stores the size, takes
// a new canvas (native: a blank image of the new size, its host window resized), rebuilds the
// children's canvases and invalidates the whole window (no message 5); set_rect is a move to
// (left, top) then a resize.
[[nodiscard]] int32_t ui_window_move(Window* window, Point position);
[[nodiscard]] int32_t ui_window_resize(Window* window, Size size);
[[nodiscard]] int32_t ui_window_set_rect(Window* window, const Rect* rect);

// ---- Creation and destruction -------------------------------------------------------------------

// An ordinary window at a screen rectangle, its canvas a view of the back buffer: registers the
// window handlers (paint 15, close 16, activation 6, focus steps 916 / 917), binds Alt+F4 to close
// and Tab / Shift+Tab to the focus steps (for key messages 256 and 266), fills with the default
// colour and is shown when asked (and then activated). With WIDGET_STYLE_BACKGROUND it lies
// behind every other window and never becomes active. Null when memory is short.
Window* ui_window_create(int32_t id, const Rect* rect, int32_t shown, uint32_t style);
// A native window: a host window of its own (always on top, never activated: the floating speed
// window), a blank 32-bit canvas of its own size, listed as a background window; otherwise as
// an ordinary window. Null when the host window or the canvas cannot be made.
Window* ui_window_create_native(int32_t id, const Rect* rect, int32_t shown, uint32_t style);
// Gives a native window a key colour (0xAARRGGBB, alpha set; 0: none): its host window leaves out
// the pixels of that colour (surface_key_mask), so that the parts of its canvas a picture does
// not cover show what lies behind. Repaints the window. TK_NOT_DONE for a null or non-native
// window.
[[nodiscard]] int32_t ui_window_set_color_key(Window* window, uint32_t key);
// A popup panel window (type 267, never listed): paint, close and focus steps as above, the four
// arrows bound to messages 912-915; the item moves (914 / 915) step the focus through the panel's
// children, wrapping around.
Window* ui_panel_window_create(int32_t id, const Rect* rect, int32_t shown);
// Hides the window (unless it is being hidden), takes it out of the list, destroys the menu open
// on it (the Menu records too) and its tree.
// TK_NOT_DONE for null or a window already being destroyed.
int32_t ui_window_destroy(Window* window);

// ---- Showing, modal chains, activation ----------------------------------------------------------

// Shows or hides the window as such (children keep their own flags): the whole window is
// invalidated; hiding exposes what it covered and passes the activation on; showing activates it
// (a modal window becomes active without entering the list, its owner gets message 6 with 0).
// Message 24 with the flag follows.
[[nodiscard]] int32_t ui_window_set_visible(Window* window, int32_t shown);
// Shows window modally over owner (over the top-most window of owner's modal chain when it has
// one): the owner is disabled, the window leaves the list and is shown.
[[nodiscard]] int32_t ui_window_show_modal(Window* window, Window* owner);
// Hides the window, its modal child first. A modal window gives its owner back its enabled flag,
// returns to the list and its former owner gets message 6 with 1.
[[nodiscard]] int32_t ui_window_hide(Window* window);
// active = flag; a window that takes activation and has no owner becomes the active window
// (wm_activate) when flag is 1; message 6 with the flag; the focused widget's focus slot gets
// flag AND enabled. Each change of activation delivers message 6 once.
[[nodiscard]] int32_t ui_window_set_active(Window* window, int32_t flag);
[[nodiscard]] int32_t ui_window_set_enabled(Window* window, int32_t flag);
bool ui_window_is_enabled(const Window* window);
// The top-most window of the chain shown modally over window (window itself without one).
Window* ui_window_top_modal(Window* window);
Window* ui_window_owner(const Window* window);
bool ui_window_is_native(const Window* window);
bool ui_window_has_menu(const Window* window);
[[nodiscard]] int32_t ui_window_get_z(const Window* window);
// Stores z and puts a listed window in its new place.
[[nodiscard]] int32_t ui_window_set_z(Window* window, int32_t z);

// The main host window takes a show command on behalf of an ordinary window (nothing for a
// native one): HOST_SHOW_MINIMIZE minimises it, switches full screen off and the window-state
// hook gets
// HOST_STATE_BACKGROUND; any other command shows it in front and the hook gets HOST_STATE_ACTIVE.
[[nodiscard]] int32_t host_show_main_window(Window* window, int32_t command);
// The main host window asks for the user's attention (on), as a phone vibrates: the desktop's
// urgency hint, which the host clears once the user acts on the window; 0 clears it at once.
// TK_OK; TK_NOT_DONE without a context.
[[nodiscard]] int32_t host_request_attention(int32_t on);
// The window's host window (the main one for an ordinary window or null) covers the whole
// screen (on 1) or gives the system's bars their place back (0). TK_NOT_DONE without a context.
[[nodiscard]] int32_t host_set_full_screen(Window* window, int32_t on);

// ---- Menus --------------------------------------------------------------------------------------
// Opens menu on the window (toolkit/menu/menu.h): a menu open on it already closes first; the
// menu is stored and its popup opened against anchor (screen coordinates), the focused widget's
// focus slot gets 0 and the window UI_MSG_POPUP_MENU with 1. The popup's result (TK_OK,
// TK_NOT_DONE for null arguments, OUT_OF_MEMORY).
[[nodiscard]] int32_t ui_window_open_menu(Window* window, Menu* menu, const Rect* anchor);
// Closes the popups of the window's menu and forgets it; the focused widget's focus slot gets the
// window's enabled flag when the window is active; the window gets UI_MSG_POPUP_MENU with 0.
// TK_NOT_DONE when no menu is open.
[[nodiscard]] int32_t ui_window_close_menu(Window* window);
Menu* ui_window_get_menu(const Window* window);
// A click (527, zeroed PenEvent) on the focused item of the deepest open popup. TK_NOT_DONE when
// no menu is open.
[[nodiscard]] int32_t ui_window_menu_click_focused(Window* window);

// ---- Focus traversal ----------------------------------------------------------------------------

// The next (or previous) widget of the window's tree after current, depth first: into current's
// first child when descend is set, else to its sibling, a window parent wrapping around, climbing
// to the parent when a level has no more siblings. Without current the window's first (last)
// child. The focus moves only when the result can take it.
[[nodiscard]] int32_t ui_window_focus_step(Window* window, Widget* current, int32_t backward, int32_t descend);

// ---- Painting and relayout ----------------------------------------------------------------------

// Paints the window's tree over its part of the screen area, then the popups of its open menu,
// then its modal child (recursively).
[[nodiscard]] int32_t ui_window_paint_area(Window* window, const Rect* area);
// Relays the window's tree out within parent, places the popups of its open menu anew
// (toolkit/menu/menu.h), then its modal child (recursively).
[[nodiscard]] int32_t ui_window_relayout(Window* window, void* argument, const Rect* parent);
