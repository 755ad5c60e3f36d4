// The files of a finished BT task and the BT file list.
#include "app/tasks/bt_files.h"

#include "app/app_common.h"
#include "app/app_status.h"
#include "app/shell/app_state.h"
#include "app/tasks/task_peers.h"
#include "app/tasks/file_kind.h"
#include "app/window/dialog_form.h"
#include "app/tasks/task_text.h"
#include "app/text/app_text.h"
#include "app/window/layout.h"
#include "app/window/dialog_look.h"
#include "app/shell/os_services.h"
#include "app/window/ui_helpers.h"

#include "base/text/codepage.h"
#include "base/text/format.h"
#include "base/trace/cause_words.h"
#include "base/trace/status_name.h"
#include "base/trace/trace.h"
#include "manager/qvm_api.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/ui/ui_context.h"
#include "toolkit/ui/ui_message.h"

#include <cstring>
#include <vector>

namespace {

// What marks a padding file's name.
constexpr char kPaddingMark[] = "_____padding_file_";
// The torrent's names as UTF-8 (the seed reader's encoding mode 2), as the sub-file paths take them.
constexpr int32_t kSeedModeUtf8 = 2;
// The selected row's fill.
constexpr uint32_t kSelectedFill = 0xff7aa7e4;
// Rows: the name from this left edge; the sizes in the last seven font sizes.
constexpr int32_t kRowTextLeft = 10;
// Counted in font sizes so that the column grows with the font: at size 12 it takes the row's last
// 84 pixels, and the name gets what lies between kRowTextLeft and that edge.
constexpr int32_t kSizeColumnFonts = 7;
constexpr size_t kSizesRoom = 20;
// Shared by every row, so the id cannot tell two rows apart; a click finds its file through the
// row widget's user data.
constexpr int32_t kRowId = 1;

// One row of the list: a file of the torrent the manager marks valid.
struct BtFileRow {
    char name[QVM_TEXT_FIELD * 2];  // GBK (raw when it does not convert)
    char path[QVM_TEXT_FIELD * 3];  // the file on the disk (phone path, GBK)
    uint64_t size;
    uint64_t downloaded;
    uint32_t state;  // the sub-file's, 0 waiting .. 3 failed
};

// The window's record (its user data): the form first (dialog_form_of), a copy of the task and
// the rows.
struct BtFileList {
    // dialog_form_of takes the window's user data for a form, which holds only while this stays
    // the first member.
    DialogForm form;
    // Taken when the list opens and not refreshed here: the header, the error code and the click's
    // check of the state show the task as it was then.
    QvmTaskInfo task;
    // One pool block owned by the record and freed in on_destroy. The row widgets keep pointers
    // into it, so it must not be moved or resized while the window lives.
    BtFileRow* rows;
    uint32_t count;
};

// Set once a list is fully built, and cleared by on_destroy when that same window goes.
Window* g_list_window = nullptr;

int32_t font_size()
{
    const AppTheme* t = app_theme();
    return t->font_normal_desc ? t->font_normal_desc->size : 12;
}

// Converts into a buffer of size bytes. When the conversion fails the raw bytes are kept, with one
// byte held back for the terminator: 300 bytes into a room of 256 leave 255 and the '\0'. A room
// of 0 is left untouched, since size - 1 would wrap around.
void to_gbk(const char* utf8, size_t length, char* out, size_t size)
{
    size_t written = size;
    if (utf8_to_gbk(utf8, length, out, &written) == 0)
        return;
    // Not convertible: the bytes as they are, cut to the room.
    if (size == 0)
        return;
    size_t n = length < size - 1 ? length : size - 1;
    memcpy(out, utf8, n);
    out[n] = '\0';
}

// Has the shape of BtFileVisit, so app_bt_each_file can call it; the path is all the play list
// needs. The hook is optional and is checked again here, at the call itself.
void add_to_play_list(void*, const TorrentSeedFileInfo*, const QvmBtFileInfo*, const char* path)
{
    if (const TaskPeers* peers = app_task_peers(); peers->play_list_add)
        peers->play_list_add(path);
}

void remove_from_play_list(void*, const TorrentSeedFileInfo*, const QvmBtFileInfo*, const char* path)
{
    if (const TaskPeers* peers = app_task_peers(); peers->play_list_remove)
        peers->play_list_remove(path);
}

// The visitor behind the file list; context is the vector being filled. It copies everything it
// keeps, because file, bt and path last no longer than the visit.
void collect_row(void* context, const TorrentSeedFileInfo* file, const QvmBtFileInfo* bt, const char* path)
{
    auto* rows = static_cast<std::vector<BtFileRow>*>(context);
    BtFileRow row{};
    to_gbk(file->name, file->name_length, row.name, sizeof row.name);
    (void)string_format(row.path, sizeof row.path, "%s", path);
    // A size of 0 from the manager gives way to the one the torrent states, so the row still shows
    // a whole size.
    row.size = bt->file_size != 0 ? bt->file_size : file->size;
    row.downloaded = bt->downloaded;
    row.state = bt->state;
    rows->push_back(row);
}

// Null for a widget outside a window or once on_destroy has cleared the user data. The cast is
// unchecked, so pass only widgets of the file list's window.
BtFileList* list_of(Widget* widget)
{
    Window* window = ui_window_of(widget);
    return window ? static_cast<BtFileList*>(ui_widget_get_user_data(&window->widget)) : nullptr;
}

// Draws title, folder and size from the record's copy of the task, each label and value joined
// into one text. Nothing but the background is drawn once the record is gone.
void paint_header(Widget* window, Image* canvas, const Rect* dirty)
{
    app_paint_dialog_background(window, canvas, dirty);
    auto* record = static_cast<BtFileList*>(ui_widget_get_user_data(window));
    const AppTheme* t = app_theme();
    if (!record || !t->style_normal_black)
        return;
    int32_t font = font_size();
    Size size{};
    (void)ui_widget_get_size(window, &size);
    const QvmTaskInfo& task = record->task;
    char name[QVM_TEXT_FIELD * 2] = {};
    to_gbk(task.file_name, strnlen(task.file_name, sizeof task.file_name), name, sizeof name);
    char file_size[24] = {};
    (void)app_format_size(task.file_size, APP_UNIT_B, file_size, sizeof file_size, 1);
    const char* lines[][2] = {
        {kTextSeedTitle, name}, {kTextSeedFolder, task.save_folder}, {kTextFieldSize, file_size}};
    // With a font of 12 the first line spans 5 to 19, and each later one is 14 high: 19 to 33,
    // then 33 to 47.
    Rect place{5, 5, size.width - 5, font + 7};
    for (const auto& pair : lines) {
        char text[QVM_TEXT_FIELD * 3] = {};
        (void)string_format(text, sizeof text, "%s%s", pair[0], pair[1]);
        (void)gfx_draw_text(canvas, t->style_normal_black, text, int32_t(std::strlen(text)), &place);
        // The size is the last line, so place stays on it for the error code below. The label is
        // compared as a pointer, not by its characters.
        if (pair[0] != kTextFieldSize) {
            place.top = place.bottom;
            place.bottom = place.top + font + 2;
        }
    }
    if (task.state == QVM_TASK_FAILED) {
        // On the size's line, right-aligned in a field 6.5 font sizes from the right edge.
        char text[48] = {};
        int n =
            string_format(text, sizeof text, "%s%d", kTextErrorCode, int32_t(task.failure_code));
        Rect code{size.width - font * 13 / 2, place.top, size.width - 5, place.bottom};
        // An estimate, not a measurement: half a font size and one pixel per character. At font 12
        // and a width of 240 the field runs from 162 to 235; eight characters count as 56 pixels,
        // so the text starts at 179. A text too long for the field keeps its left edge at 162.
        int32_t width = int32_t(std::strlen(text)) * (font / 2 + 1);
        if (code.right - width > code.left)
            code.left = code.right - width;
        if (n > 0)
            (void)gfx_draw_text(canvas, t->style_normal_black, text, int32_t(std::strlen(text)), &code);
    }
}

// Paints one file's row from the BtFileRow in the widget's user data: the highlight first, as it
// fills the whole row, then the name, then the sizes over it.
void paint_row(Widget* widget, Image* canvas, const Rect*)
{
    const AppTheme* t = app_theme();
    auto* row = static_cast<const BtFileRow*>(ui_widget_get_user_data(widget));
    if (!row || !t->style_normal_black)
        return;
    Size size{};
    (void)ui_widget_get_size(widget, &size);
    Rect all{0, 0, size.width, size.height};
    Widget* cell = widget->parent;
    // The parent cell's selection counts as well as the widget's own, since this widget covers the
    // cell and has to show the highlight for it.
    if ((cell && cell->selected) || widget->selected || widget->focused)
        (void)gfx_fill_rect(canvas, kSelectedFill, &all);
    int32_t column = size.width - kSizeColumnFonts * font_size();
    Rect name{kRowTextLeft, 0, column, size.height};
    (void)gfx_draw_text(canvas, t->style_normal_black, row->name, int32_t(std::strlen(row->name)), &name);
    char done[12] = {};
    char whole[12] = {};
    (void)app_format_size(row->downloaded, APP_UNIT_B, done, sizeof done, 1);
    (void)app_format_size(row->size, APP_UNIT_B, whole, sizeof whole, 1);
    char sizes[kSizesRoom] = {};
    (void)string_format(sizes, sizeof sizes, "%s/%s", done, whole);
    int32_t width = int32_t(std::strlen(sizes)) * (font_size() / 2 + 1);
    // Right-aligned by the same estimate as the error code, but never starting left of the column.
    // At font 12 in a row 240 wide the column begins at 156: eleven characters count as 77 pixels
    // and start at 163, thirteen count as 91 and start at 156.
    Rect at{size.width - width > column ? size.width - width : column, 0, size.width, size.height};
    (void)gfx_draw_text(canvas, t->style_normal_black, sizes, int32_t(std::strlen(sizes)), &at);
}

// Frees the rows before the record that points to them. The user data is cleared first, so that a
// later lookup finds null and not freed memory.
int32_t on_destroy(Widget* window, int32_t, uintptr_t, int32_t*)
{
    auto* record = static_cast<BtFileList*>(ui_widget_get_user_data(window));
    (void)ui_widget_set_user_data(window, nullptr);
    if (record) {
        (void)ui_pool_free(record->rows);
        (void)ui_pool_free(record);
    }
    // Compared before clearing, so that the end of one list window does not forget another that
    // was opened after it.
    if (g_list_window == reinterpret_cast<Window*>(window))
        g_list_window = nullptr;
    return 0;
}

}  // namespace

// The mark counts anywhere in the name, not just at its start; a null name is no padding file.
bool app_bt_is_padding(const char* name)
{
    return name && std::strstr(name, kPaddingMark) != nullptr;
}

// A linear search by the file_index field, which need not equal the position in the array. The
// result points into seed and is valid until that is freed.
const TorrentSeedFileInfo* app_bt_seed_file(const TorrentSeedInfo* seed, uint32_t index)
{
    for (uint32_t i = 0; seed && seed->files && i < seed->file_count; ++i) {
        if (seed->files[i].file_index == index)
            return &seed->files[i];
    }
    return nullptr;
}

// Reads the torrent, pairs each of the manager's sub-files with its torrent entry and calls fn for
// those that pass the checks. The torrent is freed before returning and path is reused for each
// file, so fn must copy whatever it wants to keep. A result of 0 can mean an unreadable torrent or
// no file that passed.
uint32_t app_bt_each_file(const QvmTaskInfo* info, BtFileVisit fn, void* context)
{
    const char* seed_path = qvm_get_task_seed_path(info->task_id);
    // Zeroed, so the trace below prints an empty path for a task that has no torrent.
    char seed_copy[QVM_TEXT_FIELD * 2] = {};
    if (seed_path)
        (void)string_format(seed_copy, sizeof seed_copy, "%s", seed_path);
    TorrentSeedInfo* seed = nullptr;
    int32_t rc = seed_path ? qvm_get_torrent_info(seed_copy, kSeedModeUtf8, &seed) : int32_t(APP_SEED_UNREADABLE);
    if (rc != 0 || !seed) {
        KV_TRACE(TRACE_APP, "task %u: torrent %s not read: %d", info->task_id, seed_copy, rc);
        return 0;
    }
    uint32_t visited = 0;
    // j is the manager's own numbering of the sub-files; bt.file_index is what leads to the
    // torrent's entry. A sub-file that fails a check is skipped and the walk goes on, so one bad
    // entry does not hide the rest.
    for (uint32_t j = 0; j < info->sub_file_count; ++j) {
        QvmBtFileInfo bt{};
        if (qvm_get_bt_file_info(info->task_id, j, &bt) != 0 || bt.valid != 1)
            continue;
        const TorrentSeedFileInfo* file = app_bt_seed_file(seed, bt.file_index);
        if (!file || app_bt_is_padding(file->name))
            continue;
        char path[QVM_TEXT_FIELD * 3] = {};
        if (int32_t refused = app_bt_sub_file_path(info, file, path, sizeof path); refused != 0) {
            KV_TRACE(TRACE_APP, "task %u: file %u has no usable path: %d", info->task_id, file->file_index, refused);
            continue;
        }
        fn(context, file, &bt, path);
        ++visited;
    }
    (void)qvm_free_torrent_info(seed);
    return visited;
}

void app_play_list_add_bt_files(const QvmTaskInfo* info)
{
    // Without the hook there is nothing to hand the files to, so the torrent is not even read.
    if (info->kind == QVM_KIND_BT && app_task_peers()->play_list_add)
        (void)app_bt_each_file(info, add_to_play_list, nullptr);
}

void app_play_list_remove_bt_files(const QvmTaskInfo* info)
{
    if (info->kind == QVM_KIND_BT && app_task_peers()->play_list_remove)
        (void)app_bt_each_file(info, remove_from_play_list, nullptr);
}

// Collects the rows first, then builds the record, the window and one widget per row, and shows
// the window last. A torrent without any row to show still opens, with its header alone.
int32_t app_open_bt_file_list(const QvmTaskInfo* info)
{
    std::vector<BtFileRow> rows;
    const char* seed_path = qvm_get_task_seed_path(info->task_id);
    // Read once just for the error code: app_bt_each_file, which reads the torrent again, returns
    // 0 both for a failure and for no files.
    TorrentSeedInfo* probe = nullptr;
    int32_t read = seed_path ? qvm_get_torrent_info(seed_path, kSeedModeUtf8, &probe) : int32_t(APP_SEED_UNREADABLE);
    if (read != 0 || !probe) {
        KV_TRACE(TRACE_APP, "task %u: no file list, the torrent %s cannot be read: %s (%d)", info->task_id,
                 seed_path ? seed_path : "(none)", status_name(read), read);
        // A reader that reports success without a torrent must still give the caller a code other
        // than 0.
        return read != 0 ? read : int32_t(APP_SEED_UNREADABLE);
    }
    (void)qvm_free_torrent_info(probe);
    (void)app_bt_each_file(info, collect_row, &rows);
    auto* record = tk_pool_new<BtFileList>();
    if (record && !rows.empty()) {
        record->rows = static_cast<BtFileRow*>(tk_pool_take(sizeof(BtFileRow) * rows.size()));
        if (record->rows) {
            // A plain byte copy is enough because BtFileRow holds only arrays and numbers. The
            // count follows only after the block exists, so it never promises rows that are not
            // there.
            std::memcpy(record->rows, rows.data(), sizeof(BtFileRow) * rows.size());
            record->count = uint32_t(rows.size());
        }
    }
    if (!record || (!rows.empty() && !record->rows) ||
        !dialog_form_open(&record->form, 0, app_close_window, nullptr)) {
        KV_TRACE(TRACE_APP, "task %u: no memory for the file list", info->task_id);
        if (record)
            (void)ui_pool_free(record->rows);
        (void)ui_pool_free(record);
        return OUT_OF_MEMORY;
    }
    record->task = *info;
    DialogForm* form = &record->form;
    Widget* head = &form->window->widget;
    (void)ui_widget_set_user_data(head, record);
    (void)ui_widget_set_paint_callback(head, paint_header);
    if (int32_t rc =
            app_register_handlers(head, {{UI_MSG_DESTROY, on_destroy}}, "the BT file list")) {
        (void)on_destroy(head, UI_MSG_DESTROY, 0, nullptr);
        (void)ui_window_destroy(form->window);
        return rc;
    }
    (void)ui_widget_set_rect_callback(&form->list->widget, layout_rect_bt_files_list);
    for (uint32_t r = 0; r < record->count; ++r) {
        Widget* cell = dialog_form_cell(form, kRowId, "");
        if (!cell)
            break;
        // A placeholder; the row's real size is left to layout_rect_fill_parent.
        Rect place{0, 0, 1, 1};
        Widget* row = ui_widget_create(0, cell, &place, 1, 0, WIDGET_PANEL);
        if (!row)
            break;
        (void)ui_widget_set_rect_callback(row, layout_rect_fill_parent);
        (void)ui_widget_set_user_data(row, &record->rows[r]);
        (void)ui_widget_set_paint_callback(row, paint_row);
        // A row that would not answer a tap is left out, as dialog_form_add leaves out its own.
        if (app_register_handlers(row, {{UI_MSG_LEFT_CLICK, app_on_bt_file_list_item}},
                                  "a BT file row") != 0)
            row = nullptr;
        if (!dialog_form_add(form, cell, row))
            break;
    }
    // Summed for the trace alone.
    uint64_t whole = 0, downloaded = 0;
    for (uint32_t r = 0; r < record->count; ++r) {
        whole += record->rows[r].size;
        downloaded += record->rows[r].downloaded;
    }
    KV_TRACE(TRACE_APP, "task %u: file list of %u rows, %llu of %llu bytes downloaded", info->task_id,
             record->count, static_cast<unsigned long long>(downloaded), static_cast<unsigned long long>(whole));
    g_list_window = form->window;
    dialog_form_show(form);
    return 0;
}

// True means the task was dealt with, even if the list was refused, because the user has then been
// told why; the caller must not show details of its own on top.
bool app_bt_show_details(const QvmTaskInfo* info)
{
    if (info->kind != QVM_KIND_BT)
        return false;
    if (int32_t rc = app_open_bt_file_list(info); rc != 0)
        app_bt_file_list_refused(info, rc);
    else
        KV_TRACE(TRACE_APP, "detail of task %u shown: its BT file list", info->task_id);
    return true;
}

void app_bt_file_list_refused(const QvmTaskInfo* info, int32_t code)
{
    char cause[64] = {};
    (void)cause_words_gbk(code, cause, sizeof cause);
    // kTextBtFilesFailed is itself the format and takes the cause words as its argument.
    char text[128] = {};
    (void)string_format(text, sizeof text, kTextBtFilesFailed, cause);
    KV_TRACE(TRACE_APP, "task %u: no BT file list: %s (%d)", info->task_id, status_name(code), code);
    app_message(text);
}

Window* app_bt_file_list_window()
{
    return g_list_window;
}

// The pointers handed out lead into the open list's record and die with its window. On false the
// four outputs are left as they were; on true all of them are written, so none may be null.
bool app_bt_file_list_row(uint32_t row, const char** name, const char** path, uint64_t* size, uint64_t* downloaded)
{
    const BtFileList* record =
        g_list_window ? static_cast<const BtFileList*>(ui_widget_get_user_data(&g_list_window->widget)) : nullptr;
    if (!record || row >= record->count)
        return false;
    const BtFileRow& r = record->rows[row];
    *name = r.name;
    *path = r.path;
    *size = r.size;
    *downloaded = r.downloaded;
    return true;
}

int32_t app_on_bt_file_list_item(Widget* target, int32_t, uintptr_t, int32_t*)
{
    BtFileList* record = list_of(target);
    auto* row = static_cast<const BtFileRow*>(ui_widget_get_user_data(target));
    if (!record || !row || record->task.state != QVM_TASK_SUCCEEDED)
        return 0;
    // The category is judged by the name shown. A music file does not fall through to the opener,
    // even when no player hook is set.
    if (app_file_category(row->name) == APP_CATEGORY_MUSIC) {
        if (const TaskPeers* peers = app_task_peers(); peers->play_file)
            peers->play_file(row->path);
        return 0;
    }
    if (app_open_for_user(row->path) != 0)
        KV_TRACE(TRACE_APP, "task %u: the opener did not take %s", record->task.task_id, row->path);
    return 0;
}
