// Page documents, the block tree and its orders, and the building handlers.
#include "toolkit/page/page_model.h"

#include "toolkit/page/page_fetch.h"
#include "toolkit/page/page_view.h"
#include "toolkit/toolkit_pool.h"

#include "base/text/codepage.h"
#include "base/text/number.h"
#include "base/trace/trace.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>

namespace {

// Builds a page's tree of blocks and items from a reader's element, attribute and text events, and
// provides the walks, moves and freeing that tree needs. page_on_element_start makes or picks the
// object an element stands for and returns it as id and kind words; these serve as the parent
// words of inner elements and as the target in page_on_attribute and page_on_text. Blocks and
// items are appended at the end of the document chosen by page_building_document, so events must
// arrive in document order. Layout then uses the walks, one pair over all blocks and one over the
// visible ones, to place, show and hide blocks.
constexpr const char kFontKey[] = "xfont";

// Stepped past 0 on wrap-around by page_document_create, so no document carries serial 0.
uint32_t g_next_document_serial = 1;

// ---- Strings ------------------------------------------------------------------------------------

char* copy_text(const char* text, size_t n)
{
    // One byte more than n for the terminator. The caller owns the copy.
    auto* copy = static_cast<char*>(tk_pool_take(n + 1));
    if (!copy) {
        KV_TRACE(TRACE_PAGE, "no memory for a text of %u bytes", static_cast<uint32_t>(n));
        return nullptr;
    }
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

// The bytes of the UTF-8 sequence that starts with lead (1 for a stray byte).
size_t utf8_length(unsigned char lead)
{
    // Looks at the lead byte alone: 0xe4 gives 3, while a stray continuation byte such as 0x80
    // falls through to 1, so gbk_label still moves forward.
    return lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
}

// A GBK copy of a UTF-8 label: a character GBK lacks (or a broken sequence) becomes '?', so one
// odd character never loses the whole label.
char* gbk_label(const char* utf8)
{
    size_t n = std::strlen(utf8);
    // Each UTF-8 sequence gives at most two GBK bytes and takes at least one.
    auto* out = static_cast<char*>(tk_pool_take(2 * n + 1));
    if (!out) {
        KV_TRACE(TRACE_PAGE, "no memory for a label of %u bytes", static_cast<uint32_t>(n));
        return nullptr;
    }
    size_t at = 0;
    for (size_t i = 0; i < n;) {
        auto lead = static_cast<unsigned char>(utf8[i]);
        // Cut to the bytes left, so a sequence broken off at the end of the label is not read past
        // its terminator.
        size_t len = std::min(utf8_length(lead), n - i);
        if (lead < 0x80) {
            out[at++] = char(lead);
        } else {
            // One byte longer than the longest sequence and zeroed, so the copied sequence stays
            // terminated.
            char sequence[5] = {};
            std::memcpy(sequence, utf8 + i, len);
            char pair[2];
            // Four-byte sequences go straight to '?'. For a label of one ASCII letter and one
            // three-byte character GBK has, n is 4 and the result is 1 + 2 = 3 bytes.
            if (len <= 3 && utf8_char_to_gbk(sequence, pair) == 0) {
                out[at++] = pair[0];
                out[at++] = pair[1];
            } else {
                out[at++] = '?';
            }
        }
        i += len;
    }
    out[at] = '\0';
    return out;
}

// ---- Freeing ------------------------------------------------------------------------------------

void free_element(PageElement* e)
{
    (void)gfx_image_free(e->image);
    (void)gfx_image_free(e->selected_image);
    // The strings and the two pictures above belong to the item. checked_image and unchecked_image
    // do not: page_add_element borrows them from the view, so they are left alone here.
    for (char* text : {e->text, e->url, e->href, e->cid, e->filename})
        (void)ui_pool_free(text);
    (void)ui_pool_free(e);
}

// Frees the block and its items but not its child blocks, and does not unlink it from its
// neighbours; page_document_free reaches the children on its own walk.
void free_block(PageBlock* b)
{
    for (PageElement* e = b->first_element; e;) {
        PageElement* next = e->next;
        free_element(e);
        e = next;
    }
    (void)gfx_image_free(b->background);
    (void)gfx_image_free(b->selected_background);
    (void)ui_pool_free(b);
}

// The end point of a document-order walk: the last sibling first, then down through the last
// children. page_document_free starts here and goes backwards.
PageBlock* last_in_document_order(PageBlock* block)
{
    if (!block)
        return nullptr;
    while (block->next)
        block = block->next;
    while (block->last_child)
        block = block->last_child;
    return block;
}

// ---- Element names ------------------------------------------------------------------------------

enum class Role {
    root,      // creates nothing
    block,     // a new block
    item,      // a new item
    property,  // fills in its parent
    text,      // an item inside a block, a property elsewhere
    dlink,     // a property inside a check box, an item elsewhere
};

// kind is reported even for a property, which makes no object of its own: page_on_text needs it to
// know which field of the parent to fill.
struct ElementName {
    const char* name;
    int32_t kind;
    Role role;
};

// Several names may share a kind, as "element" and "form" do, and are then treated alike from
// there on. The text and dlink roles are settled by the parent's kind in page_on_element_start.
constexpr ElementName kNames[] = {
    {"minihtml", PAGE_KIND_ROOT, Role::root},
    {"element", PAGE_KIND_BLOCK, Role::block},
    {"form", PAGE_KIND_BLOCK, Role::block},
    {"text", PAGE_KIND_TEXT, Role::text},
    {"link", PAGE_KIND_LINK, Role::item},
    {"img", PAGE_KIND_IMAGE, Role::item},
    {"bkimg", PAGE_KIND_IMAGE, Role::item},
    {"url", PAGE_KIND_URL, Role::property},
    {"href", PAGE_KIND_HREF, Role::property},
    {"checkbox", PAGE_KIND_CHECKBOX, Role::item},
    {"submit", PAGE_KIND_SUBMIT, Role::item},
    {"subelements", PAGE_KIND_SUBELEMENTS, Role::property},
    {"cid", PAGE_KIND_CID, Role::property},
    {"dlink", PAGE_KIND_DLINK, Role::dlink},
    {"ref", PAGE_KIND_REF, Role::property},
    {"filename", PAGE_KIND_FILENAME, Role::property},
    {"select_url", PAGE_KIND_SELECT_URL, Role::property},
    {"bgimg", PAGE_KIND_BGIMG, Role::property},
};

const ElementName* find_name(const char* name)
{
    for (const ElementName& n : kNames)
        if (std::strcmp(n.name, name) == 0)
            return &n;
    return nullptr;
}

// The object behind a reader word: a block, an item, or neither.
PageBlock* as_block(uintptr_t id)
{
    // Reads the first int32_t of the object before its type is known, so kind must stay the first
    // field of both PageBlock and PageElement.
    return id && *reinterpret_cast<const int32_t*>(id) == PAGE_KIND_BLOCK ? reinterpret_cast<PageBlock*>(id)
                                                                           : nullptr;
}

// Whatever is not a block counts as an item, so a nonzero id must point to one of the two.
PageElement* as_element(uintptr_t id)
{
    return id && *reinterpret_cast<const int32_t*>(id) != PAGE_KIND_BLOCK ? reinterpret_cast<PageElement*>(id)
                                                                           : nullptr;
}

// The depth of a block that starts inside the parent: 1 under the root, one below the parent's
// block otherwise; 0 when the parent is a block that was refused.
int32_t depth_under(uintptr_t parent_id, uintptr_t parent_kind)
{
    if (PageBlock* b = as_block(parent_id))
        return b->depth + 1;
    // An item as parent counts through the block it sits in: inside an item of a block at depth 2,
    // a new block gets depth 3.
    if (PageElement* e = as_element(parent_id))
        return e->block->depth + 1;
    return parent_kind == PAGE_KIND_ROOT ? 1 : 0;
}

// ---- Attributes ---------------------------------------------------------------------------------

int32_t font_size_of(const char* value, int32_t empty)
{
    // value must not be null here. Only an empty value selects the fallback; one without digits
    // parses to 0 and is clamped like any other size.
    int32_t size = value[0] == '\0' ? empty : page_parse_number(value);
    return std::clamp(size, PAGE_MIN_FONT_SIZE, PAGE_MAX_FONT_SIZE);
}

// One attribute an item takes.
struct ItemAttribute {
    // Compared byte for byte by page_on_attribute, so the spellings in the table are part of the
    // page format.
    const char* name;
    void (*apply)(PageElement* e, const char* value, const PageView* view);
};

// The entries are lambdas without captures, which convert to the plain function pointer. Only
// "fontsize" needs the view, for its default size; "select_fontsize" falls back to a constant.
constexpr ItemAttribute kAttributes[] = {
    {"distance", [](PageElement* e, const char* v, const PageView*) { e->distance = page_parse_number(v); }},
    {"color", [](PageElement* e, const char* v, const PageView*) { e->colour = page_parse_colour(v); }},
    {"fontsize",
     [](PageElement* e, const char* v, const PageView* view) { e->font_size = font_size_of(v, view->default_font_size); }},
    {"underline", [](PageElement* e, const char* v, const PageView*) { e->underline = page_parse_flag(v); }},
    {"blod", [](PageElement* e, const char* v, const PageView*) { e->bold = page_parse_flag(v); }},
    {"select_underline", [](PageElement* e, const char* v, const PageView*) { e->select_underline = page_parse_flag(v); }},
    {"select_blod", [](PageElement* e, const char* v, const PageView*) { e->select_bold = page_parse_flag(v); }},
    {"select_color", [](PageElement* e, const char* v, const PageView*) { e->select_colour = page_parse_colour(v); }},
    {"select_fontsize",
     [](PageElement* e, const char* v, const PageView*) { e->select_font_size = font_size_of(v, PAGE_SELECT_FONT_SIZE); }},
    {"position", [](PageElement* e, const char* v, const PageView*) { e->position = page_parse_number(v); }},
};

}  // namespace

// ---- Documents ----------------------------------------------------------------------------------

void page_set_string(char** slot, const char* text)
{
    // Copied before the old string is freed, so text may point into the slot's own string. With a
    // null text or no memory the slot ends up null and the old value is gone.
    char* copy = text ? copy_text(text, std::strlen(text)) : nullptr;
    (void)ui_pool_free(*slot);
    *slot = copy;
}

PageDocument* page_document_create(const char* url, const char* cache_file)
{
    auto* d = tk_pool_new<PageDocument>();
    if (!d) {
        KV_TRACE(TRACE_PAGE, "no memory for a document");
        return nullptr;
    }
    d->serial = g_next_document_serial++;
    if (g_next_document_serial == 0)
        g_next_document_serial = 1;
    // Both strings are copied, so the caller keeps its own. A copy that fails leaves that field
    // null and the document is still returned.
    page_set_string(&d->url, url);
    page_set_string(&d->cache_file, cache_file);
    return d;
}

void page_document_free(PageDocument* document)
{
    if (!document)
        return;
    // Goes backwards so that children are freed before their parent. The step to the previous
    // block reads only the current block and blocks earlier in document order, none of which is
    // freed yet; it must therefore be taken before free_block.
    for (PageBlock* b = last_in_document_order(document->first_block); b;) {
        PageBlock* previous = page_block_previous(b);
        free_block(b);
        b = previous;
    }
    for (int32_t i = 0; i < document->source_count; ++i)
        (void)ui_pool_free(document->sources[i].url);
    (void)ui_pool_free(document->sources);
    (void)ui_pool_free(document->url);
    (void)ui_pool_free(document->cache_file);
    (void)ui_pool_free(document);
}

bool page_document_add_source(PageDocument* document, void* target, int32_t type, const char* url)
{
    // Full: the room goes 16, 32, 64 and so on. The old array is freed only once the new one is
    // filled, so a failed allocation leaves the list as it was.
    if (document->source_count == document->source_room) {
        int32_t room = document->source_room ? document->source_room * 2 : 16;
        void* grown = tk_pool_take(size_t(room) * sizeof(PagePictureSource));
        if (!grown)
            return false;
        if (document->source_count > 0)
            std::memcpy(grown, document->sources, size_t(document->source_count) * sizeof(PagePictureSource));
        (void)ui_pool_free(document->sources);
        document->sources = static_cast<PagePictureSource*>(grown);
        document->source_room = room;
    }
    PagePictureSource& source = document->sources[document->source_count];
    // url starts as null because page_set_string frees whatever the slot holds. target is only
    // stored: the list does not own the block or item it points to.
    source = PagePictureSource{target, type, nullptr};
    page_set_string(&source.url, url);
    if (!source.url)
        return false;
    // Counted only once the URL is copied, so every counted entry has a URL and a failed one is
    // simply overwritten by the next call.
    ++document->source_count;
    return true;
}

int64_t page_document_drop_pictures(PageDocument* document)
{
    // The result is the document's running count, read before it is reset below; nothing is
    // measured in the walk.
    int64_t freed = document->picture_pixels;
    // Walks all blocks, hidden ones included. Each pointer is cleared after its picture is freed,
    // since the tree lives on and page_document_free will free these fields again. The check box
    // pictures stay, as they are borrowed from the view.
    for (PageBlock* b = document->first_block; b; b = page_block_next(b)) {
        for (PageElement* e = b->first_element; e; e = e->next) {
            (void)gfx_image_free(e->image);
            (void)gfx_image_free(e->selected_image);
            e->image = nullptr;
            e->selected_image = nullptr;
        }
        (void)gfx_image_free(b->background);
        (void)gfx_image_free(b->selected_background);
        b->background = nullptr;
        b->selected_background = nullptr;
    }
    document->picture_pixels = 0;
    document->pictures_dropped = 1;
    return freed;
}

// Document order: a block, then its children, then its next sibling. With A holding B and C, and D
// after A, the order is A, B, C, D; from C the loop climbs to A to find D.
PageBlock* page_block_next(const PageBlock* block)
{
    if (!block)
        return nullptr;
    if (block->first_child)
        return block->first_child;
    for (const PageBlock* b = block; b; b = b->parent)
        if (b->next)
            return b->next;
    return nullptr;
}

// The exact reverse of page_block_next: with A holding B and C, and D after A, it goes from D to A
// and down to its last child C, then to B, and from B to the parent A.
PageBlock* page_block_previous(const PageBlock* block)
{
    if (!block)
        return nullptr;
    if (!block->previous)
        return block->parent;
    PageBlock* b = block->previous;
    while (b->last_child)
        b = b->last_child;
    return b;
}

PageBlock* page_block_next_visible(const PageBlock* block)
{
    if (!block)
        return nullptr;
    // The first child speaks for all its siblings, because page_add_block and page_block_toggle
    // give the children of one block the same shown state. Change shown for a single child and
    // this walk goes wrong.
    if (block->first_child && block->first_child->shown)
        return block->first_child;
    for (const PageBlock* b = block; b; b = b->parent)
        if (b->next)
            return b->next;
    return nullptr;
}

PageBlock* page_block_previous_visible(const PageBlock* block)
{
    if (!block)
        return nullptr;
    if (!block->previous)
        return block->parent;
    PageBlock* b = block->previous;
    // Stops at a closed block, whose children are skipped. Testing the last child is enough for
    // the same reason as in page_block_next_visible.
    while (b->last_child && b->last_child->shown)
        b = b->last_child;
    return b;
}

PageBlock* page_last_visible_block(const PageDocument* document)
{
    PageBlock* b = document ? document->first_block : nullptr;
    if (!b)
        return nullptr;
    // Top-level blocks are made shown and page_block_toggle hides only deeper ones, so the last of
    // them is a valid start for the descent.
    while (b->next)
        b = b->next;
    while (b->last_child && b->last_child->shown)
        b = b->last_child;
    return b;
}

void page_block_move(PageBlock* block, int32_t dx, int32_t dy)
{
    // Item rectangles are in page coordinates like the block's own, so they must move along with
    // it. Child blocks are not touched: callers walk the blocks and move each one.
    if (dx == 0 && dy == 0)
        return;
    (void)rect_offset(&block->rect, dx, dy);
    for (PageElement* e = block->first_element; e; e = e->next)
        (void)rect_offset(&e->rect, dx, dy);
}

// ---- Building -----------------------------------------------------------------------------------

PageDocument* page_building_document(const PageView* view)
{
    // A document under construction takes precedence over the current one, so the handlers fill
    // the new page while the old one can still be shown.
    return !view ? nullptr : view->building ? view->building : view->current;
}

// Appends a block after the last one made. Its place follows from depth alone: one deeper than the
// last block makes it that block's child, the same depth its sibling, and a smaller depth closes
// levels. Null means refused.
PageBlock* page_add_block(PageView* view, int32_t depth)
{
    PageDocument* d = page_building_document(view);
    if (!d)
        return nullptr;
    PageBlock* last = d->last_block;
    // At most one level deeper than the last block, so every block has a parent exactly one level
    // above it; the climb below relies on that.
    if (depth <= 0 || (last && depth > last->depth + 1)) {
        KV_TRACE(TRACE_PAGE, "block at depth %d skips a level: not made", depth);
        return nullptr;
    }
    if (d->block_count >= PAGE_MAX_BLOCKS) {
        KV_TRACE(TRACE_PAGE, "more than %d blocks: the rest are dropped", PAGE_MAX_BLOCKS);
        return nullptr;
    }
    auto* b = tk_pool_new<PageBlock>();
    if (!b) {
        KV_TRACE(TRACE_PAGE, "no memory for a block");
        return nullptr;
    }
    b->kind = PAGE_KIND_BLOCK;
    b->h_padding = PAGE_H_PADDING;
    b->v_padding = PAGE_V_PADDING;
    PageBlock* parent = nullptr;
    PageBlock* previous = nullptr;
    if (!last) {
        // The first block becomes top-level whatever positive depth was asked for.
        depth = 1;
    } else if (depth == last->depth + 1) {
        parent = last;
    } else {
        // Climbs to the ancestor at the wanted depth, which becomes the previous sibling. After
        // blocks at depths 1, 2 and 3, a new one at depth 2 climbs from the third to the second,
        // links behind it and takes the first as parent. Depth is at least 1, so the climb cannot
        // run off the top.
        PageBlock* a = last;
        while (a->depth > depth)
            a = a->parent;
        parent = a->parent;
        previous = a;
    }
    b->depth = depth;
    // Deeper blocks start closed, until page_block_toggle opens their parent.
    b->shown = depth == 1 ? 1 : 0;
    b->parent = parent;
    b->previous = previous;
    if (previous)
        previous->next = b;
    if (parent) {
        if (!parent->first_child)
            parent->first_child = b;
        // Blocks are only ever added at the end, so the new one is the last child of its parent.
        parent->last_child = b;
    } else if (!d->first_block) {
        d->first_block = b;
    }
    d->last_block = b;
    ++d->block_count;
    return b;
}

PageElement* page_add_element(PageView* view, int32_t kind)
{
    PageDocument* d = page_building_document(view);
    // The item joins the block made last; the caller passes no parent.
    PageBlock* b = d ? d->last_block : nullptr;
    if (!b) {
        KV_TRACE(TRACE_PAGE, "item of kind %x before the first block: dropped", kind);
        return nullptr;
    }
    if (d->element_count >= PAGE_MAX_ELEMENTS) {
        KV_TRACE(TRACE_PAGE, "more than %d items: the rest are dropped", PAGE_MAX_ELEMENTS);
        return nullptr;
    }
    auto* e = tk_pool_new<PageElement>();
    if (!e) {
        KV_TRACE(TRACE_PAGE, "no memory for an item");
        return nullptr;
    }
    e->kind = kind;
    e->font.key = kFontKey;
    // view is not null here, since without one there would be no document. font_size is the value
    // that counts for drawing: page_text_style overwrites the size and height of this font with
    // it.
    e->font.size = e->font.height = view->default_font_size;
    e->font_size = view->default_font_size;
    e->colour = PAGE_BLACK;
    e->select_colour = PAGE_BLACK;
    e->select_font_size = PAGE_DEFAULT_FONT_SIZE;
    if (kind == PAGE_KIND_CHECKBOX) {
        e->checked = 1;
        // Borrowed from the view, so the view's pictures must outlive the item; free_element
        // leaves them alone.
        e->checked_image = view->checked_image;
        e->unchecked_image = view->unchecked_image;
    }
    e->block = b;
    if (b->last_element)
        b->last_element->next = e;
    else
        b->first_element = e;
    b->last_element = e;
    ++d->element_count;
    return e;
}

void page_on_element_start(void* user, uintptr_t parent_id, uintptr_t parent_kind, int32_t, const char* name,
                           uintptr_t* id, uintptr_t* kind)
{
    auto* view = static_cast<PageView*>(user);
    *id = 0;
    // An element directly inside an ignored one is ignored too, and its children read as if they
    // stood under the root.
    if (parent_kind == uintptr_t(PAGE_KIND_UNKNOWN)) {
        *kind = PAGE_KIND_ROOT;
        return;
    }
    const ElementName* n = find_name(name);
    if (!n) {
        *kind = PAGE_KIND_UNKNOWN;
        return;
    }
    *kind = uintptr_t(n->kind);
    Role role = n->role;
    // Inside a block, "text" is an item of its own; inside a link or a submit it is a property, so
    // its text and attributes go to that item. "dlink" does the same inside a check box.
    if (role == Role::text)
        role = parent_kind == uintptr_t(PAGE_KIND_BLOCK) ? Role::item : Role::property;
    else if (role == Role::dlink)
        role = parent_kind == uintptr_t(PAGE_KIND_CHECKBOX) ? Role::property : Role::item;
    switch (role) {
    case Role::block: {
        // Depth 0 means the parent block was refused; its sub-blocks are refused too rather than
        // attached at another level.
        int32_t depth = depth_under(parent_id, parent_kind);
        *id = reinterpret_cast<uintptr_t>(depth > 0 ? page_add_block(view, depth) : nullptr);
        break;
    }
    case Role::item:
        *id = reinterpret_cast<uintptr_t>(page_add_element(view, n->kind));
        break;
    // Passing on the parent's id lets properties nest: a "url" inside "bgimg" inside a block still
    // reaches the block. Under a refused parent the id is 0 and the text is ignored.
    case Role::property:
        *id = parent_id;
        break;
    default:
        break;
    }
}

void page_on_attribute(void* user, uintptr_t id, uintptr_t kind, int32_t, const char* name, const char* value)
{
    // kind is that of the element read, while id may be the item around it: attributes of a "text"
    // inside a submit style the submit. Attributes written on the check box or submit element
    // itself are ignored.
    if (kind != uintptr_t(PAGE_KIND_TEXT) && kind != uintptr_t(PAGE_KIND_LINK) &&
        kind != uintptr_t(PAGE_KIND_IMAGE) && kind != uintptr_t(PAGE_KIND_DLINK))
        return;
    PageElement* e = as_element(id);
    if (!e)
        return;
    for (const ItemAttribute& a : kAttributes)
        if (std::strcmp(a.name, name) == 0) {
            a.apply(e, value, static_cast<const PageView*>(user));
            return;
        }
}

void page_on_text(void* user, uintptr_t id, uintptr_t kind, int32_t, const char* text)
{
    auto* view = static_cast<PageView*>(user);
    PageBlock* block = as_block(id);
    PageElement* e = as_element(id);
    if (!block && !e)
        return;
    // Taken from the object, not from kind: the text of a "url" arrives with the kind of the
    // property, whatever it belongs to.
    bool image_item = e && e->kind == PAGE_KIND_IMAGE;
    switch (int32_t(kind)) {
    case PAGE_KIND_URL:
        // An item keeps the address, and an image item also fetches it as its main picture. A
        // block stores nothing and fetches it as its background.
        if (e)
            page_set_string(&e->url, text);
        if (image_item)
            (void)page_fetch_image(view, e, text, PAGE_IMAGE_MAIN);
        else if (block)
            (void)page_fetch_image(view, block, text, PAGE_IMAGE_BACKGROUND);
        break;
    case PAGE_KIND_HREF:
    case PAGE_KIND_REF:
        if (e)
            page_set_string(&e->href, text);
        if (image_item)
            (void)page_fetch_image(view, e, text, PAGE_IMAGE_MAIN);
        break;
    case PAGE_KIND_CID:
        if (e)
            page_set_string(&e->cid, text);
        break;
    case PAGE_KIND_FILENAME:
        if (e)
            page_set_string(&e->filename, text);
        break;
    case PAGE_KIND_SELECT_URL:
        if (image_item)
            (void)page_fetch_image(view, e, text, PAGE_IMAGE_SELECTED);
        else if (block)
            (void)page_fetch_image(view, block, text, PAGE_IMAGE_SELECTED_BACKGROUND);
        break;
    case PAGE_KIND_ROOT:
    case PAGE_KIND_UNKNOWN:
        break;
    default:
        // The element's own text becomes the item's label, replacing an earlier one. Only labels
        // are turned into GBK; addresses, cid and filename keep their bytes.
        if (e) {
            (void)ui_pool_free(e->text);
            e->text = gbk_label(text);
        }
        break;
    }
}

// Nothing to close: objects are linked in when their element starts, and the level of the next
// block comes from its parent words.
void page_on_element_end(void*, uintptr_t, uintptr_t, int32_t, const char*) {}

// ---- Attribute values ---------------------------------------------------------------------------

uint32_t page_parse_colour(const char* value)
{
    size_t n = value ? std::strlen(value) : 0;
    if (n == 0)
        return PAGE_BLACK;
    const char* digits = value;
    if (n >= 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X'))
        digits += 2;
    else if (n > 8)
        return PAGE_BLACK;
    if (n > 10)
        return PAGE_BLACK;
    uint32_t colour = 0;
    // Stops at the first character that is not a hex digit: "12zz" gives 0x12. The bits of
    // PAGE_BLACK are then set in every result.
    for (const char* p = digits; std::isxdigit(static_cast<unsigned char>(*p)); ++p)
        colour = colour << 4 | uint32_t(hex_digit_value(*p));
    return colour | PAGE_BLACK;
}

int32_t page_parse_number(const char* value)
{
    if (!value)
        return 0;
    const char* p = value;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    int64_t n = 0;
    // Capped at 2147483648, one above INT32_MAX, so that the lowest negative number can still be
    // reached, and n * 10 stays far inside 64 bits. "99999999999" ends as 2147483647,
    // "-99999999999" as -2147483648, "12px" as 12, and a lone sign as 0.
    for (; *p >= '0' && *p <= '9'; ++p)
        n = std::min<int64_t>(n * 10 + (*p - '0'), int64_t(INT32_MAX) + 1);
    n = negative ? -n : n;
    return int32_t(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
}

int32_t page_parse_flag(const char* value)
{
    // "true" counts in any letter case, "1" only as exactly that; anything else, null included, is
    // 0.
    return value && (strcasecmp(value, "TRUE") == 0 || std::strcmp(value, "1") == 0) ? 1 : 0;
}
