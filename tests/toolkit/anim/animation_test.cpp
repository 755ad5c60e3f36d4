// Widget animations on the null host's steered clock: the positions of each step (tables written
// out by hand from the interpolation rule), the step counts of the durations, restarts, the
// shared timer fed by any timer message of its widget and running only while an animation runs,
// and an animated widget destroyed meanwhile.
#include "toolkit/anim/animation.h"

#include "tests/toolkit/support/ui_fixture.h"

#include "tests/base/support/pools.h"

#include "toolkit/host/host_timers.h"
#include "toolkit/toolkit_status.h"

#include "base/loop/loop_status.h"

#include <gtest/gtest.h>

#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

class Animations : public UiTest {
protected:
    Animations() { screen_size = Size{200, 100}; }
    void SetUp() override
    {
        UiTest::SetUp();
        window = make_window('W', {0, 0, 200, 100});
        ASSERT_NE(window, nullptr);
    }
    Window* window = nullptr;
};

TEST_F(Animations, StepsAndPositions)
{
    EXPECT_EQ(ui_anim_create(&window->widget, 100, 0, 0, 1, 1, 255, 1, 1, 1, 1, 255), nullptr);
    ASSERT_EQ(ui_anim_start_timer(&window->widget, 0), TK_OK);
    EXPECT_EQ(ui_anim_start_timer(&window->widget, 0), ALREADY_QV_INIT);
    struct Case {
        const char* what;
        int32_t duration;
        int32_t start_x, end_x;
        int32_t start_y, end_y;
        std::vector<int32_t> xs;  // after each step
        std::vector<int32_t> ys;
    } const cases[] = {
        {"500 ms: six steps", 500, 0, 100, 10, 10, {0, 20, 40, 60, 80, 100},
         {10, 10, 10, 10, 10, 10}},
        {"550 ms: seven, the last at 550", 550, 0, 110, 0, 55, {0, 20, 40, 60, 80, 100, 110},
         {0, 10, 20, 30, 40, 50, 55}},
        {"50 ms counts as 100: two steps", 50, 40, 0, 0, 0, {40, 0}, {0, 0}},
        {"division truncates towards zero", 300, 0, -10, 5, 0, {0, -3, -6, -10}, {5, 3, 1, 0}},
        {"equal ends still step and stop", 200, 7, 7, 8, 8, {7, 7, 7}, {8, 8, 8}},
    };
    for (const Case& c : cases) {
        Rect r{0, 0, 10, 10};
        Widget* w = panel('m', &window->widget, r);
        ASSERT_NE(w, nullptr);
        Animation* a = ui_anim_create(w, c.duration, c.start_x, c.start_y, 10, 10, 255, c.end_x,
                                      c.end_y, 30, 20, 0);
        ASSERT_NE(a, nullptr) << c.what;
        EXPECT_FALSE(ui_anim_is_active(a));
        // Stopped: nothing moves, and no timer runs while nothing moves.
        EXPECT_EQ(null_host_advance(host, 100), 0);
        EXPECT_EQ(w->x, 0);
        ui_anim_start(a);
        std::vector<int32_t> xs;
        std::vector<int32_t> ys;
        for (int i = 0; i < 20 && ui_anim_is_active(a); ++i) {
            ASSERT_EQ(null_host_advance(host, 100), 1);
            xs.push_back(w->x);
            ys.push_back(w->y);
            if (i == 0) {
                // Starting a running animation changes nothing.
                ui_anim_start(a);
                EXPECT_EQ(a->elapsed, 100) << c.what;
            }
        }
        EXPECT_EQ(xs, c.xs) << c.what;
        EXPECT_EQ(ys, c.ys) << c.what;
        // The last step is at the end values: size and alpha too.
        EXPECT_EQ(a->right - a->x, 30) << c.what;
        EXPECT_EQ(a->bottom - a->y, 20) << c.what;
        EXPECT_EQ(a->alpha, 0) << c.what;
        EXPECT_EQ(a->elapsed, 0) << c.what;
        EXPECT_EQ(ui_timer_id(&window->widget, 0), 0u) << c.what;
        // A restart begins again at 0.
        ui_anim_start(a);
        ASSERT_EQ(null_host_advance(host, 100), 1);
        EXPECT_EQ(w->x, c.xs.front()) << c.what;
        (void)ui_widget_destroy(w);
        // Its widget gone, the animation stops at its next step, and so does the timer.
        ASSERT_EQ(null_host_advance(host, 100), 1);
        EXPECT_FALSE(ui_anim_is_active(a)) << c.what;
        EXPECT_EQ(null_host_advance(host, 100), 0) << c.what;
    }
}

// Every timer message of the timer's widget steps the animations, whatever its caller id.
TEST_F(Animations, AnyTimerOfTheWidgetSteps)
{
    ASSERT_EQ(ui_anim_start_timer(&window->widget, 3), TK_OK);
    Rect r{0, 0, 10, 10};
    Widget* w = panel('m', &window->widget, r);
    Animation* a = ui_anim_create(w, 1000, 0, 0, 10, 10, 255, 100, 0, 10, 10, 255);
    ASSERT_NE(a, nullptr);
    ui_anim_start(a);
    ASSERT_EQ(ui_start_timer(&window->widget, 9, 50), TK_OK);
    // At 50 ms the other timer, at 100 both.
    EXPECT_EQ(null_host_advance(host, 50), 1);
    EXPECT_EQ(w->x, 0);
    EXPECT_EQ(null_host_advance(host, 50), 2);
    EXPECT_EQ(w->x, 20);
    EXPECT_EQ(a->elapsed, 300);
    EXPECT_FALSE(ui_anim_is_active(nullptr));
    ui_anim_start(nullptr);
}

}  // namespace
