// The page model: what page descriptions build, the layout numbers the rules give (text sizes
// measured by the text renderer, pictures of known sizes), opening and closing sub-blocks, focus
// and activation, pictures that arrive later, and drawing.
#include "tests/base/support/pools.h"
#include "tests/toolkit/page/support/page_fixture.h"
#include "tests/toolkit/support/surfaces.h"

#include "toolkit/page/page_model.h"
#include "toolkit/ui/ui_context.h"

#include "base/text/codepage.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// Opens small page descriptions in the fixture's view and compares the model, the rectangles, the
// focus order and the pixels with values worked out from the layout rules. Labels are measured at
// run time, so expected numbers combine label_size with fixed ones: 10 pixels of padding at the
// sides, 3 above and below, and a content width of 228. A test that changes pictures or font sizes
// directly on the items must call page_layout before it reads rectangles again. Activation works
// only on the focused item, so tests set the focus first. Blocks and rectangles are compared as
// text, which makes a mismatch readable.
KV_BASE_POOLS_ENVIRONMENT();

namespace {

using PageLayout = PageTest;

// Converts a GBK label for comparison with the UTF-8 literals here. A null label gives "-" and a
// failed conversion "?", so neither can crash a test or pass for an empty label.
std::string utf8(const char* gbk_text)
{
    if (!gbk_text)
        return "-";
    size_t n = 0;
    // Four output bytes for each input byte is more than enough: a two-byte GBK character becomes
    // at most a few bytes of UTF-8.
    std::string out(4 * std::strlen(gbk_text) + 1, '\0');
    // n goes in as the room available and comes back as the length written, which the resize below
    // relies on.
    n = out.size();
    if (gbk_to_utf8(gbk_text, std::strlen(gbk_text), out.data(), &n) != 0)
        return "?";
    out.resize(n);
    return out;
}

const char* kind_name(int32_t kind)
{
    switch (kind) {
    case PAGE_KIND_TEXT: return "text";
    case PAGE_KIND_LINK: return "link";
    case PAGE_KIND_IMAGE: return "img";
    case PAGE_KIND_CHECKBOX: return "box";
    case PAGE_KIND_SUBMIT: return "submit";
    case PAGE_KIND_DLINK: return "dlink";
    default: return "?";
    }
}

// The document as text: each block in document order as depth (h when hidden) and its items.
std::string describe(const PageDocument* d)
{
    // For example, a hidden second-level block holding one text gives "[2h text'a']", and a block
    // without items just "[1]".
    std::string out;
    for (PageBlock* b : blocks_of(d)) {
        out += (out.empty() ? "" : " ") + std::string("[") + std::to_string(b->depth) + (b->shown ? "" : "h");
        for (PageElement* e = b->first_element; e; e = e->next) {
            out += std::string(" ") + kind_name(e->kind);
            if (e->text)
                out += "'" + utf8(e->text) + "'";
            // Targets are written in this fixed order, whatever the order in the markup, and
            // absent ones are left out. A check box given as cid, filename, url thus reads as url,
            // cid, file.
            for (auto [name, value] : {std::pair{"url", e->url}, {"href", e->href}, {"cid", e->cid}, {"file", e->filename}})
                if (value)
                    out += std::string(" ") + name + "=" + value;
        }
        out += "]";
    }
    return out;
}

// One markup fragment and the text that describe() must give for the document built from it.
struct BuildCase {
    const char* what;
    const char* markup;  // inside <minihtml>
    const char* model;
};

TEST_F(PageLayout, PageDescriptionsBuildTheirBlocksAndItems)
{
    // In the last case t1 opens a new block at level 1, so a block at level 3 for t2 would skip
    // level 2; t2 joins t1's block instead. In the case of the character GBK lacks, the literal is
    // split before "b" because that letter would otherwise be read as part of the hex escape.
    const BuildCase cases[] = {
        {"two blocks with a text each", "<element><text>abc</text></element><form><text>de</text></form>",
         "[1 text'abc'] [1 text'de']"},
        {"a text inside a link is its label", "<element><link><text>go</text><url>http://a/1</url></link></element>",
         "[1 link'go' url=http://a/1]"},
        {"href and ref are second targets", "<element><link><text>x</text><href>h1</href></link><link><text>y</text><ref>r1</ref></link></element>",
         "[1 link'x' href=h1 link'y' href=r1]"},
        {"a dlink inside a check box is its label",
         "<element><checkbox><dlink>file one</dlink><cid>C1</cid><filename>one.bin</filename><url>u1</url></checkbox></element>",
         "[1 box'file one' url=u1 cid=C1 file=one.bin]"},
        {"a dlink elsewhere is a download item", "<element><dlink><text>get</text><cid>C2</cid><href>h2</href></dlink></element>",
         "[1 dlink'get' href=h2 cid=C2]"},
        {"subelements and bgimg label their item", "<element><link><subelements>s</subelements></link><img><bgimg>b</bgimg></img></element>",
         "[1 link's' img'b']"},
        {"Chinese labels are kept in GBK", "<element><text>\xe4\xb8\xad\xe6\x96\x87 ok</text></element>",
         "[1 text'\xe4\xb8\xad\xe6\x96\x87 ok']"},
        {"a character GBK lacks becomes a question mark", "<element><text>a\xf0\x9f\x98\x80" "b</text></element>",
         "[1 text'a?b']"},
        {"items before the first block are dropped", "<text>lost</text><link>lost</link><element><text>kept</text></element>",
         "[1 text'kept']"},
        {"nested blocks start hidden below their parent",
         "<element><text>top</text><element><text>a</text></element><element><text>b</text></element></element>",
         "[1 text'top'] [2h text'a'] [2h text'b']"},
        {"items after a sub-block join the sub-block",
         "<element><element><text>a</text></element><text>after</text></element>", "[1] [2h text'a' text'after']"},
        {"an unknown element is ignored with its text and its child",
         "<element><text>a</text><bold>x<text>y</text></bold></element>", "[1 text'a']"},
        {"the grandchildren of an unknown element read as top level",
         "<note><wrap><element><text>z</text></element></wrap></note>", "[1 text'z']"},
        {"a block that would skip a level is not made; its items join the last block",
         "<element><element><link><text>k</text><note><wrap><element><text>t1</text></element></wrap></note>"
         "<element><text>t2</text></element></link></element></element>",
         "[1] [2h link'k'] [1 text't1' text't2']"},
    };
    for (const BuildCase& c : cases) {
        SCOPED_TRACE(c.what);
        open_page(std::string("<minihtml>") + c.markup + "</minihtml>");
        EXPECT_EQ(describe(doc()), c.model);
    }
}

TEST_F(PageLayout, AttributesStyleTheirItem)
{
    // Attributes sit on labels as well as on items here: the text inside the first link and the
    // dlink inside the check box make no items, but style the item they label. The bold attribute
    // is spelt "blod" in the markup.
    open_page("<minihtml><element>"
              "<link><text color=\"FF0000\" fontsize=\"20\" underline=\"true\" blod=\"1\">a</text></link>"
              "<text color=\"\" fontsize=\"\" underline=\"no\" position=\"7\" distance=\"12\">b</text>"
              "<dlink color=\"0x00ff00\" select_color=\"123\" select_fontsize=\"\" select_underline=\"TRUE\" "
              "select_blod=\"1\" width=\"99\">c</dlink>"
              "<checkbox color=\"FF0000\" fontsize=\"30\"><dlink color=\"0000FF\">d</dlink></checkbox>"
              "<link fontsize=\"100000\">e</link>"
              "</element></minihtml>");
    std::vector<PageElement*> items = items_of(doc());
    // Seven styled elements give five items, since the two labels merge into the link and the
    // check box.
    ASSERT_EQ(items.size(), 5u);
    const PageElement& a = *items[0];
    // Six digits give red, green and blue, and the alpha byte is filled in as ff.
    EXPECT_EQ(a.colour, 0xffff0000u);
    EXPECT_EQ(a.font_size, 20);
    EXPECT_EQ(a.underline, 1);
    EXPECT_EQ(a.bold, 1);
    const PageElement& b = *items[1];
    // An attribute that is present but empty gives the default, just as a missing one would be
    // expected to look: black and the default size.
    EXPECT_EQ(b.colour, PAGE_BLACK);
    EXPECT_EQ(b.font_size, PAGE_DEFAULT_FONT_SIZE);
    EXPECT_EQ(b.underline, 0);
    EXPECT_EQ(b.position, 7);
    EXPECT_EQ(b.distance, 12);
    const PageElement& c = *items[2];
    EXPECT_EQ(c.colour, 0xff00ff00u);
    // Fewer than six digits are read as a plain hex number, so "123" becomes 0x000123 and not a
    // shortened form of 112233.
    EXPECT_EQ(c.select_colour, 0xff000123u);
    // An empty select_fontsize falls back to the size for selected items, which has a constant of
    // its own.
    EXPECT_EQ(c.select_font_size, PAGE_SELECT_FONT_SIZE);
    EXPECT_EQ(c.select_underline, 1);
    EXPECT_EQ(c.select_bold, 1);
    // A check box takes no attributes of its own; its dlink label's style it.
    const PageElement& d = *items[3];
    // The red colour and size 30 on the check box itself leave no trace; only the blue of its
    // label counts.
    EXPECT_EQ(d.colour, 0xff0000ffu);
    EXPECT_EQ(d.font_size, PAGE_DEFAULT_FONT_SIZE);
    EXPECT_EQ(d.checked, 1);
    // Sizes are kept to what a font can be.
    EXPECT_EQ(items[4]->font_size, PAGE_MAX_FONT_SIZE);
}

TEST(PageAttributes, ValuesReadAsTheRulesSay)
{
    // The low 24 bits are kept and the alpha byte is set to ff: 0x12345678 becomes 0xff345678.
    // "red" starts with a character that is no hex digit, so nothing is read and the result is
    // black.
    const std::pair<const char*, uint32_t> colours[] = {
        {"FF0000", 0xffff0000}, {"", PAGE_BLACK}, {"0x12ab34", 0xff12ab34}, {"0X00FF00", 0xff00ff00},
        {"12345678", 0xff345678},       // the alpha byte is always opaque
        {"123456789", PAGE_BLACK},      // more than eight digits without a prefix
        {"0x12345678", 0xff345678},     // ten characters with the prefix
        {"0x123456789", PAGE_BLACK},    // longer than ten characters
        {"12zz", 0xff000012},           // digits up to the first other character
        {"red", PAGE_BLACK},
    };
    for (auto [value, colour] : colours)
        EXPECT_EQ(page_parse_colour(value), colour) << value;
    // Reading stops at the first character that is no digit, no digits at all give 0, and values
    // beyond 32 bits stop at the nearest end of the range instead of wrapping.
    const std::pair<const char*, int32_t> numbers[] = {
        {"", 0}, {"14", 14}, {"-3", -3}, {"12px", 12}, {"x", 0}, {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN},
    };
    for (auto [value, number] : numbers)
        EXPECT_EQ(page_parse_number(value), number) << value;
    // The whole value must match, in any mix of case: "truex" is 0, and so is "yes".
    const std::pair<const char*, int32_t> flags[] = {
        {"TRUE", 1}, {"true", 1}, {"True", 1}, {"1", 1}, {"yes", 0}, {"0", 0}, {"", 0}, {"truex", 0},
    };
    for (auto [value, flag] : flags)
        EXPECT_EQ(page_parse_flag(value), flag) << value;
}

// ---- Layout numbers -----------------------------------------------------------------------------

// One block's layout: the markup (pictures of the given sizes go to the img items in order, before
// the document is laid out again) and the rectangles the rules give, computed from the measured
// labels.
struct LayoutCase {
    const char* what;
    std::string markup;
    // A size of 0 by 0 stands for a picture that has not arrived; the item then gets no image.
    std::vector<Size> pictures;
    // A function rather than a list, so the rectangles are worked out only when the case has been
    // opened and laid out.
    std::function<std::vector<Rect>()> items;  // then the block's rectangle
};

TEST_F(PageLayout, ItemsRunAlongARowAndWrapAsTheRulesSay)
{
    // Both states use 12 by 12 pixels, which fixes the room a check box takes to the left of its
    // label.
    page_set_checked_image(view, solid_image(12, 12, 0xff00aa00));
    page_set_unchecked_image(view, solid_image(12, 12, 0xffaa0000));
    // The result is 228, the right edge of every block rectangle below.
    const int32_t cw = 240 - 12;  // content width: the bar is 240 / 20 pixels wide
    const Size ab = label_size("ab");
    const Size cd = label_size("cd");
    const int32_t h = ab.height;
    const std::string long_text(80, 'w');  // wider than the page on one line
    const std::string mid = "abcdefghijklmnop";
    const Size mid_size = label_size(mid);
    // Items start 10 pixels from the left and 3 below the top of their row, and a row is its
    // tallest item plus 6. In the second case the first picture ends at 160, so one of 100 pixels
    // would end at 270, past 228. It goes to the next row, which starts at 20 + 6 = 26, and so its
    // top is 29 and the block ends at 59 + 3 = 62.
    const LayoutCase cases[] = {
        {"two labels side by side, one padding apart", "<text>ab</text><text>cd</text>", {},
         [&] {
             return std::vector<Rect>{{10, 3, 10 + ab.width, 3 + h},
                                      {10 + ab.width + 10, 3, 20 + ab.width + cd.width, 3 + h},
                                      {0, 0, cw, h + 6}};
         }},
        {"a picture too wide for the rest of the row goes below everything", "<img/><img/>", {{150, 20}, {100, 30}},
         [&] { return std::vector<Rect>{{10, 3, 160, 23}, {10, 29, 110, 59}, {0, 0, cw, 62}}; }},
        {"a lower item is centred in its row", "<img/><text>ab</text>", {{40, 40}},
         [&] {
             // The row is 40 + 6 = 46 high, and the label with its paddings is moved down by half
             // of what is left. A label 14 high would move by (46 - 20) / 2 = 13.
             int32_t down = (46 - (h + 6)) / 2;
             return std::vector<Rect>{{10, 3, 50, 43}, {60, 3 + down, 60 + ab.width, 3 + down + h}, {0, 0, cw, 46}};
         }},
        {"position 2 puts a picture against the right padding", "<img position=\"2\"/>", {{50, 20}},
         [&] { return std::vector<Rect>{{cw - 10 - 50, 3, cw - 10, 23}, {0, 0, cw, 26}}; }},
        {"a label wider than the page is wrapped inside the paddings", "<text>" + long_text + "</text>", {},
         [&] {
             // The paddings on both sides leave 228 - 20 = 208 pixels for the wrapped lines.
             int32_t wrapped = wrapped_label_height(long_text, cw - 20);
             return std::vector<Rect>{{10, 3, cw - 10, 3 + wrapped}, {0, 0, cw, wrapped + 6}};
         }},
        {"a label that fits neither the rest of a short row nor wrapped in it starts the next row",
         "<img/><text>" + mid + "</text>", {{150, 10}},
         [&] {
             // Beside the picture only 228 - 160 - 20 = 48 pixels are left, in a row just 16 high.
             // The label therefore starts at 16 + 3 = 19 in a row of its own.
             return std::vector<Rect>{{10, 3, 160, 13}, {10, 19, 10 + mid_size.width, 19 + mid_size.height},
                                      {0, 0, cw, 22 + mid_size.height}};
         }},
        {"a check box starts a row; its label follows its picture", "<text>ab</text><checkbox><dlink>cd</dlink></checkbox>",
         {},
         [&] {
             // The second row begins where the first ends, at h + 6. In it the label starts at 10
             // + 12 + 10 = 32, after the padding, the picture and one more padding.
             int32_t top = h + 6;
             return std::vector<Rect>{{10, 3, 10 + ab.width, 3 + h},
                                      {0 + 12 + 10 + 10, top + 3, 32 + cd.width, top + 3 + h},
                                      {0, 0, cw, 2 * top}};
         }},
        {"a submit item starts a row", "<link>ab</link><submit>cd</submit>", {},
         [&] {
             int32_t top = h + 6;
             return std::vector<Rect>{{10, 3, 10 + ab.width, 3 + h}, {10, top + 3, 10 + cd.width, top + 3 + h},
                                      {0, 0, cw, 2 * top}};
         }},
        {"a picture that has not arrived takes no room", "<img/><text>ab</text>", {{0, 0}},
         [&] {
             // The missing picture keeps an empty rectangle at the start of the row and adds no
             // padding, so the label also starts at 10.
             return std::vector<Rect>{{10, 3, 10, 3}, {10, 3, 10 + ab.width, 3 + h}, {0, 0, cw, h + 6}};
         }},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.what);
        open_page(std::string("<minihtml><element>") + c.markup + "</element></minihtml>");
        size_t next = 0;
        for (PageElement* e : items_of(doc()))
            if (e->kind == PAGE_KIND_IMAGE && next < c.pictures.size()) {
                // Sizes go to the img items in document order; the index moves on for a 0 by 0
                // entry too, so later pictures still match their items.
                Size s = c.pictures[next++];
                e->image = s.width > 0 ? solid_image(s.width, s.height, 0xff0000ff) : nullptr;
            }
        // The images were put straight into the items, which moves nothing by itself, so the
        // rectangles are stale until this call.
        page_layout(view, doc());
        std::vector<std::string> got;
        for (PageElement* e : items_of(doc()))
            got.push_back(rect_text(e->rect));
        got.push_back(rect_text(doc()->first_block->rect));
        std::vector<std::string> want;
        for (const Rect& r : c.items())
            want.push_back(rect_text(r));
        EXPECT_EQ(got, want);
        // With a single block starting at 0, the page is exactly as high as the bottom edge of
        // that block.
        EXPECT_EQ(doc()->height, doc()->first_block->rect.bottom);
    }
}

TEST_F(PageLayout, BlocksStackDownThePageAsWideAsTheContent)
{
    open_page("<minihtml><element><text>abc</text></element><element><text>de</text></element></minihtml>");
    int32_t h = label_size("abc").height;
    std::vector<PageBlock*> blocks = blocks_of(doc());
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(rect_text(blocks[0]->rect), rect_text({0, 0, 228, h + 6}));
    EXPECT_EQ(rect_text(blocks[1]->rect), rect_text({0, h + 6, 228, 2 * h + 12}));
    EXPECT_EQ(doc()->height, 2 * h + 12);
    // A page shorter than the view: no scrolling, the bar's range is the view.
    EXPECT_EQ(rect_text(doc()->viewport), rect_text({0, 0, 228, 320}));
    // The two rows are lower than the 320 pixels of the view, so the total is raised to the view's
    // height and equals the page size, which leaves nothing to scroll.
    EXPECT_EQ(view->scroll_bar->total, 320);
    EXPECT_EQ(view->scroll_bar->page, 320);
}

TEST_F(PageLayout, ALaterLayoutKeepsTheRelativeScrollPosition)
{
    std::string markup = "<minihtml>";
    for (int i = 0; i < 60; ++i)
        markup += "<element><text>line " + std::to_string(i) + "</text></element>";
    open_page(markup + "</minihtml>");
    int32_t row = label_size("line 0").height + 6;
    int32_t height = doc()->height;
    // Every line makes a block of one row, which gives a page far higher than the view; otherwise
    // the scroll to 300 below would be cut short.
    ASSERT_EQ(height, 60 * row);
    page_scroll_to(view, 300);
    EXPECT_EQ(doc()->viewport.top, 300);
    EXPECT_EQ(view->scroll_bar->position, 300);
    // Larger labels: the offset grows with the height.
    for (PageElement* e : items_of(doc()))
        e->font_size = 28;
    page_layout(view, doc());
    int32_t taller = doc()->height;
    EXPECT_GT(taller, height);
    // The offset is scaled by new height over old height and rounded down. From 1200 to 1800
    // pixels, for instance, 300 would become 450. The product is taken in 64 bits so that it can't
    // overflow on a high page.
    EXPECT_EQ(doc()->viewport.top, int32_t(int64_t(300) * taller / height));
    EXPECT_EQ(doc()->viewport.bottom, doc()->viewport.top + 320);
    // A scroll past the end stops at the last screenful.
    page_scroll_to(view, 1 << 20);
    // The offset is limited so that the viewport's bottom edge meets the end of the page.
    EXPECT_EQ(doc()->viewport.top, taller - 320);
}

// ---- Opening and closing ------------------------------------------------------------------------

std::vector<std::string> block_rects(const PageDocument* d)
{
    // One entry for each block in document order, hidden ones included and marked with an h, so a
    // block that changes its visibility without moving still shows up as a difference.
    std::vector<std::string> out;
    for (PageBlock* b : blocks_of(d))
        out.push_back(rect_text(b->rect) + (b->shown ? "" : "h"));
    return out;
}

PageElement* item_labelled(const PageDocument* d, const std::string& label)
{
    // Gives the first match in document order, so labels used for lookup have to be unique in a
    // page. The bytes are compared as stored, in GBK, which is the same as the literal for plain
    // ASCII labels. Items without a label are passed over, and null means that none matched.
    for (PageElement* e : items_of(d))
        if (e->text && label == e->text)
            return e;
    return nullptr;
}

TEST_F(PageLayout, OpeningABlockShowsItsChildrenUnderItAndClosingRestoresThePage)
{
    open_page("<minihtml><element><text>top</text><element><text>a</text></element><element><text>b</text>"
              "</element></element><element><text>next</text></element></minihtml>");
    // The height of a block with one row, used as the unit for all positions in this test.
    int32_t r = label_size("top").height + 6;
    using Rects = std::vector<std::string>;
    // The hidden children already have a size but take no part in the stacking: they wait at the
    // top of the page, and "next" follows directly after "top" at r.
    Rects closed{rect_text({0, 0, 228, r}), rect_text({0, 0, 228, r}) + "h", rect_text({0, 0, 228, r}) + "h",
                 rect_text({0, r, 228, 2 * r})};
    EXPECT_EQ(block_rects(doc()), closed);
    EXPECT_EQ(doc()->height, 2 * r);
    PageElement* top = item_labelled(doc(), "top");
    ASSERT_NE(top, nullptr);
    // A plain text can take the focus here only because its block has children to open; the last
    // check of this test shows the opposite case.
    ASSERT_TRUE(page_element_focusable(top));
    ASSERT_EQ(page_focus_first(view, 1), 0);
    ASSERT_EQ(doc()->focused, top);

    void* records = nullptr;
    int32_t count = -1;
    // The children move to r and 2r, in order under their parent, and "next" is pushed down by
    // their two rows, from r to 3r.
    EXPECT_EQ(page_element_activate(top, &records, &count, view), PAGE_ACT_REFLOWED);
    EXPECT_EQ(block_rects(doc()), (Rects{rect_text({0, 0, 228, r}), rect_text({0, r, 228, 2 * r}),
                                          rect_text({0, 2 * r, 228, 3 * r}), rect_text({0, 3 * r, 228, 4 * r})}));
    EXPECT_EQ(doc()->height, 4 * r);
    // The items moved with their blocks.
    EXPECT_EQ(item_labelled(doc(), "b")->rect.top, 2 * r + 3);

    // The same call on the same item closes the block again. The rectangles must equal the ones
    // from before the opening, including the waiting places of the children.
    EXPECT_EQ(page_element_activate(top, &records, &count, view), PAGE_ACT_REFLOWED);
    EXPECT_EQ(block_rects(doc()), closed);
    EXPECT_EQ(doc()->height, 2 * r);
    // A block without children has nothing to toggle; a text of it is not focusable.
    EXPECT_EQ(page_block_toggle(blocks_of(doc())[3], view), -1);
    EXPECT_FALSE(page_element_focusable(item_labelled(doc(), "next")));
}

TEST_F(PageLayout, OpeningOneBlockClosesAnotherAndClosingTheLastBlocksKeepsTheHeight)
{
    open_page("<minihtml><element><text>A</text><element><text>a1</text></element></element>"
              "<element><text>B</text><element><text>b1</text></element><element><text>b2</text></element>"
              "</element></minihtml>");
    int32_t r = label_size("A").height + 6;
    PageElement* a = item_labelled(doc(), "A");
    PageElement* b = item_labelled(doc(), "B");
    void* records = nullptr;
    int32_t count = 0;
    // Activating an item that does not hold the focus answers -1, so the focus has to be set
    // before each change of block.
    page_set_focus(doc(), a);
    ASSERT_EQ(page_element_activate(a, &records, &count, view), PAGE_ACT_REFLOWED);
    // Three rows are visible: A, its child a1, and B, which has moved down to 2r.
    EXPECT_EQ(doc()->height, 3 * r);
    page_set_focus(doc(), b);
    // Opening B hides a1 again, so B moves back up from 2r to r before its own children are
    // stacked below it at 2r and 3r. The page grows by one row in all: one child goes and two
    // come.
    ASSERT_EQ(page_element_activate(b, &records, &count, view), PAGE_ACT_REFLOWED);
    using Rects = std::vector<std::string>;
    EXPECT_EQ(block_rects(doc()), (Rects{rect_text({0, 0, 228, r}), rect_text({0, 0, 228, r}) + "h",
                                          rect_text({0, r, 228, 2 * r}), rect_text({0, 2 * r, 228, 3 * r}),
                                          rect_text({0, 3 * r, 228, 4 * r})}));
    EXPECT_EQ(doc()->height, 4 * r);
    // Closing the children that end the page: the page ends with B again.
    ASSERT_EQ(page_element_activate(b, &records, &count, view), PAGE_ACT_REFLOWED);
    // No block follows the children that were closed, so the new height has to come from B's
    // bottom edge at 2r.
    EXPECT_EQ(doc()->height, 2 * r);
    EXPECT_EQ(block_rects(doc())[2], rect_text({0, r, 228, 2 * r}));
}

// ---- Pictures that arrive later -----------------------------------------------------------------

TEST_F(PageLayout, APictureArrivingLaterReflowsItsBlockAndMovesTheBlocksAfterIt)
{
    open_page("<minihtml><element><img/><text>ab</text></element><element><text>cd</text></element>"
              "<element><text>p</text><element><img/></element></element></minihtml>");
    // While the picture is missing, the first row is only as high as its label, which gives every
    // block here the same starting height r.
    int32_t h = label_size("ab").height;
    int32_t r = h + 6;
    std::vector<PageBlock*> blocks = blocks_of(doc());
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[1]->rect.top, r);
    // Four blocks exist, but the last one is hidden and adds nothing: three rows.
    EXPECT_EQ(doc()->height, 3 * r);
    (void)null_host_take_dirty(host);
    page_scroll_to(view, 0);

    PageElement* picture = blocks[0]->first_element;
    // Unlike the tests that write to the image field, this call does the new layout itself, so no
    // page_layout follows.
    page_element_set_image(picture, solid_image(30, 50, 0xff0000ff), view, doc());
    // The picture makes the row 50 + 6 = 56 high, so every visible block below must move by 56 -
    // r.
    int32_t grown = 56 - r;
    EXPECT_EQ(rect_text(picture->rect), rect_text({10, 3, 40, 53}));
    EXPECT_EQ(rect_text(blocks[0]->rect), rect_text({0, 0, 228, 56}));
    // The label is centred in the taller row.
    EXPECT_EQ(picture->next->rect.top, 3 + (56 - r) / 2);
    EXPECT_EQ(blocks[1]->rect.top, r + grown);
    EXPECT_EQ(blocks[2]->rect.top, 2 * r + grown);
    EXPECT_EQ(doc()->height, 3 * r + grown);
    // Repainted from the block down to the bottom of the view.
    EXPECT_EQ(rect_text(null_host_take_dirty(host)), rect_text({0, 0, 240, 320}));

    // A hidden block's picture lays it out where it waits; nothing else moves.
    PageElement* hidden = blocks[3]->first_element;
    page_element_set_image(hidden, solid_image(20, 40, 0xff00ff00), view, doc());
    // The block becomes 40 + 6 = 46 high but keeps its waiting place at 0, and the height of the
    // page stays as it was.
    EXPECT_EQ(rect_text(blocks[3]->rect), rect_text({0, 0, 228, 46}));
    EXPECT_EQ(doc()->height, 3 * r + grown);
    // Opening its parent now stacks it at its new height.
    PageElement* p = item_labelled(doc(), "p");
    page_set_focus(doc(), p);
    void* records = nullptr;
    int32_t count = 0;
    ASSERT_EQ(page_element_activate(p, &records, &count, view), PAGE_ACT_REFLOWED);
    // The sum is the three visible rows, the growth of the first block and the 46 pixels that the
    // hidden block had gained before it was opened.
    EXPECT_EQ(doc()->height, 3 * r + grown + 46);
}

// ---- Focus and activation -----------------------------------------------------------------------

TEST_F(PageLayout, FocusRunsThroughFocusableItemsInVisibleOrder)
{
    open_page("<minihtml><element><text>plain</text><link>l1</link><img/><checkbox>c1</checkbox></element>"
              "<element><text>opener</text><element><link>inner</link></element></element>"
              "<element><submit>s1</submit><dlink>d1</dlink></element></minihtml>");
    // A null item gives "-", but an item without a label must not be passed, since a std::string
    // can't be made from a null pointer. The moves below never reach the unlabelled picture.
    auto label = [](const PageElement* e) { return e ? std::string(e->text) : std::string("-"); };
    ASSERT_EQ(page_focus_first(view, 1), 0);
    EXPECT_EQ(label(doc()->focused), "l1");
    std::vector<std::string> down{"l1"};
    // Each step returns the item that now has the focus, or null when there is none further on,
    // which ends the loop. The starting item is not returned by a move, so it is put into the list
    // beforehand.
    for (PageElement* e = doc()->focused; (e = page_focus_move(e, view, PAGE_FOCUS_DOWN));)
        down.push_back(label(e));
    // The hidden block's link is not in visible order.
    EXPECT_EQ(down, (std::vector<std::string>{"l1", "c1", "opener", "s1", "d1"}));
    // A move past the last item returns null but does not take the focus away.
    EXPECT_EQ(label(doc()->focused), "d1");
    EXPECT_EQ(items_of(doc()).back()->focused, 1);
    std::vector<std::string> up{"d1"};
    for (PageElement* e = doc()->focused; (e = page_focus_move(e, view, PAGE_FOCUS_UP));)
        up.push_back(label(e));
    EXPECT_EQ(up, (std::vector<std::string>{"d1", "s1", "opener", "c1", "l1"}));
    // Only the focused item is marked.
    int32_t marked = 0;
    // The flag is 0 or 1, so the sum counts the marked items and would show one left marked after
    // the focus has moved on.
    for (PageElement* e : items_of(doc()))
        marked += e->focused;
    EXPECT_EQ(marked, 1);
    // Once the block is open its link is in the way down.
    page_set_focus(doc(), item_labelled(doc(), "opener"));
    // Activates the focused item through the view, which opens the block under "opener".
    page_view_activate(view);
    EXPECT_EQ(label(page_focus_move(doc()->focused, view, PAGE_FOCUS_DOWN)), "inner");
    // The gained flag must be 1, and an item already focused stays.
    PageElement* before = doc()->focused;
    EXPECT_EQ(page_focus_first(view, 0), -1);
    EXPECT_EQ(page_focus_first(view, 1), 0);
    // With an item already focused, the call succeeds but does not jump back to the first one.
    EXPECT_EQ(doc()->focused, before);
}

TEST_F(PageLayout, ActivationAnswersWhatTheFocusedItemMeans)
{
    open_page("<minihtml><element><text>t</text><link><text>l</text><url>http://u/1</url><href>http://h/1</href></link>"
              "<link><text>m</text><href>http://h/2</href></link><link>bare</link>"
              "<checkbox><dlink>one</dlink><cid>c1</cid><filename>f1</filename><url>u1</url></checkbox>"
              "<checkbox><dlink>two</dlink><cid>c2</cid><href>h2</href></checkbox>"
              "<checkbox><dlink>three</dlink><cid>c3</cid></checkbox><submit>go</submit></element>"
              "<element><dlink><text>dl</text><cid>c9</cid><filename>f9</filename><url>u9</url><href>h9</href></dlink></element>"
              "</minihtml>");
    // Sets the focus and activates in one step, because activation without the focus would answer
    // -1 whatever the item is.
    auto act = [&](const char* label, void** records, int32_t* count) {
        PageElement* e = item_labelled(doc(), label);
        page_set_focus(doc(), e);
        return page_element_activate(e, records, count, view);
    };
    void* records = nullptr;
    int32_t count = -1;
    EXPECT_EQ(act("t", &records, &count), PAGE_ACT_NOTHING);
    EXPECT_EQ(act("l", &records, &count), PAGE_ACT_LINK);
    // Both targets are given, and url wins over href. For a link, records points to a string and
    // not to an array, which is why count is 0.
    EXPECT_STREQ(static_cast<const char*>(records), "http://u/1");
    EXPECT_EQ(count, 0);
    EXPECT_EQ(act("m", &records, &count), PAGE_ACT_LINK);
    EXPECT_STREQ(static_cast<const char*>(records), "http://h/2");
    EXPECT_EQ(act("bare", &records, &count), PAGE_ACT_LINK);
    // A link without a target still answers as a link, so the caller has to test for null; the
    // null also shows that the earlier string was cleared.
    EXPECT_EQ(records, nullptr);
    // Check boxes start checked and toggle; submit answers the checked ones in item order.
    EXPECT_EQ(act("two", &records, &count), PAGE_ACT_CHECKBOX);
    EXPECT_EQ(item_labelled(doc(), "two")->checked, 0);
    EXPECT_EQ(act("go", &records, &count), PAGE_ACT_SUBMIT);
    // Three boxes started checked and "two" was switched off, so c1 and c3 remain, without a gap
    // between them in the array.
    ASSERT_EQ(count, 2);
    // The array passes to the caller, who gives it back with ui_pool_free once the records have
    // been read.
    auto* list = static_cast<DownloadLinkRecord*>(records);
    EXPECT_STREQ(list[0].cid, "c1");
    EXPECT_STREQ(list[0].filename, "f1");
    EXPECT_STREQ(list[0].url, "u1");
    // A field that the markup did not give stays null instead of becoming an empty string.
    EXPECT_EQ(list[0].href, nullptr);
    EXPECT_STREQ(list[1].cid, "c3");
    (void)ui_pool_free(records);
    EXPECT_EQ(act("one", &records, &count), PAGE_ACT_CHECKBOX);
    EXPECT_EQ(act("three", &records, &count), PAGE_ACT_CHECKBOX);
    EXPECT_EQ(act("go", &records, &count), PAGE_ACT_SUBMIT);
    EXPECT_EQ(count, 0);
    // With no box checked, submit still answers as a submit, but makes no array and leaves nothing
    // to free.
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(act("dl", &records, &count), PAGE_ACT_DLINK);
    // A download item gives a single record in the same form as submit, with both url and href
    // filled in where a link would choose one.
    ASSERT_EQ(count, 1);
    list = static_cast<DownloadLinkRecord*>(records);
    EXPECT_STREQ(list[0].cid, "c9");
    EXPECT_STREQ(list[0].filename, "f9");
    EXPECT_STREQ(list[0].url, "u9");
    EXPECT_STREQ(list[0].href, "h9");
    (void)ui_pool_free(records);
    // An item without the focus answers -1.
    PageElement* unfocused = item_labelled(doc(), "l");
    // The focus is still on "dl" from the call above, so activating "l" is refused.
    EXPECT_EQ(page_element_activate(unfocused, &records, &count, view), -1);
}

// ---- Drawing ------------------------------------------------------------------------------------

constexpr uint32_t kWindow = 0xff000057;  // the fixture window's own colour ('W')

int32_t count_colour(const Surface* s, const Rect& area, uint32_t colour)
{
    // The right and bottom edges are outside the area, so an area of 12 by 12 has 144 pixels and
    // an empty one gives 0.
    int32_t n = 0;
    for (int32_t y = area.top; y < area.bottom; ++y)
        for (int32_t x = area.left; x < area.right; ++x)
            n += pixel_colour(s, x, y) == colour ? 1 : 0;
    return n;
}

TEST_F(PageLayout, PicturesCheckBoxesBackgroundsAndTheFocusDrawWhereTheLayoutPutThem)
{
    page_set_checked_image(view, solid_image(12, 12, 0xff00aa00));
    page_set_unchecked_image(view, solid_image(12, 12, 0xffaa0000));
    open_page("<minihtml><element><img/><img position=\"2\"/></element>"
              "<element><checkbox>on</checkbox><checkbox>off</checkbox></element>"
              "<element><link>focused</link></element></minihtml>");
    std::vector<PageBlock*> blocks = blocks_of(doc());
    std::vector<PageElement*> items = items_of(doc());
    // The pictures are set directly, and page_layout further down gives them their places.
    items[0]->image = solid_image(20, 10, 0xff0000ff);
    items[1]->image = solid_image(30, 10, 0xffff00ff);
    PageElement* off = items[3];
    page_set_focus(doc(), off);
    void* records = nullptr;
    int32_t count = 0;
    // Both boxes start checked; this switches the second one off so that each of the two pictures
    // is drawn once.
    ASSERT_EQ(page_element_activate(off, &records, &count, view), PAGE_ACT_CHECKBOX);
    // The focus moves on to the link, because the fill behind the focused item is checked there.
    page_set_focus(doc(), items[4]);
    // The tile is far smaller than the block, so it can cover the block only by being repeated, in
    // steps that don't divide the width evenly.
    blocks[2]->background = solid_image(7, 5, 0xff123456);
    page_layout(view, doc());
    int32_t r = label_size("on").height + 6;
    std::string pictures = view_art({0, 0, 228, 16}, {{0xff0000ff, 'b'}, {0xffff00ff, 'm'}});
    std::string want;
    for (int y = 0; y < 16; ++y) {
        std::string line(228, '.');
        if (y >= 3 && y < 13) {
            line.replace(10, 20, std::string(20, 'b'));
            line.replace(228 - 10 - 30, 30, std::string(30, 'm'));
        }
        want += line + "\n";
    }
    EXPECT_EQ(pictures, want);
    // Each check box's picture sits left of its label, one padding apart.
    const Surface* screen = ui_get_screen_image()->surface;
    PageElement* on = items[2];
    EXPECT_EQ(on->rect.left, 12 + 10 + 10);
    Rect on_box{on->rect.left - 10 - 12, on->rect.top, on->rect.left - 10, on->rect.top + 12};
    Rect off_box{off->rect.left - 10 - 12, off->rect.top, off->rect.left - 10, off->rect.top + 12};
    // All 12 * 12 = 144 pixels must have the colour, so a picture that is shifted or cut off by
    // even one pixel fails.
    EXPECT_EQ(count_colour(screen, on_box, 0xff00aa00), 144);
    EXPECT_EQ(count_colour(screen, off_box, 0xffaa0000), 144);
    // The focused link's rectangle is filled (its glyphs drawn over the fill); the background
    // tile covers the rest of its block.
    PageElement* link = items[4];
    int32_t area = (link->rect.right - link->rect.left) * (link->rect.bottom - link->rect.top);
    EXPECT_GT(count_colour(screen, link->rect, PAGE_FOCUS_FILL), 0);
    // The lower bound shows that the fill was drawn, the upper one that the letters were drawn
    // over it.
    EXPECT_LT(count_colour(screen, link->rect, PAGE_FOCUS_FILL), area);
    // (The scroll bar covers the last three pixels of the content's width.)
    Rect block = blocks[2]->rect;
    // The block starts below the row of pictures, 16 high, and the two check boxes, which take a
    // row each.
    EXPECT_EQ(block.top, 16 + 2 * r);
    block.right = view->scroll_bar->widget.x;
    // Equal counts for the block and for the link mean that the focus fill does not spill outside
    // the link's rectangle.
    EXPECT_EQ(count_colour(screen, block, PAGE_FOCUS_FILL), count_colour(screen, link->rect, PAGE_FOCUS_FILL));
    EXPECT_EQ(count_colour(screen, link->rect, 0xff123456), 0);
    // Every pixel of the block outside the link must be the tile's colour, so a gap between tiles
    // or at an edge would lower the count.
    EXPECT_EQ(count_colour(screen, block, 0xff123456), (block.right - block.left) * (block.bottom - block.top) - area);
    // Nothing is drawn below the page: the window shows.
    EXPECT_EQ(count_colour(screen, {0, doc()->height, block.right, 320}, kWindow), block.right * (320 - doc()->height));
}

// The row of the label's rectangle with the most pixels of its colour.
int32_t longest_row(const Surface* s, const Rect& r, uint32_t colour)
{
    // Areas one pixel high are counted row by row; the best row tells an underline from letters,
    // which leave gaps.
    int32_t best = 0;
    for (int32_t y = r.top; y < r.bottom; ++y)
        best = std::max(best, count_colour(s, {r.left, y, r.right, y + 1}, colour));
    return best;
}

TEST_F(PageLayout, LabelsAreUnderlinedAsSetAndNeverBold)
{
    // White text is used so that the label's pixels can be counted by one exact colour, and the
    // same word in all three blocks makes their rectangles comparable.
    open_page("<minihtml><element><text color=\"FFFFFF\">label</text></element>"
              "<element><text color=\"FFFFFF\" underline=\"true\">label</text></element>"
              "<element><text color=\"FFFFFF\" blod=\"1\">label</text></element></minihtml>");
    std::vector<PageElement*> items = items_of(doc());
    paint();
    const Surface* screen = ui_get_screen_image()->surface;
    int32_t width = items[0]->rect.right - items[0]->rect.left;
    // The underline runs under the whole label; letters alone fill no row that far.
    EXPECT_LT(longest_row(screen, items[0]->rect, 0xffffffff), width - 2);
    // Two pixels of the width are allowed for, so the line need not reach both edges of the
    // rectangle.
    EXPECT_GE(longest_row(screen, items[1]->rect, 0xffffffff), width - 2);
    // The bold flag is kept but drawn normal weight: the same pixels as the plain label.
    EXPECT_EQ(items[2]->bold, 1);
    // The two labels differ only in height on the page, so this offset maps each pixel of the
    // plain one to its partner.
    int32_t dy = items[2]->rect.top - items[0]->rect.top;
    Rect moved = items[0]->rect;
    (void)rect_offset(&moved, 0, dy);
    // The size must agree too: a bold label measured wider would fail here, before any pixel is
    // compared.
    EXPECT_EQ(rect_text(items[2]->rect), rect_text(moved));
    for (int32_t y = items[0]->rect.top; y < items[0]->rect.bottom; ++y)
        for (int32_t x = items[0]->rect.left; x < items[0]->rect.right; ++x)
            ASSERT_EQ(pixel_colour(screen, x, y), pixel_colour(screen, x, y + dy)) << x << "," << y;
}

}  // namespace
