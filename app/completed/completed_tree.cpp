// The completed page's tree: categories by extension, the manager's tree read and repaired at
// start-up, task nodes added and removed in both trees, and the rows' paints.
#include "app/completed/completed_tree.h"

#include "app/shell/app_state.h"
#include "app/app_status.h"
#include "app/tasks/bt_files.h"
#include "app/completed/completed_actions.h"
#include "app/tasks/task_peers.h"
#include "app/tasks/task_row.h"
#include "app/tasks/task_text.h"
#include "app/text/app_text.h"
#include "app/window/layout.h"
#include "app/window/screen_class.h"
#include "app/window/ui_helpers.h"

#include "base/text/codepage.h"
#include "base/trace/trace.h"
#include "manager/manager_status.h"
#include "manager/qvm_api.h"
#include "toolkit/gfx/blend.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/ui/key_codes.h"
#include "toolkit/ui/ui_message.h"
#include "toolkit/window/key_binding.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The category names (GBK) as the manager's tree stores them, in APP_CATEGORY_* order.
constexpr const char* kCategoryNames[APP_CATEGORY_COUNT] = {
    kTextCategoryRecent, kTextCategoryVideo,    kTextCategoryMusic,
    kTextCategoryBooks,  kTextCategorySoftware, kTextCategoryOther,
};

// The manager tree's root.
constexpr uint32_t kRootNode = 1;

// Left edges of the row texts.
constexpr int32_t kCategoryTextLeft = 3;
constexpr int32_t kTaskTextLeft = 5;
// Rows of the categories found at start-up (buffer of the children read).
constexpr uint32_t kChildrenRoom = 16;

struct CompletedTreeState {
    uint32_t category[APP_CATEGORY_COUNT] = {};  // the manager's node ids of the six categories
    WidgetPaint tree_paint = nullptr;  // the tree's own paint, which paint_tree runs first
};
CompletedTreeState g_tree;

TreeList* completed_tree()
{
    return ui_tree_of(app_completed_widgets()->tree);
}

void put_u32_le(uint8_t out[4], uint32_t value)
{
    out[0] = uint8_t(value);
    out[1] = uint8_t(value >> 8);
    out[2] = uint8_t(value >> 16);
    out[3] = uint8_t(value >> 24);
}

uint32_t node_of(const Widget* widget)
{
    return uint32_t(reinterpret_cast<uintptr_t>(ui_widget_get_user_data(widget)));
}

// The ids of the succeeded tasks; empty when they cannot be read.
std::vector<uint32_t> succeeded_ids()
{
    uint32_t count = 0;
    int32_t rc = qvm_get_task_ids(QVM_TASK_SUCCEEDED, nullptr, &count);
    if ((rc != 0 && rc != NOT_ENOUGH_BUFFER) || count == 0)
        return {};
    std::vector<uint32_t> ids(count);
    rc = qvm_get_task_ids(QVM_TASK_SUCCEEDED, ids.data(), &count);
    if (rc != 0) {
        KV_TRACE(TRACE_APP, "succeeded tasks cannot be listed: %d", rc);
        return {};
    }
    ids.resize(count);
    return ids;
}

// The children of a node; empty when they cannot be read.
std::vector<uint32_t> children_of(uint32_t node)
{
    uint32_t count = 0;
    int32_t rc = qvm_get_tree_children(node, nullptr, &count);
    if ((rc != 0 && rc != NOT_ENOUGH_BUFFER) || count == 0)
        return {};
    std::vector<uint32_t> ids(count);
    rc = qvm_get_tree_children(node, ids.data(), &count);
    if (rc != 0) {
        KV_TRACE(TRACE_APP, "children of tree node %u cannot be read: %d", node, rc);
        return {};
    }
    ids.resize(count);
    return ids;
}

// Step 1 of the build: the six categories, made when the root has none (and, for a tree that lost
// some, the missing ones appended).
int32_t settle_categories()
{
    uint32_t ids[kChildrenRoom] = {};
    uint32_t count = kChildrenRoom;
    int32_t rc = qvm_get_tree_children(kRootNode, ids, &count);
    if (rc != 0 && rc != NOT_ENOUGH_BUFFER) {
        KV_TRACE(TRACE_APP, "the categories cannot be read: %d", rc);
        return rc;
    }
    for (uint32_t c = count; c < APP_CATEGORY_COUNT; ++c) {
        uint32_t id = 0;
        rc = qvm_create_tree_node(kRootNode, nullptr, 0, &id);
        if (rc == 0)
            rc = qvm_set_tree_node_name(id, kCategoryNames[c], uint32_t(std::strlen(kCategoryNames[c]) + 1));
        if (rc != 0) {
            KV_TRACE(TRACE_APP, "category %u cannot be made: %d", c, rc);
            return rc;
        }
        ids[c] = id;
    }
    for (uint32_t c = 0; c < APP_CATEGORY_COUNT; ++c)
        g_tree.category[c] = ids[c];
    return 0;
}

// Step 2: a node for every succeeded task that has none under the category of its name.
void repair_missing_nodes()
{
    std::vector<uint32_t> done = succeeded_ids();
    if (done.size() == children_of(g_tree.category[APP_CATEGORY_RECENT]).size())
        return;
    for (uint32_t task_id : done) {
        QvmTaskInfo info{};
        if (qvm_get_task_info(task_id, &info) != 0)
            continue;
        uint32_t category = info.kind == QVM_KIND_BT ? APP_CATEGORY_OTHER : app_file_category(info.file_name);
        uint8_t data[4];
        put_u32_le(data, task_id);
        if (qvm_find_tree_node(g_tree.category[category], data, sizeof data) != 0)
            continue;
        uint32_t id = 0;
        int32_t rc = qvm_create_tree_node(g_tree.category[category], data, sizeof data, &id);
        if (rc != 0)
            KV_TRACE(TRACE_APP, "task %u cannot be filed under category %u: %d", task_id, category, rc);
    }
}

// The first file of a BT task and the other music files join the play list.
void offer_to_play_list(uint32_t category, const QvmTaskInfo* info)
{
    const TaskPeers* peers = app_task_peers();
    if (!peers->play_list_add)
        return;
    if (info->kind == QVM_KIND_BT) {
        if (category != APP_CATEGORY_RECENT)
            app_play_list_add_bt_files(info);
        return;
    }
    if (category != APP_CATEGORY_MUSIC)
        return;
    char path[QVM_TEXT_FIELD * 2] = {};
    if (app_task_full_path(info, path, sizeof path) == 0)
        peers->play_list_add(path);
}

// A row of rc_tree_row's width carrying a node id: a category's group or a task's row.
Widget* make_row(TreeList* tree, uint32_t node_id, WidgetPaint paint)
{
    const Rect& row = layout_current()->rc_tree_row;
    Widget* widget = ui_widget_create(0, &tree->widget, &row, 1, 0, WIDGET_PANEL);
    if (!widget)
        return nullptr;
    (void)ui_widget_set_user_data(widget, reinterpret_cast<void*>(uintptr_t(node_id)));
    (void)ui_widget_set_rect_callback(widget, layout_rect_tree_row_width);
    (void)ui_widget_set_paint_callback(widget, paint);
    return widget;
}

// After a task row is a node of the tree: its open handler (a click on the row while it is
// selected, and Enter on it, open its file) comes before the tree's own (newest first), so that
// it sees whether the row was selected before this click. A row that would not open its file is
// taken out of the tree again (false).
bool bind_task_row(TreeList* tree, Widget* widget)
{
    if (app_register_handlers(widget, {{UI_MSG_LEFT_CLICK, app_on_completed_row_click}},
                              "a completed row") != 0) {
        (void)ui_tree_remove_node(tree, widget);
        return false;
    }
    (void)ui_widget_bind_key(widget, UI_MSG_HOST_KEY_DOWN, 0, TK_KEY_ENTER, widget, UI_MSG_LEFT_CLICK);
    return true;
}

// Step 3 for one category: its group row, then a row per task node (nodes of unknown tasks go).
void build_category(TreeList* tree, uint32_t category)
{
    uint32_t node = g_tree.category[category];
    uint8_t zero[4] = {};
    if (int32_t rc = qvm_set_tree_node_data(node, zero, sizeof zero); rc != 0)
        KV_TRACE(TRACE_APP, "category %u: data not set: %d", category, rc);
    Widget* group = make_row(tree, node, app_paint_completed_category);
    if (!group || ui_tree_add_node(tree, &tree->widget, group) != 0) {
        KV_TRACE(TRACE_APP, "category %u: no row", category);
        return;
    }
    for (uint32_t child : children_of(node)) {
        uint32_t task_id = app_tree_node_task(child);
        QvmTaskInfo info{};
        if (task_id == 0 || qvm_get_task_info(task_id, &info) != 0) {
            int32_t rc = qvm_delete_tree_node(child);
            KV_TRACE(TRACE_APP, "tree node %u of unknown task %u dropped: %d", child, task_id, rc);
            continue;
        }
        Widget* row = make_row(tree, child, app_paint_completed_task);
        if (!row || ui_tree_add_node(tree, group, row) != 0) {
            KV_TRACE(TRACE_APP, "task %u: no row", task_id);
            continue;
        }
        if (!bind_task_row(tree, row))
            continue;
        offer_to_play_list(category, &info);
    }
}

// The name to draw: a BT task's name is UTF-8 (drawn raw when it does not convert).
void display_name(const QvmTaskInfo* info, char* out, size_t size)
{
    size_t n = strnlen(info->file_name, sizeof info->file_name);
    if (info->kind == QVM_KIND_BT) {
        size_t length = size;
        if (utf8_to_gbk(info->file_name, n, out, &length) == 0)
            return;
    }
    size_t copy = n < size - 1 ? n : size - 1;
    std::memcpy(out, info->file_name, copy);
    out[copy] = '\0';
}

// Whether no category holds a task (what the manager's tree says).
bool no_finished_task()
{
    for (uint32_t node : g_tree.category) {
        uint32_t count = 0;
        int32_t rc = qvm_get_tree_children(node, nullptr, &count);
        if ((rc == 0 || rc == NOT_ENOUGH_BUFFER) && count > 0)
            return false;
    }
    return true;
}

// The tree's own paint (its rows' separator lines), then, while no task has finished, the hint
// of what the page will show, half a row below the categories.
void paint_tree(Widget* widget, Image* canvas, const Rect* dirty)
{
    if (g_tree.tree_paint)
        g_tree.tree_paint(widget, canvas, dirty);
    if (!no_finished_task())
        return;
    int32_t bottom = 0;
    for (ListNode* n = ui_widget_first_child_node(widget); n != list_end(ui_widget_children(widget)); n = n->next) {
        auto* row = static_cast<Widget*>(n->data);
        Rect r{};
        if (row->shown && ui_widget_get_rect(row, &r) == TK_OK && r.bottom > bottom)
            bottom = r.bottom;
    }
    Size size{};
    (void)ui_widget_get_size(widget, &size);
    const Rect& row = layout_current()->rc_tree_row;
    app_draw_hint(canvas, kTextHintCompleted,
                  Rect{kTaskTextLeft, bottom + (row.bottom - row.top) / 2, size.width - kTaskTextLeft, size.height});
}

}  // namespace


uint32_t app_category_node(uint32_t category)
{
    return category < APP_CATEGORY_COUNT ? g_tree.category[category] : 0;
}

uint32_t app_tree_node_task(uint32_t node_id)
{
    uint8_t data[4] = {};
    uint32_t length = sizeof data;
    if (qvm_get_tree_node_data(node_id, data, &length) != 0 || length != sizeof data)
        return 0;
    return uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
}

int32_t app_build_completed_tree()
{
    AppShell* t = app_shell();
    for (uint32_t& c : g_tree.category)
        c = 0;
    int32_t rc = settle_categories();
    if (rc != 0)
        return rc;
    repair_missing_nodes();
    if (!t->main_window)
        return TK_NOT_DONE;
    const Rect& place = layout_current()->rc_task_list;
    TreeList* tree = ui_tree_create(0, &t->main_window->widget, &place, 0, APP_COMPLETED_TREE_STYLE);
    if (!tree) {
        KV_TRACE(TRACE_APP, "the completed tree cannot be made");
        return TK_NOT_DONE;
    }
    app_completed_widgets()->tree = &tree->widget;
    g_tree.tree_paint = tree->widget.paint;
    (void)ui_widget_set_paint_callback(&tree->widget, paint_tree);
    (void)ui_widget_set_rect_callback(&tree->widget, layout_rect_task_list);
    (void)ui_tree_set_scrollbar_width(tree, app_get_screen_info()->scrollbar_width);
    (void)ui_tree_set_spacing(tree, 0);
    for (uint32_t c = 0; c < APP_CATEGORY_COUNT; ++c)
        build_category(tree, c);
    return 0;
}

int32_t app_tree_add_task(uint32_t category, uint32_t task_id, TreeList* tree)
{
    if (category >= APP_CATEGORY_COUNT || g_tree.category[category] == 0)
        return INVALID_ARGUMENT;
    uint8_t data[4];
    put_u32_le(data, task_id);
    uint32_t node = 0;
    int32_t rc = qvm_create_tree_node(g_tree.category[category], data, sizeof data, &node);
    if (rc != 0) {
        KV_TRACE(TRACE_APP, "task %u: node under category %u not made: %d", task_id, category, rc);
        return rc;
    }
    if (int32_t moved = qvm_move_tree_node(node, -1); moved != 0)
        KV_TRACE(TRACE_APP, "task %u: node %u not moved to the front: %d", task_id, node, moved);
    if (!tree)
        return 0;
    Widget* group = ui_tree_node_child(tree, &tree->widget, int32_t(category));
    Widget* row = group ? make_row(tree, node, app_paint_completed_task) : nullptr;
    if (!row || ui_tree_insert_node(tree, group, row, -1) != 0) {
        KV_TRACE(TRACE_APP, "task %u: no row under category %u", task_id, category);
        return 0;
    }
    if (!bind_task_row(tree, row))
        return 0;
    (void)ui_tree_layout(tree, tree->top);
    (void)ui_widget_invalidate(&tree->widget);
    return 0;
}

bool app_tree_has_finished(uint32_t task_id)
{
    uint32_t recent = app_category_node(APP_CATEGORY_RECENT);
    uint8_t data[4] = {uint8_t(task_id), uint8_t(task_id >> 8), uint8_t(task_id >> 16), uint8_t(task_id >> 24)};
    return recent != 0 && qvm_find_tree_node(recent, data, sizeof data) != 0;
}

int32_t app_tree_add_finished(const QvmTaskInfo* info)
{
    uint32_t category = info->kind == QVM_KIND_BT ? APP_CATEGORY_OTHER : app_file_category(info->file_name);
    TreeList* tree = completed_tree();
    int32_t rc = app_tree_add_task(category, info->task_id, tree);
    if (rc == 0)
        rc = app_tree_add_task(APP_CATEGORY_RECENT, info->task_id, tree);
    return rc;
}

uint32_t app_tree_remove_task(const QvmTaskInfo* info, const char* full_path)
{
    TreeList* tree = completed_tree();
    uint8_t data[4];
    put_u32_le(data, info->task_id);
    uint32_t removed = 0;
    for (;;) {
        uint32_t node = qvm_find_tree_node(kRootNode, data, sizeof data);
        if (node == 0)
            break;
        Widget* row = tree ? app_tree_find_widget(tree, node) : nullptr;
        int32_t rc = qvm_delete_tree_node(node);
        if (rc != 0) {
            // Found again at the next turn: the removal ends here.
            KV_TRACE(TRACE_APP, "task %u: node %u not deleted: %d", info->task_id, node, rc);
            break;
        }
        ++removed;
        if (row)
            (void)ui_tree_remove_node(tree, row);
    }
    if (tree) {
        (void)ui_tree_layout(tree, tree->top);
        (void)ui_widget_invalidate(&tree->widget);
    }
    const TaskPeers* peers = app_task_peers();
    if (peers->play_list_remove) {
        if (info->kind == QVM_KIND_BT)
            app_play_list_remove_bt_files(info);
        else if (full_path && app_file_category(full_path) == APP_CATEGORY_MUSIC)
            peers->play_list_remove(full_path);
    }
    return removed;
}

void app_completed_task_deleted(const QvmTaskInfo* info)
{
    if (!info || info->state != QVM_TASK_SUCCEEDED)
        return;
    char path[QVM_TEXT_FIELD * 2] = {};
    (void)app_task_full_path(info, path, sizeof path);
    (void)app_tree_remove_task(info, path);
}

Widget* app_tree_find_widget(TreeList* tree, uint32_t node_id)
{
    for (int32_t g = 0; g < int32_t(APP_CATEGORY_COUNT); ++g) {
        Widget* group = ui_tree_node_child(tree, &tree->widget, g);
        if (!group)
            break;
        int32_t rows = ui_tree_child_count(tree, group);
        for (int32_t r = 0; r < rows; ++r) {
            Widget* row = ui_tree_node_child(tree, group, r);
            if (row && node_of(row) == node_id)
                return row;
        }
    }
    return nullptr;
}

bool app_selected_completed(QvmTaskInfo* info)
{
    TreeList* tree = completed_tree();
    Widget* selected = tree ? ui_tree_selected(tree) : nullptr;
    if (!selected)
        return false;
    uint32_t task_id = app_tree_node_task(node_of(selected));
    return task_id != 0 && qvm_get_task_info(task_id, info) == 0;
}

// ---- Paints -------------------------------------------------------------------------------------

void app_paint_completed_category(Widget* widget, Image* canvas, const Rect*)
{
    const AppTheme* t = app_theme();
    const LayoutRecord* l = layout_current();
    TreeList* tree = ui_tree_of(widget->parent);
    Size size{};
    (void)ui_widget_get_size(widget, &size);
    Rect all{0, 0, size.width, size.height};
    if (widget->focused && t->tree_group_selected)
        (void)gfx_blit_tiled(canvas, t->tree_group_selected, &all, nullptr, 255, BLEND_ALPHA);
    const char* name = qvm_get_tree_node_name(node_of(widget));
    char text[1024] = {};
    int32_t rows = tree ? ui_tree_child_count(tree, widget) : 0;
    int n = std::snprintf(text, sizeof text, "%s(%d)", name ? name : "", rows < 0 ? 0 : rows);
    Rect at{kCategoryTextLeft, 0, size.width, size.height};
    if (n > 0)
        (void)gfx_draw_text(canvas, t->style_normal_black, text, n, &at);
    bool open = tree && ui_tree_is_expanded(tree, widget) == 1;
    const Image* mark = open ? t->tree_mark_open : t->tree_mark_closed;
    app_blit_at(canvas, mark, l->rc_tree_count.left, l->rc_tree_count.top);
}

void app_paint_completed_task(Widget* widget, Image* canvas, const Rect*)
{
    const AppTheme* t = app_theme();
    const LayoutRecord* l = layout_current();
    QvmTaskInfo info{};
    uint32_t task_id = app_tree_node_task(node_of(widget));
    if (task_id == 0 || qvm_get_task_info(task_id, &info) != 0)
        return;
    Size size{};
    (void)ui_widget_get_size(widget, &size);
    Rect all{0, 0, size.width, size.height};
    if (widget->focused && t->tree_item_selected)
        (void)gfx_blit_tiled(canvas, t->tree_item_selected, &all, nullptr, 255, BLEND_ALPHA);
    char name[QVM_TEXT_FIELD * 2] = {};
    display_name(&info, name, sizeof name);
    // The file kind's icon, as the task lists' rows show it, centred in the row's height.
    Image* icon = app_icon_of_kind(app_task_icon_kind(info.kind, info.file_name));
    Size icon_size{};
    if (icon && gfx_image_get_size(icon, &icon_size) == TK_OK)
        app_blit_at(canvas, icon, kTaskTextLeft, (size.height - icon_size.height) / 2);
    int32_t text_left = icon_size.width > 0 ? kTaskTextLeft + icon_size.width + kTaskTextLeft : kTaskTextLeft;
    Rect at{text_left, 0, size.width, size.height};
    if (info.kind == QVM_KIND_BT)
        at = Rect{text_left, l->rc_item_name_expanded.top, l->rc_item_name_expanded.right,
                  l->rc_item_name_expanded.bottom};
    (void)gfx_draw_text(canvas, t->style_normal_black, name, int32_t(std::strlen(name)), &at);
    if (info.kind != QVM_KIND_BT && app_file_category(info.file_name) == APP_CATEGORY_MUSIC)
        app_blit_at(canvas, t->playing_mark, l->rc_tree_count.left, l->rc_tree_count.top);
}
