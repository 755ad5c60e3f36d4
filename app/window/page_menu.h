// The popup menus of the pages and of the windows over them, built from a const table of entries
// in each page's own file: every entry a caption and a plain command (toolkit menu command
// entries, app/window/page_menu.cpp makes them in the normal font), or a caption and the entries
// of its sub-menu. An entry the page shows and hides by its state is kept where the table says.
// UI thread.
#pragma once

#include "toolkit/menu/menu.h"

#include <cstdint>
#include <span>

// One entry of a menu table.
struct PageMenuEntry {
    const char* caption;                  // GBK
    void (*command)();                    // run when chosen; null for an entry that opens a sub-menu
    std::span<const PageMenuEntry> items;  // the sub-menu's entries (empty: none)
    bool numbered;                        // the sub-menu numbers its shown entries (digits 1-9 choose)
    Menu** kept;                          // where the page keeps the entry to show or hide it (null: nowhere)
};

// A menu of the table's entries (a sub-menu for each entry with items), every record in the
// normal font; flags MENU_NUMBERED numbers the top level; placement is the top level's
// (MENU_PLACE_*). An entry whose record cannot be made is left out (its kept slot stays null).
// Null when not even the top record can be made.
Menu* app_page_menu_build(std::span<const PageMenuEntry> entries, uint32_t flags, int32_t placement);
// Shows or hides an entry (nothing for null).
void app_page_menu_show(Menu* entry, bool shown);
// Destroys a menu with its entries (nothing for null) and clears the slot holding it.
void app_page_menu_free(Menu** menu);
