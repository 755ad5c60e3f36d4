// The choice dialog (see choice_dialog.h).
#include "app/window/choice_dialog.h"

#include "app/app_common.h"
#include "app/app_status.h"
#include "app/shell/app_state.h"
#include "app/text/app_text.h"
#include "app/window/dialog_look.h"
#include "app/window/dialog_row.h"
#include "app/window/ui_helpers.h"

#include "toolkit/dialog/dialog_support.h"
#include "toolkit/gfx/draw.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/widget/list_widget.h"
#include "toolkit/window/key_binding.h"

#include "base/trace/trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// A row's text is at most this long (a download folder and its terminator).
constexpr size_t kTextSize = 256;

struct ChoiceDialog {
    Window* window;
    ListWidget* list;
    const AppChoiceKind* kind;
    int32_t values[APP_CHOICE_ROWS_MAX];
    int32_t row_count;
    char texts[APP_CHOICE_ROWS_MAX][kTextSize];
};
ChoiceDialog g_choice{};

void put(char* out, size_t size, const char* text)
{
    std::snprintf(out, size, "%s", text ? text : "");
}

void paint_choice_window(Widget* window, Image* canvas, const Rect* dirty)
{
    app_paint_dialog_background(window, canvas, dirty);
    const char* title = g_choice.kind ? g_choice.kind->title : "";
    const LayoutRecord* l = layout_current();
    if (g_choice.kind && g_choice.kind->title_place) {
        // A warning in its own place: two lines of the small font.
        (void)gfx_draw_text_wrapped(canvas, app_theme()->style_small_black, title,
                                    int32_t(std::strlen(title)), &(l->*g_choice.kind->title_place));
        return;
    }
    (void)gfx_draw_text(canvas, app_theme()->style_normal_black, title, int32_t(std::strlen(title)),
                        &l->rc_dialog_title);
}

// A choice row's cell, as the program's lists draw a row: white, or the selected row's pale
// blue with its primary left edge; the radio mark a little in from the left, vertically centred,
// and the text beside it in the normal font.
void paint_choice_cell(Widget* cell, Image* canvas, const Rect*)
{
    Widget* row = ui_widget_get_parent(cell);
    auto index = int32_t(reinterpret_cast<uintptr_t>(ui_widget_get_user_data(cell)));
    if (!g_choice.kind || index < 0 || index >= g_choice.row_count)
        return;
    const AppTheme* t = app_theme();
    Size size{};
    (void)ui_widget_get_size(cell, &size);
    bool selected = row && row->selected;
    app_draw_list_row(canvas, size, selected);
    const Image* mark = selected ? t->choice_mark_on : t->choice_mark_off;
    Size mark_size{};
    if (mark)
        (void)gfx_image_get_size(mark, &mark_size);
    int32_t font = t->font_normal_desc ? t->font_normal_desc->size : 12;
    int32_t left = std::max(DIALOG_SELECTED_EDGE + 4, font / 2);
    app_blit_at(canvas, mark, left, (size.height - mark_size.height) / 2);
    Rect text{left + mark_size.width + std::max(4, font / 3), 0, size.width, size.height};
    const char* words = g_choice.texts[index];
    (void)gfx_draw_text(canvas, t->style_normal_black, words, int32_t(std::strlen(words)), &text);
}

void close_choice()
{
    if (!g_choice.window)
        return;
    Window* window = g_choice.window;
    (void)ui_window_hide(window);
    (void)ui_window_destroy(window);
}

int32_t on_choice_destroy(Widget*, int32_t, uintptr_t, int32_t*)
{
    if (g_choice.kind && g_choice.kind->release)
        g_choice.kind->release();
    g_choice = ChoiceDialog{};
    return 0;
}

// OK (APP_MSG_SOFT_KEY_LEFT, TK_KEY_ENTER, the left soft key, a tap on the focused row): the
// selected row's value is written; the dialog closes unless the write failed.
int32_t on_choice_ok(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    if (handled)
        *handled = 1;
    int32_t row = ui_list_selected_index(g_choice.list);
    const AppChoiceKind* kind = g_choice.kind;
    if (!kind || row < 0 || row >= g_choice.row_count)
        return 0;
    int32_t rc = kind->apply(kind, g_choice.values[row], g_choice.texts[row]);
    if (rc != 0) {
        KV_TRACE(TRACE_APP, "settings: %s refused value %d: %d", kind->title, g_choice.values[row], rc);
        return 0;
    }
    close_choice();
    if (kind->applied)
        kind->applied();
    return 0;
}

int32_t on_choice_cancel(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    if (handled)
        *handled = 1;
    close_choice();
    return 0;
}

// UI_MSG_LEFT_CLICK on a row's cell, before the list highlights it: a row that was selected
// already is chosen.
int32_t on_choice_cell_click(Widget* cell, int32_t id, uintptr_t param, int32_t* handled)
{
    Widget* row = ui_widget_get_parent(cell);
    if (row && row->selected)
        return on_choice_ok(cell, id, param, handled);
    return 0;
}

// A choice row: a panel in the list's colours, its cell across it with the radio mark and text.
const DialogRowKind kChoiceRow = {
    layout_rect_choice_item,    // row_place
    app_paint_dialog_list_row,  // row_paint
    nullptr,                    // row_start: laid out by the list
    layout_rect_fill_parent,    // cell_place
    paint_choice_cell,          // cell_paint
    nullptr,                    // cell_start
    false,                      // cell_focusable: the list keeps the focus
};

bool add_choice_row(int32_t index)
{
    Widget* cell = dialog_row_create(g_choice.list, kChoiceRow, 0, reinterpret_cast<void*>(uintptr_t(index)));
    if (!cell || !dialog_row_append(g_choice.list, cell))
        return false;
    Widget* row = dialog_row_of_cell(cell);
    // Registered after the list's own: runs first (newest first), while the row's old state holds.
    // A row that would not take it is left out.
    if (app_register_handlers(cell, {{UI_MSG_LEFT_CLICK, on_choice_cell_click}}, "a choice row") !=
        0) {
        (void)ui_list_remove_row(g_choice.list, row);
        return false;
    }
    (void)ui_widget_bind_key(row, UI_MSG_HOST_KEY_DOWN, 0, TK_KEY_ENTER, &g_choice.window->widget,
                             APP_MSG_SOFT_KEY_LEFT);
    return true;
}

}  // namespace

int32_t app_open_choice_dialog(const AppChoiceKind* kind, const AppChoiceItem* items, int32_t count, int32_t selected)
{
    if (!kind)
        return INVALID_ARGUMENT;
    if (g_choice.window || !app_shell()->main_window) {
        if (kind->release)
            kind->release();
        return g_choice.window ? APP_DIALOG_OPEN : APP_NO_UI;
    }
    if (count > int32_t(std::size(g_choice.values)))
        count = int32_t(std::size(g_choice.values));
    Rect none{0, 0, 0, 0};
    Window* window = ui_window_create(APP_CHOICE_WINDOW_ID, &none, 1, 0);
    if (!window) {
        if (kind->release)
            kind->release();
        return OUT_OF_MEMORY;
    }
    g_choice = ChoiceDialog{};
    g_choice.window = window;
    g_choice.kind = kind;
    Widget* head = &window->widget;
    (void)ui_widget_set_rect_callback(head, layout_rect_dialog_window);
    (void)ui_widget_set_paint_callback(head, paint_choice_window);
    if (int32_t rc =
            app_register_handlers(head, {{UI_MSG_DESTROY, on_choice_destroy}}, "choice dialog")) {
        (void)ui_window_destroy(window);
        if (kind->release)
            kind->release();
        g_choice = ChoiceDialog{};
        return rc;
    }
    g_choice.list = ui_list_create(0, head, &none, 1, LIST_STYLE_LINE_BELOW);
    if (!g_choice.list) {
        (void)ui_window_destroy(window);
        return OUT_OF_MEMORY;
    }
    (void)ui_widget_set_rect_callback(&g_choice.list->widget,
                                      kind->list_place ? kind->list_place : layout_rect_choice_list);
    (void)ui_list_add_column(g_choice.list, 0, 0, "han");
    for (int32_t i = 0; i < count; ++i) {
        g_choice.values[i] = items[i].value;
        put(g_choice.texts[i], sizeof g_choice.texts[i], items[i].text);
        g_choice.row_count = i + 1;
        if (!add_choice_row(i)) {
            g_choice.row_count = i;
            break;
        }
    }
    Widget* left = nullptr;
    Widget* right = nullptr;
    if (int32_t rc = app_add_soft_keys(window, kTextOk, kTextCancel, on_choice_ok, on_choice_cancel,
                                       &left, &right)) {
        (void)ui_window_destroy(window);
        return rc;
    }
    (void)ui_widget_bind_key(head, UI_MSG_HOST_KEY_DOWN, 0, TK_KEY_ENTER, head, APP_MSG_SOFT_KEY_LEFT);
    app_show_modal(window);
    if (selected >= 0 && selected < g_choice.row_count) {
        (void)ui_list_select_index(g_choice.list, selected);
    } else if (Widget* first = ui_list_row_at(g_choice.list, 0)) {
        // No row holds the current value: none is shown chosen.
        first->selected = 0;
        (void)ui_widget_invalidate(&g_choice.list->widget);
    }
    (void)ui_widget_set_focus(&g_choice.list->widget);
    return 0;
}

Window* app_choice_window()
{
    return g_choice.window;
}

int32_t app_choice_row_count()
{
    return g_choice.window ? g_choice.row_count : APP_CHOICE_CLOSED;
}

int32_t app_choice_selected()
{
    if (!g_choice.window)
        return APP_CHOICE_NO_ROW;
    Widget* row = ui_list_selected_row(g_choice.list);
    return row && row->selected ? ui_list_selected_index(g_choice.list) : APP_CHOICE_NO_ROW;
}

bool app_choice_row_text(int32_t row, char* out, size_t size)
{
    if (!g_choice.window || row < 0 || row >= g_choice.row_count || !out)
        return false;
    put(out, size, g_choice.texts[row]);
    return true;
}

int32_t app_choice_pick(int32_t row)
{
    if (!g_choice.window)
        return APP_NOT_OPEN;
    if (row < 0 || row >= g_choice.row_count)
        return INVALID_ARGUMENT;
    if (int32_t rc = ui_list_select_index(g_choice.list, row); rc != TK_OK)
        return rc;
    return app_send_message(&g_choice.window->widget, APP_MSG_SOFT_KEY_LEFT, "a choice");
}
