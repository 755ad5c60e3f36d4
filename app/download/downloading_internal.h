// What the downloading page's files share (downloading_page.cpp: the list, its rows and the page's
// record; downloading_dialogs.cpp: the confirmations and the details); not for other modules. UI
// thread.
#pragma once

#include "app/download/downloading_page.h"

#include "toolkit/widget/list_widget.h"
#include "toolkit/widget/widget.h"

#include "manager/qvm_records.h"

#include <cstddef>
#include <cstdint>

namespace downloading_detail {

// The page's list (null before it is built).
ListWidget* the_list();
// The task id a row's bar holds; 0 for null.
uint32_t task_of(const Widget* bar);
// The name a row shows for its task (GBK).
void shown_name(const QvmTaskInfo& task, char* out, size_t size);
// The row of a task; null without one.
Widget* row_of_task(uint32_t task_id);
// Takes a row off the list; the notice shows when it was the last.
void remove_row(Widget* row);
// A failure's box: the format's %s is the words of the cause with its code.
void message_cause(const char* format, int32_t code);

}  // namespace downloading_detail
