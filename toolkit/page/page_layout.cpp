// Item, block and page layout; opening and closing sub-blocks; pictures that arrive later.
#include "toolkit/page/page_layout.h"

#include "toolkit/page/page_view.h"
#include "toolkit/toolkit_status.h"

#include <algorithm>
#include <cstring>

namespace {

int32_t width_of(const Rect& r)
{
    return r.right - r.left;
}

int32_t height_of(const Rect& r)
{
    return r.bottom - r.top;
}

bool boxed(const PageElement* e)
{
    return e->kind == PAGE_KIND_CHECKBOX || e->kind == PAGE_KIND_SUBMIT;
}

int32_t image_width_of(const Image* image)
{
    Size s{};
    (void)gfx_image_get_size(image, &s);
    return s.width;
}

// The width of the one-line label and its height; {0, 0} when it cannot be measured.
Size measure_line(const PageElement* e)
{
    PageTextStyle text;
    page_text_style(e, &text);
    Size s{};
    if (font_measure_text(&text.style, e->text, int32_t(std::strlen(e->text)), &s) != TK_OK)
        return Size{};
    return s;
}

// The height of the label wrapped to width (at least one pixel).
int32_t wrapped_height(const PageElement* e, int32_t width)
{
    PageTextStyle text;
    page_text_style(e, &text);
    Size s{std::max(width, 1), 0};
    if (font_measure_text_wrapped(&text.style, e->text, int32_t(std::strlen(e->text)), &s) != TK_OK)
        return 0;
    return s.height;
}

// The label wrapped inside row r, padded.
Rect wrapped_in(const PageElement* e, const Rect& r, int32_t hp, int32_t vp)
{
    int32_t h = wrapped_height(e, width_of(r) - 2 * hp);
    return Rect{r.left + hp, r.top + vp, std::max(r.right - hp, r.left + hp + 1), r.top + vp + h};
}

void layout_label(PageElement* e, Rect r1, const Rect& r2, int32_t hp, int32_t vp)
{
    // The label of a check box follows its picture. (Only the left edge moves: the row keeps its
    // right bound, so a long label wraps inside the page instead of running past it.)
    if (e->kind == PAGE_KIND_CHECKBOX)
        r1.left += image_width_of(e->checked_image) + hp;
    Size line = measure_line(e);
    Point at{r1.left, r1.top};
    if (width_of(r1) < hp + line.width) {
        // Wrapped on this row while the row is empty or tall enough for it...
        if (width_of(r1) - 2 * hp >= 1) {
            Rect wrapped = wrapped_in(e, r1, hp, vp);
            int32_t room = height_of(r1);
            if (room == 0 || room >= height_of(wrapped) + 2 * vp) {
                e->rect = wrapped;
                return;
            }
        }
        // ...else on the next row: wrapped when it does not fit that either.
        if (width_of(r2) < hp + line.width) {
            e->rect = wrapped_in(e, r2, hp, vp);
            return;
        }
        at = Point{r2.left, r2.top};
    }
    e->rect = Rect{at.x + hp, at.y + vp, at.x + hp + line.width, at.y + vp + line.height};
}

void layout_picture(PageElement* e, const Rect& r1, const Rect& r2, int32_t hp, int32_t vp)
{
    Size s{};
    if (e->image_width != 0 && e->image_height != 0)
        s = Size{e->image_width, e->image_height};
    else if (e->kind == PAGE_KIND_IMAGE)
        (void)gfx_image_get_size(e->image, &s);
    Point at = width_of(r1) < hp + s.width ? Point{r2.left, r2.top} : Point{r1.left, r1.top};
    e->rect = Rect{at.x + hp, at.y + vp, at.x + hp + s.width, at.y + vp + s.height};
    int32_t right = r2.right - hp;
    if (e->position == 2 && e->rect.right < right)
        (void)rect_offset(&e->rect, right - e->rect.right, 0);
}

// The walk of page_block_toggle: from `from` in visible order to the end, every block deeper than
// depth is hidden and moved to the top of the page, its height added to the shift; every other
// block moves up by the shift so far. The next block is taken before a block is hidden, so the
// children of a hidden block are hidden with it.
void hide_deeper(PageBlock* from, int32_t depth)
{
    int32_t shift = 0;
    for (PageBlock* b = from; b;) {
        PageBlock* next = page_block_next_visible(b);
        if (b->depth > depth) {
            shift += height_of(b->rect);
            b->shown = 0;
            page_block_move(b, 0, -b->rect.top);
        } else {
            page_block_move(b, 0, -shift);
        }
        b = next;
    }
}

int32_t last_visible_bottom(const PageDocument* d)
{
    const PageBlock* last = page_last_visible_block(d);
    return last ? last->rect.bottom : 0;
}

}  // namespace

void page_text_style(const PageElement* e, PageTextStyle* out)
{
    out->desc = e->font;
    out->desc.size = out->desc.height = e->font_size;
    out->desc.bold = 0;
    out->desc.underline = e->underline;
    out->handle.desc = &out->desc;
    out->style = TextStyle{&out->handle, e->colour, 0xffffffff, 0, TEXT_ALIGN_LEFT, 3, 0};
}

void page_element_layout(PageElement* e, const Rect* r1, const Rect* r2)
{
    int32_t hp = e->block->h_padding;
    int32_t vp = e->block->v_padding;
    if (e->text && e->text[0] != '\0')
        layout_label(e, *r1, *r2, hp, vp);
    else
        layout_picture(e, *r1, *r2, hp, vp);
}

void page_block_layout(PageBlock* block, Rect r1, Rect r2)
{
    int32_t hp = block->h_padding;
    int32_t vp = block->v_padding;
    Point start{r1.left, r1.top};
    Rect u{};
    bool placed = false;
    for (PageElement* e = block->first_element; e; e = e->next) {
        if (boxed(e))
            r1 = r2;
        page_element_layout(e, &r1, &r2);
        Rect p = e->rect;
        bool empty = rect_is_empty(&p);
        if (!empty) {
            p.left -= hp;
            p.top -= vp;
            p.bottom += vp;
            if (boxed(e)) {
                p.left = r2.left;
                p.right = r2.right;
            }
            if (!placed) {
                Point corner = p.top == r2.top && p.top != r1.top ? Point{r2.left, r2.top} : Point{r1.left, r1.top};
                u = Rect{corner.x, corner.y, corner.x, corner.y};
                placed = true;
            }
            (void)rect_union(&u, &u, &p);
        }
        if (!placed)
            continue;
        r1 = Rect{u.right, u.top, r2.right, u.bottom};
        r2.top = r2.bottom = u.bottom;
        // An item lower than its row is centred in it.
        if (!empty && height_of(p) < height_of(u) && p.bottom < u.bottom)
            (void)rect_offset(&e->rect, 0, (height_of(u) - height_of(p)) / 2);
    }
    if (!placed)
        u = Rect{start.x, start.y, start.x, start.y};
    u.right = std::max(u.right, r2.right);
    block->rect = u;
}

void page_layout(PageView* view, PageDocument* d)
{
    if (!view || !d)
        return;
    int32_t cw = page_content_width(view);
    int32_t vh = view->widget.height;
    int32_t old_height = d->height;
    int32_t height = 0;
    int32_t y = 0;
    for (PageBlock* b = d->first_block; b; b = page_block_next(b)) {
        if (b->shown) {
            Rect r{0, y, cw, y};
            page_block_layout(b, r, r);
            if (b->rect.bottom != 0)
                height = y = b->rect.bottom;
        } else {
            Rect r{0, 0, cw, 0};
            page_block_layout(b, r, r);
        }
    }
    d->height = height;
    int32_t offset = 0;
    if (height >= vh && old_height > 0)
        offset = std::min(int32_t(int64_t(d->viewport.top) * height / old_height), height - vh);
    offset = std::max(offset, 0);
    d->viewport = Rect{0, offset, cw, offset + vh};
    if (d == view->current) {
        page_update_scroll_bar(view, std::max(vh, height), offset);
        (void)ui_widget_invalidate(&view->widget);
    }
}

int32_t page_block_toggle(PageBlock* block, PageView* view)
{
    PageBlock* first = block ? block->first_child : nullptr;
    PageDocument* d = view ? view->current : nullptr;
    if (!first || !d)
        return -1;
    if (first->shown) {
        hide_deeper(first, block->depth);
    } else {
        // At most one block per level is open: the others close first.
        hide_deeper(d->first_block, block->depth);
        int32_t bottom = block->rect.bottom;
        int32_t total = 0;
        for (PageBlock* c = first; c; c = c->next) {
            c->shown = 1;
            page_block_move(c, 0, bottom - c->rect.top);
            bottom = c->rect.bottom;
            total += height_of(c->rect);
        }
        for (PageBlock* b = page_block_next_visible(block->last_child); b; b = page_block_next_visible(b))
            page_block_move(b, 0, total);
    }
    d->height = last_visible_bottom(d);
    return 0;
}

void page_shift_blocks_after(PageView*, PageDocument* d, PageBlock* block, int32_t dx, int32_t dy)
{
    if (!d || !block)
        return;
    for (PageBlock* b = page_block_next_visible(block); b; b = page_block_next_visible(b))
        page_block_move(b, dx, dy);
    d->height = last_visible_bottom(d);
}

void page_element_set_image(PageElement* e, Image* image, PageView* view, PageDocument* d)
{
    if (!e || !d) {
        (void)gfx_image_free(image);
        return;
    }
    if (e->image != image)
        (void)gfx_image_free(e->image);
    e->image = image;
    PageBlock* b = e->block;
    int32_t old_bottom = b->rect.bottom;
    Rect r{b->rect.left, b->rect.top, b->rect.right, b->rect.top};
    page_block_layout(b, r, r);
    int32_t grown = b->rect.bottom - old_bottom;
    // A hidden block sits at the top of the page: nothing follows it until it is opened.
    if (grown != 0 && b->shown)
        page_shift_blocks_after(view, d, b, 0, grown);
    if (!view || d != view->current)
        return;
    page_apply_offset(view, d, d->viewport.top);
    Rect dirty{0, b->rect.top - d->viewport.top, view->widget.width, view->widget.height};
    if (!b->shown)
        dirty.top = 0;
    (void)ui_widget_invalidate_rect(&view->widget, &dirty);
}
