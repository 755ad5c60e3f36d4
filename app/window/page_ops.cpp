/*
 * Holds the table of page records and runs the shell's steps over it, so that code elsewhere
 * reaches a page by index or record without knowing which page it is. Build, start and the event
 * steps walk kPages forwards and stop walks it backwards; optional slots are tested for null
 * before the call. The page in front isn't stored here but looked up each time from
 * app_get_current_tab. The last functions are helpers for the records themselves, built around a
 * pair of a notice panel and a list.
 */
#include "app/window/page_ops.h"

#include "app/app_status.h"
#include "app/shell/app_state.h"
#include "app/window/layout.h"

#include "toolkit/widget/list_widget.h"
#include "toolkit/widget/widget.h"
#include "toolkit/window/window.h"

#include "base/trace/trace.h"

#include <iterator>

namespace {

// The pages: the five of the tabs in tab order, then any without a tab.
const PageOps* const kPages[] = {
    &app_portal_page, &app_downloading_page, &app_completed_page, &app_play_list_page, &app_offline_page,
};
static_assert(std::size(kPages) >= APP_TAB_OFFLINE + 1, "a page for every tab");

// Runs a slot without arguments of every page that has it, in order.
void each_page(void (*PageOps::*slot)())
{
    for (const PageOps* page : kPages)
        if (page->*slot)
            (page->*slot)();
}

// A notice panel paints its page's notice (the page's record is its user data).
void paint_notice(Widget* notice, Image* canvas, const Rect*)
{
    // app_page_notice stored the record here with its const cast away; it is read back as const,
    // so nothing writes to it.
    auto* page = static_cast<const PageOps*>(ui_widget_get_user_data(notice));
    if (page && page->paint_notice)
        page->paint_notice(canvas);
}

}  // namespace

const PageOps* app_page_ops(uint32_t index)
{
    return index < std::size(kPages) ? kPages[index] : nullptr;
}

uint32_t app_page_index(const PageOps* page)
{
    uint32_t index = 0;
    // A record not in the table, null included, runs the index to the end: 5 with the present five
    // pages, for which app_page_ops answers null.
    while (index < std::size(kPages) && kPages[index] != page)
        ++index;
    return index;
}

const PageOps* app_front_page()
{
    return app_page_ops(app_get_current_tab());
}

bool app_page_shown(const PageOps* page)
{
    // The null test matters: with a current tab past the table app_front_page is null too, and two
    // nulls would compare equal.
    return page && app_front_page() == page;
}

void app_page_show_alone(const PageOps* page, bool tapped)
{
    if (!page)
        return;
    // The others hide before the page shows, and focus comes last because it needs the page's
    // widgets showing. show and focus are called without a null test, so every record must fill
    // both.
    for (const PageOps* other : kPages) {
        if (other != page)
            other->show(false);
    }
    page->show(true);
    page->focus(tapped);
    // The page frame behind a list follows the page.
    if (Window* window = app_shell()->main_window)
        (void)ui_widget_invalidate(&window->widget);
}

void app_show_page_again(const PageOps* page)
{
    if (app_page_shown(page))
        app_page_show_alone(page, false);
}

void app_prepare_page_menu(uint32_t index)
{
    if (const PageOps* page = app_page_ops(index); page && page->prepare_menu)
        page->prepare_menu();
}

int32_t app_pages_build(Widget* head)
{
    for (const PageOps* page : kPages) {
        if (!page->build)
            continue;
        // A page that fails with another code stays in kPages: its start, show and focus are still
        // called later and must cope with widgets that were not made.
        if (int32_t rc = page->build(head); rc != 0) {
            KV_TRACE(TRACE_APP, "%s cannot be built: %d", page->name, rc);
            if (rc == APP_HANDLER_NOT_REGISTERED)
                return rc;
        }
    }
    return 0;
}

int32_t app_pages_start()
{
    for (const PageOps* page : kPages) {
        if (!page->start)
            continue;
        if (int32_t rc = page->start(); rc != 0) {
            KV_TRACE(TRACE_APP, "%s cannot start: %d", page->name, rc);
            if (rc == APP_HANDLER_NOT_REGISTERED)
                return rc;
        }
    }
    return 0;
}

void app_pages_stop()
{
    // The test compares before it decrements, so the unsigned index runs 4, 3, 2, 1, 0 and the
    // loop ends without using a wrapped value.
    for (size_t i = std::size(kPages); i-- > 0;)
        if (kPages[i]->stop)
            kPages[i]->stop();
}

void app_pages_release()
{
    each_page(&PageOps::release);
}

void app_pages_forget()
{
    each_page(&PageOps::forget);
}

void app_pages_tick()
{
    each_page(&PageOps::tick);
}

void app_pages_wake()
{
    each_page(&PageOps::wake);
}

void app_pages_member_changed(uint32_t change)
{
    for (const PageOps* page : kPages)
        if (page->member_changed)
            page->member_changed(change);
}

void app_pages_task_deleted(const QvmTaskInfo* info)
{
    for (const PageOps* page : kPages)
        if (page->task_deleted)
            page->task_deleted(info);
}

Widget* app_page_notice(Widget* parent, const PageOps* page)
{
    // The empty rectangle is only a start; the layout callback set below supplies the notice area.
    Rect none{0, 0, 0, 0};
    Widget* notice = ui_widget_create(0, parent, &none, 0, 0, WIDGET_PANEL);
    if (!notice)
        return nullptr;
    (void)ui_widget_set_rect_callback(notice, layout_rect_notice_area);
    (void)ui_widget_set_font(notice, app_theme()->font_normal_desc);
    (void)ui_widget_set_user_data(notice, const_cast<PageOps*>(page));
    (void)ui_widget_set_paint_callback(notice, paint_notice);
    return notice;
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
    // With shown true and 0 rows the notice shows alone and can take the focus; with 3 rows both
    // show and only the list is meant to take it. Hiding leaves the notice's focusable state as it
    // was.
    bool rows = app_page_rows(list) > 0;
    app_page_show(list, shown && rows);
    if (shown && notice)
        (void)ui_widget_set_focusable(notice, rows ? 0 : 1);
}

// Uses the same row test as app_page_show_list, so after that call the focus goes to a widget it
// has shown.
void app_page_focus_list(Widget* notice, Widget* list)
{
    (void)ui_widget_set_focus(app_page_rows(list) > 0 ? list : notice);
}
