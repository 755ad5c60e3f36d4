// A row of a task list: the downloading list and the offline list show their tasks in the same
// rows. A row is a panel holding one progress-bar cell (not focusable) whose user data is the
// list's handle of its task; a selected row takes the expanded height, an unselected one the
// collapsed height (screen classes 4 to 6 draw every row expanded).
//
// One painter draws every row: a type icon, the state text, the name, the bar and its percentage
// and, expanded, the sizes and the time left. A list reads its task into a TaskRowFigures record
// and hands it, with the const TaskRowKind record of what its rows do differently, to
// app_paint_task_row from the cell's paint callback. UI thread.
#pragma once

#include "app/tasks/file_kind.h"

#include "toolkit/image/image.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/widget/list_widget.h"
#include "toolkit/widget/widget.h"

#include <cstdint>

// The looks of a row: the state text's style, the name's and the percentage's, and the bar's fill
// (green, blue or red). The values are the manager's task states (QVM_TASK_WAITING to
// QVM_TASK_FAILED); the offline list maps its statuses onto them.
inline constexpr uint32_t APP_ROW_WAITING = 0;
inline constexpr uint32_t APP_ROW_RUNNING = 1;
inline constexpr uint32_t APP_ROW_PAUSED = 2;
inline constexpr uint32_t APP_ROW_DONE = 3;
inline constexpr uint32_t APP_ROW_FAILED = 4;

// What a list read of a row's task. The texts are GBK and only borrowed for the paint.
struct TaskRowFigures {
    uint32_t look;          // APP_ROW_*: the state text (its word, or a running task's figures) and the styles
    Image* icon;            // the type icon (may be null: none drawn)
    const char* name;       // the name as shown
    uint64_t size;          // the file size (expanded: "done/size")
    uint64_t done;          // the bytes downloaded of it
    uint32_t speed;         // bytes a second: a running row's expanded state text
    int32_t percent;        // the bar's fill and the percentage written ("%d%")
    const char* time_left;  // a running row's collapsed state text; expanded, its own line
    const char* cause = nullptr;  // a failed row's cause in words: its collapsed state text and,
                                  // expanded, in place of the sizes (null or empty: as others)
};

// What a list's rows do differently: one const record per list, in the list's own file.
struct TaskRowKind {
    bool left_in_state_style;  // the expanded time left in the look's state style, else style_tiny_blue
    bool left_below_full;      // the expanded time left only while the percentage is below 100
};

// Appends a row to list: a panel at the record's row place (rc_list_item_expanded) with the bar
// cell carrying user_data and painted by paint. Every row of every class shows its second line
// (speed or state, sizes, time left): the 240-wide classes showed it on the selected row alone,
// the others on every row. Null when it cannot be made (nothing is left then).
Widget* app_add_item_row(ListWidget* list, int32_t row_id, void* user_data, WidgetPaint paint);
// The bar cell of such a row (null for null).
Widget* app_item_bar_of_row(Widget* row);
// The icon of a kind (null for no kind or an icon the skin lacks: none drawn).
Image* app_icon_of_kind(uint32_t icon_kind);
// The icon of a file name: app_icon_of_kind(app_icon_kind(name)).
Image* app_type_icon(const char* name);
// Draws the row of bar into canvas from the figures (the selected row on its highlight).
void app_paint_task_row(const TaskRowKind& kind, const TaskRowFigures& row, Widget* bar, Image* canvas);
