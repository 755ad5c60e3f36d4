// The application's global state: the shell's windows and widgets (AppShell), through which
// every part of the application finds the main window, the tab bar, the soft keys and the portal's
// page view, the current tab and the floating window's rotation counter. The looks (pictures,
// fonts, styles) are the theme's (app/shell/app_theme.h); the screen class
// (app/window/screen_class.h) and the current layout record (app/window/layout.h) belong to the
// state as well and live in their modules. Widgets are owned by the toolkit's widget tree; the
// record only refers to them. Every slot is null until built; UI thread. The pages keep their own
// widgets and menus in records of their own (app/portal/portal_widgets.h,
// app/download/downloading_page.h, app/completed/completed_tree.h, app/player/play_list_page.h,
// app/offline/offline_page.h; forgotten and freed through their page records' slots,
// app/window/page_ops.h); the portal's page view stays here, where the new-task dialogs, the
// hand-over and the shell find the waiting request batches it holds.
#pragma once

#include "app/shell/app_theme.h"
#include "toolkit/menu/menu.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

#include <cstdint>

struct AppShell {
    Window* main_window;      // the main window (top-level, full screen)
    Window* floating_window;  // the floating speed window
    Widget* tab_bar;
    Widget* tab_strip;
    Widget* tab_arrow_left;
    Widget* tab_arrow_right;
    Widget* tab_portal;
    Widget* tab_downloading;
    Widget* tab_completed;
    Widget* tab_player;
    Widget* tab_offline;
    Widget* soft_key_left;
    Widget* soft_key_right;
    Widget* status_label;
    Widget* page_view;  // the portal page view; its user data is the waiting RequestBatch
    Widget* clock_label;
};

// The current page: 0 portal, 1 downloading, 2 completed, 3 player list, 4 offline.
inline constexpr uint32_t APP_TAB_PORTAL = 0;
inline constexpr uint32_t APP_TAB_DOWNLOADING = 1;
inline constexpr uint32_t APP_TAB_COMPLETED = 2;
inline constexpr uint32_t APP_TAB_PLAYER = 3;
inline constexpr uint32_t APP_TAB_OFFLINE = 4;

AppShell* app_shell();
uint32_t app_get_current_tab();
// Sets the current tab (no repaint); returns it.
uint32_t app_set_current_tab(uint32_t tab);
// The floating window's counter over the running tasks.
int32_t* app_floating_rotation();
