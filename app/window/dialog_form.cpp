// The shared shape of the full dialogs (see dialog_form.h).
#include "app/window/dialog_form.h"

#include "app/shell/app_state.h"
#include "app/text/app_text.h"
#include "app/window/layout.h"
#include "app/window/dialog_look.h"
#include "app/window/dialog_row.h"
#include "app/window/screen_class.h"
#include "app/window/ui_helpers.h"

#include "base/trace/trace.h"
#include "toolkit/host/host_timers.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/widget_paint.h"
#include "toolkit/window/key_binding.h"
#include "toolkit/image/image.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/widget/scroll_bar.h"
#include "toolkit/window/key_binding.h"

#include <cstring>

namespace {

// The cell's paint: the selection background of a selected row, then the title.
void paint_cell(Widget* cell, Image* canvas, const Rect*)
{
    // The cell's user data is the title pointer that dialog_form_cell was given; the control hangs
    // on the row's user data instead, so the two must not be mixed up.
    const AppTheme* t = app_theme();
    Widget* row = ui_widget_get_parent(cell);
    // Selection is a state of the row, not of the cell, so it is read from the parent. The
    // background has to go down before the title, which would otherwise be painted over.
    if (row && ui_widget_is_selected(row))
        app_draw_item_select(canvas);
    auto* title = static_cast<const char*>(ui_widget_get_user_data(cell));
    const Rect& place = layout_current()->rc_dialog_title;
    if (title && title[0] && t->style_normal_black)
        (void)gfx_draw_text(canvas, t->style_normal_black, title, int32_t(std::strlen(title)), &place);
}

// A row that gains the focus hands it to its control (the row's user data).
int32_t on_row_focus(Widget* row, int32_t, uintptr_t, int32_t*)
{
    // dialog_form_add stores the control here before it registers this handler, so a row that is
    // completed finds its control when the focus arrives.
    auto* control = static_cast<Widget*>(ui_widget_get_user_data(row));
    if (control)
        (void)ui_widget_set_focus(control);
    return 0;
}

// Returns a copy, so each caller holds a local rect whose address it can pass to a create function
// while the layout record stays untouched.
Rect place_of(const Rect& r)
{
    return r;
}

// A row of the form: at the dialog row's size from the start, its cell drawing its title.
const DialogRowKind kFormRow = {
    layout_rect_dialog_row,       // row_place
    nullptr,                      // row_paint: the cell covers it
    &LayoutRecord::rc_dialog_row, // row_start
    layout_rect_dialog_row,       // cell_place
    paint_cell,                   // cell_paint: the selection background, then the title
    &LayoutRecord::rc_dialog_row, // cell_start
    true,                         // cell_focusable: it passes the focus on to its control
};

}  // namespace

// Resets the whole form first, so an offline_page set before this call is lost; set it afterwards.
// The window's user data is not set here either, and dialog_form_of depends on it, so the opener
// has to store its owner record there.
bool dialog_form_open(DialogForm* form, int32_t list_id, UiHandler ok, UiHandler cancel)
{
    *form = DialogForm{};
    const AppTheme* t = app_theme();
    Rect window_rect = place_of(layout_current()->rc_dialog_window);
    Window* window = ui_window_create(APP_DIALOG_WINDOW_ID, &window_rect, 0, 0);
    if (!window) {
        KV_TRACE(TRACE_APP, "dialog: no window");
        return false;
    }
    Widget* head = &window->widget;
    (void)ui_widget_set_rect_callback(head, layout_rect_dialog_window);
    (void)ui_widget_set_paint_callback(head, app_paint_dialog_background);
    (void)ui_widget_set_font(head, t->font_normal_desc);
    Rect list_rect = place_of(layout_current()->rc_dialog_list);
    ListWidget* list = ui_list_create(list_id, head, &list_rect, 1, 0);
    if (!list) {
        KV_TRACE(TRACE_APP, "dialog: no list");
        (void)ui_window_destroy(window);
        return false;
    }
    (void)ui_widget_set_rect_callback(&list->widget, layout_rect_dialog_list);
    (void)ui_widget_set_bg_color(&list->widget, PAINT_NO_COLOUR);
    (void)ui_list_add_column(list, list_rect.right - list_rect.left, 0, nullptr);
    // A list without its scroll bar is accepted: a failure here only skips the width and the
    // dialog still opens.
    if (ui_list_add_scrollbar(list, 0, SCROLL_BAR_LIST_STYLE) == TK_OK)
        (void)ui_list_set_scrollbar_width(list, app_get_screen_info()->scrollbar_width);
    // Stored only once both exist, so the earlier failure returns leave the form all null.
    form->window = window;
    form->list = list;
    // A side without a handler also passes no place for its key, so that field stays null from the
    // reset. On failure the form is cleared again because it already points at the window being
    // destroyed.
    if (app_add_soft_keys(window, kTextOk, kTextCancel, ok, cancel, ok ? &form->ok_key : nullptr,
                          cancel ? &form->cancel_key : nullptr) != 0) {
        (void)ui_window_destroy(window);
        *form = DialogForm{};
        return false;
    }
    return true;
}

// The row made here is not in the list yet; dialog_form_add must follow to append it. The
// const_cast only fits the title into the untyped user data, and paint_cell reads it back as
// const.
Widget* dialog_form_cell(DialogForm* form, int32_t row_id, const char* title)
{
    return dialog_row_create(form->list, kFormRow, row_id, const_cast<char*>(title));
}

bool dialog_form_add(DialogForm* form, Widget* cell, Widget* control)
{
    Widget* row = ui_widget_get_parent(cell);
    // A null control is accepted, so a caller can pass on the result of a create call unchecked.
    // After false the row is gone, and its cell must not be used again.
    if (!control) {
        (void)ui_widget_destroy(row);
        return false;
    }
    (void)ui_widget_set_rect_callback(control, layout_rect_dialog_edit);
    (void)ui_widget_set_font(control, app_theme()->font_normal_desc);
    (void)ui_widget_set_user_data(row, control);
    // A row whose control would not answer is left out.
    if (app_register_handlers(row, {{UI_MSG_FOCUS_GAINED, on_row_focus}}, "a dialog row") != 0 ||
        app_register_handlers(control, {{UI_MSG_LEFT_CLICK, app_select_row_of}}, "a dialog row") !=
            0) {
        (void)ui_widget_destroy(row);
        return false;
    }
    (void)ui_widget_bind_key(control, UI_MSG_HOST_KEY_DOWN, 0, TK_KEY_ENTER, control, UI_MSG_LEFT_CLICK);
    // Appended last, so the row enters the list with its control and handlers already in place.
    return dialog_row_append(form->list, cell);
}

// Searches from the top, so if two rows share an id the first one is found and the later one
// cannot be reached by id.
Widget* dialog_form_row(const DialogForm* form, int32_t row_id)
{
    int32_t rows = ui_list_item_count(form->list);
    for (int32_t i = 0; i < rows; ++i) {
        Widget* row = ui_list_row_at(form->list, i);
        if (row && row->id == row_id)
            return row;
    }
    return nullptr;
}

Widget* dialog_form_control(const DialogForm* form, int32_t row_id)
{
    Widget* row = dialog_form_row(form, row_id);
    return row ? static_cast<Widget*>(ui_widget_get_user_data(row)) : nullptr;
}

// An unknown id changes nothing. The row is selected first and the control takes the focus last.
void dialog_form_focus(const DialogForm* form, int32_t row_id)
{
    Widget* row = dialog_form_row(form, row_id);
    if (!row)
        return;
    (void)ui_list_select_row(form->list, row);
    if (Widget* control = dialog_form_control(form, row_id))
        (void)ui_widget_set_focus(control);
}

// Add the rows before this call: the first row present now gets the selection and the focus.
void dialog_form_show(DialogForm* form)
{
    app_show_modal(form->window);
    // The count guards the dereference of row 0; an empty list is shown with nothing selected.
    if (ui_list_item_count(form->list) > 0)
        dialog_form_focus(form, ui_list_row_at(form->list, 0)->id);
}

// Works from any widget inside the dialog, since it climbs to the top window first. The cast is
// unchecked, so call it only for windows opened as forms.
DialogForm* dialog_form_of(Widget* target)
{
    Window* window = ui_window_of(ui_widget_top_window(target));
    return window ? static_cast<DialogForm*>(ui_widget_get_user_data(&window->widget)) : nullptr;
}
