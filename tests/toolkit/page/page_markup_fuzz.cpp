// Fuzz target: arbitrary bytes as a portal page, parsed into a page view on the null host, laid
// out, every focusable item focused and activated (sub-blocks opened and closed, check boxes,
// submit and download links; links are not followed), drawn. After each step the model's
// invariants are checked (any breach traps): every item belongs to the block that lists it, the
// blocks in visible order are shown and run down the page, every other block is hidden at the
// top of the page, and the page's height is the bottom of its last visible block.
#include "toolkit/host/null_host.h"
#include "toolkit/page/page_view.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/window/window.h"

#include "base/containers/list.h"
#include "base/containers/map.h"
#include "base/containers/set.h"
#include "base/memory/pool.h"
#include "base/xml/xml_reader.h"

#include <cstddef>
#include <cstdint>

namespace {

void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

constexpr XmlHandlers kHandlers = {page_on_element_start, page_on_element_end, page_on_attribute, page_on_text};

struct World {
    NullHost* host;
    Window* window;
    PageView* view;
};

World* make_world()
{
    for (int32_t (*step)() : {ui_pool_init, ui_list_pool_init, ui_set_pool_init, ui_map_pool_init})
        if (step() != 0)
            return nullptr;
    static World world{};
    world.host = null_host_create(Size{240, 320});
    if (!world.host || !ui_context_create(null_host_port(world.host)))
        return nullptr;
    Rect screen{0, 0, 240, 320};
    world.window = ui_window_create(1, &screen, 1, 0);
    world.view = world.window ? page_view_create(2, &world.window->widget, &screen, 0, 1, 0) : nullptr;
    if (!world.view)
        return nullptr;
    static Image* boxes[2] = {gfx_image_create(Size{12, 12}, 32, IMAGE_BLIT_SOURCE),
                              gfx_image_create(Size{12, 12}, 32, IMAGE_BLIT_SOURCE)};
    page_set_checked_image(world.view, boxes[0]);
    page_set_unchecked_image(world.view, boxes[1]);
    return &world;
}

void check_model(const PageDocument* d)
{
    int32_t top = 0;
    const PageBlock* last = nullptr;
    for (PageBlock* b = d->first_block; b; b = page_block_next_visible(b)) {
        require(b->shown == 1 && b->rect.top >= top);
        top = b->rect.top;
        last = b;
    }
    require(d->height == (last ? last->rect.bottom : 0));
    for (PageBlock* b = d->first_block; b; b = page_block_next(b)) {
        bool visible = b->depth == 1 || (b->parent->shown && b->parent->first_child->shown);
        require((b->shown == 1) == visible);
        require(b->shown || b->rect.top == 0);
        for (PageElement* e = b->first_element; e; e = e->next)
            require(e->block == b);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World* world = make_world();
    if (!world)
        return 0;
    PageView* view = world->view;
    if (page_history_push(view, "http://127.0.0.1/fuzz") != 0)
        return 0;
    if (XmlReader* reader = xml_reader_create()) {
        (void)xml_parse_buffer(reader, reinterpret_cast<const char*>(data), size, view, &kHandlers);
        (void)xml_reader_free(reader);
    }
    PageDocument* d = view->current;
    page_finish_document(view, d);
    check_model(d);
    // Every focusable item once, in visible order; opened blocks add theirs to the walk.
    int32_t steps = 0;
    for (PageElement* e = page_focus_move(nullptr, view, PAGE_FOCUS_DOWN); e && steps < 64;
         e = page_focus_move(e, view, PAGE_FOCUS_DOWN), ++steps) {
        void* records = nullptr;
        int32_t count = 0;
        int32_t act = page_element_activate(e, &records, &count, view);
        if (act == PAGE_ACT_SUBMIT || act == PAGE_ACT_DLINK)
            (void)ui_pool_free(records);
        if (act == PAGE_ACT_REFLOWED)
            page_apply_offset(view, d, d->viewport.top);
        check_model(d);
    }
    page_scroll_to(view, d->height / 2);
    Rect all{0, 0, 240, 320};
    (void)ui_widget_paint_tree(&world->window->widget, &all);
    page_layout(view, d);
    check_model(d);
    (void)null_host_pump(world->host);
    return 0;
}
