// The message-box call most pages make.
#include "app/app_common.h"

#include "app/window/ui_helpers.h"
#include "toolkit/host/ui_thread_port.h"
#include "toolkit/page/page_fetch.h"
#include "toolkit/ui/ui_message.h"

#include <cstddef>
#include <cstring>
#include <iterator>

namespace {

// Every id of the toolkit, of its UI-thread port and of the page view: none may lie in the
// application's range.
constexpr int32_t kToolkitIds[] = {
    UI_MSG_DESTROY,       UI_MSG_SIZE,         UI_MSG_ACTIVATE,       UI_MSG_FOCUS_GAINED,
    UI_MSG_FOCUS_LOST,    UI_MSG_SELECTED,     UI_MSG_PAINT,          UI_MSG_CLOSE,
    UI_MSG_QUIT,          UI_MSG_SHOWN,        UI_MSG_KEY_DOWN,       UI_MSG_KEY_UP,
    UI_MSG_CHAR,          UI_MSG_HOST_KEY_DOWN, UI_MSG_CREATED,       UI_MSG_TIMER,
    UI_MSG_PEN_MOVE,      UI_MSG_LEFT_DOWN,    UI_MSG_LEFT_UP,        UI_MSG_LEFT_DOUBLE,
    UI_MSG_RIGHT_DOWN,    UI_MSG_RIGHT_UP,     UI_MSG_RIGHT_DOUBLE,   UI_MSG_MIDDLE_DOWN,
    UI_MSG_MIDDLE_UP,     UI_MSG_MIDDLE_DOUBLE, UI_MSG_LEFT_CLICK,    UI_MSG_RIGHT_CLICK,
    UI_MSG_CAPTURED_MOVE, UI_MSG_CAPTURE_LOST, UI_MSG_EDIT_OPENING,   UI_MSG_EDIT_CLOSED,
    UI_MSG_MOVE_LEFT,     UI_MSG_MOVE_RIGHT,   UI_MSG_MOVE_UP,        UI_MSG_MOVE_DOWN,
    UI_MSG_NEXT_FOCUS,    UI_MSG_PREVIOUS_FOCUS, UI_MSG_POPUP_MENU,   UI_MSG_CLOSE_MENU,
    PAGE_MSG_DOWNLOADED,  PAGE_MSG_IMAGE,      PAGE_MSG_ERROR,        PAGE_MSG_ACTIVATE,
    PAGE_MSG_TIMEOUT,     UI_MSG_PORT_TASK,
};

// Every id of the application.
constexpr int32_t kAppIds[] = {
    APP_MSG_DELETE_KEY,    APP_MSG_SOFT_KEY_LEFT, APP_MSG_SOFT_KEY_RIGHT, APP_MSG_TASK_STATE,
    APP_MSG_NETWORK_STATE, APP_MSG_BATCH_WAITING, APP_MSG_PAGE_BACK,      APP_MSG_PAGE_FORWARD,
    APP_MSG_PAGE_TO_SEARCH, APP_MSG_MEDIA_END,    APP_MSG_TAB_LEFT,       APP_MSG_TAB_RIGHT,
    APP_MSG_COPY_DATA,     APP_MSG_ROTATE,        APP_MSG_EDIT_SELECTED,
};

// Both ends belong to the range: 1281 and 0x5FFF pass, while 1280 and 0x6000 do not.
constexpr bool in_app_range(int32_t id)
{
    return id >= APP_MSG_FIRST && id <= APP_MSG_LAST;
}

// Being constexpr, it runs while the program is compiled and costs nothing at run time. It sees
// only the ids listed in the two tables above, so a new id has to be added to its table before
// this check covers it.
constexpr bool app_range_apart()
{
    for (int32_t id : kToolkitIds)
        if (in_app_range(id))
            return false;
    for (int32_t id : kAppIds)
        if (!in_app_range(id))
            return false;
    // Starting j one past i compares each pair once and no id with itself: 15 ids make 105
    // comparisons.
    for (size_t i = 0; i < std::size(kAppIds); ++i)
        for (size_t j = i + 1; j < std::size(kAppIds); ++j)
            if (kAppIds[i] == kAppIds[j])
                return false;
    return true;
}

// A clash stops the build here, before a handler could run for the wrong message.
static_assert(app_range_apart(), "an application message id outside its range or taken twice, or a toolkit id inside it");

}  // namespace

// The text is measured up to its terminator, so it must not be null. The box's result is dropped;
// a caller that needs it calls app_message_box itself.
void app_message(const char* text, uint32_t kind)
{
    (void)app_message_box(text, uint32_t(std::strlen(text)), kind);
}
