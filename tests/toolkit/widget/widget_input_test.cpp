// Pen input on the null host: the widget under the pen gets the down event and the capture, its
// up event inside it becomes a click (527 left, 528 right) after the capture is released (533),
// moves while it holds the capture come as 529; an up with the other button or outside the
// widget makes no click. Key input goes to the window's focused widget.
#include "tests/toolkit/support/ui_fixture.h"

#include "tests/base/support/pools.h"

#include "toolkit/toolkit_status.h"

#include <gtest/gtest.h>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

class PenInput : public UiTest {
protected:
    void SetUp() override
    {
        UiTest::SetUp();
        w = make_window('W', {5, 5, 25, 25});  // screen (5, 5)
        p = panel('p', &w->widget, {2, 2, 12, 12});
        a = panel('a', p, {3, 3, 7, 6});  // window (5, 5)-(9, 8)
        for (Widget* x : {&w->widget, p, a})
            watch(x, {UI_MSG_LEFT_DOWN, UI_MSG_LEFT_UP, UI_MSG_RIGHT_DOWN, UI_MSG_RIGHT_UP,
                      UI_MSG_PEN_MOVE, UI_MSG_CAPTURED_MOVE, UI_MSG_LEFT_CLICK,
                      UI_MSG_RIGHT_CLICK, UI_MSG_CAPTURE_LOST, UI_MSG_FOCUS_GAINED});
        (void)log();
    }
    void pen(int32_t id, int32_t x, int32_t y)
    {
        ASSERT_EQ(null_host_pen(host, w, id, x, y, 0), TK_OK);
    }
    Window* w = nullptr;
    Widget* p = nullptr;
    Widget* a = nullptr;
};

TEST_F(PenInput, DownAndUpInsideMakeAClick)
{
    struct Case {
        int32_t down, up;
        const char* log;
    };
    const Case cases[] = {
        {UI_MSG_LEFT_DOWN, UI_MSG_LEFT_UP, "a.513@1,2 a.514@3,0 a.7 a.533 a.527@3,0"},
        {UI_MSG_RIGHT_DOWN, UI_MSG_RIGHT_UP, "a.516@1,2 a.517@3,0 a.533 a.528@3,0"},
    };
    for (const Case& c : cases) {
        pen(c.down, 6, 7);
        EXPECT_EQ(ui_get_capture(), a);
        EXPECT_EQ(a->pressed_button, c.down == UI_MSG_LEFT_DOWN ? 1 : 2);
        pen(c.up, 8, 5);  // the widget's top-right corner: inside, edges included
        EXPECT_EQ(log({"."}), c.log);
        EXPECT_EQ(ui_get_capture(), nullptr);
        EXPECT_EQ(a->pressed_button, 0);
    }
    // The click focused the widget (the second time it had the focus already).
    EXPECT_EQ(ui_window_focused_widget(w), a);
}

TEST_F(PenInput, CapturedMovesAndAnUpOutsideMakeNoClick)
{
    pen(UI_MSG_LEFT_DOWN, 6, 7);
    pen(UI_MSG_PEN_MOVE, 15, 1);  // far outside a: still a's, in its coordinates
    pen(UI_MSG_LEFT_UP, 15, 1);
    EXPECT_EQ(log({"."}), "a.513@1,2 a.529@10,-4 a.514@10,-4 a.533");
    EXPECT_EQ(ui_get_capture(), nullptr);
    EXPECT_EQ(ui_window_focused_widget(w), nullptr);
    // Without capture a move goes to the widget under the pen.
    pen(UI_MSG_PEN_MOVE, 3, 3);
    pen(UI_MSG_PEN_MOVE, 0, 0);
    EXPECT_EQ(log({"."}), "p.512@1,1 W.512@0,0");
}

TEST_F(PenInput, AnUpWithTheOtherButtonKeepsTheCapture)
{
    pen(UI_MSG_RIGHT_DOWN, 6, 7);
    pen(UI_MSG_LEFT_UP, 6, 7);
    EXPECT_EQ(log({"."}), "a.516@1,2 a.514@1,2");
    EXPECT_EQ(ui_get_capture(), a);
    EXPECT_EQ(a->pressed_button, 2);
    pen(UI_MSG_RIGHT_UP, 6, 7);
    EXPECT_EQ(log({"."}), "a.517@1,2 a.7 a.533 a.528@1,2");
}

int32_t consume(Widget*, int32_t, uintptr_t, int32_t* handled)
{
    *handled = 1;
    return 0;
}

TEST_F(PenInput, ConsumingHandlersDoNotStopTheCapture)
{
    // The toolkit's own pen handlers are always-call: the application may consume the events
    // and the click still arises.
    for (int32_t id : {UI_MSG_LEFT_DOWN, UI_MSG_LEFT_UP})
        ASSERT_EQ(ui_register_handler(a, id, nullptr, consume, 0), TK_OK);
    pen(UI_MSG_LEFT_DOWN, 6, 7);
    pen(UI_MSG_LEFT_UP, 6, 7);
    EXPECT_EQ(log({"."}), "a.7 a.533 a.527@1,2");
}

TEST_F(PenInput, ADisabledWindowTakesNoPen)
{
    ASSERT_EQ(ui_widget_set_enabled(&w->widget, 0), TK_OK);
    pen(UI_MSG_LEFT_DOWN, 6, 7);
    EXPECT_EQ(log({"."}), "");
    EXPECT_EQ(ui_get_capture(), nullptr);
    // A pen message addressed straight to a widget of it is dropped by the dispatcher too.
    ASSERT_EQ(ui_send_msg(ui_msg_create_pen(&w->widget, UI_MSG_LEFT_DOWN, 0, 1, 1)), TK_OK);
    EXPECT_EQ(log({"."}), "");
}

TEST_F(PenInput, ADownOnAWidgetDestroyedByItsHandlerEndsQuietly)
{
    Widget* victim = panel('v', &w->widget, {15, 15, 18, 18});
    watch(victim, {UI_MSG_LEFT_UP, UI_MSG_LEFT_CLICK});
    ASSERT_EQ(ui_register_handler(
                  victim, UI_MSG_LEFT_UP, nullptr,
                  [](Widget* target, int32_t, uintptr_t, int32_t*) {
                      EXPECT_EQ(ui_widget_destroy(target), TK_OK);
                      return 0;
                  },
                  0),
              TK_OK);
    pen(UI_MSG_LEFT_DOWN, 16, 16);
    EXPECT_EQ(ui_get_capture(), victim);
    pen(UI_MSG_LEFT_UP, 16, 16);
    // Destroyed by the newest handler: the older ones and the click do not run.
    EXPECT_EQ(log({"."}), "");
    EXPECT_EQ(ui_get_capture(), nullptr);
    EXPECT_EQ(ui_widget_child_count(&w->widget), 1);
}

TEST_F(PenInput, KeysGoToTheFocusedWidget)
{
    watch(a, {UI_MSG_HOST_KEY_DOWN});
    watch(&w->widget, {UI_MSG_HOST_KEY_DOWN});
    ASSERT_EQ(null_host_key(host, w, UI_MSG_HOST_KEY_DOWN, 14, 0), TK_OK);
    ASSERT_EQ(ui_widget_set_focus(a), TK_OK);
    ASSERT_EQ(null_host_key(host, w, UI_MSG_HOST_KEY_DOWN, 14, 0), TK_OK);
    EXPECT_EQ(log({".266"}), "W.266 a.266");
}

}  // namespace
