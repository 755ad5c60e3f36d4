// The main window: the full-screen window every page lives in. Its top band holds the status
// line (access point, total speed, received data) and the clock; its bottom band the soft keys
// (menu, return) and the tab bar with five tab buttons between two arrows; between them one page
// shows: the five of the tabs (0 portal, 1 downloading, 2 completed, 3 play list, 4 offline) or a
// page of no tab brought in front by its record. Built once by the splash's first tick, with the
// fonts and text styles of the theme; UI thread.
//
// Tabs change by the arrows, the left and right keys (ignored while the tab strip slides) and
// the tab buttons (a click brings the button's page in front). In portrait the strip slides so
// that the new tab is inside the bar. The shell knows no page by name: it builds, starts, shows
// and stops each page through its record (app/window/page_ops.h).
#pragma once

#include "app/app_common.h"

#include "toolkit/image/image.h"
#include "toolkit/widget/widget.h"

#include <cstddef>
#include <cstdint>

// Periods of the shell's timers.
inline constexpr uint32_t APP_STATUS_PERIOD_MS = 1000;
inline constexpr uint32_t APP_CLOCK_PERIOD_MS = 50000;
// How long a slide of the tab strip takes.
inline constexpr int32_t APP_SLIDE_MS = 500;

// Builds the main window (AppShell::main_window) and everything of the shell: fonts and
// text styles, the status line, soft keys, tab bar and buttons, the slides, the key bindings,
// the clock and the floating window; then every page of the page table is built and started
// (app/window/page_ops.h). 0; TK_NOT_DONE when the window cannot be made;
// APP_HANDLER_NOT_REGISTERED (traced) when the window, a control of the shell or a page refuses a
// handler: the building stops there. A page that fails otherwise is traced and left out.
[[nodiscard]] int32_t app_build_main_window();
// The fonts and text styles of the theme (done by app_build_main_window); freed by
// app_free_fonts.
void app_build_fonts();
void app_free_fonts();

// Hides every other page and shows a page (tab 0-4), focusing one of its widgets: the pages'
// records (app/window/page_ops.h) do each step.
void app_show_tab(uint32_t tab);
// The arrows and the left and right keys: the neighbouring tab (no wrap); ignored while the
// strip slides.
int32_t app_tab_left(Widget* target, int32_t id, uintptr_t param, int32_t* handled);
int32_t app_tab_right(Widget* target, int32_t id, uintptr_t param, int32_t* handled);
void app_redraw_current_tab_button();
// Whether a slide of the tab strip runs.
bool app_tab_strip_sliding();
// After a turn of the screen: the strip placed again for tabs 3 and 4 (portrait).
void app_replace_tab_strip();
// Brings a page to the front as the tab keys would (a page that made something of the user's
// shows it: the downloading page its new task): a neighbouring tab with the strip's slide, a tab
// farther away with the strip put at once where its button shows, a page of no tab at once.
// Nothing for a record that is not in the page table.
struct PageOps;
void app_show_page(const PageOps* page);
// The soft keys: the menu key opens the current page's menu (none built: nothing); the return
// key closes the open menu, else minimises the main window.
int32_t app_on_menu_key(Widget* target, int32_t id, uintptr_t param, int32_t* handled);
int32_t app_on_main_back_key(Widget* target, int32_t id, uintptr_t param, int32_t* handled);

// Timers: the status line (every second: the pages' tick slots run with it), the clock (every
// 50 s). The status line's runs only while something moves: it stops at a tick that finds no task
// running and no speed, and app_wake_task_timers starts it again.
int32_t app_on_status_timer(Widget* target, int32_t id, uintptr_t param, int32_t* handled);
int32_t app_on_clock_timer(Widget* target, int32_t id, uintptr_t param, int32_t* handled);
// A task or the network changed: the status line's timer runs again (when it stopped), the
// status line brought up to date at once, and the pages' wake slots start theirs.
void app_wake_task_timers();
void app_update_clock();
// The status line's text (at most 48 bytes with its terminator): the access point's name, the
// total speed (app_format_speed) and the received data, apart by " - "; empty when the access
// point is not known.
void app_status_text(char* out, size_t size);

// Paints.
void app_paint_main_background(Widget* widget, Image* canvas, const Rect* dirty);
void app_paint_soft_key_left(Widget* widget, Image* canvas, const Rect* dirty);
void app_paint_soft_key_right(Widget* widget, Image* canvas, const Rect* dirty);
void app_paint_tab_arrow_left(Widget* widget, Image* canvas, const Rect* dirty);
void app_paint_tab_arrow_right(Widget* widget, Image* canvas, const Rect* dirty);
// Closing the main window (UI_MSG_CLOSE): the result messages are unbound, the window destroyed,
// the message marked handled and the quit message posted.
int32_t app_on_main_close(Widget* window, int32_t id, uintptr_t param, int32_t* handled);
