// Focus, hit tests and activation of a page's items.
#include "toolkit/page/page_model.h"

#include "toolkit/page/page_view.h"
#include "toolkit/toolkit_pool.h"

#include "base/trace/trace.h"

namespace {

PageElement* first_focusable(PageBlock* b)
{
    for (PageElement* e = b->first_element; e; e = e->next)
        if (page_element_focusable(e))
            return e;
    return nullptr;
}

// Walks forward and keeps the latest match, so with focusable items A, B, C and before = C it
// returns B. A null before never matches, so the whole block is scanned.
PageElement* last_focusable(PageBlock* b, const PageElement* before)
{
    PageElement* found = nullptr;
    for (PageElement* e = b->first_element; e && e != before; e = e->next)
        if (page_element_focusable(e))
            found = e;
    return found;
}

PageElement* after_in_block(PageElement* element)
{
    for (PageElement* e = element->next; e; e = e->next)
        if (page_element_focusable(e))
            return e;
    return nullptr;
}

// A null from starts at the document's first block. Otherwise the rest of from's own block is
// tried before the visible blocks after it.
PageElement* next_focusable(PageDocument* d, PageElement* from)
{
    PageBlock* b = d->first_block;
    if (from) {
        if (PageElement* e = after_in_block(from))
            return e;
        b = page_block_next_visible(from->block);
    }
    for (; b; b = page_block_next_visible(b))
        if (PageElement* e = first_focusable(b))
            return e;
    return nullptr;
}

// Mirror of next_focusable: a null from starts at the last visible block, so moving up without a
// focus lands on the document's last focusable item.
PageElement* previous_focusable(PageDocument* d, PageElement* from)
{
    PageBlock* b = page_last_visible_block(d);
    if (from) {
        if (PageElement* e = last_focusable(from->block, from))
            return e;
        b = page_block_previous_visible(from->block);
    }
    for (; b; b = page_block_previous_visible(b))
        if (PageElement* e = last_focusable(b, nullptr))
            return e;
    return nullptr;
}

// The values are matched by position, so their order must follow the member order of
// DownloadLinkRecord.
DownloadLinkRecord record_of(const PageElement* e)
{
    return DownloadLinkRecord{e->cid, e->filename, e->url, e->href};
}

}  // namespace

bool page_element_focusable(const PageElement* e)
{
    if (!e)
        return false;
    switch (e->kind) {
    case PAGE_KIND_LINK:
    case PAGE_KIND_CHECKBOX:
    case PAGE_KIND_SUBMIT:
    case PAGE_KIND_DLINK:
        return true;
    case PAGE_KIND_TEXT:
        // Text takes the focus only when its block has child blocks, since activating it toggles
        // that block.
        return e->block->first_child != nullptr;
    default:
        return false;
    }
}

// Keeps d->focused and the items' flags in step. The old flag is cleared before the new one is
// set, so focusing the same item again leaves it at 1; a null element just removes the focus.
void page_set_focus(PageDocument* d, PageElement* element)
{
    if (!d)
        return;
    if (d->focused)
        d->focused->focused = 0;
    d->focused = element;
    if (element)
        element->focused = 1;
}

PageElement* page_first_focusable(PageDocument* d)
{
    return d ? next_focusable(d, nullptr) : nullptr;
}

// Returns 0 when an item holds the focus afterwards. An existing focus is kept, so regaining focus
// does not jump back to the top.
int32_t page_focus_first(PageView* view, int32_t gained)
{
    PageDocument* d = view ? view->current : nullptr;
    if (!d || gained != 1)
        return -1;
    if (d->focused)
        return 0;
    PageElement* e = next_focusable(d, nullptr);
    if (!e)
        return -1;
    page_set_focus(d, e);
    return 0;
}

PageElement* page_focus_move(PageElement* element, PageView* view, int32_t direction)
{
    PageDocument* d = view ? view->current : nullptr;
    if (!d)
        return nullptr;
    PageElement* e = direction == PAGE_FOCUS_DOWN ? next_focusable(d, element) : previous_focusable(d, element);
    // With nothing further in that direction the old focus stays and null is returned.
    if (e)
        page_set_focus(d, e);
    return e;
}

bool page_hit(PageBlock* block, Point point, PageView* view)
{
    if (!block || !view)
        return false;
    for (PageElement* e = block->first_element; e; e = e->next) {
        // An item that cannot take the focus does not end the search; a later one under the same
        // point can still be hit.
        if (!rect_contains_point(&e->rect, point) || !page_element_focusable(e))
            continue;
        // The focus moves first because page_element_activate turns down an item whose focused
        // flag is clear.
        page_set_focus(view->current, e);
        page_view_activate(view);
        return true;
    }
    return false;
}

// What *records holds depends on the result: for PAGE_ACT_LINK the item's own address string with
// *count left at 0, for PAGE_ACT_SUBMIT and PAGE_ACT_DLINK records taken from the pool. Other
// results leave it null.
int32_t page_element_activate(PageElement* e, void** records, int32_t* count, PageView* view)
{
    *records = nullptr;
    *count = 0;
    if (!e || !e->focused)
        return -1;
    switch (e->kind) {
    case PAGE_KIND_TEXT:
        return e->block->first_child && page_block_toggle(e->block, view) == 0 ? PAGE_ACT_REFLOWED : PAGE_ACT_NOTHING;
    case PAGE_KIND_LINK:
        *records = const_cast<char*>(e->url ? e->url : e->href);
        return PAGE_ACT_LINK;
    case PAGE_KIND_CHECKBOX:
        e->checked = e->checked ? 0 : 1;
        return PAGE_ACT_CHECKBOX;
    case PAGE_KIND_SUBMIT: {
        DownloadLinkRecord* list = nullptr;
        // Only checkboxes in the submit item's own block count. With none ticked the result is
        // still PAGE_ACT_SUBMIT, with a null list and a count of 0.
        page_collect_checked(e->block, &list, count);
        *records = list;
        return PAGE_ACT_SUBMIT;
    }
    case PAGE_KIND_DLINK: {
        auto* one = tk_pool_new<DownloadLinkRecord>();
        if (!one) {
            KV_TRACE(TRACE_PAGE, "no memory for a download link's record");
            return PAGE_ACT_NOTHING;
        }
        *one = record_of(e);
        *records = one;
        *count = 1;
        return PAGE_ACT_DLINK;
    }
    default:
        return PAGE_ACT_NOTHING;
    }
}

// Counts first, then fills an array of exactly that size, so both loops must test the same
// condition. Items ticked, link, unticked, ticked give n = 2 and fill list[0] and list[1].
void page_collect_checked(PageBlock* block, DownloadLinkRecord** records, int32_t* count)
{
    *records = nullptr;
    *count = 0;
    int32_t n = 0;
    for (PageElement* e = block ? block->first_element : nullptr; e; e = e->next)
        n += e->kind == PAGE_KIND_CHECKBOX && e->checked ? 1 : 0;
    // Also covers a null block, which the second loop would dereference.
    if (n == 0)
        return;
    auto* list = static_cast<DownloadLinkRecord*>(tk_pool_take(sizeof(DownloadLinkRecord) * size_t(n)));
    if (!list) {
        KV_TRACE(TRACE_PAGE, "no memory for %d download records", n);
        // The outputs stay null and 0, which a caller cannot tell from nothing being ticked.
        return;
    }
    int32_t i = 0;
    for (PageElement* e = block->first_element; e; e = e->next)
        if (e->kind == PAGE_KIND_CHECKBOX && e->checked)
            list[i++] = record_of(e);
    *records = list;
    *count = n;
}
