// What the user does on the completed page: open a finished file (music in the player, a BT
// task's file list, anything else with the desktop's opener), rename it, and the page's menu
// ("打开文件", "任务操作" with re-download, rename and the two deletes, "任务详细信息", "下载设置",
// "退出"). UI thread only.
#pragma once

#include "manager/qvm_records.h"
#include "toolkit/widget/widget.h"

#include <cstddef>
#include <cstdint>

// The row's click (and Enter on it): a row that was selected already opens its file; the tree
// then selects it. Registered on every task row.
int32_t app_on_completed_row_click(Widget* target, int32_t id, uintptr_t param, int32_t* handled);
// Opens the selected task's file: music plays in the player, a BT task shows its file list,
// anything else goes to the desktop's opener. 0; APP_NOTHING_SELECTED without a selected task,
// APP_PATH_TOO_LONG (traced) when its path does not fit; for a BT task app_open_bt_file_list's
// code, which a box has shown.
[[nodiscard]] int32_t app_open_completed_file();

// The rename: the text input with the current name (prompt "文件重命名："), then
// app_completed_rename_to. Nothing without a selected task or when the input is cancelled.
void app_rename_completed();
// Renames the selected task's file: the manager's result, shown by app_show_rename_error on
// failure; on success the row is repainted, the music player told the old and new path, and
// "文件名已更改!" shown. APP_NOTHING_SELECTED without a selected task.
int32_t app_completed_rename_to(const char* name, uint32_t length);
// The text of a rename failure ("%s(%d)" of the category's text and the code) into out.
void app_rename_error_text(int32_t code, char* out, size_t size);
void app_show_rename_error(int32_t code);

// The page's menu (app_completed_widgets: menu, item_redownload and item_rename), built once at
// start-up.
void app_build_completed_menu();
// Before the menu opens: the first three entries only with a selected task; re-download and
// rename hidden for a BT task.
void app_prepare_completed_menu();
