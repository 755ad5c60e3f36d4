// A page of the main window as the shell sees it. Each of the five pages (the tabs: 0 portal,
// 1 downloading, 2 completed, 3 play list, 4 offline) is one const record of these operations,
// defined in the page's own file; the shell reaches a page only through its record: the tab
// change (app_show_tab), the menu key, the clear key and the page frame ask the current tab's
// record, never switch on the tab; a notice panel asks its own page's record. A slot left null means the page has no such
// thing (for forget and free_menu: the page's widgets and menu are still in the widget table,
// which forgets them). UI thread only.
#pragma once

#include "toolkit/image/image.h"
#include "toolkit/menu/menu.h"
#include "toolkit/widget/widget.h"

#include <cstdint>

struct PageOps {
    // Shown: the page's widgets for its present state show and the rest of its widgets hide;
    // not shown: all its widgets hide. Every other page is hidden before one is shown.
    void (*show)(bool shown);
    // Gives the focus to the page's widget that takes it, once it shows. tapped: the page came
    // in front by a tap on its tab button (a page may then leave the focus where it is).
    void (*focus)(bool tapped);
    // The page's popup menu, opened by the menu key (null: no menu built).
    Menu* (*menu)();
    // Shows and hides the entries of the menu by the page's state before it opens.
    void (*prepare_menu)();
    // The clear key: the delete question for the page's selected task.
    void (*delete_key)();
    // Paints the page's notice panel (its texts when the page is empty) on the panel's canvas;
    // each of the page's panels paints it.
    void (*paint_notice)(Image* canvas);
    // Whether the page frame is drawn behind the page (a list with rows in it).
    bool (*framed)();
    // The main window is gone, and with it the page's widgets (its tree owned them): the page's
    // record forgets them.
    void (*forget)();
    // The interface stops: the page's menu is destroyed with its entries and forgotten.
    void (*free_menu)();
};

// The records, each in its page's file.
extern const PageOps app_portal_page;       // app/portal/portal_widgets.cpp
extern const PageOps app_downloading_page;  // app/download/downloading_page.cpp
extern const PageOps app_completed_page;    // app/completed/completed_actions.cpp
extern const PageOps app_play_list_page;    // app/player/play_list_page.cpp
extern const PageOps app_offline_page;      // app/offline/offline_page.cpp

// The record of a tab (APP_TAB_*); null outside 0-4.
const PageOps* app_page_ops(uint32_t tab);
// Whether the page is the one in front (its record is the current tab's): a page asks this of
// its own record, never compares the current tab with a tab number.
bool app_page_shown(const PageOps* page);

// Shows and hides the entries of a tab's menu by its page's state (its record's prepare_menu).
void app_prepare_page_menu(uint32_t tab);

// What the pages' records share.
// Shows or hides a widget (nothing for null).
void app_page_show(Widget* widget, bool shown);
// The rows of a list widget (0 for null).
int32_t app_page_rows(Widget* list);
// A list page's pair: the notice with the list when the list has rows (the notice then not
// focusable), else the notice alone (focusable); not shown: both hidden.
void app_page_show_list(Widget* notice, Widget* list, bool shown);
// The focus of a list page: the list when it has rows, else its notice.
void app_page_focus_list(Widget* notice, Widget* list);
