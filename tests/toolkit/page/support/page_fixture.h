// Test support for the page view: a 240 x 320 screen on the null host, a device tree whose
// resource folder holds the pages a test writes, a page view over the window, pictures made in
// memory, text measured the way the layout measures it, and the model's rectangles as text.
#pragma once

#include "tests/base/file/support/device_tree.h"
#include "tests/toolkit/support/gbk.h"
#include "tests/toolkit/widget/support/kind_fixture.h"

#include "toolkit/page/page_view.h"

#include <memory>
#include <string>
#include <vector>

// A picture of w x h in one colour, as page items hold them (owned by the caller until given).
Image* solid_image(int32_t w, int32_t h, uint32_t colour);
// The one-line size of a GBK label at a font size, as the layout measures it.
Size label_size(const std::string& gbk_text, int32_t font_size = PAGE_DEFAULT_FONT_SIZE);
// The height of the label wrapped to width.
int32_t wrapped_label_height(const std::string& gbk_text, int32_t width, int32_t font_size = PAGE_DEFAULT_FONT_SIZE);
std::string rect_text(const Rect& r);

// The blocks of a document in document order, and every item.
std::vector<PageBlock*> blocks_of(const PageDocument* d);
std::vector<PageElement*> items_of(const PageDocument* d);

class PageTest : public KindTest {
protected:
    PageTest() { screen_size = Size{240, 320}; }
    void SetUp() override;
    void TearDown() override;

    // The Linux path of a file in the resource folder.
    std::string resource_file(const std::string& name) const;
    // Writes the page into the resource folder and opens it in the view (a new history entry for
    // url when the view has none; else the current document is replaced). Fails the test when the
    // file is not read.
    void open_page(const std::string& xml, const char* url = "http://127.0.0.1/test.xml");
    // The current document.
    PageDocument* doc() const { return view->current; }
    // The view's area on the screen as text (the window is painted first).
    std::string view_art(Rect area, const Legend& legend);

    std::unique_ptr<DeviceTree> tree;
    PageView* view = nullptr;
    Rect view_rect{0, 0, 240, 320};
    int32_t bar_width = 0;
};
