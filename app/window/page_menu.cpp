// The pages' menus from their tables (see page_menu.h).
#include "app/window/page_menu.h"

#include "app/shell/app_state.h"

namespace {

// A record in the normal font (the font sets a popup's rows' height and its width: the toolkit's
// 20-pixel rows held the 24-pixel entries of the 480-wide classes).
Menu* in_normal_font(Menu* record)
{
    if (record && app_theme()->font_normal_desc)
        (void)ui_menu_set_font(record, app_theme()->font_normal_desc);
    return record;
}

void add_entries(Menu* menu, std::span<const PageMenuEntry> entries)
{
    for (const PageMenuEntry& entry : entries) {
        Menu* item = in_normal_font(entry.command ? ui_menu_create_command(entry.caption, entry.command)
                                                  : ui_menu_create(entry.caption, nullptr, nullptr));
        if (!item)
            continue;
        if (ui_menu_add_item(menu, item) != 0) {
            ui_menu_destroy(item);
            continue;
        }
        if (entry.numbered)
            item->flags |= MENU_NUMBERED;
        add_entries(item, entry.items);
        if (entry.kept)
            *entry.kept = item;
    }
}

}  // namespace

Menu* app_page_menu_build(std::span<const PageMenuEntry> entries, uint32_t flags, int32_t placement)
{
    Menu* menu = in_normal_font(ui_menu_create("", nullptr, nullptr));
    if (!menu)
        return nullptr;
    menu->flags |= flags;
    (void)ui_menu_set_placement(menu, placement);
    add_entries(menu, entries);
    return menu;
}

void app_page_menu_show(Menu* entry, bool shown)
{
    if (entry)
        (void)ui_menu_set_visible(entry, shown ? 1 : 0);
}

void app_page_menu_free(Menu** menu)
{
    if (*menu)
        ui_menu_destroy(*menu);
    *menu = nullptr;
}
