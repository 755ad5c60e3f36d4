// The completed page: finished downloads filed under six categories, "最近下载" (recent) and the
// five file categories, in a tree list. The manager's task
// tree is the persistent copy: its root (node 1) has the six category nodes as children, in
// the order of APP_CATEGORY_*, and under each category one node per finished task whose data is
// the task id (4 bytes, little-endian); a category's data is four zero bytes. A task stands
// twice, under its category and under "最近下载". The widget mirrors that tree: six group rows
// carrying the category node ids as user data, under each one row per task node carrying the
// task node's id. UI thread only.
//
// Data flow: app_build_completed_tree reads the manager's tree once after the task list loaded
// (repairing nodes of succeeded tasks that are missing, dropping nodes of tasks the manager no
// longer knows); afterwards the page changes only through app_tree_add_finished (a task that
// completed), app_tree_remove_task (delete, delete all, re-download) and renames.
#pragma once

#include "app/tasks/file_kind.h"
#include "manager/qvm_records.h"
#include "toolkit/menu/menu.h"
#include "toolkit/widget/tree_list.h"

#include <cstddef>
#include <cstdint>

// The page's widget and menu, null until built: the tree list (app_build_completed_tree; the
// main window's tree owns it, and the page forgets it with the main window) and the menu with the
// entries its preparation hides for a BT task (app_build_completed_menu; destroyed when the
// interface stops).
struct CompletedWidgets {
    Widget* tree;           // the tree list of the categories and their tasks
    Menu* menu;             // the page's menu
    Menu* item_redownload;  // "重新下载"
    Menu* item_rename;      // "重命名"
};
CompletedWidgets* app_completed_widgets();

// The tree list's style (separator lines; one open group at a time).
inline constexpr uint32_t APP_COMPLETED_TREE_STYLE = 0x3100;


// Builds the page at start-up: the six categories made in the manager's tree when it has none,
// the nodes of succeeded tasks missing from their category made (appended), then the widget (the
// page's tree) with a group per category and a row per task node; nodes of tasks the manager
// no longer knows are deleted. Music files and the files of BT tasks go to the play list. 0, or
// the manager's or toolkit's code when the categories or the widget cannot be had.
[[nodiscard]] int32_t app_build_completed_tree();
// The manager's node id of a category (0 before the tree is built).
uint32_t app_category_node(uint32_t category);

// Whether a finished task is filed under "最近下载" already.
bool app_tree_has_finished(uint32_t task_id);
// Files a finished task under its category (APP_CATEGORY_OTHER for a BT task) and under
// "最近下载", each at the front. 0 or the first failure.
[[nodiscard]] int32_t app_tree_add_finished(const QvmTaskInfo* info);
// Creates the task's node in the manager's tree under the category, moves it to the front and
// puts its row first in the category's group. 0; the manager's code when the node cannot be
// made (nothing is shown then).
[[nodiscard]] int32_t app_tree_add_task(uint32_t category, uint32_t task_id, TreeList* tree);
// Removes every node of the task (all categories) from the manager's tree and its rows from the
// widget; a node whose deletion fails ends the removal. The task's music files leave the play
// list (full_path: the file of a non-BT task). The number of nodes removed.
uint32_t app_tree_remove_task(const QvmTaskInfo* info, const char* full_path);
// After the manager deleted a finished task (its information read before): its nodes, rows and
// play-list entries go. Nothing for a task that had not finished.
void app_completed_task_deleted(const QvmTaskInfo* info);
// The task row among the six groups' rows whose user data is node_id; null when absent.
Widget* app_tree_find_widget(TreeList* tree, uint32_t node_id);
// The selected task's information: false when nothing is selected, a category is selected or the
// manager does not know the task.
bool app_selected_completed(QvmTaskInfo* info);
// The task id a task node carries; 0 for a category or on failure.
uint32_t app_tree_node_task(uint32_t node_id);

// Paints of the rows.
void app_paint_completed_category(Widget* widget, Image* canvas, const Rect* dirty);
void app_paint_completed_task(Widget* widget, Image* canvas, const Rect* dirty);
