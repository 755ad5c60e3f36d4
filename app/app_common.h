// What the application's modules share: the ids of its own UI messages, the kinds of a message
// box and the message-box call most pages make (the key codes are the toolkit's, TK_KEY_* in
// toolkit/ui/key_codes.h). The toolkit's messages (UI_MSG_*) are in toolkit/ui/ui_message.h, the
// page view's (PAGE_MSG_*) in toolkit/page/page_fetch.h; every app id lies in a range of its own,
// APP_MSG_FIRST to APP_MSG_LAST, that holds none of theirs (app_common.cpp asserts it), so a
// handler of the application never runs for a toolkit message (the tab keys once had the numbers
// of the arrows' moves, 912 and 913).
#pragma once

#include <cstdint>

// ---- Message ids (target; param) ---------------------------------------------------------------
// The application's range of ids: every APP_MSG_* lies in it, no toolkit id does.
inline constexpr int32_t APP_MSG_FIRST = 1281;
inline constexpr int32_t APP_MSG_LAST = 0x5FFF;
// The clear key on the main window (the page shown deletes its selected task).
inline constexpr int32_t APP_MSG_DELETE_KEY = 1281;
// The dialogs' soft keys: left (yes / OK) and right (no / cancel).
inline constexpr int32_t APP_MSG_SOFT_KEY_LEFT = 1282;
inline constexpr int32_t APP_MSG_SOFT_KEY_RIGHT = 1283;
// Manager callbacks carried over to the UI thread (the main window; TaskStateRepost,
// NetworkStateRepost).
inline constexpr int32_t APP_MSG_TASK_STATE = 1285;
inline constexpr int32_t APP_MSG_NETWORK_STATE = 1286;
// A batch of requests waits on the page view (handed over by another program or picked on the
// portal): the new-task dialog opens for the first request of the top batch.
inline constexpr int32_t APP_MSG_BATCH_WAITING = 1287;
// The page view's keys: history back and forward, back to the search box.
inline constexpr int32_t APP_MSG_PAGE_BACK = 1288;
inline constexpr int32_t APP_MSG_PAGE_FORWARD = 1289;
inline constexpr int32_t APP_MSG_PAGE_TO_SEARCH = 1290;
// A natural end of the media (the player's end target; player_pack_end's value).
inline constexpr int32_t APP_MSG_MEDIA_END = 1301;
// Previous and next tab (the main window's left and right arrows).
inline constexpr int32_t APP_MSG_TAB_LEFT = 1302;
inline constexpr int32_t APP_MSG_TAB_RIGHT = 1303;
// Copy-data record of a second start (the single-instance receiver widget; AppCopyData, freed and
// answered by the message's completion).
inline constexpr int32_t APP_MSG_COPY_DATA = 1304;
// The key that turns the emulated screen, on the main window.
inline constexpr int32_t APP_MSG_ROTATE = 0x5001;
// Enter on the settings dialog: the selected row's value button is activated.
inline constexpr int32_t APP_MSG_EDIT_SELECTED = 0x5101;

// ---- Message boxes -----------------------------------------------------------------------------
// Kinds of a message box (they look the same): a notice that goes by itself (a success, a
// "正在..." while something happens), and a box that reports a failure or wants the user to read
// it, which stays until it is answered.
inline constexpr uint32_t APP_BOX_INFO = 1;
inline constexpr uint32_t APP_BOX_WARNING = 2;
// A message box with the whole of a terminated text (app_message_box), a failure's unless told;
// a box that cannot show is left out.
void app_message(const char* text, uint32_t kind = APP_BOX_WARNING);
