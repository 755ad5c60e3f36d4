/*
 * Prepares a page view over a device tree and gives tests the means to compute the sizes and lists
 * they expect. Label sizes come from the font functions with the style page_text_style derives, so
 * expectations follow the font instead of fixed numbers. SetUp builds in order of dependence: base
 * fixture, tree, resource folder, application folders, view; open_page relies on all of them.
 */
#include "tests/toolkit/page/support/page_fixture.h"

#include "toolkit/page/page_layout.h"
#include "toolkit/toolkit_status.h"

#include "base/file/path.h"

#include <sys/stat.h>

Image* solid_image(int32_t w, int32_t h, uint32_t colour)
{
    Image* image = gfx_image_create(Size{w, h}, 32, IMAGE_BLIT_SOURCE | IMAGE_DRAWABLE);
    if (image)
        (void)gfx_fill_rect(image, colour, nullptr);
    return image;
}

namespace {

// The element borrows the buffer of gbk_text, so the string must outlive it. The cast only
// satisfies the field's type.
PageElement measured(const std::string& gbk_text, int32_t font_size)
{
    PageElement e{};
    e.font.key = "xfont";
    e.font_size = font_size;
    e.colour = PAGE_BLACK;
    e.text = const_cast<char*>(gbk_text.c_str());
    return e;
}

}  // namespace

Size label_size(const std::string& gbk_text, int32_t font_size)
{
    PageElement e = measured(gbk_text, font_size);
    PageTextStyle text;
    page_text_style(&e, &text);
    Size s{};
    EXPECT_EQ(font_measure_text(&text.style, e.text, int32_t(gbk_text.size()), &s), TK_OK);
    return s;
}

int32_t wrapped_label_height(const std::string& gbk_text, int32_t width, int32_t font_size)
{
    PageElement e = measured(gbk_text, font_size);
    PageTextStyle text;
    page_text_style(&e, &text);
    // The size goes in holding the width to wrap to and comes back with the height of the wrapped
    // text.
    Size s{width, 0};
    EXPECT_EQ(font_measure_text_wrapped(&text.style, e.text, int32_t(gbk_text.size()), &s), TK_OK);
    return s.height;
}

std::string rect_text(const Rect& r)
{
    return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom) + ")";
}

std::vector<PageBlock*> blocks_of(const PageDocument* d)
{
    std::vector<PageBlock*> out;
    // A null document gives an empty list, which makes items_of empty too.
    for (PageBlock* b = d ? d->first_block : nullptr; b; b = page_block_next(b))
        out.push_back(b);
    return out;
}

std::vector<PageElement*> items_of(const PageDocument* d)
{
    std::vector<PageElement*> out;
    for (PageBlock* b : blocks_of(d))
        for (PageElement* e = b->first_element; e; e = e->next)
            out.push_back(e);
    return out;
}

void PageTest::SetUp()
{
    KindTest::SetUp();
    tree = std::make_unique<DeviceTree>();
    // mkdir also fails when the folder exists, so the tree must come without a resource folder.
    ASSERT_EQ(mkdir((tree->program + "/resource").c_str(), 0755), 0);
    ASSERT_EQ(vz_init_app_dirs(), 0);
    view = page_view_create('P', &w->widget, &view_rect, 0, 1, bar_width);
    ASSERT_NE(view, nullptr);
    // The keys go to the view, as on the portal page.
    ASSERT_EQ(ui_window_set_focused(w, &view->widget), TK_OK);
}

void PageTest::TearDown()
{
    // The view goes with the window.
    KindTest::TearDown();
    // The application folders are released while the tree still exists, the reverse of SetUp.
    vz_uninit_app_dirs();
    tree.reset();
}

std::string PageTest::resource_file(const std::string& name) const
{
    return tree->program + "/resource/" + name;
}

void PageTest::open_page(const std::string& xml, const char* url)
{
    // A failed assertion ends this helper, not the calling test, which goes on with whatever
    // document the view holds.
    ASSERT_TRUE(write_linux_file(resource_file("page.xml"), xml));
    ASSERT_EQ(page_open_file(view, "page.xml", url), 0);
}

std::string PageTest::view_art(Rect area, const Legend& legend)
{
    paint();
    return art(area, legend);
}
