// The login dialog (see member_ui.h): the account and password boxes, "记住密码" and "自动登录"
// with their interlock, and the login button.
#include "app/member/member_ui.h"
#include "app/member/member_internal.h"

#include "app/app_common.h"
#include "app/app_status.h"
#include "app/shell/app_state.h"
#include "app/text/app_text.h"
#include "app/window/dialog_look.h"
#include "app/window/dialog_row.h"
#include "app/window/layout.h"
#include "app/window/ui_helpers.h"

#include "toolkit/controls/button.h"
#include "toolkit/controls/check_box.h"
#include "toolkit/dialog/dialog_support.h"
#include "toolkit/dialog/input_dialog.h"
#include "toolkit/gfx/draw.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/widget/list_widget.h"
#include "toolkit/widget/widget_paint.h"
#include "toolkit/window/key_binding.h"

#include "manager/qvm_api.h"
#include "manager/services/member_cipher.h"
#include "manager/services/member_session.h"

#include "base/text/format.h"
#include "base/trace/trace.h"

#include <cstdio>
#include <cstring>

using namespace member_detail;

namespace {

// The id of the login list.
constexpr int32_t kListId = 1;

struct LoginDialog {
    Window* window;
    ListWidget* list;
    Widget* rows[APP_LOGIN_ROWS];
    Widget* name_box;
    Widget* password_box;
    Widget* remember;
    Widget* auto_login;
    Widget* button;
    char name[kNameMax + 1];
    char password[kPasswordMax + 1];
    bool password_typed;
};
LoginDialog g_login{};

void close_login()
{
    if (!g_login.window)
        return;
    Window* window = g_login.window;
    (void)ui_window_hide(window);
    (void)ui_window_destroy(window);
}

int32_t on_login_destroy(Widget*, int32_t, uintptr_t, int32_t*)
{
    // The typed password leaves memory with the dialog.
    std::memset(&g_login, 0, sizeof g_login);
    return 0;
}

int32_t row_index(const Widget* row)
{
    for (int32_t i = 0; i < APP_LOGIN_ROWS; ++i)
        if (g_login.rows[i] == row)
            return i;
    return APP_LOGIN_NO_ROW;
}

void select_row(int32_t row)
{
    if (g_login.list && row >= 0 && row < APP_LOGIN_ROWS && g_login.rows[row])
        (void)ui_list_select_row(g_login.list, g_login.rows[row]);
}

// The edit boxes: the three-part background (the selected pieces while their row is selected)
// and the text in the normal blue, a '*' per character for the password.
void paint_edit_box(Widget* box, Image* canvas, const Rect*)
{
    const AppTheme* t = app_theme();
    Widget* cell = ui_widget_get_parent(box);
    Widget* row = cell ? ui_widget_get_parent(cell) : nullptr;
    bool selected = row && row->selected;
    Size size = size_of(box);
    Rect all{0, 0, size.width, size.height};
    if (selected)
        app_blit_bar(canvas, t->login_field_left_focused, t->login_field_middle_focused,
                     t->login_field_right_focused, &all);
    else
        app_blit_bar(canvas, t->login_field_left, t->login_field_middle, t->login_field_right,
                     &all);
    Size left{}, right{};
    if (t->login_field_left)
        (void)gfx_image_get_size(t->login_field_left, &left);
    if (t->login_field_right)
        (void)gfx_image_get_size(t->login_field_right, &right);
    Rect middle{left.width, 0, size.width - right.width, size.height};
    if (box == g_login.password_box) {
        char stars[kPasswordMax + 1] = {};
        size_t n = std::strlen(g_login.password);
        std::memset(stars, '*', n < sizeof stars - 1 ? n : sizeof stars - 1);
        app_draw_line(canvas, t->style_normal_blue, stars, middle);
    } else {
        app_draw_line(canvas, t->style_normal_blue, g_login.name, middle);
    }
}

// The cells, as the rows of the other dialogs: white, the selected one pale blue with the
// primary colour at its left edge; the labels of the two box rows in the dialogs' title style.
void paint_login_cell(Widget* cell, Image* canvas, const Rect*)
{
    const AppTheme* t = app_theme();
    const LayoutRecord* l = layout_current();
    Widget* row = ui_widget_get_parent(cell);
    Size size = size_of(cell);
    Rect all{0, 0, size.width, size.height};
    bool selected = row && row->selected;
    (void)gfx_fill_rect(canvas, selected ? DIALOG_SELECTED_ROW : DIALOG_ROW, &all);
    if (selected) {
        Rect edge{0, 0, DIALOG_SELECTED_EDGE, size.height};
        (void)gfx_fill_rect(canvas, DIALOG_FOCUS, &edge);
    }
    int32_t index = row_index(row);
    if (index == APP_LOGIN_ROW_NAME)
        app_draw_line(canvas, t->style_normal_black, kTextAccount, l->rc_login_name_label);
    else if (index == APP_LOGIN_ROW_PASSWORD)
        app_draw_line(canvas, t->style_normal_black, kTextPassword, l->rc_login_password_label);
}

void paint_login_button(Widget* button, Image* canvas, const Rect*)
{
    const AppTheme* t = app_theme();
    app_blit_at(canvas, button->focused ? t->login_submit_selected : t->login_submit, 0, 0);
}

// The account box: the input dialog; a changed account empties the password box.
void edit_name()
{
    char text[kNameMax + 1] = {};
    std::memcpy(text, g_login.name, sizeof text);
    int32_t length = int32_t(std::strlen(text));
    if (ui_input_dialog(text, &length, kTextAccount, INPUT_TYPE_PLAIN, kNameMax) == 0)
        return;
    text[kNameMax] = '\0';
    if (std::strcmp(text, g_login.name) == 0)
        return;
    std::memcpy(g_login.name, text, sizeof g_login.name);
    std::memset(g_login.password, 0, sizeof g_login.password);
    g_login.password_typed = false;
    (void)ui_widget_invalidate(g_login.name_box);
    (void)ui_widget_invalidate(g_login.password_box);
}

// The password box: the input dialog (password type); typed means changed.
void edit_password()
{
    char text[kPasswordMax + 1] = {};
    std::memcpy(text, g_login.password, sizeof text);
    int32_t length = int32_t(std::strlen(text));
    int32_t result =
        ui_input_dialog(text, &length, kTextPassword, INPUT_TYPE_PASSWORD, kPasswordMax);
    if (result == 0) {
        std::memset(text, 0, sizeof text);
        return;
    }
    text[kPasswordMax] = '\0';
    g_login.password_typed = std::strcmp(text, g_login.password) != 0;
    std::memcpy(g_login.password, text, sizeof g_login.password);
    std::memset(text, 0, sizeof text);
    (void)ui_widget_invalidate(g_login.password_box);
}

// The login button.
void run_login()
{
    if (g_login.name[0] == '\0') {
        app_message(kTextNameEmpty);
        select_row(APP_LOGIN_ROW_NAME);
        (void)ui_widget_set_focus(g_login.name_box);
        return;
    }
    if (g_login.password[0] == '\0') {
        app_message(kTextPasswordEmpty);
        select_row(APP_LOGIN_ROW_PASSWORD);
        (void)ui_widget_set_focus(g_login.password_box);
        return;
    }
    char digest[kSettingSize] = {};
    bool stored = !g_login.password_typed && stored_digest(digest, sizeof digest) && digest[0] != '\0';
    int32_t rc = stored ? member_login(g_login.name, digest, true) : member_login(g_login.name, g_login.password, false);
    if (rc == MEMBER_SEND_FAILED && qvm_get_network_state() == kNetConnecting) {
        // Not refused: the connection this press asked for is coming up; the login goes out then.
        KV_TRACE(TRACE_APP, "member: the login waits for the connection");
        if (!stored)
            member_hash_password(g_login.password, std::strlen(g_login.password), digest);
        g_held.held = true;
        std::snprintf(g_held.name, sizeof g_held.name, "%s", g_login.name);
        std::snprintf(g_held.digest, sizeof g_held.digest, "%s", digest);
        rc = 0;
    }
    std::memset(digest, 0, sizeof digest);
    if (rc != 0) {
        KV_TRACE(TRACE_APP, "member: the login was refused: %d", rc);
        app_message(member_get_error_text(rc));
        return;
    }
    explicit_bzero(&g_remembered, sizeof g_remembered);
    if (ui_checkbox_is_checked(g_login.remember)) {
        // Kept once the login succeeds (app_on_member_result).
        g_remembered.waiting = true;
        g_remembered.automatic = ui_checkbox_is_checked(g_login.auto_login);
        (void)string_format(g_remembered.name, sizeof g_remembered.name, "%s", g_login.name);
        if (g_login.password_typed)
            member_hash_password(g_login.password, std::strlen(g_login.password), g_remembered.digest);
    } else {
        // Forgetting needs no login: at once.
        store_flag(APP_KEY_MEMBER_REMEMBER, false);
        store_text(APP_KEY_MEMBER_NAME, "");
        store_text(APP_KEY_MEMBER_PASSWORD, "");
        store_flag(APP_KEY_MEMBER_AUTO, false);
    }
    close_login();
    repaint_member_area();
}

// UI_MSG_LEFT_CLICK on a row's cell or on one of its controls: the row is selected, then its action runs.
void activate_row(int32_t row)
{
    select_row(row);
    switch (row) {
    case APP_LOGIN_ROW_NAME: edit_name(); break;
    case APP_LOGIN_ROW_PASSWORD: edit_password(); break;
    case APP_LOGIN_ROW_REMEMBER:
    case APP_LOGIN_ROW_AUTO: {
        Widget* box = row == APP_LOGIN_ROW_REMEMBER ? g_login.remember : g_login.auto_login;
        UiMessage* msg = ui_msg_create(box, UI_MSG_LEFT_CLICK, 0, nullptr);
        if (msg)
            (void)ui_send_msg(msg);
        break;
    }
    case APP_LOGIN_ROW_BUTTON: run_login(); break;
    default: break;
    }
}

int32_t on_cell_activated(Widget* cell, int32_t, uintptr_t, int32_t* handled)
{
    int32_t row = row_index(ui_widget_get_parent(cell));
    if (handled)
        *handled = 1;
    activate_row(row);
    return 0;
}

int32_t on_control_activated(Widget* control, int32_t, uintptr_t, int32_t* handled)
{
    Widget* cell = ui_widget_get_parent(control);
    int32_t row = row_index(ui_widget_get_parent(cell));
    if (handled)
        *handled = 1;
    activate_row(row);
    return 0;
}

// The interlock, before a check box changes: only a box about to be unchecked moves the other.
int32_t on_remember_clicked(Widget* box, int32_t, uintptr_t, int32_t*)
{
    select_row(APP_LOGIN_ROW_REMEMBER);
    if (ui_checkbox_is_checked(box) && ui_checkbox_is_checked(g_login.auto_login))
        (void)ui_checkbox_set_checked(g_login.auto_login, 0);
    return 0;
}

int32_t on_auto_clicked(Widget* box, int32_t, uintptr_t, int32_t*)
{
    select_row(APP_LOGIN_ROW_AUTO);
    if (ui_checkbox_is_checked(box) && !ui_checkbox_is_checked(g_login.remember))
        (void)ui_checkbox_set_checked(g_login.remember, 1);
    return 0;
}

// The rows: a panel across the list, its one cell (the row's height) drawing the label of a box
// row; the cell's control is the box, the check box or the login button.
const DialogRowKind kEditRow = {
    layout_rect_parent_width,  // row_place
    ui_widget_default_paint,   // row_paint: the fill, under the cell
    nullptr,                   // row_start: laid out by the list
    layout_rect_login_row,     // cell_place
    paint_login_cell,          // cell_paint: the row's colours and the box's label
    nullptr,                   // cell_start
    false,                     // cell_focusable: the list keeps the focus
};
const DialogRowKind kCheckRow = {
    layout_rect_parent_width,     // row_place
    ui_widget_default_paint,      // row_paint
    nullptr,                      // row_start
    layout_rect_login_check_row,  // cell_place: a check box's or the button's row
    paint_login_cell,             // cell_paint: the row's colours
    nullptr,                      // cell_start
    false,                        // cell_focusable
};

// One row of the dialog (id index + 1): the cell the caller puts its control in, the row kept.
Widget* add_login_row(int32_t index, const DialogRowKind& kind, Widget** cell_out)
{
    Widget* cell = dialog_row_create(g_login.list, kind, index + 1, nullptr);
    if (!cell)
        return nullptr;
    Widget* row = dialog_row_of_cell(cell);
    g_login.rows[index] = row;
    *cell_out = cell;
    return row;
}

bool finish_row(Widget* row, Widget* cell)
{
    if (!dialog_row_append(g_login.list, cell))
        return false;
    // Registered after the list's own handler, so it runs first (newest first). A row that would
    // not take it is left out (the dialog then cannot be built).
    if (app_register_handlers(cell, {{UI_MSG_LEFT_CLICK, on_cell_activated}}, "a login row") != 0) {
        (void)ui_list_remove_row(g_login.list, row);
        return false;
    }
    (void)ui_widget_bind_key(cell, UI_MSG_HOST_KEY_DOWN, 0, TK_KEY_ENTER, cell, UI_MSG_LEFT_CLICK);
    (void)ui_widget_bind_key(row, UI_MSG_HOST_KEY_DOWN, 0, TK_KEY_ENTER, cell, UI_MSG_LEFT_CLICK);
    return true;
}

Widget* add_edit_row(int32_t index, WidgetRectCallback place)
{
    Widget* cell = nullptr;
    Widget* row = add_login_row(index, kEditRow, &cell);
    if (!row)
        return nullptr;
    Rect none{0, 0, 0, 0};
    Widget* box = ui_widget_create(0, cell, &none, 1, 0, WIDGET_PANEL);
    if (!box) {
        (void)ui_widget_destroy(row);
        return nullptr;
    }
    (void)ui_widget_set_rect_callback(box, place);
    (void)ui_widget_set_paint_callback(box, paint_edit_box);
    if (app_register_handlers(box, {{UI_MSG_LEFT_CLICK, on_control_activated}}, "a login edit") !=
        0) {
        (void)ui_widget_destroy(row);
        return nullptr;
    }
    return finish_row(row, cell) ? box : nullptr;
}

Widget* add_check_row(int32_t index, const char* text, bool checked, UiHandler before)
{
    Widget* cell = nullptr;
    Widget* row = add_login_row(index, kCheckRow, &cell);
    if (!row)
        return nullptr;
    Rect none{0, 0, 0, 0};
    Widget* box = ui_checkbox_create(0, cell, &none, 1, 0, text);
    if (!box) {
        (void)ui_widget_destroy(row);
        return nullptr;
    }
    (void)ui_widget_set_rect_callback(box, layout_rect_login_remember);
    (void)ui_widget_set_font(box, app_theme()->font_normal_desc);
    (void)ui_checkbox_set_checked(box, checked ? 1 : 0);
    (void)ui_widget_set_focusable(box, 0);
    // After the box's own toggle handler: runs before it.
    if (app_register_handlers(box, {{UI_MSG_LEFT_CLICK, before}}, "a login check box") != 0) {
        (void)ui_widget_destroy(row);
        return nullptr;
    }
    return finish_row(row, cell) ? box : nullptr;
}

Widget* add_button_row()
{
    Widget* cell = nullptr;
    Widget* row = add_login_row(APP_LOGIN_ROW_BUTTON, kCheckRow, &cell);
    if (!row)
        return nullptr;
    Rect none{0, 0, 0, 0};
    Widget* button = ui_button_create(0, cell, &none, 1, 0, nullptr);
    if (!button) {
        (void)ui_widget_destroy(row);
        return nullptr;
    }
    (void)ui_widget_set_rect_callback(button, layout_rect_login_auto);
    (void)ui_widget_set_paint_callback(button, paint_login_button);
    if (app_register_handlers(button, {{UI_MSG_LEFT_CLICK, on_control_activated}},
                              "the login button") != 0) {
        (void)ui_widget_destroy(row);
        return nullptr;
    }
    return finish_row(row, cell) ? button : nullptr;
}

}  // namespace

int32_t app_open_login_dialog()
{
    if (g_login.window)
        return APP_DIALOG_OPEN;
    int32_t rc = 0;
    Window* window = open_dialog_window(app_paint_dialog_background, on_login_destroy, "login dialog", &rc);
    if (!window)
        return rc;
    std::memset(&g_login, 0, sizeof g_login);
    g_login.window = window;
    Widget* head = &window->widget;
    Rect none{0, 0, 0, 0};
    g_login.list = ui_list_create(kListId, head, &none, 1, 0);
    if (!g_login.list) {
        (void)ui_window_destroy(window);
        return OUT_OF_MEMORY;
    }
    (void)ui_widget_set_rect_callback(&g_login.list->widget, layout_rect_dialog_list);
    (void)ui_widget_set_bg_color(&g_login.list->widget, PAINT_NO_COLOUR);
    (void)ui_list_add_column(g_login.list, 0, 0, "han");

    char name[kSettingSize] = {};
    if (qvm_get_config_str(APP_KEY_MEMBER_NAME, name) == 0) {
        // An account longer than the member record keeps is cut there (at most 31 bytes).
        size_t n = std::strlen(name);
        std::memcpy(g_login.name, name, n < sizeof g_login.name - 1 ? n : sizeof g_login.name - 1);
    }
    char digest[kSettingSize] = {};
    if (stored_digest(digest, sizeof digest) && digest[0] != '\0')
        std::snprintf(g_login.password, sizeof g_login.password, "%s", APP_PASSWORD_DUMMY);
    std::memset(digest, 0, sizeof digest);

    g_login.name_box = add_edit_row(APP_LOGIN_ROW_NAME, layout_rect_login_name_edit);
    g_login.password_box = add_edit_row(APP_LOGIN_ROW_PASSWORD, layout_rect_login_password_edit);
    g_login.remember = add_check_row(APP_LOGIN_ROW_REMEMBER, kTextRemember,
                                     read_flag(APP_KEY_MEMBER_REMEMBER, 1), on_remember_clicked);
    g_login.auto_login = add_check_row(APP_LOGIN_ROW_AUTO, kTextAutoLogin,
                                       read_flag(APP_KEY_MEMBER_AUTO, 0), on_auto_clicked);
    g_login.button = add_button_row();
    if (!g_login.name_box || !g_login.password_box || !g_login.remember || !g_login.auto_login || !g_login.button) {
        KV_TRACE(TRACE_APP, "member: the login dialog cannot be built");
        (void)ui_window_destroy(window);
        return OUT_OF_MEMORY;
    }
    Widget* left = nullptr;
    Widget* right = nullptr;
    if ((rc = app_add_soft_keys(window, nullptr, nullptr, nullptr, app_close_window, &left, &right)) != 0) {
        (void)ui_window_destroy(window);
        return rc;
    }
    app_show_modal(window);
    select_row(APP_LOGIN_ROW_NAME);
    (void)ui_widget_set_focus(&g_login.list->widget);
    return 0;
}

Window* app_login_window()
{
    return g_login.window;
}

Widget* app_login_row(int32_t row)
{
    return g_login.window && row >= 0 && row < APP_LOGIN_ROWS ? g_login.rows[row] : nullptr;
}

const char* app_login_name_text()
{
    return g_login.name;
}

const char* app_login_password_text()
{
    return g_login.password;
}

bool app_login_password_typed()
{
    return g_login.password_typed;
}

int32_t app_login_activate(int32_t row)
{
    Widget* widget = app_login_row(row);
    Widget* cell = widget ? ui_list_cell_at(g_login.list, row, 0) : nullptr;
    if (!cell)
        return g_login.list ? int32_t(INVALID_ARGUMENT) : int32_t(APP_NOT_OPEN);
    return app_send_message(cell, UI_MSG_LEFT_CLICK, "a login row");
}

bool app_login_checked(int32_t row)
{
    if (!g_login.window)
        return false;
    if (row == APP_LOGIN_ROW_REMEMBER)
        return ui_checkbox_is_checked(g_login.remember);
    if (row == APP_LOGIN_ROW_AUTO)
        return ui_checkbox_is_checked(g_login.auto_login);
    return false;
}
