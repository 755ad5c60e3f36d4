// The page view widget: creation, history, scrolling, keys, pen, resize, painting, the pages it
// makes itself.
#include "toolkit/page/page_view.h"

#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/widget/widget_kind.h"

#include "base/trace/trace.h"

#include <algorithm>
#include <cstring>
#include <iterator>

// "页面加载中…", "超时…", "加载页面失败", "后退", "刷新" (GBK).
const char* const PAGE_TEXT_LOADING = "\xD2\xB3\xC3\xE6\xBC\xD3\xD4\xD8\xD6\xD0\xA1\xAD";
const char* const PAGE_TEXT_TIMEOUT = "\xB3\xAC\xCA\xB1\xA1\xAD";
const char* const PAGE_TEXT_FAILED = "\xBC\xD3\xD4\xD8\xD2\xB3\xC3\xE6\xCA\xA7\xB0\xDC";
const char* const PAGE_TEXT_BACK = "\xBA\xF3\xCD\xCB";
const char* const PAGE_TEXT_REFRESH = "\xCB\xA2\xD0\xC2";

namespace {

// Gap between the bar's right edge and the view's. setup and on_resized both build the bar's
// rectangle with it, so the two have to change together.
constexpr int32_t kBarInset = 3;
// Limits for the bar width that setup derives itself; a width given by the creator is taken as it
// is.
constexpr int32_t kMinBarWidth = 8;
constexpr int32_t kMaxBarWidth = 16;

PageView* view_of(Widget* widget)
{
    return page_view_of(widget);
}

int32_t view_height(const PageView* view)
{
    return view->widget.height;
}

// Works on its own copy of the rectangle, so an item's or block's page coordinates stay untouched.
// At scroll offset 450, a page top of 500 becomes 50 in the view.
Rect in_view(const PageDocument* d, Rect page)
{
    (void)rect_offset(&page, 0, -d->viewport.top);
    return page;
}

// ---- History ------------------------------------------------------------------------------------

void fresh_viewport(const PageView* view, PageDocument* d)
{
    // A pushed document becomes current before it is laid out, and painting and scrolling read the
    // viewport, so it needs a usable one from the start.
    d->viewport = Rect{0, 0, page_content_width(view), view_height(view)};
}

// Drops entry i (freeing its document) and closes the gap.
void drop_entry(PageView* view, int32_t i)
{
    // Only the array and history_count are put right here. The caller answers for history_index
    // and current, which must not be left on the freed document.
    page_document_free(view->history[i]);
    for (int32_t k = i; k + 1 < view->history_count; ++k)
        view->history[k] = view->history[k + 1];
    // Clears the slot that the shift left over: with three entries and i = 0, slots 1 and 2 move
    // to 0 and 1, and slot 2 becomes null.
    view->history[--view->history_count] = nullptr;
}

// Shows the history entry at the 1-based index.
void show_entry(PageView* view, int32_t index)
{
    // No layout happens here: on_resized lays out the hidden entries too, so their heights already
    // fit the view. Each document keeps its own viewport, which is why going back returns to the
    // place where the page was left.
    view->history_index = index;
    view->current = view->history[index - 1];
    PageDocument* d = view->current;
    page_update_scroll_bar(view, std::max(view_height(view), d->height), d->viewport.top);
    (void)ui_widget_invalidate(&view->widget);
    // Pictures the history's budget let go come back.
    page_fetch_dropped_pictures(view, d);
}

// ---- Scrolling ----------------------------------------------------------------------------------

// Moves the current document's viewport to top y and repaints, the bar following when asked.
void move_to(PageView* view, int32_t y, bool move_bar)
{
    PageDocument* d = view->current;
    if (!d)
        return;
    // A page 1000 high in a view 300 high scrolls from 0 to 700. For a page shorter than the view
    // the inner max makes the range 0 to 0, which also keeps the clamp's bounds in order.
    int32_t top = std::clamp(y, 0, std::max(d->height - view_height(view), 0));
    if (top == d->viewport.top)
        return;
    d->viewport.top = top;
    d->viewport.bottom = top + view_height(view);
    // When the move came from the bar itself (on_bar_moved), the bar already stands at the
    // position and is not set again.
    if (move_bar)
        page_update_scroll_bar(view, std::max(view_height(view), d->height), top);
    (void)ui_widget_invalidate(&view->widget);
}

void on_bar_moved(Widget* parent, int32_t position)
{
    if (PageView* view = view_of(parent))
        move_to(view, position, false);
}

// Brings the item into view: scrolled so that PAGE_FOCUS_MARGIN pixels show beyond it; when
// nothing needs to scroll, the item (and the one that lost the focus) is repainted.
void reveal(PageView* view, const PageElement* e, const PageElement* old)
{
    PageDocument* d = view->current;
    const Rect& r = e->rect;
    int32_t top = d->viewport.top;
    int32_t bottom = d->viewport.bottom;
    // For an item below the view, the smaller of two offsets is taken: the one that shows its
    // bottom plus the margin, and the one that puts its top a margin below the view's top. With a
    // viewport of 0 to 300, an item at 350 to 370 and a margin M, these are 70 + M and 350 - M. An
    // item taller than the view gets the second, so that its beginning shows.
    if (r.bottom + PAGE_FOCUS_MARGIN > bottom) {
        page_scroll_to(view, std::min(top + r.bottom - bottom + PAGE_FOCUS_MARGIN, r.top - PAGE_FOCUS_MARGIN));
    } else if (r.top - PAGE_FOCUS_MARGIN < top) {
        // This may be negative for an item close to the top of the page; move_to clamps it to 0.
        page_scroll_to(view, r.top - PAGE_FOCUS_MARGIN);
    } else {
        // old is null when nothing lost the focus, as in the calls from page_view_activate.
        for (const PageElement* item : {e, old}) {
            if (!item)
                continue;
            Rect area = in_view(d, item->rect);
            (void)ui_widget_invalidate_rect(&view->widget, &area);
        }
    }
}

// ---- Handlers -----------------------------------------------------------------------------------

int32_t on_destroy(Widget* widget, int32_t, uintptr_t, int32_t*)
{
    PageView* view = view_of(widget);
    for (int32_t i = 0; i < view->history_count; ++i) {
        page_document_free(view->history[i]);
        view->history[i] = nullptr;
    }
    // With the count, the index and current cleared, a history lookup or a scroll that still comes
    // in finds no document instead of a freed one.
    view->history_count = 0;
    view->history_index = 0;
    view->current = nullptr;
    return 0;
}

// 914 / 915: the focus up or down, or the page to its top or end when no item is left that way.
int32_t on_move(Widget* widget, int32_t id, uintptr_t, int32_t*)
{
    PageView* view = view_of(widget);
    PageDocument* d = view->current;
    if (!d)
        return 0;
    bool down = id == UI_MSG_MOVE_DOWN;
    // Read before page_focus_move, which gives the focus to the item it finds; reveal needs the
    // former one to repaint it without its focus fill.
    PageElement* old = d->focused;
    PageElement* e = page_focus_move(old, view, down ? PAGE_FOCUS_DOWN : PAGE_FOCUS_UP);
    if (!e) {
        // The focus stays where it is when no item is left in that direction, and the page jumps
        // instead: down, a page 1000 high in a view 300 high goes to 700; up, it goes to 0.
        int32_t end = down ? std::max(0, d->height - view_height(view)) : 0;
        if (d->viewport.top != end)
            page_scroll_to(view, end);
        return 0;
    }
    reveal(view, e, old);
    return 0;
}

int32_t on_activate(Widget* widget, int32_t, uintptr_t, int32_t*)
{
    page_view_activate(view_of(widget));
    return 0;
}

int32_t on_downloaded(Widget* widget, int32_t, uintptr_t param, int32_t*)
{
    if (param)
        page_on_downloaded(view_of(widget), reinterpret_cast<PageFetch*>(param));
    return 0;
}

int32_t on_image(Widget* widget, int32_t, uintptr_t param, int32_t*)
{
    if (param)
        page_on_image(view_of(widget), reinterpret_cast<PageFetch*>(param));
    return 0;
}

int32_t on_timeout(Widget* widget, int32_t, uintptr_t param, int32_t*)
{
    if (param)
        page_on_timeout(view_of(widget), reinterpret_cast<PageFetch*>(param));
    return 0;
}

// 513, 514, 529: a tap activates what lies under the pen; a drag beyond the threshold scrolls.
int32_t on_pen(Widget* widget, int32_t id, uintptr_t param, int32_t*)
{
    // press_x, press_y and dragging carry a gesture across the three messages: pen down records
    // the point, captured moves turn it into a drag once it is long enough, and pen up ends it as
    // a drag or a tap. PAGE_NO_PRESS in press_x means that no gesture is under way.
    PageView* view = view_of(widget);
    const auto* pen = reinterpret_cast<const PenEvent*>(param);
    if (!pen)
        return 0;
    PageDocument* d = view->current;
    if (id == UI_MSG_LEFT_DOWN) {
        view->press_x = pen->x;
        view->press_y = pen->y;
        return 0;
    }
    if (id == UI_MSG_CAPTURED_MOVE) {
        if (view->press_x == PAGE_NO_PRESS)
            return 0;
        if (!view->dragging) {
            // The squares are computed in 64 bits so that long distances cannot overflow. With a
            // threshold of 5, a move by (3, 4) gives 25 against 25 and is still a tap; (4, 4)
            // gives 32 and starts the drag.
            int64_t dx = pen->x - view->press_x;
            int64_t dy = pen->y - view->press_y;
            int64_t threshold = view->drag_threshold;
            if (dx * dx + dy * dy <= threshold * threshold)
                return 0;
            view->dragging = 1;
        }
        // A page that fits the view does not scroll, but dragging is already set, so lifting the
        // pen after such a move still activates nothing. On a taller page, a pen going from y 200
        // to 180 adds 20 to the offset.
        if (d && d->height > view_height(view)) {
            // The content follows the pen, and stops at either end; the reference point is where
            // the pen is now, so that moving back scrolls again at once.
            page_scroll_to(view, d->viewport.top + (view->press_y - pen->y));
            view->press_y = pen->y;
        }
        return 0;
    }
    // Pen up.
    bool was_press = view->press_x != PAGE_NO_PRESS;
    // Cleared ahead of the returns below, so that after a drag as well as a tap, further moves are
    // ignored until the next pen down.
    view->press_x = view->press_y = PAGE_NO_PRESS;
    if (view->dragging) {
        view->dragging = 0;
        return 0;
    }
    if (!was_press || !d)
        return 0;
    // Block rectangles are in page coordinates, so the scroll offset is added: a tap at y 40 with
    // offset 200 tests page y 240.
    Point point{pen->x, pen->y + d->viewport.top};
    for (PageBlock* b = d->first_block; b; b = page_block_next_visible(b))
        if (rect_contains_point(&b->rect, point)) {
            (void)page_hit(b, point, view);
            // page_hit may activate an item and change the page, so the walk ends here and does
            // not go on from b.
            break;
        }
    return 0;
}

// on_move and on_pen serve several messages and tell them apart by the id they receive, so a
// message added for either needs its own case in that function.
const KindHandler kHandlers[] = {
    {UI_MSG_DESTROY, on_destroy, 1},
    {UI_MSG_MOVE_UP, on_move, 1},
    {UI_MSG_MOVE_DOWN, on_move, 1},
    {PAGE_MSG_ACTIVATE, on_activate, 1},
    {PAGE_MSG_DOWNLOADED, on_downloaded, 1},
    {PAGE_MSG_IMAGE, on_image, 1},
    {PAGE_MSG_TIMEOUT, on_timeout, 1},
    {UI_MSG_LEFT_DOWN, on_pen, 1},
    {UI_MSG_LEFT_UP, on_pen, 1},
    {UI_MSG_CAPTURED_MOVE, on_pen, 1},
};

// Keys only become messages here; the work is done by the entry of kHandlers for the same message,
// so a new binding needs a handler there.
const KindBinding kBindings[] = {
    {0, TK_KEY_UP, UI_MSG_MOVE_UP},
    {0, TK_KEY_DOWN, UI_MSG_MOVE_DOWN},
    {0, TK_KEY_ENTER, PAGE_MSG_ACTIVATE},
};

// ---- Slots and painting -------------------------------------------------------------------------

void on_resized(Widget* widget, const Size* size)
{
    PageView* view = view_of(widget);
    Rect bar{size->width - view->bar_width - kBarInset, 0, size->width - kBarInset, size->height};
    (void)ui_widget_set_rect(&view->scroll_bar->widget, &bar);
    // Every history entry is laid out, not just the current one, because show_entry displays a
    // document with the layout it has.
    for (int32_t i = 0; i < view->history_count; ++i)
        page_layout(view, view->history[i]);
    if (PageDocument* d = view->current) {
        if (size->height >= d->height)
            page_update_scroll_bar(view, size->height, 0);
        else
            page_update_scroll_bar(view, d->height, d->viewport.top);
    } else {
        // Without a document the total equals the view's height, which leaves the bar nothing to
        // scroll.
        page_update_scroll_bar(view, size->height, 0);
    }
    (void)ui_widget_invalidate(widget);
}

void on_focus(Widget* widget, int32_t focused)
{
    PageView* view = view_of(widget);
    PageDocument* d = view->current;
    // This runs for losing the focus too, but page_focus_first looks for an item only when focused
    // is 1. A result of 0 means that d->focused is set, which the next line relies on. A document
    // that already has a focused item keeps it.
    if (d && !d->focused && page_focus_first(view, focused) == 0) {
        Rect area = in_view(d, d->focused->rect);
        (void)ui_widget_invalidate_rect(widget, &area);
    }
}

// The entries are matched to the fields by position, so the null ones hold places and must stay
// when a callback is added.
const WidgetCallbacks kCallbacks = {
    on_resized,  // resized: the bar follows, every document is laid out again
    nullptr,     // moved
    nullptr,     // enabled_changed
    nullptr,     // shown_changed
    on_focus,    // focus_changed: the first focusable item gets the focus
    nullptr,     // style_added
    nullptr,     // value_changed
    nullptr,     // area_invalidated
    nullptr,     // z_changed
    nullptr,     // canvas_rebuilt
    nullptr,     // child_added
    nullptr,     // child_removed
};

// The blocks of the current document that meet the dirty area, in visible order. No background
// of its own: what lies behind the view shows between the items.
void paint(Widget* widget, Image* image, const Rect* dirty)
{
    PageView* view = view_of(widget);
    PageDocument* d = view->current;
    if (!d || !dirty)
        return;
    int32_t offset = d->viewport.top;
    // The dirty area is moved to page coordinates for the comparison, and each overlap is moved
    // back for drawing. At offset 200, dirty rows 0 to 50 become 200 to 250; a block at 220 to 300
    // overlaps at 220 to 250 and is drawn clipped to view rows 20 to 50.
    Rect page_dirty = *dirty;
    (void)rect_offset(&page_dirty, 0, offset);
    for (PageBlock* b = d->first_block; b; b = page_block_next_visible(b)) {
        Rect overlap{};
        if (b->rect.top > page_dirty.bottom)
            break;  // blocks in visible order run down the page
        if (rect_intersect(&overlap, &b->rect, &page_dirty) != TK_OK)
            continue;
        (void)rect_offset(&overlap, 0, -offset);
        page_draw_block(b, image, &overlap, offset);
    }
}

const WidgetClass kPageViewClass = {
    "page view",       // name
    WIDGET_PAGE_VIEW,  // type
    paint,             // paint: the blocks of the current document that meet the dirty area
    &kCallbacks,       // callbacks: the bar follows a new size, the focus finds an item
    kHandlers,         // handlers: destroy, moves, activation, downloads, the pen
    kBindings,         // bindings: the arrows move the focus, Enter activates it
    KIND_KEY_DOWNS,    // key_messages
};

// The scroll bar (the one step that may fail: the destroy handler frees nothing yet) and the
// defaults.
int32_t setup(PageView* view, int32_t bar_width)
{
    Widget* head = &view->widget;
    int32_t width = head->width;
    int32_t height = head->height;
    // A bar width of 0 asks for a twentieth of the view's width within the limits: 240 gives 12,
    // 100 gives 5 and is raised to 8, 480 gives 24 and is cut to 16.
    view->bar_width = bar_width != 0 ? bar_width : std::clamp(width / 20, kMinBarWidth, kMaxBarWidth);
    Rect bar{width - view->bar_width - kBarInset, 0, width - kBarInset, height};
    view->scroll_bar = ui_pagebar_create(PAGE_SCROLL_BAR_ID, head, &bar, 0, height, height, 1, PAGE_BAR_VERTICAL);
    if (!view->scroll_bar) {
        KV_TRACE(TRACE_PAGE, "no memory for the page view's scroll bar");
        return TK_NOT_DONE;
    }
    (void)ui_pagebar_set_callback(view->scroll_bar, on_bar_moved);
    (void)ui_widget_set_focusable(&view->scroll_bar->widget, 0);
    // on_pen tests for this mark, so a move or release that arrives before the first pen down has
    // to find it.
    view->press_x = view->press_y = PAGE_NO_PRESS;
    view->default_font_size = PAGE_DEFAULT_FONT_SIZE;
    view->drag_threshold = PAGE_DRAG_THRESHOLD;
    view->picture_budget = PAGE_HISTORY_PICTURE_PIXELS;
    return TK_OK;
}

// One top-level block holding one item of the kind with the label (GBK).
PageElement* add_line(PageView* view, int32_t kind, const char* label)
{
    // The block must come first, because page_add_element joins the building document's last
    // block. Callers point view->building at the document they want filled. If the item cannot be
    // made, the empty block stays and null is returned.
    if (!page_add_block(view, 1))
        return nullptr;
    PageElement* e = page_add_element(view, kind);
    if (e)
        page_set_string(&e->text, label);
    return e;
}

void add_link(PageView* view, const char* label, const char* url)
{
    // When the line cannot be made the link is simply left out, and the rest of the page stands.
    if (PageElement* e = add_line(view, PAGE_KIND_LINK, label)) {
        page_set_string(&e->url, url);
        e->colour = PAGE_LINK_COLOUR;
        e->underline = 1;
    }
}

}  // namespace

PageView* page_view_of(Widget* widget)
{
    return widget_kind_of<PageView>(widget, WIDGET_PAGE_VIEW);
}

PageView* page_view_create(int32_t id, Widget* parent, const Rect* rect, uint32_t style, int32_t shown,
                           int32_t bar_width)
{
    PageView* view =
        widget_kind_create(&kPageViewClass, setup, id, parent, rect, shown, style, bar_width);
    // rect is tested because the trace reads its position.
    if (!view && rect)
        KV_TRACE(TRACE_PAGE, "no page view made at %d,%d", rect->left, rect->top);
    return view;
}

void page_set_checked_image(PageView* view, Image* image)
{
    // The view keeps the pointer without owning it, and an earlier picture is not freed here.
    // Check boxes take the picture when they are made, so it has to be set before a page is built
    // and outlive the boxes that use it.
    if (view)
        view->checked_image = image;
}

void page_set_unchecked_image(PageView* view, Image* image)
{
    if (view)
        view->unchecked_image = image;
}

void page_set_link_callback(PageView* view, PageLinkCallback callback)
{
    if (view)
        view->link_callback = callback;
}

void page_set_font_size(PageView* view, int32_t size)
{
    // Only items made afterwards start from this size; those already in a document keep theirs.
    if (view)
        view->default_font_size = std::clamp(size, PAGE_MIN_FONT_SIZE, PAGE_MAX_FONT_SIZE);
}

void page_set_drag_threshold(PageView* view, int32_t pixels)
{
    // A negative threshold becomes 0, and then the smallest movement of the pen already counts as
    // a drag.
    if (view)
        view->drag_threshold = std::max(pixels, 0);
}

void page_set_transport(PageView* view, const PageTransport* transport)
{
    // The pointer is stored, not the structure, so the caller must keep the structure alive while
    // the view uses it.
    if (view)
        view->transport = transport;
}

void page_set_picture_budget(PageView* view, int64_t pixels)
{
    if (view)
        view->picture_budget = std::max<int64_t>(pixels, 1);
}

// ---- Links and history --------------------------------------------------------------------------

int32_t page_follow_link(PageView* view, const char* text)
{
    if (!view || !text)
        return -1;
    if (std::strcmp(text, PAGE_LINK_BACK) == 0)
        return page_history_back(view);
    PageDocument* d = view->current;
    // The address of the page already shown reloads it in its own entry, so repeated activation
    // does not pile up copies in the history. The comparison is exact: an address that differs in
    // one character counts as a new page.
    if (std::strcmp(text, PAGE_LINK_REFRESH) == 0 || (d && d->url && std::strcmp(d->url, text) == 0))
        return page_reload(view);
    // Tested before the push, so a refused link leaves the history, including the pages ahead, as
    // it was.
    if (std::strlen(text) > PAGE_URL_MAX) {
        KV_TRACE(TRACE_PAGE, "link of %u bytes not followed", static_cast<uint32_t>(std::strlen(text)));
        return 1;
    }
    // text may belong to an item of the page being left and is read again by page_load below. The
    // push keeps that page as the previous entry, so text stays valid as long as PAGE_HISTORY_MAX
    // is at least 2.
    if (page_history_push(view, text) != TK_OK)
        return TK_NOT_DONE;
    return page_load(view, text);
}

int32_t page_history_back(PageView* view)
{
    // Covers the empty history (index 0) as well as the oldest entry (index 1).
    if (!view || view->history_index <= 1)
        return 1;
    show_entry(view, view->history_index - 1);
    return 0;
}

int32_t page_history_forward(PageView* view)
{
    // An empty history gives 1, while standing on the newest entry gives -1.
    if (!view || view->history_index == 0)
        return 1;
    if (view->history_index >= view->history_count)
        return -1;
    show_entry(view, view->history_index + 1);
    return 0;
}

int32_t page_history_push(PageView* view, const char* url)
{
    if (!view)
        return TK_NOT_DONE;
    // Made before any entry is dropped: a failure leaves the history unchanged, and url is copied
    // while whatever holds it still exists.
    PageDocument* d = page_document_create(url, nullptr);
    if (!d)
        return TK_NOT_DONE;
    fresh_viewport(view, d);
    // Going somewhere new after going back forgets the later pages. Their pictures still in
    // flight find no document of theirs and are dropped.
    while (view->history_count > view->history_index)
        drop_entry(view, view->history_count - 1);
    // With A, B, C and the index at 2, pushing D has dropped C above and leaves A, B, D with the
    // index at 3. The array holds one entry above PAGE_HISTORY_MAX for a moment and needs the room
    // for it.
    view->history[view->history_count++] = d;
    view->history_index = view->history_count;
    view->current = d;
    if (view->history_count > PAGE_HISTORY_MAX) {
        // Removing the oldest entry moves the others down one slot, so the index follows; current
        // is a pointer and stays right.
        drop_entry(view, 0);
        --view->history_index;
    }
    return TK_OK;
}

PageDocument* page_history_replace(PageView* view, int32_t index)
{
    // index counts from 0 here, unlike history_index, which counts from 1.
    if (!view || index < 0 || index >= view->history_count)
        return nullptr;
    PageDocument* old = view->history[index];
    // The copy has its own serial, so fetches started for the old document no longer match an
    // entry in page_history_find.
    PageDocument* d = page_document_create(old->url, old->cache_file);
    if (!d)
        return nullptr;
    fresh_viewport(view, d);
    view->history[index] = d;
    if (view->current == old)
        view->current = d;
    // Freed last, once its strings are copied and neither the history nor current refers to it.
    // Pointers that a caller still holds to the old document or its items end here.
    page_document_free(old);
    return d;
}

int32_t page_history_replace_current(PageView* view)
{
    return view && view->current && page_history_replace(view, view->history_index - 1) ? TK_OK : TK_NOT_DONE;
}

bool page_history_has_url(const PageView* view, const char* url)
{
    if (!view || !url)
        return false;
    for (int32_t i = 0; i < view->history_count; ++i)
        if (view->history[i]->url && std::strcmp(view->history[i]->url, url) == 0)
            return true;
    return false;
}

bool page_history_find(const PageView* view, uint32_t serial, PageDocument** out)
{
    // A null view ends the loop at once and gives false. *out is written only when the serial is
    // found, so a caller has to test the result first.
    for (int32_t i = 0; view && i < view->history_count; ++i)
        if (view->history[i]->serial == serial) {
            if (out)
                *out = view->history[i];
            return true;
        }
    return false;
}

// ---- Scrolling ----------------------------------------------------------------------------------

void page_scroll_to(PageView* view, int32_t y)
{
    if (view)
        move_to(view, y, true);
}

int32_t page_scroll_offset(const PageView* view)
{
    return view && view->current ? view->current->viewport.top : 0;
}

int32_t page_content_width(const PageView* view)
{
    return view->widget.width - view->bar_width;
}

void page_update_scroll_bar(PageView* view, int32_t total, int32_t position)
{
    PageScrollBar* bar = view->scroll_bar;
    int32_t page = view_height(view);
    // If the bar has total and page 300 and the view grows to 500 over a document of 400, the
    // total becomes 500 and is set before the page. If the view shrinks to 200 instead, the page
    // is set first.
    total = std::max(total, page);
    // The bar refuses a page above its total and a total below its page: the order keeps both
    // accepted.
    if (page > bar->total) {
        (void)ui_pagebar_set_total(bar, total);
        (void)ui_pagebar_set_page(bar, page);
    } else {
        (void)ui_pagebar_set_page(bar, page);
        (void)ui_pagebar_set_total(bar, total);
    }
    (void)ui_pagebar_set_position(bar, position);
}

void page_apply_offset(PageView* view, PageDocument* d, int32_t offset)
{
    int32_t vh = view_height(view);
    // For use after a layout, when the height or the view's size may have changed: unlike move_to
    // it rebuilds the whole viewport even if the offset stays, and it leaves repainting to the
    // caller.
    int32_t top = std::clamp(offset, 0, std::max(d->height - vh, 0));
    d->viewport = Rect{0, top, page_content_width(view), top + vh};
    // The bar belongs to the document on show; for another history entry only its own viewport
    // changes.
    if (d == view->current)
        page_update_scroll_bar(view, std::max(vh, d->height), top);
}

// ---- Activation ---------------------------------------------------------------------------------

void page_view_activate(PageView* view)
{
    PageDocument* d = view ? view->current : nullptr;
    PageElement* e = d ? d->focused : nullptr;
    if (!e)
        return;
    reveal(view, e, nullptr);
    void* records = nullptr;
    int32_t count = 0;
    int32_t act = page_element_activate(e, &records, &count, view);
    switch (act) {
    case PAGE_ACT_LINK:
        // The address belongs to the item; following it keeps this document in the history.
        if (records)
            (void)page_follow_link(view, static_cast<const char*>(records));
        // Following a link may change the history, so d and e are not read after it. records is
        // the item's own string here and is not freed, unlike the array of the next cases.
        break;
    case PAGE_ACT_CHECKBOX: {
        Rect area = in_view(d, e->block->rect);
        (void)ui_widget_invalidate_rect(&view->widget, &area);
        break;
    }
    case PAGE_ACT_SUBMIT:
    case PAGE_ACT_DLINK:
        // The array lives only until the callback returns and its strings belong to the items, so
        // a callback must copy what it wants to keep. Without a callback the array is still freed.
        if (view->link_callback)
            view->link_callback(view, static_cast<DownloadLinkRecord*>(records), count, act);
        (void)ui_pool_free(records);
        break;
    case PAGE_ACT_REFLOWED:
        // Closing sub-blocks can leave the offset past the new end: at offset 500 in a view 300
        // high, a page that shrinks from 1000 to 600 is brought back to 300. This comes before
        // reveal, which reads the viewport.
        page_apply_offset(view, d, d->viewport.top);
        reveal(view, e, nullptr);
        page_apply_offset(view, d, d->viewport.top);
        (void)ui_widget_invalidate(&view->widget);
        break;
    default:
        break;
    }
}

// ---- Pages of the view's own ---------------------------------------------------------------------

void page_finish_document(PageView* view, PageDocument* d)
{
    if (!view || !d)
        return;
    if (!d->first_block) {
        PageDocument* building = view->building;
        // add_line and add_link fill the building document, so d takes that place for the moment;
        // the former one is put back afterwards, since another page may be in the middle of being
        // built.
        view->building = d;
        if (PageElement* e = add_line(view, PAGE_KIND_TEXT, PAGE_TEXT_FAILED))
            e->font_size = PAGE_NOTICE_FONT_SIZE;
        add_link(view, PAGE_TEXT_BACK, PAGE_LINK_BACK);
        add_link(view, PAGE_TEXT_REFRESH, PAGE_LINK_REFRESH);
        view->building = building;
    }
    // On the failure page this picks the back link, because a text item whose block has no
    // sub-blocks cannot take the focus.
    if (!d->focused)
        page_set_focus(d, page_first_focusable(d));
    page_layout(view, d);
}

PageDocument* page_show_notice(PageView* view, int32_t index, const char* gbk_text)
{
    // The entry's former document is freed by this, so callers must go on with the returned one.
    // On null the old document is still in place.
    PageDocument* d = page_history_replace(view, index);
    if (!d)
        return nullptr;
    PageDocument* building = view->building;
    view->building = d;
    if (PageElement* e = add_line(view, PAGE_KIND_TEXT, gbk_text))
        e->font_size = PAGE_NOTICE_FONT_SIZE;
    view->building = building;
    // Comes after the label and its font size are set, since both decide the space the item takes.
    page_layout(view, d);
    return d;
}
