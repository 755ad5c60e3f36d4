#include "app/window/page_ops.h"

#include "app/shell/app_state.h"

#include "toolkit/widget/list_widget.h"
#include "toolkit/widget/widget.h"

namespace {

// The pages in tab order.
const PageOps* const kPages[] = {
    &app_portal_page, &app_downloading_page, &app_completed_page, &app_play_list_page, &app_offline_page,
};
static_assert(sizeof kPages / sizeof kPages[0] == APP_TAB_OFFLINE + 1, "one page per tab");

}  // namespace

const PageOps* app_page_ops(uint32_t tab)
{
    return tab < sizeof kPages / sizeof kPages[0] ? kPages[tab] : nullptr;
}

bool app_page_shown(const PageOps* page)
{
    return page && app_page_ops(app_get_current_tab()) == page;
}

void app_prepare_page_menu(uint32_t tab)
{
    if (const PageOps* page = app_page_ops(tab); page && page->prepare_menu)
        page->prepare_menu();
}

void app_page_show(Widget* widget, bool shown)
{
    if (widget)
        (void)ui_widget_show(widget, shown ? 1 : 0);
}

int32_t app_page_rows(Widget* list)
{
    return list ? ui_list_item_count(reinterpret_cast<ListWidget*>(list)) : 0;
}

void app_page_show_list(Widget* notice, Widget* list, bool shown)
{
    app_page_show(notice, shown);
    bool rows = app_page_rows(list) > 0;
    app_page_show(list, shown && rows);
    if (shown && notice)
        (void)ui_widget_set_focusable(notice, rows ? 0 : 1);
}

void app_page_focus_list(Widget* notice, Widget* list)
{
    (void)ui_widget_set_focus(app_page_rows(list) > 0 ? list : notice);
}
