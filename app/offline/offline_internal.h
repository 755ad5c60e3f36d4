// What the offline page's files share (offline_page.cpp: the page, its list and menu;
// offline_space.cpp: the offline option of the new-task dialogs); not for other modules. UI
// thread.
#pragma once

#include "manager/services/offline_client.h"
#include "toolkit/widget/widget.h"

namespace offline_detail {

// The client's answers to a space check of the dialog's space label (the check's user data).
void space_check_done(const OfflineCheckReply* reply, Widget* label);
void space_check_failed(Widget* label);

}  // namespace offline_detail
