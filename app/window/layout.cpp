/*
 * Holds the screen class's portrait and landscape rectangles and hands them to the toolkit at each
 * relayout. layout_init copies both records in, layout_set_orientation moves one pointer between
 * them, and the callbacks read through that pointer, so they follow a turn of the screen without
 * being told. Some callbacks copy a field; others work theirs out from fields, the parent, the
 * font size, the scroll-bar width or saved settings. layout_init must run first: until then both
 * records are all zero.
 */
#include "app/window/layout.h"

#include "app/window/screen_class.h"

#include "manager/qvm_api.h"

#include <algorithm>

namespace {

// The class's two records and the one the screen's orientation picks.
struct Layouts {
    LayoutRecord portrait;
    LayoutRecord landscape;
    // Points into this same object, so a copy of a Layouts would still point at the original's
    // record.
    const LayoutRecord* current = &portrait;
};
Layouts g_layouts;

const LayoutRecord& current()
{
    return *g_layouts.current;
}

int32_t normal_font()
{
    return app_get_screen_info()->font_size_normal;
}

// The height of a check row: the check box or the normal font, whichever is taller, plus 2
// (compared unsigned, as the sizes are).
int32_t check_row_height()
{
    // A box 13 high with a font of 12 gives max(15, 14) = 15.
    const Rect& box = current().rc_check_box;
    uint32_t c = uint32_t(box.bottom - box.top) + 2;
    uint32_t n = uint32_t(normal_font()) + 2;
    return int32_t(std::max(c, n));
}

int32_t put(Rect* rect, const Rect& value)
{
    *rect = value;
    return 0;
}

}  // namespace

void layout_init(const void*)
{
    int32_t screen_class = app_get_screen_info()->screen_class;
    // Copied by value, so the two records have addresses of their own for layout_is_landscape to
    // compare. The class must be at most 6, since layout_record_of gives null above that.
    g_layouts.portrait = *layout_record_of(screen_class, false);
    g_layouts.landscape = *layout_record_of(screen_class, true);
    // Running this again drops a landscape choice; the orientation has to be set anew afterwards.
    g_layouts.current = &g_layouts.portrait;
}

const LayoutRecord* layout_current()
{
    return g_layouts.current;
}

bool layout_is_landscape()
{
    // Compares addresses, not contents, so the answer holds even where both records have equal
    // rectangles.
    return g_layouts.current == &g_layouts.landscape;
}

int32_t layout_set_orientation(int32_t portrait)
{
    g_layouts.current = portrait ? &g_layouts.portrait : &g_layouts.landscape;
    return portrait;
}

bool layout_is_portrait_screen(Size screen)
{
    // A square screen counts as portrait.
    return screen.height >= screen.width;
}

// ---- Copies of a field ---------------------------------------------------------------------------

#define LAYOUT_COPY(name)                                           \
    int32_t layout_rect_##name(void*, const Rect*, Rect* rect)      \
    {                                                               \
        return put(rect, current().rc_##name);                      \
    }

// Each line defines one callback that ignores its parent. The name must match both an rc_ field
// and a declaration in the header.
LAYOUT_COPY(page_view)
LAYOUT_COPY(status_text)
LAYOUT_COPY(soft_key_left)
LAYOUT_COPY(soft_key_right)
LAYOUT_COPY(tab_arrow_left)
LAYOUT_COPY(tab_arrow_right)
LAYOUT_COPY(tab_bar)
LAYOUT_COPY(tab_strip)
LAYOUT_COPY(tab_portal)
LAYOUT_COPY(tab_downloading)
LAYOUT_COPY(tab_completed)
LAYOUT_COPY(tab_player)
LAYOUT_COPY(tab_offline)
LAYOUT_COPY(task_list)
LAYOUT_COPY(dialog_row)
LAYOUT_COPY(list_item_expanded)
LAYOUT_COPY(settings_value)
LAYOUT_COPY(dialog_edit)
LAYOUT_COPY(menu_anchor)
LAYOUT_COPY(clock)
LAYOUT_COPY(notice_area)
LAYOUT_COPY(confirm_box)
LAYOUT_COPY(dialog_window)
LAYOUT_COPY(dialog_list)
LAYOUT_COPY(player_area)
LAYOUT_COPY(portal_header)
LAYOUT_COPY(greeting_bar)
LAYOUT_COPY(login_entry)
LAYOUT_COPY(search_box)
LAYOUT_COPY(search_button)
LAYOUT_COPY(category_popup)
LAYOUT_COPY(category_item)
LAYOUT_COPY(login_name_edit)
LAYOUT_COPY(login_password_edit)
LAYOUT_COPY(login_remember)
LAYOUT_COPY(offline_login_button)
LAYOUT_COPY(login_auto)

#undef LAYOUT_COPY

// ---- Computed rectangles -------------------------------------------------------------------------

int32_t layout_rect_parent(void*, const Rect* parent, Rect* rect)
{
    return put(rect, *parent);
}

int32_t layout_rect_fill_parent(void*, const Rect* parent, Rect* rect)
{
    return put(rect, Rect{0, 0, parent->right, parent->bottom});
}

int32_t layout_rect_parent_width(void*, const Rect* parent, Rect* rect)
{
    // Only the right edge is written; the other three stay as the caller passed them, so rect must
    // come in filled.
    rect->right = parent->right;
    return 0;
}

int32_t layout_rect_tree_row_width(void*, const Rect*, Rect* rect)
{
    rect->right = current().rc_tree_row.right;
    return 0;
}

int32_t layout_rect_inset(void*, const Rect* parent, Rect* rect)
{
    // The left edge is not moved: a parent of 0, 0, 100, 20 gives 0, 2, 98, 18.
    return put(rect, Rect{parent->left, parent->top + 2, parent->right - 2, parent->bottom - 2});
}

namespace {

Rect raised_by_band(const Rect& key)
{
    // With a band of 20, a key at 300 to 320 on the screen becomes 280 to 300 in the dialog, the
    // same spot on the glass.
    int32_t band = current().rc_status_bar.bottom;
    return Rect{key.left, key.top - band, key.right, key.bottom - band};
}

}  // namespace

int32_t layout_rect_dialog_soft_key_left(void*, const Rect*, Rect* rect)
{
    return put(rect, raised_by_band(current().rc_soft_key_left));
}

int32_t layout_rect_dialog_soft_key_right(void*, const Rect*, Rect* rect)
{
    return put(rect, raised_by_band(current().rc_soft_key_right));
}

namespace {

// A place of the confirm box (a button) as far from the box's bottom (P's height) as the record
// has it from the record's box's bottom.
Rect from_box_bottom(const Rect& place, const Rect* parent)
{
    const Rect& box = current().rc_confirm_box;
    int32_t height = parent ? parent->bottom - parent->top : box.bottom - box.top;
    // In a record box 100 high, a button at 70 to 90 starts 30 above the bottom; in a parent 117
    // high it lands at 87 to 107. Without a parent the record's own place comes out unchanged.
    int32_t top = height - (box.bottom - box.top - place.top);
    return Rect{place.left, top, place.right, top + place.bottom - place.top};
}

}  // namespace

int32_t layout_rect_confirm_button_left(void*, const Rect* parent, Rect* rect)
{
    return put(rect, from_box_bottom(current().rc_confirm_button_left, parent));
}

int32_t layout_rect_confirm_button_right(void*, const Rect* parent, Rect* rect)
{
    return put(rect, from_box_bottom(current().rc_confirm_button_right, parent));
}

int32_t layout_rect_confirm_box_checked(void*, const Rect*, Rect* rect)
{
    Rect box = current().rc_confirm_box;
    // Only the top moves, so the box's bottom edge stays put. The extra 2 is the gap
    // layout_rect_confirm_check_row leaves above the buttons.
    box.top -= check_row_height() + 2;
    return put(rect, box);
}

int32_t layout_rect_confirm_check_row(void*, const Rect* parent, Rect* rect)
{
    const Rect& text = current().rc_confirm_text;
    // Measured from the moved button: with its top at 87 and a row 15 high, the check row is 70 to
    // 85. It begins where the button stood in the box before it grew, so the question keeps its
    // room.
    int32_t bottom = from_box_bottom(current().rc_confirm_button_left, parent).top - 2;
    return put(rect, Rect{text.left, bottom - check_row_height(), text.right, bottom});
}

int32_t layout_rect_choice_item(void*, const Rect* parent, Rect* rect)
{
    const Rect& item = current().rc_choice_item;
    // An item ending at 230 in a list 220 wide with a scroll bar of 6 is cut to 214.
    int32_t inside = parent->right - app_get_screen_info()->scrollbar_width;
    return put(rect, Rect{item.left, item.top, std::min(item.right, inside), item.bottom});
}

int32_t layout_rect_check_row(void*, const Rect* parent, Rect* rect)
{
    return put(rect, Rect{0, 0, parent->right - app_get_screen_info()->scrollbar_width,
                          check_row_height()});
}

int32_t layout_rect_bt_select_list(void*, const Rect*, Rect* rect)
{
    const Rect& list = current().rc_dialog_list;
    // Only the top follows the font: 12 gives 77, 16 gives 97, and the list gets shorter as its
    // bottom stays.
    return put(rect, Rect{list.left, 5 * normal_font() + 17, list.right, list.bottom});
}

int32_t layout_rect_bt_files_list(void*, const Rect*, Rect* rect)
{
    const Rect& list = current().rc_dialog_list;
    return put(rect, Rect{list.left, 3 * normal_font() + 13, list.right, list.bottom});
}

int32_t layout_rect_choice_list(void*, const Rect*, Rect* rect)
{
    const Rect& list = current().rc_dialog_list;
    int32_t title = current().rc_dialog_title.bottom;
    // With a title bottom of 24 and a list bottom of 250 the list runs from 24 to 226, leaving the
    // title's height free below as well.
    return put(rect, Rect{list.left + 5, title, list.right - 5, list.bottom - title});
}

int32_t layout_rect_refresh_choice_list(void*, const Rect*, Rect* rect)
{
    const Rect& window = current().rc_dialog_window;
    return put(rect, Rect{window.left + 5, current().rc_warning_text.bottom, window.right - 5,
                          window.bottom});
}

int32_t layout_rect_login_row(void*, const Rect* parent, Rect* rect)
{
    const Rect& row = current().rc_login_row;
    // Right and bottom are edges, not sizes: the row has the record's size only when the parent
    // starts at 0, 0.
    return put(rect, Rect{parent->left, parent->top, row.right, row.bottom});
}

int32_t layout_rect_login_check_row(void*, const Rect* parent, Rect* rect)
{
    const Rect& row = current().rc_login_check_row;
    return put(rect, Rect{parent->left, parent->top, row.right, row.bottom});
}

int32_t layout_rect_floating_window(void*, const Rect*, Rect* rect)
{
    // Must not read its parent: floating_window_create calls it with null.
    Rect place = current().rc_floating_window;
    int32_t left = place.left;
    int32_t top = place.top;
    if (qvm_get_config_int("ui.floating_wnd.left", &left) != 0)
        left = place.left;
    // Each coordinate falls back by itself. A default of 10, 20, 60, 50 with a saved left of 100
    // and no readable top gives 100, 20, 150, 50.
    if (qvm_get_config_int("ui.floating_wnd.top", &top) != 0)
        top = place.top;
    return put(rect, Rect{left, top, left + (place.right - place.left),
                          top + (place.bottom - place.top)});
}
