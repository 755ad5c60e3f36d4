// Widget timers and screen rotation on the null host: window timer ids (smallest free one, kept
// on restart, freed on stop and when the widget goes), expiries on the steerable clock, and the
// relayout of every window after a rotation.
#include "tests/toolkit/support/ui_fixture.h"

#include "tests/base/support/pools.h"

#include "toolkit/host/host_timers.h"
#include "toolkit/toolkit_status.h"

#include <gtest/gtest.h>

#include <string>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

int32_t log_timer(Widget* target, int32_t, uintptr_t param, int32_t*)
{
    ui_log().push_back(name_of(target) + ".275=" + std::to_string(param));
    return 0;
}

class Timers : public UiTest {};

TEST_F(Timers, WindowTimerIdsAreReusedAndExpiriesReachTheirWidgets)
{
    Window* w = make_window('w', {0, 0, 40, 30});
    Widget* a = panel('a', &w->widget, {0, 0, 5, 5});
    Widget* b = panel('b', &w->widget, {5, 0, 10, 5});
    Widget* c = panel('c', &w->widget, {10, 0, 15, 5});
    Widget* d = panel('d', &w->widget, {15, 0, 20, 5});
    for (Widget* x : {a, b, c, d})
        ASSERT_EQ(ui_register_handler(x, UI_MSG_TIMER, nullptr, log_timer, 0), TK_OK);
    (void)log();
    ASSERT_EQ(ui_start_timer(a, 0xbf0002, 100), TK_OK);
    ASSERT_EQ(ui_start_timer(b, 7, 250), TK_OK);
    ASSERT_EQ(ui_start_timer(c, 7, 1000), TK_OK);
    EXPECT_EQ(ui_timer_id(a, 0xbf0002), 1u);
    EXPECT_EQ(ui_timer_id(b, 7), 2u);
    EXPECT_EQ(ui_timer_id(c, 7), 3u);
    ASSERT_EQ(ui_stop_timer(b, 7), TK_OK);
    EXPECT_EQ(ui_stop_timer(b, 7), TK_NOT_DONE);
    EXPECT_FALSE(null_host_timer_running(host, 2));
    ASSERT_EQ(ui_start_timer(d, 9, 250), TK_OK);
    EXPECT_EQ(ui_timer_id(d, 9), 2u);  // the freed id
    ASSERT_EQ(ui_start_timer(a, 0xbf0002, 200), TK_OK);  // a restart keeps its id
    EXPECT_EQ(ui_timer_id(a, 0xbf0002), 1u);

    EXPECT_EQ(null_host_advance(host, 199), 0);
    EXPECT_EQ(null_host_advance(host, 1), 1);  // a, restarted with 200 ms at time 0
    EXPECT_EQ(log(), "a.275=12517378");
    // One expiry per timer however late the loop is (no backlog), the earliest due first.
    EXPECT_EQ(null_host_advance(host, 1000), 3);
    EXPECT_EQ(log(), "d.275=9 a.275=12517378 c.275=7");

    // A destroyed widget's timer stops and frees its id; an expiry of an unknown id is dropped.
    ASSERT_EQ(ui_widget_destroy(c), TK_OK);
    EXPECT_FALSE(null_host_timer_running(host, 3));
    EXPECT_EQ(host_timer_expired(3), TK_NOT_DONE);
    ASSERT_EQ(ui_start_timer(b, 7, 10), TK_OK);
    EXPECT_EQ(ui_timer_id(b, 7), 3u);
}

// Rectangle callbacks: the window fills the screen, the panel its parent's right half.
int32_t fill(void*, const Rect* parent, Rect* rect)
{
    *rect = Rect{0, 0, parent->right - parent->left, parent->bottom - parent->top};
    return 0;
}
int32_t right_half(void*, const Rect* parent, Rect* rect)
{
    int32_t width = parent->right - parent->left;
    *rect = Rect{width / 2, 0, width, parent->bottom - parent->top};
    return 0;
}
Size g_hook_size;
void hook(const Size* size)
{
    g_hook_size = *size;
}

TEST_F(Timers, RotationResizesTheBackBufferCallsTheHookAndRelaysEveryWindowOut)
{
    Rect rect{0, 0, 40, 30};
    Window* w = ui_window_create('w', &rect, 1, 0);
    ASSERT_NE(w, nullptr);
    (void)ui_widget_set_paint_callback(&w->widget, paint_own_colour);
    (void)ui_widget_set_rect_callback(&w->widget, fill);
    Widget* p = panel('p', &w->widget, {20, 0, 40, 30});
    (void)ui_widget_set_rect_callback(p, right_half);
    ASSERT_EQ(ui_set_orientation_hook(hook), TK_OK);
    g_hook_size = Size{0, 0};

    // Not a rotation: nothing happens.
    EXPECT_EQ(ui_screen_resized(Size{40, 31}), TK_NOT_DONE);
    EXPECT_EQ(g_hook_size.width, 0);

    ASSERT_EQ(null_host_rotate(host), TK_OK);
    EXPECT_EQ(g_hook_size.width, 30);
    EXPECT_EQ(g_hook_size.height, 40);
    Size screen{};
    ASSERT_EQ(ui_get_screen_size(&screen), TK_OK);
    EXPECT_EQ(screen.width, 30);
    EXPECT_EQ(screen.height, 40);
    EXPECT_EQ(w->widget.width, 30);
    EXPECT_EQ(w->widget.height, 40);
    EXPECT_EQ(p->x, 15);
    EXPECT_EQ(p->width, 15);
    // The whole new screen is repainted into the resized back buffer.
    Rect dirty = null_host_take_dirty(host);
    EXPECT_GE(dirty.right, 30);
    EXPECT_EQ(dirty.bottom, 40);
    wm_paint_area(context->window_manager, &dirty);
    std::string row = "wwwwwwwwwwwwwwwppppppppppppppp\n";
    EXPECT_EQ(screen_art({0, 39, 30, 40}), row);
}

}  // namespace
