// The offline option of the new-task dialogs (see offline_page.h): the space row of a dialog, its
// check at the offline service and its bar of the space pictures, the confirmation's test of the
// figures, and the submission of the task.
#include "app/offline/offline_page.h"
#include "app/offline/offline_internal.h"

#include "app/app_common.h"
#include "app/app_status.h"
#include "app/shell/app_state.h"
#include "app/tasks/new_task.h"
#include "app/text/app_text.h"
#include "app/window/dialog_form.h"
#include "app/window/layout.h"
#include "app/window/screen_class.h"
#include "app/window/ui_helpers.h"

#include "toolkit/controls/button.h"
#include "toolkit/controls/check_box.h"
#include "toolkit/controls/label.h"
#include "toolkit/gfx/blend.h"
#include "toolkit/gfx/draw.h"
#include "toolkit/toolkit_pool.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/widget/list_widget.h"
#include "toolkit/widget/widget_paint.h"

#include "base/text/format.h"
#include "base/trace/trace.h"

#include <cstring>

using namespace offline_detail;

namespace {

// The longest link a check carries.
constexpr size_t kCheckUrlMax = 511;
// A link shorter than this is no link ("ftp://" is not one).
constexpr size_t kLinkMin = 8;

OfflineSpaceRecord* space_record()
{
    Widget* label = app_offline_widgets()->space_label;
    return label ? static_cast<OfflineSpaceRecord*>(ui_widget_get_user_data(label)) : nullptr;
}

// The label goes with its row or its dialog: its check is cancelled and its record freed.
int32_t on_space_label_destroy(Widget* label, int32_t, uintptr_t, int32_t*)
{
    auto* record = static_cast<OfflineSpaceRecord*>(ui_widget_get_user_data(label));
    (void)ui_widget_set_user_data(label, nullptr);
    if (record) {
        if (record->pending)
            (void)offline_cancel_request(record->pending);
        (void)ui_pool_free(record);
    }
    if (app_offline_widgets()->space_label == label)
        app_offline_widgets()->space_label = nullptr;
    return 0;
}

void show_confirm(DialogForm* form, bool shown)
{
    if (!form || !form->ok_key)
        return;
    (void)ui_widget_show(form->ok_key, shown ? 1 : 0);
    (void)ui_widget_invalidate(form->ok_key);
}

void remove_space_row(DialogForm* form)
{
    Widget* row = form ? dialog_form_row(form, APP_ROW_OFFLINE_SPACE) : nullptr;
    if (row)
        (void)ui_list_remove_row(form->list, row);
    if (form)
        (void)ui_widget_invalidate(&form->window->widget);
}

// The space label: a frame of the white pictures, over it the share of the remaining space the
// link needs in green (all of it at 100 %), all red when it needs more or the space is unknown;
// nothing over the frame while the check runs; the figures inside its round ends. A screen class
// whose skin has no space pictures shows the figures alone.
void paint_space_label(Widget* label, Image* canvas, const Rect*)
{
    const AppTheme* t = app_theme();
    auto* record = static_cast<const OfflineSpaceRecord*>(ui_widget_get_user_data(label));
    Size size{};
    (void)ui_widget_get_size(label, &size);
    // The bar's pictures have one height per class: centred in the label (taller in some turned
    // records).
    Size piece{0, size.height};
    if (t->space_track_left)
        (void)gfx_image_get_size(t->space_track_left, &piece);
    int32_t top = (size.height - piece.height) / 2;
    Rect all{0, top, size.width, top + piece.height};
    if (t->space_track_left && t->space_track_right)
        app_blit_bar(canvas, t->space_track_left, t->space_track_middle, t->space_track_right,
                     &all);
    bool known = record && !record->pending && record->needed != 0;
    if (known && record->available != 0 && record->needed < record->available &&
        t->space_needed_left) {
        Size left{};
        (void)gfx_image_get_size(t->space_needed_left, &left);
        int32_t width = int32_t(uint64_t(size.width) * record->needed / record->available);
        app_blit_at(canvas, t->space_needed_left, 0, top);
        Rect middle{left.width, top, width, all.bottom};
        if (t->space_needed_middle && middle.right > middle.left)
            (void)gfx_blit_tiled(canvas, t->space_needed_middle, &middle, nullptr, 255,
                                 BLEND_ALPHA);
    } else if (known && record->needed == record->available && t->space_needed_left) {
        app_blit_bar(canvas, t->space_needed_left, t->space_needed_middle, t->space_needed_right,
                     &all);
    } else if (known && t->space_short_left) {
        app_blit_bar(canvas, t->space_short_left, t->space_short_middle, t->space_short_right,
                     &all);
    }
    char text[128] = {};
    if (ui_button_text_length(label) > 0 && size_t(ui_button_text_length(label)) < sizeof text)
        (void)ui_button_get_text(label, text);
    if (!t->style_normal_black || !text[0])
        return;
    // Inside the round ends.
    int32_t inset = std::max(2, piece.height / 2);
    Rect place{inset, 0, size.width - inset, size.height};
    (void)gfx_draw_text(canvas, t->style_normal_black, text, int32_t(std::strlen(text)), &place);
}

Widget* add_space_row(DialogForm* form)
{
    Widget* cell = dialog_form_cell(form, APP_ROW_OFFLINE_SPACE, "");
    if (!cell)
        return nullptr;
    void* block = nullptr;
    if (ui_pool_alloc(sizeof(OfflineSpaceRecord), &block) != 0 || !block) {
        (void)ui_widget_destroy(cell);
        return nullptr;
    }
    auto* record = static_cast<OfflineSpaceRecord*>(block);
    std::memset(record, 0, sizeof *record);
    Rect place = layout_current()->rc_dialog_edit;
    Widget* label = ui_button_create(0, cell, &place, 1, 0, kTextCalculating);
    if (!label) {
        (void)ui_pool_free(record);
        (void)ui_widget_destroy(cell);
        return nullptr;
    }
    (void)ui_widget_set_user_data(label, record);
    (void)ui_widget_set_paint_callback(label, paint_space_label);
    (void)ui_widget_set_bg_color(label, PAINT_NO_COLOUR);  // the row's colours beside the bar
    if (app_register_handlers(label, {{UI_MSG_DESTROY, on_space_label_destroy}}, "the space row") !=
        0) {
        (void)ui_widget_destroy(label);
        (void)ui_pool_free(record);
        label = nullptr;  // the row is left out
    }
    if (!dialog_form_add(form, cell, label))
        return nullptr;
    app_offline_widgets()->space_label = label;
    return label;
}

}  // namespace

namespace offline_detail {

void space_check_done(const OfflineCheckReply* reply, Widget* label)
{
    OfflineSpaceRecord* record = space_record();
    if (!reply || !label || label != app_offline_widgets()->space_label || !record)
        return;
    record->pending = nullptr;
    record->available = reply->available_space;
    record->needed = reply->filesize;
    record->gold_beans = reply->gold_need_num;
    record->silver_beans = reply->need_silver_num;
    record->file_type = reply->file_type;
    (void)string_format(record->cid, sizeof record->cid, "%s", reply->cid);
    (void)string_format(record->gcid, sizeof record->gcid, "%s", reply->gcid);
    char text[128] = {};
    app_offline_space_text(record->available, record->needed, text, sizeof text);
    (void)ui_button_set_text(label, text);
    (void)ui_widget_invalidate(label);
    KV_TRACE(TRACE_APP, "offline: the space check answered: %llu of %llu bytes needed",
             static_cast<unsigned long long>(record->needed), static_cast<unsigned long long>(record->available));
    // Shown also when the space is short: "确定" then says so (app_offline_ready).
    show_confirm(dialog_form_of(label), true);
}

void space_check_failed(Widget* label)
{
    if (label && label == app_offline_widgets()->space_label) {
        if (OfflineSpaceRecord* record = space_record())
            record->pending = nullptr;
        DialogForm* form = dialog_form_of(label);
        if (form && !form->offline_page) {
            if (Widget* box = form ? dialog_form_control(form, APP_ROW_OFFLINE) : nullptr) {
                (void)ui_checkbox_set_checked(box, 0);
                (void)ui_widget_invalidate(box);
                if (Widget* normal = dialog_form_control(form, APP_ROW_NORMAL); normal && !ui_checkbox_is_checked(normal)) {
                    (void)ui_checkbox_set_checked(normal, 1);
                    (void)ui_widget_invalidate(normal);
                }
            }
            show_confirm(form, true);
            remove_space_row(form);
        }
    }
    app_message(kTextOfflineCheckFailed);
}

}  // namespace offline_detail

bool app_offline_option(DialogForm* form, const char* link, bool ticking)
{
    if (!form)
        return false;
    if (!ticking) {
        show_confirm(form, true);
        if (app_offline_widgets()->space_label)
            remove_space_row(form);
        return true;
    }
    if (!link || std::strlen(link) < kLinkMin) {
        (void)app_confirm_box(kTextNeedLink, uint32_t(std::strlen(kTextNeedLink)), app_close_window,
                              app_close_window);
        return false;
    }
    // A check carries at most kCheckUrlMax bytes of the link.
    char url[kCheckUrlMax + 1] = {};
    (void)string_format(url, sizeof url, "%s", link);
    if (app_offline_widgets()->space_label)
        remove_space_row(form);
    Widget* label = add_space_row(form);
    if (!label)
        return false;
    show_confirm(form, false);
    OfflineRequest* request = nullptr;
    int32_t rc = offline_check_url(url, uint32_t(std::strlen(url)), nullptr, label, &request);
    if (rc != 0) {
        KV_TRACE(TRACE_APP, "offline: the check of %s cannot be sent: %d", url, rc);
        // Nothing will answer: the failure is shown as a failed check.
        space_check_failed(label);
        return false;
    }
    if (OfflineSpaceRecord* record = space_record())
        record->pending = request;
    (void)ui_widget_invalidate(&form->window->widget);
    return true;
}

bool app_offline_ready(DialogForm*)
{
    const OfflineSpaceRecord* record = space_record();
    if (record && record->pending) {
        app_message(kTextCalculating);
        return false;
    }
    if (!record || !record->cid[0]) {
        // No figures to commit with: the check failed or never ran.
        app_message(kTextOfflineCheckFailed);
        return false;
    }
    if (record->needed > record->available) {
        KV_TRACE(TRACE_APP, "offline: the space is short: nothing committed");
        app_message(kTextOfflineSpaceShort);
        return false;
    }
    return true;
}

int32_t app_offline_submit(const char* link, const char* name)
{
    OfflineSpaceRecord empty{};
    const OfflineSpaceRecord* figures = space_record();
    if (!figures)
        figures = &empty;
    OfflineTask* task = nullptr;
    int32_t rc = offline_add_task(&task, link, name, figures->cid, figures->gcid, figures->needed, figures->file_type);
    if (rc == 0) {
        rc = offline_commit_task(task, 0, 0);
        if (rc != 0)
            (void)offline_remove_task(task);
    }
    if (rc != 0) {
        KV_TRACE(TRACE_APP, "offline: the commit of %s cannot be sent: %d", link ? link : "", rc);
        app_message(kTextOfflineCommitNotSent);
    }
    return rc;
}

void app_offline_space_text(uint64_t available, uint64_t needed, char* out, size_t size)
{
    char have[20] = {}, need[20] = {};
    (void)app_format_size(available, APP_UNIT_B, have, sizeof have, 1);
    (void)app_format_size(needed, APP_UNIT_B, need, sizeof need, 1);
    int32_t cls = app_get_screen_info()->screen_class;
    (void)string_format(out, size, cls >= 1 && cls <= 3 ? kTextSpaceShort : kTextSpaceLong, have,
                        need);
}
