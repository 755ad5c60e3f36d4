// The BT dialog and the torrent's file selection (see new_task.h).
#include "app/tasks/new_task.h"
#include "app/tasks/new_task_internal.h"
#include "app/tasks/task_text.h"

#include "app/shell/app_state.h"
#include "app/shell/os_services.h"
#include "app/text/app_text.h"
#include "app/window/dialog_form.h"
#include "app/window/dialog_look.h"
#include "app/window/layout.h"
#include "app/window/ui_helpers.h"

#include "toolkit/controls/check_box.h"
#include "toolkit/controls/label.h"
#include "toolkit/dialog/dialog_support.h"
#include "toolkit/gfx/draw.h"
#include "toolkit/text/text_fit.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/widget/list_widget.h"

#include "manager/qvm_api.h"

#include "base/text/format.h"
#include "base/trace/trace.h"

#include <cstring>
#include <string>

using namespace new_task_detail;

namespace {

constexpr char kPadding[] = "_____padding_file_";

// The torrent's file-selection dialog.
struct BtSelection {
    DialogForm form;
    char* seed_path;
    char* folder;
    uint64_t total;  // of the checked files
    TorrentSeedInfo* info;
};

// ---- The BT dialogs --------------------------------------------------------------------------------

// The torrent row: the chooser, or the path typed.
int32_t on_seed_click(Widget* edit, int32_t id, uintptr_t param, int32_t* handled)
{
    if (!hooks().choose_torrent)
        return on_edit_click(edit, id, param, handled);
    char path[QVM_SEED_PATH_MAX + 1] = {};
    if (hooks().choose_torrent(path, sizeof path) != 0)
        return 0;
    if (is_torrent_file(path)) {
        // A file the phone's folders do not hold: taken into the download folder first.
        char taken[QVM_SEED_PATH_MAX + 1] = {};
        if (int32_t rc = take_in_outside_torrent(path, taken, sizeof taken); rc != 0) {
            say_seed_not_taken(path, rc);
            return 0;
        }
        std::memcpy(path, taken, sizeof path);
    }
    (void)ui_edit_set_text(edit, path);
    (void)ui_widget_invalidate(edit);
    return 0;
}

int32_t on_bt_ok(Widget* target, int32_t, uintptr_t, int32_t* handled)
{
    if (handled)
        *handled = 1;
    DialogForm* form = dialog_form_of(target);
    if (!form)
        return 0;
    char path[QVM_SEED_PATH_MAX + 1];
    char folder[kFolderMax + 1];
    text_of(dialog_form_control(form, APP_ROW_LINK), path, sizeof path);
    if (!path[0]) {
        app_message(kTextNeedSeed);
        dialog_form_focus(form, APP_ROW_LINK);
        return 0;
    }
    if (!read_folder(form, folder))
        return 0;
    TorrentSeedInfo* info = nullptr;
    int32_t rc = qvm_get_torrent_info(path, 2, &info);
    if (rc != 0) {
        app_show_create_error(rc);
        return 0;
    }
    (void)app_close_window(&form->window->widget, 0, 0, nullptr);
    (void)app_open_bt_file_dialog(path, std::strlen(path), folder, std::strlen(folder), info);
    return 0;
}

// A file row of the selection: one line of the normal font, the check box across it, as wide as
// the list gives its rows (its width less the room of its scroll bar).
int32_t layout_seed_row(void*, const Rect* parent, Rect* rect)
{
    const AppTheme* t = app_theme();
    int32_t height = (t->font_normal_desc ? t->font_normal_desc->size : 12) + 12;
    *rect = Rect{0, 0, parent->right - parent->left - LIST_BAR_ROOM, height};
    return 0;
}

// The check box inside its row: from the column's inset on, a pixel from the row's edges.
constexpr int32_t kSeedInset = 4;

int32_t layout_seed_box(void*, const Rect* parent, Rect* rect)
{
    *rect = Rect{kSeedInset, 2, parent->right - parent->left - kSeedInset, parent->bottom - parent->top - 2};
    return 0;
}

// A selected file row: pale, with the primary left edge, as the choice lists mark theirs (the
// dialog rows' highlight is drawn for their height, four times a file row's at 480 wide).
void paint_seed_cell(Widget* cell, Image* canvas, const Rect*)
{
    Widget* row = ui_widget_get_parent(cell);
    if (!row || !ui_widget_is_selected(row))
        return;
    Size size{};
    (void)ui_widget_get_size(cell, &size);
    Rect all{0, 0, size.width, size.height};
    Rect edge{0, 0, DIALOG_SELECTED_EDGE, size.height};
    (void)gfx_fill_rect(canvas, DIALOG_SELECTED_ROW, &all);
    (void)gfx_fill_rect(canvas, DIALOG_FOCUS, &edge);
}

// A file's row with its check box, sized before the list takes it: the list places its rows by
// the heights they have then (a row resized after the list had placed it stayed where its own
// place put it, at the list's top, where the files past the view were drawn over the first one).
Widget* add_seed_row(DialogForm* form, const char* label, bool checked)
{
    Widget* cell = dialog_form_cell(form, APP_ROW_SEED_FILE, "");
    if (!cell)
        return nullptr;
    Widget* row = ui_widget_get_parent(cell);
    Rect list_rect{}, row_rect{}, box_rect{};
    (void)ui_widget_get_local_rect(&form->list->widget, &list_rect);
    (void)layout_seed_row(nullptr, &list_rect, &row_rect);
    (void)layout_seed_box(nullptr, &row_rect, &box_rect);
    (void)ui_widget_set_rect_callback(row, layout_seed_row);
    (void)ui_widget_set_rect_callback(cell, layout_rect_fill_parent);
    for (Widget* w : {row, cell})
        (void)ui_widget_set_rect(w, &row_rect);
    (void)ui_widget_set_paint_callback(cell, paint_seed_cell);
    Widget* box = ui_checkbox_create(0, cell, &box_rect, 1, 0, label);
    if (box)
        (void)ui_checkbox_set_checked(box, checked ? 1 : 0);
    if (!dialog_form_add(form, cell, box))
        return nullptr;
    (void)ui_widget_set_rect_callback(box, layout_seed_box);
    (void)ui_widget_set_rect(box, &box_rect);
    return box;
}

bool is_padding(const TorrentSeedFileInfo& file)
{
    return file.name && std::strstr(file.name, kPadding) != nullptr;
}

// The file-selection header's lines: title, folder, the checked files' size, free space, the
// prompt, each a line of the normal font and two pixels, from kHeaderTop.
constexpr int32_t kHeaderTop = 5;

int32_t header_line()
{
    const AppTheme* t = app_theme();
    return (t->font_normal_desc ? t->font_normal_desc->size : 12) + 2;
}

void paint_bt_header(Widget* window, Image* canvas, const Rect* dirty)
{
    app_paint_dialog_background(window, canvas, dirty);
    auto* record = static_cast<BtSelection*>(ui_widget_get_user_data(window));
    const AppTheme* t = app_theme();
    if (!record || !t->style_normal_black || !t->font_normal_desc)
        return;
    int32_t line = header_line();
    char title[TORRENT_TITLE_SIZE * 2] = {};
    to_gbk(record->info->title, title, sizeof title);
    char total[24] = {};
    (void)app_format_size(record->total, APP_UNIT_B, total, sizeof total, 1);
    char free_space[24] = {};
    (void)app_format_size(app_free_space(record->folder), APP_UNIT_B, free_space, sizeof free_space, 1);
    const char* lines[][2] = {
        {kTextSeedTitle, title}, {kTextSeedFolder, record->folder},
        {kTextFieldSize, total}, {kTextSeedFree, free_space},
        {kTextSeedChoose, ""},
    };
    // The lines begin where the file rows' check boxes do, and end where the rows do.
    const Rect& column = layout_current()->rc_dialog_list;
    int32_t top = kHeaderTop;
    for (const auto& pair : lines) {
        // The folder keeps its end, the folder it names; the others their start.
        Rect place{column.left + kSeedInset, top, column.right - kSeedInset, top + line};
        app_draw_field(canvas, t->style_normal_black, pair[0], pair[1], place,
                       pair[1] == record->folder ? TEXT_CUT_START : TEXT_CUT_END);
        top += line;
    }
}

// A file's check box: checking a file over 2 GB is refused; the total follows the boxes.
int32_t on_seed_file_click(Widget* box, int32_t, uintptr_t, int32_t*)
{
    Window* window = ui_window_of(ui_widget_top_window(box));
    auto* record = window ? static_cast<BtSelection*>(ui_widget_get_user_data(&window->widget)) : nullptr;
    auto* file = static_cast<const TorrentSeedFileInfo*>(ui_widget_get_user_data(box));
    if (!record || !file)
        return 0;
    // This runs before the box toggles (newer handlers first): a checked box is being cleared.
    if (ui_checkbox_is_checked(box)) {
        record->total -= file->size;
    } else if (file->size > APP_BT_FILE_MAX) {
        // Marked now, the toggle that follows leaves it cleared.
        (void)ui_checkbox_set_checked(box, 1);
        app_message(kTextTooLarge);
    } else {
        record->total += file->size;
    }
    (void)ui_widget_invalidate(&window->widget);
    return 0;
}

int32_t on_bt_file_destroy(Widget* window, int32_t, uintptr_t, int32_t*)
{
    auto* record = static_cast<BtSelection*>(ui_widget_get_user_data(window));
    if (!record)
        return 0;
    (void)qvm_free_torrent_info(record->info);
    (void)ui_pool_free(record->folder);
    (void)ui_pool_free(record->seed_path);
    (void)ui_widget_set_user_data(window, nullptr);
    (void)ui_pool_free(record);
    return 0;
}

int32_t on_bt_file_ok(Widget* target, int32_t, uintptr_t, int32_t* handled)
{
    if (handled)
        *handled = 1;
    Window* window = ui_window_of(target);
    auto* record = window ? static_cast<BtSelection*>(ui_widget_get_user_data(&window->widget)) : nullptr;
    if (!record)
        return 0;
    auto* indices = static_cast<uint32_t*>(tk_pool_take(sizeof(uint32_t) * (record->info->file_count + 1)));
    if (!indices)
        return 0;
    uint32_t count = 0;
    int32_t rows = ui_list_item_count(record->form.list);
    for (int32_t i = 0; i < rows; ++i) {
        Widget* row = ui_list_row_at(record->form.list, i);
        Widget* box = row ? static_cast<Widget*>(ui_widget_get_user_data(row)) : nullptr;
        auto* file = box ? static_cast<const TorrentSeedFileInfo*>(ui_widget_get_user_data(box)) : nullptr;
        if (file && ui_checkbox_is_checked(box))
            indices[count++] = file->file_index;
    }
    int32_t made = count == 0 ? 0 : vz_ensure_dir(record->folder);
    if (count == 0 || made != 0) {
        (void)ui_pool_free(indices);
        if (made != 0)
            show_folder_not_made(record->folder, made);
        return 0;
    }
    QvmCreateTaskParam param{};
    param.kind = QVM_KIND_BT;
    param.seed_path = record->seed_path;
    param.seed_path_length = uint32_t(std::strlen(record->seed_path));
    param.selected_files = indices;
    param.selected_count = count;
    param.save_folder = record->folder;
    param.save_folder_length = uint32_t(std::strlen(record->folder));
    uint32_t task_id = 0;
    int32_t rc = qvm_create_task(&param, &task_id);
    KV_TRACE(TRACE_APP, "torrent %s: %u of %u files chosen (first %u), task %u: %d", record->seed_path, count,
             record->info->file_count, indices[0], task_id, rc);
    (void)ui_pool_free(indices);
    (void)app_close_window(&window->widget, 0, 0, nullptr);
    if (rc != 0) {
        app_show_create_error(rc);
        return 0;
    }
    show_new_task(task_id);
    show_added(false);
    return 0;
}

// A torrent always downloads here: its folder row shows on the offline page too.
const TaskDialogRows kBtRows = {kTextFieldSeed, int32_t(QVM_SEED_PATH_MAX), on_seed_click, false, false, false, false,
                                TEXT_CUT_START};

}  // namespace

int32_t app_open_bt_dialog(const char* torrent_path)
{
    PlainDialog* record = nullptr;
    if (int32_t rc = open_dialog_record(0, on_bt_ok, app_close_window, on_plain_destroy, &record); rc != 0)
        return rc;
    DialogForm* form = &record->form;
    char path[QVM_SEED_PATH_MAX + 1] = {};
    if (torrent_path)
        to_gbk(torrent_path, path, sizeof path);
    add_task_rows(form, kBtRows, path, "", nullptr);
    dialog_form_show(form);
    return 0;
}

int32_t app_open_bt_file_dialog(const char* seed_path, size_t seed_path_length, const char* folder,
                                size_t folder_length, TorrentSeedInfo* info)
{
    auto* record = tk_pool_new<BtSelection>();
    if (record) {
        record->seed_path = pool_copy(seed_path, seed_path_length);
        record->folder = pool_copy(folder, folder_length);
    }
    if (!record || !record->seed_path || !record->folder ||
        !dialog_form_open(&record->form, 0, on_bt_file_ok, app_close_window)) {
        KV_TRACE(TRACE_APP, "file selection of %s: no memory", std::string(seed_path, seed_path_length).c_str());
        if (record) {
            (void)ui_pool_free(record->seed_path);
            (void)ui_pool_free(record->folder);
        }
        (void)ui_pool_free(record);
        (void)qvm_free_torrent_info(info);
        return OUT_OF_MEMORY;
    }
    record->info = info;
    DialogForm* form = &record->form;
    Widget* head = &form->window->widget;
    (void)ui_widget_set_user_data(head, record);
    (void)ui_widget_set_paint_callback(head, paint_bt_header);
    if (int32_t rc = app_register_handlers(head, {{UI_MSG_DESTROY, on_bt_file_destroy}},
                                           "the BT file selection")) {
        (void)on_bt_file_destroy(head, UI_MSG_DESTROY, 0, nullptr);
        (void)ui_window_destroy(form->window);
        return rc;
    }
    // The list below the header's five lines (layout_rect_bt_select_list: five of
    // header_line() from kHeaderTop, and two pixels).
    Rect list_rect{};
    (void)layout_rect_bt_select_list(nullptr, nullptr, &list_rect);
    (void)ui_widget_set_rect_callback(&form->list->widget, layout_rect_bt_select_list);
    (void)ui_widget_set_rect(&form->list->widget, &list_rect);
    for (uint32_t i = 0; i < info->file_count; ++i) {
        TorrentSeedFileInfo& file = info->files[i];
        if (is_padding(file))
            continue;
        char label[APP_FILE_NAME_MAX + 40] = {};
        char name[APP_FILE_NAME_MAX + 1] = {};
        to_gbk(file.name ? file.name : "", name, sizeof name);
        char size_text[24] = {};
        (void)app_format_size(file.size, APP_UNIT_B, size_text, sizeof size_text, 1);
        (void)string_format(label, sizeof label, "%s  (%s)", name, size_text);
        Widget* box = add_seed_row(form, label, file.size > APP_BT_FILE_SMALL && file.size <= APP_BT_FILE_MAX);
        if (!box)
            continue;
        (void)ui_widget_set_user_data(box, &file);
        if (!handle_or_drop_row(form, box, UI_MSG_LEFT_CLICK, on_seed_file_click,
                                "a torrent file row"))
            continue;
        if (ui_checkbox_is_checked(box))
            record->total += file.size;
    }
    dialog_form_show(form);
    return 0;
}
