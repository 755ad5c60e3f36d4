// The search portal page (tab 0): the header with the greeting bar and its member button, the
// search box with its search button, the category popup a search opens, and the page view that
// shows the portal's pages (the home page of the screen class from the resource folder first).
//
// Data flow: a tap or Enter on the search box -> the input dialog ("搜索") -> the box shows the
// typed text (at most 127 bytes) -> the category popup with the whole text -> a category row ->
// app_portal_search_url (app/portal/portal_page.h) -> page_follow_link on the page view, which
// downloads the result page through app_page_transport. A download link or a form of a page ->
// app_portal_on_links -> a RequestBatch on the page view and APP_MSG_BATCH_WAITING -> the new-task
// dialog.
// The member button runs the member screens (app/member/member_ui.h); the greeting bar shows the
// member's nickname and rank title while logged in, else the greeting of the local hour.
//
// Built once with the main window; UI thread only.
#pragma once

#include "app/app_common.h"

#include "toolkit/menu/menu.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

#include <cstddef>
#include <cstdint>

// The page's widgets and menu, null until its record's build step made them: the header and the
// widgets on it, forgotten with the main window; the menu with the entries its preparation shows
// and hides (destroyed when the interface stops). The page view is not here: the page builds it
// into AppShell::page_view, as the holder of the waiting request batches that the
// new-task dialogs, the hand-over and the shell reach, and forgets it with the main window.
struct PortalWidgets {
    Widget* header;         // the header panel: the greeting bar, the search box and its button
    Widget* greeting_bar;   // the greeting bar; its user data is the member button on it
    Widget* search_box;     // the search box; its user data is its text buffer
    Widget* search_button;  // the search button (it only draws)
    Menu* menu;             // the page's menu
    Menu* item_login;       // "登录(*)", shown while nobody is logged in or logging in
    Menu* item_logout;      // "注销(*)", shown while a member is logged in
};
PortalWidgets* app_portal_widgets();

// The category choice's rows: four categories (digits 1-4); its right soft key cancels.
inline constexpr int32_t APP_CATEGORY_ROWS = 4;
// The search box's text buffer (the typed text is cut to fit) and the longest search typed.
inline constexpr size_t APP_SEARCH_BOX_SIZE = 128;
inline constexpr int32_t APP_SEARCH_INPUT_MAX = 255;



// The greeting bar's text (GBK) into out: "<nickname>(<title>)" while logged in, "正在登录..."
// while logging in, else the greeting of the local hour (the short form on a 176x208 screen).
void app_portal_greeting_text(char* out, size_t size);

// The search box's text (GBK): the hint "按#号或点击开始搜索" or the last typed search.
const char* app_portal_search_text();
// Whether the box shows its hint.
bool app_portal_search_shows_hint();
// The search of the box's click: the input dialog, then the category popup. 0 when the popup
// opened; 1 when the input was cancelled or empty; else app_portal_open_categories' code.
[[nodiscard]] int32_t app_portal_search();
// Opens the category choice for a GBK text (as a typed search does): a choice dialog of the
// settings' kind (app_open_choice_dialog) on its first row; OK searches in the chosen category,
// the right soft key cancels. 0; INVALID_ARGUMENT without a text, APP_DIALOG_OPEN when it (or
// another choice) is open, APP_NO_UI without a main window, else the choice dialog's code.
[[nodiscard]] int32_t app_portal_open_categories(const char* gbk_text);
// The open category choice's window (null when none).
Window* app_portal_category_window();
// Takes a row of the choice: the search page of its category opens and the choice closes. 0
// when a page was asked for; APP_NOT_OPEN without a choice, INVALID_ARGUMENT for a row outside
// 0-3 (the choice stays), app_portal_search_url's code when the address cannot be made, APP_NO_UI
// when the page view does not take it (both traced).
[[nodiscard]] int32_t app_portal_take_category(int32_t row);
