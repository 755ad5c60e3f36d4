// Top-level windows on the null host: the window list and activation, modal chains, what a hidden
// window uncovers, pen and key targets chosen by the window manager, the windows' key bindings
// and focus traversal.
#include "tests/toolkit/support/ui_fixture.h"

#include "tests/base/support/pools.h"
#include "tests/toolkit/support/surfaces.h"

#include "toolkit/host/event_bridge.h"
#include "toolkit/toolkit_status.h"
#include "toolkit/window/key_binding.h"
#include "toolkit/window/window_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

KV_BASE_POOLS_ENVIRONMENT();

namespace {

// Logs activation (6) and shown (24) changes with their value: "a.6=1".
int32_t log_flag(Widget* target, int32_t id, uintptr_t param, int32_t*)
{
    ui_log().push_back(name_of(target) + "." + std::to_string(id) + "=" + std::to_string(param));
    return 0;
}

class Windows : public UiTest {
protected:
    Window* win(char id, Rect rect, int32_t shown = 1, uint32_t style = 0)
    {
        Window* window = ui_window_create(id, &rect, 0, style);
        EXPECT_NE(window, nullptr);
        (void)ui_widget_set_paint_callback(&window->widget, paint_own_colour);
        for (int32_t message : {UI_MSG_ACTIVATE, UI_MSG_SHOWN})
            EXPECT_EQ(ui_register_handler(&window->widget, message, nullptr, log_flag, 1), TK_OK);
        if (shown)
            (void)ui_window_set_visible(window, 1);
        windows.push_back(window);
        return window;
    }
    WindowManager* wm() { return context->window_manager; }
    // The list back to front as names.
    std::string order()
    {
        std::string names;
        for (int32_t i = 0; Window* w = wm_window_at_index(wm(), i); ++i)
            names += char(w->widget.id);
        return names;
    }
    char active() { return wm()->active ? char(wm()->active->widget.id) : '-'; }
    // Paints what the host was asked to repaint and returns the screen as text.
    std::string repaint(Rect area)
    {
        Rect dirty = null_host_take_dirty(host);
        wm_paint_area(wm(), &dirty);
        return screen_art(area);
    }
};

TEST_F(Windows, ShownWindowsComeToTheFrontAndHidingPassesActivationBehindThenInFront)
{
    Window* a = win('a', {0, 0, 10, 10});
    Window* b = win('b', {0, 0, 10, 10});
    Window* c = win('c', {0, 0, 10, 10});
    EXPECT_EQ(order(), "abc");
    EXPECT_EQ(active(), 'c');
    EXPECT_EQ(log(), "a.6=1 a.24=1 a.6=0 b.6=1 b.24=1 b.6=0 c.6=1 c.24=1");

    ASSERT_EQ(ui_window_set_active(a, 1), TK_OK);  // to the front
    EXPECT_EQ(order(), "bca");
    (void)log();
    ASSERT_EQ(ui_window_hide(a), TK_OK);  // nearest behind: c, which comes forward
    EXPECT_EQ(active(), 'c');
    EXPECT_EQ(order(), "bac");
    EXPECT_EQ(log(), "c.6=1 a.24=0");
    ASSERT_EQ(ui_window_set_active(b, 1), TK_OK);
    EXPECT_EQ(order(), "acb");
    ASSERT_EQ(ui_window_set_visible(a, 1), TK_OK);  // "cba", a active
    ASSERT_EQ(ui_window_set_active(c, 1), TK_OK);   // "bac"
    ASSERT_EQ(ui_window_set_z(c, -5), TK_OK);       // "cba", c still active
    EXPECT_EQ(order(), "cba");
    (void)log();
    ASSERT_EQ(ui_window_hide(c), TK_OK);  // nothing behind it: the nearest in front, b
    EXPECT_EQ(active(), 'b');
    ASSERT_EQ(ui_window_destroy(b), TK_OK);  // the active window goes: a behind it
    EXPECT_EQ(active(), 'a');
    EXPECT_EQ(order(), "ca");
}

TEST_F(Windows, BackgroundWindowStaysBehindIsNeverActiveAndTakesNoPen)
{
    Window* a = win('a', {0, 0, 10, 10});
    Window* back = win('k', {0, 0, 40, 30}, 1, WIDGET_STYLE_BACKGROUND);
    EXPECT_EQ(order(), "ka");
    EXPECT_EQ(active(), 'a');
    EXPECT_EQ(back->active, 1);  // told it is shown, but not the manager's active window
    ASSERT_EQ(ui_window_hide(a), TK_OK);
    EXPECT_EQ(active(), '-');
    EXPECT_EQ(wm_window_at(wm(), 20, 20), nullptr);
    ASSERT_EQ(ui_window_set_visible(a, 1), TK_OK);
    EXPECT_EQ(wm_window_at(wm(), 5, 5), &a->widget);
    EXPECT_EQ(wm_window_at(wm(), 20, 20), nullptr);
}

TEST_F(Windows, NativeWindowHasItsOwnHostWindowAndCanvasAndStaysOutOfTheScreensPaint)
{
    Window* a = win('a', {0, 0, 40, 30});
    Rect rect{5, 5, 15, 12};
    Window* n = ui_window_create_native('n', &rect, 1, 0);
    ASSERT_NE(n, nullptr);
    windows.push_back(n);
    (void)ui_widget_set_paint_callback(&n->widget, paint_own_colour);
    Widget* inner = panel('i', &n->widget, {2, 2, 4, 4});
    EXPECT_EQ(order(), "na");
    EXPECT_EQ(active(), 'a');
    EXPECT_EQ(wm_find_native(wm(), n->widget.handle), n);
    NullHostWindow state = null_host_window_state(n->widget.handle);
    EXPECT_EQ(state.shown, 1);
    EXPECT_EQ(state.rect.right, 15);
    // Its invalidations are its host window's, in its own coordinates; it paints into its own
    // canvas, never into the back buffer.
    (void)ui_widget_invalidate(inner);
    state = null_host_window_state(n->widget.handle);
    EXPECT_EQ(state.dirty.left, 2);
    EXPECT_EQ(state.dirty.bottom, 4);
    (void)null_host_take_dirty(host);
    Rect all{0, 0, 40, 30};
    wm_paint_area(wm(), &all);
    EXPECT_EQ(screen_art({5, 5, 8, 6}), "aaa\n");
    Rect own{0, 0, 10, 7};
    ASSERT_EQ(ui_widget_paint_tree(&n->widget, &own), TK_OK);
    Size size{};
    ASSERT_EQ(gfx_image_get_size(n->widget.canvas, &size), TK_OK);
    EXPECT_EQ(size.width, 10);
    EXPECT_EQ(size.height, 7);
    EXPECT_EQ(pixel_colour(n->widget.canvas->surface, 3, 3), own_colour('i'));
    // The pen on the screen never finds it.
    EXPECT_EQ(wm_window_at(wm(), 6, 6), &a->widget);
    // Geometry and visibility go to the host window; the canvas follows the size.
    ASSERT_EQ(ui_window_set_rect(n, &all), TK_OK);
    state = null_host_window_state(n->widget.handle);
    EXPECT_EQ(state.rect.right, 40);
    ASSERT_EQ(gfx_image_get_size(n->widget.canvas, &size), TK_OK);
    EXPECT_EQ(size.width, 40);
    ASSERT_EQ(ui_window_hide(n), TK_OK);
    EXPECT_EQ(null_host_window_state(n->widget.handle).shown, 0);
    EXPECT_EQ(active(), 'a');
}

std::vector<int32_t> g_states;
void record_state(int32_t state)
{
    g_states.push_back(state);
}

TEST_F(Windows, ShowCommandsReachTheMainHostWindowAndTheStateHook)
{
    Window* a = win('a', {0, 0, 40, 30});
    Rect rect{0, 0, 5, 5};
    Window* n = ui_window_create_native('n', &rect, 0, 0);
    ASSERT_NE(n, nullptr);
    windows.push_back(n);
    g_states.clear();
    ASSERT_EQ(ui_set_window_state_hook(record_state), TK_OK);
    ASSERT_EQ(host_show_main_window(a, HOST_SHOW_MINIMIZE), TK_OK);
    EXPECT_EQ(null_host_show_command(host), HOST_SHOW_MINIMIZE);
    ASSERT_EQ(host_show_main_window(a, 5), TK_OK);
    EXPECT_EQ(null_host_show_command(host), 5);
    ASSERT_EQ(host_show_main_window(n, HOST_SHOW_MINIMIZE), TK_OK);  // a native window: nothing
    EXPECT_EQ(null_host_show_command(host), 5);
    EXPECT_EQ(g_states, (std::vector<int32_t>{HOST_STATE_BACKGROUND, HOST_STATE_ACTIVE}));
}

TEST_F(Windows, ModalChainDisablesOwnersAndHidingTheTopReenablesTheOneBelow)
{
    Window* a = win('a', {0, 0, 40, 30});
    Window* b = win('b', {5, 5, 15, 15}, 0);
    Window* c = win('c', {20, 5, 30, 15}, 0);
    (void)log();
    ASSERT_EQ(ui_window_show_modal(b, a), TK_OK);
    ASSERT_EQ(ui_window_show_modal(c, a), TK_OK);  // goes over b, the chain's top
    EXPECT_EQ(c->owner, b);
    EXPECT_EQ(b->modal_child, c);
    EXPECT_EQ(order(), "a");
    EXPECT_FALSE(ui_window_is_enabled(a));
    EXPECT_FALSE(ui_window_is_enabled(b));
    EXPECT_EQ(wm_key_target(wm()), c);
    EXPECT_EQ(log(), "a.6=0 b.24=1 b.6=0 c.24=1");

    // A pen on the owner's area reaches nothing: the owner is disabled.
    watch(&a->widget, {UI_MSG_LEFT_DOWN});
    ASSERT_EQ(null_host_pen(host, nullptr, UI_MSG_LEFT_DOWN, 35, 25, 0), TK_OK);
    EXPECT_EQ(ui_get_capture(), nullptr);
    EXPECT_EQ(log(), "");

    ASSERT_EQ(ui_window_hide(c), TK_OK);
    EXPECT_TRUE(ui_window_is_enabled(b));
    EXPECT_FALSE(ui_window_is_enabled(a));
    EXPECT_EQ(log(), "c.24=0 b.6=1");
    EXPECT_EQ(order(), "ac");  // back in the list, hidden
    EXPECT_EQ(wm_key_target(wm()), b);

    // Destroying the owner hides its modal window first; nothing names a freed window then.
    ASSERT_EQ(ui_window_destroy(a), TK_OK);
    EXPECT_EQ(order(), "cb");
    EXPECT_EQ(b->owner, nullptr);
    EXPECT_FALSE(b->widget.shown);
}

TEST_F(Windows, HidingExposesTheWindowsItCovered)
{
    // a at the back, b over its right part, c (modal over b) over both.
    win('a', {0, 0, 20, 10});
    Window* b = win('b', {10, 0, 30, 10});
    Window* c = win('c', {5, 2, 25, 8}, 0);
    ASSERT_EQ(ui_window_show_modal(c, b), TK_OK);
    EXPECT_EQ(repaint({0, 0, 30, 10}),
              "aaaaaaaaaabbbbbbbbbbbbbbbbbbbb\n"
              "aaaaaaaaaabbbbbbbbbbbbbbbbbbbb\n"
              "aaaaaccccccccccccccccccccbbbbb\n"
              "aaaaaccccccccccccccccccccbbbbb\n"
              "aaaaaccccccccccccccccccccbbbbb\n"
              "aaaaaccccccccccccccccccccbbbbb\n"
              "aaaaaccccccccccccccccccccbbbbb\n"
              "aaaaaccccccccccccccccccccbbbbb\n"
              "aaaaaaaaaabbbbbbbbbbbbbbbbbbbb\n"
              "aaaaaaaaaabbbbbbbbbbbbbbbbbbbb\n");
    ASSERT_EQ(ui_window_hide(c), TK_OK);
    EXPECT_EQ(repaint({0, 0, 30, 10}),
              "aaaaaaaaaabbbbbbbbbbbbbbbbbbbb\n"
              "aaaaaaaaaabbbbbbbbbbbbbbbbbbbb\n"
              "aaaaaaaaaabbbbbbbbbbbbbbbbbbbb\n"
              "aaaaaaaaaabbbbbbbbbbbbbbbbbbbb\n"
              "aaaaaaaaaabbbbbbbbbbbbbbbbbbbb\n"
              "aaaaaaaaaabbbbbbbbbbbbbbbbbbbb\n"
              "aaaaaaaaaabbbbbbbbbbbbbbbbbbbb\n"
              "aaaaaaaaaabbbbbbbbbbbbbbbbbbbb\n"
              "aaaaaaaaaabbbbbbbbbbbbbbbbbbbb\n"
              "aaaaaaaaaabbbbbbbbbbbbbbbbbbbb\n");
    // Hiding b leaves a on its left half and the stale picture where no window is.
    ASSERT_EQ(ui_window_hide(b), TK_OK);
    EXPECT_EQ(repaint({0, 0, 30, 1}), "aaaaaaaaaaaaaaaaaaaabbbbbbbbbb\n");
}

TEST_F(Windows, PenTargetsActivateTheTouchedWindowAndFollowTheCapture)
{
    Window* a = win('a', {0, 0, 20, 20});
    Window* b = win('b', {10, 10, 30, 30});
    Widget* p = panel('p', &a->widget, {2, 2, 8, 8});
    watch(p, {UI_MSG_LEFT_DOWN, UI_MSG_CAPTURED_MOVE, UI_MSG_LEFT_CLICK});
    watch(&b->widget, {UI_MSG_LEFT_DOWN});
    (void)log({"x"});
    // Screen (4, 5) is p's (2, 3); the touch activates a and brings it to the front.
    ASSERT_EQ(null_host_pen(host, nullptr, UI_MSG_LEFT_DOWN, 4, 5, 0), TK_OK);
    EXPECT_EQ(active(), 'a');
    EXPECT_EQ(order(), "ba");
    // With the capture, a move anywhere reaches p (as 529) in p's coordinates.
    ASSERT_EQ(null_host_pen(host, nullptr, UI_MSG_PEN_MOVE, 25, 25, 0), TK_OK);
    ASSERT_EQ(null_host_pen(host, nullptr, UI_MSG_LEFT_UP, 5, 5, 0), TK_OK);
    EXPECT_EQ(log({".5"}), "p.513@2,3 p.529@23,23 p.527@3,3");
    // Where both overlap, the front window (now a) takes the pen.
    EXPECT_EQ(wm_window_at(wm(), 15, 15), &a->widget);
    EXPECT_EQ(wm_window_at(wm(), 25, 25), &b->widget);
    EXPECT_EQ(wm_window_at(wm(), 35, 5), nullptr);
}

TEST_F(Windows, KeyBindingsOfTheWindowAndTheHostKeyRemapping)
{
    Window* a = win('a', {0, 0, 20, 20});
    Window* b = win('b', {0, 0, 20, 20});
    Widget* p = panel('p', &b->widget, {0, 0, 5, 5});
    Widget* q = panel('q', &b->widget, {5, 0, 10, 5});
    Widget* r = panel('r', &b->widget, {10, 0, 15, 5});
    (void)log();
    struct Case {
        int32_t id, key, modifier;
        char focused;  // the focused widget of b afterwards ('-' none)
    } const cases[] = {
        {UI_MSG_HOST_KEY_DOWN, 9, 0, 'p'},                   // Tab: the first child
        {UI_MSG_KEY_DOWN, 9, 0, 'q'},                        // also as 256
        {UI_MSG_HOST_KEY_DOWN, 9, UI_KEY_LEFT_SHIFT, 'p'},   // Shift+Tab back
        {UI_MSG_HOST_KEY_DOWN, 9, UI_KEY_RIGHT_SHIFT, 'r'},  // and wrapping around
        {UI_MSG_HOST_KEY_DOWN, 9, UI_KEY_SHIFT, 'r'},        // the generic Shift binds nothing
        {UI_MSG_KEY_UP, 9, 0, 'r'},                          // nor does a key-up
    };
    for (const Case& c : cases) {
        ASSERT_EQ(null_host_key(host, nullptr, c.id, c.key, c.modifier), TK_OK);
        EXPECT_EQ(name_of(b->focused_widget)[0], c.focused) << c.id << " " << c.modifier;
    }
    (void)p;
    (void)q;
    (void)r;
    EXPECT_EQ(log({".6", ".24"}), "");
    ASSERT_EQ(null_host_key(host, nullptr, UI_MSG_HOST_KEY_DOWN, 115, UI_KEY_ALT), TK_OK);
    EXPECT_TRUE(b->widget.shown);  // the generic Alt binds nothing
    ASSERT_EQ(null_host_key(host, nullptr, UI_MSG_HOST_KEY_DOWN, 115, UI_KEY_LEFT_ALT), TK_OK);
    EXPECT_FALSE(b->widget.shown);  // Alt+F4 closed it
    EXPECT_EQ(active(), 'a');
    EXPECT_EQ(log({".6", ".24"}), "a.6=1 b.24=0");

    // The platform's keys: both soft keys come as key-down 266 also when released; Enter is 14.
    struct Remap {
        int32_t message, key, id, code;
    } const remaps[] = {
        {256, 112, UI_MSG_HOST_KEY_DOWN, 13}, {257, 112, UI_MSG_HOST_KEY_DOWN, 13},
        {256, 113, UI_MSG_HOST_KEY_DOWN, 3},  {261, 113, UI_MSG_HOST_KEY_DOWN, 3},
        {256, 13, UI_MSG_HOST_KEY_DOWN, 14},  {257, 13, UI_MSG_KEY_UP, 14},
        {260, 65, UI_MSG_HOST_KEY_DOWN, 65},  {261, 65, UI_MSG_KEY_UP, 65},
        {512, 65, 0, 0},
    };
    for (const Remap& m : remaps) {
        HostKey k = host_translate_key(m.message, m.key);
        EXPECT_EQ(k.id, m.id) << m.message << " " << m.key;
        EXPECT_EQ(k.key, m.code) << m.message << " " << m.key;
    }
    // The hosts report a soft key's press only: its release would act a second time. A held
    // key's repeated presses reach the toolkit for the arrows (37-40) alone.
    struct Reported {
        int32_t message, key;
        bool repeat, reported;
    } const reported[] = {
        {256, 112, false, true}, {257, 112, false, false}, {260, 113, false, true}, {261, 113, false, false},
        {257, 113, false, false}, {257, 13, false, true},  {261, 65, false, true},  {256, 113, false, true},
        {256, 112, true, false}, {256, 113, true, false},  {256, 49, true, false},  {256, 13, true, false},
        {260, 65, true, false},  {256, 37, true, true},    {256, 40, true, true},   {256, 41, true, false},
    };
    for (const Reported& r : reported)
        EXPECT_EQ(host_key_reported(r.message, r.key, r.repeat), r.reported)
            << r.message << " " << r.key << (r.repeat ? " repeated" : "");
    // A binding for 13 is the left soft key's; Enter does not reach it.
    ASSERT_EQ(ui_widget_bind_key(&a->widget, UI_MSG_HOST_KEY_DOWN, 0, 13, &a->widget, UI_MSG_CLOSE),
              TK_OK);
    HostKey enter = host_translate_key(256, 13);
    ASSERT_EQ(null_host_key(host, nullptr, enter.id, enter.key, 0), TK_OK);
    EXPECT_TRUE(a->widget.shown);
    HostKey soft = host_translate_key(256, 112);
    ASSERT_EQ(null_host_key(host, nullptr, soft.id, soft.key, 0), TK_OK);
    EXPECT_FALSE(a->widget.shown);
}

TEST_F(Windows, KeyBindingsReplaceRewriteIntoPenMessagesAndCharactersArePosted)
{
    Window* a = win('a', {0, 0, 20, 20});
    Widget* p = panel('p', &a->widget, {0, 0, 5, 5});
    Widget* t = panel('t', &a->widget, {5, 0, 10, 5});
    watch(p, {UI_MSG_LEFT_CLICK, UI_MSG_CHAR});
    watch(t, {UI_MSG_LEFT_CLICK, UI_MSG_CHAR, UI_MSG_MOVE_UP});
    (void)ui_widget_bind_key(&a->widget, UI_MSG_HOST_KEY_DOWN, 0, 53, p, UI_MSG_MOVE_UP);
    (void)ui_widget_bind_key(&a->widget, UI_MSG_HOST_KEY_DOWN, 0, 53, t, UI_MSG_LEFT_CLICK);
    EXPECT_EQ(list_size(&a->widget.key_bindings), 11u);  // the window's ten, one replaced
    (void)ui_widget_add_style(p, WIDGET_STYLE_CHAR);
    (void)ui_widget_set_focus(p);
    (void)log();
    // A binding found on the parent turns the key into a pen click (a PenEvent at 0, 0).
    ASSERT_EQ(null_host_key(host, nullptr, UI_MSG_HOST_KEY_DOWN, 53, 0), TK_OK);
    // An unbound 256 to a widget asking for characters also comes as 258, posted; not with
    // left Ctrl.
    ASSERT_EQ(null_host_key(host, nullptr, UI_MSG_KEY_DOWN, 65, 0), TK_OK);
    ASSERT_EQ(null_host_key(host, nullptr, UI_MSG_KEY_DOWN, 66, UI_KEY_LEFT_CTRL), TK_OK);
    ASSERT_EQ(null_host_key(host, nullptr, UI_MSG_KEY_DOWN, 67, UI_KEY_CTRL), TK_OK);
    (void)null_host_pump(host);
    EXPECT_EQ(log({".5", ".2"}), "t.527@0,0 p.258 p.258");
}

TEST_F(Windows, FocusTraversalDescendsClimbsWrapsAndSkipsWidgetsThatCannotTakeIt)
{
    Window* w = win('w', {0, 0, 30, 30});
    Widget* p = panel('p', &w->widget, {0, 0, 10, 10});
    Widget* p1 = panel('1', p, {0, 0, 5, 5});
    Widget* p2 = panel('2', p, {5, 0, 10, 5});
    Widget* q = panel('q', &w->widget, {10, 0, 20, 10});
    (void)p1;
    auto step = [&](int32_t backward) {
        (void)ui_window_focus_step(w, w->focused_widget, backward, 1);
        return name_of(w->focused_widget);
    };
    std::string forward;
    for (int i = 0; i < 6; ++i)
        forward += step(0);
    EXPECT_EQ(forward, "p12qp1");
    // Backward: from 1 up to p, before p wraps to q; a widget with children is entered at its
    // first child in both directions.
    std::string back;
    for (int i = 0; i < 4; ++i)
        back += step(1);
    EXPECT_EQ(back, "qp1q");
    // A step onto a widget that cannot take the focus leaves it where it was.
    (void)ui_widget_set_focus(p2);
    (void)ui_widget_set_focusable(q, 0);
    EXPECT_EQ(step(0), "2");
    // Tab through the host does the same as the step.
    ASSERT_EQ(null_host_key(host, nullptr, UI_MSG_HOST_KEY_DOWN, 9, 0), TK_OK);
    EXPECT_EQ(name_of(w->focused_widget), "2");
}

}  // namespace
