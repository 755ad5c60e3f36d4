// Drawing blocks and items onto the page view's canvas.
#include "toolkit/page/page_layout.h"
#include "toolkit/page/page_model.h"

#include <cstring>

namespace {

constexpr int32_t kOpaque = 255;
constexpr int32_t kPictureMode = 6;

// Page coordinates to canvas coordinates: with offset 450 a top of 500 becomes 50.
Rect in_view(const Rect& page, int32_t offset)
{
    Rect r = page;
    (void)rect_offset(&r, 0, -offset);
    return r;
}

void draw_picture(Image* canvas, const Image* picture, int32_t x, int32_t y)
{
    Size s{};
    if (gfx_image_get_size(picture, &s) != 0 || s.width == 0)
        return;
    Rect at{x, y, x + s.width, y + s.height};
    (void)gfx_blit(canvas, picture, &at, nullptr, kOpaque, kPictureMode);
}

}  // namespace

void page_draw_element(PageElement* e, Image* canvas, const Rect*, int32_t offset)
{
    Rect r = in_view(e->rect, offset);
    // Filled first, so that the picture or text lands on top of it.
    if (e->focused)
        (void)gfx_fill_rect(canvas, PAGE_FOCUS_FILL, &r);
    if (e->kind == PAGE_KIND_CHECKBOX) {
        const Image* box = e->checked ? e->checked_image : e->unchecked_image;
        Size s{};
        (void)gfx_image_get_size(box, &s);
        // The box stands outside the item's rect, to its left: with left 60, padding 4 and a box
        // 16 wide it starts at 40.
        draw_picture(canvas, box, r.left - e->block->h_padding - s.width, r.top);
    }
    if (e->kind == PAGE_KIND_IMAGE) {
        const PageBlock* b = e->block;
        // The block counts as open while its first child is shown; without a selected image the
        // plain one stays.
        bool open = b->first_child && b->first_child->shown;
        const Image* picture = open && e->selected_image ? e->selected_image : e->image;
        if (picture)
            (void)gfx_blit(canvas, picture, &r, nullptr, kOpaque, kPictureMode);
        return;
    }
    if (!e->text || e->text[0] == '\0')
        return;
    PageTextStyle text;
    page_text_style(e, &text);
    (void)gfx_draw_text_wrapped(canvas, &text.style, e->text, int32_t(std::strlen(e->text)), &r);
}

void page_draw_block(PageBlock* block, Image* canvas, const Rect* dirty, int32_t offset)
{
    if (!block || !canvas || !dirty)
        return;
    // Painted before the items, which lie on it, and for the whole block whatever the dirty part.
    if (block->background) {
        Rect r = in_view(block->rect, offset);
        (void)gfx_blit_tiled(canvas, block->background, &r, nullptr, kOpaque, kPictureMode);
    }
    // Item rects are in page coordinates, so the dirty rect is moved there once: 0 to 100 with
    // offset 450 becomes 450 to 550.
    Rect page_dirty = *dirty;
    (void)rect_offset(&page_dirty, 0, offset);
    for (PageElement* e = block->first_element; e; e = e->next)
        if (rect_overlaps(&e->rect, &page_dirty))
            page_draw_element(e, canvas, dirty, offset);
}
