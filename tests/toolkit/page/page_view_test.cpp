// The page view as a person uses it on the null host: history, keys that move the focus and
// scroll, Enter and taps, drags, resizing, the failure page and the link callback.
#include "tests/base/support/pools.h"
#include "tests/toolkit/page/support/page_fixture.h"
#include "tests/toolkit/support/surfaces.h"

#include "toolkit/page/page_cache.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/widget_kind.h"
#include "toolkit/window/window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

using PageView_ = PageTest;

std::vector<std::string> history_urls(const PageView* view)
{
    std::vector<std::string> out;
    for (int32_t i = 0; i < view->history_count; ++i)
        out.push_back(view->history[i]->url ? view->history[i]->url : "-");
    return out;
}

std::string url(int i)
{
    return "http://127.0.0.1/p" + std::to_string(i);
}

PageElement* item_labelled(const PageDocument* d, const std::string& label)
{
    for (PageElement* e : items_of(d))
        if (e->text && label == e->text)
            return e;
    return nullptr;
}

TEST_F(PageView_, TheScrollBarWidthFollowsTheViewWidth)
{
    const std::pair<int32_t, int32_t> cases[] = {{300, 15}, {100, 8}, {400, 16}, {240, 12}, {160, 8}, {339, 16}};
    for (auto [width, bar] : cases) {
        Rect r{0, 0, width, 150};
        PageView* v = page_view_create('Q', &w->widget, &r, 0, 1, 0);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->bar_width, bar) << width;
        Rect got{};
        ASSERT_EQ(ui_widget_get_rect(&v->scroll_bar->widget, &got), TK_OK);
        EXPECT_EQ(rect_text(got), rect_text({width - bar - 3, 0, width - 3, 150})) << width;
        EXPECT_EQ(v->scroll_bar->widget.id, PAGE_SCROLL_BAR_ID);
        EXPECT_EQ(v->scroll_bar->widget.focusable, 0);
        EXPECT_EQ(page_content_width(v), width - bar);
        EXPECT_EQ(ui_widget_destroy(&v->widget), TK_OK);
    }
    Rect r{0, 0, 300, 150};
    PageView* given = page_view_create('Q', &w->widget, &r, 0, 1, 10);
    ASSERT_NE(given, nullptr);
    EXPECT_EQ(given->bar_width, 10);
    EXPECT_EQ(given->press_x, PAGE_NO_PRESS);
    EXPECT_EQ(given->default_font_size, 14);
    EXPECT_EQ(given->drag_threshold, 6);
}

TEST_F(PageView_, TheHistoryKeepsSixPagesAndGoesBackAndForth)
{
    // Without a transport each followed link shows the failure page: enough for the history.
    for (int i = 1; i <= 7; ++i)
        ASSERT_EQ(page_follow_link(view, url(i).c_str()), TK_PAGE_NO_TRANSPORT);
    EXPECT_EQ(history_urls(view), (std::vector<std::string>{url(2), url(3), url(4), url(5), url(6), url(7)}));
    EXPECT_EQ(view->history_index, 6);
    EXPECT_EQ(page_history_forward(view), -1);
    int backs = 0;
    while (page_history_back(view) == 0)
        ++backs;
    EXPECT_EQ(backs, 5);
    EXPECT_EQ(std::string(doc()->url), url(2));
    EXPECT_EQ(page_history_back(view), 1);
    EXPECT_EQ(page_history_forward(view), 0);
    EXPECT_EQ(std::string(doc()->url), url(3));
    // Going back twice from the end and following a new link discards the two later pages.
    while (page_history_forward(view) == 0) {
    }
    ASSERT_EQ(page_history_back(view), 0);
    ASSERT_EQ(page_history_back(view), 0);
    (void)page_follow_link(view, url(8).c_str());
    EXPECT_EQ(history_urls(view), (std::vector<std::string>{url(2), url(3), url(4), url(5), url(8)}));
    EXPECT_EQ(view->history_index, 5);
    EXPECT_TRUE(page_history_has_url(view, url(3).c_str()));
    EXPECT_FALSE(page_history_has_url(view, url(7).c_str()));
    // "backward()" is the way back from a page.
    EXPECT_EQ(page_follow_link(view, PAGE_LINK_BACK), 0);
    EXPECT_EQ(std::string(doc()->url), url(5));
    EXPECT_EQ(page_follow_link(view, nullptr), -1);
}

TEST_F(PageView_, AnEmptyHistoryGoesNowhere)
{
    EXPECT_EQ(page_history_back(view), 1);
    EXPECT_EQ(page_history_forward(view), 1);
    EXPECT_EQ(page_reload(view), 1);
    EXPECT_EQ(page_load(view, "http://127.0.0.1/x"), 1);
    EXPECT_EQ(page_history_replace_current(view), TK_NOT_DONE);
    // Painting and keys without a document do nothing.
    paint();
    key(TK_KEY_DOWN);
    key(TK_KEY_ENTER);
    EXPECT_EQ(view->current, nullptr);
}

TEST_F(PageView_, RefreshAndTheCurrentAddressReloadWithoutANewEntry)
{
    open_page("<minihtml><element><link><text>self</text><url>http://127.0.0.1/test.xml</url></link></element></minihtml>");
    // The page's cache file exists and is fresh; a reload deletes it before downloading again.
    const char* address = "http://127.0.0.1/test.xml";
    char path[VZ_PATH_SIZE];
    char name[PAGE_CACHE_NAME];
    ASSERT_TRUE(page_cached_page_path(address, std::strlen(address), path, name));
    ASSERT_EQ(mkdir((tree->program + "/cache").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree->program + "/cache/page").c_str(), 0755), 0);
    std::string cached = tree->program + "/cache/page/" + name;
    for (const char* link : {PAGE_LINK_REFRESH, address}) {
        SCOPED_TRACE(link);
        ASSERT_TRUE(write_linux_file(cached, "<minihtml/>"));
        ASSERT_TRUE(page_cache_is_fresh(path));
        EXPECT_EQ(page_follow_link(view, link), TK_PAGE_NO_TRANSPORT);
        EXPECT_FALSE(linux_exists(cached));
        EXPECT_EQ(view->history_count, 1);
        // The failed start is reported as a download error to the view.
        EXPECT_EQ(null_host_queued(host) > 0, true);
        (void)null_host_pump(host);
    }
    // The page stays as it was.
    EXPECT_NE(item_labelled(doc(), "self"), nullptr);
}

TEST_F(PageView_, AFileWithoutBlocksShowsTheFailurePage)
{
    for (const char* bad : {"", "<minihtml></minihtml>", "not xml at all", "<minihtml><text>orphan</text>"}) {
        SCOPED_TRACE(bad);
        open_page(bad);
        std::vector<PageBlock*> blocks = blocks_of(doc());
        ASSERT_EQ(blocks.size(), 3u);
        std::vector<PageElement*> items = items_of(doc());
        ASSERT_EQ(items.size(), 3u);
        EXPECT_EQ(items[0]->kind, PAGE_KIND_TEXT);
        EXPECT_STREQ(items[0]->text, PAGE_TEXT_FAILED);
        EXPECT_EQ(items[0]->font_size, PAGE_NOTICE_FONT_SIZE);
        const std::pair<const char*, const char*> links[] = {{PAGE_TEXT_BACK, PAGE_LINK_BACK},
                                                             {PAGE_TEXT_REFRESH, PAGE_LINK_REFRESH}};
        for (int i = 0; i < 2; ++i) {
            const PageElement* e = items[1 + i];
            EXPECT_EQ(e->kind, PAGE_KIND_LINK);
            EXPECT_STREQ(e->text, links[i].first);
            EXPECT_STREQ(e->url, links[i].second);
            EXPECT_EQ(e->colour, PAGE_LINK_COLOUR);
            EXPECT_EQ(e->underline, 1);
        }
        EXPECT_EQ(doc()->focused, items[1]);
        EXPECT_GT(doc()->height, 0);
    }
    // A missing local file is not a page.
    EXPECT_EQ(page_open_file(view, "missing.xml", "http://127.0.0.1/m"), 1);
    EXPECT_EQ(doc()->cache_file, nullptr);
}

TEST_F(PageView_, EnterOnTheBackLinkOfTheFailurePageGoesBack)
{
    open_page("<minihtml><element><text>first</text></element></minihtml>", "http://127.0.0.1/first");
    ASSERT_EQ(page_history_push(view, "http://127.0.0.1/second"), TK_OK);
    ASSERT_TRUE(write_linux_file(resource_file("bad.xml"), "<broken"));
    ASSERT_EQ(page_open_file(view, "bad.xml", nullptr), 0);
    ASSERT_STREQ(doc()->focused->text, PAGE_TEXT_BACK);
    key(TK_KEY_ENTER);
    EXPECT_EQ(view->history_index, 1);
    EXPECT_NE(item_labelled(doc(), "first"), nullptr);
}

// A page with a link at the top, a picture of the given height, and a link under it.
std::string tall_page()
{
    return "<minihtml><element><link>a</link></element><element><img/></element>"
           "<element><link>c</link></element><element><img/></element><element><link>e</link></element>"
           "<element><img/></element></minihtml>";
}

TEST_F(PageView_, KeysMoveTheFocusAndScrollItIntoView)
{
    open_page(tall_page());
    int32_t h = label_size("a").height;
    std::vector<PageElement*> items = items_of(doc());
    // The first picture puts the bottom of link "c" 2 pixels below the view.
    int32_t first = 322 - (h + 6) - 6 - 3 - h;
    items[1]->image = solid_image(10, first, 0xff0000ff);
    items[3]->image = solid_image(10, 400, 0xff00ff00);
    items[5]->image = solid_image(10, 100, 0xff00ff00);
    page_layout(view, doc());
    PageElement* a = items[0];
    PageElement* c = items[2];
    PageElement* e = items[4];
    ASSERT_EQ(c->rect.bottom, 322);
    ASSERT_EQ(doc()->focused, a);
    EXPECT_EQ(doc()->viewport.top, 0);

    // Down: "c" is 2 pixels below the view; the page moves by 5, leaving 3 under it.
    key(TK_KEY_DOWN);
    EXPECT_EQ(doc()->focused, c);
    EXPECT_EQ(a->focused, 0);
    EXPECT_EQ(doc()->viewport.top, 5);
    EXPECT_EQ(doc()->viewport.bottom, 325);
    EXPECT_EQ(view->scroll_bar->position, 5);
    // Down: "e" is far below; its top goes 3 pixels under the view's top when it is taller than
    // the rest of the view... here it fits: the page moves so that 3 pixels show under it.
    key(TK_KEY_DOWN);
    EXPECT_EQ(doc()->focused, e);
    EXPECT_EQ(doc()->viewport.bottom, e->rect.bottom + 3);
    // Down on the last item: the page goes to its end.
    int32_t end = doc()->height - 320;
    ASSERT_GT(end, doc()->viewport.top);
    key(TK_KEY_DOWN);
    EXPECT_EQ(doc()->focused, e);
    EXPECT_EQ(doc()->viewport.top, end);
    // Up: "c" is above the view; its top goes 3 pixels below the view's top.
    key(TK_KEY_UP);
    EXPECT_EQ(doc()->focused, c);
    EXPECT_EQ(doc()->viewport.top, c->rect.top - 3);
    // Up to "a" and then to the top of the page.
    key(TK_KEY_UP);
    EXPECT_EQ(doc()->focused, a);
    EXPECT_EQ(doc()->viewport.top, 0);
    // Up at the top of the page: nothing moves, nothing is repainted.
    (void)null_host_take_dirty(host);
    key(TK_KEY_UP);
    EXPECT_EQ(doc()->focused, a);
    EXPECT_EQ(doc()->viewport.top, 0);
    Rect dirty = null_host_take_dirty(host);
    EXPECT_TRUE(rect_is_empty(&dirty));
}

TEST_F(PageView_, AFocusMoveInsideTheViewRepaintsOnlyTheTwoItems)
{
    open_page("<minihtml><element><link>one</link><link>two</link></element></minihtml>");
    PageElement* one = item_labelled(doc(), "one");
    PageElement* two = item_labelled(doc(), "two");
    ASSERT_EQ(doc()->focused, one);
    (void)null_host_take_dirty(host);
    key(TK_KEY_DOWN);
    EXPECT_EQ(doc()->focused, two);
    Rect both{};
    (void)rect_union(&both, &one->rect, &two->rect);
    EXPECT_EQ(rect_text(null_host_take_dirty(host)), rect_text(both));
    EXPECT_EQ(doc()->viewport.top, 0);
}

std::vector<std::vector<std::string>> g_calls;

void record_links(PageView*, DownloadLinkRecord* records, int32_t count, int32_t kind)
{
    std::vector<std::string> call{std::to_string(kind), std::to_string(count)};
    for (int32_t i = 0; i < count; ++i)
        call.push_back(std::string(records[i].cid ? records[i].cid : "-") + "/" +
                       (records[i].url ? records[i].url : "-"));
    g_calls.push_back(call);
}

TEST_F(PageView_, SubmitAndDownloadLinksGoToTheLinkCallback)
{
    g_calls.clear();
    page_set_link_callback(view, record_links);
    open_page("<minihtml><element><checkbox><dlink>x</dlink><cid>c1</cid><url>u1</url></checkbox>"
              "<checkbox><dlink>y</dlink><cid>c2</cid><url>u2</url></checkbox><submit>go</submit></element>"
              "<element><dlink><text>get</text><cid>c3</cid><url>u3</url></dlink></element></minihtml>");
    ASSERT_STREQ(doc()->focused->text, "x");
    // Enter on a check box unchecks it and repaints its block.
    (void)null_host_take_dirty(host);
    key(TK_KEY_ENTER);
    EXPECT_EQ(doc()->focused->checked, 0);
    EXPECT_EQ(rect_text(null_host_take_dirty(host)), rect_text(blocks_of(doc())[0]->rect));
    key(TK_KEY_DOWN);
    key(TK_KEY_DOWN);
    ASSERT_STREQ(doc()->focused->text, "go");
    key(TK_KEY_ENTER);
    key(TK_KEY_DOWN);
    key(TK_KEY_ENTER);
    using Calls = std::vector<std::vector<std::string>>;
    EXPECT_EQ(g_calls, (Calls{{std::to_string(PAGE_ACT_SUBMIT), "1", "c2/u2"}, {std::to_string(PAGE_ACT_DLINK), "1", "c3/u3"}}));
    // With no box checked the callback gets nothing to download.
    key(TK_KEY_UP);
    key(TK_KEY_UP);
    key(TK_KEY_ENTER);
    key(TK_KEY_DOWN);
    key(TK_KEY_ENTER);
    EXPECT_EQ(g_calls.back(), (std::vector<std::string>{std::to_string(PAGE_ACT_SUBMIT), "0"}));
}

// ---- Pen ----------------------------------------------------------------------------------------

TEST_F(PageView_, ATapFollowsALinkAndAMoveBeyondTheThresholdIsADrag)
{
    open_page("<minihtml><element><link><text>go</text><url>http://127.0.0.1/next</url></link></element>"
              "<element><text>plain</text></element></minihtml>");
    PageElement* link = item_labelled(doc(), "go");
    Point at{(link->rect.left + link->rect.right) / 2, (link->rect.top + link->rect.bottom) / 2};
    struct Move {
        int32_t dx;
        int32_t dy;
        bool tap;
    };
    for (Move m : {Move{7, 0, false}, Move{5, 5, false}, Move{0, -7, false}, Move{6, 0, true}}) {
        SCOPED_TRACE(std::to_string(m.dx) + "," + std::to_string(m.dy));
        int32_t before = view->history_count;
        pen(UI_MSG_LEFT_DOWN, at.x, at.y);
        pen(UI_MSG_PEN_MOVE, at.x + m.dx, at.y + m.dy);
        pen(UI_MSG_PEN_MOVE, at.x, at.y);  // back over the link before the pen goes up
        pen(UI_MSG_LEFT_UP, at.x, at.y);
        EXPECT_EQ(view->history_count - before, m.tap ? 1 : 0);
        EXPECT_EQ(view->dragging, 0);
        EXPECT_EQ(view->press_x, PAGE_NO_PRESS);
    }
    ASSERT_EQ(std::string(doc()->url), "http://127.0.0.1/next");
    // A tap on a plain text or on nothing does nothing.
    ASSERT_EQ(page_history_back(view), 0);
    PageElement* plain = item_labelled(doc(), "plain");
    for (Point p : {Point{plain->rect.left + 1, plain->rect.top + 1}, Point{200, 300}}) {
        pen(UI_MSG_LEFT_DOWN, p.x, p.y);
        pen(UI_MSG_LEFT_UP, p.x, p.y);
    }
    EXPECT_EQ(view->history_index, 1);
}

TEST_F(PageView_, DraggingScrollsAndStopsAtEitherEnd)
{
    std::string markup = "<minihtml>";
    for (int i = 0; i < 80; ++i)
        markup += "<element><text>row " + std::to_string(i) + "</text></element>";
    open_page(markup + "</minihtml>");
    int32_t end = doc()->height - 320;
    ASSERT_GT(end, 200);
    pen(UI_MSG_LEFT_DOWN, 100, 250);
    pen(UI_MSG_PEN_MOVE, 100, 246);  // within the threshold: nothing yet
    EXPECT_EQ(doc()->viewport.top, 0);
    pen(UI_MSG_PEN_MOVE, 100, 200);  // the drag starts; the page follows the pen from the press
    EXPECT_EQ(view->dragging, 1);
    EXPECT_EQ(doc()->viewport.top, 50);
    EXPECT_EQ(view->scroll_bar->position, 50);
    pen(UI_MSG_PEN_MOVE, 100, 220);
    EXPECT_EQ(doc()->viewport.top, 30);
    // Upward past the end: the last screenful, and moving back scrolls again at once.
    pen(UI_MSG_PEN_MOVE, 100, 220 - end - 500);
    EXPECT_EQ(doc()->viewport.top, end);
    pen(UI_MSG_PEN_MOVE, 100, 220 - end - 490);
    EXPECT_EQ(doc()->viewport.top, end - 10);
    // Downward past the top: the first screenful, and back again at once.
    pen(UI_MSG_PEN_MOVE, 100, 2000);
    EXPECT_EQ(doc()->viewport.top, 0);
    pen(UI_MSG_PEN_MOVE, 100, 1990);
    EXPECT_EQ(doc()->viewport.top, 10);
    // The pen goes up after a drag: nothing is activated.
    pen(UI_MSG_LEFT_UP, 100, 1990);
    EXPECT_EQ(view->dragging, 0);
    EXPECT_EQ(view->history_count, 1);
}

TEST_F(PageView_, AShortPageDoesNotScrollByDrag)
{
    open_page("<minihtml><element><text>short</text></element></minihtml>");
    pen(UI_MSG_LEFT_DOWN, 100, 100);
    pen(UI_MSG_PEN_MOVE, 100, 20);
    EXPECT_EQ(view->dragging, 1);
    EXPECT_EQ(doc()->viewport.top, 0);
    pen(UI_MSG_LEFT_UP, 100, 20);
}

// ---- Resize, focus and painting -----------------------------------------------------------------

TEST_F(PageView_, AResizeLaysEveryPageOutAgainKeepingItsRelativePosition)
{
    std::string markup = "<minihtml>";
    for (int i = 0; i < 40; ++i)
        markup += "<element><text>row " + std::to_string(i) + " with a few words that wrap when narrow</text></element>";
    open_page(markup + "</minihtml>");
    ASSERT_EQ(page_history_push(view, "http://127.0.0.1/second"), TK_OK);
    ASSERT_TRUE(write_linux_file(resource_file("second.xml"), markup + "</minihtml>"));
    ASSERT_EQ(page_open_file(view, "second.xml", nullptr), 0);
    page_scroll_to(view, 200);
    int32_t old_height = doc()->height;
    PageDocument* first = view->history[0];
    int32_t first_height = first->height;

    Rect narrow{0, 0, 160, 300};
    ASSERT_EQ(ui_widget_set_rect(&view->widget, &narrow), TK_OK);
    EXPECT_EQ(page_content_width(view), 160 - 12);
    Rect bar{};
    ASSERT_EQ(ui_widget_get_rect(&view->scroll_bar->widget, &bar), TK_OK);
    EXPECT_EQ(rect_text(bar), rect_text({160 - 12 - 3, 0, 160 - 3, 300}));
    // Narrower: the labels wrap, the pages grow, the offset keeps its share of the page.
    EXPECT_GT(doc()->height, old_height);
    EXPECT_EQ(doc()->viewport.top, int32_t(int64_t(200) * doc()->height / old_height));
    EXPECT_EQ(rect_text(doc()->viewport), rect_text({0, doc()->viewport.top, 148, doc()->viewport.top + 300}));
    EXPECT_GT(first->height, first_height);
    EXPECT_EQ(blocks_of(first)[0]->rect.right, 148);
    EXPECT_EQ(view->scroll_bar->total, doc()->height);
    EXPECT_EQ(view->scroll_bar->page, 300);
    EXPECT_EQ(view->scroll_bar->position, doc()->viewport.top);
    // Taller than the page: no scrolling.
    Rect tall{0, 0, 160, 20000};
    ASSERT_EQ(ui_widget_set_rect(&view->widget, &tall), TK_OK);
    EXPECT_EQ(doc()->viewport.top, 0);
    EXPECT_EQ(view->scroll_bar->total, 20000);
    EXPECT_EQ(view->scroll_bar->position, 0);
}

TEST_F(PageView_, GainingTheFocusFocusesTheFirstItem)
{
    ASSERT_EQ(page_history_push(view, "http://127.0.0.1/p"), TK_OK);
    PageBlock* b = page_add_block(view, 1);
    ASSERT_NE(b, nullptr);
    PageElement* t = page_add_element(view, PAGE_KIND_TEXT);
    PageElement* l = page_add_element(view, PAGE_KIND_LINK);
    ASSERT_TRUE(t && l);
    page_set_string(&l->text, "link");
    page_layout(view, doc());
    EXPECT_EQ(doc()->focused, nullptr);
    ASSERT_EQ(ui_window_set_focused(w, nullptr), TK_OK);
    ASSERT_EQ(ui_window_set_focused(w, &view->widget), TK_OK);
    EXPECT_EQ(doc()->focused, l);
}

TEST_F(PageView_, OnlyWhatIsInViewIsPaintedAtItsScrolledPlace)
{
    std::string markup = "<minihtml>";
    for (int i = 0; i < 60; ++i)
        markup += "<element><img/></element>";
    open_page(markup + "</minihtml>");
    // Sixty 10-pixel bars, alternately red and blue, each in a 16-pixel row.
    int i = 0;
    for (PageElement* e : items_of(doc()))
        e->image = solid_image(20, 10, i++ % 2 ? 0xff0000ff : 0xffff0000);
    page_layout(view, doc());
    ASSERT_EQ(doc()->height, 60 * 16);
    page_scroll_to(view, 40);
    std::string column = view_art({15, 0, 16, 48}, {{0xffff0000, 'r'}, {0xff0000ff, 'b'}});
    // Row 2 (red) starts at page y 32 + 3: view y -5; row 3 (blue) at page 51: view 11.
    std::string want;
    for (int y = 0; y < 48; ++y) {
        int32_t page_y = y + 40;
        int32_t row = page_y / 16;
        int32_t in_row = page_y % 16;
        want += std::string(1, in_row >= 3 && in_row < 13 ? (row % 2 ? 'b' : 'r') : '.') + "\n";
    }
    EXPECT_EQ(column, want);
}

}  // namespace

namespace {

TEST_F(PageView_, PaintingOnlyTheDirtyAreasAfterEachDragStepGivesTheWholePicture)
{
    std::string markup = "<minihtml>";
    for (int i = 0; i < 40; ++i)
        markup += "<element><text>line " + std::to_string(i) + " of a page that is long enough to wrap</text></element>";
    open_page(markup + "</minihtml>");
    paint();
    pen(UI_MSG_LEFT_DOWN, 100, 280);
    for (int y = 270; y >= 180; y -= 10) {
        pen(UI_MSG_PEN_MOVE, 100, y);
        Rect dirty = null_host_take_dirty(host);
        ASSERT_EQ(ui_window_paint_area(w, &dirty), TK_OK);
    }
    pen(UI_MSG_LEFT_UP, 100, 180);
    Rect dirty = null_host_take_dirty(host);
    (void)ui_window_paint_area(w, &dirty);
    ASSERT_GT(doc()->viewport.top, 0);
    std::string partial = art({0, 0, 240, 320}, {{0xff000000, '#'}});
    paint();
    EXPECT_EQ(partial, art({0, 0, 240, 320}, {{0xff000000, '#'}}));
}

}  // namespace
