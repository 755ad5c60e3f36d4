#include "app/window/floating_window.h"

#include "app/shell/app_state.h"
#include "app/window/layout.h"
#include "app/window/ui_helpers.h"

#include "toolkit/gfx/blend.h"
#include "toolkit/gfx/surface.h"
#include "toolkit/text/font.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/ui/handler_registry.h"
#include "toolkit/window/window.h"

#include "manager/manager_status.h"
#include "manager/qvm_api.h"

#include "base/device/device_info.h"
#include "base/trace/trace.h"

#include <cstdio>

namespace {

constexpr uint32_t kFill = 0xff800080;
constexpr uint32_t kTasks = 5;
// A touch's start in the user data: the tick count with this bit above it, so that tick 0 is
// not taken for "no touch".
constexpr uint64_t kTouchMark = uint64_t(1) << 32;

enum FloatingAction : int32_t { FLOAT_HIDE = 0, FLOAT_SHOW = 1 };

// Shown or hidden by window state (rows: 0, 1, 2, 3) and setting (columns: 0 on, 1 off,
// 2 desktop, unreadable).
constexpr int32_t kShowTable[4][4] = {
    {FLOAT_SHOW, FLOAT_HIDE, FLOAT_SHOW, FLOAT_SHOW},  // state 0
    {FLOAT_HIDE, FLOAT_HIDE, FLOAT_HIDE, FLOAT_HIDE},  // state 1: active
    {FLOAT_HIDE, FLOAT_HIDE, FLOAT_HIDE, FLOAT_HIDE},  // state 2: active
    {FLOAT_SHOW, FLOAT_HIDE, FLOAT_HIDE, FLOAT_HIDE},  // state 3: in the background
};
constexpr int32_t kUnreadable = 3;

Window* floating()
{
    return app_shell()->floating_window;
}

uint32_t now_ms()
{
    uint32_t ms = 0;
    vz_get_tick_count(&ms);
    return ms;
}

int32_t on_destroy(Widget* window, int32_t, uintptr_t, int32_t*)
{
    AppShell* table = app_shell();
    if (table->floating_window && &table->floating_window->widget == window)
        table->floating_window = nullptr;
    return 0;
}

}  // namespace

int32_t floating_window_create()
{
    Rect place{};
    (void)layout_rect_floating_window(nullptr, nullptr, &place);
    Window* window = ui_window_create_native(FLOATING_WINDOW_ID, &place, 0, 0);
    if (!window) {
        KV_TRACE(TRACE_APP, "the floating window cannot be made");
        return TK_NOT_DONE;
    }
    app_shell()->floating_window = window;
    // The fill under the pictures is the window's key: what a picture leaves of it (the round
    // icon's corners) does not show.
    if (ui_window_set_color_key(window, kFill) != TK_OK)
        KV_TRACE(TRACE_APP, "the floating window takes no key colour");
    Widget* head = &window->widget;
    (void)ui_widget_set_rect_callback(head, layout_rect_floating_window);
    (void)ui_widget_set_paint_callback(head, floating_paint);
    return app_register_handlers(head,
                                 {{UI_MSG_LEFT_DOWN, floating_on_pen_down},
                                  {UI_MSG_CAPTURED_MOVE, floating_on_pen_move},
                                  {UI_MSG_LEFT_UP, floating_on_pen_up},
                                  {UI_MSG_DESTROY, on_destroy}},
                                 "the floating window");
}

void floating_window_update(int32_t state)
{
    Window* window = floating();
    if (!window)
        return;
    int32_t setting = 0;
    int32_t column = qvm_get_config_int("ui.floating_window", &setting) != 0 ? kUnreadable : setting;
    bool shown = false;
    if (state >= 0 && state <= 3 && column >= 0 && column <= kUnreadable)
        shown = kShowTable[state][column] == FLOAT_SHOW;
    (void)ui_window_set_visible(window, shown ? 1 : 0);
    if (shown)
        (void)ui_widget_invalidate(&window->widget);
}

void floating_paint(Widget* widget, Image* canvas, const Rect*)
{
    const AppTheme* t = app_theme();
    Size size{};
    (void)ui_widget_get_size(widget, &size);
    Rect all{0, 0, size.width, size.height};
    uint32_t ids[kTasks] = {};
    uint32_t count = kTasks;
    // More running tasks than asked for: the first ones are given with NOT_ENOUGH_BUFFER and the
    // whole count, and the window turns over those it was given.
    int32_t rc = qvm_get_task_ids(QVM_TASK_RUNNING, ids, &count);
    if (rc != 0 && rc != NOT_ENOUGH_BUFFER)
        count = 0;
    if (count > kTasks)
        count = kTasks;
    // The round picture copied with its alpha onto a clear canvas, then keyed where less than half
    // of it covers: what shows has the picture's own colours up to its edge (blended over the
    // key, its corners and its edge held purple).
    (void)gfx_fill_rect(canvas, 0xFF000000u, &all);
    (void)surface_fill_alpha(canvas->surface, 0);
    const Image* picture = count == 0 ? t->floating_idle : t->floating_running;
    if (picture) {
        Size own{};
        (void)gfx_image_get_size(picture, &own);
        Rect at{0, 0, own.width, own.height};
        (void)gfx_blit(canvas, picture, &at, nullptr, 255, BLEND_COMPOSE);
    }
    (void)surface_key_translucent(canvas->surface, kFill);
    if (count == 0)
        return;
    int32_t* rotation = app_floating_rotation();
    *rotation += 1;
    uint32_t id = ids[uint32_t(*rotation) % count];
    QvmRunningInfo info{};
    if (qvm_get_running_info(id, &info) != 0)
        return;
    uint64_t percent = info.file_size ? info.downloaded * 100 / info.file_size : 0;
    char text[8] = {};
    std::snprintf(text, sizeof text, "%d%%", int(percent));
    int32_t length = 0;
    while (text[length])
        ++length;
    // White on the window's dark face, in the largest of the class's fonts that holds "100%".
    if (!t->style_normal_white)
        return;
    TextStyle style = *t->style_normal_white;
    style.format = TEXT_ALIGN_CENTER;
    for (FontHandle* font : {t->font_normal, t->font_small, t->font_tiny}) {
        Size widest{};
        style.font = font;
        if (font && font_measure_text(&style, "100%", 4, &widest) == TK_OK && widest.width <= size.width - 2)
            break;
    }
    (void)gfx_draw_text(canvas, &style, text, length, &all);
}

// Every press starts a touch of its own: a touch whose release never came (it went to another
// window) would otherwise stay the start of every later touch, and no tap could bring the
// application back.
int32_t floating_on_pen_down(Widget* window, int32_t, uintptr_t, int32_t*)
{
    (void)ui_widget_set_user_data(window, reinterpret_cast<void*>(uintptr_t(kTouchMark | now_ms())));
    return 0;
}

int32_t floating_on_pen_move(Widget* window, int32_t, uintptr_t param, int32_t*)
{
    auto* pen = reinterpret_cast<const PenEvent*>(param);
    if (!pen)
        return 0;
    Point at{window->x + pen->x - window->width / 2, window->y + pen->y - window->height / 2};
    (void)ui_window_move(ui_window_of(window), at);
    return 0;
}

int32_t floating_on_pen_up(Widget* window, int32_t, uintptr_t, int32_t*)
{
    auto mark = uint64_t(reinterpret_cast<uintptr_t>(ui_widget_get_user_data(window)));
    (void)ui_widget_set_user_data(window, nullptr);
    if (!mark)
        return 0;
    uint32_t held = now_ms() - uint32_t(mark);
    if (held >= FLOATING_DRAG_MS) {
        if (qvm_set_config_int("ui.floating_wnd.left", window->x) != 0 ||
            qvm_set_config_int("ui.floating_wnd.top", window->y) != 0)
            KV_TRACE(TRACE_APP, "the floating window's place cannot be kept");
        return 0;
    }
    Window* main = app_shell()->main_window;
    if (main)
        (void)host_show_main_window(main, FLOATING_SHOW_RESTORE);
    return 0;
}
