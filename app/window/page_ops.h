// A page of the main window as the shell sees it: one const record of these operations per page,
// defined in the page's own file and listed once, in kPages (page_ops.cpp). The first five
// pages have the tabs (0 portal, 1 downloading, 2 completed, 3 play list, 4 offline); a page
// after them is brought in front by its record only (app_show_page). The shell reaches a page
// only through its record: the main window builds and starts every page, the tab change, the
// menu key, the clear key and the page frame ask the record of the page in front, a notice
// panel asks its own page's record, and what happens to the member or to a task reaches every
// page through its slots. A page never includes another page's header. A slot left null means
// the page has no such thing. UI thread only.
//
// Life: build (every page, in table order, once the shell's widgets exist), start (every page,
// once all are built), then show / focus / menu ... while the program runs; stop (every page, in
// reverse order, before any window goes), release (every page); forget when the main window and
// with it the page's widgets are gone.
#pragma once

#include "toolkit/image/image.h"
#include "toolkit/menu/menu.h"
#include "toolkit/widget/widget.h"

#include "manager/qvm_records.h"

#include <cstdint>

// What changed about the member (PageOps::member_changed).
inline constexpr uint32_t APP_MEMBER_LOOK = 0;  // logging in, or a login refused or held: the member's look
inline constexpr uint32_t APP_MEMBER_IN = 1;    // a login succeeded
inline constexpr uint32_t APP_MEMBER_OUT = 2;   // logged out, a login failed, the session lost

struct PageOps {
    // For the trace: "the portal page", ...
    const char* name;
    // Makes the page's widgets on the main window (head) and its menu. 0; a failure is traced
    // and the page left out, except APP_HANDLER_NOT_REGISTERED (a control that would be dead),
    // which ends the start.
    int32_t (*build)(Widget* head);
    // Every page is built: the page fills itself from the manager and starts its services. The
    // codes as for build.
    int32_t (*start)();
    // The interface stops (before any window goes): the page's services stop.
    void (*stop)();
    // Shown: the page's widgets for its present state show and the rest of its widgets hide;
    // not shown: all its widgets hide. Every other page is hidden before one is shown.
    void (*show)(bool shown);
    // Gives the focus to the page's widget that takes it, once it shows. tapped: the page came in
    // front by a tap on its tab button (a page may then leave the focus where it is).
    void (*focus)(bool tapped);
    // The page's popup menu, opened by the menu key (null: no menu built).
    Menu* (*menu)();
    // Shows and hides the entries of the menu by the page's state before it opens.
    void (*prepare_menu)();
    // The clear key: the delete question for the page's selected task.
    void (*delete_key)();
    // Paints the page's notice panel (its texts when the page is empty) on the panel's canvas;
    // each of the page's panels (app_page_notice) paints it.
    void (*paint_notice)(Image* canvas);
    // Whether the page frame is drawn behind the page (a list with rows in it).
    bool (*framed)();
    // The status line's second while tasks run: the page repaints what shows their speeds, read
    // of the same running table in the same frame as the line's.
    void (*tick)();
    // A task or the network changed: the page starts again the timers it stopped when no task
    // ran.
    void (*wake)();
    // The member changed (APP_MEMBER_*).
    void (*member_changed)(uint32_t change);
    // The manager let a task go (a delete, delete all or re-download; its information read
    // before): the page lets go what it showed of it.
    void (*task_deleted)(const QvmTaskInfo* info);
    // The main window is gone, and with it the page's widgets (its tree owned them): the page's
    // record forgets them.
    void (*forget)();
    // The interface stops, after every page's stop: the page's menus (with their entries) and
    // windows of its own are destroyed and forgotten.
    void (*release)();
};

// The records, each in its page's file.
extern const PageOps app_portal_page;       // app/portal/portal_widgets.cpp
extern const PageOps app_downloading_page;  // app/download/downloading_page.cpp
extern const PageOps app_completed_page;    // app/completed/completed_actions.cpp
extern const PageOps app_play_list_page;    // app/player/play_list_page.cpp
extern const PageOps app_offline_page;      // app/offline/offline_page.cpp

// The record of a page by its place in the table (a tab's: APP_TAB_*); null past the last.
const PageOps* app_page_ops(uint32_t index);
// The place of a page in the table; the page count for a record that is not in it.
uint32_t app_page_index(const PageOps* page);
// The record of the page in front.
const PageOps* app_front_page();
// Whether the page is the one in front: a page asks this of its own record, never compares the
// current tab with a tab number.
bool app_page_shown(const PageOps* page);
// Hides every other page, then shows the page and gives it the focus (tapped: as
// PageOps::focus); the main window repaints its frame. Nothing for null.
void app_page_show_alone(const PageOps* page, bool tapped);
// The page shows again for its present state (a list that got its first row or lost its last
// one), when it is in front; nothing otherwise.
void app_show_page_again(const PageOps* page);
// Shows and hides the entries of a page's menu by its state (its record's prepare_menu).
void app_prepare_page_menu(uint32_t index);

// The steps every page takes in turn. Building and starting stop at the first page that answers
// APP_HANDLER_NOT_REGISTERED (its code); any other failure is traced with the page's name and
// the page left out (0).
[[nodiscard]] int32_t app_pages_build(Widget* head);
[[nodiscard]] int32_t app_pages_start();
void app_pages_stop();      // in reverse order
void app_pages_release();
void app_pages_forget();
void app_pages_tick();
void app_pages_wake();
void app_pages_member_changed(uint32_t change);
void app_pages_task_deleted(const QvmTaskInfo* info);

// What the pages' records share.
// A notice panel of the page on parent (the main window's head) at the notice area, in the
// normal font, painted by the page's paint_notice; null when it cannot be made.
Widget* app_page_notice(Widget* parent, const PageOps* page);
// Shows or hides a widget (nothing for null).
void app_page_show(Widget* widget, bool shown);
// The rows of a list widget (0 for null).
int32_t app_page_rows(Widget* list);
// A list page's pair: the notice with the list when the list has rows (the notice then not
// focusable), else the notice alone (focusable); not shown: both hidden.
void app_page_show_list(Widget* notice, Widget* list, bool shown);
// The focus of a list page: the list when it has rows, else its notice.
void app_page_focus_list(Widget* notice, Widget* list);
