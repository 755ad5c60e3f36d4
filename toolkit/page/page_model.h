// The page model: what the page view builds from a portal page, lays out, draws, navigates and
// activates.
//
// Page description: XML whose root element is "minihtml". Its elements are blocks ("element",
// "form"), which may nest, items (text, link, image, check box, submit, download link) that join
// the most recently made block, and properties (url, href, ref, cid, filename, select_url,
// subelements, bgimg, and text or dlink inside an item) that fill in their parent item or block.
// Texts become GBK labels; addresses, content ids and file names are kept as they arrive (UTF-8).
// An unknown element is ignored with its text and attributes, and so is every element directly
// inside it; the children of those are read as if they stood directly under the root.
//
// Model: a PageDocument holds a tree of PageBlocks (first child, next sibling), each with a list
// of PageElements (its items) in document order. Top-level blocks are shown; deeper blocks start
// hidden, laid out at the top of the page, and are shown under their parent when a focusable
// text item of the parent is activated (opened), at most one block per level at a time.
//
// Layout: items run left to right on a block's row while they fit (each with 10 pixels of
// padding on the left and 3 above and below); an item that does not fit goes below everything
// placed so far, and a text that does not fit a row even alone is wrapped. Shown blocks stack down
// the page from y = 0, each as wide as the content. A picture that arrives later lays its block
// out again and moves the blocks after it.
//
// Orders: document order walks the block tree depth first; visible order is document order
// except that it enters a block's children only while the first child is shown.
//
// Bounds: a document holds at most PAGE_MAX_BLOCKS blocks and PAGE_MAX_ELEMENTS items (more are
// dropped, traced under "page"); a font size is kept within PAGE_MIN_FONT_SIZE and
// PAGE_MAX_FONT_SIZE; every string is a pool copy.
//
// UI thread only. Records come from the UI pool.
#pragma once

#include "toolkit/gfx/rect.h"
#include "toolkit/image/image.h"
#include "toolkit/text/font.h"

#include <cstdint>

struct PageView;
struct PageBlock;

// ---- Kinds --------------------------------------------------------------------------------------
// What the element-start handler reports for each element (the XML reader's extra word), and the
// kind field of items and blocks.
inline constexpr int32_t PAGE_KIND_ROOT = 0;                 // "minihtml"; also an element lifted out of an ignored one
inline constexpr int32_t PAGE_KIND_UNKNOWN = 3;              // any other name: ignored
inline constexpr int32_t PAGE_KIND_TEXT = 0x11700003;        // "text"
inline constexpr int32_t PAGE_KIND_LINK = 0x11700004;        // "link"
inline constexpr int32_t PAGE_KIND_IMAGE = 0x11700005;       // "img", "bkimg"
inline constexpr int32_t PAGE_KIND_URL = 0x11700007;         // "url"
inline constexpr int32_t PAGE_KIND_HREF = 0x11700008;        // "href"
inline constexpr int32_t PAGE_KIND_CHECKBOX = 0x11700009;    // "checkbox"
inline constexpr int32_t PAGE_KIND_SUBMIT = 0x1170000a;      // "submit"
inline constexpr int32_t PAGE_KIND_SUBELEMENTS = 0x1170000b; // "subelements"
inline constexpr int32_t PAGE_KIND_CID = 0x1170000c;         // "cid"
inline constexpr int32_t PAGE_KIND_DLINK = 0x1170000d;       // "dlink"
inline constexpr int32_t PAGE_KIND_REF = 0x1170000e;         // "ref"
inline constexpr int32_t PAGE_KIND_FILENAME = 0x1170000f;    // "filename"
inline constexpr int32_t PAGE_KIND_BLOCK = 0x11700011;       // "element", "form"
inline constexpr int32_t PAGE_KIND_SELECT_URL = 0x11700012;  // "select_url"
inline constexpr int32_t PAGE_KIND_BGIMG = 0x11700013;       // "bgimg"

// What activating the focused item means (page_element_activate).
inline constexpr int32_t PAGE_ACT_NOTHING = 0x11700003;   // nothing to do
inline constexpr int32_t PAGE_ACT_LINK = 0x11700004;      // follow the address given
inline constexpr int32_t PAGE_ACT_CHECKBOX = 0x11700009;  // a check box was toggled
inline constexpr int32_t PAGE_ACT_SUBMIT = 0x1170000a;    // the checked boxes of the block
inline constexpr int32_t PAGE_ACT_DLINK = 0x1170000d;     // one download link
inline constexpr int32_t PAGE_ACT_REFLOWED = 0x11700011;  // a block was opened or closed

// Where a fetched picture goes (PageFetch::type).
inline constexpr int32_t PAGE_IMAGE_MAIN = 2;                 // an image item's picture
inline constexpr int32_t PAGE_IMAGE_BACKGROUND = 3;           // a block's background
inline constexpr int32_t PAGE_IMAGE_SELECTED = 4;             // an image item's picture while its block is open
inline constexpr int32_t PAGE_IMAGE_SELECTED_BACKGROUND = 5;  // a block's selected background (kept, not drawn)

inline constexpr int32_t PAGE_H_PADDING = 10;
inline constexpr int32_t PAGE_V_PADDING = 3;
inline constexpr int32_t PAGE_DEFAULT_FONT_SIZE = 14;
inline constexpr int32_t PAGE_SELECT_FONT_SIZE = 16;  // "select_fontsize" given empty
inline constexpr int32_t PAGE_MIN_FONT_SIZE = 1;
inline constexpr int32_t PAGE_MAX_FONT_SIZE = 128;
inline constexpr uint32_t PAGE_BLACK = 0xff000000;
inline constexpr uint32_t PAGE_FOCUS_FILL = 0xffcccccc;
inline constexpr int32_t PAGE_MAX_BLOCKS = 4096;
inline constexpr int32_t PAGE_MAX_ELEMENTS = 16384;

// ---- Records ------------------------------------------------------------------------------------

// An item. The first field is the kind, as for a block: the XML reader's words name either.
struct PageElement {
    int32_t kind;              // PAGE_KIND_TEXT .. PAGE_KIND_DLINK
    Rect rect;                 // page coordinates, without padding
    int32_t focused;           // 1 while it has the focus
    FontDesc font;             // key "xfont"; size set before each measuring and drawing
    int32_t position;          // "position"; 2 puts an image against the right padding
    Image* image;              // an image item's picture (owned)
    Image* selected_image;     // shown instead while the item's block is open (owned)
    int32_t image_width;       // both non-zero: they replace the picture's size in layout
    int32_t image_height;
    char* text;                // label (GBK)
    char* url;                 // link target or picture address
    char* href;                // second link target
    char* cid;                 // content id of a download item
    char* filename;            // file name of a download item
    int32_t checked;           // check boxes: 1 at creation
    Image* checked_image;      // check boxes: the view's pictures (not owned)
    Image* unchecked_image;
    int32_t distance;          // "distance", kept only
    uint32_t colour;           // "color", 0xAARRGGBB
    int32_t font_size;         // "fontsize"
    int32_t underline;         // "underline"
    int32_t bold;              // "blod", kept only: labels are drawn normal weight
    uint32_t select_colour;    // "select_color", kept only
    int32_t select_font_size;  // "select_fontsize", kept only
    int32_t select_underline;  // "select_underline", kept only
    int32_t select_bold;       // "select_blod", kept only
    PageBlock* block;          // the block holding it
    PageElement* next;         // the next item of the block
};

struct PageBlock {
    int32_t kind;                  // PAGE_KIND_BLOCK
    Image* background;             // tiled over the block when drawn (owned)
    Image* selected_background;    // kept, not drawn (owned)
    Rect rect;                     // page coordinates
    int32_t shown;                 // 1 while it takes part in the page
    PageElement* first_element;    // items in document order
    PageElement* last_element;
    int32_t depth;                 // 1 for a top-level block
    PageBlock* parent;
    PageBlock* previous;
    PageBlock* next;
    PageBlock* first_child;
    PageBlock* last_child;
    int32_t h_padding;             // PAGE_H_PADDING
    int32_t v_padding;             // PAGE_V_PADDING
};

// A picture a document asked for: what it goes to and its address, kept so that the pictures can
// be asked for again once the history's budget let them go (page_fetch_dropped_pictures).
struct PagePictureSource {
    void* target;  // the item or block
    int32_t type;  // PAGE_IMAGE_*
    char* url;     // UI pool copy
};

// One loaded page (one per history entry of the page view).
struct PageDocument {
    int32_t height;           // after layout
    PageBlock* first_block;   // first top-level block; null for an empty page
    PageBlock* last_block;    // most recently made block: new items join it
    Rect viewport;            // (0, scroll offset, content width, offset + view height)
    PageElement* focused;     // the item with the focus, or null
    char* url;                // the page's address (heap, never cut)
    char* cache_file;         // the file the page was read from (heap)
    uint32_t serial;          // unique in the process: pictures find their document by it
    int32_t loading;          // 1 while it shows the loading text and waits for its page
    int32_t block_count;
    int32_t element_count;
    int64_t picture_pixels;   // of the pictures decoded for it (PAGE_PICTURES_MAX_PIXELS at most)
    PagePictureSource* sources;  // the pictures asked for, in order (UI pool array)
    int32_t source_count;
    int32_t source_room;
    int32_t pictures_dropped;    // 1 once its pictures went for the history's budget, until asked again
};

// What submit and download-link activation hand to the page view's link callback: the item's
// strings (not copies), null where it has none.
struct DownloadLinkRecord {
    const char* cid;
    const char* filename;
    const char* url;
    const char* href;
};

// ---- Documents ----------------------------------------------------------------------------------

// An empty document with a new serial and copies of url and cache_file (either may be null);
// null when memory is short.
[[nodiscard]] PageDocument* page_document_create(const char* url, const char* cache_file);
// Frees the blocks (last first, each with its items, their strings and pictures), the strings and
// the document. Null ignored.
void page_document_free(PageDocument* document);
// Notes a picture the document asks for (for page_fetch_dropped_pictures); false when memory is
// short (the picture is then not asked for again after a drop).
bool page_document_add_source(PageDocument* document, void* target, int32_t type, const char* url);
// Frees every picture of the document (items, selected pictures, block backgrounds) without laying
// it out again, so that the places they took stay; picture_pixels becomes 0 and pictures_dropped
// 1. The pixels freed.
int64_t page_document_drop_pictures(PageDocument* document);
// Replaces *slot (a pool string, or null) with a pool copy of text (null: none); text may be the
// string *slot holds.
void page_set_string(char** slot, const char* text);
// The next block in document order (null after the last) and the one before.
[[nodiscard]] PageBlock* page_block_next(const PageBlock* block);
[[nodiscard]] PageBlock* page_block_previous(const PageBlock* block);
// The next and previous block in visible order (document order without the children of a block
// whose first child is hidden).
[[nodiscard]] PageBlock* page_block_next_visible(const PageBlock* block);
[[nodiscard]] PageBlock* page_block_previous_visible(const PageBlock* block);
// The last block of the document in visible order.
[[nodiscard]] PageBlock* page_last_visible_block(const PageDocument* document);
// Moves a block and its items by (dx, dy).
void page_block_move(PageBlock* block, int32_t dx, int32_t dy);

// ---- Building (the XML reader's handlers, the page view as user data) ---------------------------

// Creates blocks and items as the kinds above say and writes the new object (or, for a property,
// the parent) and its kind.
void page_on_element_start(void* view, uintptr_t parent_id, uintptr_t parent_kind, int32_t depth,
                           const char* name, uintptr_t* id, uintptr_t* kind);
// Applies an item's attributes; acts only for the kinds text, link, image and download link.
void page_on_attribute(void* view, uintptr_t id, uintptr_t kind, int32_t depth, const char* name,
                       const char* value);
// Stores property texts and labels, and starts the picture fetches they name.
void page_on_text(void* view, uintptr_t id, uintptr_t kind, int32_t depth, const char* text);
// The element-end handler: nothing to do.
void page_on_element_end(void* view, uintptr_t id, uintptr_t kind, int32_t depth, const char* name);

// The document the building calls fill: the one being parsed, else the view's current one.
[[nodiscard]] PageDocument* page_building_document(const PageView* view);
// Adds a block at depth to the view's building document; null when the depth skips a level, the
// document has PAGE_MAX_BLOCKS blocks, or memory is short.
[[nodiscard]] PageBlock* page_add_block(PageView* view, int32_t depth);
// Appends an item of the kind to the building document's last block, with the view's default font
// size (check boxes: the view's pictures); null without a block, at PAGE_MAX_ELEMENTS items, or
// when memory is short.
[[nodiscard]] PageElement* page_add_element(PageView* view, int32_t kind);
// Attribute values as page_on_attribute reads them: "color" (0xff000000 ORed in; 0 for a value
// too long), a decimal number (0 for none), a flag ("TRUE" or "1" ignoring case).
[[nodiscard]] uint32_t page_parse_colour(const char* value);
[[nodiscard]] int32_t page_parse_number(const char* value);
[[nodiscard]] int32_t page_parse_flag(const char* value);

// ---- Layout -------------------------------------------------------------------------------------

// Lays one item out for the current row r1 and the next row r2 (in page coordinates); sets its
// rectangle.
void page_element_layout(PageElement* element, const Rect* r1, const Rect* r2);
// Lays the block's items out from r1 and r2 and sets the block's rectangle.
void page_block_layout(PageBlock* block, Rect r1, Rect r2);
// Lays the whole document out for the view's size and fixes its height, scroll offset and
// viewport; for the view's current document the scroll bar follows and the view is repainted.
void page_layout(PageView* view, PageDocument* document);
// Opens (first child hidden) or closes (shown) the sub-blocks of a block of the view's current
// document. 0, or -1 when the block has no sub-block.
[[nodiscard]] int32_t page_block_toggle(PageBlock* block, PageView* view);
// Moves every block after `block` in visible order by (dx, dy) and sets the document's height to
// the bottom of its last block in visible order.
void page_shift_blocks_after(PageView* view, PageDocument* document, PageBlock* block, int32_t dx,
                             int32_t dy);
// Installs a fetched main picture (replacing an earlier one) and re-flows the item's block and
// the blocks after it; repaints from the block down when the document is the view's current one.
void page_element_set_image(PageElement* element, Image* image, PageView* view,
                            PageDocument* document);

// ---- Focus and activation -----------------------------------------------------------------------

// Links, check boxes, submit items, download links, and text items whose block has sub-blocks.
bool page_element_focusable(const PageElement* element);
// With gained = 1 and no focused item: focuses the first focusable item in visible order. 0 when
// one was found (or is focused already), else -1.
[[nodiscard]] int32_t page_focus_first(PageView* view, int32_t gained);
// The first focusable item of the document in visible order, or null.
[[nodiscard]] PageElement* page_first_focusable(PageDocument* document);
// The next (down) or previous (up) focusable item from element in visible order, focused; null
// when there is none (nothing changes then). With a null element: the first (down) or last (up).
inline constexpr int32_t PAGE_FOCUS_UP = 0;
inline constexpr int32_t PAGE_FOCUS_DOWN = 1;
[[nodiscard]] PageElement* page_focus_move(PageElement* element, PageView* view, int32_t direction);
// Gives the focus to element (null: nobody) in the document.
void page_set_focus(PageDocument* document, PageElement* element);
// Focuses and activates (through the page view) the first focusable item of the block whose
// rectangle holds the page point; false when none does.
bool page_hit(PageBlock* block, Point point, PageView* view);
// What activating the item means (PAGE_ACT_*), -1 for an item that is not focused. For a link,
// *records receives its url (href when it has none) as a const char* and *count 0; for submit and
// download links an array of DownloadLinkRecord (pool; the caller frees it) and its count.
[[nodiscard]] int32_t page_element_activate(PageElement* element, void** records, int32_t* count, PageView* view);
// The records of the block's checked check boxes in item order; *records null and *count 0 when
// none is checked or memory is short.
void page_collect_checked(PageBlock* block, DownloadLinkRecord** records, int32_t* count);

// ---- Drawing ------------------------------------------------------------------------------------

// Draws the block (background tiled over its rectangle) and each of its items that meets dirty,
// onto canvas (view coordinates; page y = view y + offset).
void page_draw_block(PageBlock* block, Image* canvas, const Rect* dirty, int32_t offset);
// Draws one item: the focus fill, a check box's picture, a picture, or the label word-wrapped.
void page_draw_element(PageElement* element, Image* canvas, const Rect* dirty, int32_t offset);
