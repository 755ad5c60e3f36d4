// A row of a task list (see task_row.h).
#include "app/tasks/task_row.h"

#include "app/tasks/task_text.h"
#include "app/shell/app_state.h"
#include "app/window/layout.h"
#include "app/window/screen_class.h"
#include "app/window/ui_helpers.h"

#include "manager/qvm_records.h"

#include "base/text/format.h"
#include "toolkit/controls/progress_bar.h"
#include "toolkit/gfx/blend.h"
#include "toolkit/text/font.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/widget/widget_paint.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// What a row of each look shows.
struct RowLook {
    TextStyle* AppTheme::*state_style;    // the state text
    TextStyle* AppTheme::*name_style;     // the name
    TextStyle* AppTheme::*percent_style;  // the percentage
    Image* AppTheme::*fill_left;          // the bar's fill: left cap,
    Image* AppTheme::*fill_middle;        // the middle tiled over the filled part,
    Image* AppTheme::*fill_right;         // the right cap at 100 %
};
// By look: waiting, running, paused, done, failed.
const RowLook kLooks[] = {
    {&AppTheme::style_tiny_blue, &AppTheme::style_small_black, &AppTheme::style_medium_green,
     &AppTheme::progress_done_left, &AppTheme::progress_done_middle,
     &AppTheme::progress_done_right},
    {&AppTheme::style_tiny_blue, &AppTheme::style_small_black, &AppTheme::style_medium_green,
     &AppTheme::progress_done_left, &AppTheme::progress_done_middle,
     &AppTheme::progress_done_right},
    {&AppTheme::style_tiny_blue, &AppTheme::style_small_grey, &AppTheme::style_medium_grey,
     &AppTheme::progress_running_left, &AppTheme::progress_running_middle,
     &AppTheme::progress_running_right},
    {&AppTheme::style_tiny_green, &AppTheme::style_small_black, &AppTheme::style_medium_green,
     &AppTheme::progress_done_left, &AppTheme::progress_done_middle,
     &AppTheme::progress_done_right},
    {&AppTheme::style_tiny_red, &AppTheme::style_small_grey, &AppTheme::style_medium_red,
     &AppTheme::progress_failed_left, &AppTheme::progress_failed_middle,
     &AppTheme::progress_failed_right},
};
static_assert(std::size(kLooks) == APP_ROW_FAILED + 1, "a look for every APP_ROW_ value");

// The icons by kind (APP_ICON_MUSIC to APP_ICON_OTHER).
Image* AppTheme::*const kIcons[] = {
    &AppTheme::file_kind_music,    &AppTheme::file_kind_video,   &AppTheme::file_kind_picture,
    &AppTheme::file_kind_document, &AppTheme::file_kind_archive, &AppTheme::file_kind_software,
    &AppTheme::file_kind_torrent,  &AppTheme::file_kind_ed2k,    &AppTheme::file_kind_other,
};
static_assert(std::size(kIcons) == APP_ICON_OTHER + 1, "an icon for every APP_ICON_ kind");

// A text in its place, the place at least a line of the style's font tall about its middle: the
// records' places of the smallest class are lower than its fonts (a 10-pixel name box for a
// 12-pixel font cut the names' tops and descenders); one too narrow ends in an ellipsis.
void text_at(Image* canvas, const TextStyle* style, const char* text, const Rect& place)
{
    if (!style || !text || !text[0])
        return;
    int32_t length = int32_t(std::strlen(text));
    Rect box = place;
    Size line{};
    if (font_measure_text(style, text, length, &line) == TK_OK && line.height > box.bottom - box.top) {
        box.top -= (line.height - (box.bottom - box.top)) / 2;
        box.bottom = box.top + line.height;
    }
    (void)gfx_draw_text(canvas, style, text, length, &box);
}

void blit_at(Image* canvas, const Image* bitmap, const Rect& place)
{
    app_blit_at(canvas, bitmap, place.left, place.top);
}

// The bar: the empty bar in left, middle and right and, for p (percent) above 0, the look's fill
// as a bar of its own across p % of the whole, no narrower than its two ends: its left end, its
// middle tiled, its right end where the fill ends (a fill of the left end alone, at a few
// percent, was a sliver with one round side).
void paint_bar(Image* canvas, const RowLook& look, const Rect& left, const Rect& middle, const Rect& right, int32_t p)
{
    AppTheme* t = app_theme();
    app_blit_bar(canvas, t->progress_track_left, t->progress_track_middle, t->progress_track_right,
                 &middle);
    blit_at(canvas, t->progress_track_left, left);
    blit_at(canvas, t->progress_track_right, right);
    if (p <= 0)
        return;
    if (p > 100)
        p = 100;
    int32_t ends = (left.right - left.left) + (right.right - right.left);
    int32_t width = std::max((right.right - left.left) * p / 100, ends);
    int32_t end = left.left + width - (right.right - right.left);
    blit_at(canvas, t->*look.fill_left, left);
    Rect fill{left.right, middle.top, end, middle.bottom};
    if (fill.right > fill.left && t->*look.fill_middle)
        (void)gfx_blit_tiled(canvas, t->*look.fill_middle, &fill, nullptr, 255, BLEND_ALPHA);
    blit_at(canvas, t->*look.fill_right, Rect{end, right.top, end + right.right - right.left, right.bottom});
}

}  // namespace

Widget* app_add_item_row(ListWidget* list, int32_t row_id, void* user_data, WidgetPaint paint)
{
    if (!list)
        return nullptr;
    Rect rect = layout_current()->rc_list_item_expanded;
    Widget* row = ui_widget_create(row_id, &list->widget, &rect, 1, 0, WIDGET_PANEL);
    if (!row)
        return nullptr;
    (void)ui_widget_set_rect_callback(row, layout_rect_list_item_expanded);
    (void)ui_widget_set_paint_callback(row, nullptr);
    Widget* bar = ui_progress_create(0, row, &rect, 1, 0, 0);
    if (!bar) {
        (void)ui_widget_destroy(row);
        return nullptr;
    }
    (void)ui_widget_set_focusable(bar, 0);
    (void)ui_widget_set_user_data(bar, user_data);
    (void)ui_widget_set_rect_callback(bar, layout_rect_list_item_expanded);
    (void)ui_widget_set_paint_callback(bar, paint);
    if (ui_list_add_row(list, row) != TK_OK) {
        (void)ui_widget_destroy(row);
        return nullptr;
    }
    return row;
}

Widget* app_item_bar_of_row(Widget* row)
{
    ListNode* node = row ? ui_widget_first_child_node(row) : nullptr;
    return node && node != list_end(ui_widget_children(row)) ? static_cast<Widget*>(node->data) : nullptr;
}

Image* app_icon_of_kind(uint32_t icon_kind)
{
    return icon_kind < std::size(kIcons) ? app_theme()->*kIcons[icon_kind] : nullptr;
}

Image* app_type_icon(const char* name)
{
    return app_icon_of_kind(app_icon_kind(name));
}

void app_paint_task_row(const TaskRowKind& kind, const TaskRowFigures& row, Widget* bar, Image* canvas)
{
    if (row.look >= std::size(kLooks))
        return;
    AppTheme* t = app_theme();
    const LayoutRecord* l = layout_current();
    const RowLook& look = kLooks[row.look];
    Widget* panel = ui_widget_get_parent(bar);
    bool selected = panel && ui_widget_is_selected(panel);
    const char* left = row.time_left ? row.time_left : "";
    // A failed task's cause takes the place of its sizes (the widest place of the row).
    bool cause = row.look == APP_ROW_FAILED && row.cause && row.cause[0];
    // The state text: the look's word, or for a running task its speed.
    char state[64] = {};
    if (row.look != APP_ROW_RUNNING) {
        const char* word = app_task_state_word(row.look);
        (void)string_format(state, sizeof state, "%s", word ? word : "");
    } else {
        app_format_speed(row.speed, state, sizeof state);
    }
    char percent[12] = {};
    (void)string_format(percent, sizeof percent, "%d%s", row.percent, "%");

    if (selected && t->task_row_selected) {
        Size own{};
        (void)ui_widget_get_size(bar, &own);
        Rect all{0, 0, own.width, own.height};
        (void)gfx_blit_tiled(canvas, t->task_row_selected, &all, nullptr, 255, BLEND_ALPHA);
    }
    blit_at(canvas, row.icon, l->rc_item_icon_expanded);
    text_at(canvas, t->*look.state_style, state, l->rc_item_state_expanded);
    text_at(canvas, t->*look.name_style, row.name, l->rc_item_name_expanded);
    // Sizes of 16 T and more are the widest: 11 characters each.
    char got[24] = {}, whole[24] = {}, detail[48] = {};
    (void)app_format_size(row.done, APP_UNIT_B, got, sizeof got, 1);
    (void)app_format_size(row.size, APP_UNIT_B, whole, sizeof whole, 1);
    (void)string_format(detail, sizeof detail, "%s/%s", got, whole);
    if (cause)
        text_at(canvas, t->*look.state_style, row.cause, l->rc_item_detail_expanded);
    else
        text_at(canvas, t->style_tiny_blue, detail, l->rc_item_detail_expanded);
    if (!kind.left_below_full || row.percent < 100)
        text_at(canvas, kind.left_in_state_style ? t->*look.state_style : t->style_tiny_blue, left,
                l->rc_item_extra_1);
    paint_bar(canvas, look, l->rc_item_bar_expanded_left, l->rc_item_bar_expanded_middle, l->rc_item_bar_expanded_right,
              row.percent);
    text_at(canvas, t->*look.percent_style, percent, l->rc_item_extra_3);
}
